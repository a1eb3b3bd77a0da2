// The user's wish over work in flight, swept: each long flow of the engine
// and the state holder runs on fakes that answer on the scheduler after a
// delay, so that every co_await really suspends; each user action is injected
// at each distinct suspension point the flow reaches, time runs on to quiet,
// and the outcomes the user is owed are checked.

#include <set>

#include "tests/sim/vpn_provider_fixture.h"

namespace {

constexpr auto kQuiet = 3min;
constexpr auto kFlowLimit = 5min;
constexpr auto kShutdownLimit = 25s;  // the main screen's limit on the exit path

enum class Action { disconnect, signOut, connect, quit };

const char* actionName(Action a) {
    switch (a) {
        case Action::disconnect:
            return "Disconnect";
        case Action::signOut:
            return "sign-out";
        case Action::connect:
            return "Connect";
        case Action::quit:
            return "quit";
    }
    return "?";
}

// Which tunnels carry traffic: by address family, endpoint port and how many
// "connect" calls the host has had.
using TunnelPolicy = std::function<bool(bool ipv6, int port, int connects)>;

// One run of the real state holder and engine over the fakes.
class Bed : public ProviderTest {
public:
    void TestBody() override {}
    using ProviderTest::connectivity;
    using ProviderTest::dump;
    using ProviderTest::finish;
    using ProviderTest::host;
    using ProviderTest::http;
    using ProviderTest::lines;
    using ProviderTest::loginReply;
    using ProviderTest::make;
    using ProviderTest::messages;
    using ProviderTest::provider;
    using ProviderTest::scheduler;
    using ProviderTest::secure;
    using ProviderTest::setInternet;
    using ProviderTest::settle;
    using ProviderTest::sleep;
    using ProviderTest::TearDown;
    using ProviderTest::vpn;
    using ProviderTest::wifi;

    TunnelPolicy works = [](bool, int, int) { return true; };
    bool healed = false;  // every tunnel works from now on
    std::vector<VpnState> engineStates;
    std::vector<VpnState> providerStates;
    async::Broadcast<VpnState>::Subscription engineStateSub;
    VpnProvider::Subscription providerSub;
    bool taskDone = false;
    async::Timer internetTimer;
    QTemporaryDir memoryDir{QStringLiteral("/dev/shm/koruvpn-sweep-XXXXXX")};

    void SetUp() override {
        ProviderTest::SetUp();
        // The sweep reads the log from the stream; a file written for each of
        // its thousands of runs would only cost time, and so would the server
        // cache's flushes to disk.
        vpn->_options.logDirectory = dir.filePath(QStringLiteral("no-such-directory"));
        if (memoryDir.isValid())
            storage = std::make_unique<ServerStorageService>(scheduler, memoryDir.path(), [](const QString&) {});
        host.delay = 3ms;
        secure.delay = 2ms;
        host.answers["updateEndpointPort"] = FakeHost::Answer::with(true);
        connectivity.current = {ConnectivityKind::ethernet};
        // Usable IPv6, so that connects and reconnects have their IPv6 phase.
        net.interfaceList = {NetInterface{QStringLiteral("eth0"), {QStringLiteral("2a01:4f8::10")}}};
        net.lookupsIpv6[settings.apiHostName()].addresses = {QHostAddress(QStringLiteral("::1"))};
        net.setReachable(QStringLiteral("::1"), 443);
        host.script = [this](FakeHost::Tunnel& t, async::Duration sinceUp, FakeHost& h) {
            if (!healed && !works(t.config.find("2001:db8") != std::string::npos, endpointPort(t), h.count("connect")))
                return;
            healthyTunnel()(t, sinceUp, h);
        };
        http.handler = [this](const HttpRequest& r) {
            if (r.url.path() != u"/api/service/server-connect-info") return serve(r);
            Json info = connectInfo(QStringLiteral("kr-1"));
            info["server"]["ipv6_address"] = "2001:db8::5";
            info["wg_config"]["fallback_ports"] = {51820, 8443};
            return FakeHttpReply::json(QByteArray::fromStdString(info.dump()));
        };
        engineStateSub = vpn->stateStream().subscribe([this](VpnState s) { engineStates.push_back(s); });
    }

    // What the screen shows, as it changes (a notification that changes
    // nothing shown is no new state).
    void watchProvider() {
        providerSub = provider->addListener([this] {
            if (providerStates.empty() || providerStates.back() != provider->vpnState())
                providerStates.push_back(provider->vpnState());
        });
    }
    void makeSignedIn() {
        signIn();
        watchProvider();
        provider->_f.isFirstConnectAfterLogin = false;
    }
    void makeConnected() {
        makeSignedIn();
        ASSERT_TRUE(finish(provider->connectVpn()));
        settle(5s);
        ASSERT_EQ(vpn->state(), VpnState::connected) << dump().toStdString();
    }
    // Starts a task of the holder; `taskDone` tells when it has ended.
    template <typename T>
    void launch(async::Task<T> task) {
        auto driver = [](async::Task<T> t, bool* done) -> async::Task<> {
            co_await std::move(t);
            *done = true;
        };
        (void)driver(std::move(task), &taskDone);
    }

