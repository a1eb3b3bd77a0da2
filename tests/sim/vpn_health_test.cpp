// Health checks of a connected tunnel and the recovery they trigger, on
// virtual time. Each check is driven by setting the counters the pollers
// would have read and letting the 30-s timer fire.

#include <cctype>

#include "tests/sim/vpn_service_fixture.h"

namespace {

// Logged when a recovery starts. The tests use it as the marker that a check went from watching to
// acting, and the reason for the recovery is logged before it.
const QString kRecovery = QStringLiteral("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting...");

// Without internalIp the service has no address to probe and judges the tunnel by traffic and
// handshake age. Pass an address to get the HTTP probe as well.
VpnConfig makeConfig(std::optional<QString> internalIp = std::nullopt) {
    VpnConfig::Fields f;
    f.serverHost = QStringLiteral("127.0.0.1");
    f.serverPort = 51820;
    f.serverPublicKey = QStringLiteral("c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk=");
    f.clientPrivateKey = QStringLiteral("Y2xpPN40ITVlnNDlkIMhp4I9JSXodb91OPF0qh0ifld3");
    f.clientIp = QStringLiteral("10.66.0.2/32");
    // Made at run time like one read from the service: a literal's text is
    // static and would hide a reference-count fault in the recovery paths.
    f.serverId = QString::fromLatin1("srv-1");
    f.internalIp = internalIp;
    return VpnConfig(f);
}

class HealthTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        setInternet(true);
    }
    // A verified tunnel, as _markConnected leaves it.
    void connected(const VpnConfig& config, std::optional<int> handshakeAgeSeconds) {
        // Writes the service's members directly instead of running a connect, so no connect
        // traffic or log lines mix with those of the health checks.
        svc->_config = config;
        svc->_setState(VpnState::connected);
        // Has to come before _startInternalHealthCheck, which takes the current counters as its
        // baseline. From zero, a first check(300, 100) is seen as a growth of 300 and 100 bytes.
        svc->_stats = VpnStats{scheduler.wallNow(), 0, 0};
        setHandshakeAge(handshakeAgeSeconds);
        // Starts the 30-s interval at the current virtual time; check() counts its 29 s + 1 s from
        // here.
        svc->_startInternalHealthCheck();
    }
    void setHandshakeAge(std::optional<int> age) {
        // Zero stands for "no handshake seen yet". Otherwise the age is turned into a point in
        // time on the host's clock: at 1000 s, an age of 60 gives 940.
        svc->_lastHandshakeEpochSeconds = age ? host.wallSeconds() - *age : 0;
    }
    // One check: the counters grew by rx/tx since the last one.
    void check(qint64 rx, qint64 tx, std::optional<int> handshakeAgeSeconds) {
        // The counters are running totals, so the growth is added. Three checks of 300 leave 900
        // here, while each of them sees 300.
        svc->_stats.bytesIn += rx;
        svc->_stats.bytesOut += tx;
        scheduler.advance(29s);
        // Set one second before the tick, because the stored time stands still while the clock
        // runs. Without this an age of 60 would be 90 one check later and 120 after that, and a
        // fresh case would drift into a stale one. At the tick the age is one second more than
        // asked, 541 for 540.
        setHandshakeAge(handshakeAgeSeconds);
        scheduler.advance(1s);
        // These 10 ms add up over the checks: the second one starts at 30.01 s and its last second
        // runs from 59.01 to 60.01 s, which still contains the tick at 60 s. The slack lasts for
        // about a hundred checks.
        scheduler.advance(10ms);  // probe replies
    }
    // Runs checks until recovery starts; answers the check number, or 0.
    int checksUntilRecovery(int max, qint64 rx, qint64 tx, std::optional<int> age) {
        for (int i = 1; i <= max; ++i) {
            check(rx, tx, age);
            // Looking after every check gives the exact number of the one that fired, and stops
            // feeding counters into a recovery already under way.
            if (logged(kRecovery)) return i;
        }
        return 0;
    }
};

