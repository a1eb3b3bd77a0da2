// The plan catalogue: lenient accessors, market filter and order,
// preselection, volume discounts and price formatting.

#include <gtest/gtest.h>

#include "app/models/subscription_plan.h"

using namespace subscription_plan;
using Json = Plan;

namespace {

Json plan(const char* text) {
    return Json::parse(text);
}

// n is the number of connections: it multiplies the base price and selects the key in
// discount_rates. The language selects the market, here price_usd with rounding to cents.
Pricing en(int n = 1) {
    return {QStringLiteral("en"), n};
}
// Same as en(), but reads price_krw and rounds to whole won.
Pricing ko(int n = 1) {
    return {QStringLiteral("ko"), n};
}

}  // namespace

TEST(PlanPricing, VolumeDiscountComesFromThePlansOwnTable) {
    // The rate is a percentage taken off the multiplied price: two connections cost 10 * 2 less 10
    // % = 18, three cost 30 less 15 % = 25.5. The rate for 3 is a text on purpose, since numeric
    // texts count as numbers.
    const Json p = plan(R"({"price_usd": 10, "max_connections": 4, "discount_rates": {"2": 10, "3": "15"}})");
    EXPECT_DOUBLE_EQ(planPriceNum(p, en(1)), 10);
    EXPECT_DOUBLE_EQ(planPriceNum(p, en(2)), 18);
    EXPECT_DOUBLE_EQ(planPriceNum(p, en(3)), 25.5);
    EXPECT_DOUBLE_EQ(planPriceNum(p, en(4)), 40);  // no key for 4: no discount
    EXPECT_EQ(planMaxConnections(p), 4);

    Json without = p;
    without.erase("max_connections");
    EXPECT_EQ(planMaxConnections(without), 3);  // the largest discount key

    // A rate that is no number, or a table that is a list instead of an object, means no discount
    // and raises no error.
    EXPECT_DOUBLE_EQ(discountRate(plan(R"({"discount_rates": {"2": "ten"}})"), 2), 0);
    EXPECT_DOUBLE_EQ(discountRate(plan(R"({"discount_rates": []})"), 2), 0);
}

TEST(PlanPricing, WonRoundToWholeUnitsAndDollarsToCents) {
    const Json p = plan(R"({"price_krw": 9900, "price_usd": 7.99, "discount_rates": {"2": 10, "3": 15}})");
    EXPECT_DOUBLE_EQ(planPriceNum(p, ko(3)), 25245);  // 29,700 less 15 %
    EXPECT_DOUBLE_EQ(planPriceNum(p, en(2)), 14.38);  // 14.382
    // 1001 * 2 less 25 % is 1501.5, and the half goes up. The base price is a text here, so this
    // covers parsing and rounding together.
    EXPECT_DOUBLE_EQ(planPriceNum(plan(R"({"price_krw": "1001", "discount_rates": {"2": 25}})"), ko(2)),
                     1502);  // 1501.5
    // The market's key wins; the generic keys are the fallback, texts included.
    EXPECT_DOUBLE_EQ(planBasePrice(plan(R"({"price_usd": " 4.5 ", "price": 9})"), false), 4.5);
    // An unreadable price_usd does not end the search; the next key, amount, is used although it
    // is a text too.
    EXPECT_DOUBLE_EQ(planBasePrice(plan(R"({"price_usd": "n/a", "amount": "12"})"), false), 12);
    EXPECT_DOUBLE_EQ(planBasePrice(plan(R"({"title": "x"})"), true), 0);
}

