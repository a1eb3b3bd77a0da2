// The reachability, IPv6 and network-identifier probes.

#include "tests/sim/vpn_service_fixture.h"

using ProbeTest = EngineTest;

namespace {
// The delay is virtual time, so it adds to what finish() measures in `took`: the default 5 ms is
// the odd 5 ms in the IPv6 timeout test below.
FakeNetProbe::Lookup found(QList<QHostAddress> addresses, async::Duration delay = 5ms) {
    FakeNetProbe::Lookup l;
    l.addresses = std::move(addresses);
    l.delay = delay;
    return l;
}
}  // namespace

// The limit applies to each step, not to the whole probe, and the steps run one after another.
// Three port 80 targets fail after 1 s each, the DNS port answers after 1 s and the lookup is cut
// off after 1 s: 3 + 1 + 1 = 5 s.
TEST_F(ProbeTest, ReachabilityTriesThePortEightyTargetsThenDnsPortAndLookup) {
    // Worst case: nothing answers, the lookup runs into its limit too.
    net.lookups[QStringLiteral("localhost")] = found({QHostAddress(QStringLiteral("127.0.0.1"))}, 5s);
    // The delay equals the 1 s limit passed below and still has to count as an answer; if it did
    // not, the probe would stop here and the lookup would be absent from the attempts.
    net.endpoints[FakeNetProbe::key("127.0.0.1", 53)] = {true, 1s, false};  // answers just in time
    // finish() returns an optional, so comparing with false also demands that the task ended; an
    // empty optional is not equal to false.
    EXPECT_EQ(finish(svc->_checkInternetConnectivity(1s)), false);
    EXPECT_EQ(took, 5s);
    EXPECT_EQ(net.attempts, (std::vector<QString>{"tcp 127.0.0.1:80", "tcp 127.0.0.2:80", "tcp 127.0.0.3:80",
                                                  "tcp 127.0.0.1:53", "lookup localhost"}));
    // The probe itself logs nothing, even on failure; reporting is left to its callers.
    EXPECT_TRUE(lines.empty());
}

// The number of attempts shows where the probe stopped: 2 means the second port 80 target
// answered, 4 means that the DNS port failed too and the lookup was skipped, 5 means that the
// lookup ran and decided the result.
TEST_F(ProbeTest, ReachabilityAnswers) {
    struct Case {
        const char* name;
        std::function<void(FakeNetProbe&)> setup;
        bool expected;
        std::size_t attempts;
    };
    const QHostAddress addr(QStringLiteral("127.0.0.1"));
    const std::vector<Case> table{
        {"second resolver on 80", [](FakeNetProbe& n) { n.setReachable("127.0.0.2", 80); }, true, 2},
        {"dns port and a resolvable host",
         [addr](FakeNetProbe& n) {
             n.setReachable("127.0.0.1", 53);
             n.lookups["localhost"] = found({addr});
         },
         true, 5},
        {"dns port but the name has no address", [](FakeNetProbe& n) { n.setReachable("127.0.0.1", 53); }, false, 5},
        {"dns port but the lookup fails",
         [](FakeNetProbe& n) {
             n.setReachable("127.0.0.1", 53);
             // An error with no addresses, as opposed to the row above, where no lookup result is
             // set up at all.
             auto l = found({});
             l.error = "SERVFAIL";
             n.lookups["localhost"] = l;
         },
         false, 5},
        {"dns port but a null address",
         [](FakeNetProbe& n) {
             n.setReachable("127.0.0.1", 53);
             // The list has one entry, but that entry is a null address, so a check for a
             // non-empty list alone would wrongly answer true.
             n.lookups["localhost"] = found({QHostAddress()});
         },
         false, 5},
        {"nothing on the dns port", [](FakeNetProbe&) {}, false, 4},
    };
    for (const auto& c : table) {
        net.endpoints.clear();
        net.lookups.clear();
        net.attempts.clear();
        c.setup(net);
        EXPECT_EQ(finish(svc->checkInternetConnectivity(1s)), c.expected) << c.name;
        EXPECT_EQ(net.attempts.size(), c.attempts) << c.name;
    }
}

