// The user's wish over work in flight, swept: each long flow of the engine
// and the state holder runs on fakes that answer on the scheduler after a
// delay, so that every co_await really suspends (and a host that answers a
// "connect" or "disconnect" first and applies it later, as the real one
// does); each user action, network change and sequence of two actions is
// injected at each distinct suspension point the flow reaches — the second
// action of a sequence at each suspension point of the first — time runs on
// to quiet, and the outcomes the user is owed are checked, together with
// what must hold at quiet whatever happened:
//   tunnel up on the host <=> engine connected <=> the screen shows Connected;
//   signed out => no tunnel, no session secret (nor the password, unless it
//   is remembered) and no cached configuration in the store;
//   no guard flag set while no flow of the present wish runs.

#include <set>

#include "tests/sim/vpn_provider_fixture.h"

namespace {

// All three are simulated time on the fake scheduler, so minutes cost little real time. This one
// must outlast the retries and timers a flow may leave behind, or a late reconnect would go
// unseen.
constexpr auto kQuiet = 3min;
// Bounds the measuring run, so that a flow which keeps rescheduling itself ends as a failure
// instead of a hang.
constexpr auto kFlowLimit = 5min;
constexpr auto kShutdownLimit = 25s;  // the main screen's limit on the exit path

// What can be injected: the user's actions and the network's changes.
enum class Step { disconnect, signOut, signIn, connect, quit, networkLoss, networkRestore, kindChange };

const char* stepName(Step a) {
    switch (a) {
        case Step::disconnect:
            return "Disconnect";
        case Step::signOut:
            return "sign-out";
        case Step::signIn:
            return "sign-in";
        case Step::connect:
            return "Connect";
        case Step::quit:
            return "quit";
        case Step::networkLoss:
            return "network loss";
        case Step::networkRestore:
            return "network restore";
        case Step::kindChange:
            return "change of network kind";
    }
    return "?";
}

// One injected action or sequence. Each step after the first comes at each
// suspension point of the one before, or, `whenDone`, once that one has
// ended (the sign-in screen is there only after a sign-out).
struct Sequence {
    struct Item {
        Step step;
        bool whenDone = false;
    };
    std::vector<Item> items;
    std::string name() const {
        std::string n;
        for (const Item& i : items) n += (n.empty() ? "" : ", ") + std::string(stepName(i.step));
        return n;
    }
    bool has(Step s) const {
        return std::any_of(items.begin(), items.end(), [s](const Item& i) { return i.step == s; });
    }
};

const std::vector<Sequence>& sequences() {
    static const std::vector<Sequence> all{
        {{{Step::disconnect}}},
        {{{Step::signOut}}},
        {{{Step::connect}}},
        {{{Step::quit}}},
        {{{Step::networkLoss}}},
        {{{Step::networkRestore}}},
        {{{Step::kindChange}}},
        {{{Step::disconnect}, {Step::connect}}},
        {{{Step::signOut}, {Step::connect}}},
        {{{Step::signOut}, {Step::signIn, true}, {Step::connect}}},
        {{{Step::connect}, {Step::quit}}},
    };
    return all;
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
    using ProviderTest::loginRefused;
    using ProviderTest::loginReply;
    using ProviderTest::make;
    using ProviderTest::messages;
    using ProviderTest::provider;
    using ProviderTest::rememberCredentials;
    using ProviderTest::scheduler;
    using ProviderTest::secure;
    using ProviderTest::setInternet;
    using ProviderTest::settle;
    using ProviderTest::sleep;
    using ProviderTest::TearDown;
    using ProviderTest::vpn;
    using ProviderTest::wifi;

    TunnelPolicy works = [](bool, int, int) { return true; };
    std::vector<VpnState> engineStates;
    std::vector<VpnState> providerStates;
    async::Broadcast<VpnState>::Subscription engineStateSub;
    VpnProvider::Subscription providerSub;
    bool taskDone = false;
    async::Timer internetTimer;
    async::Timer internetBack;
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
        host.applyDelay = 40ms;
        secure.delay = 2ms;
        host.answers["updateEndpointPort"] = FakeHost::Answer::with(true);
        connectivity.current = {ConnectivityKind::ethernet};
        // Usable IPv6, so that connects and reconnects have their IPv6 phase.
        net.interfaceList = {NetInterface{QStringLiteral("eth0"), {QStringLiteral("2a01:4f8::10")}}};
        net.lookupsIpv6[settings.apiHostName()].addresses = {QHostAddress(QStringLiteral("::1"))};
        net.setReachable(QStringLiteral("::1"), 443);
        host.script = [this](FakeHost::Tunnel& t, async::Duration sinceUp, FakeHost& h) {
            if (!works(t.config.find("2001:db8") != std::string::npos, endpointPort(t), h.count("connect"))) return;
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

    bool sawLine(const QString& message) const {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.endsWith(message); });
    }

