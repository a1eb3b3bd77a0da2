// Following network loss, return and type changes, on virtual time with the
// fake connectivity monitor.

#include "tests/sim/vpn_service_fixture.h"

namespace {

using K = ConnectivityKind;
// The two stages of a loss: this line at the report, kLost once the loss is confirmed. As long as
// just the first is logged, the tunnel must be left alone.
const QString kDebounce = QStringLiteral("📡 Network reported unavailable — debouncing 3s before teardown");
const QString kLost = QStringLiteral("📡 Network lost (airplane mode or no connectivity)");

VpnConfig makeConfig() {
    VpnConfig::Fields f;
    f.serverHost = QStringLiteral("127.0.0.1");
    f.serverPort = 51820;
    f.serverPublicKey = QStringLiteral("c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk=");
    f.clientPrivateKey = QStringLiteral("Y2xpPN40ITVlnNDlkIMhp4I9JSXodb91OPF0qh0ifld3");
    f.clientIp = QStringLiteral("10.66.0.2/32");
    // Made at run time like one read from the service (see vpn_health_test).
    f.serverId = QString::fromLatin1("srv-1");
    return VpnConfig(f);
}

class NetworkChangeTest : public EngineTest {
protected:
    // What the application was told, in order. Empty means a disturbance was kept from it.
    std::vector<bool> availability;
    // Declared after the vector its callback writes to, so it is destroyed first.
    async::Broadcast<bool>::Subscription availSub;

