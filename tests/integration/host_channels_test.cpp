// The host's channel protocol as App sees it: the real in-process messenger,
// the platform channels and the tunnel manager on the simulated VPN facility.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include "async/virtual_scheduler.h"
#include "channels/event_channel.h"
#include "channels/method_channel.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/simulated_tunnel_provider.h"
#include "host/vpn_manager.h"

using namespace std::chrono_literals;
using channels::Value;
using channels::ValueMap;
using host::SimulatedTunnelProvider;
using host::TunnelStatus;
using hostlog::Channel;

namespace {

// The key is 32 equal bytes in base64, so a test can work out the expected hex form from the same
// fill character: 32 bytes of 'a' give 64 hex digits.
QString key(char fill) {
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}

// The default endpoint is a host name and there is no DNS line, so a plain call takes the fallback
// paths. Pass an address and withDns to have the values taken from the text itself.
QString wgQuick(const QString& endpoint = QStringLiteral("vpn.example.test:51820"), bool withDns = false) {
    QString t = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = 10.8.0.5/32, fd00::5/128\n").arg(key('a'));
    if (withDns) t += QStringLiteral("DNS = 10.8.0.1\n");
    t += QStringLiteral(
             "MTU = 1380\n\n[Peer]\nPublicKey = %1\nEndpoint = %2\nAllowedIPs = 0.0.0.0/0, ::/0\n"
             "PersistentKeepalive = 25\n")
             .arg(key('b'), endpoint);
    return t;
}

// The text goes into the map as a std::string under "config", the one argument that "connect"
// reads here.
Value connectArgs(const QString& config) {
    ValueMap m;
    m.emplace(Value("config"), Value(config.toStdString()));
    return Value(std::move(m));
}

// The waiting test and the running coroutine share this object. Read the other fields only once
// done is true, since it is set last. An exception leaves value at its default.
struct CallResult {
    bool done = false;
    bool notImplemented = false;
    std::string error;
    Value value;
};

// The defaulted comparison lets a test check the three counters in one EXPECT_EQ.
struct Stats {
    std::int64_t in, out, hs;
    bool operator==(const Stats&) const = default;
};

// EXPECT is used because ASSERT needs a function that returns void. The size check makes an
// additional member in the reply fail the test too.
Stats stats(const Value& v) {
    EXPECT_TRUE(v.is<ValueMap>()) << toDebugString(v);
    EXPECT_EQ(v.as<ValueMap>().size(), 3u);
    return {v["bytesIn"].asInt(), v["bytesOut"].asInt(), v["latestHandshakeEpochSeconds"].asInt()};
}

// Each test calls startHost itself, because some must script or seed the provider before the
// manager first looks at it. Time is virtual: a timer fires only when a test advances the clock,
// while statistics replies come through another thread and need settleUntil.
class HostChannels : public ::testing::Test {
protected:
    void SetUp() override {
        // The handshake time the tests expect from the simulated provider, 1'700'000'000, is this
        // same second.
        sched.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        provider = std::make_shared<SimulatedTunnelProvider>(sched);
    }

    // The host as the main window wires it up.
    void startHost(host::VpnManager::Options options = {}) {
        // The manager comes first because the channels object is built on a reference to it, and
        // the channels are set up before the delegate is attached, so a state change has somewhere
        // to go. The closing settle runs the work that starting the host queued.
        vpn = std::make_unique<host::VpnManager>(provider, sched, options);
        platform = std::make_shared<host::PlatformChannels>(*vpn);
        platform->setupChannels(messenger.hostSide());
        vpn->setDelegate(platform);
        settle();
    }

    void TearDown() override {
        // Held replies are let go first, so that a statistics query still waiting for one can end
        // before the manager is destroyed.
        provider->releaseHeldReplies();
        settle();
        vpn.reset();
    }

