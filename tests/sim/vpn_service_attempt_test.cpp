// One connection attempt: native connect, verification verdicts, fallback port.

#include "tests/sim/vpn_service_fixture.h"

using AttemptTest = EngineTest;

namespace {
// Restricts an attempt to the primary port with a 12 s verification window, so that its duration
// and verdict come from that port alone.
VpnAttemptOptions noFallback() {
    VpnAttemptOptions o;
    o.timeout = 12s;
    o.skipFallback = true;
    return o;
}
}  // namespace

TEST_F(AttemptTest, VerificationVerdicts) {
    struct Case {
        const char* name;
        FakeHost::Script script;
        bool verified;
        // Simulated time the attempt must take. It is compared exactly, so a verdict reached one
        // poll early or late fails the row.
        async::Duration after;
        QString verdict;
    };
    // The rows sit on both sides of each limit. With a handshake, 60 bytes by 10 s fail and 300
    // pass; without one, 1500 bytes pass and 800 do not. In the second row the bytes arrive at 2 s
    // but the verdict waits until 3 s. In the last, 5000 bytes at 0.5 s are already in the
    // baseline taken by the first poll, which leaves a delta of 0.
    const std::vector<Case> table{
        {"handshake then 2 KB at 3 s", FakeHost::tunnel(500ms, {{3s, 2048}}), true, 3s,
         "✓ Tunnel verified fast (handshake + traffic) at 3s"},
        {"traffic only, counted from 3 s", FakeHost::tunnel(std::nullopt, {{2s, 1500}}), true, 3s,
         "✓ Tunnel verified by traffic only (hs unavailable, rxDelta=1500)"},
        {"handshake, 60 bytes by 10 s", FakeHost::tunnel(0s, {{5s, 60}}), false, 10s,
         "✗ Handshake OK but no traffic after 10s — likely fake/blocked tunnel, failing phase"},
        {"handshake, 300 bytes by 10 s", FakeHost::tunnel(0s, {{9s, 300}}), true, 10s,
         "✓ Handshake OK with traffic — proceeding"},
        {"800 bytes, no handshake", FakeHost::tunnel(std::nullopt, {{4s, 800}}), false, 12s,
         "✗ Verification timeout (handshake never succeeded, rxDelta=800)"},
        {"bytes before the first poll do not count", FakeHost::tunnel(std::nullopt, {{500ms, 5000}}), false, 12s,
         "✗ Verification timeout (handshake never succeeded, rxDelta=0)"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // All rows share one engine, so each starts again from disconnected with an empty log.
        svc->_setState(VpnState::disconnected);
        lines.clear();
        host.script = c.script;
        EXPECT_EQ(finish(svc->_attemptConnection(testConfig(), noFallback())), c.verified);
        EXPECT_EQ(took, c.after);
        EXPECT_TRUE(logged(c.verdict));
        // A failed attempt leaves the state at verifying and does not move it to disconnected
        // itself.
        EXPECT_EQ(svc->state(), c.verified ? VpnState::connected : VpnState::verifying);
        if (!c.verified) {
            EXPECT_TRUE(logged("⚠️ All fallback ports exhausted for this config"));
        }
        // A verified tunnel leaves the statistics timer running, and it would go on polling the
        // host during the next row.
        svc->_stopStatsPolling();
    }
    // The no-traffic verdict is followed by the failure line.
    svc->_setState(VpnState::disconnected);
    lines.clear();
    host.script = FakeHost::tunnel(0s, {{5s, 60}});
    EXPECT_EQ(finish(svc->_attemptConnection(testConfig(), noFallback())), false);
    // The baseline is 0, so the 60 bytes appear both as the total and as the difference. The
    // handshake time is read from the fake host because it depends on the simulated clock.
    expectInOrder({"📊 [UDP IPv4 51820] 10s: RX=60 (Δ=+60), TX=15, hs=" + QString::number(host.state.handshakeEpochSeconds),
                   "✗ Handshake OK but no traffic after 10s — likely fake/blocked tunnel, failing phase",
                   "✗ Verification timeout (handshake never succeeded, rxDelta=60)"});
}

// A machine that sends nothing through the new tunnel: the engine's own
// health requests to the server's tunnel address bring the traffic that a
// working tunnel passes the fast rule with, and bring none through a tunnel
// that drops data, which still fails as before.
TEST_F(AttemptTest, QuietMachineIsVerifiedByTheEnginesOwnTraffic) {
    struct Case {
        const char* name;
        std::optional<QString> internalIp;
        bool dataPasses;
        bool verified;
        async::Duration after;
        QString verdict;
    };
    const QString noTraffic =
        QStringLiteral("✗ Handshake OK but no traffic after 10s — likely fake/blocked tunnel, failing phase");
    // In the first row the handshake is there at once and requests start no earlier than 1 s; an
    // answered one adds 400 bytes, enough for the fast rule at 2 s. The last two rows would let
    // data pass, but without a numeric tunnel address no request is sent, so they fail like the
    // dropped data.
    const std::vector<Case> table{
        {"working tunnel", QStringLiteral("10.255.0.1"), true, true, 2s,
         "✓ Tunnel verified fast (handshake + traffic) at 2s"},
        {"data dropped", QStringLiteral("10.255.0.1"), false, false, 10s, noTraffic},
        {"no address inside the tunnel", std::nullopt, true, false, 10s, noTraffic},
        {"a name, not an address", QStringLiteral("health.example.test"), true, false, 10s, noTraffic},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        svc->_setState(VpnState::disconnected);
        lines.clear();
        http.sent.clear();
        // Handshake at once, nothing else unless a request gets through: one
        // answered exchange brings 400 bytes back.
        host.script = FakeHost::tunnel(0s);
        // Stands in for the server behind the tunnel. A request that gets through raises the
        // host's receive counter at once and is answered 30 ms later; a dropped one hangs and adds
        // nothing. The counter moves only while the fake tunnel is up.
        http.handler = [&, passes = c.dataPasses](const HttpRequest&) {
            FakeHttpReply r = FakeHttpReply::json("ok");
            if (!passes) {
                r.hang = true;
                return r;
            }
            r.delay = 30ms;
            if (host.state.up) host.state.rx += 400;
            return r;
        };
        VpnConfig::Fields f;
        f.internalIp = c.internalIp;
        EXPECT_EQ(finish(svc->_attemptConnection(testConfig(f), noFallback())), c.verified);
        EXPECT_EQ(took, c.after);
        EXPECT_TRUE(logged(c.verdict));
        const auto sent = http.sentTo(QStringLiteral("/internal/vpn-health"));
        // Rows without a numeric address end here, since the checks below read the first request
        // and these rows must not have one.
        if (!c.internalIp || !c.internalIp->startsWith(QLatin1String("10."))) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front()->request.url.toString(), "http://10.255.0.1/internal/vpn-health");
        // Nothing before the first look at the counters (it would vanish in
        // the baseline), and one request at a time.
        EXPECT_GE(sent.front()->at - host.calls.front().at, 1s);
        for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i]->at, sent[i - 1]->at);
        // The window's end ends the requests.
        const std::size_t count = sent.size();
        svc->_stopStatsPolling();
        // Enough time for a request still scheduled to be sent and change the count.
        scheduler.advance(30s);
        EXPECT_EQ(http.sentTo(QStringLiteral("/internal/vpn-health")).size(), count);
    }
}

