/*
 * Turns the provider's flat server list into a card of collapsible region sections with one row
 * per server. Free functions do the naming, ordering, grouping and load grading without touching
 * the screen; the VpnScreen methods build widgets from their results. A press changes pins, open
 * regions or the kept server, or hands a choice to the provider, and the changes kept here are
 * followed by a rebuild. _rebuildServerCard compares a signature of everything shown and makes the
 * whole card anew only when it differs, putting the focus back by object name. Preferences carry
 * pins and the kept server from one run to the next.
 */
#include "app/screens/main/vpn_screen_servers.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/components/accessibility.h"
#include "app/components/flag_images.h"
#include "app/components/info_card.h"
#include "app/components/keyboard_focus.h"
#include "app/platform/preferences.h"
#include "app/screens/main/vpn_screen.h"
#include "app/theme.h"

namespace vpnscreen {

namespace {

// An id holding one of these words is readable already, so _formatServerId skips the code and
// number form and shows it in capitals: "korea_1" becomes "KOREA_1", while "kr-1" becomes
// "KR_001".
const QStringList kFallbackWords = {
    QStringLiteral("america"), QStringLiteral("korea"),     QStringLiteral("japan"),       QStringLiteral("asia"),
    QStringLiteral("europe"),  QStringLiteral("singapore"), QStringLiteral("hongkong"),    QStringLiteral("hong_kong"),
    QStringLiteral("taiwan"),  QStringLiteral("china"),     QStringLiteral("germany"),     QStringLiteral("france"),
    QStringLiteral("england"), QStringLiteral("britain"),   QStringLiteral("netherlands"), QStringLiteral("canada"),
    QStringLiteral("brazil"),  QStringLiteral("india"),     QStringLiteral("australia"),
};

// The position in this list is the rank: a lower index comes first on the card. Names are matched
// as substrings regardless of case, so "usa_server" has rank 2, while "north_america" has none and
// is sorted by its name.
const QStringList kPriorityRegions = {QStringLiteral("Korea"), QStringLiteral("Japan"), QStringLiteral("USA"),
                                      QStringLiteral("Singapore")};

// Case-sensitive, so the callers lower-case the text first and the words must be written in lower
// case.
bool containsAny(const QString& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.contains(QLatin1String(w))) return true;
    return false;
}

// Digits at the end of the text, or none.
std::optional<qint64> trailingNumber(const QString& text) {
    // Walks back from the end while it sees digits. QChar::isDigit also accepts digits of other
    // scripts, hence the ASCII limit. For "kr-007" it stops after the dash and the result is 7.
    qsizetype start = text.size();
    while (start > 0 && text[start - 1].isDigit() && text[start - 1].unicode() < 128) --start;
    // No digit at all is kept apart from a real 0; callers choose their own substitute (0 for
    // display, 9999 for sorting).
    if (start == text.size()) return std::nullopt;
    bool ok = false;
    const qint64 n = text.mid(start).toLongLong(&ok);
    if (!ok) return std::nullopt;  // beyond 64 bits: treated as no number
    return n;
}

// Pads but never cuts: 7 gives "007", 1234 stays "1234".
QString pad3(qint64 n) {
    return QStringLiteral("%1").arg(n, 3, 10, QLatin1Char('0'));
}

// The suffix must go before the underscores are replaced, or it would no longer match:
// "hong_kong_server" becomes "hong kong". Case is left as it is, since _getDisplayName may show
// the result.
QString normalisedRegion(const QString& region) {
    QString r = region;
    r.remove(QStringLiteral("_server"));
    r.replace(QLatin1Char('_'), QLatin1Char(' '));
    return r;
}

// The rank of the first priority region found inside the name, or -1 for none.
int priorityIndex(const QString& name) {
    const QString lower = name.toLower();
    for (int i = 0; i < kPriorityRegions.size(); ++i)
        if (lower.contains(kPriorityRegions[i].toLower())) return i;
    return -1;
}

}  // namespace

