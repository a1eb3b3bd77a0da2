// Connect orchestration: the guarded connect, its early failures, the
// configuration fetch and its fallback, and what follows engine events
// (retries, reconnects, the user's disconnect).

#include "tests/sim/vpn_provider_fixture.h"

namespace {

// Presses Connect through the provider against a fake HTTP service and a fake host on virtual
// time, then checks the state, the error text, the log and the requests that went out. The handler
// set up here can make the configuration request fail, with an HTTP status or below HTTP, and
// leaves other requests to the fixture's replies. A configuration request shows that a connect got
// past its early checks, and a connect call on the host shows that a tunnel was tried. Retries and
// recoveries move on only as the scheduler advances, so the tests can stop a flow halfway and
// start another.
class Connect : public ProviderTest {
protected:
    bool connectInfoFails = false;
    // How the fetch fails below HTTP when connectInfoFails is set.
    std::pair<HttpError::Kind, std::string> transportFailure{HttpError::Kind::socket,
                                                             "SocketException: Connection refused"};
    std::optional<std::pair<int, QString>> connectInfoError;  // status, detail

    void SetUp() override {
        ProviderTest::SetUp();
        // The handler reads the fields at each request, so a test can change them between two
        // connects without installing it again.
        http.handler = [this](const HttpRequest& r) {
            if (r.url.path() == u"/api/service/server-connect-info") {
                // A set status wins over a transport failure; with neither set, the request falls
                // through to the usual reply.
                if (connectInfoError)
                    return FakeHttpReply::json(
                        QByteArray::fromStdString(Json{{"detail", connectInfoError->second.toStdString()}}.dump()),
                        connectInfoError->first);
                if (connectInfoFails) return FakeHttpReply::fail(transportFailure.first, transportFailure.second);
            }
            return serve(r);
        };
        signIn();
        clearLog();
    }
    std::size_t configFetches() const { return http.sentTo("/api/service/server-connect-info").size(); }
    void connectAndSettle(bool skipReset = false) { ASSERT_TRUE(finish(provider->connectVpn(skipReset), 5min)); }
    // The engine's own recovery gave up (it has already stopped the tunnel).
    void recoveryGivesUp() {
        vpn->_setState(VpnState::disconnected);
        vpn->onAutoReconnectFailed();
    }
};

TEST_F(Connect, ConnectsWithTheFirstCandidateAndTheRightRetryLimit) {
    for (bool individually : {false, true}) {
        SCOPED_TRACE(individually ? "individually chosen server" : "selection");
        if (individually) {
            // The second round needs a new connect for the chosen server to take effect, so the
            // tunnel of the first is taken down before the choice is made.
            ASSERT_TRUE(finish(provider->disconnectVpn()));
            settle();
            provider->setPreferredServer("kr-1");
        }
        connectAndSettle();
        EXPECT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
        // The limit follows from how the server was picked: two attempts for one chosen
        // individually, one for a server taken from the selection.
        EXPECT_EQ(vpn->_maxAutoReconnect, individually ? 2 : 1);
        EXPECT_EQ(provider->vpnConfig()->serverId(), individually ? QString("kr-1") : QString("us-1"));
        EXPECT_FALSE(provider->isConnectInProgress());
        EXPECT_FALSE(provider->isFirstConnectAfterLogin());
    }
    // The log is not cleared between the rounds, so this order runs from the fast path of the
    // first connect to the ordinary network check that follows once its flag is cleared.
    expectInOrder({"━━━ Connect button pressed ━━━", "User: ana@example.test", "State: VpnState.disconnected",
                   "Servers: 2 total", "⚡ First connect after login — fast path enabled", "  First connect: network OK",
                   "🔄 Fetching VPN config from API...", "Config received:", "  Server: 203.0.113.5:51820",
                   "  Client IP: 10.66.0.7/32",
                   "⚡ First connect flag cleared — future connects will use full safety path", "  Network OK"});
}

TEST_F(Connect, SecondCallWhileConnectingIsIgnored) {
    auto first = provider->connectVpn();
    auto second = provider->connectVpn();
    // The second call ends within a second while the first is still under way: it is turned away,
    // not queued behind it.
    EXPECT_TRUE(finish(std::move(second), 1s));
    EXPECT_TRUE(logged("⚠️ Connect already in progress — ignoring duplicate call"));
    EXPECT_TRUE(finish(std::move(first), 5min));
    EXPECT_EQ(loggedCount("━━━ Connect button pressed ━━━"), 1);
    EXPECT_EQ(configFetches(), 1u);
}

TEST_F(Connect, FirstConnectWithoutInternetGoesOnWithoutARepair) {
    setInternet(false);
    auto running = provider->connectVpn();
    scheduler.advance(8s);  // every probe target waits out its 1-s limit
    EXPECT_TRUE(logged("  First connect: network checking anyway"));
    EXPECT_FALSE(logged("⚠️ Network not available — running repair before connect"));
    // Counted while the network is still down, so the fetch proves that the first connect did not
    // wait for it.
    EXPECT_EQ(configFetches(), 1u);
    setInternet(true);
    EXPECT_TRUE(finish(std::move(running), 5min));
}

TEST_F(Connect, LaterConnectWithoutInternetStopsAfterTheRepair) {
    // Clearing the flag by hand puts the connect on the path with the repair, without a successful
    // connect before it that would leave a cached configuration.
    provider->_f.isFirstConnectAfterLogin = false;
    setInternet(false);
    connectAndSettle();
    expectInOrder({"⚠️ Network not available — running repair before connect",
                   "  After repair: network still down", "🔴 CRITICAL: Network still not working after repair!",
                   "   Try: restart your computer, or run \"netsh winsock reset\" as admin."});
    EXPECT_EQ(provider->vpnState(), VpnState::error);
    EXPECT_EQ(provider->errorMessage(),
              std::optional<QString>(
                  "Network not available. Please check your internet connection or restart your computer."));
    // The connect stops before the fetch, so a dead network costs no request and adds no API
    // failure.
    EXPECT_EQ(configFetches(), 0u);
}

TEST_F(Connect, ABusyServerIsRefusedAboveNineHundredNinetyNineUsers) {
    // Both sides of the limit: 1000 is refused and 999 still passes. The refused round comes
    // first, so the second also shows that a connect can start from the error state.
    for (int users : {1000, 999}) {
        SCOPED_TRACE(users);
        connectUserCount = users;
        // Taken in each round, so the refused one can show that the host received no further
        // connect call.
        const int connects = host.count("connect");
        connectAndSettle();
        if (users == 1000) {
            EXPECT_TRUE(logged("🚫 Server overloaded (1000 users) — blocking connection"));
            EXPECT_EQ(provider->errorMessage(),
                      std::optional<QString>("This server is too busy. Please select a different server."));
            EXPECT_EQ(provider->vpnState(), VpnState::error);
            EXPECT_EQ(host.count("connect"), connects);
        } else {
            EXPECT_EQ(provider->vpnState(), VpnState::connected);
            EXPECT_GT(host.count("connect"), connects);
        }
    }
}

TEST_F(Connect, FailedFetchFallsBackToTheConfigurationFetchedForTheSameServer) {
    // Three connects in a row: the first fails with nothing cached and raises the failure count to
    // 1, the second succeeds, sets it back to 0 and fills the cache, and the third fails to fetch
    // but connects from that cache.
    connectInfoFails = true;
    connectAndSettle();
    EXPECT_TRUE(logged("⚠️ No VPN config available — cannot connect"));
    EXPECT_EQ(provider->errorMessage(),
              std::optional<QString>("Failed to get server config. Please check your login status and try again."));
    EXPECT_EQ(provider->apiFailureCount(), 1);

    connectInfoFails = false;
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    EXPECT_EQ(provider->apiFailureCount(), 0);
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    settle();

    connectInfoFails = true;
    clearLog();
    connectAndSettle();
    EXPECT_TRUE(logged("⚡ Falling back to cached config (API failed)"));
    EXPECT_EQ(provider->vpnState(), VpnState::connected);
}

TEST_F(Connect, ATransportFailureNamingPort401NeverEndsTheSession) {
    // An API host on port 40100 puts "401" into every failure below HTTP.
    const std::pair<HttpError::Kind, std::string> failures[] = {
        {HttpError::Kind::socket, "SocketException: Connection refused (127.0.0.1:40100)"},
        {HttpError::Kind::timeout, "TimeoutException: no connection to api.koruvpn.test:40100 within 8 s (timed out)"},
        {HttpError::Kind::socket, "SocketException: Failed host lookup: 'api401.koruvpn.test'"},
        {HttpError::Kind::tls, "HandshakeException: Handshake error in client (127.0.0.1:40100)"},
    };
    connectInfoFails = true;
    // Each text contains "401" in a port or a host name. Only an HTTP status may count as a
    // rejected session, so the text is logged unchanged and no token refresh is sent.
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.second);
        transportFailure = failure;
        clearLog();
        connectAndSettle();
        EXPECT_TRUE(logged(QStringLiteral("⚠️ Failed to fetch config: ") + QString::fromStdString(failure.second)));
        EXPECT_FALSE(logged("🔑 Auth token expired — attempting refresh..."));
        EXPECT_FALSE(logged("⚠️ Stale token detected - logging out..."));
        EXPECT_EQ(http.sentTo("/api/auth/refresh").size(), 0u);
        EXPECT_TRUE(provider->isLoggedIn());
        EXPECT_EQ(provider->errorMessage(),
                  std::optional<QString>("Failed to get server config. Please check your login status and try again."));
    }
    // The engine's own configuration requests judge the same way.
    QString failure;
    ASSERT_TRUE(finish(async::run([&]() -> async::Task<> {
        // The error is kept as text for the comparison below. Were nothing thrown, the text would
        // stay empty and the comparison would fail.
        try {
            const std::optional<QString> anyServer;
            const QString chosen = QStringLiteral("us-1");
            auto fetch = provider->_onRequestNewConfig(anyServer, chosen);
            co_await std::move(fetch);
        } catch (...) {
            failure = WebApiService::errorText(std::current_exception());
        }
    })));
    // The loop left its last row in `transportFailure`, so this request fails with the text of
    // that row.
    EXPECT_EQ(failure, QString::fromStdString(failures[std::size(failures) - 1].second));
    EXPECT_EQ(http.sentTo("/api/auth/refresh").size(), 0u);
    EXPECT_TRUE(provider->isLoggedIn());
}