TEST_F(HealthTest, StartResetsCountersAndSaysWhenOnlyTrafficCanBeWatched) {
    // Leftovers of an earlier run. They differ from zero so that the reset can be seen.
    svc->_zeroRxCount = 3;
    svc->_healthFailCount = 1;
    // The traffic so far must become the baseline and not be cleared. With a baseline of 0 the
    // first check would take the 5000 old bytes for new traffic and miss a stall.
    svc->_stats = VpnStats{scheduler.wallNow(), 5000, 700};
    svc->_config = makeConfig();
    svc->_setState(VpnState::connected);
    svc->_startInternalHealthCheck();
    EXPECT_EQ(svc->_zeroRxCount, 0);
    EXPECT_EQ(svc->_healthFailCount, 0);
    EXPECT_EQ(svc->_lastHealthRx, 5000);
    EXPECT_EQ(svc->_lastHealthTx, 700);
    expectInOrder({"⚠️ No internal IP — using traffic-only monitoring",
                   "🩺 Health monitoring started (30s interval, min_rx=500B)"});
    svc->_stopInternalHealthCheck();
    // Room for ten 30-s ticks with the counters standing still, which a running check would count
    // as zero RX.
    scheduler.advance(5min);
    EXPECT_EQ(svc->_zeroRxCount, 0) << "no checks after stop";
}

// Which check triggers recovery, and with which line, for steady traffic.
struct TrafficCase {
    // Also becomes the test's name, so it has to stay unique after the name generator below has
    // replaced the punctuation.
    const char* what;
    // Bytes gained per check, not totals.
    qint64 rx, tx;
    std::optional<int> handshakeAge;  // none: never seen
    int expectedCheck;                // 0: never (within 6 checks)
    // The reason logged ahead of kRecovery, or empty if no recovery is expected; the order check
    // is then left out.
    const char* line;
};

class TrafficTest : public HealthTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(TrafficTest, RecoveryStartsAtTheRightCheck) {
    const auto& c = GetParam();
    // No internal address, so no probe can decide the outcome; the counters and the handshake age
    // are all there is.
    connected(makeConfig(), c.handshakeAge);
    // Six checks are three minutes, two checks beyond the slowest expected recovery, so a result
    // of 0 is not just a recovery that came a little late.
    EXPECT_EQ(checksUntilRecovery(6, c.rx, c.tx, c.handshakeAge), c.expectedCheck);
    if (c.line[0]) expectInOrder({QString::fromUtf8(c.line), kRecovery});
    // The same traffic, 0 in and 2048 out, recovers at check 3 with a handshake 60 s old, but at
    // check 2 through the stall path when none was ever seen. These three lines must stay out of
    // the second case.
    if (!c.handshakeAge) {
        EXPECT_FALSE(loggedStartingWith("🔴 Tx=")) << "sent-without-answer needs a seen handshake";
        EXPECT_FALSE(loggedStartingWith("🔴 Zero RX"));
        EXPECT_FALSE(loggedStartingWith("🔴 Persistently low speed"));
    }
}