    // Injects one step; the flag tells when what it started has ended.
    std::shared_ptr<bool> perform(Step step) {
        auto done = std::make_shared<bool>(false);
        auto driver = [](async::Task<> t, std::shared_ptr<bool> d) -> async::Task<> {
            co_await std::move(t);
            *d = true;
        };
        switch (step) {
            case Step::disconnect:
                (void)driver(provider->disconnectVpn(), done);
                break;
            case Step::signOut:
                (void)driver(provider->logout(), done);
                break;
            case Step::signIn:
                (void)driver(provider->handleWebLoginSuccess(QString::fromStdString(loginReply().dump())), done);
                break;
            case Step::connect:
                (void)driver(provider->connectVpn(), done);
                break;
            case Step::quit:
                (void)driver(provider->shutdownVpn(), done);
                break;
            case Step::networkLoss:
                setInternet(false);
                connectivity.report({});
                *done = true;
                break;
            case Step::networkRestore:
                setInternet(true);
                connectivity.report({ConnectivityKind::ethernet});
                *done = true;
                break;
            case Step::kindChange:
                connectivity.report({ConnectivityKind::wifi});
                *done = true;
                break;
        }
        return done;
    }

    // Searches the calls from the newest back. A port change made since the last "connect" wins;
    // on reaching that "connect" the port comes from the configuration. So connect, then a change
    // to 8443, gives 8443, and another connect brings back the configured port.
    int endpointPort(const FakeHost::Tunnel& t) const {
        for (auto it = host.calls.rbegin(); it != host.calls.rend(); ++it) {
            if (it->method == "connect") break;
            if (it->method == "updateEndpointPort") return static_cast<int>(it->arguments["port"].asInt());
        }
        const auto at = t.config.find("Endpoint = ");
        if (at == std::string::npos) return 0;
        // `colon` holds the end of the line. The port is what follows the last colon, so
        // "[2001:db8::5]:51820" gives 51820 despite the colons in the address.
        const auto colon = t.config.find_first_of("\n", at);
        const std::string endpoint = t.config.substr(at, colon - at);
        return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
    }

    // A cheap fingerprint of what can be observed: sizes of the records plus both states. Two
    // equal signatures mean that a step left no trace here, and the sweep does not count it as a
    // point.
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
    // The flow is the app's own end: nothing that would start new work (a
    // connect, a sign-in) is injected into it.
    bool quitting = false;
};

bool taskDone(Bed& b) {
    return b.taskDone;
}

bool startupDone(Bed& b) {
    return b.sawLine(QStringLiteral("✅ VpnProvider._initInternal() fast path done")) ||
           b.sawLine(QStringLiteral("✅ VpnProvider._initInternal() done"));
}

void startUp(Bed& b) {
    b.make(true);
    b.watchProvider();
}