    // Main-thread work: what is due on the virtual clock and what the
    // statistics queue handed back through the event loop.
    void settle() {
        // Work done on the event loop can queue work on the scheduler and the other way round, so
        // one pass could leave a chain half run. Four passes are a fixed bound and do not wait for
        // another thread; use settleUntil for that.
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            sched.runUntilIdle();
        }
    }
    // Waits for another thread, not for time: the deadline only stops a hang.
    bool settleUntil(const std::function<bool()>& done) {
        // This is a real clock, because virtual time stands still here. A condition that depends
        // on a virtual timer must have the clock advanced first, or the wait runs to its ten
        // seconds and answers false. A condition that already holds answers true without running
        // any work.
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > 10'000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            sched.runUntilIdle();
        }
        return true;
    }
    // The whole span passes in one step before the event loop gets a turn, so a test that needs a
    // statistics reply between two ticks must advance in smaller steps.
    void advance(async::Duration d) {
        sched.advance(d);
        settle();
    }

    // The call is started and left running: the local task goes away on return, and the tests
    // follow the outcome through the shared result. Method and arguments are captured by value
    // because the coroutine outlives this function's parameters.
    std::shared_ptr<CallResult> call(std::string method, Value arguments = Value()) {
        auto r = std::make_shared<CallResult>();
        auto task = async::run([this, r, method, arguments]() -> async::Task<> {
            try {
                r->value = co_await vpnChannel.invokeMethod(method, arguments);
            } catch (const channels::MissingPluginException&) {
                // Kept apart from other exceptions so that a test can tell "no such method" from a
                // method that failed.
                r->notImplemented = true;
            } catch (const std::exception& e) {
                r->error = e.what();
            }
            // Set after success and failure alike, otherwise a failed call would keep its waiter
            // until the deadline.
            r->done = true;
        });
        return r;
    }
    // A not-implemented reply does not fail here, as it leaves error empty and gives back a
    // default Value. Tests that care about it use call and look at notImplemented.
    Value callAndWait(std::string method, Value arguments = Value()) {
        auto r = call(std::move(method), std::move(arguments));
        EXPECT_TRUE(settleUntil([&] { return r->done; }));
        EXPECT_TRUE(r->error.empty()) << r->error;
        return r->value;
    }

    void listenState() {
        // Cancel first: assigning over a live subscription would cancel the new one.
        stateSub.cancel();
        // Lets the cancel reach the host before the new listen goes out.
        settle();
        stateSub = stateChannel.listen(
            Value(), [this](const Value& v) { states << QString::fromStdString(v.as<std::string>()); });
        // The host must have seen the listen before a test changes the state, because states are
        // not replayed to a late listener.
        settle();
    }

    // The reply arrives before the connect chain has run, so the clock has to move on before the
    // state is checked. A failed ASSERT leaves only this helper, and the calling test goes on.
    void connectAndWait() {
        EXPECT_EQ(callAndWait("connect", connectArgs(wgQuick())), Value(true));
        advance(400ms);
        ASSERT_EQ(vpn->lastState(), "connected");
    }

    QStringList console() const { return log.lines(Channel::Console); }
    QStringList unified() const { return log.lines(Channel::Unified); }

    hostlog::Capture log;
    // Members are built in the order they are declared and destroyed in reverse. The messenger
    // takes the scheduler and the channels take the messenger, so these must stay in this order.
    async::VirtualScheduler sched;
    channels::InProcessMessenger messenger{sched};
    channels::MethodChannel vpnChannel{messenger.appSide(), host::kVpnChannel};
    channels::EventChannel stateChannel{messenger.appSide(), host::kVpnStateChannel};
    channels::EventChannel statsChannel{messenger.appSide(), host::kVpnStatsChannel};
    // Declared after the channels, so it is destroyed before the channel it came from.
    channels::EventChannel::Subscription stateSub;
    // State strings in order of arrival. Listening again does not clear them, so a test that wants
    // only later ones clears the list itself.
    QStringList states;
    std::shared_ptr<SimulatedTunnelProvider> provider;
    std::unique_ptr<host::VpnManager> vpn;
    std::shared_ptr<host::PlatformChannels> platform;
};