    int endpointPort(const FakeHost::Tunnel& t) const {
        for (auto it = host.calls.rbegin(); it != host.calls.rend(); ++it) {
            if (it->method == "connect") break;
            if (it->method == "updateEndpointPort") return static_cast<int>(it->arguments["port"].asInt());
        }
        const auto at = t.config.find("Endpoint = ");
        if (at == std::string::npos) return 0;
        const auto colon = t.config.find_first_of("\n", at);
        const std::string endpoint = t.config.substr(at, colon - at);
        return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
    }

    struct Signature {
        std::size_t lines, hostCalls, httpSent;
        int secureOps;
        VpnState engine, holder;
        bool operator==(const Signature&) const = default;
    };
    Signature signature() const {
        return {lines.size(),      host.calls.size(), http.sent.size(),
                secure.operations, vpn->state(),      provider->vpnState()};
    }
};

struct Scenario {
    const char* id;
    const char* name;
    bool connectionFlow;  // runs on the connection's wish (else on the session's)
    std::function<void(Bed&)> prepare;
    std::function<void(Bed&)> start;
    std::function<bool(Bed&)> done;
};

bool connectionIdle(Bed& b) {
    return b.vpn->intent().idle();
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all{
        {"ConnectThroughTheIpv6Phase", "connect, IPv6 phase failing, IPv4 phase connecting", true,
         [](Bed& b) {
             b.works = [](bool ipv6, int, int) { return !ipv6; };
             b.makeSignedIn();
         },
         [](Bed& b) { (void)b.provider->connectVpn(); }, connectionIdle},
        {"ConnectWithTokenRenewal", "connect whose configuration fetch needs a renewed token", true,
         [](Bed& b) {
             b.makeSignedIn();
             b.http.queue(QStringLiteral("/api/service/server-connect-info"),
                          FakeHttpReply::json(R"({"detail":"STALE_LOGIN_TOKEN"})", 401));
         },
         [](Bed& b) { (void)b.provider->connectVpn(); }, connectionIdle},
        {"RecoveryProbesAndFallbackPort", "recovery probing the network, then a fallback port", true,
         [](Bed& b) {
             b.makeConnected();
             b.works = [](bool ipv6, int port, int) { return !ipv6 && port == 8443; };
             b.setInternet(false);
             // Comes back during the probe window.
             b.internetTimer = b.scheduler.singleShot(15s, [&b] { b.setInternet(true); });
         },
         [](Bed& b) { (void)b.vpn->_handleEndpointFailure(); }, connectionIdle},
        {"RecoveryGivingUpToServerRetry", "recovery giving up and handing over to the next-server retry", true,
         [](Bed& b) {
             b.makeConnected();
             b.works = [](bool, int, int) { return false; };
         },
         [](Bed& b) { (void)b.vpn->_handleEndpointFailure(); }, connectionIdle},
        {"ReconnectAfterTheTunnelWasLost", "the tunnel gone on the host under a connected engine, brought back", true,
         [](Bed& b) { b.makeConnected(); }, [](Bed& b) { (void)b.vpn->_reconnectAfterHostLoss(); }, connectionIdle},
        {"ReconnectWhileTheServiceIsAway", "the tunnel gone with its service, brought back once it answers", true,
         [](Bed& b) {
             b.makeConnected();
             for (int i = 0; i < 3; ++i)
                 b.host.queue("connect",
                              FakeHost::Answer::error("tunnel_service_not_running", "koruvpn-tunneld is not running"));
         },
         [](Bed& b) { (void)b.vpn->_reconnectAfterHostLoss(); }, connectionIdle},
        {"NetworkSwitchReconnect", "network switch reconnect with a new configuration", true,
         [](Bed& b) {
             b.makeConnected();
             // The old configuration's attempts fail; the one with the new
             // configuration (the fourth connect from here) carries traffic.
             const int from = b.host.count("connect");
             b.works = [from](bool ipv6, int, int connects) { return !ipv6 && connects >= from + 3; };
         },
         [](Bed& b) { (void)b.vpn->_handleNetworkSwitchReconnect(); }, connectionIdle},
        {"CheckAfterSleep", "the check on waking after two hours asleep, on the same network", true,
         [](Bed& b) {
             b.makeConnected();
             b.sleep.sleep();
             b.scheduler.setWallNow(b.scheduler.wallNow() + 2h);
         },
         [](Bed& b) { b.sleep.wake(); }, connectionIdle},
        {"CheckAfterSleepOnAnotherNetwork", "the check on waking on another network, rebuilding the tunnel", true,
         [](Bed& b) {
             b.makeConnected();
             b.sleep.sleep();
             b.scheduler.setWallNow(b.scheduler.wallNow() + 2h);
             b.connectivity.current = {ConnectivityKind::wifi};
             b.wifi.name = QStringLiteral("cafe");
         },
         [](Bed& b) { b.sleep.wake(); }, connectionIdle},
        {"NetworkRestoredReconnect", "network restored: renewal, catalogue refresh, auto-connect", true,
         [](Bed& b) {
             b.makeConnected();
             b.provider->_f.autoConnect = true;
             b.setInternet(false);
             b.connectivity.report({});
             b.settle(30s);
             ASSERT_EQ(b.vpn->state(), VpnState::disconnected);
             b.works = [](bool ipv6, int, int) { return !ipv6; };
         },
         [](Bed& b) {
             b.setInternet(true);
             b.connectivity.report({ConnectivityKind::ethernet});
         },
         connectionIdle},
        {"SignIn", "sign-in", false,
         [](Bed& b) {
             b.make(false);
             b.watchProvider();
         },
         [](Bed& b) { b.launch(b.provider->handleWebLoginSuccess(QString::fromStdString(b.loginReply().dump()))); },
         [](Bed& b) { return b.taskDone; }},
        {"TokenRenewal", "token renewal", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) { b.launch(b.provider->_tryRefreshToken()); }, [](Bed& b) { return b.taskDone; }},
        {"AccountRefresh", "account refresh", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) { b.launch(b.provider->refreshUserInfo()); }, [](Bed& b) { return b.taskDone; }},
    };
    return all;
}

