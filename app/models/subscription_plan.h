#pragma once

// The plan catalogue as the subscription screen reads it. Plans stay the
// string-keyed JSON objects the billing endpoint returns; the service sends
// several alternative keys per field, mixes numbers and texts, and leaves
// keys out, so every accessor walks a fixed key list and falls back to a
// default instead of failing. Prices follow the screen language: Korean
// pays in won, every other language in dollars.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace subscription_plan {

using Plan = nlohmann::ordered_json;

// One entry of the screen's language picker.
struct LangOption {
    QString code;
    QString name;  // in its own language
    QString englishName;
    QString localeCode;  // the locale the catalogue and prices are asked in
};

// The 22 picker entries in picker order.
const QList<LangOption>& langOptions();

// The screen's start language from the platform's locale name ("pt-BR" →
// "pt"); "en" for anything unknown or unreadable.
QString detectInitialLang(const std::optional<QString>& localeName);
// "ko_KR", "en_US", ...; "en_US" for an unknown language.
QString localeCode(const QString& lang);

// Text choice: Korean, Chinese, Japanese and English forms (appText), or
// only Korean and English (tr, where Chinese and Japanese read English).
QString appText(const QString& lang, const QString& ko, const QString& zh, const QString& ja, const QString& en);
QString tr(const QString& lang, const QString& ko, const QString& en);

// The pricing context: the screen language and the chosen device count.
struct Pricing {
    QString lang = QStringLiteral("en");
    int connections = 1;

    bool isKorea() const { return lang == QLatin1String("ko"); }
    QString currency() const { return isKorea() ? QStringLiteral("KRW") : QStringLiteral("USD"); }
    QString langParam() const { return isKorea() ? QStringLiteral("ko") : QStringLiteral("en"); }
    QString locale() const { return localeCode(lang); }
};

// ---- Reading values --------------------------------------------------------------
// A JSON number, or a text that parses as one.
std::optional<double> numberOf(const Plan& value);
// A JSON integer, or a text that parses as an integer; none otherwise.
std::optional<long long> parseInt(const Plan& value);
// The value's text form: texts bare, everything else as JSON would print it.
QString textOf(const Plan& value);

// ---- Plan accessors ----------------------------------------------------------------
std::optional<long long> planId(const Plan& plan);
QString planName(const Plan& plan);
QString planDescription(const Plan& plan);
int planMonths(const Plan& plan);
int planDays(const Plan& plan);
double planBasePrice(const Plan& plan, bool korea);
bool isEventPlan(const Plan& plan);
bool isFreePlan(const Plan& plan);
bool isRecurring(const Plan& plan);
inline int recurringParam(const Plan& plan) {
    return isRecurring(plan) ? 1 : 0;
}
int planMaxConnections(const Plan& plan);
// Percent off for the chosen device count, from the plan's own table.
double discountRate(const Plan& plan, int connections);
// The amount to pay: won rounded to whole units, dollars to cents.
double planPriceNum(const Plan& plan, const Pricing& pricing);
QString planRegion(const Plan& plan);

// ---- Catalogue -----------------------------------------------------------------------
bool passesMarketFilter(const Plan& plan, bool korea);
// The plans of the user's market: event plans first, each group by name.
std::vector<Plan> filterAndSortPlans(const std::vector<Plan>& plans, bool korea);
// The plan chosen when the list arrives: the dearest paid event plan, else
// the first event plan, else the first plan.
std::optional<long long> preselectPlanId(const std::vector<Plan>& plans, bool korea);
const Plan* findPlan(const std::vector<Plan>& plans, std::optional<long long> id);

// ---- Formatting ------------------------------------------------------------------------
// The amount in the locale's standard currency format for the currency code.
QString formatPrice(const QString& localeCode, const QString& currency, double amount);
QString planPeriodLabel(const Plan& plan, const QString& lang);
QString planPrice(const Plan& plan, const Pricing& pricing);
QString planMonthlyPrice(const Plan& plan, const Pricing& pricing);
// "-" without a plan.
QString totalPriceText(const Plan* plan, const Pricing& pricing);
// The badge of the current subscription; empty without an end date or when
// the date cannot be read.
QString daysRemaining(const std::optional<QString>& endDate, const QDateTime& now, const QString& lang);
// The date part of a service date-time text ("2030-12-31T23:59:59Z" → "2030-12-31").
QString formatPeriod(const QString& text);

}  // namespace subscription_plan
