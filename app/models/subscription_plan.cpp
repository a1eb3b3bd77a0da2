/*
 * Reads subscription plans from loosely shaped JSON objects and derives what a plan list shows:
 * prices, periods, the filtered and sorted order, a preselected plan and finished labels. The
 * accessors look through alternative keys and convert what they find with numberOf, parseInt or
 * textOf; a missing key or an unreadable number ends in a default or nullopt. The label functions
 * build on those accessors and take market, language, locale and currency from Pricing. Apart from
 * constant tables, the state kept between calls is the cache of currency symbols.
 */
#include "app/models/subscription_plan.h"

#include <QLocale>
#include <QMap>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace subscription_plan {

namespace {

QString u(const char* text) {
    return QString::fromUtf8(text);
}

// A key holding null is treated like an absent one. The pointer leads into the plan, so it is
// valid only while the plan lives and stays unchanged.
const Plan* present(const Plan& plan, const char* key) {
    if (!plan.is_object()) return nullptr;
    auto it = plan.find(key);
    return (it == plan.end() || it->is_null()) ? nullptr : &*it;
}

// The order of keys is their priority. The first non-null value is final even if the caller then
// cannot read it; accessors that should move on to the next key loop over present themselves.
const Plan* firstPresent(const Plan& plan, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (const Plan* v = present(plan, k)) return v;
    return nullptr;
}

std::optional<long long> parseIntText(const QString& text) {
    bool ok = false;
    // The conversion also fails on overflow and on reals, so "12.0" and a number of thirty digits
    // both give nullopt.
    const long long v = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647.
int clampInt(long long v) {
    return int(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The period keys: an integer counts as it is, anything else only when it
// reads as a positive integer.
int periodOf(const Plan& plan, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Plan* v = present(plan, k);
        if (!v) continue;
        // A JSON integer ends the search, even 0 or a negative one: {"period_months": 0, "months":
        // 12} gives 0. A text such as "monthly" does not, so {"period": "monthly", "months": 12}
        // gives 12.
        if (v->is_number_integer()) return clampInt(v->get<long long>());
        if (auto n = parseIntText(textOf(*v)); n && *n > 0) return clampInt(*n);
    }
    return 0;
}

// The type decides: a truth value counts as it is, an integer is true when it is 1, and anything
// else must equal one of the words as text. The text is lowered first, so the words have to be
// given in lower case.
bool truthOf(const Plan& v, std::initializer_list<const char*> yes) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() == 1;
    const QString text = textOf(v).toLower();
    for (const char* y : yes)
        if (text == QLatin1String(y)) return true;
    return false;
}

// The largest key read as an integer (an unreadable key counts as 1).
std::optional<int> largestKey(const Plan* table) {
    if (!table || !table->is_object() || table->empty()) return std::nullopt;
    // Keys are compared as numbers, since in text order "10" comes before "2". A table with the
    // keys "1", "2" and "10" gives 10.
    long long best = std::numeric_limits<long long>::min();
    for (const auto& [key, value] : table->items()) {
        (void)value;
        best = std::max(best, parseIntText(QString::fromStdString(key)).value_or(1));
    }
    // A largest key of zero or less gives nullopt, which lets planMaxConnections go on to its next
    // source.
    if (best > 0) return clampInt(best);
    return std::nullopt;
}

bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.contains(QString::fromUtf8(n))) return true;
    return false;
}

int currencyDecimals(const QString& code) {
    static const QStringList none{QStringLiteral("KRW"), QStringLiteral("JPY"), QStringLiteral("VND"),
                                  QStringLiteral("IDR"), QStringLiteral("CLP"), QStringLiteral("ISK")};
    // Expects the code in upper case, as formatPrice passes it; a currency not listed gets two
    // decimals.
    return none.contains(code) ? 0 : 2;
}

// The symbol of an ISO currency code, taken from the locale data of a
// territory that uses it: the canonical one for the codes the catalogue
// prices in, else any locale whose currency it is. Empty when unknown.
QString currencySymbol(const QString& code) {
    // The map has no lock, so calls must not overlap between threads. Empty symbols are stored
    // too, which spares an unknown code a second walk through all locales.
    static QMap<QString, QString> cache;
    if (auto it = cache.constFind(code); it != cache.constEnd()) return *it;
    QString symbol;
    if (code == QLatin1String("USD"))
        symbol = QLocale(QStringLiteral("en_US")).currencySymbol();
    else if (code == QLatin1String("KRW"))
        symbol = QLocale(QStringLiteral("ko_KR")).currencySymbol();
    else {
        for (const QLocale& l :
             QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory))
            if (l.currencySymbol(QLocale::CurrencyIsoCode) == code) {
                symbol = l.currencySymbol(QLocale::CurrencySymbol);
                break;
            }
    }
    cache.insert(code, symbol);
    return symbol;
}

