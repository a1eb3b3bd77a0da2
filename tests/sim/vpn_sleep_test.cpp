// The machine sleeping under a connected tunnel, on virtual time: the
// monotonic clock stands still while the machine sleeps, the wall clock (and
// so the handshake's age) does not.

#include "tests/sim/vpn_service_fixture.h"

namespace {

using K = ConnectivityKind;
const QString kResumed = QStringLiteral("⏰ System resumed — checking the tunnel now");
const QString kSwitch = QStringLiteral("🔄 Network switch — tearing down and reconnecting tunnel...");

class SleepTest : public EngineTest {
protected:
    // A busy tunnel: 8 KB a second, a new handshake every two minutes of the
    // machine's uptime — so none while it sleeps.
    static FakeHost::Script rekeyingTunnel() {
        auto lastHandshake = std::make_shared<async::Duration>();
        return [lastHandshake](FakeHost::Tunnel& t, async::Duration sinceUp, FakeHost& h) {
            if (t.handshakeEpochSeconds == 0 || sinceUp < *lastHandshake || sinceUp - *lastHandshake >= 120s) {
                t.handshakeEpochSeconds = h.wallSeconds();
                *lastHandshake = sinceUp;
            }
            t.rx = 4096 + std::chrono::duration_cast<std::chrono::milliseconds>(sinceUp).count() * 8;
            t.tx = t.rx / 4;
        };
    }

    int healthStatus = 200;

    void SetUp() override {
        EngineTest::SetUp();
        setInternet(true);
        wifi.name = QStringLiteral("home");
        http.handler = [this](const HttpRequest&) { return FakeHttpReply::json("ok", healthStatus); };
        svc->startNetworkMonitoring();
        connectivity.report({K::wifi});
        scheduler.runUntilIdle();
        ASSERT_EQ(svc->_currentNetworkId, QStringLiteral("wifi:home"));
        host.script = rekeyingTunnel();
        VpnConfig::Fields f;
        f.internalIp = QStringLiteral("10.255.0.1");
        ASSERT_EQ(finish(svc->_attemptConnection(testConfig(f))), true);
        scheduler.advance(5min);  // monitoring has run a while
    }