// An age of 60 s counts as fresh and 540 s as stale. Against the 500-byte minimum, 300 is low and
// 600 is enough. Seconds in the messages are checks times 30: four checks make 120s, two make 60s.
// The Tx figure is that of one check, 2048 and not the sum of three.
INSTANTIATE_TEST_SUITE_P(
    Patterns, TrafficTest,
    ::testing::Values(TrafficCase{"sent without answer", 0, 2048, 60, 3,
                                  "🔴 Tx=2048B but Rx=0B for 3 checks — server not responding, triggering recovery"},
                      TrafficCase{"nothing at all", 0, 0, 60, 4,
                                  "🔴 Zero RX for 120s (hs_fresh=true) — triggering recovery"},
                      TrafficCase{"stall, stale, no probe address", 0, 0, 540, 2,
                                  "🔴 Traffic stalled + stale handshake for 60s — triggering recovery"},
                      TrafficCase{"low speed, stale", 300, 100, 540, 3,
                                  "🔴 Persistently low speed + stale handshake — switching server/endpoint"},
                      TrafficCase{"low speed, fresh", 300, 100, 60, 0, ""},
                      TrafficCase{"healthy, stale", 600, 2048, 540, 0, ""},
                      TrafficCase{"no handshake ever, low speed", 300, 2048, std::nullopt, 0, ""},
                      // Without a handshake only the stall path can fire.
                      TrafficCase{"no handshake ever, stall", 0, 2048, std::nullopt, 2,
                                  "🔴 Traffic stalled + stale handshake for 60s — triggering recovery"}),
    [](const auto& info) {
        std::string name;
        // GoogleTest parameter names may hold just letters, digits and underscores, so "low speed,
        // stale" becomes low_speed__stale. The cast is needed because isalnum is undefined for
        // negative char values.
        for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(HealthTest, ProbeThroughTunnelFailingTwiceTriggersRecovery) {
    http.handler = [](const HttpRequest&) { return FakeHttpReply::json("busy", 503); };
    // Same traffic and handshake age as the stalled case without a probe address, but here the
    // failed probes lead to the verdict.
    connected(makeConfig(QStringLiteral("10.255.0.1")), 540);

    check(0, 0, 540);
    expectInOrder({"⚠️ Health check HTTP status: 503 (expected 2xx)",
                   "⚠️ Health check failed (1/2, hs_fresh=false, zero_rx=1)"});
    // One failed probe is not enough, as a single busy answer may pass. The second in a row
    // decides.
    EXPECT_FALSE(logged(kRecovery));
    check(0, 0, 540);
    expectInOrder({"⚠️ Health check failed (2/2, hs_fresh=false, zero_rx=2)",
                   "🔴 Tunnel confirmed dead — stale handshake + health check failed 2+ times. Triggering recovery...",
                   kRecovery});

    // One probe per check and no retry in between, so two failures take two ticks.
    ASSERT_EQ(http.sent.size(), 2u);
    EXPECT_EQ(http.sent[0].request.url.toString(), "http://10.255.0.1/internal/vpn-health");
    EXPECT_EQ(http.sent[0].request.method, "GET");
    EXPECT_EQ(http.sent[0].request.headTimeout, async::Duration(8s));
    EXPECT_NE(http.sent[0].client, http.sent[1].client) << "a fresh client per probe";
    EXPECT_EQ(http.clientsCreated, 2);
    // Equal to the number created: the client is closed after a failed probe too, otherwise a long
    // session would pile them up.
    EXPECT_EQ(http.clientsClosed, 2);
}

TEST_F(HealthTest, FreshHandshakeResetsTheProbeFailures) {
    http.handler = [](const HttpRequest&) { return FakeHttpReply::json("", 503); };
    connected(makeConfig(QStringLiteral("10.255.0.1")), 540);
    check(0, 0, 540);
    EXPECT_EQ(svc->_healthFailCount, 1);
    check(0, 0, 30);  // a handshake came in: no probe, count cleared
    EXPECT_EQ(svc->_healthFailCount, 0);
    EXPECT_EQ(http.sent.size(), 1u);
    // Third silent check, second failed probe. Had the fresh handshake not cleared the count, this
    // would be failure 2/2 and start a recovery; instead it counts as 1/2 again.
    check(0, 0, 540);
    EXPECT_EQ(svc->_healthFailCount, 1);
    EXPECT_FALSE(logged(kRecovery));
}

TEST_F(HealthTest, HangingProbeIsBoundedAndLaterTicksSkipMeanwhile) {
    http.handler = [](const HttpRequest&) {
        FakeHttpReply r;
        r.hang = true;
        return r;
    };
    connected(makeConfig(QStringLiteral("10.255.0.1")), 540);
    check(0, 0, 540);
    // check() ends 10 ms after the tick, so the probe is still waiting and holds the flag that
    // keeps other checks out.
    EXPECT_TRUE(svc->_isHealthCheckRunning);
    // Ends 8.01 s after the tick, just past the limit. The flag must be released on this path as
    // well, or no later check would ever run.
    scheduler.advance(8s);
    EXPECT_FALSE(svc->_isHealthCheckRunning) << "the 8-s limit ends the probe";
    EXPECT_TRUE(loggedStartingWith("⚠️ Health check exception ["));
    EXPECT_TRUE(logged("⚠️ Health check failed (1/2, hs_fresh=false, zero_rx=1)"));
    EXPECT_EQ(http.clientsClosed, 1);

    // A probe that outlasts the tick interval: the tick meanwhile is skipped.
    http.handler = [](const HttpRequest&) {
        FakeHttpReply r;
        r.delay = 7s;
        return r;
    };
    // A 5-s interval in place of the 30-s one, since with the 8-s limit a probe could never
    // outlast the normal interval. Counted from here, the first tick at 5 s sends a probe that is
    // answered at 12 s, so the tick at 10 s falls into it.
    svc->_healthTimer = scheduler.periodic(5s, [this] { svc->_runHealthCheck(); });
    scheduler.advance(5s);
    scheduler.advance(5s);
    // The hanging probe from above and the first slow one.
    EXPECT_EQ(http.sent.size(), 2u) << "no second probe while one runs";
}

class RecoveryTest : public HealthTest {
protected:
    // Configurations the service reported through _onConfigUpdated, oldest first.
    std::vector<VpnConfig> updates;
    int requests = 0;
    int failedCallbacks = 0;
    // What the service's request for a new configuration gets. It is read when the request is
    // made, so set it before starting the recovery; empty means there is none to be had.
    std::optional<VpnConfig> freshConfig;

    void SetUp() override {
        HealthTest::SetUp();
        // The verification counts from its first poll (at 1 s), so the
        // answer traffic has to arrive after it.
        host.script = FakeHost::tunnel(500ms, {{3s, 4096}});
        svc->_onRequestNewConfig = [this](std::optional<QString> id) -> async::Task<std::optional<VpnConfig>> {
            ++requests;
            // The request has to name the server of the failed tunnel, which is the id set in
            // makeConfig.
            EXPECT_EQ(id, std::optional<QString>("srv-1"));
            co_return freshConfig;
        };
        svc->_onConfigUpdated = [this](const VpnConfig& c) { updates.push_back(c); };
        svc->onAutoReconnectFailed = [this] { ++failedCallbacks; };
        // The "/2" in the expected attempt lines comes from here.
        svc->_maxAutoReconnect = 2;
    }
    // Runs one recovery that must fail with the given reason. The caller first arranges what makes
    // it fail.
    void expectGiveUp(const QString& reason);
    // Sets up IPv6 from end to end in the fake network: an interface with a global address, an
    // IPv6 lookup for the API host, and port 443 open at the address found.
    void withIpv6() {
        net.interfaceList = {NetInterface{QStringLiteral("eth0"), {QStringLiteral("2a01:4f8::10")}}};
        const QString api = settings.apiHostName();
        net.lookupsIpv6[api].addresses = {QHostAddress(QStringLiteral("::1"))};
        net.setReachable(QStringLiteral("::1"), 443);
    }
    // Host and client address differ from those in makeConfig, and tests pass their own port, so a
    // fresh configuration can be told from the old one.
    VpnConfig freshWith(int port, QString ipv6 = {}) {
        VpnConfig::Fields f;
        f.serverHost = QStringLiteral("127.0.0.2");
        f.serverIpv6 = ipv6;
        f.serverPort = port;
        f.serverPublicKey = QStringLiteral("c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk=");
        f.clientPrivateKey = QStringLiteral("Y2xpPN40ITVlnNDlkIMhp4I9JSXodb91OPF0qh0ifld3");
        f.clientIp = QStringLiteral("10.66.0.3/32");
        f.serverId = QString::fromLatin1("srv-1");
        return VpnConfig(f);
    }
};

TEST_F(RecoveryTest, DeadUdpTunnelIsRebuiltWithFreshConfigIpv6First) {
    withIpv6();
    freshConfig = freshWith(40001, QStringLiteral("::1"));
    connected(makeConfig(), 60);
    ASSERT_TRUE(finish(svc->_handleEndpointFailure()));

    expectInOrder({kRecovery, "Restoring original network...", "✅ Original network restored",
                   "🔄 Auto-reconnect attempt 1/2 — fetching fresh config from API...",
                   "🔄 Reconnecting in UDP mode with fresh server config",
                   "📡 [1/2] Reconnect — trying UDP IPv6 first: [::1]:40001...",
                   "✅ Auto-reconnected with UDP IPv6 (new port)"});
    EXPECT_EQ(svc->_state, VpnState::connected);
    ASSERT_TRUE(svc->_config);
    EXPECT_EQ(svc->_config->serverHost(), "::1");
    EXPECT_TRUE(svc->_config->useDirectUdp());
    // This was attempt 1. Success clears the count, so the next failure has the full limit again.
    EXPECT_EQ(svc->_autoReconnectAttempts, 0);
    EXPECT_FALSE(svc->_isRecovering);
    EXPECT_EQ(failedCallbacks, 0);
    EXPECT_GE(host.count("disconnect"), 1) << "the dead tunnel was torn down first";
}

TEST_F(RecoveryTest, WebSocketTransportIsKeptOnTheFreshConfig) {
    withIpv6();  // not used: the old transport was not UDP
    // Carries no WebSocket settings but does have an IPv6 address, so the UDP path would be taken
    // if the old transport were not carried over.
    freshConfig = freshWith(40002, QStringLiteral("::1"));
    VpnConfig::Fields f;
    auto old = makeConfig();
    VpnConfig::Changes ws;
    ws.useTcp = true;
    ws.useWs = true;
    ws.wsHost = QStringLiteral("ws.koru.test");
    ws.wsPath = QStringLiteral("/tunnel");
    ws.wsPort = 8443;
    connected(old.copyWith(ws), 60);
    ASSERT_TRUE(finish(svc->_handleEndpointFailure()));

    EXPECT_TRUE(logged("🔄 Reconnecting in WS mode with fresh server config"));
    EXPECT_FALSE(loggedStartingWith("📡 [1/2] Reconnect"));
    // Must stop the test here, as front() on an empty vector is undefined.
    ASSERT_FALSE(updates.empty());
    const VpnConfig& c = updates.front();
    EXPECT_TRUE(c.useWs());
    EXPECT_TRUE(c.useTcp());
    EXPECT_EQ(c.wsHost(), "ws.koru.test");
    EXPECT_EQ(c.wsPort(), 8443);
    EXPECT_EQ(c.wsPath(), "/tunnel");
    EXPECT_EQ(c.serverPort(), 40002) << "the rest comes from the fresh configuration";
    EXPECT_TRUE(logged("✅ Auto-reconnected with fresh config (new port)"));
}

// A recovery that cannot bring the tunnel back hands over to the state holder.
void RecoveryTest::expectGiveUp(const QString& reason) {
    connected(makeConfig(), 60);
    // Drops the states recorded while setting up, leaving those of the recovery.
    states.clear();
    ASSERT_TRUE(finish(svc->_handleEndpointFailure()));
    expectInOrder(
        {reason, "🛑 Auto-reconnect failed — notifying provider", "🔄 Calling onAutoReconnectFailed callback..."});
    EXPECT_EQ(failedCallbacks, 1);
    // Fatal because the next line indexes size() - 2, which would wrap around on a shorter list.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], VpnState::error);
    EXPECT_EQ(states.back(), VpnState::disconnected);
    EXPECT_FALSE(svc->_config);
    EXPECT_FALSE(svc->_isRecovering);
}

TEST_F(RecoveryTest, GivesUpWhenTheServiceHasNoFreshConfig) {
    freshConfig = std::nullopt;
    expectGiveUp("⚠️ Failed to get fresh config from API (null or invalid)");
}

TEST_F(RecoveryTest, GivesUpWhenTheReconnectAttemptFails) {
    freshConfig = freshWith(40003);
    // The request for a configuration succeeds in this case; it is the connect with it that fails.
    host.answers["connect"] = FakeHost::Answer::refuse();
    expectGiveUp("⚠️ Auto-reconnect attempt failed");
}

TEST_F(RecoveryTest, LimitStopsWithoutCallingTheStateHolder) {
    // With a limit of 1, a second recovery before any verified connection.
    svc->_maxAutoReconnect = 1;
    svc->_autoReconnectAttempts = 1;
    connected(makeConfig(), 60);
    states.clear();
    ASSERT_TRUE(finish(svc->_handleEndpointFailure()));
    EXPECT_TRUE(logged("🛑 Auto-reconnect limit reached (1) — stopping. User must reconnect manually."));
    // The limit is checked before the service is asked, so a stopped recovery costs no request.
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(failedCallbacks, 0);
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::error, VpnState::disconnected}));
}

