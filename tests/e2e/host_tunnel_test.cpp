// The host's tunnel path end to end: App's side of the channels, the platform
// channels, VpnManager and its koruvpn-tunneld client, against the real
// service driving a wireguard-go device in the test bed's client namespace.
// The service writes its resolver settings to a temporary file, so the
// machine's own network is never touched.

#include <gtest/gtest.h>

#include "channels/event_channel.h"
#include "channels/method_channel.h"
#include "tests/e2e/tunneld_on_bed_fixture.h"

using channels::Value;
using channels::ValueMap;

namespace {

// Calls go out on _vpnChannel while states come back separately on _state, so the reply to
// "connect" does not mean the tunnel is up; tests wait on _states for that. _states is never
// cleared, which makes it the ordered history that a test can compare as a whole. startHost has to
// come first, as it starts the host and subscribes to the states.
class HostTunnel : public TunneldOnBed {
protected:
    void startHost(host::VpnManager::Options options = {}) {
        TunneldOnBed::startHost(options);
        _stateSub =
            _state.listen(Value(), [this](const Value& v) { _states << QString::fromStdString(v.as<std::string>()); });
    }

    // Makes the asynchronous call look synchronous by waiting until the coroutine marks the reply
    // done. An exception or 10 s without an answer fails the test without ending it, and the
    // caller then gets a default Value.
    Value call(std::string method, Value arguments = Value()) {
        struct Reply {
            bool done = false;
            Value value;
        };
        // Owned by the coroutine as well as this frame, so a reply arriving after the wait gave up
        // has no dead stack variable to write to.
        auto reply = std::make_shared<Reply>();
        auto task = async::run([this, reply, method, arguments]() -> async::Task<> {
            try {
                reply->value = co_await _vpnChannel.invokeMethod(method, arguments);
            } catch (const std::exception& e) {
                ADD_FAILURE() << method << ": " << e.what();
            }
            // Reached after a caught exception too, so a failed call ends the wait at once instead
            // of using up the 10 s.
            reply->done = true;
        });
        EXPECT_TRUE(waitFor([&] { return reply->done; }, 10000)) << method;
        return reply->value;
    }

    QString wgQuick() const {
        const auto& s = bed().server(1);
        return QStringLiteral(
                   "[Interface]\nPrivateKey = %1\nAddress = 10.7.1.2/32\nDNS = 10.7.1.1\nMTU = 1280\n\n"
                   "[Peer]\nPublicKey = %2\nEndpoint = %3\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n")
            .arg(_clientPrivate, s.publicKey, s.endpoint4);
    }

    Value connectArgs() const {
        ValueMap args;
        args.emplace(Value("config"), Value(wgQuick().toStdString()));
        return Value(std::move(args));
    }

    // "disconnect" sent the moment the host has answered "connect": whatever
    // of the connect's chain was still to come, no tunnel is left.
    void expectDisconnectRightAfterConnectWins(async::Duration chainDelay) {
        host::VpnManager::Options options;
        options.connectChainDelay = chainDelay;
        startHost(options);
        bool done = false;
        // Both calls sit in one coroutine so that "disconnect" follows the reply directly. Two
        // uses of call() would return to the test in between and give the chain time to get
        // further.
        auto flow = async::run([this, &done]() -> async::Task<> {
            co_await _vpnChannel.invokeMethod("connect", connectArgs());
            co_await _vpnChannel.invokeMethod("disconnect", Value());
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done; }, 10000));
        // Waiting for this line shows that the chain got as far as noticing it was superseded.
        // Without it, a missing tunnel could just mean that the chain had not run yet.
        ASSERT_TRUE(waitFor(
            [&] { return _log.lines().contains("VpnManager: connect superseded by a later call — not started"); },
            10000))
            << _log.lines().join('\n').toStdString();
        // One more round trip to the service: anything the chain had sent is done.
        const Value stats = call("getStats");
        // Zero stands for no handshake at all, so the device never reached the server.
        EXPECT_EQ(stats["latestHandshakeEpochSeconds"].asInt(), 0);
        EXPECT_FALSE(_states.contains("connected")) << _states.join(',').toStdString();
        // "ip link show" fails for a device that does not exist, so failure is the wanted result.
        EXPECT_FALSE(TestBed::inNamespace(bed().clientNs(), "ip", {"link", "show", "dev", interfaceName()}).ok());
        EXPECT_EQ(TestBed::snapshot(bed().clientNs(), _resolver), _before);
    }
    // At most 12 characters, which fits the 15 that Linux allows for an interface name.
    QString interfaceName() const { return "kh" + bed().prefix().right(10); }