TEST(PlanPricing, PricesInTheLocalesCurrencyFormat) {
    EXPECT_EQ(formatPrice(QStringLiteral("en_US"), QStringLiteral("usd"), 18), QStringLiteral("$18.00"));
    EXPECT_EQ(formatPrice(QStringLiteral("en_US"), QStringLiteral("USD"), 1234.5), QStringLiteral("$1,234.50"));
    EXPECT_EQ(formatPrice(QStringLiteral("ko_KR"), QStringLiteral("KRW"), 25245), QString::fromUtf8("₩25,245"));
    // A code without locale data falls back to the plain form.
    EXPECT_EQ(formatPrice(QStringLiteral("en_US"), QStringLiteral("XQQ"), 3), QStringLiteral("3.00 XQQ"));

    // The monthly price is the whole price divided by the months: 79 / 12 = 6.583, shown as 6.58,
    // and 99000 / 12 = 8250 without decimals.
    const Json p = plan(R"({"name": "Premium", "price_krw": 99000, "price_usd": 79, "period_months": 12})");
    EXPECT_EQ(planPrice(p, en()), QStringLiteral("$79.00 / 12 months"));
    EXPECT_EQ(planMonthlyPrice(p, en()), QStringLiteral("$6.58/mo"));
    EXPECT_EQ(planMonthlyPrice(p, ko()), QString::fromUtf8("월 ₩8,250"));
    // A null plan is a valid argument and gives a dash, so a caller needs no check of its own
    // before a plan is selected.
    EXPECT_EQ(totalPriceText(nullptr, en()), QStringLiteral("-"));
    // A plan counted in days is divided by its days and labelled per day: 3 / 3 = 1.00.
    EXPECT_EQ(planMonthlyPrice(plan(R"({"price_usd": 3, "days": 3})"), en()), QStringLiteral("$1.00/day"));
}

TEST(PlanAccessors, FreePlansAndPeriods) {
    // With no price key at all the plan counts as free, and the price text then shows the word
    // instead of a zero amount.
    const Json neither = plan(R"({"name": "Trial", "days": 7})");
    EXPECT_TRUE(isFreePlan(neither));
    EXPECT_EQ(planPrice(neither, en()), QStringLiteral("Free / 7 days"));
    // The name alone can make a plan free, even with a price of 3 beside it.
    EXPECT_TRUE(isFreePlan(plan(R"({"name": "FREE week", "price_usd": 3})")));
    // A zero under the generic price key makes the plan free although price_usd is 3. In the next
    // case an unreadable amount stands beside the zero, and the plan counts as paid.
    EXPECT_TRUE(isFreePlan(plan(R"({"name": "x", "price_usd": 3, "price": "0"})")));
    EXPECT_FALSE(isFreePlan(plan(R"({"name": "x", "price_usd": 3, "amount": "n/a", "price": 0})")));

    // A text that is not a positive integer is skipped; a number is taken as it is.
    EXPECT_EQ(planMonths(plan(R"({"period_months": "0", "months": 3})")), 3);
    // The numeric 0 ends the search at period_months, so months is not reached. The label then
    // turns to days, which is why the same plan reads "1 day" below.
    EXPECT_EQ(planMonths(plan(R"({"period_months": 0, "months": 3, "days": 1})")), 0);
    EXPECT_EQ(planPeriodLabel(plan(R"({"period_months": 0, "months": 3, "days": 1})"), QStringLiteral("en")),
              QStringLiteral("1 day"));
    EXPECT_EQ(planPeriodLabel(plan(R"({"period": "1"})"), QStringLiteral("ja")), QString::fromUtf8("1ヶ月"));
    // Without any period key the label assumes one month.
    EXPECT_EQ(planPeriodLabel(plan(R"({})"), QStringLiteral("zh")), QString::fromUtf8("1个月"));
    EXPECT_EQ(planPeriodLabel(plan(R"({"trial_days": 14})"), QStringLiteral("ko")), QString::fromUtf8("14 일"));
}