    // Two hours asleep: only the wall clock moves.
    void sleepFor(async::Duration d) {
        sleep.sleep();
        scheduler.runUntilIdle();
        scheduler.setWallNow(scheduler.wallNow() + d);
    }
    bool monitoringRuns() const {
        return svc->_statsTimer.isActive() && svc->_trafficTimer.isActive() && svc->_healthTimer.isActive();
    }
};

TEST_F(SleepTest, OnWakingTheTunnelIsCheckedAtOnceAndTheChecksStartAfresh) {
    struct Case {
        const char* name;
        int healthStatus;
        QString verdict;
    };
    const std::vector<Case> table{
        {"tunnel answers", 200, "✅ Tunnel still working after sleep"},
        {"tunnel dead", 503, "🔴 Tunnel not answering after sleep — triggering recovery"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        healthStatus = c.healthStatus;
        sleepFor(2h);
        EXPECT_TRUE(logged("💤 System going to sleep — tunnel checks paused"));
        EXPECT_FALSE(svc->_statsTimer.isActive() || svc->_trafficTimer.isActive() || svc->_healthTimer.isActive());

        host.calls.clear();
        http.sent.clear();
        const auto woke = scheduler.now();
        sleep.wake();
        scheduler.advance(1s);
        EXPECT_TRUE(logged(kResumed));
        EXPECT_TRUE(logged(c.verdict));
        // One look at the counters and one probe through the tunnel, at once;
        // nothing of what was due during the sleep.
        ASSERT_EQ(host.count("getStats"), 1);
        EXPECT_LT(host.calls.front().at - woke, 1s);
        ASSERT_EQ(http.sentTo(QStringLiteral("/internal/vpn-health")).size(), 1u);
        EXPECT_EQ(loggedCount(kSwitch), 0);
        if (c.healthStatus == 200) {
            EXPECT_EQ(svc->state(), VpnState::connected);
            EXPECT_TRUE(monitoringRuns());
            // The checks run on a cadence that starts at the wake.
            scheduler.advance(8s);
            EXPECT_EQ(host.count("getStats"), 1);
            scheduler.advance(2s);
            EXPECT_EQ(host.count("getStats"), 2);
        } else {
            EXPECT_TRUE(logged("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting..."));
        }
        lines.clear();
    }
}

// A new network while asleep: the tunnel is rebuilt once, whether the
// connectivity monitor's report comes before logind's wake, after it, or
// not at all.
TEST_F(SleepTest, ANetworkChangedDuringTheSleepIsHandledOnce) {
    enum class Report { none, beforeWake, afterWake };
    for (Report report : {Report::none, Report::beforeWake, Report::afterWake}) {
        SCOPED_TRACE(static_cast<int>(report));
        lines.clear();
        const QString from = svc->_currentNetworkId;
        const QString to = from == QStringLiteral("wifi:home") ? QStringLiteral("cafe") : QStringLiteral("home");
        sleepFor(3h);
        wifi.name = to;
        if (report == Report::beforeWake) {
            connectivity.report({K::wifi});
            scheduler.runUntilIdle();
        }
        sleep.wake();
        scheduler.advance(1s);
        if (report == Report::afterWake) connectivity.report({K::wifi});
        EXPECT_TRUE(logged(
            QStringLiteral("📡 Network changed during sleep (%1 → wifi:%2) — reconnecting tunnel").arg(from, to)));
        EXPECT_EQ(loggedCount(kSwitch), 1);
        // Long past the grace of a change seen while awake.
        scheduler.advance(2min);
        EXPECT_EQ(loggedCount(kSwitch), 1);
        EXPECT_EQ(svc->state(), VpnState::connected);
        EXPECT_EQ(svc->_currentNetworkId, "wifi:" + to);
        EXPECT_TRUE(monitoringRuns());
    }
}

// The machine sleeps again while the check after the last wake still waits
// for the host: that check is stale, whether its answer comes during the
// second sleep or after the next wake, and the next wake gets its own check,
// which sees the network that changed in the second sleep.
TEST_F(SleepTest, ASleepDuringTheCheckAfterWakingLeavesTheNextWakeItsOwnCheck) {
    for (const bool answerWhileAsleep : {true, false}) {
        SCOPED_TRACE(answerWhileAsleep ? "stale answer while asleep" : "stale answer after the next wake");
        wifi.name = QStringLiteral("home");
        connectivity.report({K::wifi});
        scheduler.advance(2min);
        ASSERT_EQ(svc->_currentNetworkId, QStringLiteral("wifi:home"));
        lines.clear();
        sleepFor(1h);
        host.queue("getStats", FakeHost::Answer::builtIn(5s));
        sleep.wake();
        scheduler.advance(1s);
        ASSERT_TRUE(logged(kResumed));
        ASSERT_FALSE(logged(QStringLiteral("✅ Tunnel still working after sleep")));

        sleepFor(1h);
        wifi.name = QStringLiteral("cafe");
        if (answerWhileAsleep) {
            // It must not start the checks again under the sleep.
            scheduler.advance(5s);
            EXPECT_FALSE(monitoringRuns());
        }
        sleep.wake();
        scheduler.advance(1s);
        EXPECT_TRUE(
            logged(QStringLiteral("📡 Network changed during sleep (wifi:home → wifi:cafe) — reconnecting tunnel")));
        scheduler.advance(2min);
        EXPECT_EQ(loggedCount(kSwitch), 1);
        EXPECT_EQ(svc->state(), VpnState::connected);
        EXPECT_TRUE(monitoringRuns());
    }
}

// Disconnected, the wake only notes which network this is.
TEST_F(SleepTest, WakingDisconnectedTouchesNoTunnel) {
    ASSERT_TRUE(finish(svc->disconnect()));
    scheduler.advance(1min);
    host.calls.clear();
    sleepFor(1h);
    wifi.name = QStringLiteral("cafe");
    sleep.wake();
    scheduler.advance(1min);
    EXPECT_TRUE(logged(kResumed));
    EXPECT_EQ(svc->_currentNetworkId, QStringLiteral("wifi:cafe"));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(loggedCount(kSwitch), 0);
    EXPECT_EQ(svc->state(), VpnState::disconnected);
}

}  // namespace

// Logind's wake never reaches the engine (a sleep called off, or the bus went
// away meanwhile): the checks are not paused for good, but resume with the
// check after waking once the machine has been awake a while.
TEST_F(SleepTest, WithoutAWakeSignalTheTunnelIsCheckedAfterHalfAMinuteAwake) {
    sleepFor(1h);
    scheduler.advance(29s);
    EXPECT_FALSE(monitoringRuns());
    EXPECT_FALSE(logged("⏰ No wake signal 30s after going to sleep — checking the tunnel now"));
    scheduler.advance(2s);
    EXPECT_TRUE(logged("⏰ No wake signal 30s after going to sleep — checking the tunnel now"));
    EXPECT_TRUE(logged("✅ Tunnel still working after sleep"));
    EXPECT_TRUE(monitoringRuns());
    // A wake heard in time leaves no late check behind.
    lines.clear();
    sleepFor(1h);
    sleep.wake();
    scheduler.advance(5min);
    EXPECT_FALSE(logged("⏰ No wake signal 30s after going to sleep — checking the tunnel now"));
}