TEST_F(AttemptTest, AttemptLogsItsPlanAndRendersThePassThroughRoutes) {
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    VpnConfig::Fields f;
    f.fallbackPorts = {443, 51820};
    f.dns = {"10.66.0.1", "1.1.1.1"};
    ASSERT_EQ(finish(svc->_attemptConnection(testConfig(f))), true);
    const auto m = messages();
    // Guards the begin() + 8 below, which would run past the end of a shorter log.
    ASSERT_GE(m.size(), 8u);
    // The first eight lines are compared as a block, so an extra line between them fails as well
    // as a wrong order.
    EXPECT_EQ(std::vector<QString>(m.begin(), m.begin() + 8),
              (std::vector<QString>{"Connecting to 203.0.113.5:51820 (id=kr-1)", "Client IP: 10.66.0.7/32",
                                    "DNS: 10.66.0.1, 1.1.1.1", "Fallback ports: 443, 51820",
                                    "📋 Split tunnel mode (1 CIDRs)",
                                    "About to call native connect method... (mode: UDP IPv4 203.0.113.5:51820, "
                                    "setupTimeout=25s, verifyTimeout=12s)",
                                    "Native connect OK in 0.000s (UDP IPv4 203.0.113.5:51820)",
                                    "VPN tunnel up, verifying handshake (UDP IPv4 203.0.113.5:51820, 12s max)..."}));
    expectInOrder({"🔍 [UDP IPv4 51820] Verifying tunnel (12s max)...", "✓ Tunnel verified fast (handshake + traffic) at 2s",
                   "✓ Connection verified!", "✅ Ready to use"});
    EXPECT_NE(host.state.config.find("AllowedIPs = 0.0.0.0/0\n"), std::string::npos);
    // The full list of state changes: each state is reported once, and verifying comes between the
    // native connect and the verdict.
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::connecting, VpnState::verifying, VpnState::connected}));
    EXPECT_TRUE(svc->stats().connectedAt.has_value());
    EXPECT_TRUE(svc->_statsTimer.isActive());
}