// Serves as `done` for the flows on the connection's wish; those on the session's wish use
// `taskDone`.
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
         [](Bed& b) { b.launch(b.provider->_tryRefreshToken()); }, taskDone},
        {"AccountRefresh", "account refresh", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) { b.launch(b.provider->refreshUserInfo()); }, taskDone},
        {"StartupWithASlowStore", "start-up: automatic sign-in over a slow secure store, past the splash limit", false,
         [](Bed& b) {
             b.rememberCredentials();
             // Five reads and writes of 4 s: the watchdog ends the splash
             // while the rest of start-up still waits on the store.
             b.secure.delay = 4s;
         },
         startUp, startupDone},
        {"StartupWithASlowService", "start-up: automatic sign-in that the service answers late, then refuses", false,
         [](Bed& b) {
             b.rememberCredentials();
             b.secure.delay = 5s;
             b.loginRefused = true;
             // Three reads of 5 s, then a sign-in unanswered until its
             // limit: past the splash limit.
             FakeHttpReply slow;
             slow.hang = true;
             b.http.queue(QStringLiteral("/api/auth/mlogin"), slow);
         },
         startUp, startupDone},
        {"NetworkRestoredReSignIn", "network restored: renewal refused, sign-in again, auto-connect", true,
         [](Bed& b) {
             b.makeConnected();
             b.provider->_f.autoConnect = true;
             b.provider->_f.saveCredentials = true;
             b.provider->_f.savedUsername = QStringLiteral("ana@example.test");
             b.provider->_f.savedPassword = QStringLiteral("pw-1");
             b.setInternet(false);
             b.connectivity.report({});
             b.settle(30s);
             ASSERT_EQ(b.vpn->state(), VpnState::disconnected);
             b.http.queue(QStringLiteral("/api/auth/refresh"), FakeHttpReply::json(R"({"detail":"expired"})", 401));
         },
         [](Bed& b) {
             b.setInternet(true);
             b.connectivity.report({ConnectivityKind::ethernet});
         },
         connectionIdle},
        {"ConnectFailureCleanup", "connect failing on every phase, its clean-up waiting for the network", true,
         [](Bed& b) {
             b.makeSignedIn();
             b.works = [](bool, int, int) { return false; };
             // Gone just before the clean-up probes, back during its restore checks.
             b.internetTimer = b.scheduler.singleShot(22s, [&b] { b.setInternet(false); });
             b.internetBack = b.scheduler.singleShot(36s, [&b] { b.setInternet(true); });
         },
         [](Bed& b) { (void)b.provider->connectVpn(); }, connectionIdle},
        {"CatalogueRefresh", "catalogue refresh with its health probes", false, [](Bed& b) { b.makeSignedIn(); },
         [](Bed& b) { b.launch(b.provider->refreshServerList(true)); }, taskDone},
        {"RememberCredentials", "remembering the credentials", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) {
             b.launch(b.provider->setSaveCredentials(QStringLiteral("ana@example.test"), QStringLiteral("pw-1")));
         },
         taskDone},
        {"NetworkLoss", "network loss: debounce, probe, teardown", false,
         [](Bed& b) {
             b.makeConnected();
             b.setInternet(false);
         },
         [](Bed& b) { b.connectivity.report({}); },
         [](Bed& b) { return !b.vpn->_isNetworkAvailable && !VpnService::_isTearingDown; }},
        {"SignOut", "sign-out while connected", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) { b.launch(b.provider->logout()); }, taskDone},
        {"Disconnect", "Disconnect while connected", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) { b.launch(b.provider->disconnectVpn()); }, taskDone},
        {"Quit", "quit while connected", false, [](Bed& b) { b.makeConnected(); },
         [](Bed& b) { b.launch(b.provider->shutdownVpn()); }, taskDone, true},
    };
    return all;
}

// The instants, from `start`, at which something observable happened while
// `running` held: the distinct suspension points of what runs.
std::vector<async::Duration> pointsWhile(Bed& b, const std::function<bool()>& running) {
    const auto start = b.scheduler.now();
    std::vector<async::Duration> points{async::Duration::zero()};
    auto last = b.signature();
    while (running() && b.scheduler.now() - start < kFlowLimit) {
        const auto next = b.scheduler.nextDue();
        if (!next) break;
        b.scheduler.advance(*next - b.scheduler.now());
        if (!running()) break;
        const auto now = b.signature();
        if (now == last) continue;
        last = now;
        points.push_back(b.scheduler.now() - start);
    }
    return points;
}