QString fixed2(double amount) {
    return QString::number(amount, 'f', 2);
}

}  // namespace

// ---- Languages -------------------------------------------------------------------------

const QList<LangOption>& langOptions() {
    // Codes are in lower case because detectInitialLang lowers the locale name before it compares.
    // Callers get a reference to this one list, built on the first call.
    static const QList<LangOption> options{
        {QStringLiteral("ko"), u("한국어"), QStringLiteral("Korean"), QStringLiteral("ko_KR")},
        {QStringLiteral("en"), u("English"), QStringLiteral("English"), QStringLiteral("en_US")},
        {QStringLiteral("zh"), u("中文"), QStringLiteral("Chinese"), QStringLiteral("zh_CN")},
        {QStringLiteral("ja"), u("日本語"), QStringLiteral("Japanese"), QStringLiteral("ja_JP")},
        {QStringLiteral("ar"), u("العربية"), QStringLiteral("Arabic"), QStringLiteral("ar_SA")},
        {QStringLiteral("cs"), u("Čeština"), QStringLiteral("Czech"), QStringLiteral("cs_CZ")},
        {QStringLiteral("de"), u("Deutsch"), QStringLiteral("German"), QStringLiteral("de_DE")},
        {QStringLiteral("es"), u("Español"), QStringLiteral("Spanish"), QStringLiteral("es_ES")},
        {QStringLiteral("fr"), u("Français"), QStringLiteral("French"), QStringLiteral("fr_FR")},
        {QStringLiteral("hi"), u("हिन्दी"), QStringLiteral("Hindi"), QStringLiteral("hi_IN")},
        {QStringLiteral("id"), u("Bahasa Indonesia"), QStringLiteral("Indonesian"), QStringLiteral("id_ID")},
        {QStringLiteral("it"), u("Italiano"), QStringLiteral("Italian"), QStringLiteral("it_IT")},
        {QStringLiteral("ms"), u("Bahasa Melayu"), QStringLiteral("Malay"), QStringLiteral("ms_MY")},
        {QStringLiteral("nl"), u("Nederlands"), QStringLiteral("Dutch"), QStringLiteral("nl_NL")},
        {QStringLiteral("pl"), u("Polski"), QStringLiteral("Polish"), QStringLiteral("pl_PL")},
        {QStringLiteral("pt"), u("Português"), QStringLiteral("Portuguese"), QStringLiteral("pt_PT")},
        {QStringLiteral("ru"), u("Русский"), QStringLiteral("Russian"), QStringLiteral("ru_RU")},
        {QStringLiteral("sv"), u("Svenska"), QStringLiteral("Swedish"), QStringLiteral("sv_SE")},
        {QStringLiteral("th"), u("ไทย"), QStringLiteral("Thai"), QStringLiteral("th_TH")},
        {QStringLiteral("tr"), u("Türkçe"), QStringLiteral("Turkish"), QStringLiteral("tr_TR")},
        {QStringLiteral("uk"), u("Українська"), QStringLiteral("Ukrainian"), QStringLiteral("uk_UA")},
        {QStringLiteral("vi"), u("Tiếng Việt"), QStringLiteral("Vietnamese"), QStringLiteral("vi_VN")},
    };
    return options;
}

QString detectInitialLang(const std::optional<QString>& localeName) {
    if (!localeName) return QStringLiteral("en");
    QString code = localeName->toLower();
    // Cuts at either separator, so "pt_BR" gives "pt" and "zh-Hans-CN" gives "zh"; the territory
    // plays no part in the choice.
    code = code.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
    for (const LangOption& o : langOptions())
        if (o.code == code) return code;
    return QStringLiteral("en");
}

QString localeCode(const QString& lang) {
    for (const LangOption& o : langOptions())
        if (o.code == lang) return o.localeCode;
    return QStringLiteral("en_US");
}

// Languages other than these three get the English text, including the rest of langOptions.
QString appText(const QString& lang, const QString& ko, const QString& zh, const QString& ja, const QString& en) {
    if (lang == QLatin1String("ko")) return ko;
    if (lang == QLatin1String("zh")) return zh;
    if (lang == QLatin1String("ja")) return ja;
    return en;
}

QString tr(const QString& lang, const QString& ko, const QString& en) {
    return lang == QLatin1String("ko") ? ko : en;
}

// ---- Reading values ------------------------------------------------------------------------

