// Disconnect, the teardown variants, repair, shutdown and disposal.

#include "tests/sim/vpn_service_fixture.h"

using TeardownTest = EngineTest;

// The host still gets its disconnect call, in case a tunnel is up that the engine does not know
// of, but no disconnecting state is published. The network check starts after disconnect() has
// returned, hence the extra second before the log is compared.
TEST_F(TeardownTest, DisconnectWhileDisconnectedStillStopsTheTunnel) {
    setInternet(true);
    ASSERT_TRUE(finish(svc->disconnect()));
    EXPECT_EQ(host.count("disconnect"), 1);
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::disconnected}));
    scheduler.advance(1s);
    EXPECT_EQ(messages(), (std::vector<QString>{"✓ Disconnected — tunnel stopped",
                                                "🔄 Verifying network restoration in background...",
                                                "✓ Network fully restored"}));
}

TEST_F(TeardownTest, DisconnectWhileConnectedDropsConfigCallbacksAndTimers) {
    // Puts the engine into the state directly, without a connect on the host; the event this
    // publishes is then dropped, so that `states` holds only what disconnect() sends.
    svc->_setState(VpnState::connected);
    states.clear();
    // Config, callback, stats and timer are all given a live value first; otherwise the checks
    // below would pass without anything having been reset.
    svc->_config = VpnConfig(VpnConfig::Fields{});
    svc->_onConfigUpdated = [](const VpnConfig&) {};
    svc->_stats = VpnStats{scheduler.wallNow(), 5, 6};
    svc->_startStatsPolling();
    // A host error must not stop the local cleanup: it is logged, and the engine still ends up
    // disconnected.
    host.answers["disconnect"] = FakeHost::Answer::error("E", "stop failed");
    ASSERT_TRUE(finish(svc->disconnect()));
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::disconnecting, VpnState::disconnected}));
    EXPECT_FALSE(svc->config().has_value());
    EXPECT_FALSE(svc->_onConfigUpdated);
    EXPECT_EQ(svc->stats(), VpnStats::zero);
    EXPECT_FALSE(svc->_statsTimer.isActive());
    expectInOrder({"Disconnecting — full teardown in progress", "  ⚠️ Error during disconnect: PlatformException(E, stop failed, null)",
                   "✓ Disconnected — tunnel stopped"});
}

// No endpoint is reachable, so all five checks fail. The repair goes out once, after check 2, and
// not again for checks 3 to 5.
TEST_F(TeardownTest, NetworkCheckAfterDisconnectRepairsAfterTheSecondFailure) {
    ASSERT_TRUE(finish(svc->_verifyNetworkAfterDisconnect()));
    EXPECT_EQ(host.count("repairNetwork"), 1);
    const auto m = messages();
    // Only the first four lines are compared as a block, since the repair adds lines of its own
    // after them.
    EXPECT_EQ(std::vector<QString>(m.begin(), m.begin() + 4),
              (std::vector<QString>{"🔄 Verifying network restoration in background...",
                                    "  Network not yet restored (check 1/5)...",
                                    "  Network not yet restored (check 2/5)...",
                                    "  Running repairNetwork to help recovery..."}));
    EXPECT_EQ(m.back(), QStringLiteral("⚠️ Network may still be recovering"));
    EXPECT_EQ(loggedCount("  Network not yet restored (check 5/5)..."), 1);
}