// Counts from the mark taken just before the action, so what the flow did earlier is not held
// against it.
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

// Where a run stood when a step was injected.
struct Mark {
    std::size_t lines, calls, engine, holder;
    bool flowRunning;
};

// One run: the flow, then the steps of a sequence, step k at `at[k]` after
// the one before was injected (the first after the flow's start). Leaves the
// bed just after the last of them, with the marks taken at each.
struct Replay {
    Bed b;
    std::vector<Mark> marks;
    std::shared_ptr<bool> lastDone;

    Replay(const Scenario& sc, const Sequence& seq, const std::vector<async::Duration>& at) {
        b.SetUp();
        sc.prepare(b);
        sc.start(b);
        for (std::size_t k = 0; k < at.size(); ++k) {
            if (seq.items[k].whenDone && lastDone) {
                // A second sign-out returns at once; the screen comes with the first one's end.
                b.scheduler.advanceUntil([&] { return *lastDone && !b.provider->isSigningOut(); }, kFlowLimit, 1ms);
            } else {
                b.scheduler.advance(at[k]);
            }
            marks.push_back({b.lines.size(), b.host.calls.size(), b.engineStates.size(), b.providerStates.size(),
                             !b.vpn->intent().idle()});
            lastDone = b.perform(seq.items[k].step);
        }
    }
    ~Replay() { b.TearDown(); }
};

// What must hold at quiet, whatever was injected.
void expectQuietInvariants(Bed& b) {
    const bool up = b.host.state.up;
    const bool engine = b.vpn->state() == VpnState::connected;
    const bool shown = b.provider->vpnState() == VpnState::connected;
    EXPECT_EQ(up, engine) << "tunnel on the host vs engine " << toString(b.vpn->state()).toStdString() << "\n"
                          << b.dump().toStdString();
    EXPECT_EQ(engine, shown) << "engine vs screen " << toString(b.provider->vpnState()).toStdString();
    if (!b.provider->isLoggedIn()) {
        EXPECT_FALSE(up) << "a tunnel outlives the session";
        EXPECT_FALSE(b.provider->accessToken());
        EXPECT_FALSE(b.provider->refreshToken());
        for (const char* key : {"auth_token", "refresh_token", "cached_vpn_config"})
            EXPECT_FALSE(b.secure.items.contains(QString::fromLatin1(key))) << key << " left in the secure store";
        if (!b.provider->saveCredentials()) {
            EXPECT_FALSE(b.secure.items.contains(QStringLiteral("saved_password"))) << "a password not remembered";
        }
    }
    EXPECT_FALSE(b.provider->isSigningOut());
    EXPECT_FALSE(VpnService::_isTearingDown);
    if (b.vpn->intent().idle()) {
        EXPECT_FALSE(b.provider->isConnectInProgress()) << "a guard with no flow";
        EXPECT_FALSE(b.vpn->_isSwitching) << "a guard with no flow";
        EXPECT_FALSE(b.vpn->_isRecovering) << "a guard with no flow";
        EXPECT_FALSE(b.vpn->_isHealthCheckRunning) << "a guard with no flow";
    }
}