TEST(PlanAccessors, LenientFlagsNamesAndDeviceCounts) {
    // Each row mixes spellings of the three properties. Texts are compared without regard to case,
    // as "Subscription" shows, and a null is_event passes the question on to event. Device counts
    // have a floor of 1, so 0 and "0" both give 1. Where no count can be read, the largest usable
    // key of a price or discount table serves: "4" wins over "a", while "-2" is ignored and slots
    // decides.
    struct Case {
        const char* json;
        bool event, recurring;
        int maxConnections;
    } cases[] = {
        {R"({"is_event": "Y", "billing_type": "Subscription", "connections": "2"})", true, true, 2},
        {R"({"event": 1, "recurring": 1, "max_connections": 0})", true, true, 1},
        {R"({"isEvent": "yes", "billing_cycle": "monthly", "max_connections": "x", "tier_prices": {"4": 1, "a": 2}})",
         false, false, 4},
        {R"({"is_event": false, "billing_type": "one_time", "devices": "0"})", false, false, 1},
        {R"({"is_event": null, "event": "true", "max_devices": 5})", true, false, 5},
        {R"({"discount_rates": {"-2": 5}, "slots": 2})", false, false, 2},
    };
    for (const Case& c : cases) {
        const Json p = plan(c.json);
        EXPECT_EQ(isEventPlan(p), c.event) << c.json;
        EXPECT_EQ(isRecurring(p), c.recurring) << c.json;
        // The parameter is the same answer as isRecurring() in the form of 1 or 0, so the two must
        // not drift apart.
        EXPECT_EQ(recurringParam(p), c.recurring ? 1 : 0) << c.json;
        EXPECT_EQ(planMaxConnections(p), c.maxConnections) << c.json;
    }
    EXPECT_EQ(planName(plan(R"({"plan_name": "B", "title": "C"})")), QStringLiteral("B"));
    EXPECT_EQ(planName(plan(R"({})")), QString::fromUtf8("플랜"));
    EXPECT_EQ(planDescription(plan(R"({"features": ["a", "b"]})")), QString::fromUtf8("a · b"));
    EXPECT_EQ(planId(plan(R"({"plan_id": "7"})")), 7);
    // The first key present decides: an unreadable id gives no value, and plan_id is not tried.
    EXPECT_EQ(planId(plan(R"({"id": "x", "plan_id": 7})")), std::nullopt);
}

TEST(PlanCatalogue, MarketFilterAndOrder) {
    // Plan 4 has no region and so belongs to both markets, as do "All" and "global+kr". Plan 7
    // names a region that matches neither and must be missing from both results.
    const std::vector<Json> plans{
        plan(R"({"id": 1, "name": "b", "region": "KR"})"),
        plan(R"({"id": 2, "name": "a", "region": "Global"})"),
        plan(R"({"id": 3, "name": "c", "region": "All"})"),
        plan(R"({"id": 4, "name": "Z", "is_event": true})"),
        plan(R"({"id": 5, "name": "d", "target": "global+kr"})"),
        plan(R"({"id": 6, "name": "e", "country_type": "국내"})"),
        plan(R"({"id": 7, "name": "B", "region": "europe"})"),
    };
    // Reduces a list to its ids in order. The dereference relies on each plan above having a
    // readable id.
    auto ids = [](const std::vector<Json>& list) {
        std::vector<long long> out;
        for (const Json& p : list) out.push_back(*planId(p));
        return out;
    };
    // Event plans come first whatever their name, so "Z" leads; the rest follow by name: b, c, d,
    // e.
    EXPECT_EQ(ids(filterAndSortPlans(plans, true)), (std::vector<long long>{4, 1, 3, 5, 6}));
    EXPECT_EQ(ids(filterAndSortPlans(plans, false)), (std::vector<long long>{4, 2, 3, 5}));
}

TEST(PlanCatalogue, PreselectsTheDearestPaidEventPlan) {
    const std::vector<Json> paidEvents{
        plan(R"({"id": 1, "is_event": true, "price_usd": 0})"), plan(R"({"id": 2, "is_event": true, "price_usd": 5})"),
        plan(R"({"id": 3, "is_event": true, "price_usd": 5})"), plan(R"({"id": 4, "price_usd": 50})")};
    // Plans 2 and 3 tie at 5, and the first one wins. Plan 4 costs 50 but is no event plan, so it
    // is not considered.
    EXPECT_EQ(preselectPlanId(paidEvents, false), 2);
    const std::vector<Json> freeEvents{plan(R"({"id": 4, "price_usd": 5})"),
                                       plan(R"({"id": 5, "is_event": 1, "price_usd": 0})"),
                                       plan(R"({"id": 6, "is_event": 1})")};
    // With no paid event plan the first event plan is taken, ahead of the paid ordinary plan 4.
    EXPECT_EQ(preselectPlanId(freeEvents, false), 5);
    // Without event plans the first of the list is chosen; only an empty list gives no id.
    EXPECT_EQ(preselectPlanId({plan(R"({"id": 8})"), plan(R"({"id": 9})")}, false), 8);
    EXPECT_EQ(preselectPlanId({}, false), std::nullopt);
}

