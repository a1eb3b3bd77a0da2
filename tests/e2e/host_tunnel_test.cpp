// The host's tunnel path end to end: App's side of the channels, the platform
// channels, VpnManager and its koruvpn-tunneld client, against the real
// service driving a wireguard-go device in the test bed's client namespace.
// The service writes its resolver settings to a temporary file, so the
// machine's own network is never touched.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "async/qt_scheduler.h"
#include "channels/event_channel.h"
#include "channels/method_channel.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/tunneld_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/testbed.h"

using channels::Value;
using channels::ValueMap;

namespace {

const QString kTunneld = QStringLiteral(KORU_BINARY_DIR "/tunneld/koruvpn-tunneld");

class HostTunnel : public TestBedTest {
protected:
    void SetUp() override {
        TestBedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(QFile::exists(kTunneld)) << "build koruvpn-tunneld first";
        ASSERT_TRUE(_dir.isValid());
        _resolver = _dir.filePath("resolv.conf");
        QFile f(_resolver);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("nameserver 10.99.0.1\n");
        f.close();
        const auto keys = TestBed::generateKeyPair();
        _clientPrivate = keys.first;
        ASSERT_TRUE(bed().addPeer(1, keys.second, "10.7.1.2"));
        _before = TestBed::snapshot(bed().clientNs(), _resolver);
        startService();
    }
    void TearDown() override {
        _platform.reset();
        _vpn.reset();
        if (_service) {
            _service->terminate();
            if (!_service->waitForFinished(5000)) _service->kill();
            _service->waitForFinished(2000);
        }
        TestBedTest::TearDown();
    }

    void startService() {
        _service = std::make_unique<QProcess>();
        _service->setProcessChannelMode(QProcess::ForwardedChannels);
        _service->start("ip", {"netns", "exec", bed().clientNs(), kTunneld, "--foreground", "--socket", socketPath(),
                               "--state-dir", _dir.filePath("state"), "--interface", "kh" + bed().prefix().right(10),
                               "--dns-mode", "file:" + _resolver});
        ASSERT_TRUE(_service->waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] { return QFile::exists(socketPath()); }, 5000)) << "the service opened no socket";
    }

    QString socketPath() const { return _dir.filePath("tunneld.sock"); }

    void startHost() {
        _vpn =
            std::make_unique<host::VpnManager>(std::make_shared<host::TunneldProvider>(socketPath(), _sched), _sched);
        _platform = std::make_shared<host::PlatformChannels>(*_vpn);
        _platform->setupChannels(_messenger.hostSide());
        _vpn->setDelegate(_platform);
        _stateSub =
            _state.listen(Value(), [this](const Value& v) { _states << QString::fromStdString(v.as<std::string>()); });
    }

    // Real time against a real service; the limit only stops a hang.
    static bool waitFor(const std::function<bool()>& done, int limitMs) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > limitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }

    Value call(std::string method, Value arguments = Value()) {
        struct Reply {
            bool done = false;
            Value value;
        };
        auto reply = std::make_shared<Reply>();
        auto task = async::run([this, reply, method, arguments]() -> async::Task<> {
            try {
                reply->value = co_await _vpnChannel.invokeMethod(method, arguments);
            } catch (const std::exception& e) {
                ADD_FAILURE() << method << ": " << e.what();
            }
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

    QTemporaryDir _dir;
    QString _resolver, _clientPrivate, _before;
    std::unique_ptr<QProcess> _service;
    hostlog::Capture _log;
    async::QtScheduler _sched;
    channels::InProcessMessenger _messenger{_sched};
    channels::MethodChannel _vpnChannel{_messenger.appSide(), host::kVpnChannel};
    channels::EventChannel _state{_messenger.appSide(), host::kVpnStateChannel};
    channels::EventChannel::Subscription _stateSub;
    QStringList _states;
    std::unique_ptr<host::VpnManager> _vpn;
    std::shared_ptr<host::PlatformChannels> _platform;
};

TEST_F(HostTunnel, ConnectGivesAHandshakeWithRisingCountersAndDisconnectRestoresTheNetwork) {
    startHost();
    ValueMap args;
    args.emplace(Value("config"), Value(wgQuick().toStdString()));
    EXPECT_EQ(call("connect", Value(args)), Value(true));
    ASSERT_TRUE(waitFor([&] { return _states.contains("connected"); }, 20000))
        << _states.join(',').toStdString() << "\n"
        << _log.lines().join('\n').toStdString();
    EXPECT_EQ(_states, (QStringList{"connecting", "connected"}));
    EXPECT_TRUE(_log.lines(hostlog::Channel::Unified)
                    .contains("KORUvpnConnect startVPNTunnel ok remote=" + bed().server(1).addr4));

    auto stats = [&] {
        const Value v = call("getStats");
        return std::array<std::int64_t, 3>{v["bytesIn"].asInt(), v["bytesOut"].asInt(),
                                           v["latestHandshakeEpochSeconds"].asInt()};
    };
    const auto first = stats();
    ASSERT_TRUE(bed().traffic(1, "10.7.1.2", 5));
    std::array<std::int64_t, 3> now{};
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

}  // namespace