// One case: the flow, the sequence at `at`, then quiet; the outcomes owed.
void runCase(const Scenario& sc, const Sequence& seq, const std::vector<async::Duration>& at) {
    std::string where;
    for (const auto& d : at)
        where += (where.empty() ? "+" : ", +") +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    SCOPED_TRACE(std::string(sc.name) + " / " + seq.name() + " at " + where);
    Replay r(sc, seq, at);
    Bed& b = r.b;
    const Mark& first = r.marks.front();
    const Mark& last = r.marks.back();
    const Step lastStep = seq.items.back().step;

    auto messages = [&] { return b.messages(); };
    auto cancelLines = [&](std::size_t from, const QString& reason) {
        return countFrom(messages(), from, [&](const QString& m) {
            return m.startsWith(QStringLiteral("🛑 ")) && m.endsWith(QStringLiteral(" cancelled — ") + reason);
        });
    };
    auto loggedAfter = [&](std::size_t from, const QString& prefix) {
        return countFrom(messages(), from, [&](const QString& m) { return m.startsWith(prefix); });
    };
    auto errorAfter = [&](const Mark& m) {
        for (std::size_t i = m.engine; i < b.engineStates.size(); ++i)
            if (b.engineStates[i] == VpnState::error) return true;
        for (std::size_t i = m.holder; i < b.providerStates.size(); ++i)
            if (b.providerStates[i] == VpnState::error) return true;
        return false;
    };
    // What a Disconnect and a sign-out both owe, from the press on.
    auto expectStopped = [&](const Mark& m, const QString& reason) {
        EXPECT_EQ(hostCallsFrom(b.host, m.calls, {"connect", "updateEndpointPort"}), 0) << b.dump().toStdString();
        EXPECT_EQ(b.vpn->state(), VpnState::disconnected);
        EXPECT_EQ(b.provider->vpnState(), VpnState::disconnected);
        EXPECT_FALSE(errorAfter(m)) << b.dump().toStdString();
        EXPECT_EQ(loggedAfter(m.lines, QStringLiteral("🔄 Calling onAutoReconnectFailed callback...")), 0);
        EXPECT_EQ(loggedAfter(m.lines, QStringLiteral("🔁 Retrying once with the same selected server")), 0);
        EXPECT_EQ(loggedAfter(m.lines, QStringLiteral("━━━ Connect button pressed ━━━")), 0);
        if (sc.connectionFlow && m.flowRunning)
            EXPECT_EQ(cancelLines(m.lines, reason), 1) << b.dump().toStdString();
        else
            EXPECT_LE(cancelLines(m.lines, reason), 1);
    };
    const bool signedOutAtEnd = seq.has(Step::signOut) && !seq.has(Step::signIn);

    // A newer wish frees what the flows it stopped were guarding at once,
    // although they resume only when their own waits are over.
    if (lastStep == Step::disconnect || lastStep == Step::signOut || lastStep == Step::quit) {
        EXPECT_FALSE(b.provider->isConnectInProgress()) << "a guard outlives its wish";
        EXPECT_FALSE(b.vpn->_isSwitching) << "a guard outlives its wish";
        EXPECT_FALSE(b.vpn->_isRecovering) << "a guard outlives its wish";
        EXPECT_FALSE(b.vpn->_isHealthCheckRunning) << "a guard outlives its wish";
    }
    if (lastStep == Step::quit) {
        b.scheduler.advanceUntil([&] { return *r.lastDone; }, kShutdownLimit, 1ms);
        EXPECT_TRUE(*r.lastDone) << "the shutdown outlasted the exit path's limit\n" << b.dump().toStdString();
    }
    // Accepted or turned away (a connect of the same wish is running, the
    // tunnel is up or going down, a sign-out runs): an accepted connect says
    // so before its first wait.
    const bool accepted = lastStep == Step::connect &&
                          loggedAfter(last.lines, QStringLiteral("🔍 Checking network before connection...")) == 1;
    b.settle(kQuiet);

    if (signedOutAtEnd) {
        expectStopped(first, QStringLiteral("signed out meanwhile"));
        EXPECT_FALSE(b.provider->isLoggedIn());
        if (lastStep == Step::connect) {
            EXPECT_EQ(loggedAfter(last.lines, QStringLiteral("⚠️ Signing out — ignoring connect")), 1)
                << b.dump().toStdString();
        }
    } else if (lastStep == Step::disconnect) {
        expectStopped(first, QStringLiteral("VPN was disconnected meanwhile"));
    } else if (lastStep == Step::connect) {
        // At most one attempt runs to completion, and a tunnel once verified
        // after the press is not brought up a second time. The tunnels of
        // the flow may not work: an accepted connect then ends failed.
        const int verified = loggedAfter(last.lines, QStringLiteral("✓ Connection verified!"));
        EXPECT_LE(verified, 1) << b.dump().toStdString();
        // After a Disconnect or a sign-in no connect of an older wish counts.
        if (seq.items.size() > 1) {
            EXPECT_EQ(loggedAfter(last.lines, QStringLiteral("⚠️ Connect already in progress")), 0)
                << b.dump().toStdString();
        }
        // Except that a lost network takes any tunnel down.
        const bool networkLost = loggedAfter(last.lines, QStringLiteral("📡 Network lost")) > 0;
        bool seenConnected = false;
        for (std::size_t i = last.engine; i < b.engineStates.size() && !networkLost; ++i) {
            if (b.engineStates[i] == VpnState::connected)
                seenConnected = true;
            else if (seenConnected && b.engineStates[i] != VpnState::connected)
                ADD_FAILURE() << "connected, then " << toString(b.engineStates[i]).toStdString() << "\n"
                              << b.dump().toStdString();
        }
        if (accepted && verified == 1 && !networkLost) {
            EXPECT_EQ(b.vpn->state(), VpnState::connected);
        }
        EXPECT_LE(cancelLines(last.lines, QStringLiteral("a new connect was requested")), 1);
    } else if (lastStep == Step::quit) {
        EXPECT_EQ(hostCallsFrom(b.host, last.calls, {"connect", "updateEndpointPort"}), 0) << b.dump().toStdString();
        EXPECT_LE(cancelLines(last.lines, QStringLiteral("the app is quitting")), 1);
    }
    expectQuietInvariants(b);
}