// The distinct suspension points of a flow: the instants, after its start,
// at which something observable happened.
std::vector<async::Duration> suspensionPoints(const Scenario& sc) {
    Bed b;
    b.SetUp();
    sc.prepare(b);
    const auto start = b.scheduler.now();
    sc.start(b);
    std::vector<async::Duration> points{async::Duration::zero()};
    auto last = b.signature();
    while (!sc.done(b) && b.scheduler.now() - start < kFlowLimit) {
        const auto next = b.scheduler.nextDue();
        if (!next) break;
        b.scheduler.advance(*next - b.scheduler.now());
        if (sc.done(b)) break;
        const auto now = b.signature();
        if (now == last) continue;
        last = now;
        points.push_back(b.scheduler.now() - start);
    }
    EXPECT_TRUE(sc.done(b)) << sc.name << ": the flow did not end on its own\n" << b.dump().toStdString();
    b.TearDown();
    return points;
}

int countFrom(const std::vector<QString>& lines, std::size_t from, const std::function<bool(const QString&)>& match) {
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i])) ++n;
    return n;
}

int hostCallsFrom(const FakeHost& host, std::size_t from, const std::set<std::string>& methods) {
    int n = 0;
    for (std::size_t i = from; i < host.calls.size(); ++i)
        if (methods.contains(host.calls[i].method)) ++n;
    return n;
}