TEST_F(Connect, RejectedSessionDuringConnectRenewsOnceThenEndsItKeepingTheCredentials) {
    // Renewed: the fetch is retried once with the new token and the connect goes on.
    http.queue("/api/service/server-connect-info", FakeHttpReply::json(R"({"detail":"STALE_LOGIN_TOKEN"})", 401));
    connectAndSettle();
    // The queued 401 answers one request only; the repeated fetch gets the usual reply, which is
    // why the connect can go on.
    expectInOrder({"🔑 Auth token expired — attempting refresh...", "🔑 Token refresh successful",
                   "🔑 Token refreshed — retrying config fetch...", "Config received:"});
    EXPECT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
    EXPECT_EQ(provider->accessToken(), std::optional<QString>("acc-2"));
    // The new token has to reach the secure store as well as memory, or a restart would load the
    // rejected one.
    EXPECT_EQ(secure.items.value("auth_token"), "acc-2");
    ASSERT_EQ(configFetches(), 2u);
    // Index 1 is the repeated fetch: it must carry the renewed token, not the one that was just
    // rejected.
    EXPECT_EQ(http.sentTo("/api/service/server-connect-info")[1]->request.headers.contains(
                  qMakePair(QByteArray("Authorization"), QByteArray("Bearer acc-2"))),
              true);
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    settle();

    // Not renewed: the session ends, the remembered e-mail and password stay.
    for (const QString& detail : {QStringLiteral("STALE_LOGIN_TOKEN"), QStringLiteral("Token rejected (401)")}) {
        SCOPED_TRACE(detail.toStdString());
        // The first round ends with the session gone, so the second has to sign in again before it
        // can lose it.
        if (!provider->isLoggedIn()) signIn();
        ASSERT_TRUE(finish(provider->setSaveCredentials("ana@example.test", "pw-1")));
        // With the refresh refused too, nothing is left to renew the session, and the connect must
        // end it instead of trying again.
        http.queue("/api/auth/refresh", FakeHttpReply::json(R"({"detail":"expired"})", 401));
        connectInfoError = std::make_pair(401, detail);
        clearLog();
        connectAndSettle();
        expectInOrder({"🔑 Auth token expired — attempting refresh...", "🔴 Token refresh failed — session invalid",
                       "⚠️ Stale token detected - logging out..."});
        EXPECT_FALSE(provider->isLoggedIn());
        EXPECT_FALSE(secure.items.contains("auth_token"));
        EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
        EXPECT_EQ(provider->errorMessage(), std::optional<QString>("Login session expired. Please log in again."));
        EXPECT_EQ(provider->savedUsername(), "ana@example.test");
        EXPECT_EQ(provider->savedPassword(), "pw-1");
        EXPECT_EQ(secure.items.value("saved_password"), "pw-1");
        // The count covers the whole test, so the value 1 is the renewed connect at the top and
        // neither round of this loop added to it.
        EXPECT_EQ(host.count("connect"), 1) << "only the renewed connect reached the host";
        connectInfoError.reset();
    }
}