TEST(PlanLanguage, DetectionAndLocaleCodes) {
    // The region part of a system name is dropped and the locale rebuilt from the language alone,
    // so "pt-BR" ends as pt_PT. A language that is not offered, or no name at all, becomes
    // English.
    struct Case {
        std::optional<QString> name;
        const char* lang;
        const char* locale;
    } cases[] = {
        {QStringLiteral("pt-BR"), "pt", "pt_PT"},       {QStringLiteral("en-GB"), "en", "en_US"},
        {QStringLiteral("ko_KR.UTF-8"), "ko", "ko_KR"}, {QStringLiteral("ZH_tw"), "zh", "zh_CN"},
        {QStringLiteral("eo"), "en", "en_US"},          {std::nullopt, "en", "en_US"},
    };
    for (const Case& c : cases) {
        const QString lang = detectInitialLang(c.name);
        EXPECT_EQ(lang, QLatin1String(c.lang)) << c.name.value_or("none").toStdString();
        EXPECT_EQ(localeCode(lang), QLatin1String(c.locale));
    }
    EXPECT_EQ(langOptions().size(), 22);
    // A key without a translation returns the fallback text handed in, so nothing is shown blank.
    EXPECT_EQ(tr(QStringLiteral("zh"), QStringLiteral("k"), QStringLiteral("e")), QStringLiteral("e"));
    EXPECT_EQ(appText(QStringLiteral("ja"), "k", "z", "j", "e"), QStringLiteral("j"));
}

TEST(PlanDates, DaysRemainingAndPeriod) {
    // The time of day matters: whole days are counted from 15:00, not from midnight. A bare date
    // means its midnight, so 06-11 is 9 hours away, zero full days, and 06-13 is 2 days and 9
    // hours away, hence 2. An end at 03:00 the same day is 12 hours past and still reads as today,
    // while 06-08 has expired. Text that is no date gives an empty string.
    const QDateTime afternoon(QDate(2030, 6, 10), QTime(15, 0));
    struct Case {
        std::optional<QString> end;
        const char* text;
    } cases[] = {
        {QStringLiteral("2030-06-11"), "Expires today"},  // less than a full day
        {QStringLiteral("2030-06-13"), "2 days left"},
        {QStringLiteral("2030-06-10T03:00:00"), "Expires today"},
        {QStringLiteral("2030-06-08"), "Expired"},
        {QStringLiteral("2030-06-20 16:00:00"), "10 days left"},
        {QStringLiteral("soon"), ""},
        {std::nullopt, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(daysRemaining(c.end, afternoon, QStringLiteral("en")), QString::fromUtf8(c.text))
            << c.end.value_or("none").toStdString();
    EXPECT_EQ(daysRemaining(QStringLiteral("2030-06-13"), afternoon, QStringLiteral("ko")), QStringLiteral("D-2"));

    EXPECT_EQ(formatPeriod(QStringLiteral("2030-12-31T23:59:59Z")), QStringLiteral("2030-12-31"));
    EXPECT_EQ(formatPeriod(QStringLiteral("2030-12-31 23:59")), QStringLiteral("2030-12-31"));
    // The text is cut at the T or the blank, but a T in first place would leave nothing, so such a
    // text is returned whole.
    EXPECT_EQ(formatPeriod(QStringLiteral("T1")), QStringLiteral("T1"));
    EXPECT_EQ(formatPeriod(QString()), QString());
}