TEST_F(AttemptTest, ModeTargetAndProgressOfTcpWsAndIpv6Attempts) {
    struct Case {
        VpnConfig::Fields fields;
        QString connecting;
        QString mode;
        QString tag;
        QString progress;
    };
    // The opening line still names the server port 51820, while the mode and the tag show the TCP
    // port 443 that is really used.
    VpnConfig::Fields tcp;
    tcp.useTcp = true;
    tcp.tcpPort = 443;
    // Both flags are set on purpose: WS takes precedence over TCP in the mode, the tag and the
    // progress line.
    VpnConfig::Fields ws;
    ws.useWs = true;
    ws.useTcp = true;
    ws.wsHost = "ws.example.net";
    // An IPv6 host is put in brackets in the opening line but stands bare in the mode text.
    VpnConfig::Fields v6;
    v6.serverHost = "2001:db8::5";
    const std::vector<Case> table{
        {tcp, "Connecting to 203.0.113.5:51820 (id=kr-1)", "TCP 203.0.113.5:443", "[TCP 443]", "📡 [TCP 443] Connecting... 2s elapsed (attempt in progress)"},
        {ws, "Connecting to 203.0.113.5:51820 (id=kr-1)", "WS ws.example.net:443/ws-vpn", "[WS 443]", "📡 [WS] Connecting... 2s elapsed (attempt in progress)"},
        {v6, "Connecting to [2001:db8::5]:51820 (id=kr-1)", "UDP IPv6 2001:db8::5:51820", "[UDP IPv6 51820]", ""},
    };
    for (const auto& c : table) {
        lines.clear();
        svc->_setState(VpnState::disconnected);
        // An answer after 2.5 s leaves room for the progress line at 2 s and none at 3 s.
        host.queue("connect", FakeHost::Answer::builtIn(2500ms));
        host.script = FakeHost::tunnel(0s, {{4s, 4096}});
        ASSERT_EQ(finish(svc->_attemptConnection(testConfig(c.fields))), true);
        EXPECT_TRUE(logged(c.connecting));
        EXPECT_TRUE(logged("About to call native connect method... (mode: " + c.mode + ", setupTimeout=25s, verifyTimeout=12s)"));
        EXPECT_TRUE(loggedStartingWith("🔍 " + c.tag + " Verifying tunnel (12s max)..."));
        // The UDP row expects no progress line at all, even though its connect takes just as long.
        if (c.progress.isEmpty()) {
            EXPECT_FALSE(loggedStartingWith("📡 ["));
        } else {
            EXPECT_TRUE(logged(c.progress));
            // Cuts the expected text before "2s" and appends "3s", giving for TCP "📡 [TCP 443]
            // Connecting... 3s", which must not appear.
            EXPECT_FALSE(loggedStartingWith(c.progress.left(c.progress.indexOf("2s")) + "3s"));  // stopped at the reply
        }
        svc->_stopStatsPolling();
    }
}