TEST_F(Connect, MissingSessionOrCatalogue) {
    provider->_f.servers.clear();
    connectAndSettle();
    EXPECT_EQ(provider->errorMessage(), std::optional<QString>("VPN server list is empty."));
    // The server list is still empty here, so the session message also shows that the session is
    // checked before the list.
    provider->_f.user.reset();
    connectAndSettle();
    EXPECT_EQ(provider->errorMessage(), std::optional<QString>("Login session missing. Please log in again."));
    EXPECT_TRUE(logged("✗ ERROR: Missing auth token/user"));
    EXPECT_EQ(configFetches(), 0u);
}

TEST_F(Connect, RecoveryGivingUpRetriesTheSameServerOnceThenStops) {
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);

    recoveryGivesUp();
    EXPECT_TRUE(
        logged("🔄 Auto-reconnect same-server failed — trying next server in region (1 attempt only, candidates=1)..."));
    EXPECT_TRUE(logged("🔁 Retrying once with the same selected server (attempt 1/1)"));
    // This stop comes from the guard on the next-server step, which allows one try until a connect
    // succeeds. It is separate from the retry count tested further down.
    recoveryGivesUp();  // again, before the retry has connected
    EXPECT_TRUE(logged("🛑 Auto-reconnect next-server already tried — stopping (user must reconnect manually)"));
    scheduler.advanceUntil([&] { return provider->vpnState() == VpnState::connected; }, 2min, 1ms);
    // One fetch for the first connect and one for the retry; the second giving up added none.
    EXPECT_EQ(configFetches(), 2u);

    // The retry's tunnel never comes up; recovery gives up once more.
    host.script = FakeHost::tunnel(std::nullopt);
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    provider->_f.sameServerRetryCount = 1;  // the retry above counted, nothing connected since
    recoveryGivesUp();
    // The error state is there within the first second and gone after the next, which leaves the
    // provider disconnected with its retry count at 0, ready for a manual connect.
    scheduler.advance(1s);
    EXPECT_TRUE(logged("🛑 Automatic retry limit reached (1/1) — stopping, waiting for manual connect"));
    EXPECT_EQ(provider->errorMessage(), std::optional<QString>("Connect failed. Please try again manually."));
    EXPECT_EQ(provider->vpnState(), VpnState::error);
    scheduler.advance(1s);
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
    EXPECT_EQ(provider->sameServerRetryCount(), 0);
}