std::optional<double> numberOf(const Plan& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    if (auto i = parseIntText(text)) return double(*i);
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A real is not taken, not even a whole one: 5.0 gives nullopt, while 5 and "5" both give 5.
std::optional<long long> parseInt(const Plan& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_string()) return parseIntText(QString::fromStdString(value.get<std::string>()));
    return std::nullopt;
}

QString textOf(const Plan& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_null()) return {};
    // Other types come back as their JSON source: 12 gives "12" and true gives "true". This lets
    // callers compare or parse them like texts.
    return QString::fromStdString(value.dump());
}

// ---- Plan accessors ------------------------------------------------------------------------

std::optional<long long> planId(const Plan& plan) {
    if (!plan.is_object()) return std::nullopt;
    auto it = plan.find("id");
    // A non-null "id" settles the answer even when it cannot be read: {"id": "abc", "plan_id": 7}
    // gives nullopt. "plan_id" is used when "id" is missing or null.
    if (it != plan.end() && !it->is_null()) return parseInt(*it);
    if (const Plan* v = present(plan, "plan_id")) return parseInt(*v);
    return std::nullopt;
}

QString planName(const Plan& plan) {
    if (const Plan* v = firstPresent(plan, {"name", "plan_name", "title"})) return textOf(*v);
    return u("플랜");
}

QString planDescription(const Plan& plan) {
    const Plan* v = firstPresent(plan, {"description", "features"});
    if (!v) return {};
    // A list becomes one line, ["A", "B"] reading "A · B". A null element adds an empty part and
    // so leaves its separator behind.
    if (v->is_array()) {
        QStringList parts;
        for (const auto& e : *v) parts << textOf(e);
        return parts.join(u(" · "));
    }
    return textOf(*v);
}

int planMonths(const Plan& plan) {
    return periodOf(plan, {"period_months", "period", "duration_months", "months", "term"});
}

int planDays(const Plan& plan) {
    return periodOf(plan, {"days", "duration_days", "period_days", "trial_days"});
}

// The key of the asked market goes first, then the general ones. An unreadable price does not end
// the search: for Korea, {"price_krw": "n/a", "price": 9900} gives 9900. The other market's key is
// not tried, and 0 means that no price was found.
double planBasePrice(const Plan& plan, bool korea) {
    if (const Plan* v = present(plan, korea ? "price_krw" : "price_usd"))
        if (auto n = numberOf(*v)) return *n;
    for (const char* k : {"price", "monthly_price", "base_price", "amount", "total_price"})
        if (const Plan* v = present(plan, k))
            if (auto n = numberOf(*v)) return *n;
    return 0;
}

bool isEventPlan(const Plan& plan) {
    const Plan* v = firstPresent(plan, {"is_event", "event", "isEvent"});
    return v && truthOf(*v, {"1", "true", "y"});
}

bool isFreePlan(const Plan& plan) {
    auto priceOr = [&](const char* key, double fallback) {
        const Plan* v = present(plan, key);
        return v ? numberOf(*v).value_or(fallback) : fallback;
    };
    if (priceOr("price_krw", 0) <= 0 && priceOr("price_usd", 0) <= 0) return true;
    if (planName(plan).toLower().contains(QLatin1String("free"))) return true;
    // The fallback of -1 keeps a missing or unreadable amount from passing for zero, so this test
    // needs a readable 0. "price" is consulted when "amount" is absent or null.
    const double amount = present(plan, "amount") ? priceOr("amount", -1) : priceOr("price", -1);
    return amount == 0;
}

bool isRecurring(const Plan& plan) {
    const Plan* v = firstPresent(plan, {"billing_type", "recurring", "billing_cycle"});
    return v && truthOf(*v, {"recurring", "subscription", "auto", "1"});
}

// Tries the direct keys, then the largest key of either price table, then the device keys, and
// never answers less than 1, so callers can use the result as an upper limit.
int planMaxConnections(const Plan& plan) {
    const Plan* direct = present(plan, "max_connections");
    if (!direct) direct = present(plan, "connections");
    if (direct) {
        if (direct->is_number_integer()) {
            const long long n = direct->get<long long>();
            // An integer is final here, a text is not: with {"devices": 5} beside it,
            // "max_connections": 0 gives 1, while "max_connections": "0" falls through and gives
            // 5.
            return n > 0 ? clampInt(n) : 1;
        }
        if (direct->is_string())
            if (auto n = parseIntText(QString::fromStdString(direct->get<std::string>())); n && *n > 0)
                return clampInt(*n);
    }
    if (auto n = largestKey(present(plan, "discount_rates"))) return *n;
    if (auto n = largestKey(present(plan, "tier_prices"))) return *n;
    if (const Plan* v = firstPresent(plan, {"devices", "max_devices", "slots"}))
        if (auto n = parseInt(*v)) return *n < 1 ? 1 : clampInt(*n);
    return 1;
}