TEST_F(HostChannels, ConnectWithUnusableArgumentsRepliesTrueAndConfiguresNothing) {
    startHost();
    listenState();
    ValueMap noConfig, notText;
    noConfig.emplace(Value("other"), Value("x"));
    notText.emplace(Value("config"), Value(std::int32_t(5)));
    // Four ways to have no usable text: no arguments, a map without the key, a number under the
    // key, and a bare string in place of the map.
    for (const Value& args : {Value(), Value(noConfig), Value(notText), Value("text, not a map")}) {
        log.clear();
        EXPECT_EQ(callAndWait("connect", args), Value(true)) << toDebugString(args);
        EXPECT_TRUE(console().contains("VpnManager: invalid wg-quick config (missing key/peer)"))
            << console().join('\n').toStdString();
        // Unusable arguments count as an empty configuration, hence the logged length of 0.
        EXPECT_TRUE(unified().contains("KORUvpnConnect enter len=0"));
    }
    // Gives a chain that was wrongly started the chance to run before its absence is checked.
    settle();
    EXPECT_TRUE(provider->saved().empty());
    EXPECT_EQ(provider->startCalls(), 0);
    // "disconnected" was the last state already, so nothing reaches App.
    EXPECT_TRUE(states.isEmpty());
}

TEST_F(HostChannels, ConnectRepliesAtOnceThenSavesOneConfigurationAndStarts) {
    startHost();
    listenState();
    auto first = call("connect", connectArgs(wgQuick()));
    // The reply comes before the facility has even listed its configurations.
    ASSERT_TRUE(settleUntil([&] { return first->done; }));
    EXPECT_EQ(first->value, Value(true));
    advance(1s);
    // The second connect differs in endpoint and DNS, which shows that the one saved configuration
    // is updated and not joined by another.
    EXPECT_EQ(callAndWait("connect", connectArgs(wgQuick(QStringLiteral("203.0.113.7:51820"), true))), Value(true));
    advance(1s);

    const auto saved = provider->saved();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(provider->startCalls(), 2);
    EXPECT_EQ(saved[0].localizedDescription, "KORUvpn");
    EXPECT_TRUE(saved[0].isEnabled);
    ASSERT_TRUE(saved[0].protocolConfiguration);
    const auto& p = *saved[0].protocolConfiguration;
    EXPECT_EQ(p.providerBundleIdentifier, "der.ozovori.koruvpnApp.tunnel");
    EXPECT_EQ(p.serverAddress, "203.0.113.7:51820");
    EXPECT_FALSE(p.includeAllNetworks);
    // The complete key list is compared, so an additional entry fails as well as a missing one.
    EXPECT_EQ(p.providerConfiguration.keys(), (QStringList{"addresses", "dns", "mtu", "remote", "wgConfig"}));
    EXPECT_EQ(p.providerConfiguration["addresses"].toStringList(), (QStringList{"10.8.0.5/32", "fd00::5/128"}));
    EXPECT_EQ(p.providerConfiguration["dns"].toStringList(), QStringList{"10.8.0.1"});
    EXPECT_EQ(p.providerConfiguration["mtu"].toInt(), 1380);
    // The port is cut off here, while serverAddress above keeps it.
    EXPECT_EQ(p.providerConfiguration["remote"].toString(), "203.0.113.7");
    const QString body = p.providerConfiguration["wgConfig"].toString();
    EXPECT_TRUE(
        body.startsWith("private_key=" + QString::fromLatin1(QByteArray(32, 'a').toHex()) + "\nreplace_peers=true\n"))
        << body.toStdString();
    EXPECT_FALSE(body.contains(key('a'))) << "keys travel in hex";

    EXPECT_TRUE(unified().contains("KORUvpnConnect startVPNTunnel ok remote=127.0.0.1"));
    EXPECT_TRUE(unified().contains("KORUvpnConnect startVPNTunnel ok remote=203.0.113.7"));
    EXPECT_EQ(console().count("VpnManager: startVPNTunnel called"), 2);
    // Two starts give one pair of states, because the tunnel was already up at the second connect.
    EXPECT_EQ(states, (QStringList{"connecting", "connected"}));
}