TEST_F(TeardownTest, OverlappingTeardownsSendOneDisconnect) {
    // Keeps the first teardown waiting for one second, long enough for the second to start in the
    // middle of it.
    host.answers["disconnect"] = FakeHost::Answer::builtIn(1s);
    bool firstDone = false;
    auto first = async::run([&]() -> async::Task<> {
        co_await svc->_teardownTunnel();
        firstDone = true;
    });
    scheduler.advance(10ms);
    // The flag is static, so it is shared by all engines and outlives each of them; the fixture's
    // SetUp clears it for that reason.
    ASSERT_TRUE(VpnService::_isTearingDown);
    // Set while the first teardown is already waiting, so the zero checked below must come from a
    // reset made after the overlap began.
    svc->_stats = VpnStats{std::nullopt, 9, 9};
    ASSERT_TRUE(finish(svc->_teardownTunnel()));
    EXPECT_TRUE(firstDone);
    EXPECT_FALSE(VpnService::_isTearingDown);
    // The second caller waits for the first and does not send a disconnect of its own.
    EXPECT_EQ(host.count("disconnect"), 1);
    EXPECT_EQ(svc->stats(), VpnStats::zero);
    EXPECT_EQ(messages(), (std::vector<QString>{"⏳ _teardownTunnel already in progress — waiting",
                                                "⏳ Previous teardown finished after 1000ms"}));
}

// The wait for another teardown is bounded, so a host that never answers cannot block later
// callers for good. The one that gives up leaves the flag alone, because it belongs to the
// teardown still running.
TEST_F(TeardownTest, TeardownThatWaitsOnAHungOneGivesUpAfterFifteenSeconds) {
    host.answers["disconnect"] = FakeHost::Answer::never();
    auto first = svc->_teardownTunnel();
    // Lets the first teardown reach its host call, so that the flag is set before the second one
    // starts.
    scheduler.runUntilIdle();
    ASSERT_TRUE(finish(svc->_teardownTunnel()));
    EXPECT_EQ(took, 15s);
    EXPECT_TRUE(VpnService::_isTearingDown);  // the first is still stuck in its await
    EXPECT_TRUE(logged("⏳ Previous teardown finished after 15000ms"));
    // Answering the held call lets the first teardown run on and clear the flag itself.
    host.releaseHeld();
    scheduler.runUntilIdle();
    EXPECT_FALSE(VpnService::_isTearingDown);
}