// The lookup and the connection on port 443 succeed for every row, so only the interface name and
// its address decide the result.
TEST_F(ProbeTest, Ipv6NeedsAGlobalLookingAddressOnARealInterface) {
    net.lookupsIpv6[QStringLiteral("127.0.0.1")] = found({QHostAddress(QStringLiteral("::1"))});
    net.setReachable(QStringLiteral("::1"), 443);
    struct Case {
        QString iface;
        QString address;
        bool expected;
    };
    // The rows with a virtual or tunnel interface reuse the address accepted on eth0, so the name
    // alone rejects them. The later eth0 rows vary the address instead: documentation, unique
    // local, link-local, Teredo, 6to4, loopback and former 6bone ranges. The upper-case FE80 row
    // keeps the prefix match independent of case.
    const std::vector<Case> table{
        {"eth0", "2a01:4f8::10", true},
        {"wlp2s0", "192.168.1.5", false},
        {"VirtualBox Host-Only", "2a01:4f8::10", false},
        {"docker0", "2a01:4f8::10", false},
        {"utun-tunnel3", "2a01:4f8::10", false},
        {"eth0", "2001:db8::1", false},
        {"eth0", "fd00::1", false},
        {"eth0", "FE80::1", false},
        {"eth0", "2001:0:53aa::1", false},
        {"eth0", "2002:c000:204::1", false},
        {"eth0", "::1", false},
        {"eth0", "3ffe::1", false},
    };
    for (const auto& c : table) {
        net.interfaceList = {{c.iface, {c.address}}};
        lines.clear();
        EXPECT_EQ(finish(svc->_hasGlobalIpv6()), c.expected) << c.iface.toStdString() << " " << c.address.toStdString();
        // ::1 is refused as an interface address in the table yet accepted here as the connection
        // target: the address filter covers the interfaces, not the lookup result.
        if (c.expected)
            EXPECT_EQ(messages(), (std::vector<QString>{"📶 IPv6: real connectivity confirmed via 127.0.0.1 (::1)"}));
        else
            EXPECT_TRUE(lines.empty());
    }
}

TEST_F(ProbeTest, Ipv6FailuresAreLoggedAndAnswerFalse) {
    // The IPv4 address comes first, so the check has to look past it to find the public IPv6 one.
    net.interfaceList = {{"eth0", {"10.0.0.2", "2a01:4f8::10"}}};
    EXPECT_EQ(finish(svc->_hasGlobalIpv6()), false);  // no AAAA record
    net.lookupsIpv6[QStringLiteral("127.0.0.1")] = found({QHostAddress(QStringLiteral("::1"))});
    EXPECT_EQ(finish(svc->_hasGlobalIpv6()), false);  // connection times out
    // The lookup takes its default 5 ms, then the connection runs into a 2 s limit.
    EXPECT_EQ(took, 2s + 5ms);
    // The public address is still in the list; the error must be caught and turned into false, not
    // passed on to the caller.
    net.interfacesError = "netlink refused";
    EXPECT_EQ(finish(svc->_hasGlobalIpv6()), false);
    // The lines are not cleared between the three calls, so this also proves that each failure
    // logs exactly one line.
    EXPECT_EQ(messages(),
              (std::vector<QString>{
                  "📶 IPv6: no AAAA records for 127.0.0.1 — skipping IPv6",
                  "📶 IPv6: interface has public address but real connectivity test failed — skipping IPv6 phase "
                  "(Connection timed out)",
                  "⚠️ Failed to check IPv6 support: netlink refused"}));
}

TEST_F(ProbeTest, NetworkIdentifier) {
    using K = ConnectivityKind;
    struct Case {
        ConnectivityKinds kinds;
        std::optional<QString> name;
        std::optional<QString> bssid;
        QString expected;
    };
    // Wifi wins over ethernet, mobile over ethernet and ethernet over vpn. For wifi, an empty name
    // or the "<unknown ssid>" placeholder falls back to the bssid, and an empty bssid then gives
    // "wifi:unknown". The mobile row has a name set to show that it is ignored outside wifi.
    const std::vector<Case> table{
        {{K::wifi}, "Home", "aa:bb", "wifi:Home"},
        {{K::ethernet, K::wifi}, "", "aa:bb", "wifi:aa:bb"},
        {{K::wifi}, "<unknown ssid>", "aa:bb", "wifi:aa:bb"},
        {{K::wifi}, std::nullopt, "", "wifi:unknown"},
        {{K::mobile, K::ethernet}, "Home", std::nullopt, "mobile"},
        {{K::ethernet, K::vpn}, std::nullopt, std::nullopt, "ethernet"},
        {{K::vpn}, std::nullopt, std::nullopt, "other"},
        {{K::none}, std::nullopt, std::nullopt, "other"},
    };
    for (const auto& c : table) {
        connectivity.current = c.kinds;
        wifi.name = c.name;
        wifi.bssid = c.bssid;
        EXPECT_EQ(finish(svc->_getCurrentNetworkId()), c.expected);
    }
    EXPECT_TRUE(lines.empty());
    connectivity.current = {K::wifi};
    wifi.failing = true;
    // A failed query gives plain "unknown", distinct from "wifi:unknown", which means wifi is in
    // use but neither name nor bssid could be had.
    EXPECT_EQ(finish(svc->_getCurrentNetworkId()), QStringLiteral("unknown"));
    EXPECT_EQ(messages(), (std::vector<QString>{"⚠️ Failed to get network ID: wifi information unavailable"}));
}
