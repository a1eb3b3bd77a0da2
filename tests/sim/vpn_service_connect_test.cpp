// The connect sequence: entry checks, phases and their numbering, the budget,
// the failure clean-up and the UDP failure cache.

#include "tests/sim/vpn_service_fixture.h"

using ConnectTest = EngineTest;

namespace {
// Runs the whole connect() sequence on a fake network and host: entry checks, clean-up of an
// earlier tunnel, the network survey, the UDP and TCP phases, and the restoring of the network
// after failure. Which phases are planned follows from the connection kind and the IPv6 probe, so
// the tests set those before calling connect(). Elapsed times are exact because the clock is
// virtual. The last tests cover the cache of UDP failures, stored per network and server for one
// day, which is this constant in milliseconds: 24 × 3600 × 1000.
constexpr qint64 kDay = 86'400'000;
}

// Starts from a wired network with working internet and no IPv6, which gives a plan of a single
// UDP IPv4 phase. Tests that need more phases switch to WiFi, which adds TCP 443, and call
// giveIpv6().
class ConnectSequenceTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        connectivity.current = {ConnectivityKind::ethernet};
        setInternet(true);
    }
    // Makes the IPv6 probe answer yes.
    void giveIpv6() {
        // The probe needs an interface with an IPv6 address, a lookup that yields one, and a
        // reachable endpoint at that address. Lookup and connection run one after the other, so
        // their delays add up.
        net.interfaceList = {{"eth0", {"2a01:4f8::10"}}};
        FakeNetProbe::Lookup l;
        l.addresses = {QHostAddress(QStringLiteral("::1"))};
        net.lookupsIpv6[QStringLiteral("127.0.0.1")] = l;
        net.setReachable(QStringLiteral("::1"), 443);
    }
    // The callback keeps the bare pointer, and the engine holds on to the callback after a
    // successful connect. The vector must therefore outlive any further configuration update.
    VpnConnectOptions options(std::vector<VpnConfig>* updates = nullptr) {
        VpnConnectOptions o;
        o.maxAutoReconnect = 1;
        if (updates) o.onConfigUpdated = [updates](const VpnConfig& c) { updates->push_back(c); };
        return o;
    }
};

// Connected and disconnecting engines return false silently; the three states of a connect in
// progress also log a warning. In none of them is the host called.
TEST_F(ConnectSequenceTest, EntryChecksTurnAwayBusyEngines) {
    svc->_setState(VpnState::connected);
    // Drops the connected event just sent, so the list below proves that connect() itself sent no
    // state.
    states.clear();
    EXPECT_EQ(finish(svc->connect(testConfig())), false);
    svc->_setState(VpnState::disconnecting);
    EXPECT_EQ(finish(svc->connect(testConfig())), false);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::disconnecting}));
    EXPECT_TRUE(host.calls.empty());

    for (VpnState s : {VpnState::connecting, VpnState::verifying, VpnState::authPending}) {
        // Writes the field directly, which sets the starting state without sending an event.
        svc->_state = s;
        EXPECT_EQ(finish(svc->connect(testConfig())), false);
        EXPECT_TRUE(logged("⚠️ connect() called while already in " + toString(s) + " — ignored"));
    }
}

// The configured host name is replaced by serverIp before the phase starts, so the log, the
// reported configuration and the stored one carry the address.
TEST_F(ConnectSequenceTest, WiredWithoutIpv6RunsOnlyTheIpv4Phase) {
    host.script = FakeHost::tunnel(0s, {{3s, 4096}});
    std::vector<VpnConfig> updates;
    VpnConfig::Fields f;
    f.serverHost = "vpn.example.net";
    f.serverIp = "203.0.113.9";
    EXPECT_EQ(finish(svc->connect(testConfig(f), options(&updates))), true);
    expectInOrder({"📶 Network: mobile data", "📶 IPv6 support: no (skipping UDP IPv6, starting with IPv4)",
                   "📋 UDP fail cache loaded: 0 entries", "📡 [1/1] UDP IPv4: 203.0.113.9:51820...",
                   "Connecting to 203.0.113.9:51820 (id=kr-1)", "✓ Connection verified!", "✅ UDP IPv4 connected (3s)"});
    EXPECT_FALSE(loggedStartingWith("📡 [2/"));
    EXPECT_EQ(host.count("connect"), 1);
    // Needed before back(), which is undefined on an empty vector.
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().serverHost(), QStringLiteral("203.0.113.9"));
    EXPECT_TRUE(updates.back().useDirectUdp());
    EXPECT_EQ(svc->config()->serverHost(), QStringLiteral("203.0.113.9"));
    EXPECT_EQ(svc->state(), VpnState::connected);
    EXPECT_TRUE(svc->_onConfigUpdated);  // kept for recovery
    EXPECT_EQ(svc->_maxAutoReconnect, 1);
}

