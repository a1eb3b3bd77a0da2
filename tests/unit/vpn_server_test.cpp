/*
 * Pins how a JSON server entry becomes a VpnServer, what of it is written back, and the small
 * helpers around it. Two parameterized suites split the reading rules: one feeds entries that must
 * be accepted and compares chosen fields, the other feeds entries with a wrongly typed value that
 * must throw JsonTypeError naming its key. The plain tests after them cover the flag lookup,
 * toJson, copyWith, the LoadLevel texts and the region lookup. The tests share no mutable state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/models/load_level.h"
#include "app/models/vpn_server.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Only the fields a row names are checked.
struct Expect {
    // Rows fill these members with designated initializers, which C++ accepts only in declaration
    // order, so moving a member here means reordering the rows that name it. The empty braces
    // leave an unnamed member disengaged, which switches its check off.
    std::optional<QString> id{}, host{}, flag{};
    std::optional<int> port{}, pingMs{}, userCount{}, bestRank{}, deviceCount{};
    std::optional<bool> healthy{};
    std::optional<QList<int>> ports{};
    // Two layers, because these fields can be empty in VpnServer itself: the outer one says
    // whether the row checks the field, the inner one is the expected value. An engaged outer
    // layer around an empty inner one demands that the field has no value.
    std::optional<std::optional<QString>> region{}, country{}, city{}, ipv6{};
};

struct ReadCase {
    // Becomes the last part of the gtest name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* json;
    Expect expect;
};

class VpnServerRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(VpnServerRead, Fields) {
    const ReadCase& c = GetParam();
    // An entry in this table must never throw: an exception from here ends the test as a failure
    // before a field is compared.
    const VpnServer s = VpnServer::fromJson(json::parse(c.json));
    const Expect& e = c.expect;
    // Each guard skips a field the row left out. EXPECT instead of ASSERT lets one run report
    // several wrong fields of the same row.
    if (e.id) {
        EXPECT_EQ(s.id, *e.id);
    }
    if (e.host) {
        EXPECT_EQ(s.host, *e.host);
    }
    if (e.flag) {
        EXPECT_EQ(s.flag, *e.flag);
    }
    if (e.port) {
        EXPECT_EQ(s.port, *e.port);
    }
    if (e.pingMs) {
        EXPECT_EQ(s.pingMs, *e.pingMs);
    }
    if (e.userCount) {
        EXPECT_EQ(s.userCount, *e.userCount);
    }
    if (e.bestRank) {
        EXPECT_EQ(s.bestRank, *e.bestRank);
    }
    if (e.deviceCount) {
        EXPECT_EQ(s.deviceCount, *e.deviceCount);
    }
    if (e.healthy) {
        EXPECT_EQ(s.isHealthy, *e.healthy);
    }
    // List equality covers order and length, so a row fixes the sequence of the ports and not just
    // which ones are present.
    if (e.ports) {
        EXPECT_EQ(s.fallbackPorts, *e.ports);
    }
    // The dereference removes only the outer layer. What remains is compared as an optional, so an
    // expected empty value matches only an empty field, and an empty string counts as a value.
    if (e.region) {
        EXPECT_EQ(s.region, *e.region);
    }
    if (e.country) {
        EXPECT_EQ(s.country, *e.country);
    }
    if (e.city) {
        EXPECT_EQ(s.city, *e.city);
    }
    if (e.ipv6) {
        EXPECT_EQ(s.ipv6, *e.ipv6);
    }
}

// The type matters: assigning this to a two-layer member engages the outer layer with an empty
// inner one. A bare std::nullopt would empty the outer layer instead, and the row would silently
// stop checking the field.
const std::optional<QString> none = std::nullopt;

// With port 1000 and the ports 2000, 445, 80, 446, 443, 444, 1000, 2000, 1500, the main port
// leads, then 443, 80, 444, 446 and 445 in preferred order, then 2000 and 1500 as collected;
// repeats are dropped, as are 0 and 70000 in another row. A digit string counts like a number,
// 443.0 does not. The first non-null port key is final: when fallbackPorts is 7, the list under
// ports is not tried. The lambda names each test after its row instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Table, VpnServerRead,
    ::testing::Values(
        ReadCase{"typical_entry",
                 R"({"id":"kr-1","ipv4":"198.51.100.7","wg_port":"443","region":"KR"})",
                 {.id = "kr-1",
                  .host = "198.51.100.7",
                  .flag = "🇰🇷",
                  .port = 443,
                  .pingMs = 50,
                  .userCount = 0,
                  .bestRank = 9999,
                  .deviceCount = 0,
                  .healthy = true,
                  .ports = QList<int>{443},
                  .region = "KR",
                  .country = "KR",
                  .city = none,
                  .ipv6 = none}},
        ReadCase{"empty_object_defaults",
                 "{}",
                 {.id = "",
                  .host = "",
                  .flag = "🌐",
                  .port = 51820,
                  .healthy = true,
                  .ports = QList<int>{51820},
                  .region = none,
                  .country = none}},
        // Address and port keys.
        ReadCase{"endpoint_port_beats_wg_port",
                 R"({"ipv4":"198.51.100.7","endpoint":"203.0.113.1:443","wg_port":51820})",
                 {.host = "198.51.100.7", .port = 443}},
        ReadCase{"endpoint_only_keeps_whole_text",
                 R"({"endpoint":"203.0.113.1:51820"})",
                 {.host = "203.0.113.1:51820", .port = 51820}},
        ReadCase{"empty_address_falls_back_to_endpoint_host",
                 R"({"ipv4":"","endpoint":"203.0.113.1:444"})",
                 {.host = "203.0.113.1", .port = 444}},
        ReadCase{"endpoint_without_colon_gives_no_port",
                 R"({"endpoint":"vpn.test","port":"1194"})",
                 {.host = "vpn.test", .port = 1194}},
        ReadCase{"endpoint_unparsable_port_ignored",
                 R"({"endpoint":"h:x","listen_port":7000})",
                 {.host = "h:x", .port = 7000}},
        ReadCase{"null_address_keys_are_skipped",
                 R"({"ipv4":null,"server_ip":null,"address":"192.0.2.9"})",
                 {.host = "192.0.2.9"}},
        ReadCase{"port_beyond_int_falls_to_default", R"({"port":99999999999})", {.port = 51820}},
        // Fallback ports: parsing and ordering.
        ReadCase{"fallback_text_split_and_sorted",
                 R"({"port":51820,"fallback_ports":"443, 8443 80"})",
                 {.ports = QList<int>{51820, 443, 80, 8443}}},
        ReadCase{"open_ports_mixed_elements",
                 R"({"port":443,"open_ports":[{"port":444},70000,"446",0]})",
                 {.ports = QList<int>{443, 444, 446}}},
        ReadCase{"preferred_ports_order_then_collected_order",
                 R"({"port":1000,"ports":[2000,445,80,"  446 ",443,{"port":"444"},1000,2000,1500]})",
                 {.ports = QList<int>{1000, 443, 80, 444, 446, 445, 2000, 1500}}},
        ReadCase{"first_non_null_port_key_wins_even_if_unusable",
                 R"({"open_ports":null,"fallbackPorts":7,"ports":[443]})",
                 {.ports = QList<int>{51820}}},
        ReadCase{"real_numbers_and_bools_skipped_in_port_list",
                 R"({"port":51820,"ports":[443.0,true,null,[80],{"port":80.5}]})",
                 {.ports = QList<int>{51820}}},
        // Health.
        ReadCase{"status_other_than_active_is_unhealthy", R"({"status":"maintenance"})", {.healthy = false}},
        ReadCase{"status_online_is_healthy", R"({"status":"online"})", {.healthy = true}},
        ReadCase{"status_is_case_sensitive", R"({"status":"Active"})", {.healthy = false}},
        ReadCase{"wireguard_flag_beats_status", R"({"wireguard_healthy":false,"status":"active"})", {.healthy = false}},
        ReadCase{"plain_health_keys_when_both_null",
                 R"({"wireguard_healthy":null,"status":null,"is_healthy":false})",
                 {.healthy = false}},
        // Integer keys never fail.
        ReadCase{"real_latency_ignored_next_key_used", R"({"latency":12.0,"ping":"30"})", {.pingMs = 30}},
        ReadCase{"real_latency_ignored_default", R"({"latency":12.5})", {.pingMs = 50}},
        ReadCase{"bad_user_count_falls_through",
                 R"({"user_count":"many","online_users":[1],"load":7,"best_rank":"3","deviceCount":2})",
                 {.userCount = 7, .bestRank = 3, .deviceCount = 2}},
        // Region, country, city, id, IPv6 and the flag they give.
        ReadCase{"country_serves_as_region",
                 R"({"country_name":"Japan","city_name":"Osaka"})",
                 {.flag = "🇯🇵", .region = "Japan", .country = "Japan", .city = "Osaka"}},
        ReadCase{"region_serves_as_country", R"({"region":"eu"})", {.flag = "🇪🇺", .region = "eu", .country = "eu"}},
        ReadCase{"flag_from_id_when_no_region",
                 R"({"name":"us-west-1","node_name":"other"})",
                 {.id = "us-west-1", .flag = "🇨🇦"}},
        ReadCase{"empty_region_text_is_kept", R"({"region":"","country":"KR"})", {.flag = "🌐", .region = ""}},
        ReadCase{"ipv6_only_as_non_empty_text", R"({"ipv6":"2001:db8::1"})", {.ipv6 = "2001:db8::1"}},
        ReadCase{"ipv6_empty_or_wrong_type_is_none", R"({"ipv6":6})", {.ipv6 = none}}),
    [](const auto& info) { return std::string(info.param.name); });

// The key is the one whose value is wrong, not simply the first in the entry: after a null ipv4
// the error must name server_ip. Rows carry no name, so gtest numbers them.
struct TypeErrorCase {
    const char* json;
    const char* key;
};

class VpnServerTypeError : public ::testing::TestWithParam<TypeErrorCase> {};

TEST_P(VpnServerTypeError, NamesTheKey) {
    const TypeErrorCase& c = GetParam();
    try {
        // Parsed as ordered_json, while the read table uses plain json, so fromJson is exercised
        // with both types.
        VpnServer::fromJson(ordered_json::parse(c.json));
        // Reached only when the entry was accepted. Only JsonTypeError is caught below, so an
        // exception of another type escapes and gtest reports it as a failure.
        FAIL() << "no error for " << c.json;
    } catch (const JsonTypeError& e) {
        EXPECT_EQ(e.key(), c.key);
        // The search includes the quotes, so a message about "server_id" does not pass for the key
        // id.
        EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.key + "\""), std::string::npos) << e.what();
    }
}

// Text and truth keys are strict, unlike the integer keys of the read table, where a value of the
// wrong type just passes the turn to the next key or the default.
INSTANTIATE_TEST_SUITE_P(
    Table, VpnServerTypeError,
    ::testing::Values(TypeErrorCase{R"({"id":5})", "id"}, TypeErrorCase{R"({"server_id":true})", "server_id"},
                      TypeErrorCase{R"({"ipv4":null,"server_ip":5})", "server_ip"},
                      TypeErrorCase{R"({"host":["a"]})", "host"}, TypeErrorCase{R"({"region":{}})", "region"},
                      TypeErrorCase{R"({"country":1})", "country"}, TypeErrorCase{R"({"city":1})", "city"},
                      // "status" is checked even when the flag decides.
                      TypeErrorCase{R"({"wireguard_healthy":true,"status":1})", "status"},
                      TypeErrorCase{R"({"wireguard_healthy":"yes"})", "wireguard_healthy"},
                      TypeErrorCase{R"({"healthy":1})", "healthy"},
                      TypeErrorCase{R"({"region":null,"region_name":3})", "region_name"}));

// A plain TEST can reuse the suite name because the parameterized tests are registered with the
// prefix "Table/", so the two never mix fixtures in one suite.
TEST(VpnServerTypeError, LaterBadKeyIsNotLookedAtOnceOneIsFound) {
    // The chains stop at the first non-null key, so a malformed key further
    // down a list never spoils an entry.
    const VpnServer s = VpnServer::fromJson(json::parse(R"({"ipv4":"192.0.2.1","domain":5,"id":"a","name":3})"));
    EXPECT_EQ(s.host, "192.0.2.1");
    EXPECT_EQ(s.id, "a");
}

TEST(VpnServerFlag, Rules) {
    // Case and outer blanks do not matter, and a name may sit inside a longer text, as in
    // "asia-east". "China" contains the letters of "na" but must still give its own flag, so
    // looser matching of the short codes or another order of the checks shows up here. Unknown and
    // empty text give the globe.
    const std::pair<const char*, const char*> cases[] = {
        {"as", "🌏"},
        {" EU ", "🇪🇺"},
        {"na", "🇨🇦"},
        {"SA", "🇨🇦"},
        {"oc", "🌏"},
        {"af", "🌍"},
        {"South Korea", "🇰🇷"},
        {"United States of America", "🇨🇦"},
        {"australia", "🇨🇦"},
        {"Tokyo JP", "🇯🇵"},
        {"Singapore", "🇸🇬"},
        {"asia-east", "🌏"},
        {"europe-west", "🇪🇺"},
        {"China", "🇨🇳"},
        {"Hong Kong", "🇭🇰"},
        {"taiwan", "🇹🇼"},
        {"UK", "🇬🇧"},
        {"sweden", "🇩🇪"},
        {"France", "🇫🇷"},
        {"Atlantis", "🌐"},
        {"", "🌐"},
    };
    for (const auto& [in, flag] : cases) EXPECT_EQ(VpnServer::_getFlagFromRegion(in), flag) << in;
}

TEST(VpnServerCacheForm, MembersInOrderAndOnlyTheStoredSubset) {
    // Every member gets a distinct, recognizable value, so one that leaks into the stored form or
    // lands under the wrong key changes the dump.
    VpnServer s{.id = "jp-2",
                .flag = "🇯🇵",
                .host = "192.0.2.4",
                .port = 51820,
                .pingMs = 33,
                .region = std::nullopt,
                .country = "Japan",
                .city = "Tokyo",
                .fallbackPorts = {51820, 443},
                .isHealthy = false,
                .userCount = 120,
                .ipv6 = "2001:db8::4",
                .bestRank = 3,
                .deviceCount = 9};
    // Comparing the dumped text instead of a JSON value makes member order part of the check. An
    // empty region is written as null, not left out, while country, city, userCount, ipv6,
    // bestRank and deviceCount do not appear.
    EXPECT_EQ(s.toJson().dump(),
              R"({"id":"jp-2","flag":"🇯🇵","host":"192.0.2.4","port":51820,"pingMs":33,"region":null,)"
              R"("fallbackPorts":[51820,443],"isHealthy":false})");
    s.region = "Japan";
    EXPECT_EQ(s.toJson()["region"], "Japan");
}

TEST(VpnServerCopyWith, ReplacesHealthAndOptionallyPing) {
    // Ping 40, user count 5 and rank 2 differ from the defaults 50, 0 and 9999, so a copy that
    // forgot one of them would not compare equal.
    const VpnServer s = VpnServer::fromJson(
        json::parse(R"({"id":"a","ipv4":"192.0.2.1","latency":40,"user_count":5,"best_rank":2,"city":"Seoul"})"));
    // Without a second argument the measured ping of 40 must survive.
    const VpnServer sick = s.copyWith(false);
    VpnServer expected = s;
    expected.isHealthy = false;
    EXPECT_EQ(sick, expected);

    // Copied from the copy, so the expected value carries on from the step above: health returns
    // to true and the ping goes from 40 to 12.
    const VpnServer measured = sick.copyWith(true, 12);
    expected.isHealthy = true;
    expected.pingMs = 12;
    EXPECT_EQ(measured, expected);
}

TEST(VpnServerReaders, OrderedAndPlainJsonReadAlike) {
    // Mixes text, a port list given as text and a number, so that several kinds of reader run for
    // both JSON types.
    const char* text = R"({"id":"x","status":"active","ports":"80 443","region":"hk","user_count":3})";
    EXPECT_EQ(VpnServer::fromJson(json::parse(text)), VpnServer::fromJson(ordered_json::parse(text)));
}

TEST(LoadLevelText, NamesTheMember) {
    EXPECT_EQ(toString(LoadLevel::green), "LoadLevel.green");
    EXPECT_EQ(toString(LoadLevel::blue), "LoadLevel.blue");
    EXPECT_EQ(toString(LoadLevel::yellow), "LoadLevel.yellow");
    EXPECT_EQ(toString(LoadLevel::red), "LoadLevel.red");
}

TEST(ServersByRegionLookup, ExactName) {
    // The two keys differ only in case and hold different servers, so a lookup that ignored case
    // could not pass.
    const ServersByRegion map{{"KR", {VpnServer{.id = "a"}}}, {"kr", {VpnServer{.id = "b"}}}};
    // An ASSERT, because the next check dereferences the result; a missing region is reported as a
    // null pointer.
    ASSERT_NE(findRegion(map, "kr"), nullptr);
    EXPECT_EQ(findRegion(map, "kr")->front().id, "b");
    EXPECT_EQ(findRegion(map, "Kr"), nullptr);
}

}  // namespace