TEST_F(AttemptTest, RefusedConnectIsRetriedOnlyAfterASlowRefusal) {
    // Only the first connect has a queued answer. It is refused at 4 s, the engine waits 2 s, and
    // the second connect goes out at 6 s and gets the host's built-in answer. The logged 6.000s is
    // therefore counted from the first try.
    host.queue("connect", FakeHost::Answer::refuse(4s));
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    ASSERT_EQ(finish(svc->_attemptConnection(testConfig(), noFallback())), true);
    const auto connects = host.callsTo("connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].at - connects[0].at, 6s);
    expectInOrder({"Native connect failed after 4.000s (attempt 1, UDP IPv4 203.0.113.5:51820)",
                   "🔄 Suspected \"still busy\" — waiting 2s and retrying...",
                   "Native connect OK in 6.000s (UDP IPv4 203.0.113.5:51820)"});

    struct Case {
        std::vector<FakeHost::Answer> answers;
        int connects;
    };
    // A refusal after 1 s, an empty answer and a platform error are each final after one connect.
    // Two slow refusals give two connects, which shows that the retry happens only once.
    const std::vector<Case> refusals{
        {{FakeHost::Answer::refuse(1s)}, 1},
        {{FakeHost::Answer::with(channels::Value())}, 1},
        {{FakeHost::Answer::refuse(4s), FakeHost::Answer::refuse(4s)}, 2},
        {{FakeHost::Answer::error("E", "busy")}, 1},
    };
    for (const auto& c : refusals) {
        // Cleared for each row so that the connect and disconnect counts belong to that row alone.
        host.calls.clear();
        lines.clear();
        svc->_stopStatsPolling();
        svc->_setState(VpnState::disconnected);
        for (const auto& a : c.answers) host.queue("connect", a);
        EXPECT_EQ(finish(svc->_attemptConnection(testConfig(), noFallback())), false);
        EXPECT_EQ(host.count("connect"), c.connects);
        EXPECT_TRUE(loggedStartingWith("✗ Exception during connection: "));
        scheduler.advance(1s);  // the quick teardown runs in the background
        EXPECT_GE(host.count("disconnect"), 1);
        // Verification never began, so the state is still connecting, unlike an attempt that fails
        // its verification.
        EXPECT_EQ(svc->state(), VpnState::connecting);
    }
    // The log is cleared at the start of each row, so this is the last row's error, shown as code,
    // message and absent details.
    EXPECT_TRUE(logged("✗ Exception during connection: PlatformException(E, busy, null)"));
}

TEST_F(AttemptTest, NativeConnectWithoutAnswerIsCutAtTwentyFiveSeconds) {
    host.queue("connect", FakeHost::Answer::never());
    EXPECT_EQ(finish(svc->_attemptConnection(testConfig(), noFallback())), false);
    // The setup limit of 25 s applies here, not the 12 s from the options, which covers only the
    // verification after the native connect.
    EXPECT_EQ(took, 25s);
    expectInOrder({"⏱️  Native connect setup timed out after 25s",
                   "Native connect failed after 25.000s (attempt 1, UDP IPv4 203.0.113.5:51820)",
                   "✗ Exception during connection: Exception: VPN connection failed - native layer returned false"});
    // A timed-out setup is reported like a refusal but is not retried, although it took longer
    // than the 4 s refusal that is.
    EXPECT_EQ(host.count("connect"), 1);
}

TEST_F(AttemptTest, ZeroTimeoutSendsNothing) {
    VpnAttemptOptions o;
    o.timeout = 0s;
    // With no time to spend, the attempt answers false before it logs a line or calls the host.
    EXPECT_EQ(finish(svc->_attemptConnection(testConfig(), o)), false);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(lines.empty());
}

TEST(VpnServiceEndpointPorts, PrimaryFirstWhenMissingUniqueAndAtMostTwo) {
    struct Case {
        QList<int> fallback;
        int primary;
        QList<int> expected;
    };
    // In the first row the primary is already listed, so the order stays and the cut to two drops
    // 51820. In the third it is missing and goes first, giving 51820 and 80 once the second 80 is
    // removed. The last row shows that duplicates go before the cut; the other way round only
    // 51820 would remain.
    const std::vector<Case> table{
        {{443, 80, 51820}, 51820, {443, 80}},
        {{}, 51820, {51820}},
        {{80, 80, 443}, 51820, {51820, 80}},
        {{51820, 51820, 443}, 51820, {51820, 443}},
    };
    for (const auto& c : table) {
        VpnConfig::Fields f;
        f.fallbackPorts = c.fallback;
        f.serverPort = c.primary;
        EXPECT_EQ(VpnService::_endpointPorts(testConfig(f)), c.expected);
    }
}

TEST_F(AttemptTest, FallbackPortAgainstTheRealHostsNotImplementedReply) {
    VpnConfig::Fields f;
    // The list is cut to 443 and 8443, and the switch moves from index 0 to index 1, so 8443 is
    // the one fallback port tried.
    f.fallbackPorts = {443, 8443, 51820};
    EXPECT_EQ(finish(svc->_attemptConnection(testConfig(f))), false);
    expectInOrder({"✗ Verification timeout (handshake never succeeded, rxDelta=0)",
                   "⚠️ Primary port failed, trying up to 1 fallback ports...", "Trying 1 fallback port(s): 8443",
                   "Fallback 1/1: 203.0.113.5:8443",
                   "✗ Exception during connection: MissingPluginException(No implementation found for method "
                   "updateEndpointPort on channel diz.ezidozi.zid/vpn)"});
    // The flag must be released even though the host call threw, because a switch started while it
    // is set returns false at once.
    EXPECT_FALSE(svc->_isSwitching);
    ASSERT_EQ(host.count("updateEndpointPort"), 1);
    EXPECT_EQ(host.callsTo("updateEndpointPort")[0].arguments["port"].asInt(), 8443);
}

TEST_F(AttemptTest, FallbackPortThatWorksBecomesTheConfiguration) {
    VpnConfig::Fields f;
    f.fallbackPorts = {443, 8443, 51820};
    f.serverHost = "2001:db8::5";
    host.answers["updateEndpointPort"] = FakeHost::Answer::with(true);
    // The times span both windows: the primary port's 12 s end before the handshake at 14 s, so it
    // fails, and the fallback port then sees the handshake and the bytes at 15 s within its own 12
    // s.
    host.script = FakeHost::tunnel(14s, {{15s, 4096}});
    std::vector<int> reported;
    svc->_onConfigUpdated = [&](const VpnConfig& c) { reported.push_back(c.serverPort()); };
    EXPECT_EQ(finish(svc->_attemptConnection(testConfig(f))), true);
    expectInOrder({"Fallback 1/1: [2001:db8::5]:8443", "🔍 [UDP IPv6 8443] Verifying tunnel (12s max)...",
                   "✓ Fallback port 8443 successful!", "✓ Connection verified!"});
    EXPECT_EQ(svc->config()->serverPort(), 8443);
    EXPECT_EQ(svc->_currentPortIndex, 1);
    EXPECT_EQ(reported, (std::vector<int>{8443, 8443}));  // the switch, then marking connected

    // A second switch finds no further port.
    EXPECT_EQ(finish(svc->_switchToNextFallbackPort("UDP IPv6")), false);
    EXPECT_TRUE(logged("No more fallback ports (tried all 2)"));
    // With the flag set by hand, the call must return false without logging; the log is emptied
    // first so that the check covers this call alone.
    svc->_isSwitching = true;
    lines.clear();
    EXPECT_EQ(finish(svc->_switchToNextFallbackPort("UDP IPv6")), false);
    EXPECT_TRUE(lines.empty());
}

TEST_F(AttemptTest, NoFallbackPossibleWithASinglePort) {
    // No attempt runs in this test, so the configuration and port index that an attempt would
    // leave behind are set directly.
    svc->_config = testConfig();
    svc->_currentPortIndex = 0;
    EXPECT_EQ(finish(svc->_switchToNextFallbackPort("UDP IPv4")), false);
    EXPECT_EQ(messages(), (std::vector<QString>{"No more fallback ports (tried all 1)"}));
}

TEST_F(AttemptTest, MarkingConnectedRunsOnce) {
    svc->_config = testConfig();
    int calls = 0;
    svc->_onConfigUpdated = [&](const VpnConfig&) { ++calls; };
    // Both counters start above zero so that their reset by the marking can be seen.
    svc->_autoReconnectAttempts = 2;
    svc->_healthFailCount = 1;
    svc->_markConnected();
    // The second call must do nothing: no second callback and no second log line.
    svc->_markConnected();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loggedCount("✓ Connection verified!"), 1);
    // No simulated time passes between the marking and this check, so the two times can be
    // compared exactly.
    EXPECT_EQ(svc->stats().connectedAt, scheduler.wallNow());
    EXPECT_EQ(svc->_autoReconnectAttempts, 0);
    EXPECT_EQ(svc->_healthFailCount, 0);
    // The guard is down again after both calls.
    EXPECT_FALSE(svc->_isMarkingConnected);
}