// Searches id and region as one lower-cased text. The space that joins them lets " kr" match a
// region that begins with "kr": id "node-5" with region "kr" gives "node-5 kr", hence KR.
QString _getRegionCode(const QString& id, const QString& region) {
    const QString text = id.toLower() + QLatin1Char(' ') + region.toLower();
    struct Row {
        const char* code;
        std::initializer_list<const char*> contains;
        const char* startsWith;
    };
    // Tried from top to bottom and the first match wins, so the order of rows is part of the
    // result: "us-korea" gives KR, not US. The broad area rows stay last so that a country named
    // in the same text is found before its area.
    static const Row rows[] = {
        {"KR", {"korea", " kr", "_kr"}, "kr"},
        {"JP", {"japan", "_jp"}, "jp"},
        {"US", {"usa", "america", "united states", "_us"}, "us"},
        {"SG", {"singapore", "_sg"}, "sg"},
        {"HK", {"hong kong", "_hk"}, "hk"},
        {"TW", {"taiwan", "_tw"}, "tw"},
        {"CN", {"china", "_cn"}, "cn"},
        {"DE", {"germany", "_de"}, "de"},
        {"UK", {"uk", "britain", "england", "_uk"}, "uk"},
        {"FR", {"france", "_fr"}, "fr"},
        {"IN", {"india", "_in"}, "in"},
        {"AU", {"australia", "_au"}, "au"},
        {"CA", {"canada", "_ca"}, "ca"},
        {"BR", {"brazil", "_br"}, "br"},
        {"NL", {"netherlands", "_nl"}, "nl"},
        {"APAC", {"asia"}, nullptr},
        {"EU", {"europe", "eu"}, nullptr},
    };
    for (const Row& r : rows) {
        // The area rows have no prefix. The null test has to come before startsWith, because an
        // empty prefix counts as a match for any text.
        if (containsAny(text, r.contains) || (r.startsWith && text.startsWith(QLatin1String(r.startsWith))))
            return QString::fromLatin1(r.code);
    }
    // An empty result means that no row matched; _formatServerId then falls back to the number or
    // the id itself.
    return QString();
}

// The sort key within a region: "jp-12" gives 12. An id with no trailing number, or one too large
// for an int, gets 9999 and so lands behind the usual low numbers.
int _extractServerNumber(const QString& id) {
    const std::optional<qint64> n = trailingNumber(id.toLower());
    if (!n || *n > std::numeric_limits<int>::max()) return 9999;
    return static_cast<int>(*n);
}

// Picks the label of a row by what is known, best first. "kr-7" gives "KR_007"; "jp-0" with the
// city Tokyo gives "JP Tokyo"; "x-7" without region or country gives "NODE_007"; anything else is
// the id in capitals, or shortened when it is long.
QString _formatServerId(const VpnServer& server) {
    const QString& id = server.id;
    if (id.isEmpty()) return QStringLiteral("Unknown");
    const QString lower = id.toLower();
    bool plain = false;
    for (const QString& w : kFallbackWords) {
        if (lower.contains(w)) {
            plain = true;
            break;
        }
    }
    if (!plain) {
        // A missing number and a 0 are treated alike here: neither is shown, and the label moves
        // on to the city.
        const qint64 n = trailingNumber(lower).value_or(0);
        // The country is consulted only when the region is unset; a region that is set but empty
        // is used as it stands.
        const QString code = _getRegionCode(id, server.region ? *server.region : server.country.value_or(QString()));
        if (n > 0 && !code.isEmpty()) return code + QLatin1Char('_') + pad3(n);
        // Trimming removes the space left over when there is no city, so "JP " becomes "JP".
        if (!code.isEmpty()) return (code + QLatin1Char(' ') + server.city.value_or(QString())).trimmed();
        if (n > 0) return QStringLiteral("NODE_") + pad3(n);
    }
    // Labels from the id are kept to 20 characters: a longer one is cut to 17 and the three dots
    // fill it up again. The shortened form keeps its original case.
    if (id.size() <= 20) return id.toUpper();
    return id.left(17) + QStringLiteral("...");
}

namespace {
// Both members point at string literals, so a row can be returned by value without any ownership.
// The code is plain ASCII, the flag is UTF-8, and the two getters below convert them accordingly.
struct CountryRow {
    const char* code;
    const char* flag;
};
// The country of a normalised, lower-cased region name.
CountryRow countryOf(const QString& region) {
    // Countries are tested before the wider areas, so "korea asia" yields KR rather than AS. The
    // first match returns, which makes the order of these tests matter.
    const QString r = normalisedRegion(region).toLower();
    if (containsAny(r, {"korea", "kr"})) return {"KR", "🇰🇷"};
    if (containsAny(r, {"japan", "jp"})) return {"JP", "🇯🇵"};
    // Compared whole, not searched for: "us" is also a part of "australia", which is tested only
    // further down and would otherwise get the American flag.
    if (r == QLatin1String("usa") || r == QLatin1String("us")) return {"US", "🇺🇸"};
    if (containsAny(r, {"singapore", "sg"})) return {"SG", "🇸🇬"};
    if (containsAny(r, {"hong", "kong"})) return {"HK", "🇭🇰"};
    if (containsAny(r, {"taiwan"})) return {"TW", "🇹🇼"};
    if (containsAny(r, {"china"})) return {"CN", "🇨🇳"};
    if (containsAny(r, {"india"})) return {"IN", "🇮🇳"};
    if (containsAny(r, {"australia"})) return {"AU", "🇦🇺"};
    if (containsAny(r, {"germany", "deutsch"})) return {"DE", "🇩🇪"};
    if (containsAny(r, {"france"})) return {"FR", "🇫🇷"};
    if (containsAny(r, {"uk", "england", "britain"})) return {"GB", "🇬🇧"};
    if (containsAny(r, {"netherlands", "holland"})) return {"NL", "🇳🇱"};
    if (containsAny(r, {"canada"})) return {"CA", "🇨🇦"};
    if (containsAny(r, {"brazil"})) return {"BR", "🇧🇷"};
    if (containsAny(r, {"america"})) return {"??", "🌎"};
    if (containsAny(r, {"europe", "africa"})) return {"EU", "🌍"};
    if (containsAny(r, {"asia", "oceania", "pacific"})) return {"AS", "🌏"};
    if (containsAny(r, {"global", "world"})) return {"GL", "🌐"};
    // Unknown and empty names end here, so callers always receive a usable code and sign.
    return {"??", "🌐"};
}
}  // namespace