TEST_F(HostChannels, FirstConnectWithNamedEndpointAndNoDnsUsesTheFallbacks) {
    startHost();
    callAndWait("connect", connectArgs(wgQuick()));
    advance(1s);
    const auto saved = provider->saved();
    ASSERT_EQ(saved.size(), 1u);
    const auto& p = *saved[0].protocolConfiguration;
    EXPECT_EQ(p.serverAddress, "vpn.example.test:51820");
    EXPECT_EQ(p.providerConfiguration["remote"].toString(), "127.0.0.1");
    EXPECT_EQ(p.providerConfiguration["dns"].toStringList(), (QStringList{"8.8.8.8", "8.8.4.4"}));
}

// A failed listing or load back ends the chain before the start. A failed save is only logged, and
// the chain goes on to start the tunnel. App hears "disconnected" after a failed load back or
// start, but nothing after a failed listing.
TEST_F(HostChannels, FacilityFailuresAreLoggedAndReportedAsTheTableSays) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // their auto parameter becomes Script here.
        void (*arrange)(SimulatedTunnelProvider::Script&);
        QStringList console;
        QStringList unified;
        // Counts the good connect too: 1 means the failing connect did not reach the start, 2
        // means it did, even if the start was then refused.
        int starts;
        QStringList states;  // after first reaching "connected" with a good connect
    };
    const Case cases[] = {
        {"list fails",
         [](auto& s) { s.loadAllError = "store locked"; },
         {"VpnManager: loadAllFromPreferences error: store locked"},
         {},
         1,
         {}},
        {"save fails",
         [](auto& s) { s.saveError = "disk full"; },
         {"VpnManager: saveToPreferences failed: disk full", "VpnManager: startVPNTunnel called"},
         {"KORUvpnConnect save-failed disk full"},
         2,
         {}},
        {"load back fails",
         [](auto& s) { s.loadError = "gone"; },
         {"VpnManager: loadFromPreferences failed: gone"},
         {},
         1,
         {"disconnected"}},
        {"start fails",
         [](auto& s) { s.startError = "refused"; },
         {"VpnManager: startVPNTunnel failed: refused"},
         {"KORUvpnConnect startVPNTunnel failed refused"},
         2,
         {"disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh provider starts each case with no script, no saved configuration and a start
        // count of zero.
        provider = std::make_shared<SimulatedTunnelProvider>(sched);
        startHost();
        listenState();
        connectAndWait();
        // The failing step must not be the one that left "connected" behind.
        provider->setStatus(TunnelStatus::connected);
        settle();
        // Cleared after the good connect, so that what is checked below comes from the failing one
        // alone.
        states.clear();
        log.clear();
        c.arrange(provider->script);
        callAndWait("connect", connectArgs(wgQuick()));
        advance(1s);
        for (const auto& line : c.console) EXPECT_TRUE(console().contains(line)) << line.toStdString();
        for (const auto& line : c.unified) EXPECT_TRUE(unified().contains(line)) << line.toStdString();
        EXPECT_EQ(provider->startCalls(), c.starts);
        EXPECT_EQ(states, c.states);
        vpn.reset();
    }
}

TEST_F(HostChannels, KeysThatDoNotConvertStopTheConnect) {
    startHost();
    // Base64 of 33 bytes has 44 characters, the same as base64 of 32 bytes with its padding, so
    // only the decoded length shows that this key is wrong.
    const QString badPublic = wgQuick().replace(key('b'), QString::fromLatin1(QByteArray(33, 'b').toBase64()));
    callAndWait("connect", connectArgs(badPublic));
    // The logged length follows the private key: 64 hex digits while that key is good, as here,
    // and 0 below, where it does not convert.
    EXPECT_TRUE(console().contains("VpnManager: key hex conversion failed (len=64)"))
        << console().join('\n').toStdString();
    const QString badPrivate = wgQuick().replace(key('a'), QStringLiteral("not*base64"));
    callAndWait("connect", connectArgs(badPrivate));
    EXPECT_TRUE(console().contains("VpnManager: key hex conversion failed (len=0)"));
    advance(1s);
    EXPECT_TRUE(provider->saved().empty());
}

TEST_F(HostChannels, UnknownMethodsGetTheNotImplementedReply) {
    startHost();
    ValueMap port;
    port.emplace(Value("port"), Value(std::int32_t(443)));
    // The last two differ from real methods only in the case of a letter, so names must be matched
    // exactly.
    for (const auto& [method, args] : std::vector<std::pair<std::string, Value>>{{"repairNetwork", Value()},
                                                                                 {"updateEndpointPort", Value(port)},
                                                                                 {"Connect", Value()},
                                                                                 {"getstats", Value()}}) {
        auto r = call(method, args);
        ASSERT_TRUE(settleUntil([&] { return r->done; }));
        EXPECT_TRUE(r->notImplemented) << method << " " << r->error;
    }
}

TEST_F(HostChannels, GetStatsWithoutAConfigurationObjectAnswersZerosAtOnce) {
    // Set before the host starts, so that its first listing already fails and no configuration
    // object is there to ask.
    provider->script.loadAllError = "no store";
    startHost();
    EXPECT_EQ(stats(callAndWait("getStats")), (Stats{0, 0, 0}));
    EXPECT_TRUE(unified().contains("KORUvpnAppStats no-session"));
    EXPECT_EQ(provider->messagesSent(), 0);
}

TEST_F(HostChannels, GetStatsWhileAQueryRunsAnswersTheLastCompletedValues) {
    startHost();
    connectAndWait();
    SimulatedTunnelProvider::StatsScript held;
    held.holdReplies = true;
    provider->setStatsScript(held);

    auto first = call("getStats");
    // The first query must really be out before the second call, otherwise the second could be the
    // one that starts it.
    ASSERT_TRUE(settleUntil([&] { return provider->messagesSent() == 1; }));
    // Nothing has completed yet: the cache still holds zeros.
    EXPECT_EQ(stats(callAndWait("getStats")), (Stats{0, 0, 0}));
    EXPECT_FALSE(first->done);
    EXPECT_EQ(provider->messagesSent(), 1) << "at most one query in flight";

    provider->releaseHeldReplies();
    ASSERT_TRUE(settleUntil([&] { return first->done; }));
    // The simulated provider adds 1200 bytes in and 800 out with each answer, so the next
    // completed query gives 2400 and 1600.
    EXPECT_EQ(stats(first->value), (Stats{1200, 800, 1'700'000'000}));

    auto third = call("getStats");
    ASSERT_TRUE(settleUntil([&] { return provider->messagesSent() == 2; }));
    // The cache now holds the first query's result, and the call is answered from it while the
    // third query still waits.
    EXPECT_EQ(stats(callAndWait("getStats")), (Stats{1200, 800, 1'700'000'000}));
    provider->releaseHeldReplies();
    ASSERT_TRUE(settleUntil([&] { return third->done; }));
    EXPECT_EQ(stats(third->value), (Stats{2400, 1600, 1'700'000'000}));
    EXPECT_TRUE(
        unified().contains("KORUvpnAppStats rx=2400 tx=1600 hs=1700000000 timeout=0 raw="
                           "{\"latest_handshake\":1700000000,\"rx\":2400,\"tx\":1600}"))
        << unified().join('\n').toStdString();
}

TEST_F(HostChannels, StatisticsRepliesThatCarryNoCountersGiveZeros) {
    struct Case {
        const char* name;
        SimulatedTunnelProvider::StatsScript script;
        const char* line;
        // A second line to look for, or null where the case has none.
        const char* extra = nullptr;
    };
    // Starts from the default script and changes one thing, so each case differs from a normal
    // reply in that point alone.
    auto with = [](auto f) {
        SimulatedTunnelProvider::StatsScript s;
        f(s);
        return s;
    };
    const Case cases[] = {
        {"message not sent", with([](auto& s) { s.sendError = "provider gone"; }),
         "KORUvpnAppStats rx=0 tx=0 hs=0 timeout=0 raw=error:provider gone",
         "KORUvpnAppStats send-failed provider gone"},
        {"array", with([](auto& s) { s.reply = QByteArray("[1,2]"); }),
         "KORUvpnAppStats rx=0 tx=0 hs=0 timeout=0 raw=[1,2]"},
        {"not json", with([](auto& s) { s.reply = QByteArray("rx=5"); }),
         "KORUvpnAppStats rx=0 tx=0 hs=0 timeout=0 raw=rx=5"},
        {"not utf-8", with([](auto& s) { s.reply = QByteArray("\xff\xfe"); }),
         "KORUvpnAppStats rx=0 tx=0 hs=0 timeout=0 raw=undecodable"},
        {"members of other kinds",
         with([](auto& s) { s.reply = QByteArray(R"({"rx":"5","tx":-3,"latest_handshake":7})"); }),
         "KORUvpnAppStats rx=0 tx=0 hs=7 timeout=0 raw={\"rx\":\"5\",\"tx\":-3,\"latest_handshake\":7}"},
    };
    startHost();
    connectAndWait();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a line logged by an earlier case could satisfy the check. The clock stands
        // still in this loop, so the once-a-second poll adds no lines of its own.
        log.clear();
        provider->setStatsScript(c.script);
        const Stats s = stats(callAndWait("getStats"));
        // The handshake is left to the log line, because the last case keeps its 7: a text rx and
        // a negative tx become 0 each without spoiling the valid member beside them.
        EXPECT_EQ(s.in, 0);
        EXPECT_EQ(s.out, 0);
        EXPECT_TRUE(unified().contains(c.line)) << unified().join('\n').toStdString();
        if (c.extra) {
            EXPECT_TRUE(unified().contains(c.extra));
        }
    }
}

TEST_F(HostChannels, AProviderThatDoesNotAnswerEndsTheQueryAtTheLimit) {
    // The default is checked here because the rest of the test replaces it with zero.
    EXPECT_EQ(host::VpnManager::Options().statsReplyLimit, 2000ms);
    host::VpnManager::Options immediate;
    immediate.statsReplyLimit = 0ms;  // the wait ends at once instead of after 2 s
    startHost(immediate);
    connectAndWait();
    SimulatedTunnelProvider::StatsScript silent;
    silent.dropReplies = true;
    provider->setStatsScript(silent);
    EXPECT_EQ(stats(callAndWait("getStats")), (Stats{0, 0, 0}));
    EXPECT_TRUE(unified().contains("KORUvpnAppStats rx=0 tx=0 hs=0 timeout=1 raw=nil"));
    // The next query goes out again: nothing stays in flight.
    provider->setStatsScript({});
    callAndWait("getStats");
    EXPECT_EQ(provider->messagesSent(), 2);
}

// Reasserting is reported as "connecting" and invalid as "disconnected", and a string equal to the
// last one is dropped. The nine statuses below thus add only four strings to the two from the
// connect: connecting, connected, disconnecting, disconnected.
TEST_F(HostChannels, StateStringsArriveOnceEachAlsoWhenTheStatusRepeats) {
    startHost();
    listenState();
    callAndWait("connect", connectArgs(wgQuick()));
    advance(400ms);  // connecting, then connected
    for (auto s : {TunnelStatus::connected, TunnelStatus::reasserting, TunnelStatus::connecting,
                   TunnelStatus::connected, TunnelStatus::disconnecting, TunnelStatus::disconnecting,
                   TunnelStatus::disconnected, TunnelStatus::invalid, TunnelStatus::disconnected}) {
        provider->setStatus(s);
        settle();
    }
    EXPECT_EQ(states,
              (QStringList{"connecting", "connected", "connecting", "connected", "disconnecting", "disconnected"}));
    EXPECT_EQ(console().count("VpnManager: state -> connected"), 2);
    EXPECT_EQ(unified().count("KORUvpnState -> disconnected"), 1);
}

TEST_F(HostChannels, StateIsNotReplayedToALateListener) {
    startHost();
    connectAndWait();
    listenState();
    advance(2s);
    EXPECT_TRUE(states.isEmpty());
    provider->setStatus(TunnelStatus::disconnecting);
    settle();
    EXPECT_EQ(states, QStringList{"disconnecting"});
}

TEST_F(HostChannels, StatisticsStreamOnceASecondWhileConnectedAndListened) {
    startHost();
    std::vector<Stats> events;
    auto sub = statsChannel.listen(Value(), [&](const Value& v) { events.push_back(stats(v)); });
    settle();
    connectAndWait();
    for (int i = 1; i <= 3; ++i) {
        // One second at a time, with a wait for each reply: only one query may be in flight, so
        // three seconds in one go could give fewer than three events.
        sched.advance(1s);
        ASSERT_TRUE(settleUntil([&] { return events.size() == static_cast<size_t>(i); })) << i;
    }
    // Three answers of 1200 in and 800 out add up to 3600 and 2400.
    EXPECT_EQ(events.back(), (Stats{3600, 2400, 1'700'000'000}));
    EXPECT_LT(events.front().in, events.back().in);

    sub.cancel();
    settle();
    EXPECT_FALSE(platform->hasStatsListener());
    sched.advance(1s);
    // Polling depends on the tunnel and not on a listener, so a fourth query still goes out; only
    // its event no longer reaches App.
    ASSERT_TRUE(settleUntil([&] { return provider->messagesSent() == 4; }));
    settle();
    EXPECT_EQ(events.size(), 3u);

    provider->setStatus(TunnelStatus::disconnected);
    settle();
    EXPECT_FALSE(vpn->isPollingStats());
    // Three more seconds would have brought three more queries if the timer still ran.
    advance(3s);
    EXPECT_EQ(provider->messagesSent(), 4);
}

TEST_F(HostChannels, DisconnectStopsTheTunnel) {
    startHost();
    listenState();
    connectAndWait();
    EXPECT_EQ(callAndWait("disconnect"), Value(true));
    EXPECT_TRUE(unified().contains("KORUvpnDisconnect requested"));
    advance(1s);
    EXPECT_EQ(provider->stopCalls(), 1);
    EXPECT_EQ(states, (QStringList{"connecting", "connected", "disconnecting", "disconnected"}));
}

// The host answers "connect" before its chain (list, save, load back, start)
// has run; a "disconnect" sent the moment that answer arrives, or a second
// connect, has the last word over what is left of the chain.
TEST_F(HostChannels, ACallAfterTheConnectReplyHasTheLastWordOverItsChain) {
    struct Case {
        const char* name;
        // How long the chain waits in virtual time; with 2 s it is sure to be still pending when
        // the disconnect arrives.
        async::Duration chainDelay;
        bool tunnelUpFirst;
    };
    for (const Case& c : {Case{"quiet facility", 0ms, false}, Case{"slow chain", 2s, false},
                          Case{"tunnel already up", 0ms, true}, Case{"slow chain, tunnel up", 2s, true}}) {
        SCOPED_TRACE(c.name);
        provider = std::make_shared<SimulatedTunnelProvider>(sched);
        host::VpnManager::Options options;
        options.connectChainDelay = c.chainDelay;
        startHost(options);
        if (c.tunnelUpFirst) {
            callAndWait("connect", connectArgs(wgQuick()));
            // The first connect has to sit out the chain delay as well, so a 2 s delay makes this
            // a 3 s wait.
            advance(c.chainDelay + 1s);
            ASSERT_EQ(vpn->lastState(), "connected");
        }
        // Taken after the optional first connect, so that only a start by the second one shows as
        // a difference.
        const int startsBefore = provider->startCalls();
        auto done = std::make_shared<bool>(false);
        // Both calls sit in one coroutine, so the disconnect goes out as soon as the connect reply
        // resumes it, with no step of the test in between.
        auto flow = async::run([this, done]() -> async::Task<> {
            co_await vpnChannel.invokeMethod("connect", connectArgs(wgQuick()));
            co_await vpnChannel.invokeMethod("disconnect", Value());
            *done = true;
        });
        ASSERT_TRUE(settleUntil([&] { return *done; }));
        // Longer than the longest chain delay, so a chain that outlived the disconnect would have
        // started the tunnel by now.
        advance(5s);
        const TunnelStatus after = provider->status();
        EXPECT_TRUE(after == TunnelStatus::disconnected || after == TunnelStatus::invalid) << host::toString(after);
        EXPECT_EQ(vpn->lastState(), "disconnected");
        // A chain stopped before its start starts nothing.
        if (c.chainDelay > 0ms) {
            // Checked only with a delay: without one the chain may have reached its start before
            // the disconnect came, and either count is then right.
            EXPECT_EQ(provider->startCalls(), startsBefore);
        }
        vpn.reset();
    }
}

TEST_F(HostChannels, ALaterConnectEndsTheChainOfAnEarlierOne) {
    host::VpnManager::Options options;
    options.connectChainDelay = 1s;
    startHost(options);
    // No virtual time passes between the two calls, so the first chain is still in its one-second
    // wait when the second connect arrives.
    callAndWait("connect", connectArgs(wgQuick()));
    callAndWait("connect", connectArgs(wgQuick(QStringLiteral("203.0.113.7:51820"))));
    advance(3s);
    EXPECT_EQ(provider->startCalls(), 1);
    ASSERT_EQ(provider->saved().size(), 1u);
    EXPECT_EQ(provider->saved()[0].protocolConfiguration->serverAddress, "203.0.113.7:51820");
    EXPECT_EQ(vpn->lastState(), "connected");
}

TEST_F(HostChannels, TerminationStopsATunnelUnlessItIsDisconnectedOrInvalid) {
    // The second number is how many stops are expected. A tunnel already on its way down is still
    // told to stop.
    const std::pair<TunnelStatus, int> cases[] = {
        {TunnelStatus::disconnected, 0}, {TunnelStatus::invalid, 0},     {TunnelStatus::connecting, 1},
        {TunnelStatus::connected, 1},    {TunnelStatus::reasserting, 1}, {TunnelStatus::disconnecting, 1},
    };
    for (const auto& [status, stops] : cases) {
        SCOPED_TRACE(host::toString(status));
        provider = std::make_shared<SimulatedTunnelProvider>(sched);
        host::TunnelProviderProtocol p;
        p.providerBundleIdentifier = "der.ozovori.koruvpnApp.tunnel";
        provider->seed({0, p, "KORUvpn", true}, status);
        startHost();
        vpn->cleanupForTermination();
        // Checked without a settle in between: the stop must be requested before
        // cleanupForTermination returns, as no event loop can be counted on when the program ends.
        EXPECT_EQ(provider->stopCalls(), stops);
        vpn.reset();
    }
}

TEST_F(HostChannels, ATunnelAlreadyUpAtStartIsPickedUpSilently) {
    host::TunnelProviderProtocol other, ours;
    other.providerBundleIdentifier = "org.example.other";
    ours.providerBundleIdentifier = "der.ozovori.koruvpnApp.tunnel";
    // Another program's configuration comes first in the store, so simply taking the first entry
    // would pick the wrong one.
    provider->seed({0, other, "other", true}, TunnelStatus::disconnected);
    const int id = provider->seed({0, ours, "KORUvpn", true}, TunnelStatus::connected);
    startHost();
    listenState();
    advance(3s);
    EXPECT_TRUE(states.isEmpty());
    EXPECT_FALSE(vpn->isPollingStats());
    // Asking directly works even though no state was reported and polling is off.
    EXPECT_EQ(stats(callAndWait("getStats")), (Stats{1200, 800, 1'700'000'000}));

    // The status is the same as before, yet it is reported, because the tunnel found at start was
    // not announced. This first report also starts the polling.
    provider->setStatus(TunnelStatus::connected, id);
    settle();
    EXPECT_EQ(states, QStringList{"connected"});
    EXPECT_TRUE(vpn->isPollingStats());
    vpn->cleanupForTermination();
    EXPECT_FALSE(vpn->isPollingStats());
    EXPECT_EQ(provider->stopCalls(), 1);
}

}  // namespace