// A failed phase costs 12 s of verification and 0.55 s of teardown: the second ends at 12 + 0.55 +
// 12 = 24.55 s and the third at 37.1 s, logged as 24 s and 37 s. The UDP failure is recorded once,
// after the IPv4 phase.
TEST_F(ConnectSequenceTest, AllThreePhasesFailThenTheNetworkIsRestored) {
    connectivity.current = {ConnectivityKind::wifi};
    wifi.name = "Home";
    giveIpv6();
    // Without internet the restore checks at the end fail too, which leads to repairNetwork and
    // the five restore attempts.
    setInternet(false);
    VpnConfig::Fields f;
    f.serverIpv6 = "2001:db8::5";
    EXPECT_EQ(finish(svc->connect(testConfig(f), options())), false);
    expectInOrder({"📶 Network: WiFi", "📶 IPv6 support: yes (will try UDP IPv6 first)",
                   "📡 [1/3] UDP IPv6: [2001:db8::5]:51820...", "⚠️ UDP IPv6 failed (elapsed: 12s)",
                   "🧹 Teardown complete (waited 500ms)", "📡 [2/3] UDP IPv4: 203.0.113.5:51820...",
                   "⚠️ UDP IPv4 failed (elapsed: 24s)", "📝 UDP fail recorded: kr-1 on wifi:Home",
                   "📡 [3/3] TCP 443 direct: 203.0.113.5:443...",
                   "About to call native connect method... (mode: TCP 203.0.113.5:443, setupTimeout=25s, verifyTimeout=34s)",
                   "⚠️ TCP 443 direct failed (elapsed: 37s)", "🧹 Final cleanup (total so far: 37s)...",
                   "Restoring original network...", "⚠️ Network still not working — running repairNetwork",
                   "  Restore attempt 1/5: still down", "  Restore attempt 5/5: still down",
                   "⚠️ Original network may not be fully restored"});
    EXPECT_TRUE(loggedStartingWith("✗ Connection failed after all attempts (total: 37."));
    EXPECT_TRUE(loggedStartingWith("✅ State reset to disconnected, network not confirmed (total: "));
    EXPECT_EQ(states.back(), VpnState::disconnected);
    // Error is sent just before the final disconnected, so listeners see the failure before the
    // engine goes idle.
    EXPECT_EQ(states[states.size() - 2], VpnState::error);
    EXPECT_FALSE(svc->config().has_value());
    // Failure drops the callback and the configuration, while success keeps the callback for
    // recovery.
    EXPECT_FALSE(svc->_onConfigUpdated);
    // The restore attempts repeat the check, not the repair.
    EXPECT_EQ(host.count("repairNetwork"), 1);
    EXPECT_EQ(prefs.getStringList("udp_fail_cache")->size(), 1);
    EXPECT_TRUE(prefs.getStringList("udp_fail_cache")->first().startsWith("wifi:Home|kr-1|"));
}

// The totals add up from 12 s of verification, 0.55 s of teardown and 5 ms for the network check
// that succeeds at once. On a wired network no TCP phase follows.
TEST_F(ConnectSequenceTest, FailedConnectWithWorkingNetworkEndsQuickly) {
    EXPECT_EQ(finish(svc->connect(testConfig(), options())), false);
    expectInOrder({"⚠️ UDP IPv4 failed (elapsed: 12s)", "✗ Connection failed after all attempts (total: 12.550s)",
                   "🧹 Final cleanup (total so far: 12s)...", "Original network restored",
                   "✅ State reset to disconnected, network OK (total: 12.555s)"});
    EXPECT_FALSE(loggedStartingWith("📡 [2/"));
}