// Every case of one flow and one sequence: the first step at each point of
// the flow, each further step at each point of the step before.
int sweep(const Scenario& sc, const Sequence& seq, const std::vector<async::Duration>& flowPoints) {
    int cases = 0;
    std::function<void(std::vector<async::Duration>)> extend = [&](std::vector<async::Duration> at) {
        if (::testing::Test::HasFailure()) return;
        if (at.size() == seq.items.size()) {
            runCase(sc, seq, at);
            ++cases;
            return;
        }
        if (seq.items[at.size()].whenDone) {
            at.push_back(async::Duration::zero());
            extend(at);
            return;
        }
        std::vector<async::Duration> points;
        {
            Replay r(sc, seq, at);
            const std::shared_ptr<bool> done = r.lastDone;
            points = pointsWhile(r.b, [&] { return !*done; });
        }
        for (const auto& q : points) {
            auto next = at;
            next.push_back(q);
            extend(next);
        }
    };
    for (const auto& p : flowPoints) extend({p});
    return cases;
}

// One test per flow, so that the runner spreads the flows over the cores.
class IntentSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IntentSweep, EveryActionAndSequenceAtEverySuspensionPoint) {
    const Scenario& sc = scenarios()[GetParam()];
    std::vector<async::Duration> points;
    {
        Bed b;
        b.SetUp();
        sc.prepare(b);
        sc.start(b);
        points = pointsWhile(b, [&] { return !sc.done(b); });
        EXPECT_TRUE(sc.done(b)) << sc.name << ": the flow did not end on its own\n" << b.dump().toStdString();
        b.TearDown();
    }
    int cases = 0;
    for (const Sequence& seq : sequences()) {
        if (sc.quitting && (seq.has(Step::connect) || seq.has(Step::signIn))) continue;
        cases += sweep(sc, seq, points);
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("[ sweep ] %s: %zu points, %d (flow, action or sequence, point) cases\n", sc.name, points.size(),
                cases);
}

// The parameter is an index into the table, and the range follows its size, so a new scenario gets
// its own test without a change here.
INSTANTIATE_TEST_SUITE_P(Flows, IntentSweep, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(scenarios()[info.param].id);
                         });

}  // namespace