TEST_F(Connect, KeptServerIsNotRetriedAutomatically) {
    provider->setPreferredServer("kr-1");
    connectAndSettle();
    recoveryGivesUp();
    EXPECT_TRUE(logged("🛑 Keep-using server reconnect failed — stopping (user must reconnect manually)"));
    // A minute is well beyond the retry delays seen in the other tests, so the single fetch left
    // is the one of the original connect.
    scheduler.advance(1min);
    EXPECT_EQ(configFetches(), 1u);
}

TEST_F(Connect, UserDisconnectNeverReconnectsButAnUnexpectedDropDoes) {
    // With automatic connecting on, the missing retry can only be due to the disconnect having
    // been the user's.
    provider->_f.autoConnect = true;
    connectAndSettle();
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
    // The mark of a manual disconnect is cleared once the disconnect has finished; left set, it
    // would make the drop further down look intended as well.
    EXPECT_FALSE(provider->isManualDisconnect());
    scheduler.advance(1min);
    EXPECT_FALSE(provider->hasReconnectTimer());
    EXPECT_EQ(configFetches(), 1u);

    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    vpn->_setState(VpnState::disconnected);  // dropped, not asked for
    EXPECT_TRUE(provider->hasReconnectTimer());
    EXPECT_EQ(provider->reconnectAttempts(), 1);
    // The two steps bracket the delay of the reconnect: nothing is fetched 4.9 s after the drop,
    // and the third fetch has gone out by 5.1 s.
    scheduler.advance(4900ms);
    EXPECT_EQ(configFetches(), 2u);
    scheduler.advance(200ms);
    EXPECT_EQ(configFetches(), 3u);
}