double discountRate(const Plan& plan, int connections) {
    if (connections <= 1) return 0;
    const Plan* table = present(plan, "discount_rates");
    if (!table || !table->is_object() || table->empty()) return 0;
    // The count must be a key of the table, with no step down to a smaller one: with {"3": 10,
    // "5": 20}, 4 connections get 0. The rate is a percentage.
    auto it = table->find(std::to_string(connections));
    if (it == table->end()) return 0;
    return numberOf(*it).value_or(0);
}

double planPriceNum(const Plan& plan, const Pricing& pricing) {
    // The price of one connection is multiplied by their number and reduced by the discount; the
    // length of the period does not enter. At 9.99 with 3 connections and a rate of 10 this is
    // 26.973, which is rounded to 26.97 outside Korea.
    const double raw = planBasePrice(plan, pricing.isKorea()) * pricing.connections *
                       (1 - discountRate(plan, pricing.connections) / 100);
    // std::round takes halves away from zero, as the won amount needs.
    return pricing.isKorea() ? std::round(raw) : std::round(raw * 100) / 100;
}

QString planRegion(const Plan& plan) {
    if (const Plan* v = firstPresent(plan, {"region", "target", "country_type"})) return textOf(*v).toLower();
    return QStringLiteral("common");
}

// ---- Catalogue -----------------------------------------------------------------------------

bool passesMarketFilter(const Plan& plan, bool korea) {
    const QString r = planRegion(plan);
    // "common" may stand anywhere in the text, but "all" and "both" must be the whole of it. A
    // plan without a region key reads as "common" and so passes in both markets; a text that no
    // rule knows passes in neither.
    if (r.contains(QLatin1String("common")) || r == QLatin1String("all") || r == QLatin1String("both")) return true;
    if (korea) return containsAny(r, {"kr", "korea", "domestic", "국내"});
    return containsAny(r, {"global", "intl", "international", "overseas", "해외", "foreign"});
}

std::vector<Plan> filterAndSortPlans(const std::vector<Plan>& plans, bool korea) {
    std::vector<Plan> out;
    for (const Plan& p : plans)
        if (passesMarketFilter(p, korea)) out.push_back(p);
    // Event plans come first, then names in ascending order. The sort is stable, so plans of equal
    // rank keep the order in which they came.
    std::stable_sort(out.begin(), out.end(), [](const Plan& a, const Plan& b) {
        const bool ea = isEventPlan(a), eb = isEventPlan(b);
        if (ea != eb) return ea;
        return planName(a) < planName(b);  // UTF-16 code-unit order
    });
    return out;
}

std::optional<long long> preselectPlanId(const std::vector<Plan>& plans, bool korea) {
    if (plans.empty()) return std::nullopt;
    const Plan* firstEvent = nullptr;
    const Plan* dearest = nullptr;
    for (const Plan& p : plans) {
        if (!isEventPlan(p)) continue;
        if (!firstEvent) firstEvent = &p;
        if (isFreePlan(p)) continue;
        // The strict comparison keeps the earlier plan on a tie: of paid event plans at 5, 9 and 9
        // the second is taken.
        if (!dearest || planBasePrice(p, korea) > planBasePrice(*dearest, korea)) dearest = &p;
    }
    // Without a paid event plan the first event plan is chosen, and without any event plan the
    // first of the list. The answer is still nullopt if the chosen plan has no readable id.
    const Plan* chosen = dearest ? dearest : firstEvent ? firstEvent : &plans.front();
    return planId(*chosen);
}

const Plan* findPlan(const std::vector<Plan>& plans, std::optional<long long> id) {
    // Without this check an empty id would equal the empty planId of a plan that has none, and
    // that plan would be found.
    if (!id) return nullptr;
    for (const Plan& p : plans)
        if (planId(p) == id) return &p;
    return nullptr;
}

// ---- Formatting -----------------------------------------------------------------------------

QString formatPrice(const QString& locale, const QString& currency, double amount) {
    // The symbol lookup, the decimals and the comparisons below all work on upper-case codes.
    const QString code = currency.toUpper();
    const QString symbol = currencySymbol(code);
    if (!symbol.isEmpty() && std::isfinite(amount))
        return QLocale(locale).toCurrencyString(amount, symbol, currencyDecimals(code));
    // Plain forms for when no symbol is known: 9.5 in an unknown currency XYZ reads "9.50 XYZ".
    if (code == QLatin1String("KRW")) return QString::number(static_cast<long long>(amount)) + u("원");
    if (code == QLatin1String("USD")) return QStringLiteral("$") + fixed2(amount);
    return fixed2(amount) + QLatin1Char(' ') + code;
}