// The first phase ends at 3.9 + 5.5 + 2 + 24.9 + 12 = 48.3 s. What is left is too short for a full
// 12 s UDP phase, yet enough for TCP, whose verification is cut to 10 s.
TEST_F(ConnectSequenceTest, WhenTenToTwelveSecondsRemainTheIpv4PhaseIsSkipped) {
    connectivity.current = {ConnectivityKind::wifi};
    giveIpv6();
    // The IPv6 probe takes 3.9 s of the budget; the IPv6 phase's first
    // connect is refused at 5.5 s, retried 2 s later and accepted at 24.9 s.
    net.lookupsIpv6[QStringLiteral("127.0.0.1")].delay = 1950ms;
    net.endpoints[FakeNetProbe::key("::1", 443)].delay = 1950ms;
    host.queue("connect", FakeHost::Answer::refuse(5500ms));
    // Just under the 25 s set-up limit, which applies to a single native call: refusal, wait and
    // this call together take longer.
    host.queue("connect", FakeHost::Answer::builtIn(24900ms));
    VpnConfig::Fields f;
    f.serverIpv6 = "2001:db8::5";
    EXPECT_EQ(finish(svc->connect(testConfig(f), options())), false);
    // A skipped phase uses up no number, so TCP is logged as 2 of 3.
    expectInOrder({"📡 [1/3] UDP IPv6: [2001:db8::5]:51820...", "⚠️ UDP IPv6 failed (elapsed: 48s)",
                   "📡 [2/3] TCP 443 direct: 203.0.113.5:443...",
                   "About to call native connect method... (mode: TCP 203.0.113.5:443, setupTimeout=25s, verifyTimeout=10s)"});
    EXPECT_FALSE(loggedStartingWith("📡 [2/3] UDP IPv4"));
    // The cache entry stands for a failed UDP IPv4 phase; a failed IPv6 phase alone must not
    // create one.
    EXPECT_FALSE(loggedStartingWith("📝 UDP fail recorded"));
}

TEST_F(ConnectSequenceTest, FirstConnectSkipsWaitingAndCleaning) {
    // The flag belongs to the class, not to one engine. Together with the error state it would
    // make a later connect wait and clean up, so this test shows that isFirstConnect overrides
    // both.
    VpnService::_isTearingDown = true;
    svc->_setState(VpnState::error);
    auto o = options();
    o.isFirstConnect = true;
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    EXPECT_EQ(finish(svc->connect(testConfig(), o)), true);
    const auto m = messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], QStringLiteral("⚡ First connect — skipping pre-connect cleanup (speed priority)"));
    EXPECT_TRUE(logged("⚡ First connect phase 1 — skipping preCleanup (speed priority)"));
    EXPECT_FALSE(loggedStartingWith("⏳"));
    // now() minus took is the moment connect() was called, so the native call went out with no
    // virtual time spent before it.
    EXPECT_EQ(host.callsTo("connect")[0].at, scheduler.now() - took);  // nothing before the first connect
}

// The flag is never cleared here, so the wait ends by its 3 s limit and the connect goes on
// regardless.
TEST_F(ConnectSequenceTest, LaterConnectWaitsForTeardownAndCleansUpAfterAnError) {
    VpnService::_isTearingDown = true;
    svc->_setState(VpnState::error);
    setInternet(false);
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    // The result is kept pending so that the network can be brought back halfway through the
    // clean-up.
    auto pending = svc->connect(testConfig(), options());
    scheduler.advance(3100ms);
    EXPECT_EQ(host.count("disconnect"), 1);  // the pre-connect clean-up started after 3 s
    // The clean-up has already met a dead network, so repairNetwork still runs once; from here on
    // the connect can go through.
    setInternet(true);
    EXPECT_EQ(finish(std::move(pending)), true);
    expectInOrder({"⏳ Previous teardown still in progress — waiting before new connect",
                   "⏳ Waited 3000ms for previous teardown",
                   "🧹 Pre-connect cleanup — tearing down any leftover tunnel...", "Restoring original network...",
                   "⚠️ Original network not restored after pre-connect cleanup — running repairNetwork",
                   "📶 Network: mobile data"});
    EXPECT_EQ(host.count("repairNetwork"), 1);
}

