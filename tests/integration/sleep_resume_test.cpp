// The machine's sleep as logind announces it, end to end from the bus: a
// stand-in org.freedesktop.login1 on a private bus that the client takes for
// the system bus, the real listener, and the engine on the virtual clock
// over a scripted host.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include "app/platform/logind_sleep_monitor.h"
#include "tests/sim/vpn_service_fixture.h"

namespace {

using K = ConnectivityKind;
const QString kSleeping = QStringLiteral("💤 System going to sleep — tunnel checks paused");
const QString kResumed = QStringLiteral("⏰ System resumed — checking the tunnel now");
const QString kSwitch = QStringLiteral("🔄 Network switch — tearing down and reconnecting tunnel...");

bool spin(int ms, const std::function<bool()>& pred) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return pred();
}

class SleepOverTheBus : public EngineTest {
protected:
    void SetUp() override {
        _daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(_daemon.waitForStarted(5000));
        ASSERT_TRUE(_daemon.waitForReadyRead(5000));
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        ASSERT_FALSE(_address.isEmpty());
        // What the client knows as the system bus, before anything connects to it.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", _address.toUtf8());
        _logind = QDBusConnection::connectToBus(_address, QStringLiteral("logind-stand-in"));
        ASSERT_TRUE(_logind.registerService(QStringLiteral("org.freedesktop.login1")));
        _monitor = std::make_unique<LogindSleepMonitor>();
        ASSERT_TRUE(_monitor->isListening());

        EngineTest::SetUp();
        Facilities f = facilities();
        f.sleep = _monitor.get();
        svc = std::make_unique<VpnService>(f, VpnService::Options{logDir.path(), false});
        logSub = svc->logStream().subscribe([this](const QString& l) { lines.push_back(l); });

        setInternet(true);
        wifi.name = QStringLiteral("home");
        http.handler = [](const HttpRequest&) { return FakeHttpReply::json("ok"); };
        svc->startNetworkMonitoring();
        connectivity.report({K::wifi});
        scheduler.runUntilIdle();
        // Handshake at the start, 8 KB a second: stale after any long sleep.
        host.script = [](FakeHost::Tunnel& t, async::Duration sinceUp, FakeHost& h) {
            if (t.handshakeEpochSeconds == 0) t.handshakeEpochSeconds = h.wallSeconds();
            t.rx = 4096 + std::chrono::duration_cast<std::chrono::milliseconds>(sinceUp).count() * 8;
        };
        VpnConfig::Fields c;
        c.internalIp = QStringLiteral("10.255.0.1");
        ASSERT_EQ(finish(svc->_attemptConnection(testConfig(c))), true);
        scheduler.advance(1min);
    }
    void TearDown() override {
        EngineTest::TearDown();
        svc.reset();
        _monitor.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("logind-stand-in"));
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
        _daemon.terminate();
        _daemon.waitForFinished(3000);
    }

    static QDBusMessage prepareForSleep(bool sleeping) {
        auto m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                            QStringLiteral("org.freedesktop.login1.Manager"),
                                            QStringLiteral("PrepareForSleep"));
        m << sleeping;
        return m;
    }
    // logind announces; the bus delivers in real time; the engine's work
    // then runs on the virtual clock.
    bool announce(bool sleeping) {
        const QString expected = sleeping ? kSleeping : kResumed;
        const int before = loggedCount(expected);
        _logind.send(prepareForSleep(sleeping));
        return spin(5000, [&] { return loggedCount(expected) > before; });
    }
    QDBusConnection impostor() { return QDBusConnection::connectToBus(_address, QStringLiteral("impostor")); }

private:
    QProcess _daemon;
    QString _address;
    QDBusConnection _logind{QString()};
    std::unique_ptr<LogindSleepMonitor> _monitor;
};

TEST_F(SleepOverTheBus, WakingWhileConnectedChecksTheTunnelWithinASecond) {
    // Only logind is heard: the same signal from another program is not.
    ASSERT_TRUE(impostor().send(prepareForSleep(true)));
    spin(300, [] { return false; });
    EXPECT_FALSE(logged(kSleeping));

    ASSERT_TRUE(announce(true));
    scheduler.setWallNow(scheduler.wallNow() + 2h);
    host.calls.clear();
    http.sent.clear();
    ASSERT_TRUE(announce(false));
    scheduler.advance(1s);
    EXPECT_TRUE(logged("✅ Tunnel still working after sleep"));
    EXPECT_EQ(host.count("getStats"), 1);
    EXPECT_EQ(http.sentTo(QStringLiteral("/internal/vpn-health")).size(), 1u);
    EXPECT_EQ(svc->state(), VpnState::connected);
    EXPECT_EQ(loggedCount(kSwitch), 0);
}

TEST_F(SleepOverTheBus, ANetworkChangedMeanwhileIsHandledOnce) {
    ASSERT_TRUE(announce(true));
    scheduler.setWallNow(scheduler.wallNow() + 2h);
    wifi.name = QStringLiteral("cafe");
    ASSERT_TRUE(announce(false));
    connectivity.report({K::wifi});  // the monitor sees the new network too
    scheduler.advance(1s);
    EXPECT_TRUE(logged("📡 Network changed during sleep (wifi:home → wifi:cafe) — reconnecting tunnel"));
    scheduler.advance(2min);
    EXPECT_EQ(loggedCount(kSwitch), 1);
    EXPECT_EQ(svc->state(), VpnState::connected);
}

}  // namespace
