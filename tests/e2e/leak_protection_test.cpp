// Leak probes against koruvpn-tunneld in the test bed: the client namespace
// sends TCP, UDP and ICMP to an "internet" host and DNS to the resolver on its
// own LAN, and counters on the internet side of the client's uplink count
// what arrives in the clear, while counters on the server count what came
// through the tunnel. The host's side (VpnManager on the service's socket)
// drives the tunnel as the client does.

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channels/event_channel.h"
#include "tests/e2e/leak_probes.h"
#include "tests/e2e/tunneld_on_bed_fixture.h"
#include "tunneld/leak_guard.h"

using channels::Value;
using nlohmann::json;
using namespace leak_probes;

namespace {

// Connects through VpnManager directly, sends probes from the client's namespace and compares
// packet counters read before and after. Each verdict needs two views: the clear_* counters on the
// internet side show what escaped, and via_tunnel on server 1 shows that the probes were really
// sent. SetUp installs the counters and records the rules before a test connects, so that a test
// can demand exactly the same rules afterwards. _states gathers the whole state history, which
// connect and disconnect wait on.
class LeakProtection : public TunneldOnBed {
protected:
    void SetUp() override {
        TunneldOnBed::SetUp();
        // A skip or fatal failure in the base's SetUp only returns from that function, so it has
        // to be checked before the bed is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Datagrams for the tunnel's address that the internet sends over the
        // uplink, and how many of them the client took in.
        ASSERT_EQ("", addCounters(bed().clientNs(),
                                  "table inet leakprobe {\n  counter spoofed { }\n  chain in {\n"
                                  "    type filter hook input priority 0; policy accept;\n"
                                  "    iifname \"c0\" ip daddr 10.7.1.2 udp dport 7777 counter name "
                                  "\"spoofed\"\n  }\n}\n"));
        // Sends packets for the tunnel's address to the client's uplink address, so they arrive on
        // c0 and not through the tunnel.
        ASSERT_TRUE(
            TestBed::inNamespace(bed().internetNs(), "ip", {"route", "add", "10.7.1.2/32", "via", "10.99.0.2"}).ok());
        // Taken after the spoof counter is added to the client's namespace, or that table would
        // show up as a difference in every later comparison.
        _beforeRules = ruleset();
        ASSERT_EQ("", addCounters(bed().internetNs(), kClearCounters));
        ASSERT_EQ("", addCounters(bed().server(1).ns, viaTunnelCounters(bed().server(1).iface)));
        startHost();
        _stateSub =
            _state.listen(Value(), [this](const Value& v) { _states << QString::fromStdString(v.as<std::string>()); });
    }

    // The -s option leaves out counter values, so two listings differ only when the rules do, not
    // because packets passed between them.
    QString ruleset() const {
        return QString::fromUtf8(TestBed::inNamespace(bed().clientNs(), "nft", {"-s", "list", "ruleset"}).output);
    }
    bool hasTable() const { return ruleset().contains("koruvpn_"); }

    // Meant for the first connect of a test: an earlier "connected" in _states would satisfy the
    // wait at once.
    void connect(const QString& allowed = "0.0.0.0/0") {
        const auto& s = bed().server(1);
        _vpn->connect(
            QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.7.1.2/32\nDNS = 10.7.1.1\nMTU = 1280\n\n"
                           "[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = %4\nPersistentKeepalive = 25\n")
                .arg(_clientPrivate, s.publicKey, s.endpoint4, allowed));
        ASSERT_TRUE(waitFor([&] { return _states.contains("connected"); }, 20000))
            << _states.join(',').toStdString() << "\n"
            << _log.lines().join('\n').toStdString();
    }
    // Only states added after the call count. With "connecting, connected" already recorded, seen
    // is 2 and the search starts at index 2.
    void disconnect() {
        const int seen = _states.size();
        _vpn->currentManager()->connection()->stopVPNTunnel();
        ASSERT_TRUE(waitFor([&] { return _states.mid(seen).contains("disconnected"); }, 20000))
            << _states.join(',').toStdString();
    }