QString _getCountryCode(const QString& region) {
    return QString::fromLatin1(countryOf(region).code);
}

QString _getFlagForRegion(const QString& region) {
    return QString::fromUtf8(countryOf(region).flag);
}

// Gives the name shown and read out for a region. "hong_kong_server" is normalised to "hong kong"
// and shown as "Hong Kong". Different regions may share a name: "usa" and "north_america" both
// show "N_America" but stay separate sections, because sections are keyed by the raw region.
QString _getDisplayName(const QString& region) {
    const QString name = normalisedRegion(region).trimmed();
    const QString l = name.toLower();
    struct Row {
        std::initializer_list<const char*> words;
        const char* display;
    };
    static const Row rows[] = {
        {{"korea"}, "Korea"},
        {{"japan"}, "Japan"},
        {{"america", "usa", "united states"}, "N_America"},
        {{"singapore"}, "Singapore"},
        {{"hong kong", "hongkong"}, "Hong Kong"},
        {{"taiwan"}, "Taiwan"},
        {{"china"}, "China"},
        {{"india"}, "India"},
        {{"australia"}, "Australia"},
        {{"germany"}, "Germany"},
        {{"france"}, "France"},
        {{"uk", "england", "britain"}, "UK"},
        {{"netherlands"}, "Netherlands"},
        {{"canada"}, "Canada"},
        {{"brazil"}, "Brazil"},
        {{"europe"}, "Europe"},
        {{"asia"}, "Asia Pacific"},
        {{"global", "world"}, "Global"},
    };
    for (const Row& r : rows)
        if (containsAny(l, r.words)) return QString::fromLatin1(r.display);
    // An unlisted region shows its normalised name in its own case. If nothing is left after
    // normalising, as with "_server", the raw text is used.
    return name.isEmpty() ? region : name;
}

// Servers with no region, or an empty one, are gathered under "other". Ordering and grouping both
// go through this function; if one of them read the field directly, those servers would find no
// section.
QString listedRegion(const VpnServer& server) {
    return server.region && !server.region->isEmpty() ? *server.region : QStringLiteral("other");
}

// Matches by substring regardless of case, so the pin "korea" also covers "korea_server". An empty
// pin entry would match every region.
bool isRegionPinned(const QString& region, const QStringList& pinnedRegions) {
    const QString lower = region.toLower();
    for (const QString& p : pinnedRegions)
        if (lower.contains(p.toLower())) return true;
    return false;
}

