#include "tunneld/leak_guard.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

using koruvpn::tunneld::LeakGuard;
using nlohmann::json;

namespace {

TEST(LeakGuard, OnLinkRangesAreTheOtherInterfacesGlobalNetworks) {
    const json shown = json::parse(R"([
      {"ifname": "lo", "addr_info": [{"family": "inet", "local": "127.0.0.1", "prefixlen": 8, "scope": "host"}]},
      {"ifname": "eth0", "address": "66:20:ac:e8:09:03", "addr_info": [
        {"family": "inet", "local": "192.168.1.23", "prefixlen": 24, "scope": "global"},
        {"family": "inet", "local": "192.168.1.24", "prefixlen": 24, "scope": "global"},
        {"family": "inet6", "local": "2001:db8:5::23", "prefixlen": 64, "scope": "global"},
        {"family": "inet6", "local": "fe80::1", "prefixlen": 64, "scope": "link"}]},
      {"ifname": "ppp0", "addr_info": [
        {"family": "inet", "local": "10.64.0.1", "address": "10.64.0.2", "prefixlen": 32, "scope": "global"}]},
      {"ifname": "kv0", "addr_info": [{"family": "inet", "local": "10.7.1.2", "prefixlen": 24, "scope": "global"}]},
      {"ifname": "odd", "addr_info": [{"family": "inet", "local": "not an address", "prefixlen": 24, "scope": "global"},
                                      {"family": "inet", "local": "10.1.0.1", "scope": "global"}]},
      "garbage"
    ])");
    LeakGuard::Plan plan;
    LeakGuard::takeOnLinkRanges(shown, "kv0", plan);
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