TEST_F(Connect, FailedConnectSchedulesARetryOnlyWithAutoConnect) {
    host.script = FakeHost::tunnel(std::nullopt);
    for (bool autoConnect : {false, true}) {
        SCOPED_TRACE(autoConnect);
        provider->_f.autoConnect = autoConnect;
        clearLog();
        connectAndSettle();
        EXPECT_TRUE(logged("🛑 Connection failed — will auto-retry with next server")) << dump().toStdString();
        // The line above is logged in both rounds, so the timer is what tells whether a retry will
        // follow.
        EXPECT_EQ(provider->hasAutoReconnectTimer(), autoConnect);
        if (autoConnect) {
            scheduler.advance(3s);
            EXPECT_TRUE(logged("🔁 Retrying once with the same selected server (attempt 1/1)"));
        }
    }
}

TEST_F(Connect, NetworkRestoredRenewsTheSessionAndReconnects) {
    provider->_f.autoConnect = true;
    // The provider handles these events as they are added, so its network flag can be checked
    // right after each one without moving the clock.
    vpn->networkAvailabilityStream().add(false);
    EXPECT_TRUE(provider->isNetworkDown());
    vpn->networkAvailabilityStream().add(true);
    EXPECT_FALSE(provider->isNetworkDown());
    EXPECT_TRUE(logged("📡 Network restored — verifying session and reconnecting..."));
    scheduler.advanceUntil([&] { return provider->vpnState() == VpnState::connected; }, 5min, 1ms);
    // The order matters: the token is renewed first, the server list is loaded with it, and only
    // then does the connect start.
    expectInOrder({"🔑 Token refresh successful", "✓ Server list refreshed (2 servers)",
                   "📡 Session restored — auto-connecting VPN"});
    EXPECT_EQ(provider->accessToken(), std::optional<QString>("acc-2"));
    EXPECT_EQ(provider->vpnState(), VpnState::connected);
}

TEST_F(Connect, ConfigurationIsCachedInTheSecureStoreOnly) {
    connectAndSettle();
    ASSERT_TRUE(secure.items.contains("cached_vpn_config"));
    EXPECT_TRUE(secure.items.value("cached_vpn_config").contains("Y2xpZW50LXByaXZhdGUta2V5LWZvci10ZXN0cy1vbmx5"));
    EXPECT_TRUE(prefs.getInt("cached_vpn_config_ts").has_value());
    // The searched piece is the beginning of the string found in the secure store above, so a
    // cut-off copy among the preferences would be noticed too. The time stamp is what may be kept
    // there.
    for (const QString& key : prefs.keys())
        EXPECT_FALSE(prefs.values.value(key).toString().contains("Y2xpZW50")) << key.toStdString();
}

TEST_F(Connect, DisconnectThenConnectDuringARecoveryGivesOneAttemptOnly) {
    connectAndSettle();
    ASSERT_EQ(vpn->state(), VpnState::connected);
    // The tunnel died and the network is slow to come back: the recovery
    // probes, up to 5 x (4 s + 2 s).
    host.script = [](FakeHost::Tunnel&, async::Duration, FakeHost&) {};
    setInternet(false);
    (void)vpn->_handleEndpointFailure();
    // Seven seconds reach into the recovery, whose probes can last 5 x 6 s = 30 s, so the
    // disconnect below meets it while it is still waiting.
    scheduler.advance(7s);
    ASSERT_TRUE(vpn->_isRecovering);

    ASSERT_TRUE(finish(provider->disconnectVpn()));
    EXPECT_EQ(loggedCount("🛑 Auto-reconnect cancelled — VPN was disconnected meanwhile"), 1);
    host.script = healthyTunnel();
    setInternet(true);
    clearLog();
    const std::size_t connectsBefore = static_cast<std::size_t>(host.count("connect"));
    connectAndSettle();
    // Three minutes outlast the 30 s the cancelled recovery could still have needed, so a second
    // attempt from it would show in the counts below.
    settle(3min);

    EXPECT_EQ(loggedCount("✓ Connection verified!"), 1) << dump().toStdString();
    // Exactly one more connect call: the new connect reached the host, and the cancelled recovery
    // did not add its own.
    EXPECT_EQ(static_cast<std::size_t>(host.count("connect")), connectsBefore + 1);
    EXPECT_EQ(vpn->state(), VpnState::connected);
    EXPECT_FALSE(loggedStartingWith("🔄 Calling onAutoReconnectFailed"));
    EXPECT_FALSE(loggedStartingWith("🔴 Tunnel dead"));
}