// Builds the order in three parts: pinned regions, priority regions, then the rest by name. With
// france, usa, korea and brazil listed and brazil pinned, the result is brazil, korea, usa,
// france.
QStringList _orderedRegions(const QList<VpnServer>& servers, const QStringList& pinnedRegions) {
    QStringList names;
    for (const VpnServer& s : servers) {
        const QString r = listedRegion(s);
        if (!names.contains(r)) names << r;
    }
    // A region named exactly "global", in any case, is taken out. groupForCard follows this order
    // list, so its servers get no section on the card.
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [](const QString& n) { return n.compare(QLatin1String("global"), Qt::CaseInsensitive) == 0; }),
        names.end());

    QStringList result;
    for (const QString& n : names)
        if (isRegionPinned(n, pinnedRegions)) result << n;
    // Among the pinned, priority regions come first by rank and the others follow by name. Two
    // names of equal rank compare as equal, and the stable sort leaves them in the order the
    // servers gave.
    std::stable_sort(result.begin(), result.end(), [](const QString& a, const QString& b) {
        const int ia = priorityIndex(a), ib = priorityIndex(b);
        if (ia >= 0 && ib >= 0) return ia < ib;
        if (ia >= 0) return true;
        if (ib >= 0) return false;
        return a.toLower() < b.toLower();
    });
    // Each priority region lifts only the first name that matches it, even if that one is already
    // in the pinned part. With "korea_1" and "korea_2" both unpinned, the second goes to the rest.
    for (const QString& p : kPriorityRegions) {
        for (const QString& n : names) {
            if (n.toLower().contains(p.toLower())) {
                if (!result.contains(n)) result << n;
                break;
            }
        }
    }
    QStringList rest;
    for (const QString& n : names)
        if (!result.contains(n)) rest << n;
    std::stable_sort(rest.begin(), rest.end(),
                     [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    return result + rest;
}

// Returns one group per entry of the order list, in that order, with the region kept raw so that
// it can serve as a key for pins and open sections.
std::vector<std::pair<QString, QList<VpnServer>>> groupForCard(const QList<VpnServer>& servers,
                                                               const QStringList& order) {
    std::vector<std::pair<QString, QList<VpnServer>>> out;
    for (const QString& region : order) {
        QList<VpnServer> group;
        for (const VpnServer& s : servers)
            if (listedRegion(s) == region) group << s;
        // Sorted by number rather than by text, so "kr-2" stands before "kr-10". Equal keys,
        // including the ids without a number, keep the provider's order.
        std::stable_sort(group.begin(), group.end(), [](const VpnServer& a, const VpnServer& b) {
            return _extractServerNumber(a.id) < _extractServerNumber(b.id);
        });
        out.emplace_back(region, group);
    }
    return out;
}

// The limits are inclusive: 100 users is still green and 101 blue, 500 is blue and 501 yellow, 600
// is yellow and 601 red.
LoadLevel loadLevelFor(int userCount) {
    if (userCount <= 100) return LoadLevel::green;
    if (userCount <= 500) return LoadLevel::blue;
    if (userCount <= 600) return LoadLevel::yellow;
    return LoadLevel::red;
}

QRgb loadDotColor(LoadLevel level) {
    switch (level) {
        case LoadLevel::green:
            return 0xFF4CAF50;
        case LoadLevel::blue:
            return 0xFF4FC3F7;
        case LoadLevel::yellow:
            return 0xFFFFC107;
        case LoadLevel::red:
            return 0xFFF44336;
    }
    // Reached only by a value outside the enumeration; it is painted as the highest load.
    return 0xFFF44336;
}

bool isBusy(const VpnServer& server) {
    return server.userCount >= kBusyUserCount;
}

// Being busy overrides everything, even for the connect server. Otherwise any server can be picked
// while disconnected or after an error; in the other states only the connect server's button stays
// on.
bool isSelectEnabled(const VpnServer& server, const std::optional<VpnServer>& connectServer, VpnState state) {
    if (isBusy(server)) return false;
    if (state == VpnState::disconnected || state == VpnState::error) return true;
    return connectServer && connectServer->id == server.id;
}

}  // namespace vpnscreen

// ---- The "Connect Server" card of VpnScreen ---------------------------------------------

using namespace vpnscreen;

namespace {

// Drops the alpha part for use in style sheets: 0xFF0F3460 becomes "#0f3460".
QString rgbName(QRgb c) {
    return QColor::fromRgba(c).name(QColor::HexRgb);
}

// The load dot of a server row.
class LoadDot : public QWidget {
public:
    // The colour is fixed for the life of the dot. A new load level reaches the screen through a
    // rebuilt row, as the user count is part of the card's signature.
    LoadDot(QRgb colour, QWidget* parent) : QWidget(parent), _colour(colour) {
        setFixedSize(7, 7);
        setAccessibleRole(this, QAccessible::StaticText);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(_colour));
        p.drawEllipse(rect());
    }

private:
    QRgb _colour;
};

// The load as a reader says it; the dot only shows its colour.
QString loadText(LoadLevel level) {
    switch (level) {
        case LoadLevel::green:
            return QStringLiteral("Low load");
        case LoadLevel::blue:
            return QStringLiteral("Moderate load");
        case LoadLevel::yellow:
            return QStringLiteral("High load");
        case LoadLevel::red:
            return QStringLiteral("Very high load");
    }
    return QString();
}

