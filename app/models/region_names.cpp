/*
 * Finds the display name of a region key by comparing whole two-letter codes first and then
 * searching for substrings, the first hit winning. The order of the rules is therefore part of the
 * result.
 */
#include "app/models/region_names.h"

#include <initializer_list>

QString regionKeyToName(const QString& key) {
    const QString k = key.toLower().trimmed();
    // Continent codes must match the whole key: as a substring, "na" would also catch "china".
    if (k == u"as") return QStringLiteral("Asia Pacific");
    if (k == u"eu") return QStringLiteral("Europe");
    // South America is grouped with North America on purpose.
    if (k == u"na" || k == u"sa") return QStringLiteral("N_America");
    if (k == u"oc") return QStringLiteral("Oceania");
    if (k == u"af") return QStringLiteral("Africa");
    auto has = [&](std::initializer_list<const char16_t*> needles) {
        for (const char16_t* n : needles)
            if (k.contains(QStringView(n))) return true;
        return false;
    };
    // Countries are tried before the continent words below, so "Asia Korea" becomes Korea and not
    // Asia Pacific. Both sides are lower case, because k was lowered above.
    if (has({u"korea", u"kr"})) return QStringLiteral("Korea");
    if (has({u"japan", u"jp"})) return QStringLiteral("Japan");
    if (has({u"usa", u"america", u"us"})) return QStringLiteral("N_America");
    if (has({u"singapore", u"sg"})) return QStringLiteral("Singapore");
    if (has({u"hong", u"hk"})) return QStringLiteral("Hong Kong");
    if (has({u"taiwan", u"tw"})) return QStringLiteral("Taiwan");
    if (has({u"china", u"cn"})) return QStringLiteral("China");
    if (has({u"germany", u"de"})) return QStringLiteral("Germany");
    if (has({u"uk", u"britain"})) return QStringLiteral("UK");
    if (has({u"france", u"fr"})) return QStringLiteral("France");
    if (has({u"asia"})) return QStringLiteral("Asia Pacific");
    if (has({u"europe"})) return QStringLiteral("Europe");
    return key;
}
