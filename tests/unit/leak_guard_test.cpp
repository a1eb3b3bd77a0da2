/*
 * Checks the two static decisions of LeakGuard as pure functions: which local networks go into a
 * Plan, and whether the allowed routes call for the block at all.
 */
#include "tunneld/leak_guard.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

using koruvpn::tunneld::LeakGuard;
using nlohmann::json;

namespace {

TEST(LeakGuard, OnLinkRangesAreTheOtherInterfacesNetworks) {
    const auto at = [](const char* name, const char* cidr) {
        return LeakGuard::LinkAddress{name, *koruvpn::tunneld::parseCidr(cidr)};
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

TEST(LeakGuard, OnlyADefaultRouteCallsForTheBlock) {
    const struct {
        std::vector<const char*> allowed;
        bool wanted;
    } cases[] = {
        {{"0.0.0.0/0"}, true},
        {{"::/0"}, true},
        {{"10.0.0.0/8", "0.0.0.0/0"}, true},
        {{"0.0.0.0/1", "128.0.0.0/1"}, false},
        {{"198.18.0.10/32"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        koruvpn::tunneld::TunnelSettings settings;
        for (const char* a : c.allowed) settings.allowedIps.push_back(*koruvpn::tunneld::parseCidr(a));
        EXPECT_EQ(LeakGuard::wanted(settings), c.wanted) << (c.allowed.empty() ? "none" : c.allowed[0]);
    }
}

}  // namespace