// The "Keep using" option: a small box with a tick and its text, one target.
class KeepUsingBox : public QAbstractButton {
public:
    // Being checkable, the button flips its own tick on a press before clicked is emitted, so a
    // handler must not take the tick for the state before the press.
    explicit KeepUsingBox(QWidget* parent) : QAbstractButton(parent) {
        setCheckable(true);
        setText(QStringLiteral("Keep using"));
        setFont(theme::font(11));
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override {
        // 15 for the box and 4 for the gap make 19, the x at which paintEvent starts the text; the
        // two must change together.
        return QSize(15 + 4 + fontMetrics().horizontalAdvance(text()), std::max(15, fontMetrics().height()));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The half-pixel offset puts the one-pixel outline on whole pixels. With it the 14-wide
        // rectangle covers 15 pixels, the width reserved in sizeHint.
        const QRectF box(0.5, (height() - 15) / 2.0 + 0.5, 14, 14);
        const QColor accent = QColor::fromRgba(VpnScreen::kAccent);
        const QColor grey = QColor::fromRgba(0xFF78909C);
        p.setPen(QPen(isChecked() ? accent : grey, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 2, 2);
        if (isChecked()) {
            p.setPen(accent);
            p.drawText(box, Qt::AlignCenter, QStringLiteral("✓"));
        }
        p.setPen(grey);
        p.drawText(QRectF(19, 0, width() - 19, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

// A thin line between sections and rows.
QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: #263547; border: none;"));
    return line;
}

}  // namespace

QWidget* VpnScreen::_buildFlagBadge(const QString& region) {
    const QString code = _getCountryCode(region).toLower();
    // Made without a parent; the header's layout adopts it when the badge is added.
    auto* badge = new QLabel;
    badge->setObjectName(QStringLiteral("flag:") + region);
    const qreal dpr = devicePixelRatioF();
    const QSize badgeSize(22, 16);
    QPixmap picture;
    // These lower-cased codes stand for areas or an unknown region, so no picture is asked for and
    // the null pixmap leads to the sign below.
    if (code != QLatin1String("??") && code != QLatin1String("eu") && code != QLatin1String("as") &&
        code != QLatin1String("gl"))
        picture = flagPicture(code, badgeSize, dpr);
    if (picture.isNull()) {
        // Grouped regions, and a country without a picture, show the sign.
        badge->setText(_getFlagForRegion(region));
        QFont f = badge->font();
        f.setPixelSize(16);
        badge->setFont(f);
        badge->setProperty("flagSign", badge->text());
    } else {
        // The picture is drawn at the badge's own device pixels: copied one
        // to one inside the rounded corners.
        QPixmap rounded(badgeSize * dpr);
        rounded.setDevicePixelRatio(dpr);
        rounded.fill(Qt::transparent);
        QPainter p(&rounded);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(badgeSize)), 2, 2);
        p.setClipPath(clip);
        p.drawPixmap(QPointF(0, 0), picture);
        // Painting ends before the label takes the pixmap, since a pixmap should not be copied
        // while a painter is active on it.
        p.end();
        badge->setPixmap(rounded);
        badge->setFixedSize(badgeSize);
        badge->setProperty("flagCode", code);
    }
    badge->setAccessibleName(_getDisplayName(region));
    return badge;
}

// Compares first, then clears and refills the card, then repairs Tab order and focus. The order
// matters: the focused name has to be read before the old controls go, and the focus can return
// only once the new ones are shown and in the Tab order.
void VpnScreen::_rebuildServerCard() {
    const QList<VpnServer>& servers = _provider.servers();
    const std::optional<VpnServer> connectServer = _connectServer();
    const VpnState state = _provider.vpnState();

    // Rebuilt only when something it shows changed: most notifications carry
    // traffic figures.
    QString sig = connectServer ? connectServer->id : QStringLiteral("-");
    // Only this yes or no is recorded because it is all that isSelectEnabled takes from the state;
    // a change between two other states causes no rebuild.
    sig += QLatin1Char('|') + QString::number(state == VpnState::disconnected || state == VpnState::error);
    // An unset region is written as a control character to tell it from an empty one: both are
    // listed under "other", but only the unset one lets the label fall back to the country.
    for (const VpnServer& s : servers)
        sig += QStringLiteral("|%1/%2/%3/%4/%5")
                   .arg(s.id, s.region.value_or(QStringLiteral("\x01")), s.country.value_or(QString()),
                        s.city.value_or(QString()))
                   .arg(s.userCount);
    sig += QStringLiteral("|P:") + pinnedRegions.join(QLatin1Char('\x02'));
    sig += QStringLiteral("|K:") + keepUsingServerId.value_or(QStringLiteral("\x01"));
    // Only open regions count, so an entry set back to false equals one that was never there.
    for (auto it = expandedRegions.cbegin(); it != expandedRegions.cend(); ++it)
        if (it.value()) sig += QStringLiteral("|E:") + it.key();
    // An empty layout forces a build even if the signature is the same.
    if (sig == _serverCardSignature && !_serverList->layout()->isEmpty()) return;
    _serverCardSignature = sig;

    // The card is made anew (a pin reorders its sections, opening one adds
    // rows); the focus stays on the same control of the new card, so that a
    // press keeps the reader's place and the next Tab goes on from there.
    QString focusedName;
    if (QWidget* focus = QApplication::focusWidget(); focus && _serverList->isAncestorOf(focus)) {
        focusedName = focus->objectName();
        // Parked outside the card: a hidden focus would be handed to the next
        // control, and the page would scroll to it.
        setFocus(Qt::OtherFocusReason);
    }

    auto* layout = static_cast<QVBoxLayout*>(_serverList->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The press that led here may still be running in one of them.
            w->hide();
            // Detached at once, not only when deletion comes: the new controls carry the same
            // object names, and the focus search in _serverList must not find an old one.
            w->setParent(nullptr);
            w->deleteLater();
        }
        // takeAt hands over the layout item, which does not own its widget, so each is released
        // separately.
        delete item;
    }

    if (servers.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("No servers available"), _serverList);
        none->setFont(theme::font(13));
        none->setStyleSheet(QStringLiteral("color: %1;").arg(rgbName(kGrey)));
        layout->addWidget(none);
    } else {
        const QStringList order = _orderedRegions(servers, pinnedRegions);
        const auto groups = groupForCard(servers, order);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const bool last = i + 1 == groups.size();
            QWidget* section = _buildRegionSection(groups[i].first, groups[i].second, connectServer, state, !last);
            layout->addWidget(section);
            // At once, not when the layout gets round to it: the focus goes
            // back onto a control of it below.
            section->show();
        }
    }
    // New controls would otherwise come last in the Tab order, after the
    // account card.
    keyboard::orderTabStops(_content);
    if (!focusedName.isEmpty()) _restoreServerCardFocus(focusedName, Qt::OtherFocusReason);
}

