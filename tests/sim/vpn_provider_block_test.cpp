// The wish for a full tunnel handed to the host's block: from the press of
// Connect through the engine's own recoveries and the state holder's retries,
// until Disconnect, quit or the last retry gave up.

#include "app/services/block_texts.h"
#include "tests/sim/vpn_provider_fixture.h"

namespace {

using channels::Value;
using namespace std::chrono_literals;

// Checks when the host's internet block is set and lifted, by running the provider and the engine
// against a fake host on virtual time. A test connects, sets off an event such as a recovery, a
// failed handshake or a quit, and compares the holdBlock and releaseBlock calls the host recorded
// before and after it. Two views of the block are kept apart: blockHeld() on the engine stays true
// while a full tunnel is up, whereas internetBlocked() on the provider turns true only while the
// block holds and the tunnel is away.
class Block : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        http.handler = [this](const HttpRequest& r) { return serve(r); };
        signIn();
        clearLog();
    }
    void connectAndSettle() { ASSERT_TRUE(finish(provider->connectVpn(false), 5min)); }
    int holds() const { return host.count("holdBlock"); }
    int releases() const { return host.count("releaseBlock"); }
    // The index of the first call to `method` after `from`, or -1.
    int indexOf(const std::string& method, int from = 0) const {
        // The search includes `from` itself, so a call count taken earlier works as the start: it
        // is the index the next recorded call will get.
        for (int i = from; i < int(host.calls.size()); ++i)
            if (host.calls[std::size_t(i)].method == method) return i;
        return -1;
    }
    static bool hasTarget(const Value& list, const std::string& address, int port, const std::string& protocol) {
        // Address, port and protocol must match within one entry; the same values spread over
        // several targets do not count.
        for (const Value& t : list.as<channels::ValueList>())
            if (t["address"] == Value(address) && t["port"].asInt() == port && t["protocol"] == Value(protocol))
                return true;
        return false;
    }
};

TEST_F(Block, AFullTunnelIsBlockedFromTheConnectPressUntilDisconnectAndNamesWhatItNeeds) {
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
    const int hold = indexOf("holdBlock");
    ASSERT_GE(hold, 0);
    // A missing connect gives -1, which is below `hold`, so this also fails if the host was never
    // asked to connect.
    EXPECT_LT(hold, indexOf("connect"));
    const Value& allow = host.calls[std::size_t(hold)].arguments;
    EXPECT_TRUE(hasTarget(allow["endpoints"], "203.0.113.5", 51820, "udp")) << channels::toDebugString(allow);
    EXPECT_TRUE(hasTarget(allow["probes"], "127.0.0.1", 80, "tcp")) << channels::toDebugString(allow);
    EXPECT_TRUE(hasTarget(allow["probes"], "127.0.0.1", 53, "tcp")) << channels::toDebugString(allow);
    // The lists above may hold further targets, but this one is compared whole, so an additional
    // address would fail the test.
    EXPECT_EQ(allow["api"], Value(channels::ValueList{Value("127.0.0.1")}));
    EXPECT_FALSE(provider->internetBlocked());

    // The engine's recovery takes the tunnel down and brings it back: the
    // block is never lifted meanwhile.
    (void)vpn->_handleEndpointFailure();
    // Waiting for the blocked state has to come first: the engine still counts as connected right
    // after the failure is reported, and the next wait would end at once.
    EXPECT_TRUE(scheduler.advanceUntil([&] { return provider->internetBlocked(); }, 1min)) << dump().toStdString();
    EXPECT_TRUE(scheduler.advanceUntil([&] { return vpn->state() == VpnState::connected; }, 5min))
        << dump().toStdString();
    EXPECT_EQ(releases(), 0);

    const int before = int(host.calls.size());
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    EXPECT_EQ(releases(), 1);
    // The recovery above left its own disconnect in the list, so both searches begin at the calls
    // made from here on. The block has to go before the tunnel does.
    EXPECT_LT(indexOf("releaseBlock", before), indexOf("disconnect", before));
    EXPECT_FALSE(vpn->blockHeld());
}

