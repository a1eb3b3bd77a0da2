/*
 * Feeds JSON to the account and login readers and compares the fields they produce, then checks
 * subscription end times and the names given to region keys. The process time zone is fixed before
 * any test runs, because an end date without a zone is taken as local midnight; utc() supplies the
 * instants to hold against it. Wrong types are expected to throw an error naming the key, while
 * the device count and the free-trial flag fall back to a default instead. The login tests build
 * on the account rules, since a login reply carries a user object read in the same way.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>
#include <ctime>

#include "app/models/auth_user.h"
#include "app/models/login_response.h"
#include "app/models/region_names.h"
#include "async/virtual_scheduler.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Five hours behind UTC all year, so UTC and local dates differ around
// midnight and no daylight-saving change interferes.
const bool kZoneSet = [] {
    // POSIX counts hours west of Greenwich as positive, so EST5 means UTC-5, and naming no second
    // zone rules out summer time. The last argument replaces a TZ already set. This runs while the
    // file's constants are initialised, ahead of the tests, and tzset makes the C library take up
    // the new value.
    setenv("TZ", "EST5", 1);
    tzset();
    return true;
}();

// Builds an instant from UTC calendar fields, whatever the local zone. Milliseconds are there so
// that a test can name the last moment before a boundary.
async::WallTime utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
    return async::WallTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// The time in end_date is dropped on reading and only the date is kept, while the text "yes"
// becomes true.
TEST(AuthUserRead, TypicalAccount) {
    const AuthUser u = AuthUser::fromJson(json::parse(R"({"user_id":"ann@example.test","email":"ann@example.test",
        "product_name":"Premium","max_devices":3,"start_date":"2029-01-31","end_date":"2030-01-31T12:00:00",
        "subscription_expired":false,"has_used_free_trial":"yes"})"));
    EXPECT_EQ(u, (AuthUser{.userId = "ann@example.test",
                           .email = "ann@example.test",
                           .productName = "Premium",
                           .maxDevices = 3,
                           .startDate = "2029-01-31",
                           .endDate = "2030-01-31",
                           .subscriptionExpired = false,
                           .hasUsedFreeTrial = true}));
}

TEST(AuthUserRead, AbsentKeysGiveDefaults) {
    EXPECT_EQ(AuthUser::fromJson(json::object()), AuthUser{});
    // A null counts as absent, so the search for the user id passes both null keys and reaches
    // username.
    const AuthUser u = AuthUser::fromJson(json::parse(R"({"user_id":null,"userId":null,"username":"bob"})"));
    EXPECT_EQ(u.userId, "bob");
}

// Reading takes two passes. The first accepts an integer under any of the keys, so 2.5 is passed
// over and device_count gives 6. If there is none, the first non-null value of max_devices and
// maxDevices is read as text: "5" gives 5, while "many" or a boolean gives 1.
TEST(AuthUserRead, MaxDevices) {
    const std::pair<const char*, int> cases[] = {
        {R"({"max_devices":"5"})", 5},
        {R"({"max_devices":"many"})", 1},
        {R"({})", 1},
        // The integer pass looks at every key before any text is read.
        {R"({"max_devices":"9","devices":4})", 4},
        {R"({"max_devices":2.5,"device_count":6})", 6},
        {R"({"max_devices":null,"maxDevices":"7"})", 7},
        {R"({"max_devices":true,"maxDevices":"7"})", 1},  // first non-null is no text
        {R"({"device_count":"8"})", 1},                   // not consulted for texts
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(AuthUser::fromJson(json::parse(text)).maxDevices, n) << text;
}

// The first non-null key decides, so an explicit false hides a true under a later key. True, the
// integer 1 and the texts "1", "y", "yes" and "true" in any case count as used. Text is not
// trimmed and 1.0 is not an integer, so both of those rows give false.
TEST(AuthUserRead, FreeTrialFlagNeverFails) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"has_used_free_trial":1})", true},
        {R"({"has_used_free_trial":"1"})", true},
        {R"({"has_used_free_trial":"yes"})", true},
        {R"({"has_used_free_trial":"Y"})", true},
        {R"({"has_used_free_trial":true})", true},
        {R"({"has_used_free_trial":"TRUE"})", true},
        {R"({"has_used_free_trial":2})", false},
        {R"({"has_used_free_trial":"no"})", false},
        {R"({"has_used_free_trial":1.0})", false},
        {R"({"has_used_free_trial":[1]})", false},
        {R"({"has_used_free_trial":" yes"})", false},
        {R"({})", false},
        {R"({"has_used_free_trial":null,"free_trial_used":true})", true},
        {R"({"has_used_free_trial":false,"free_trial_used":true})", false},
        {R"({"is_free_trial_used":"y"})", true},
    };
    for (const auto& [text, used] : cases)
        EXPECT_EQ(AuthUser::fromJson(json::parse(text)).hasUsedFreeTrial, used) << text;
}

// A time with a zone is turned into its UTC date: 08:00 at +09:00 is 23:00 UTC the day before, and
// 22:00 at -0300 is 01:00 UTC the day after. Without a zone the written date stands. Text that
// cannot be parsed is never an error: a date pattern inside it is used, or else it is cut at "T"
// or to ten characters.
TEST(AuthUserRead, ExtractDateOnly) {
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"2030-01-31", "2030-01-31"},
        {"2030-01-31T23:59:59", "2030-01-31"},    // no zone: the written date
        {"2030-01-31 23:59:59.5", "2030-01-31"},  // blank instead of "T"
        {"2030-01-31T00:30:00Z", "2030-01-31"},   // UTC date, though local is the 30th
        {"2030-01-31T03:00:00.123456Z", "2030-01-31"},
        {"2030-01-31T08:00:00+09:00", "2030-01-30"},
        {"2030-01-30T22:00:00-0300", "2030-01-31"},
        {"20300131", "2030-01-31"},
        {"2030/01/31", "2030/01/31"},                   // unparsable, short: as written
        {"2030/01/31 10:00:00", "2030/01/31"},          // unparsable, long: first 10
        {"valid until 2030-02-30 noon", "2030-02-30"},  // no such day: pattern match
        {"2030-13-01", "2030-13-01"},
        {"someday T-minus", "someday "},
        {"", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(AuthUser::_extractDateOnly(QString(in)), out) << in;
    // An absent value and an empty text both give no date, so callers need not tell them apart.
    EXPECT_EQ(AuthUser::_extractDateOnly(std::nullopt), std::nullopt);
}

// The error names the key that held the bad value, not the first spelling tried: a null user_id
// followed by a list in userId reports userId. The expired flag is strict, so "yes" and 0 fail
// here although the free-trial flag accepts texts and numbers.
TEST(AuthUserRead, TypeErrorsNameTheKey) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"user_id":5})", "user_id"},
        {R"({"user_id":null,"userId":[]})", "userId"},
        {R"({"email":true})", "email"},
        {R"({"productName":{}})", "productName"},
        {R"({"end_date":20300131})", "end_date"},
        {R"({"startDate":1})", "startDate"},
        {R"({"subscription_expired":"yes"})", "subscription_expired"},
        {R"({"subscriptionExpired":0})", "subscriptionExpired"},
    };
    for (const auto& [text, key] : cases) {
        try {
            AuthUser::fromJson(json::parse(text));
            // Reached only if nothing was thrown. Another exception type is not caught here and
            // fails the test through the framework.
            ADD_FAILURE() << "no error for " << text;
        } catch (const JsonTypeError& e) {
            EXPECT_EQ(e.key(), key) << text;
        }
    }
}

TEST(AuthUserSubscription, EndsAtLocalMidnightOfTheEndDate) {
    // Had the 18:00 been kept, the subscription would run until 23:00 UTC. Only the date survives
    // reading, so it ends 18 hours earlier, at the start of that local day.
    const AuthUser u = AuthUser::fromJson(
        json::parse(R"({"user_id":"a","product_name":"Premium","max_devices":3,"end_date":"2030-01-31T18:00:00"})"));
    ASSERT_EQ(u.endDate, "2030-01-31");
    // Local midnight of 31 January 2030 at UTC-5 is 05:00 UTC.
    EXPECT_TRUE(u.hasActiveSubscription(utc(2030, 1, 31, 4, 59, 59, 999)));
    // The end itself is already outside: one millisecond earlier is active, the exact instant is
    // not.
    EXPECT_FALSE(u.hasActiveSubscription(utc(2030, 1, 31, 5, 0)));
    EXPECT_FALSE(u.hasActiveSubscription(utc(2030, 2, 1, 0, 0)));

    // This overload takes the time from the scheduler's wall clock, so moving the clock alone
    // changes the answer for the same user.
    async::VirtualScheduler s;
    s.setWallNow(utc(2029, 6, 1, 0, 0));
    EXPECT_TRUE(u.hasActiveSubscription(s));
    s.setWallNow(utc(2030, 6, 1, 0, 0));
    EXPECT_FALSE(u.hasActiveSubscription(s));
}

TEST(AuthUserSubscription, Conditions) {
    // This instant is 19:00 on 31 December in the local zone. The past_end row's date began at
    // 05:00 UTC that day, 19 hours earlier, so it has ended.
    const auto now = utc(2030, 1, 1, 0, 0);
    // The users are built directly, without fromJson, which would cut an end date to its day. That
    // lets the zoned rows reach the check whole: one second after now is active, exactly now is
    // not.
    const AuthUser base{.userId = "a", .productName = "Premium", .endDate = "2031-01-01"};
    struct Case {
        const char* name;
        AuthUser user;
        bool active;
    } cases[] = {
        {"active", base, true},
        {"expired_flag",
         AuthUser{.userId = "a", .productName = "Premium", .endDate = "2031-01-01", .subscriptionExpired = true},
         false},
        {"no_product", AuthUser{.userId = "a", .endDate = "2031-01-01"}, false},
        {"empty_product", base.copyWith({.productName = ""}), false},
        {"no_end", AuthUser{.userId = "a", .productName = "Premium"}, false},
        {"empty_end", base.copyWith({.endDate = ""}), false},
        {"past_end", base.copyWith({.endDate = "2029-12-31"}), false},
        {"unreadable_end_counts_active", base.copyWith({.endDate = "2020/01/01"}), true},
        {"zoned_end_is_an_instant", base.copyWith({.endDate = "2030-01-01T00:00:01Z"}), true},
        {"zoned_end_passed", base.copyWith({.endDate = "2030-01-01T00:00:00Z"}), false},
    };
    // All conditions must hold together: the expired flag wins over a future end date, and a
    // missing or empty product or end date means inactive. An end date that cannot be read does
    // not end the subscription.
    for (const Case& c : cases) EXPECT_EQ(c.user.hasActiveSubscription(now), c.active) << c.name;
}

TEST(AuthUserCopyWith, ReplacesOnlyTheGivenFields) {
    const AuthUser u{.userId = "a",
                     .email = "a@example.test",
                     .productName = "Free",
                     .maxDevices = 2,
                     .startDate = "2029-01-01",
                     .endDate = "2029-02-01",
                     .subscriptionExpired = true,
                     .hasUsedFreeTrial = false};
    // A field left out of the argument keeps its value, so an empty argument gives an equal user.
    // It also means copyWith cannot clear a field by omission, which is why the table above builds
    // its rows without a product or end date from scratch.
    EXPECT_EQ(u.copyWith({}), u);
    const AuthUser v = u.copyWith({.productName = "Premium", .endDate = "2031-01-01", .hasUsedFreeTrial = true});
    // subscriptionExpired stays true although the new end date is later: copyWith derives nothing
    // from the fields it replaces.
    AuthUser expected = u;
    expected.productName = "Premium";
    expected.endDate = "2031-01-01";
    expected.hasUsedFreeTrial = true;
    EXPECT_EQ(v, expected);
}

// A configuration object VpnConfig accepts; the keys are placeholders.
const char* kConfig = R"({"serverHost":"192.0.2.1","serverPublicKey":"c2VydmVyLXB1YmxpYy1wbGFjZWhvbGRlcg==",
    "clientPrivateKey":"Y2omMT48ROZeoWIakQDxkJpwR2Qui7xgNRR=","clientIp":"10.0.0.2/32"})";

TEST(LoginResponseRead, TokensUserConfigAndMessage) {
    // The text is left open after "wg_config": so that the shared configuration object and the
    // closing brace can be joined on. token and accessToken are separate fields, and neither
    // stands in for the other.
    const auto r = LoginResponse::fromJson(ordered_json::parse(std::string(R"({"token":"t0","accessToken":"at",
        "refresh_token":"rt","message":"welcome","user":{"user_id":"a","max_devices":2},"wg_config":)") +
                                                               kConfig + "}"));
    EXPECT_EQ(r.token, "t0");
    EXPECT_EQ(r.accessToken, "at");
    EXPECT_EQ(r.refreshToken, "rt");
    EXPECT_EQ(r.message, "welcome");
    ASSERT_TRUE(r.user);
    EXPECT_EQ(r.user->maxDevices, 2);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->serverHost(), "192.0.2.1");
    // No server key was present, which gives no list at all, as distinct from an empty one.
    EXPECT_FALSE(r.servers);
}

TEST(LoginResponseRead, AbsentOrNullParts) {
    // Text where a configuration object belongs gives no configuration and no error, whereas text
    // under user throws, as the failure table below shows.
    const auto r = LoginResponse::fromJson(
        json::parse(R"({"user":null,"wg_config":null,"wireguard_config":"text","vpnConfig":{"x":1}})"));
    EXPECT_FALSE(r.user);
    EXPECT_FALSE(r.config);  // the first non-null is no object
    EXPECT_FALSE(r.token);
    EXPECT_FALSE(r.servers);
}

TEST(LoginResponseRead, ServerListKeys) {
    // An empty list is an answer of its own: the region map is not consulted.
    auto r = LoginResponse::fromJson(json::parse(R"({"vpn_list":[],"serversByRegion":{"kr":[{"id":"k"}]}})"));
    ASSERT_TRUE(r.servers);
    EXPECT_TRUE(r.servers->isEmpty());

    // A null under servers is passed over and the search goes on to nodes, whose order is kept.
    r = LoginResponse::fromJson(json::parse(R"({"servers":null,"nodes":[{"id":"n1"},{"id":"n2"}]})"));
    ASSERT_TRUE(r.servers);
    ASSERT_EQ(r.servers->size(), 2);
    EXPECT_EQ(r.servers->at(1).id, "n2");
}

TEST(LoginResponseRead, RegionMapInMemberOrder) {
    // The ordered parser matters here: plain json sorts its keys and would put atlantis first. The
    // text under servers is not a list, so the region map is used. A server without a region takes
    // the name made from its map key, so k2 becomes Korea, while u1 keeps Custom. Entries that are
    // not objects, and regions that are not lists, are skipped.
    const auto r = LoginResponse::fromJson(ordered_json::parse(R"({"servers":"not a list","serversByRegion":{
        "kr":[{"id":"k1"},{"id":"k2","region":null}],
        "jp":"skipped",
        "us":[1,"x",{"id":"u1","region":"Custom"}],
        "atlantis":[{"id":"z1"}]}})"));
    ASSERT_TRUE(r.servers);
    QStringList got;
    for (const VpnServer& s : *r.servers) got << s.id + u'=' + s.region.value_or("-");
    EXPECT_EQ(got, QStringList({"k1=Korea", "k2=Korea", "u1=Custom", "z1=atlantis"}));
    // The input has no flag for this server; it follows from the region.
    EXPECT_EQ(r.servers->front().flag, "🇰🇷");
}

TEST(LoginResponseRead, SnakeCaseRegionMapAndEmptyResult) {
    auto r =
        LoginResponse::fromJson(json::parse(R"({"serversByRegion":null,"servers_by_region":{"eu":[{"id":"e1"}]}})"));
    ASSERT_TRUE(r.servers);
    EXPECT_EQ(r.servers->front().region, "Europe");

    // A region map that yields no server counts as no answer, unlike the empty vpn_list above,
    // which is returned as an empty list.
    r = LoginResponse::fromJson(json::parse(R"({"serversByRegion":{"kr":[],"jp":[7]}})"));
    EXPECT_FALSE(r.servers);
}

// A flat list is stricter than the region map: the stray 1 under servers is an error here, while
// the map skips such entries. Errors inside a server or user carry the inner key, such as id or
// host, rather than the outer one.
TEST(LoginResponseRead, Failures) {
    const std::pair<std::string, const char*> typeErrors[] = {
        {R"({"user":"ann"})", "user"},
        {R"({"user":{"user_id":5}})", "user_id"},
        {R"({"servers":[{"id":"a"},1]})", "servers"},
        {R"({"vpn_list":[{"id":7}]})", "id"},
        {R"({"serversByRegion":{"kr":[{"host":false}]}})", "host"},
        {R"({"token":5})", "token"},
        {R"({"access_token":null,"accessToken":[]})", "accessToken"},
        {R"({"refreshToken":1})", "refreshToken"},
        {R"({"message":{}})", "message"},
    };
    for (const auto& [text, key] : typeErrors) {
        try {
            LoginResponse::fromJson(json::parse(text));
            ADD_FAILURE() << "no error for " << text;
        } catch (const JsonTypeError& e) {
            EXPECT_EQ(e.key(), key) << text;
        }
    }
    // An incomplete configuration object is reported with its own error type and makes the whole
    // read fail, instead of leaving the configuration out.
    EXPECT_THROW(LoginResponse::fromJson(json::parse(R"({"wg_config":{"serverHost":"h"}})")), ConfigFormatError);
}

// Blanks around the key and letter case are ignored for matching, so " EU " gives Europe. Country
// codes also match inside a longer key: "xKrx" contains kr and gives Korea. A key that matches
// nothing comes back exactly as passed, with its blanks and case, and an empty key stays empty.
TEST(RegionKeyToName, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        {" EU ", "Europe"},
        {"as", "Asia Pacific"},
        {"NA", "N_America"},
        {"sa", "N_America"},
        {"oc", "Oceania"},
        {"af", "Africa"},
        {"xKrx", "Korea"},
        {"south korea", "Korea"},
        {"Japan", "Japan"},
        {"jp-east", "Japan"},
        {"usa", "N_America"},
        {"russia", "N_America"},
        {"SG", "Singapore"},
        {"Hong Kong", "Hong Kong"},
        {"TW", "Taiwan"},
        {"cn", "China"},
        {"de", "Germany"},
        {"uk-london", "UK"},
        {"fr", "France"},
        {"asia-east", "Asia Pacific"},
        {"europe-west", "Europe"},
        {"  Atlantis ", "  Atlantis "},
        {"", ""},
    };
    for (const auto& [key, name] : cases) EXPECT_EQ(regionKeyToName(key), name) << key;
}

}  // namespace