// Tries the control of the same name, then the first Tab stop of the card, then the screen itself,
// so the focus always has somewhere to go. Object names therefore have to stay the same from one
// build to the next.
void VpnScreen::_restoreServerCardFocus(const QString& focusedName, Qt::FocusReason reason) {
    QWidget* same = _serverList->findChild<QWidget*>(focusedName);
    if (same && same->isEnabled()) {
        same->setFocus(reason);
        return;
    }
    // A control that went (a "Select" turned off): the next one that can take it.
    const QList<QWidget*> stops = keyboard::tabStops(_serverList);
    if (!stops.isEmpty())
        stops.first()->setFocus(reason);
    else
        setFocus(reason);
}

// The region is used raw in object names, keys and handlers; only the label and the accessible
// names use the display name.
QWidget* VpnScreen::_buildRegionSection(const QString& region, const QList<VpnServer>& servers,
                                        const std::optional<VpnServer>& connectServer, VpnState state,
                                        bool withDivider) {
    auto* section = new QWidget(_serverList);
    section->setObjectName(QStringLiteral("region:") + region);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    const bool open = expandedRegions.value(region, false);
    const bool pinned = isRegionPinned(region, pinnedRegions);
    const QString name = _getDisplayName(region);

    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(0, 4, 0, 4);
    auto* header = new QPushButton(section);
    header->setObjectName(QStringLiteral("header:") + region);
    header->setFlat(true);
    header->setCursor(Qt::PointingHandCursor);
    setAccessibleRole(header, QAccessible::Button);
    setAccessibleLeaf(header);
    header->setAccessibleName(name);
    setAccessibleExpanded(header, open);
    header->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"));
    header->setMinimumHeight(30);
    auto* inner = new QHBoxLayout(header);
    inner->setContentsMargins(0, 0, 0, 0);
    inner->setSpacing(6);
    inner->addWidget(_buildFlagBadge(region));
    auto* label = new QLabel(name, header);
    label->setFont(theme::font(12, QFont::Medium));
    label->setStyleSheet(QStringLiteral("color: white;"));
    inner->addWidget(label);
    auto* arrow = new QLabel(open ? QStringLiteral("▾") : QStringLiteral("▸"), header);
    arrow->setStyleSheet(QStringLiteral("color: %1;").arg(rgbName(kGrey)));
    inner->addWidget(arrow);
    inner->addStretch(1);
    // Lets presses on the flag, name and arrow reach the button beneath them. It has to come after
    // all the labels are added, since it covers only those present now.
    for (QLabel* l : header->findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The region is captured by value: the parameter refers to a group list that is gone once the
    // rebuild returns.
    connect(header, &QPushButton::clicked, this, [this, region] { _toggleRegionExpanded(region); });
    headerRow->addWidget(header, 1);

    auto* star = new QToolButton(section);
    star->setObjectName(QStringLiteral("pin:") + region);
    star->setFixedSize(30, 30);
    star->setText(pinned ? QStringLiteral("★") : QStringLiteral("☆"));
    setAccessibleRole(star, QAccessible::Button);
    star->setAccessibleName(QStringLiteral("Pin ") + name);
    setAccessibleChecked(star, pinned);
    star->setCursor(Qt::PointingHandCursor);
    star->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; font-size: 16px; }")
                            .arg(rgbName(pinned ? 0xFFFFC107 : kGrey)));
    connect(star, &QToolButton::clicked, this, [this, region] { _toggleRegionPinned(region); });
    headerRow->addWidget(star);
    column->addLayout(headerRow);

    // Rows exist only while the section is open, so a closed region adds no controls to the Tab
    // order.
    if (open) {
        auto* rows = new QVBoxLayout;
        rows->setContentsMargins(32, 0, 0, 4);
        rows->setSpacing(0);
        for (int i = 0; i < servers.size(); ++i)
            rows->addWidget(_buildServerRow(servers[i], connectServer, state, i + 1 < servers.size()));
        column->addLayout(rows);
    }
    if (withDivider) column->addWidget(divider(section));
    return section;
}