    void SetUp() override {
        EngineTest::SetUp();
        // Subscribed before monitoring starts, so that no early event is missed.
        availSub = svc->networkAvailabilityStream().subscribe([this](bool b) { availability.push_back(b); });
        setInternet(true);
        svc->startNetworkMonitoring();
        // Gives later reports something to be compared with; the "wifi" in "wifi → ethernet" comes
        // from here.
        report({K::wifi});  // the machine's network before the tunnel
    }
    void report(ConnectivityKinds kinds) {
        connectivity.report(kinds);
        // Runs the work the report set off without using up the 3-s debounce; the tests measure
        // that time from this point.
        scheduler.runUntilIdle();
    }
    // Unlike its namesake in the health tests, this starts no health check, so what follows comes
    // from the network handling alone. The default age of 30 s is a fresh handshake.
    void connected(int handshakeAgeSeconds = 30) {
        host.script = FakeHost::tunnel(0s, {{0s, 4096}});
        host.state.up = true;
        svc->_config = makeConfig();
        svc->_setState(VpnState::connected);
        // The service's own copy. The host keeps another in host.state, which tests set when the
        // service is to read a new value after the grace period.
        svc->_lastHandshakeEpochSeconds = host.wallSeconds() - handshakeAgeSeconds;
        states.clear();
    }
    // Wi-Fi drops; the monitor says none, the internet is gone too.
    void wifiOff() {
        // Goes first, because a report of "none" is not believed on its own: with the internet
        // still answering, the tunnel would be kept.
        setInternet(false);
        connectivity.current = {K::none};
        report({K::none});
    }
    void wifiOn() {
        setInternet(true);
        connectivity.current = {K::wifi};
        report({K::wifi});
    }
};

TEST_F(NetworkChangeTest, ShortDropIsDebouncedAndKeepsTheTunnel) {
    connected();
    wifiOff();
    EXPECT_TRUE(logged(kDebounce));
    scheduler.advance(2s);
    wifiOn();
    // Runs well past the moment the debounce would have ended, to show that it was cancelled and
    // not just still pending.
    scheduler.advance(10s);
    EXPECT_FALSE(logged(kLost));
    EXPECT_EQ(svc->_state, VpnState::connected);
    EXPECT_EQ(host.count("disconnect"), 0);
    EXPECT_TRUE(availability.empty());
}

TEST_F(NetworkChangeTest, ConfirmedLossTearsDownAndTheNextReportRestores) {
    connected();
    wifiOff();
    // One millisecond short of the 3 s.
    scheduler.advance(2999ms);
    EXPECT_FALSE(logged(kLost));
    // Waits for the line instead of a fixed time, since after the debounce a connectivity check
    // has to fail first.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return logged(kLost); }, 20s));
    scheduler.advance(1s);
    expectInOrder({kDebounce, kLost, "📡 Disconnecting VPN tunnel due to network loss"});
    EXPECT_EQ(availability, std::vector<bool>{false});
    EXPECT_EQ(svc->_state, VpnState::disconnected);
    EXPECT_FALSE(svc->_config);
    // Remembers that a tunnel was up when the network went. The configuration is gone by now, so
    // this flag is what later asks for the reconnect.
    EXPECT_TRUE(svc->_reconnectOnRestore);
    EXPECT_GE(host.count("disconnect"), 1);
    EXPECT_FALSE(svc->_isNetworkAvailable);

    // A further "none" changes nothing.
    const auto before = lines.size();
    report({K::none});
    scheduler.advance(10s);
    EXPECT_EQ(lines.size(), before);

    // The first report with a network restores; it is not a type change.
    wifiOn();
    expectInOrder({"📡 Network restored", "📡 Network back — auto-reconnect will be triggered by provider"});
    EXPECT_EQ(availability, (std::vector<bool>{false, true}));
    EXPECT_FALSE(loggedStartingWith("📡 Network type reported changed"));
    // Used up by this return, so another one does not ask for a reconnect again.
    EXPECT_FALSE(svc->_reconnectOnRestore);
    EXPECT_TRUE(svc->_isNetworkAvailable);
}

TEST_F(NetworkChangeTest, LossNotConfirmedWhenTheInternetStillAnswers) {
    connected();
    connectivity.current = {K::none};
    report({K::none});  // the monitor is wrong; the probe reaches the internet
    // Covers the 3-s debounce and leaves 2 s for the check that contradicts the monitor.
    scheduler.advance(5s);
    EXPECT_TRUE(logged("📡 Real connectivity check passed despite plugin reporting none — keeping tunnel"));
    EXPECT_EQ(svc->_state, VpnState::connected);
    EXPECT_TRUE(availability.empty());
}

// The link under the tunnel went away; the monitor still sees our own
// tunnel device, which cannot carry itself.
TEST_F(NetworkChangeTest, OnlyOurTunnelLeftIsALoss) {
    connected();
    setInternet(false);
    connectivity.current = {K::vpn};
    report({K::vpn});
    // Going from wifi to vpn must not count as a type change, which would wait 15 s for a tunnel
    // that has nothing left to run over.
    EXPECT_FALSE(loggedStartingWith("📡 Network type reported changed"));
    ASSERT_TRUE(scheduler.advanceUntil([&] { return logged(kLost); }, 20s));
    expectInOrder({kDebounce, kLost, "📡 Disconnecting VPN tunnel due to network loss"});
    EXPECT_EQ(svc->_state, VpnState::disconnected);
    EXPECT_EQ(availability, std::vector<bool>{false});
}

TEST_F(NetworkChangeTest, LossWhileDisconnectedOnlyTellsTheApplication) {
    // No connected() before this, so there is no tunnel to tear down or to bring back. The
    // application still hears of the loss and of the return.
    wifiOff();
    scheduler.advance(20s);
    EXPECT_TRUE(logged(kLost));
    EXPECT_FALSE(logged("📡 Disconnecting VPN tunnel due to network loss"));
    EXPECT_EQ(availability, std::vector<bool>{false});
    EXPECT_FALSE(svc->_reconnectOnRestore);
    wifiOn();
    EXPECT_TRUE(logged("📡 Network restored"));
    EXPECT_FALSE(logged("📡 Network back — auto-reconnect will be triggered by provider"));
}

TEST_F(NetworkChangeTest, WifiToEthernetWithFreshHandshakeLetsWireGuardRoam) {
    connected(60);
    report({K::ethernet});
    EXPECT_TRUE(logged("📡 Network type reported changed: wifi → ethernet — waiting 15s for WG self-recovery"));
    host.state.handshakeEpochSeconds = host.wallSeconds();  // the tunnel re-handshook on the new path
    // One second past the grace. The handshake is then 16 s old, which counts as fresh, so the
    // tunnel stays.
    scheduler.advance(16s);
    EXPECT_TRUE(logged("📡 Network type changed but handshake still fresh — WG recovered on its own"));
    EXPECT_EQ(host.count("disconnect"), 0);
    EXPECT_EQ(svc->_state, VpnState::connected);
}

TEST_F(NetworkChangeTest, EachChangeRestartsTheGraceAndAStaleHandshakeRebuilds) {
    connected(600);
    // The host's copy has to be old as well, or the look at the end of the grace could find a
    // newer handshake.
    host.state.handshakeEpochSeconds = host.wallSeconds() - 600;
    report({K::ethernet});
    scheduler.advance(10s);
    report({K::ethernet, K::wifi});
    EXPECT_TRUE(logged("📡 Network type reported changed: ethernet → wifi,ethernet — waiting 15s for WG self-recovery"));
    // The second change came 10 s into the first grace and moved its end from 15 to 25 s. This
    // stops at 24 s, where the first grace would long have run out.
    scheduler.advance(14s);
    EXPECT_FALSE(logged("📡 Network type changed + handshake stale — reconnecting tunnel"))
        << "the second change restarted the 15 s";
    // The rebuilt tunnel handshakes at once and answers after the first poll.
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    // _isSwitching is also false before the switch begins, so the log line is needed to tell
    // "finished" from "not started".
    ASSERT_TRUE(scheduler.advanceUntil(
        [&] { return !svc->_isSwitching && logged("🔄 Network switch — tearing down and reconnecting tunnel..."); },
        1min));
    expectInOrder({"📡 Network type changed + handshake stale — reconnecting tunnel",
                   "🔄 Network switch — tearing down and reconnecting tunnel...",
                   "📡 Network switch — IPv6 support on new network: no", "✅ Reconnected after network switch"});
    EXPECT_EQ(svc->_state, VpnState::connected);
    EXPECT_FALSE(svc->_isRecovering);
}

TEST_F(NetworkChangeTest, SwitchReconnectFallsBackToAFreshConfigThenGivesUp) {
    connected(600);
    int requests = 0;
    svc->_onRequestNewConfig = [&](std::optional<QString>) -> async::Task<std::optional<VpnConfig>> {
        ++requests;
        co_return makeConfig();
    };
    // Refuses the connect with the old configuration and the one with the fresh configuration, so
    // both tries fail.
    host.answers["connect"] = FakeHost::Answer::refuse();
    int failed = 0;
    svc->onAutoReconnectFailed = [&] { ++failed; };
    ASSERT_TRUE(finish(svc->_handleNetworkSwitchReconnect()));
    expectInOrder({"⚠️ Network switch reconnect failed — requesting new config...",
                   "🔴 Network switch reconnect failed completely"});
    // One fallback and no loop: the failure with the fresh configuration ends the switch.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(failed, 0) << "the switch reconnect never hands over";
    EXPECT_EQ(states.back(), VpnState::disconnected);
    EXPECT_FALSE(svc->_config);
    EXPECT_FALSE(svc->_isSwitching);
    EXPECT_FALSE(svc->_isRecovering);

    // A recovery running keeps a switch reconnect out.
    svc->_config = makeConfig();
    svc->_isRecovering = true;
    const auto before = lines.size();
    ASSERT_TRUE(finish(svc->_handleNetworkSwitchReconnect()));
    // Not even a log line: the call returns before doing anything that could disturb the recovery.
    EXPECT_EQ(lines.size(), before);
}

}  // namespace