// One case: the flow, the action at `point`, then quiet; the outcomes owed.
void runCase(const Scenario& sc, Action action, async::Duration point, std::size_t index) {
    SCOPED_TRACE(std::string(sc.name) + " / " + actionName(action) + " at point " + std::to_string(index) + " (+" +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(point).count()) + " ms)");
    Bed b;
    b.SetUp();
    sc.prepare(b);
    sc.start(b);
    b.scheduler.advance(point);
    const bool flowRunning = !b.vpn->intent().idle();

    const std::size_t lineMark = b.lines.size();
    const std::size_t callMark = b.host.calls.size();
    const std::size_t engineMark = b.engineStates.size();
    const std::size_t holderMark = b.providerStates.size();
    auto messages = [&] { return b.messages(); };
    auto cancelLines = [&](const QString& reason) {
        return countFrom(messages(), lineMark, [&](const QString& m) {
            return m.startsWith(QStringLiteral("🛑 ")) && m.endsWith(QStringLiteral(" cancelled — ") + reason);
        });
    };
    auto loggedAfter = [&](const QString& prefix) {
        return countFrom(messages(), lineMark, [&](const QString& m) { return m.startsWith(prefix); });
    };
    auto errorAfter = [&] {
        for (std::size_t i = engineMark; i < b.engineStates.size(); ++i)
            if (b.engineStates[i] == VpnState::error) return true;
        for (std::size_t i = holderMark; i < b.providerStates.size(); ++i)
            if (b.providerStates[i] == VpnState::error) return true;
        return false;
    };
    // What a Disconnect and a sign-out both owe.
    auto expectStopped = [&](const QString& reason) {
        EXPECT_EQ(hostCallsFrom(b.host, callMark, {"connect", "updateEndpointPort"}), 0) << b.dump().toStdString();
        EXPECT_EQ(b.vpn->state(), VpnState::disconnected);
        EXPECT_EQ(b.provider->vpnState(), VpnState::disconnected);
        EXPECT_FALSE(errorAfter()) << b.dump().toStdString();
        EXPECT_EQ(loggedAfter(QStringLiteral("🔄 Calling onAutoReconnectFailed callback...")), 0);
        EXPECT_EQ(loggedAfter(QStringLiteral("🔁 Retrying once with the same selected server")), 0);
        EXPECT_EQ(loggedAfter(QStringLiteral("━━━ Connect button pressed ━━━")), 0);
        if (sc.connectionFlow && flowRunning)
            EXPECT_EQ(cancelLines(reason), 1) << b.dump().toStdString();
        else
            EXPECT_LE(cancelLines(reason), 1);
    };

    switch (action) {
        case Action::disconnect: {
            (void)b.provider->disconnectVpn();
            b.settle(kQuiet);
            expectStopped(QStringLiteral("VPN was disconnected meanwhile"));
            break;
        }
        case Action::signOut: {
            (void)b.provider->logout();
            b.settle(kQuiet);
            expectStopped(QStringLiteral("signed out meanwhile"));
            EXPECT_FALSE(b.provider->isLoggedIn());
            EXPECT_FALSE(b.provider->accessToken());
            for (const char* key : {"auth_token", "refresh_token", "cached_vpn_config"})
                EXPECT_FALSE(b.secure.items.contains(QString::fromLatin1(key))) << key << " left in the secure store";
            break;
        }
        case Action::connect: {
            b.healed = true;
            b.setInternet(true);
            (void)b.provider->connectVpn();
            // Turned away (a connect of the same wish is running, the tunnel
            // is up or going down) or taken: an accepted connect says so
            // before its first wait.
            const bool accepted = loggedAfter(QStringLiteral("🔍 Checking network before connection...")) == 1;
            b.settle(kQuiet);
            // Exactly one attempt runs to completion, and a tunnel once
            // verified after the press is not brought up a second time.
            const int verified = loggedAfter(QStringLiteral("✓ Connection verified!"));
            EXPECT_LE(verified, 1) << b.dump().toStdString();
            bool seenConnected = false;
            for (std::size_t i = engineMark; i < b.engineStates.size(); ++i) {
                if (b.engineStates[i] == VpnState::connected)
                    seenConnected = true;
                else if (seenConnected && b.engineStates[i] != VpnState::connected)
                    ADD_FAILURE() << "connected, then " << toString(b.engineStates[i]).toStdString() << "\n"
                                  << b.dump().toStdString();
            }
            if (accepted) {
                EXPECT_EQ(verified, 1) << b.dump().toStdString();
                EXPECT_EQ(b.vpn->state(), VpnState::connected);
            }
            EXPECT_LE(cancelLines(QStringLiteral("a new connect was requested")), 1);
            break;
        }
        case Action::quit: {
            bool shutDown = false;
            auto driver = [](VpnProvider* p, bool* done) -> async::Task<> {
                co_await p->shutdownVpn();
                *done = true;
            };
            (void)driver(b.provider.get(), &shutDown);
            b.settle(kShutdownLimit);
            EXPECT_TRUE(shutDown) << "the shutdown outlasted the exit path's limit\n" << b.dump().toStdString();
            b.settle(kQuiet);
            EXPECT_EQ(hostCallsFrom(b.host, callMark, {"connect", "updateEndpointPort"}), 0) << b.dump().toStdString();
            EXPECT_LE(cancelLines(QStringLiteral("the app is quitting")), 1);
            break;
        }
    }
    b.TearDown();
}

// One test per flow, so that the runner spreads the flows over the cores.
class IntentSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IntentSweep, EveryActionAtEverySuspensionPoint) {
    const Scenario& sc = scenarios()[GetParam()];
    const auto points = suspensionPoints(sc);
    int cases = 0;
    for (Action action : {Action::disconnect, Action::signOut, Action::connect, Action::quit}) {
        for (std::size_t i = 0; i < points.size(); ++i) {
            runCase(sc, action, points[i], i);
            ++cases;
        }
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("[ sweep ] %s: %zu points, %d (flow, action, point) cases\n", sc.name, points.size(), cases);
}

INSTANTIATE_TEST_SUITE_P(Flows, IntentSweep, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(scenarios()[info.param].id);
                         });

}  // namespace