QString planPeriodLabel(const Plan& plan, const QString& lang) {
    const int m = planMonths(plan);
    const int d = planDays(plan);
    const QString oneMonth = appText(lang, u("1개월"), u("1个月"), u("1ヶ月"), u("1 month"));
    // Months win over days when both are given. A plan with neither is labelled as one month,
    // whereas {"months": 0, "days": 30} reads "30 days" in English.
    if (m > 0) {
        if (m == 1) return oneMonth;
        const QString n = QString::number(m);
        return appText(lang, n + u(" 개월"), n + u(" 个月"), n + u("ヶ月"), n + u(" months"));
    }
    if (d < 1) return oneMonth;
    if (d == 1) return appText(lang, u("1일"), u("1天"), u("1日"), u("1 day"));
    const QString n = QString::number(d);
    return appText(lang, n + u(" 일"), n + u(" 天"), n + u("日"), n + u(" days"));
}

QString planPrice(const Plan& plan, const Pricing& pricing) {
    const QString period = planPeriodLabel(plan, pricing.lang);
    if (isFreePlan(plan)) return appText(pricing.lang, u("무료 / "), u("免费 / "), u("無料 / "), u("Free / ")) + period;
    // Shows the base price for one connection; totalPriceText is the one that includes the number
    // of connections and the discount.
    return formatPrice(pricing.locale(), pricing.currency(), planBasePrice(plan, pricing.isKorea())) + u(" / ") +
           period;
}

QString planMonthlyPrice(const Plan& plan, const Pricing& pricing) {
    const double base = planBasePrice(plan, pricing.isKorea());
    if (base <= 0) return {};
    const int m = planMonths(plan);
    const int d = planDays(plan);
    if (m > 0) {
        // The base price is spread over the period: 60 for 12 months shows 5 a month. A plan that
        // gives only days gets a daily price below, and one without a period or a price gets an
        // empty text.
        const QString p = formatPrice(pricing.locale(), pricing.currency(), base / m);
        return appText(pricing.lang, u("월 ") + p, u("每月 ") + p, u("月 ") + p, p + u("/mo"));
    }
    if (d > 0) {
        const QString p = formatPrice(pricing.locale(), pricing.currency(), base / d);
        return appText(pricing.lang, u("일 ") + p, u("每天 ") + p, u("日 ") + p, p + u("/day"));
    }
    return {};
}

QString totalPriceText(const Plan* plan, const Pricing& pricing) {
    if (!plan) return QStringLiteral("-");
    return formatPrice(pricing.locale(), pricing.currency(), planPriceNum(*plan, pricing));
}

QString daysRemaining(const std::optional<QString>& endDate, const QDateTime& now, const QString& lang) {
    if (!endDate || endDate->trimmed().isEmpty()) return {};
    QString text = endDate->trimmed();
    // Index 10 follows "yyyy-MM-dd", so "2031-01-01 10:00:00" becomes the ISO form with a T before
    // it is parsed.
    if (text.size() > 10 && text[10] == QLatin1Char(' ')) text[10] = QLatin1Char('T');
    QDateTime end = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!end.isValid()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid()) return {};
        end = date.startOfDay();
    }
    // Whole days, truncated toward zero: half a day left still reads "today".
    const long long n = now.msecsTo(end) / 86'400'000LL;
    // A bare end date stands for the midnight that begins it, and the whole of that day still
    // reads as today: at 15:00 the difference is minus 15 hours, which truncates to 0. A full day
    // after the end, n reaches -1.
    if (n < 0) return appText(lang, u("만료됨"), u("已过期"), u("期限切れ"), u("Expired"));
    if (n == 0) return appText(lang, u("오늘 만료"), u("今天到期"), u("本日期限"), u("Expires today"));
    const QString s = QString::number(n);
    return appText(lang, u("D-") + s, u("剩余 ") + s + u(" 天"), u("あと") + s + u("日"), s + u(" days left"));
}

QString formatPeriod(const QString& text) {
    if (text.isEmpty()) return text;
    QString out = text;
    // Cuts the time off "2031-01-01T10:00"; the cut to ten characters below does the same where a
    // space separates them. A text that begins with T is not cut here, as nothing would be left,
    // and shorter texts pass unchanged.
    if (const int t = out.indexOf(QLatin1Char('T')); t > 0) out = out.left(t);
    if (out.size() >= 10) out = out.left(10);
    return out;
}

}  // namespace subscription_plan
