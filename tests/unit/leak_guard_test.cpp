/*
 * Drives LeakGuard's static functions on plain values, from the inputs of a block to its firewall
 * text. Interface addresses become the local ranges of a Plan, the tunnel's allowed ranges decide
 * whether a block is wanted, and JSON becomes an Allowance of targets. The last test puts ranges
 * and an Allowance into one Plan and searches the rendered nftables rules. There the position of a
 * rule counts as much as its presence, because a packet meets the rules of a chain in order.
 */
#include "tunneld/leak_guard.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

using koruvpn::tunneld::LeakGuard;
using nlohmann::json;

namespace {

TEST(LeakGuard, OnLinkRangesAreTheOtherInterfacesNetworks) {
    // Puts the same parsed value in both address fields of the entry. The result of parseCidr is
    // dereferenced unchecked, so the text must be a valid range.
    const auto at = [](const char* name, const char* cidr) {
        const auto address = *koruvpn::tunneld::parseCidr(cidr);
        return LeakGuard::LinkAddress{name, address, address};
    };
    const std::vector<LeakGuard::LinkAddress> addresses = {
        at("lo", "127.0.0.1/8"),
        at("lo", "::1/128"),
        at("eth0", "192.168.1.23/24"),
        at("eth0", "192.168.1.24/24"),
        at("eth0", "2001:db8:5::23/64"),
        at("eth0", "fe80::1/64"),
        at("eth1", "169.254.7.1/16"),
        at("ppp0", "10.64.0.2/32"),  // the peer's address, as a point-to-point link gives it
        at("kv0", "10.7.1.2/24"),
    };
    LeakGuard::Plan plan;
    LeakGuard::takeOnLinkRanges(addresses, "kv0", plan);
    EXPECT_EQ(plan.lan4, (std::vector<std::string>{"192.168.1.0/24", "10.64.0.2/32"}));
    EXPECT_EQ(plan.lan6, (std::vector<std::string>{"2001:db8:5::/64"}));
}

TEST(LeakGuard, RangesCoveringAWholeFamilyCallForTheBlock) {
    const struct {
        std::vector<const char*> allowed;
        bool wanted;
    } cases[] = {
        {{"0.0.0.0/0"}, true},
        {{"::/0"}, true},
        {{"10.0.0.0/8", "0.0.0.0/0"}, true},
        {{"0.0.0.0/1", "128.0.0.0/1"}, true},
        {{"::/1", "8000::/1"}, true},
        {{"128.0.0.0/1", "0.0.0.0/2", "64.0.0.0/2"}, true},
        {{"0.0.0.0/1", "128.0.0.0/2"}, false},
        {{"0.0.0.0/1", "192.0.0.0/2"}, false},
        {{"0.0.0.0/1", "8000::/1"}, false},
        {{"198.18.0.10/32"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        koruvpn::tunneld::TunnelSettings settings;
        for (const char* a : c.allowed) settings.allowedIps.push_back(*koruvpn::tunneld::parseCidr(a));
        EXPECT_EQ(LeakGuard::wanted(settings), c.wanted) << (c.allowed.empty() ? "none" : c.allowed[0]);
    }
}

TEST(LeakGuard, AllowListTakesOnlyBoundedLiteralTargets) {
    const auto parse = [](const char* text) {
        std::string error;
        auto a = LeakGuard::Allowance::parse(json::parse(text), 1000, &error);
        return std::pair{a, error};
    };
    // The repeated endpoint is kept once and the IPv6 address comes out in lower case. The last
    // field of a Target is true for UDP: an endpoint without a protocol gets UDP, a probe gets
    // TCP.
    const auto [good, none] = parse(R"({"endpoints": [{"address": "203.0.113.7", "port": 51820},
        {"address": "203.0.113.7", "port": 51820}, {"address": "2001:DB8::7", "port": 443, "protocol": "tcp"}],
        "api": ["198.51.100.4"], "probes": [{"address": "192.0.2.1", "port": 53}]})");
    ASSERT_TRUE(good) << none;
    EXPECT_EQ(good->endpoints,
              (std::vector<LeakGuard::Allowance::Target>{{"203.0.113.7", 51820, true}, {"2001:db8::7", 443, false}}));
    EXPECT_EQ(good->probes, (std::vector<LeakGuard::Allowance::Target>{{"192.0.2.1", 53, false}}));
    // Writing the list out and parsing it again must give an equal value.
    EXPECT_EQ(LeakGuard::Allowance::parse(good->toJson(), 1000, nullptr), good);

    std::string many = R"({"api": [)";
    for (int i = 0; i < 9; ++i) many += (i ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i) + "\"";
    many += "]}";
    // One bad item refuses the whole document, with a reason given: a host name, port 0, an
    // unknown protocol, a string in place of a list, a top level that is no object, and too many
    // entries.
    for (const std::string& bad :
         {std::string(R"({"api": ["api.koruvpn.test"]})"),
          std::string(R"({"endpoints": [{"address": "203.0.113.7", "port": 0}]})"),
          std::string(R"({"endpoints": [{"address": "203.0.113.7", "port": 1, "protocol": "x"}]})"),
          std::string(R"({"probes": "192.0.2.1"})"), std::string(R"([1])"), many}) {
        const auto [parsed, error] = parse(bad.c_str());
        EXPECT_FALSE(parsed) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(LeakGuard, BlockWithoutATunnelLetsOutOnlyItsListAndForwardsNothingElse) {
    LeakGuard::Plan plan;
    plan.table = "koruvpn_kv0";
    plan.device = "kv0";
    plan.v4 = plan.v6 = true;
    plan.lan4 = {"192.168.1.0/24"};
    // The second endpoint uses port 53, so its rule is narrowed to uid 0 and the uid in the last
    // field, 1000. The endpoint on 51820 is open to every uid, and the plain address is let out on
    // TCP 443.
    plan.idle = LeakGuard::Allowance{
        {{"203.0.113.7", 51820, true}, {"203.0.113.7", 53, true}}, {"198.51.100.4"}, {{"192.0.2.1", 80, false}}, 1000};
    const std::string rules = LeakGuard::ruleset(plan).toStdString();
    for (const char* line : {"ip daddr 203.0.113.7 udp dport 51820 accept",
                             "meta skuid { 0, 1000 } ip daddr 203.0.113.7 udp dport 53 accept",
                             "ip daddr 198.51.100.4 tcp dport 443 accept", "ip daddr 192.0.2.1 tcp dport 80 accept",
                             "type filter hook forward", "delete table inet koruvpn_kv0"})
        EXPECT_NE(rules.find(line), std::string::npos) << line << "\n" << rules;
    // Without a device there is no mark to trust.
    EXPECT_EQ(rules.find("meta mark"), std::string::npos) << rules;
    // The list comes before the DNS drop, and every item is in the output chain only.
    EXPECT_LT(rules.find("udp dport 51820 accept"), rules.find("th dport { 53, 853 }"));
    // rfind takes the last occurrence, so this also shows that the probe's rule is not repeated in
    // the forward chain.
    EXPECT_LT(rules.rfind("tcp dport 80 accept"), rules.find("hook forward"));
}

}  // namespace