// A guard flag belongs to its flow's wish: a Disconnect or a sign-out frees
// it at once, although the stopped flow resumes (and ends) only when its
// own wait is over.
TEST_F(Connect, ConnectAfterSignOutAndSignInIsNotTurnedAwayByTheStoppedOne) {
    provider->_f.isFirstConnectAfterLogin = false;
    // No network: the connect repairs and then checks up to 5 x (3 s + 3 s).
    setInternet(false);
    (void)provider->connectVpn();
    // Eight seconds are past the start of the repair but well within its 5 x 6 s = 30 s of checks,
    // so the connect is still waiting when the user signs out.
    scheduler.advance(8s);
    ASSERT_TRUE(loggedStartingWith("⚠️ Network not available — running repair before connect"))
        << dump().toStdString();
    ASSERT_TRUE(finish(provider->logout()));
    // The guard is free although the stopped connect has not resumed yet. If that flow alone could
    // clear it, the next connect would be ignored as a duplicate.
    EXPECT_FALSE(provider->isConnectInProgress());
    setInternet(true);
    ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QString::fromStdString(loginReply().dump()))));
    clearLog();
    connectAndSettle();
    EXPECT_FALSE(logged("⚠️ Connect already in progress — ignoring duplicate call")) << dump().toStdString();
    EXPECT_EQ(vpn->state(), VpnState::connected);
    EXPECT_EQ(provider->vpnState(), VpnState::connected);
}

// The connect's own network checks stop with it: a Disconnect between two
// of them leaves only the disconnect's own check probing.
TEST_F(Connect, DisconnectEndsTheConnectsNetworkChecksAtOnce) {
    provider->_f.isFirstConnectAfterLogin = false;
    setInternet(false);
    (void)provider->connectVpn();
    ASSERT_TRUE(scheduler.advanceUntil(
        [&] { return loggedStartingWith("⚠️ Network not available — running repair before connect"); }, 30s));
    // Into the pause after the first check of the repair's five.
    scheduler.advance(4s);
    // One target stands for a whole network check, so counting the attempts on it counts the
    // checks and not the single probes.
    const auto probes = [&] {
        return std::count(net.attempts.begin(), net.attempts.end(), QStringLiteral("tcp 127.0.0.1:80"));
    };
    // The network returns before the disconnect, so that the check belonging to the disconnect
    // succeeds in its first round and adds just one attempt.
    setInternet(true);
    const auto before = probes();
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    // A minute is longer than the 30 s the repair's checks could take, so a stopped connect that
    // went on probing would raise the count.
    settle(1min);
    EXPECT_EQ(probes() - before, 1) << "the check after the disconnect, and nothing of the stopped connect";
    EXPECT_FALSE(loggedStartingWith("  After repair: network"));
}

TEST_F(Connect, StoppedNetworkSwitchLeavesNoGuardBehind) {
    connectAndSettle();
    ASSERT_EQ(vpn->state(), VpnState::connected);
    // The old configuration no longer carries traffic, and the service is
    // slow to hand out a new one (each request runs into its limit).
    host.script = [](FakeHost::Tunnel&, async::Duration, FakeHost&) {};
    // Several hanging replies are queued so that the switch keeps running into silence even if it
    // asks again.
    for (int i = 0; i < 4; ++i) {
        FakeHttpReply slow;
        slow.hang = true;
        http.queue("/api/service/server-connect-info", slow);
    }
    const std::size_t fetches = configFetches();
    (void)vpn->_handleNetworkSwitchReconnect();
    // The disconnect has to come while the request is hanging; before that, the switch would not
    // yet be waiting for an answer.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return configFetches() > fetches; }, 1min)) << dump().toStdString();
    ASSERT_TRUE(vpn->_isSwitching);

    ASSERT_TRUE(finish(provider->disconnectVpn()));
    // Both guards are free as soon as the disconnect is done, without waiting for the hanging
    // request to reach its limit.
    EXPECT_FALSE(vpn->_isSwitching);
    EXPECT_FALSE(vpn->_isRecovering);

    // The user's new connect is followed (health checks, recoveries) as
    // any other, while the stopped switch still waits for its answer.
    host.script = healthyTunnel();
    // Replies not used up by the switch would otherwise go to the user's new connect and leave it
    // hanging as well.
    http.queued.clear();
    clearLog();
    connectAndSettle();
    ASSERT_EQ(vpn->state(), VpnState::connected) << dump().toStdString();
    EXPECT_FALSE(vpn->_isSwitching);
    EXPECT_FALSE(vpn->_isRecovering);
    (void)vpn->_handleEndpointFailure();
    // The clock is not advanced before this check, so the recovery must begin at once. A guard
    // left over from the stopped switch would have turned it away and this line would be missing.
    EXPECT_TRUE(logged("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting...")) << dump().toStdString();
}

}  // namespace