QWidget* VpnScreen::_buildServerRow(const VpnServer& server, const std::optional<VpnServer>& connectServer,
                                    VpnState state, bool withDivider) {
    // Has no parent yet; the section adopts it when the layout of rows is added to its column.
    auto* rowWidget = new QWidget;
    rowWidget->setObjectName(QStringLiteral("server:") + server.id);
    auto* column = new QVBoxLayout(rowWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(8);

    const LoadLevel level = loadLevelFor(server.userCount);
    auto* dot = new LoadDot(loadDotColor(level), rowWidget);
    dot->setObjectName(QStringLiteral("dot:") + server.id);
    dot->setProperty("dotColor", QVariant::fromValue<uint>(loadDotColor(level)));
    dot->setAccessibleName(loadText(level));
    row->addWidget(dot);

    auto* label = new ElidedLabel(rowWidget);
    label->setObjectName(QStringLiteral("label:") + server.id);
    // The formatted label also goes into the accessible names of the tick box and the "Select"
    // button, so it is set before them.
    label->setText(_formatServerId(server));
    label->setAccessibleName(label->text());
    label->setFont(theme::font(12));
    label->setStyleSheet(QStringLiteral("color: white;"));
    row->addWidget(label, 1);

    if (server.userCount > 999) {
        auto* busy = new QLabel(QStringLiteral("BUSY"), rowWidget);
        busy->setObjectName(QStringLiteral("busy:") + server.id);
        busy->setFont(theme::font(9, QFont::Bold));
        busy->setStyleSheet(
            QStringLiteral("color: #F44336; background: rgba(244, 67, 54, 51);"
                           "border: 1px solid #F44336; border-radius: 3px; padding: 1px 4px;"));
        row->addWidget(busy);
    }

    const bool kept = keepUsingServerId && *keepUsingServerId == server.id;
    auto* keep = new KeepUsingBox(rowWidget);
    keep->setObjectName(QStringLiteral("keep:") + server.id);
    keep->setChecked(kept);
    // Said with the server it keeps, as a reader meets it on its own.
    keep->setAccessibleName(QStringLiteral("Keep using ") + label->text());
    // Both handlers hold a copy, because the referenced server belongs to a list that does not
    // outlive the rebuild.
    const VpnServer copy = server;
    // Asks for the opposite of the state at build time instead of reading the tick, which has
    // already flipped. A change of the kept server alters the signature, so the next build
    // captures a fresh value.
    connect(keep, &QAbstractButton::clicked, this, [this, copy, kept] { (void)_onKeepUsingChanged(copy, !kept); });
    row->addWidget(keep);

    const bool isConnect = connectServer && connectServer->id == server.id;
    auto* select = new QPushButton(QStringLiteral("Select"), rowWidget);
    select->setObjectName(QStringLiteral("select:") + server.id);
    select->setFixedHeight(28);
    select->setFont(theme::font(11));
    select->setCursor(Qt::PointingHandCursor);
    select->setEnabled(isSelectEnabled(server, connectServer, state));
    select->setAccessibleName(QStringLiteral("Select ") + label->text());
    select->setStyleSheet(
        QStringLiteral("QPushButton { color: white; border: none; border-radius: 6px; padding: 0 10px;"
                       " background: %1; } QPushButton:disabled { background: #1E2A45; }")
            .arg(rgbName(isConnect ? kBlue : 0xFF0F3460)));
    connect(select, &QPushButton::clicked, this, [this, copy] { _onSelectServer(copy); });
    row->addWidget(select);
    column->addLayout(row);
    if (withDivider) column->addWidget(divider(rowWidget));
    return rowWidget;
}

void VpnScreen::_toggleRegionExpanded(const QString& region) {
    expandedRegions[region] = !expandedRegions.value(region, false);
    _rebuild();
}

// Stores the raw region. The place in the list has no effect on the card, since _orderedRegions
// sorts the pinned part itself.
void VpnScreen::_toggleRegionPinned(const QString& region) {
    if (pinnedRegions.contains(region))
        pinnedRegions.removeAll(region);
    else
        pinnedRegions << region;
    _rebuild();
    _savePinnedRegions();
}

void VpnScreen::_savePinnedRegions() {
    _env.preferences->setStringList(QStringLiteral("pinned_regions"), pinnedRegions);
}

void VpnScreen::_onSelectServer(const VpnServer& server) {
    _provider.setPreferredServer(server.id);
}

// Takes the server by value so that the coroutine owns it: the rebuild below discards the row
// whose handler started it. Switching on also makes the server the preferred one, while switching
// off only forgets it for later and leaves the current choice alone.
async::Task<> VpnScreen::_onKeepUsingChanged(VpnServer server, bool on) {
    if (on) {
        keepUsingServerId = server.id;
        _rebuild();
        _saveKeepUsingServerId(server.id);
        _provider.setPreferredServer(server.id);
        co_await _provider.setSaveSelectedServer();
    } else {
        keepUsingServerId.reset();
        _rebuild();
        _saveKeepUsingServerId(std::nullopt);
    }
}

// The best server or a region chosen elsewhere (the tray, the session bus)
// drops the holder's individual choice; the kept server goes with it, or the
// tick would promise a server that neither this connect nor the next start uses.
void VpnScreen::_followKeptServer() {
    // keptServerChosen remembers that the provider has had the kept server as its choice. Only
    // after that does an empty choice mean it was dropped. With "a" kept, the sequence none, "a",
    // none forgets it at the last step; none, "a", "b" does not.
    const std::optional<QString>& chosen = _provider.preferredServerId();
    if (!keepUsingServerId) {
        keptServerChosen = false;
        return;
    }
    if (chosen && *chosen == *keepUsingServerId) {
        keptServerChosen = true;
        return;
    }
    // Not yet applied (the start selects it after a frame), or another server
    // picked in the list, which leaves the kept one for the next start.
    if (!keptServerChosen || chosen) return;
    keptServerChosen = false;
    keepUsingServerId.reset();
    _saveKeepUsingServerId(std::nullopt);
}

// No id removes the key instead of storing an empty text, so the next load finds nothing kept.
void VpnScreen::_saveKeepUsingServerId(const std::optional<QString>& id) {
    if (id)
        _env.preferences->setString(QStringLiteral("keep_using_server_id"), *id);
    else
        _env.preferences->remove(QStringLiteral("keep_using_server_id"));
}

// Restores pins and the kept server, draws them, and only after a frame hands the kept server to
// the provider and opens its region.
async::Task<> VpnScreen::_loadPrefs() {
    const QStringList pinned =
        _env.preferences->getStringList(QString::fromUtf8("pinned_regions")).value_or(QStringList());
    const std::optional<QString> kept = _env.preferences->getString(QString::fromUtf8("keep_using_server_id"));
    // Merged, not assigned, so a pin already in the list stays and none is doubled.
    for (const QString& p : pinned)
        if (!pinnedRegions.contains(p)) pinnedRegions << p;
    keepUsingServerId = kept;
    _rebuild();
    if (!kept || kept->isEmpty()) co_return;

    // After the next frame.
    async::Completion<> frame;
    _scheduler.post([frame]() mutable { frame.complete(); });
    // Taken before the wait, since the screen may be destroyed meanwhile; after it no member may
    // be touched until this has been checked.
    std::weak_ptr<bool> alive = _alive;
    co_await frame;
    if (alive.expired()) co_return;
    const QString id = *kept;
    _provider.selectIndividualServer(id);
    const QList<VpnServer>& servers = _provider.servers();
    if (servers.isEmpty()) co_return;
    // If the kept id is no longer listed, the first server stands in, but only to choose which
    // region to open; the id given to the provider stays the kept one.
    VpnServer found = servers.first();
    for (const VpnServer& s : servers)
        if (s.id == id) {
            found = s;
            break;
        }
    // Without a region there is no section key to open, and the "other" section stays as it was.
    if (found.region && !found.region->isEmpty()) {
        expandedRegions[*found.region] = true;
        _rebuild();
    }
}
