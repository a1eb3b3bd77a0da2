// The Qt network probe against loopback listeners and, inside a network
// namespace made by the test, an address whose packets are silently dropped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QUdpSocket>
#include <cstdlib>
#include <optional>

#include "app/platform/qt_net_probe.h"
#include "async/qt_scheduler.h"

using namespace std::chrono_literals;

namespace {

// Runs a task on the real event loop until it ends; answers the error text,
// empty when it succeeded.
template <typename T>
std::optional<T> runToEnd(async::Task<T> task, std::string* error = nullptr) {
    // Stays empty when the task throws or the guard below runs out. `error` is written only for an
    // exception, so an empty result with an empty error means that the time ran out.
    std::optional<T> out;
    bool done = false;
    // Everything is passed as a parameter because a coroutine copies its parameters into its
    // frame, whereas captures stay in the lambda object.
    auto driver = [](async::Task<T> t, std::optional<T>* o, bool* d, std::string* e) -> async::Task<> {
        try {
            *o = co_await std::move(t);
        } catch (const std::exception& x) {
            if (e) *e = x.what();
        }
        *d = true;
    };
    (void)driver(std::move(task), &out, &done, error);
    // Gives up after 20 seconds, so that a task that never ends fails the test instead of hanging
    // it.
    QElapsedTimer guard;
    guard.start();
    while (!done && guard.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return out;
}

// Awaiting tcpConnect yields no value to test, so the wrapper returns true once it completes. An
// exception leaves the optional empty, which becomes false.
bool connects(QtNetProbe& probe, const QString& host, quint16 port, async::Duration limit, std::string* error) {
    auto wrap = [](QtNetProbe* p, QString h, quint16 po, async::Duration l) -> async::Task<bool> {
        co_await p->tcpConnect(h, po, l);
        co_return true;
    };
    return runToEnd(wrap(&probe, host, port, limit), error).value_or(false);
}

class NetProbeTest : public ::testing::Test {
protected:
    async::QtScheduler scheduler;
    // Built from `scheduler`, which therefore has to be declared first.
    QtNetProbe probe{scheduler};
};

}  // namespace

TEST_F(NetProbeTest, TcpConnectToALoopbackListenerAndAClosedPort) {
    QTcpServer server;
    // Port 0 lets the system choose a free port.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::string error;
    EXPECT_TRUE(connects(probe, QStringLiteral("127.0.0.1"), server.serverPort(), 2s, &error)) << error;

    // Read before close(), because serverPort() gives 0 once the server no longer listens.
    const quint16 closed = server.serverPort();
    server.close();
    error.clear();
    EXPECT_FALSE(connects(probe, QStringLiteral("127.0.0.1"), closed, 2s, &error));
    // A text here shows that the attempt failed by an exception and did not merely outlast the
    // guard in runToEnd.
    EXPECT_FALSE(error.empty());
}

TEST_F(NetProbeTest, LookupsOfLiteralsAndLocalNames) {
    auto any = runToEnd(probe.lookup(QStringLiteral("localhost"), 2s));
    ASSERT_TRUE(any.has_value());
    ASSERT_FALSE(any->isEmpty());
    EXPECT_TRUE(any->first().isLoopback());

    EXPECT_EQ(*runToEnd(probe.lookup(QStringLiteral("127.0.0.1"), 1s)), QList<QHostAddress>{QHostAddress::LocalHost});
    EXPECT_EQ(*runToEnd(probe.lookupIpv6(QStringLiteral("::1"), 1s)), QList<QHostAddress>{QHostAddress::LocalHostIPv6});
    // An IPv4 literal has no IPv6 address: the answer is an empty list, not an error.
    EXPECT_TRUE(runToEnd(probe.lookupIpv6(QStringLiteral("127.0.0.1"), 1s))->isEmpty());
}

TEST_F(NetProbeTest, InterfacesLeaveOutLoopbackAndLinkLocal) {
    for (const NetInterface& i : probe.interfaces())
        for (const QString& a : i.addresses) {
            const QHostAddress addr(a);
            EXPECT_FALSE(addr.isLoopback()) << a.toStdString();
            EXPECT_FALSE(addr.isLinkLocal()) << a.toStdString();
        }
}

TEST_F(NetProbeTest, UdpDatagramReachesALoopbackSocket) {
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));
    EXPECT_TRUE(probe.sendUdp(QHostAddress::LocalHost, receiver.localPort(), "ping"));
    QElapsedTimer t;
    t.start();
    while (!receiver.hasPendingDatagrams() && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(receiver.hasPendingDatagrams());
    // Sized from the waiting datagram, since readDatagram discards what does not fit.
    QByteArray data(static_cast<int>(receiver.pendingDatagramSize()), '\0');
    receiver.readDatagram(data.data(), data.size());
    EXPECT_EQ(data, QByteArray("ping"));
}

// Inside a namespace of our own, a filter drops every packet to port 9 of the
// loopback address: a connection attempt gets no answer at all.
TEST_F(NetProbeTest, ConnectToABlackholedAddressEndsAtTheLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root";
    const std::string ns = "koru-probe-" + std::to_string(getpid());
    auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
    ASSERT_TRUE(sh("ip netns add " + ns));
    const std::string nft = "ip netns exec " + ns + " nft ";
    // A new namespace starts with lo down, where a connect would fail at once, so it is raised
    // first. The rule drops instead of rejecting, because a reject would answer the attempt. The
    // quotes around the chain keep its braces and semicolon from the shell.
    const bool ready = sh("ip -n " + ns + " link set lo up") && sh(nft + "add table inet koru") &&
                       sh(nft + "'add chain inet koru in { type filter hook input priority 0; }'") &&
                       sh(nft + "add rule inet koru in tcp dport 9 drop");
    // Kept open as the way back to the original namespace.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int inside = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = ready && home >= 0 && inside >= 0 && setns(inside, CLONE_NEWNET) == 0;

    std::string error;
    QElapsedTimer t;
    t.start();
    // The probe opens its socket on this thread, so the whole attempt runs before the thread
    // switches back.
    const bool ok = entered && connects(probe, QStringLiteral("127.0.0.1"), 9, 700ms, &error);
    const qint64 ms = t.elapsed();

    // Going back and cleaning up come before the assertions, because a failed ASSERT leaves the
    // test at once and would skip them.
    if (entered) setns(home, CLONE_NEWNET);
    if (home >= 0) close(home);
    if (inside >= 0) close(inside);
    sh("ip netns del " + ns);

    ASSERT_TRUE(entered) << "could not prepare the namespace";
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // The limit is 700 ms; 50 ms are allowed for timers that fire early. An attempt refused at
    // once would end far below 650, and 5000 stays well under the 20-second guard.
    EXPECT_GE(ms, 650);
    EXPECT_LT(ms, 5000);
}