TEST_F(Block, ASplitConfigurationIsNotBlocked) {
    connectAndSettle();
    ASSERT_TRUE(provider->vpnConfig());
    VpnConfig::Changes split;
    split.allowedIPs = QStringList{QStringLiteral("10.0.0.0/8")};
    // The fetched configuration is reused with only its routes narrowed, so the routes alone
    // decide that no block is asked for.
    const VpnConfig config = provider->vpnConfig()->copyWith(split);
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    const int held = holds();
    // This goes straight to the engine, because the provider would fetch a configuration of its
    // own. The full-tunnel connect above already counted a hold, hence the comparison with `held`.
    ASSERT_TRUE(finish(vpn->connect(config), 5min));
    EXPECT_EQ(vpn->state(), VpnState::connected) << dump().toStdString();
    EXPECT_EQ(holds(), held);
    EXPECT_FALSE(vpn->blockHeld());
}

TEST_F(Block, GivingUpLiftsTheBlockAndSaysWhyUnderTheButton) {
    host.script = FakeHost::tunnel(std::nullopt);  // never a handshake
    const struct {
        bool autoConnect;
        QString line;
    } cases[] = {
        // Why the connect failed, and that the block has lifted.
        {false, blocktexts::serverDidNotAnswer(QStringLiteral("en")) + QLatin1Char(' ') +
                    blocktexts::noLongerBlocked(QStringLiteral("en"))},
        {true, QStringLiteral("Connect failed. Please try again manually.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.autoConnect);
        provider->_f.autoConnect = c.autoConnect;
        // The second round must not pass or fail on the text left by the first.
        provider->_f.errorMessage.reset();
        provider->_f.languageCode = QStringLiteral("en");
        const int released = releases();
        connectAndSettle();
        if (c.autoConnect) {
            // The retry's wait is a transition too.
            EXPECT_TRUE(provider->hasAutoReconnectTimer());
            EXPECT_TRUE(provider->internetBlocked());
            EXPECT_EQ(releases(), released);
            // The retry has to run and fail too before the block goes. With n releases so far, the
            // count is still n during the wait and n + 1 after it.
            ASSERT_TRUE(scheduler.advanceUntil([&] { return releases() > released; }, 10min)) << dump().toStdString();
        } else {
            // Lifted once the connect's flow has ended and nothing follows it.
            EXPECT_EQ(releases(), released);
            scheduler.advance(2s);
        }
        EXPECT_EQ(releases(), released + 1) << dump().toStdString();
        EXPECT_FALSE(provider->internetBlocked());
        EXPECT_EQ(provider->errorMessage(), std::optional<QString>(c.line));
        settle();
    }
}

// The engine's own transitions take the tunnel down to get it back: the block
// stays in place from their first step to the tunnel's return.
TEST_F(Block, TheEnginesOwnReconnectsKeepTheBlockThroughout) {
    const struct {
        const char* name;
        std::function<async::Task<>(VpnService&)> start;
    } cases[] = {
        {"network switch", [](VpnService& v) { return v._handleNetworkSwitchReconnect(); }},
        {"dead server", [](VpnService& v) { return v._handleEndpointFailure(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectAndSettle();
        ASSERT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
        ASSERT_TRUE(vpn->blockHeld());
        // The counts are taken afresh in each round, since the disconnect that ends a round adds a
        // release of its own.
        const int released = releases();
        const int disconnects = host.count("disconnect");
        const int connects = host.count("connect");
        (void)c.start(*vpn);
        ASSERT_TRUE(scheduler.advanceUntil([&] { return host.count("disconnect") > disconnects; }, 1min))
            << dump().toStdString();
        EXPECT_TRUE(vpn->blockHeld());
        // The state alone would not do, as it could still be the old connection; a further connect
        // call proves that the tunnel was set up anew.
        ASSERT_TRUE(scheduler.advanceUntil(
            [&] { return host.count("connect") > connects && vpn->state() == VpnState::connected; }, 5min))
            << dump().toStdString();
        // A release may come a little after a flow has ended, as it does after a failed connect,
        // so the count is read only after some more seconds.
        scheduler.advance(5s);
        EXPECT_EQ(releases(), released) << "the block was lifted during the reconnect";
        EXPECT_TRUE(vpn->blockHeld());
        ASSERT_TRUE(finish(provider->disconnectVpn()));
        EXPECT_EQ(releases(), released + 1);
    }
}

TEST_F(Block, QuitLiftsTheBlock) {
    connectAndSettle();
    ASSERT_TRUE(vpn->blockHeld());
    ASSERT_TRUE(finish(vpn->shutdown()));
    EXPECT_EQ(releases(), 1);
    // The search for the disconnect starts at the release, so it finds only one that follows it;
    // without one it gives -1 and the comparison fails.
    EXPECT_LT(indexOf("releaseBlock"), indexOf("disconnect", indexOf("releaseBlock")));
}

}  // namespace
