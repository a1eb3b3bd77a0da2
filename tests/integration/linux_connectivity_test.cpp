/*
 * Drives LinuxConnectivity with links that the `ip` tool makes in a network namespace, and
 * NmWifiInfo with a table-driven D-Bus object on a private bus. The link tests change the
 * namespace from child processes, then turn the Qt event loop so that the watcher's change reports
 * land in a list whose length and entries are asserted. The D-Bus tests fill the property table
 * first and then wait for the lookup tasks, while the same process answers the calls. The link
 * tests need root and are skipped without it; the mapping from links to kinds is also checked on
 * plain values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include "app/platform/linux_connectivity.h"
#include "app/platform/nm_wifi_info.h"
#include "async/qt_scheduler.h"

// Real rtnetlink inside a network namespace made for each test, so that the
// links added here never touch the machine's own network.

namespace {

using Kinds = ConnectivityKinds;
using K = ConnectivityKind;

// True only for a normal exit with code 0 within 10 seconds; a program that cannot be started also
// gives false. `out` is filled even when the exit code is not 0, but left alone when the wait
// fails.
bool run(const QString& program, const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        // Reaps the killed child before the QProcess is destroyed.
        p.waitForFinished();
        return false;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs a nested event loop until the task ends, with no time limit of its own, so change reports
// can arrive during the call.
template <typename T>
T await(async::Task<T> task) {
    return QCoro::waitFor(std::move(task));
}

// Lets the event loop run (real time) for `ms`, or until pred() holds.
bool spin(int ms, const std::function<bool()>& pred = {}) {
    // With no predicate the whole time is spent and the result is false, so such calls are plain
    // waits.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (pred && pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from using a full core.
        QThread::msleep(5);
    }
    // A last look, so that a condition met by the final round of events still counts.
    return pred && pred();
}

// Keeps names apart when several test processes run at once. Interface names may have at most 15
// characters: with pid 4194303, "kvd4194303" has 10 and its far end "kvd4194303p" has 11, so
// prefixes must stay short.
QString suffix() {
    return QString::number(::getpid());
}

class LinuxConnectivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root";
        // With pid 1234 the first test gets kvc1234_0 and the next kvc1234_1.
        ns = QStringLiteral("kvc%1_%2").arg(suffix()).arg(counter++);
        ASSERT_TRUE(run("ip", {"netns", "add", ns})) << "cannot create namespace " << ns.toStdString();
        // Set only once the namespace exists: TearDown also runs after a skipped or failed SetUp
        // and must then delete nothing.
        made = true;
        watcher = makeWatcher();
        ASSERT_TRUE(watcher->isWatching());
        sub = watcher->changes().subscribe([this](const Kinds& k) { reports << k; });
    }
    void TearDown() override {
        // The callback writes to `reports` through `this`, so it is detached before anything is
        // taken down. After a skip, `sub` is still default-constructed and `watcher` is null.
        sub.cancel();
        watcher.reset();
        if (made) {
            // wireguard-go ends when its device goes away.
            for (const auto& name : wgDevices) ip({"link", "del", name});
            run("ip", {"netns", "del", ns});
        }
    }

    // The sockets are bound to the namespace of the thread that opens them:
    // enter the test's namespace for the construction only.
    std::unique_ptr<LinuxConnectivity> makeWatcher(LinuxConnectivity::Options options = {}) {
        // setns moves only the calling thread, so the way back is the namespace of this thread,
        // opened before the switch.
        int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_GE(self, 0);
        EXPECT_GE(target, 0);
        EXPECT_EQ(::setns(target, CLONE_NEWNET), 0);
        auto w = std::make_unique<LinuxConnectivity>(scheduler, std::move(options));
        // Sockets opened by the constructor stay in the test's namespace. The thread has to go
        // back, because child processes started later inherit its network namespace.
        EXPECT_EQ(::setns(self, CLONE_NEWNET), 0);
        ::close(self);
        ::close(target);
        return w;
    }

    // Turns {"link", "set", "lo", "up"} into `ip -n <ns> link set lo up`. The namespace is
    // prepended first so that "-n" ends up in front of it.
    bool ip(QStringList args) {
        args.prepend(ns);
        args.prepend("-n");
        return run("ip", args);
    }
    Kinds current() { return await(watcher->checkConnectivity()); }
    // An Ethernet-like link: one end of a veth pair whose far end is up too
    // (the machine may have no dummy driver).
    bool addLink(const QString& name) {
        // The near end is left down for the test to raise; with the far end already up, it then
        // has a carrier at once. Deleting either end removes both.
        return ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
               ip({"link", "set", name + "p", "up"});
    }
    // Waits for the next report and then a little longer, to see that a
    // burst of netlink events made only one.
    void settle(int expectedReports) {
        // `expectedReports` is the total since the start of the test, not the number of new ones.
        // This wait ends early once the total is reached, or after 3 seconds; the fixed 700 ms
        // after it lets surplus reports show, so callers can assert the exact size.
        spin(3000, [&] { return reports.size() >= expectedReports; });
        spin(700);
    }

    // Shared by all tests of the process, so that each one gets a namespace name of its own.
    static inline int counter = 0;
    // Declared before the watcher that is built with it, and so destroyed after it.
    async::QtScheduler scheduler;
    QString ns;
    bool made = false;
    std::unique_ptr<LinuxConnectivity> watcher;
    async::Broadcast<Kinds>::Subscription sub;
    // Every report of the test in order, never cleared, so the n-th change is at index n-1.
    QList<Kinds> reports;
    QStringList wgDevices;
};

TEST_F(LinuxConnectivityTest, EmptyNamespaceHasNoNetworkAndLoopbackIsIgnored) {
    // Raising lo gives it loopback addresses, so there is real netlink traffic that must lead to
    // no report.
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    spin(1000);
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_EQ(current(), Kinds{K::none});
    EXPECT_TRUE(watcher->links().isEmpty());
}

TEST_F(LinuxConnectivityTest, LinkWithGlobalAddressIsEthernetUntilRemoved) {
    const QString dev = "kvd" + suffix();
    ASSERT_TRUE(addLink(dev));
    ASSERT_TRUE(ip({"link", "set", dev, "up"}));
    // Up, but only the automatic link-local IPv6 address: still no network.
    spin(1000);
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_EQ(current(), Kinds{K::none});

    ASSERT_TRUE(ip({"addr", "add", "10.77.1.2/24", "dev", dev}));
    // `nodad` skips duplicate address detection, so the IPv6 address is usable at once and falls
    // into the same burst as the IPv4 one. Both together must make a single report.
    ASSERT_TRUE(ip({"addr", "add", "fd77::2/64", "dev", dev, "nodad"}));
    settle(1);
    ASSERT_EQ(reports.size(), 1) << "one change, one report";
    EXPECT_EQ(reports[0], Kinds{K::ethernet});
    EXPECT_EQ(current(), Kinds{K::ethernet});
    const auto links = watcher->links();
    ASSERT_EQ(links.size(), 2);  // with the far end, which has no address
    auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.name == dev; });
    ASSERT_NE(it, links.end());
    EXPECT_EQ(it->linkKind, "veth");
    // The addresses come without their prefix lengths, and the automatic link-local one is not
    // among them.
    EXPECT_EQ(it->globalAddresses, (QStringList{"10.77.1.2", "fd77::2"}));

    ASSERT_TRUE(ip({"link", "del", dev}));
    settle(2);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[1], Kinds{K::none});
}

TEST_F(LinuxConnectivityTest, LostCarrierIsNoNetworkAndCarrierBackRestores) {
    const QString a = "kva" + suffix(), b = "kvb" + suffix();
    ASSERT_TRUE(ip({"link", "add", a, "type", "veth", "peer", "name", b}));
    // An IPv4 address can be set while the link is down, so from here on only the state of the two
    // ends decides.
    ASSERT_TRUE(ip({"addr", "add", "10.77.2.1/24", "dev", a}));
    ASSERT_TRUE(ip({"link", "set", a, "up"}));
    // Until the far end is up the near one has no carrier; the first report is expected once both
    // are.
    ASSERT_TRUE(ip({"link", "set", b, "up"}));
    settle(1);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], Kinds{K::ethernet});

    // The far end going down is a pulled cable: the address stays, the
    // carrier goes.
    ASSERT_TRUE(ip({"link", "set", b, "down"}));
    settle(2);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[1], Kinds{K::none});

    ASSERT_TRUE(ip({"link", "set", b, "up"}));
    settle(3);
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[2], Kinds{K::ethernet});
}

TEST_F(LinuxConnectivityTest, UserspaceWireGuardDeviceIsVpnNextToEthernet) {
    const QString eth = "kve" + suffix(), wg = "kvw" + suffix();
    ASSERT_TRUE(addLink(eth));
    ASSERT_TRUE(ip({"addr", "add", "10.77.3.2/24", "dev", eth}));
    ASSERT_TRUE(ip({"link", "set", eth, "up"}));
    settle(1);
    ASSERT_EQ(reports.size(), 1);

    // wireguard-go forks into the background once its tun device exists.
    ASSERT_TRUE(run("ip", {"netns", "exec", ns, "wireguard-go", wg})) << "wireguard-go did not start";
    // Noted as soon as the process runs, so that TearDown removes the device even if a later
    // assertion ends the test. A process left inside would keep the namespace alive after its name
    // is deleted.
    wgDevices << wg;
    ASSERT_TRUE(ip({"addr", "add", "10.66.0.2/32", "dev", wg}));
    ASSERT_TRUE(ip({"link", "set", wg, "up"}));
    settle(2);
    ASSERT_EQ(reports.size(), 2);
    // The VPN is added to the Ethernet kind and does not replace it.
    EXPECT_EQ(reports[1], (Kinds{K::ethernet, K::vpn}));
    const auto links = watcher->links();
    auto it = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.name == wg; });
    ASSERT_NE(it, links.end());
    // The userspace implementation works through a tun device, so the kernel gives "tun" as the
    // link kind, not "wireguard".
    EXPECT_EQ(it->linkKind, "tun");
    EXPECT_EQ(it->kind, K::vpn);
}

TEST_F(LinuxConnectivityTest, OwnTunnelDeviceIsVpnWhateverItsType) {
    const QString dev = "kvo" + suffix();
    // The subscription belongs to the watcher from SetUp, which the next assignment destroys, so
    // it is cancelled first and made anew on the new watcher.
    sub.cancel();
    // The device below is a veth end, which the other tests see as Ethernet; naming it in
    // tunnelInterfaces is what makes it a VPN.
    watcher = makeWatcher({.tunnelInterfaces = {dev}});
    sub = watcher->changes().subscribe([this](const Kinds& k) { reports << k; });
    ASSERT_TRUE(addLink(dev));
    ASSERT_TRUE(ip({"addr", "add", "10.66.1.2/32", "dev", dev}));
    ASSERT_TRUE(ip({"link", "set", dev, "up"}));
    settle(1);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], Kinds{K::vpn});
}

TEST(LinuxConnectivityKinds, KindsOfLinks) {
    using L = LinuxConnectivity::Link;
    auto link = [](K kind, bool up, QStringList addrs) {
        L l;
        l.kind = kind;
        l.up = up;
        l.globalAddresses = addrs;
        return l;
    };
    struct Case {
        const char* what;
        QList<L> links;
        Kinds expected;
    };
    // A link counts only when it is up and has a global address. In the last case four links give
    // three kinds: the second Ethernet link adds nothing, and the result does not follow the order
    // of the input.
    const Case cases[] = {
        {"nothing", {}, {K::none}},
        {"down link keeps its address", {link(K::ethernet, false, {"10.0.0.1"})}, {K::none}},
        {"up without a global address", {link(K::wifi, true, {})}, {K::none}},
        {"one per kind, fixed order",
         {link(K::vpn, true, {"10.6.0.1"}), link(K::ethernet, true, {"10.0.0.1"}), link(K::wifi, true, {"10.1.0.1"}),
          link(K::ethernet, true, {"10.2.0.1"})},
         {K::wifi, K::ethernet, K::vpn}},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxConnectivity::kindsOf(c.links), c.expected) << c.what;
}

// NetworkManager stand-in on a private bus: answers Properties.Get from a
// table of (path, interface, name) → value.
class FakeNetworkManager : public QDBusVirtualObject {
public:
    // For example
    // "/org/freedesktop/NetworkManager|org.freedesktop.NetworkManager|PrimaryConnection". Tests
    // must fill in values with the D-Bus type the reader expects, since they are sent as they are.
    QMap<QString, QVariant> props;  // "path|interface|name"
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Get takes an interface and a property name. Returning false tells QtDBus that the
        // message was not handled here.
        if (message.member() != "Get" || message.arguments().size() != 2) return false;
        const QString key =
            message.path() + "|" + message.arguments()[0].toString() + "|" + message.arguments()[1].toString();
        if (!props.contains(key)) {
            // A missing entry is answered with an error, not an empty value, and still counts as
            // handled. Leaving a property out of the table is thus a way to test failing reads.
            connection.send(message.createErrorReply("org.freedesktop.DBus.Error.InvalidArgs", "no such property"));
            return true;
        }
        // Properties.Get returns a variant, so the value is wrapped in QDBusVariant; otherwise the
        // reply would carry the bare type.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(props[key]))));
        return true;
    }
};

class NmWifiInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `--nofork` keeps the daemon as this QProcess's own child, so that TearDown can end it;
        // `--print-address=1` writes the bus address to standard output, where it is read below.
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(spin(5000, [&] { return daemon.canReadLine(); }) || daemon.waitForReadyRead(5000));
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }
    void TearDown() override {
        // QtDBus keeps connections by name for the whole process, and connectToBus returns the
        // existing one for a name in use. One left over would tie the next test to a bus that has
        // ended.
        QDBusConnection::disconnectFromBus("nm-server-" + suffix());
        QDBusConnection::disconnectFromBus("nm-client-" + suffix());
        daemon.terminate();
        daemon.waitForFinished(3000);
    }
    QDBusConnection serve() {
        auto server = QDBusConnection::connectToBus(address, "nm-server-" + suffix());
        EXPECT_TRUE(server.isConnected());
        EXPECT_TRUE(server.registerService("org.freedesktop.NetworkManager"));
        // SubPath sends calls for every path below the root to the same object, so connections and
        // access points need no registration of their own.
        EXPECT_TRUE(server.registerVirtualObject("/org/freedesktop/NetworkManager", &nm, QDBusConnection::SubPath));
        return server;
    }
    QDBusConnection client() { return QDBusConnection::connectToBus(address, "nm-client-" + suffix()); }
    template <typename T>
    T awaitSpinning(async::Task<T> task) {
        // The fake answers from this process, so the wait has to keep the event loop running for a
        // reply to come.
        return QCoro::waitFor(std::move(task));
    }

    QProcess daemon;
    QString address;
    FakeNetworkManager nm;
};

// kNm is both the service name that serve() registers and the interface of the root object; kAct
// and kAp are interfaces of objects below kRoot.
const QString kNm = "org.freedesktop.NetworkManager";
const QString kRoot = "/org/freedesktop/NetworkManager";
const QString kAct = "org.freedesktop.NetworkManager.Connection.Active";
const QString kAp = "org.freedesktop.NetworkManager.AccessPoint";

TEST_F(NmWifiInfoTest, NameAndBssidOfTheActiveWifiConnection) {
    // The returned handle may be dropped: QtDBus holds the named connection until
    // disconnectFromBus.
    serve();
    const QString eth = kRoot + "/ActiveConnection/1", wifi = kRoot + "/ActiveConnection/2";
    const QString ap = kRoot + "/AccessPoint/7";
    // Ethernet is primary; the Wi-Fi connection is found among the others.
    nm.props[kRoot + "|" + kNm + "|PrimaryConnection"] = QVariant::fromValue(QDBusObjectPath(eth));
    nm.props[kRoot + "|" + kNm + "|ActiveConnections"] =
        QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(eth), QDBusObjectPath(wifi)});
    nm.props[eth + "|" + kAct + "|Type"] = QString("802-3-ethernet");
    nm.props[wifi + "|" + kAct + "|Type"] = QString("802-11-wireless");
    // Links the Wi-Fi connection to its access point, where the name and the BSSID are read.
    nm.props[wifi + "|" + kAct + "|SpecificObject"] = QVariant::fromValue(QDBusObjectPath(ap));
    // An SSID is a byte array on the bus, not a string; the non-ASCII letter checks that its bytes
    // are decoded as UTF-8.
    nm.props[ap + "|" + kAp + "|Ssid"] = QByteArray("Café Net");
    nm.props[ap + "|" + kAp + "|HwAddress"] = QString("AA:BB:CC:00:11:22");

    NmWifiInfo info(client());
    EXPECT_EQ(awaitSpinning(info.wifiName()), std::optional<QString>("Café Net"));
    EXPECT_EQ(awaitSpinning(info.wifiBssid()), std::optional<QString>("AA:BB:CC:00:11:22"));
}

TEST_F(NmWifiInfoTest, UnknownWithoutWifiOrWithoutNetworkManagerOrBus) {
    {
        // NetworkManager present, only Ethernet active; hidden SSIDs are unknown too.
        serve();
        const QString eth = kRoot + "/ActiveConnection/1";
        // ActiveConnections is left out of the table, so a read of it gets the error reply; the
        // result must still be "unknown".
        nm.props[kRoot + "|" + kNm + "|PrimaryConnection"] = QVariant::fromValue(QDBusObjectPath(eth));
        nm.props[eth + "|" + kAct + "|Type"] = QString("802-3-ethernet");
        NmWifiInfo info(client());
        EXPECT_EQ(awaitSpinning(info.wifiName()), std::nullopt);
        EXPECT_EQ(awaitSpinning(info.wifiBssid()), std::nullopt);
    }
    {
        // A bus without NetworkManager.
        auto other = QDBusConnection::connectToBus(address, "nm-other-" + suffix());
        ASSERT_TRUE(other.isConnected());
        QDBusConnection::disconnectFromBus("nm-server-" + suffix());
        // The daemon releases the service name only when it sees the connection close, so wait
        // until the name has no owner.
        ASSERT_TRUE(spin(
            3000, [&] { return !other.interface()->isServiceRegistered("org.freedesktop.NetworkManager").value(); }));
        NmWifiInfo info(other);
        EXPECT_EQ(awaitSpinning(info.wifiName()), std::nullopt);
        QDBusConnection::disconnectFromBus("nm-other-" + suffix());
    }
    {
        // No bus at all.
        NmWifiInfo info(QDBusConnection::connectToBus("unix:path=/nonexistent/kv" + suffix(), "nm-none"));
        // With a connection that was never made, the task must still end, and with no value rather
        // than an exception.
        EXPECT_EQ(awaitSpinning(info.wifiName()), std::nullopt);
        EXPECT_EQ(awaitSpinning(info.wifiBssid()), std::nullopt);
        QDBusConnection::disconnectFromBus("nm-none");
    }
}

}  // namespace