// Despite the host's prompt answer, the call takes the whole 500 ms. The second half covers the
// disconnected state: no host call, no wait message, but the stats are still reset.
TEST_F(TeardownTest, TeardownWithWaitRunsItsFullHalfSecondBetweenAttempts) {
    svc->_setState(VpnState::verifying);
    ASSERT_TRUE(finish(svc->_teardownWithWait()));
    EXPECT_EQ(took, 500ms);
    EXPECT_EQ(messages(), (std::vector<QString>{"🧹 Teardown complete (waited 500ms)"}));

    svc->_setState(VpnState::disconnected);
    lines.clear();
    svc->_stats = VpnStats{std::nullopt, 1, 1};
    ASSERT_TRUE(finish(svc->_teardownWithWait()));
    // Still the one call from the first half.
    EXPECT_EQ(host.count("disconnect"), 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(svc->stats(), VpnStats::zero);
}

// Unlike _teardownWithWait, this sends the disconnect even though the engine is in its initial
// disconnected state.
TEST_F(TeardownTest, QuickTeardownWaitsThreeHundredMilliseconds) {
    svc->_stats = VpnStats{std::nullopt, 1, 1};
    ASSERT_TRUE(finish(svc->_teardownTunnelQuick()));
    EXPECT_EQ(took, 300ms);
    EXPECT_EQ(host.count("disconnect"), 1);
    EXPECT_EQ(svc->stats(), VpnStats::zero);
}

TEST_F(TeardownTest, RepairNetworkAnswers) {
    // No answer is set up for the method, so the host reports it as missing; the exception is
    // logged and becomes false.
    EXPECT_EQ(finish(svc->repairNetwork()), false);
    host.answers["repairNetwork"] = FakeHost::Answer::with(true);
    EXPECT_EQ(finish(svc->repairNetwork()), true);
    // A null reply is not an error: it is logged as a result, yet it counts as false.
    host.answers["repairNetwork"] = FakeHost::Answer::with(channels::Value());
    EXPECT_EQ(finish(svc->repairNetwork()), false);
    EXPECT_EQ(messages(),
              (std::vector<QString>{"Running network repair...",
                                    "Network repair failed: MissingPluginException(No implementation found for method "
                                    "repairNetwork on channel diz.ezidozi.zid/vpn)",
                                    "Running network repair...", "Network repair result: true",
                                    "Running network repair...", "Network repair result: null"}));
}

TEST_F(TeardownTest, ShutdownWhileDisconnectedSendsNothingAndClosesTheStreams) {
    // Shutdown checks the network even when there was nothing to disconnect; with the first target
    // reachable, that check ends at once in 5 ms.
    setInternet(true);
    ASSERT_TRUE(finish(svc->shutdown()));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(svc->stateStream().isClosed());
    EXPECT_TRUE(svc->statsStream().isClosed());
    EXPECT_TRUE(svc->logStream().isClosed());
    EXPECT_TRUE(svc->networkAvailabilityStream().isClosed());
    // The list ends at step 4b because the streams close before the final line is written.
    EXPECT_EQ(messages(), (std::vector<QString>{"🛑 Shutdown START — state=disconnected",
                                                "🛑 Shutdown step 1/4: stopStatsPolling = 0ms",
                                                "🛑 Shutdown step 2/4: stopNetworkMonitoring = 0ms",
                                                "🛑 Shutdown step 3/4: disconnect — skipped (not active)",
                                                "🛑 Shutdown step 4a/4: forceCleanup — skipped",
                                                "✅ Shutdown — network confirmed",
                                                "🛑 Shutdown step 4b/4: network verify = 5ms"}));
}

// Shutdown has to end even with a hung host, or the application could not exit. The failed network
// check does not stop it either.
TEST_F(TeardownTest, ShutdownGoesOnWhenTheHostNeverAnswersDisconnect) {
    svc->_setState(VpnState::connected);
    states.clear();
    host.answers["disconnect"] = FakeHost::Answer::never();
    std::vector<QString> file;
    ASSERT_TRUE(finish(svc->shutdown()));
    // 15 s for the disconnect plus 4 * 2 s for the three port 80 targets and the DNS port gives 23
    // s, the total expected in the log file below. The lookup adds nothing, as it is skipped when
    // the DNS port fails.
    EXPECT_EQ(took, 15s + 4 * 2s);  // the limit, then four failed connects of the probe
    // The disconnected state is never published, since the host did not confirm the stop within
    // the limit.
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::disconnecting}));
    expectInOrder({"🛑 Shutdown START — state=connected", "🛑 Shutdown — disconnecting VPN before exit...",
                   "⚠️ Shutdown disconnect timed out (15s)", "🛑 Shutdown step 3/4: disconnect = 15000ms",
                   "⚠️ Shutdown — network not confirmed (proceeding anyway)",
                   "🛑 Shutdown step 4b/4: network verify = 8000ms"});
    // The last line is written after the streams closed: console and file only.
    QFile f(logDir.filePath("koruvpn_debug.log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(f.readAll()).contains(QStringLiteral("🛑 Shutdown COMPLETE — total = 23000ms (23.000s)\n")));
}

// Disposal only releases the engine's own resources: it does not stop the tunnel and leaves the
// state as it was. TearDown disposes the same engine again, so a second call must do no harm.
TEST_F(TeardownTest, DisposeClosesStreamsAndSendsNothing) {
    svc->_setState(VpnState::connected);
    svc->_startStatsPolling();
    svc->dispose();
    // Polling was running, so a timer that survived disposal would have a full minute to show up
    // as a host call.
    scheduler.advance(60s);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(svc->stateStream().isClosed());
    EXPECT_EQ(svc->state(), VpnState::connected);
    // A call made after disposal has to finish with false and not hang.
    EXPECT_EQ(finish(svc->closeWindow()), false);
}