    Counts probe(const QString& host4 = "198.18.0.10") { return leak_probes::probe(bed(), bed().clientNs(), host4); }
    // A running total, so callers compare it with an earlier reading. It is 0 if the counter
    // cannot be read.
    std::uint64_t throughTunnel() const { return readCounters(bed().server(1).ns)["via_tunnel"]; }
    // Sends three datagrams from the internet side and returns how many reached the client's input
    // chain: 3 when nothing stops them, 0 when all are dropped before it.
    std::uint64_t spoofedArrivals() const {
        const std::uint64_t before = readCounters(bed().clientNs())["spoofed"];
        TestBed::inNamespace(bed().internetNs(), "python3",
                             {"-c",
                              "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "for _ in range(3): s.sendto(b'spoof', ('10.7.1.2', 7777))"});
        return readCounters(bed().clientNs())["spoofed"] - before;
    }

    // Also the control for the blocked cases: it shows that each kind of probe does arrive when
    // nothing holds it back.
    void expectAllInTheClear() {
        const Counts c = probe();
        EXPECT_TRUE(everything(c, {"clear_tcp", "clear_udp", "clear_icmp", "clear_dns", "clear_ipv6"})) << describe(c);
    }

    // Finds the device process by its interface name as well as its program name, so another bed's
    // wireguard-go is not picked. Returns 0 if there is none.
    int wireguardGoPid() const {
        const QByteArray iface = "kh" + bed().prefix().right(10).toUtf8();
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            QFile f("/proc/" + entry + "/cmdline");
            if (!f.open(QIODevice::ReadOnly)) continue;
            const auto argv = f.readAll().split('\0');
            // Arguments in cmdline each end in a NUL, so "wireguard-go" and one argument split
            // into three parts, the last one empty.
            if (argv.size() >= 3 && argv[0].endsWith("wireguard-go") && argv.contains(iface)) return entry.toInt();
        }
        return 0;
    }

    channels::EventChannel _state{_messenger.appSide(), host::kVpnStateChannel};
    channels::EventChannel::Subscription _stateSub;
    QStringList _states;
    QString _beforeRules;
};

TEST_F(LeakProtection, FullTunnelLetsNothingOutInTheClearAndItsDisconnectRestoresEverything) {
    connect();
    EXPECT_TRUE(hasTable());
    const std::uint64_t tunnelBefore = throughTunnel();
    // The tunnel carries IPv4 only: its IPv6 probes go nowhere either.
    const Counts clear = probe();
    EXPECT_TRUE(nothing(clear)) << describe(clear);
    EXPECT_TRUE(waitFor([&] { return throughTunnel() >= tunnelBefore + 3; }, 3000))
        << "through the tunnel: " << throughTunnel() - tunnelBefore;
    EXPECT_EQ(spoofedArrivals(), 0u);
    // The LAN stays reachable, but not for DNS.
    const Counts lan = probe("10.99.0.1");
    // Only the IPv4 target moves to the LAN. The IPv6 probes still go to the internet host, so
    // their counter must stay at 0.
    EXPECT_TRUE(everything(lan, {"clear_tcp", "clear_udp", "clear_icmp"})) << describe(lan);
    EXPECT_EQ(lan.at("clear_dns") + lan.at("clear_ipv6"), 0u) << describe(lan);

    // Leaves only what the disconnect logs, so that exactly one summary line can be required.
    _log.clear();
    disconnect();
    EXPECT_EQ(TestBed::snapshot(bed().clientNs(), _resolver), _before);
    EXPECT_EQ(ruleset(), _beforeRules);
    expectAllInTheClear();
    const QStringList lines = _log.lines().filter("leak protection dropped");
    ASSERT_EQ(lines.size(), 1) << _log.lines().join('\n').toStdString();
    // Takes the last word but one as the count: a line ending in "12 packets" gives 12. Text that
    // is not a number gives 0 and fails.
    EXPECT_GT(lines[0].section(' ', -2, -2).toInt(), 0) << lines[0].toStdString();
}

TEST_F(LeakProtection, ARouteAddedOnTheLanByAnotherProgramStillLeaksNothing) {
    connect();
    const QStringList route{"198.18.0.0/24", "via", "10.99.0.1", "dev", "c0"};
    ASSERT_TRUE(TestBed::inNamespace(bed().clientNs(), "ip", QStringList{"route", "add"} + route).ok());
    ASSERT_TRUE(
        TestBed::inNamespace(bed().clientNs(), "ip", {"-6", "route", "add", "fd00:18::/64", "via", "fd00:99::1"}).ok());
    const Counts clear = probe();
    EXPECT_TRUE(nothing(clear)) << describe(clear);
}

TEST_F(LeakProtection, DeviceProcessKilledKeepsTheBlockUntilTheClientStops) {
    connect();
    const int pid = wireguardGoPid();
    // Must hold before the kill: pid 0, the "not found" result, would signal the test's own
    // process group, and 1 is init.
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    // Looks at the latest state because the history already holds a "connecting" from the first
    // connect.
    ASSERT_TRUE(waitFor([&] { return _states.last() == "connecting"; }, 5000)) << _states.join(',').toStdString();
    EXPECT_TRUE(hasTable());
    const Counts clear = probe();
    EXPECT_TRUE(nothing(clear)) << describe(clear);

    disconnect();
    EXPECT_FALSE(hasTable());
    EXPECT_EQ(TestBed::snapshot(bed().clientNs(), _resolver), _before);
    expectAllInTheClear();
}

TEST_F(LeakProtection, ServiceKilledKeepsTheBlockUntilItsRestartRemovesIt) {
    connect();
    _tunneld.kill();
    // The rules live in the kernel and not in the service's process, so they go on blocking after
    // it is killed.
    const Counts clear = probe();
    EXPECT_TRUE(nothing(clear)) << describe(clear);

    ASSERT_TRUE(_tunneld.start(_dir.path(), "kh" + bed().prefix().right(10), _resolver, bed().clientNs()))
        << _tunneld.error().toStdString();
    // Checked without waiting: the old table has to be gone by the time start() returns.
    EXPECT_FALSE(hasTable());
    EXPECT_EQ(ruleset(), _beforeRules);
    expectAllInTheClear();
}

TEST_F(LeakProtection, SplitConfigurationGetsNoBlock) {
    connect("198.18.0.10/32");
    EXPECT_FALSE(hasTable());
    const std::uint64_t tunnelBefore = throughTunnel();
    const Counts toTunnel = probe();
    EXPECT_EQ(toTunnel.at("clear_tcp") + toTunnel.at("clear_udp") + toTunnel.at("clear_icmp"), 0u)
        << describe(toTunnel);
    EXPECT_TRUE(waitFor([&] { return throughTunnel() >= tunnelBefore + 3; }, 3000));
    // Just outside the /32 that the tunnel carries, so every kind of probe is expected in the
    // clear.
    const Counts rest = probe("198.18.0.2");
    EXPECT_TRUE(everything(rest, {"clear_tcp", "clear_udp", "clear_icmp", "clear_dns", "clear_ipv6"}))
        << describe(rest);
    EXPECT_EQ(spoofedArrivals(), 3u);
    disconnect();
}

TEST_F(LeakProtection, TheHostTellsARestartedServiceTheWishAgainBeforeItLapses) {
    host::BlockAllowance allow;
    // Lets TCP to port 80 of the probed host through, which is why clear_tcp alone must rise
    // further down.
    allow.probes = {{"198.18.0.10", 80, false}};
    _vpn->setBlockWish(allow);
    // No tunnel is connected in this test; the wish by itself puts the block in place.
    ASSERT_TRUE(waitFor([&] { return hasTable(); }, 5000));
    _tunneld.kill();
    ASSERT_TRUE(_tunneld.start(_dir.path(), "kh" + bed().prefix().right(10), _resolver, bed().clientNs(),
                               {"--wish-grace", "2"}))
        << _tunneld.error().toStdString();
    // Past the grace the service gives a client that does not come back.
    waitFor([] { return false; }, 3500);
    // The test sets the wish only once, and 3.5 s have passed against a grace of 2 s, so the table
    // can still be there only if the host repeated the wish to the new service.
    EXPECT_TRUE(hasTable());
    const Counts c = probe();
    EXPECT_GT(c.at("clear_tcp"), 0u) << describe(c);
    // The TCP probe to the LAN's port 53 counts as clear_dns, not clear_tcp, so allowing port 80
    // does not hide a DNS leak.
    EXPECT_EQ(c.at("clear_udp") + c.at("clear_icmp") + c.at("clear_dns") + c.at("clear_ipv6"), 0u) << describe(c);

    _vpn->setBlockWish(std::nullopt);
    EXPECT_TRUE(waitFor([&] { return !hasTable(); }, 5000));
    EXPECT_EQ(ruleset(), _beforeRules);
}

// The bed's journeys use an IPv4 tunnel; the kernel checks the other shapes.
TEST(LeakGuardRuleSet, EveryShapeIsAcceptedByTheKernel) {
    if (!TestBed::isRoot()) GTEST_SKIP() << "skipped: needs root (network namespaces)";
    namespace td = koruvpn::tunneld;
    // The pid keeps test processes running at the same time from sharing a namespace.
    const QString ns = QStringLiteral("lg%1").arg(::getpid());
    ASSERT_EQ(QProcess::execute("ip", {"netns", "add", ns}), 0);
    const auto cidr = [](const char* t) { return *td::parseCidr(t); };
    td::LeakGuard::Allowance allowance;
    allowance.endpoints = {{"203.0.113.7", 51820, true}, {"2001:db8::7", 53, true}};
    allowance.api = {"198.51.100.4", "2001:db8::4"};
    allowance.probes = {{"192.0.2.1", 80, false}, {"192.0.2.1", 53, false}};
    allowance.owner = 1000;
    // Run twice: the second replaces the first in place.
    const struct {
        bool v4, v6;
        std::vector<td::Cidr> own;
        std::vector<std::string> lan4, lan6;
        // Unset and empty are different cases: the first four shapes have no allowance, while the
        // last has one with nothing in it.
        std::optional<td::LeakGuard::Allowance> idle = std::nullopt;
    } shapes[] = {
        {true, false, {cidr("10.7.1.2/32")}, {"192.168.1.0/24", "10.64.0.2/32"}, {"2001:db8:5::/64"}},
        {false, true, {cidr("fd00:7:1::2/128")}, {"192.168.1.0/24"}, {"2001:db8:5::/64"}},
        {true, true, {cidr("10.7.1.2/32"), cidr("fd00:7:1::2/128")}, {"192.168.1.0/24"}, {"2001:db8:5::/64"}},
        {true, true, {}, {}, {}},
        {true, true, {}, {"192.168.1.0/24"}, {"2001:db8:5::/64"}, allowance},
        {true, true, {}, {}, {}, td::LeakGuard::Allowance{}},
    };
    for (const auto& shape : shapes) {
        for (int round = 0; round < 2; ++round) {
            // The table name is the same for all shapes, so each one is also loaded over the rules
            // of the shape before it.
            td::LeakGuard::Plan plan{"koruvpn_kv0", "kv0",      51820,      shape.v4,  shape.v6,
                                     shape.own,     shape.lan4, shape.lan6, shape.idle};
            QProcess nft;
            nft.start("ip", {"netns", "exec", ns, "nft", "-f", "-"});
            ASSERT_TRUE(nft.waitForStarted(5000));
            nft.write(td::LeakGuard::ruleset(plan));
            // With "-f -" nft reads its input to the end, so it would not finish while this
            // channel stays open.
            nft.closeWriteChannel();
            ASSERT_TRUE(nft.waitForFinished(5000));
            // Not fatal, so one refused shape still lets the others run and the namespace be
            // deleted.
            EXPECT_EQ(nft.exitCode(), 0) << nft.readAllStandardError().toStdString()
                                         << td::LeakGuard::ruleset(plan).toStdString();
        }
    }
    QProcess::execute("ip", {"netns", "del", ns});
}

}  // namespace