TEST_F(RecoveryTest, NetworkNotBackAfterTeardownRunsRepairAndOverlapIsRefused) {
    setInternet(false);
    freshConfig = freshWith(40004);
    connected(makeConfig(), 60);
    // Kept as a task and not finished yet, because the second call has to arrive while this one is
    // under way.
    auto first = svc->_handleEndpointFailure();
    (void)svc->_handleEndpointFailure();  // returns at once
    ASSERT_TRUE(finish(std::move(first)));
    // The refused call leaves no second recovery line.
    EXPECT_EQ(loggedCount(kRecovery), 1);
    // The first and last wait pin the limit of five; the repair follows once, after the last.
    expectInOrder({"🔄 Network not yet restored (attempt 1/5) — waiting...",
                   "🔄 Network not yet restored (attempt 5/5) — waiting...",
                   "⚠️ Network may not be fully restored — running final repairNetwork"});
    EXPECT_EQ(host.count("repairNetwork"), 1);
}

TEST_F(RecoveryTest, UserDisconnectDuringRecoveryIsNotUndone) {
    freshConfig = freshWith(40005);
    connected(makeConfig(), 60);
    auto recovery = svc->_handleEndpointFailure();
    // The user disconnects while the recovery waits before fetching.
    ASSERT_TRUE(scheduler.advanceUntil(
        [&] { return logged("🔄 Auto-reconnect attempt 1/2 — fetching fresh config from API..."); }, 1min, 1ms));
    // The disconnect completes while the recovery is still suspended. The recovery then wakes to a
    // tunnel the user no longer wants and has to end without a request or a connect.
    ASSERT_TRUE(finish(svc->disconnect()));
    ASSERT_TRUE(finish(std::move(recovery)));
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(failedCallbacks, 0);
    EXPECT_EQ(svc->_state, VpnState::disconnected);
    // connected() set the state by hand, so a connect counted here could come from the recovery
    // alone.
    EXPECT_EQ(host.count("connect"), 0);
}

}  // namespace