// An exception from the survey must not escape connect(): it takes the same final clean-up as
// failed phases and returns false before any native call.
TEST_F(ConnectSequenceTest, AFailingNetworkSurveyStillEndsDisconnected) {
    connectivity.failing = true;
    EXPECT_EQ(finish(svc->connect(testConfig(), options())), false);
    expectInOrder({"🔴 connect() exception: connectivity monitor unavailable", "🧹 Final cleanup (total so far: 0s)...",
                   "✅ State reset to disconnected, network OK (total: 0.005s)"});
    EXPECT_EQ(svc->state(), VpnState::disconnected);
    EXPECT_EQ(host.count("connect"), 0);

    // The same engine must accept a new connect, so the exception may leave no busy state behind.
    connectivity.failing = false;
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    EXPECT_EQ(finish(svc->connect(testConfig(), options())), true);
}

// An entry is good up to and including 86,400,000 ms of age. One millisecond later the lookup
// misses and also removes the entry, hence the expected size of 0.
TEST_F(ConnectTest, UdpFailCacheIsValidForExactlyOneDay) {
    svc->_currentNetworkId = "wifi:Home";
    const qint64 now = scheduler.wallMillis();
    struct Case {
        qint64 age;
        bool hit;
    };
    for (const Case c : {Case{kDay, true}, Case{kDay + 1, false}, Case{0, true}}) {
        svc->_udpFailCache = {{QStringLiteral("wifi:Home|kr-1"), now - c.age}};
        EXPECT_EQ(svc->_hasUdpFailCache("kr-1"), c.hit) << c.age;
        EXPECT_EQ(svc->_udpFailCache.size(), c.hit ? 1u : 0u);
    }
    // The last case left a fresh entry in the cache, so these two misses come from the key: first
    // another server, then another network.
    EXPECT_FALSE(svc->_hasUdpFailCache("kr-2"));
    svc->_currentNetworkId = "ethernet";
    EXPECT_FALSE(svc->_hasUdpFailCache("kr-1"));
}

TEST_F(ConnectTest, UdpFailCacheLoadAndRecord) {
    const qint64 now = scheduler.wallMillis();
    // Only the first entry survives loading. The others have two parts, an age of exactly one day,
    // a time that is not a number, and four parts. Loading is stricter than the lookup, which
    // still accepts an age of exactly one day.
    prefs.setStringList("udp_fail_cache",
                        {QStringLiteral("wifi:Home|kr-1|%1").arg(now - 1000), QStringLiteral("wifi:Home|kr-2"),
                         QStringLiteral("mobile|kr-3|%1").arg(now - kDay), QStringLiteral("ethernet|kr-4|soon"),
                         QStringLiteral("a|b|c|%1").arg(now)});
    ASSERT_TRUE(finish(svc->_loadUdpFailCache()));
    EXPECT_EQ(svc->_udpFailCache, (std::map<QString, qint64>{{"wifi:Home|kr-1", now - 1000}}));
    EXPECT_EQ(messages(), (std::vector<QString>{"📋 UDP fail cache loaded: 1 entries"}));

    svc->_currentNetworkId = "ethernet";
    // Moves the clock so that the new entry's time differs from the times already stored.
    scheduler.advance(5s);
    svc->_recordUdpFail("kr-9");
    // Recording writes the whole cache back: the loaded entry is kept, the rejected ones are gone,
    // and the order is that of the sorted map keys.
    EXPECT_EQ(*prefs.getStringList("udp_fail_cache"),
              (QStringList{QStringLiteral("ethernet|kr-9|%1").arg(now + 5000),
                           QStringLiteral("wifi:Home|kr-1|%1").arg(now - 1000)}));
    EXPECT_TRUE(logged("📝 UDP fail recorded: kr-9 on ethernet"));
}

TEST_F(ConnectSequenceTest, ACacheHitIsReportedAndChangesNothing) {
    connectivity.current = {ConnectivityKind::ethernet};
    // A one-minute-old failure for this very network and server, so the lookup is bound to hit.
    prefs.setStringList("udp_fail_cache", {QStringLiteral("ethernet|kr-1|%1").arg(scheduler.wallMillis() - 60000)});
    host.script = FakeHost::tunnel(0s, {{2s, 4096}});
    EXPECT_EQ(finish(svc->connect(testConfig(), options())), true);
    expectInOrder({"📋 UDP fail cache loaded: 1 entries", "📋 UDP fail cache hit for kr-1 on ethernet — still trying full 12s per phase"});
    EXPECT_TRUE(logged("📡 [1/1] UDP IPv4: 203.0.113.5:51820..."));
}