    channels::MethodChannel _vpnChannel{_messenger.appSide(), host::kVpnChannel};
    channels::EventChannel _state{_messenger.appSide(), host::kVpnStateChannel};
    channels::EventChannel::Subscription _stateSub;
    QStringList _states;
};

TEST_F(HostTunnel, ConnectGivesAHandshakeWithRisingCountersAndDisconnectRestoresTheNetwork) {
    startHost();
    ValueMap args;
    args.emplace(Value("config"), Value(wgQuick().toStdString()));
    EXPECT_EQ(call("connect", Value(args)), Value(true));
    ASSERT_TRUE(waitFor([&] { return _states.contains("connected"); }, 20000))
        << _states.join(',').toStdString() << "\n"
        << _log.lines().join('\n').toStdString();
    // Compared whole, so a repeated or extra state on the way up fails as well.
    EXPECT_EQ(_states, (QStringList{"connecting", "connected"}));
    EXPECT_TRUE(_log.lines(hostlog::Channel::Unified)
                    .contains("KORUvpnConnect startVPNTunnel ok remote=" + bed().server(1).addr4));

    auto stats = [&] {
        const Value v = call("getStats");
        return std::array<std::int64_t, 3>{v["bytesIn"].asInt(), v["bytesOut"].asInt(),
                                           v["latestHandshakeEpochSeconds"].asInt()};
    };
    // Bringing the tunnel up may already have moved bytes, so only growth over this sample counts
    // as received traffic.
    const auto first = stats();
    ASSERT_TRUE(bed().traffic(1, "10.7.1.2", 5));
    std::array<std::int64_t, 3> now{};
    // The last sample stays in `now` for the failure message and for the check of the sent bytes
    // below.
    EXPECT_TRUE(waitFor(
        [&] {
            now = stats();
            return now[2] > 0 && now[0] > first[0];
        },
        10000))
        << "rx " << first[0] << " -> " << now[0] << ", handshake " << now[2];
    EXPECT_GT(now[1], 0);

    EXPECT_EQ(call("disconnect"), Value(true));
    ASSERT_TRUE(waitFor([&] { return _states.contains("disconnected"); }, 20000)) << _states.join(',').toStdString();
    EXPECT_EQ(_states, (QStringList{"connecting", "connected", "disconnecting", "disconnected"}));
    EXPECT_EQ(TestBed::snapshot(bed().clientNs(), _resolver), _before);

    // Nothing secret reached the host's log.
    for (const auto& line : _log.lines() + _log.lines(hostlog::Channel::Unified))
        EXPECT_FALSE(line.contains(_clientPrivate)) << line.toStdString();
}

TEST_F(HostTunnel, DisconnectRightAfterTheConnectReplyStopsTheChainInFlight) {
    expectDisconnectRightAfterConnectWins(async::Duration::zero());
}

// With the chain held back for 1.5 s, the disconnect arrives before its first step; the zero delay
// above lets the two overlap.
TEST_F(HostTunnel, DisconnectRightAfterTheConnectReplyStopsASlowedChainBeforeItBegins) {
    expectDisconnectRightAfterConnectWins(std::chrono::milliseconds(1500));
}

}  // namespace
