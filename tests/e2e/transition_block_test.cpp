// The block koruvpn-tunneld keeps while no full tunnel is up — for a user's
// wish of one (between Connect and Disconnect) and for the lockdown — driven
// over its socket in the test bed, with what leaves the client namespace in
// the clear counted on the internet side of its uplink.

#include <QDir>

#include <gtest/gtest.h>

#include "tests/e2e/leak_probes.h"
#include "tests/e2e/tunneld_test_fixture.h"

using namespace tunneld_e2e;
using namespace leak_probes;

namespace {

// What the client lets out while blocked: the internet host's web port,
// which the probes' TCP connect uses.
const json kAllow = {{"probes", {{{"address", "198.18.0.10"}, {"port", 80}}}},
                     {"api", {"198.18.0.11"}},
                     {"endpoints", {{{"address", "10.99.11.2"}, {"port", 51820}}}}};

class TransitionBlock : public TunneldTest {
protected:
    void SetUp() override {
        TunneldTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ("", addCounters(bed().internetNs(), kClearCounters));
        _beforeRules = ruleset();
    }

    QString ruleset() const {
        return QString::fromUtf8(TestBed::inNamespace(bed().clientNs(), "nft", {"-s", "list", "ruleset"}).output);
    }
    bool hasTable() const { return ruleset().contains("koruvpn_"); }
    Counts probe() const { return leak_probes::probe(bed(), bed().clientNs()); }

    // Only the allowed web port got out.
    void expectOnlyTheAllowList() const {
        const Counts c = probe();
        EXPECT_GT(c.at("clear_tcp"), 0u) << describe(c);
        EXPECT_EQ(c.at("clear_udp") + c.at("clear_icmp") + c.at("clear_dns") + c.at("clear_ipv6"), 0u) << describe(c);
    }
    void expectNothing() const {
        const Counts c = probe();
        EXPECT_TRUE(nothing(c)) << describe(c);
    }
    void expectOpen() const {
        const Counts c = probe();
        EXPECT_TRUE(everything(c, {"clear_tcp", "clear_udp", "clear_icmp", "clear_dns", "clear_ipv6"})) << describe(c);
    }

    static bool ok(const json& reply) { return reply.value("ok", false); }
    static std::string code(const json& reply) { return reply.value("error", json::object()).value("code", ""); }

    // `koruvpn-tunneld --unlock` as root would run it from a terminal.
    TestBedResult unlock() const {
        return TestBed::inNamespace(bed().clientNs(), TunneldProcess::program(),
                                    {"--unlock", "--socket", socketPath(), "--state-dir", _dir.filePath("state"),
                                     "--runtime-dir", _dir.filePath("run"), "--interface", _iface});
    }

    QString _beforeRules;
};

TEST_F(TransitionBlock, AWishBlocksFromConnectToDisconnectAndTheTunnelTakesOverInPlace) {
    startService();
    Client c(socketPath());
    expectOpen();
    ASSERT_TRUE(ok(c.call({{"op", "hold"}, {"allow", kAllow}})));
    expectOnlyTheAllowList();

    connect(c);
    expectNothing();
    // The client takes the tunnel down to get it back: still blocked.
    c.call({{"op", "stop"}});
    ASSERT_TRUE(c.waitStatus(1));
    expectOnlyTheAllowList();
    // A split tunnel under the wish still carries its ranges.
    connect(c, {"198.18.0.0/24"});
    const Counts split = probe();
    EXPECT_EQ(split.at("clear_tcp") + split.at("clear_udp") + split.at("clear_icmp") + split.at("clear_dns"), 0u)
        << describe(split);
    c.call({{"op", "stop"}});
    ASSERT_TRUE(c.waitStatus(1));

    ASSERT_TRUE(ok(c.call({{"op", "release"}})));
    expectOpen();
    EXPECT_EQ(ruleset(), _beforeRules);
    EXPECT_EQ(after(), _before.toStdString());
}

TEST_F(TransitionBlock, AnotherUsersWishNeitherHoldsNorLiftsTheBlockAndAGoneClientsWishLapses) {
    startForUsers({"--wish-grace", "1"});
    auto a = std::make_unique<Client>(socketPath(), kUserA);
    Client b(socketPath(), kUserB);
    ASSERT_TRUE(ok(a->call({{"op", "hold"}, {"allow", kAllow}})));

    EXPECT_EQ(code(b.call({{"op", "hold"}, {"allow", json::object()}})), "busy");
    const json saved = b.call({{"op", "save"}, {"configuration", configuration()}});
    EXPECT_EQ(code(b.call({{"op", "start"}, {"configId", saved["result"].value("configId", "")}})), "busy");
    EXPECT_TRUE(ok(b.call({{"op", "release"}})));
    expectOnlyTheAllowList();
    EXPECT_EQ(code(a->call({{"op", "hold"}, {"allow", {{"api", {"api.koruvpn.test"}}}}})), "bad_request");

    // Root repairs things.
    Client root(socketPath());
    ASSERT_TRUE(ok(root.call({{"op", "release"}})));
    expectOpen();

    // A client that goes away without a word: its wish lapses after the grace.
    ASSERT_TRUE(ok(a->call({{"op", "hold"}, {"allow", kAllow}})));
    a.reset();
    expectOnlyTheAllowList();
    EXPECT_TRUE(realtime::waitFor([&] { return !hasTable(); }, 5000)) << ruleset().toStdString();
    expectOpen();
}

TEST_F(TransitionBlock, LockdownBlocksWithoutATunnelThroughRestartsUntilUnlocked) {
    startService();
    {
        Client c(socketPath());
        // The lockdown lets out what the last wish did.
        ASSERT_TRUE(ok(c.call({{"op", "hold"}, {"allow", kAllow}})));
        ASSERT_TRUE(ok(c.call({{"op", "release"}})));
        const json on = c.call({{"op", "lockdown"}, {"enabled", true}});
        ASSERT_TRUE(ok(on)) << on.dump();
        EXPECT_EQ(c.call({{"op", "status"}})["result"].value("lockdown", false), true);
        expectOnlyTheAllowList();
        connect(c);
        expectNothing();
        c.call({{"op", "stop"}});
        ASSERT_TRUE(c.waitStatus(1));
        expectOnlyTheAllowList();
    }
    // A stop (an upgrade's restart) and a kill keep it, and so does the next start.
    stopService();
    expectOnlyTheAllowList();
    startService();
    expectOnlyTheAllowList();
    killService();
    expectOnlyTheAllowList();
    startService();
    expectOnlyTheAllowList();

    const auto r = unlock();
    EXPECT_TRUE(r.ok()) << r.errorOutput.toStdString();
    expectOpen();
    {
        Client c(socketPath());
        EXPECT_EQ(c.call({{"op", "status"}})["result"].value("lockdown", true), false);
        ASSERT_TRUE(ok(c.call({{"op", "lockdown"}, {"enabled", true}})));
    }
    // With the service gone for good, --unlock still gets the user out, and
    // the next start does not lock again.
    killService();
    expectOnlyTheAllowList();
    const auto offline = unlock();
    EXPECT_TRUE(offline.ok()) << offline.errorOutput.toStdString();
    expectOpen();
    startService();
    expectOpen();
    EXPECT_EQ(ruleset(), _beforeRules);
}

TEST_F(TransitionBlock, ServiceKilledUnderAWishKeepsTheBlockAndItsRestartRestoresIt) {
    startService();
    {
        Client c(socketPath());
        ASSERT_TRUE(ok(c.call({{"op", "hold"}, {"allow", kAllow}})));
        connect(c);
        killService();
        expectNothing();
    }
    startService();
    // The tunnel is gone, the wish is not.
    expectOnlyTheAllowList();
    Client c(socketPath());
    ASSERT_TRUE(ok(c.call({{"op", "hold"}, {"allow", kAllow}})));
    connect(c);
    expectNothing();
    ASSERT_TRUE(ok(c.call({{"op", "release"}})));
    c.call({{"op", "stop"}});
    ASSERT_TRUE(c.waitStatus(1));
    expectOpen();
    EXPECT_EQ(ruleset(), _beforeRules);
    EXPECT_EQ(after(), _before.toStdString());
}

TEST_F(TransitionBlock, RangesCoveringEverythingWithoutADefaultRouteGetTheFullBlock) {
    startService();
    Client c(socketPath());
    connect(c, {"0.0.0.0/1", "128.0.0.0/1"});
    EXPECT_TRUE(hasTable());
    expectNothing();
    // The endpoint stays outside the tunnel: the handshake completes.
    EXPECT_TRUE(realtime::waitFor(
        [&] {
            bed().traffic(1, "10.7.1.2", 1);
            return stats(c).value("latest_handshake", 0) > 0;
        },
        5000));
    c.call({{"op", "stop"}});
    ASSERT_TRUE(c.waitStatus(1));
    EXPECT_EQ(ruleset(), _beforeRules);
    EXPECT_EQ(after(), _before.toStdString());
}

TEST_F(TransitionBlock, TheTunnelsFirstHandshakeIsNotHeldBackByTheBlockBeforeIt) {
    startService();
    Client c(socketPath());
    // A list without the endpoint: the tunnel's own block lets its device out.
    ASSERT_TRUE(ok(c.call({{"op", "hold"}, {"allow", {{"api", {"198.18.0.11"}}}}})));
    connect(c);
    // Well before WireGuard would try again (5 s) after a lost first one.
    EXPECT_TRUE(realtime::waitFor([&] { return stats(c).value("latest_handshake", 0) > 0; }, 2000));
    c.call({{"op", "release"}});
    c.call({{"op", "stop"}});
    ASSERT_TRUE(c.waitStatus(1));
}

// A namespace behind the client namespace, which routes (and masquerades) for
// it as the host of containers or virtual machines does.
class ForwardedThroughTheClient : public TransitionBlock {
protected:
    void SetUp() override {
        TransitionBlock::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        _behind = bed().prefix() + "fw";
        const QString c = bed().clientNs();
        const auto in = [](const QString& ns, const QString& program, const QStringList& args) {
            const auto r = TestBed::inNamespace(ns, program, args);
            return r.ok() ? std::string()
                          : (program + " " + args.join(' ') + ": ").toStdString() + r.errorOutput.toStdString();
        };
        ASSERT_EQ(QProcess::execute("ip", {"netns", "add", _behind}), 0);
        ASSERT_EQ("", in(c, "ip", {"link", "add", "fwa", "type", "veth", "peer", "name", "fwb"}));
        ASSERT_EQ("", in(c, "ip", {"link", "set", "fwb", "netns", _behind}));
        for (const auto& [ns, dev, v4, v6] : {std::tuple{c, "fwa", "10.98.0.1/24", "fd00:98::1/64"},
                                              {_behind, "fwb", "10.98.0.2/24", "fd00:98::2/64"}}) {
            ASSERT_EQ("", in(ns, "ip", {"address", "add", v4, "dev", dev}));
            ASSERT_EQ("", in(ns, "ip", {"-6", "address", "add", v6, "dev", dev, "nodad"}));
            ASSERT_EQ("", in(ns, "ip", {"link", "set", dev, "up"}));
        }
        ASSERT_EQ("", in(_behind, "ip", {"route", "add", "default", "via", "10.98.0.1"}));
        ASSERT_EQ("", in(_behind, "ip", {"-6", "route", "add", "default", "via", "fd00:98::1"}));
        ASSERT_EQ("", in(c, "sysctl", {"-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}));
        ASSERT_EQ("", addCounters(c,
                                  "table inet fwnat {\n  chain post {\n"
                                  "    type nat hook postrouting priority srcnat; policy accept;\n"
                                  "    oifname != \"fwa\" masquerade\n  }\n}\n"));
        ASSERT_EQ("", addCounters(bed().server(1).ns, viaTunnelCounters(bed().server(1).iface)));
    }
    void TearDown() override {
        if (!_behind.isEmpty()) QProcess::execute("ip", {"netns", "del", _behind});
        TransitionBlock::TearDown();
    }
    std::uint64_t throughTunnel() const { return readCounters(bed().server(1).ns)["via_tunnel"]; }

    QString _behind;
};

TEST_F(ForwardedThroughTheClient, ForwardedTrafficIsBlockedLikeTheMachinesOwnAndStillEntersTheTunnel) {
    startService();
    const Counts unblocked = leak_probes::probe(bed(), _behind);
    ASSERT_TRUE(everything(unblocked, {"clear_tcp", "clear_udp", "clear_icmp", "clear_dns", "clear_ipv6"}))
        << describe(unblocked);

    Client c(socketPath());
    connect(c);
    const std::uint64_t before = throughTunnel();
    const Counts clear = leak_probes::probe(bed(), _behind);
    EXPECT_TRUE(nothing(clear)) << describe(clear);
    EXPECT_TRUE(realtime::waitFor([&] { return throughTunnel() >= before + 3; }, 3000))
        << "through the tunnel: " << throughTunnel() - before;

    // The block while no tunnel is up forwards nothing either.
    ASSERT_TRUE(ok(c.call({{"op", "hold"}, {"allow", kAllow}})));
    c.call({{"op", "stop"}});
    ASSERT_TRUE(c.waitStatus(1));
    const Counts idle = leak_probes::probe(bed(), _behind);
    EXPECT_TRUE(nothing(idle)) << describe(idle);
    ASSERT_TRUE(ok(c.call({{"op", "release"}})));
}

}  // namespace
