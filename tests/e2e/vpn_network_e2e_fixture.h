#pragma once

// The engine end to end: VpnService on the real messenger, the host's
// platform channels and VpnManager with the koruvpn-tunneld provider, and
// koruvpn-tunneld driving a wireguard-go device, all in the test bed's client
// namespace.
//
// The engine's sockets and the connectivity watcher must live in the client
// namespace, so each test runs twice: the outer run (the machine's namespace)
// brings the bed up, starts the same test again under `ip netns exec`, and
// takes the bed down; the inner run does the work. The inner run also sees
// the bed's resolver configuration, so no lookup ever leaves the bed.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

#include "app/platform/client_settings.h"
#include "app/platform/linux_connectivity.h"
#include "app/platform/qt_http_client.h"
#include "app/platform/qt_net_probe.h"
#include "app/services/vpn_service.h"
#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "host/platform_channels.h"
#include "host/tunneld_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/fakes.h"
#include "tests/support/testbed.h"
#include "tests/support/tunneld_process.h"

namespace e2e {

using namespace std::chrono_literals;
using realtime::waitFor;

inline const char* kInnerEnv = "KORU_E2E_BED_PREFIX";
inline const QString kTestbedScript = QStringLiteral(KORU_SOURCE_DIR "/sandbox/net/testbed");

// Real time on the Qt event loop, running `speed` times faster than the
// clock: what the engine waits for 30 s is over in 30/speed s. The wall clock
// stays real, so handshake ages are the real ones, unless a test moves it on.
class FastScheduler final : public async::Scheduler {
public:
    explicit FastScheduler(int speed) : _speed(speed), _start(_inner.now()) {}
    async::TimePoint now() const override { return _start + (_inner.now() - _start) * _speed; }
    async::WallTime wallNow() const override { return _inner.wallNow() + _wallAhead; }
    // From now on the wall clock reads `by` later (never earlier): to the
    // engine, that much time has passed since the last handshake.
    void moveWallClockOn(async::Duration by) {
        _wallAhead += std::chrono::duration_cast<std::chrono::milliseconds>(by);
    }
    async::Timer singleShot(async::Duration delay, std::function<void()> callback) override {
        return _inner.singleShot(delay / _speed, std::move(callback));
    }
    async::Timer periodic(async::Duration interval, std::function<void()> callback) override {
        return _inner.periodic(interval / _speed, std::move(callback));
    }
    void post(std::function<void()> callback) override { _inner.post(std::move(callback)); }

private:
    async::QtScheduler _inner;
    int _speed;
    async::TimePoint _start;
    std::chrono::milliseconds _wallAhead{0};
};

// The test bed of the outer run, seen from inside: its facts and commands.
class AttachedBed {
public:
    explicit AttachedBed(QString prefix) : _prefix(std::move(prefix)) {
        for (const auto& line : run("info").output.split('\n')) {
            const auto eq = line.indexOf('=');
            if (eq > 0) _facts[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
        }
    }
    QString fact(const QString& key) const {
        const auto it = _facts.find(key);
        return it == _facts.end() ? QString() : it->second;
    }
    TestBedResult run(const QString& op, const QStringList& args = {}) const {
        TestBedResult r;
        QProcess p;
        p.start(kTestbedScript, QStringList{op, _prefix} + args);
        if (!p.waitForStarted(5000) || !p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(2000);
            return r;
        }
        r.output = p.readAllStandardOutput();
        r.errorOutput = p.readAllStandardError();
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }
    bool ok(const QString& op, const QStringList& args = {}) const { return run(op, args).ok(); }
    const QString& prefix() const { return _prefix; }
    QString clientNs() const { return fact("client_ns"); }

private:
    QString _prefix;
    std::map<QString, QString> _facts;
};

class EngineE2E : public ::testing::Test {
protected:
    // How much faster than real time the engine's clock runs.
    explicit EngineE2E(int speed = 1) : _speed(speed) {}

    static bool isInner() { return std::getenv(kInnerEnv) != nullptr; }

    void SetUp() override {
        if (!TestBed::isRoot()) GTEST_SKIP() << "skipped: needs root (network namespaces)";
        if (!isInner()) {
            _outerBed = std::make_unique<TestBed>(1);
            QString error;
            ASSERT_TRUE(_outerBed->up(&error)) << error.toStdString();
            return;
        }
        ASSERT_TRUE(_dir.isValid());
        bed = std::make_unique<AttachedBed>(QString::fromLocal8Bit(std::getenv(kInnerEnv)));
        ASSERT_FALSE(bed->clientNs().isEmpty()) << "no test bed " << bed->prefix().toStdString();

        _resolver = _dir.filePath("resolv.conf");
        writeFile(_resolver, "nameserver 10.99.0.1\n");
        // Probe targets inside the bed; nothing else is ever contacted.
        writeFile(_dir.filePath("settings.ini"),
                  QStringLiteral("api_host = %1:18443\nprobe_resolver_1 = %2\nprobe_resolver_2 = %3\n"
                                 "probe_resolver_3 = %4\nprobe_web_host = %5\n")
                      .arg(bed->fact("resolver_1"), bed->fact("resolver_1"), bed->fact("resolver_2"),
                           bed->fact("resolver_3"), bed->fact("web_name"))
                      .toUtf8());
        settings = ClientSettings::fromFile(_dir.filePath("settings.ini"));

        const auto keys = TestBed::generateKeyPair();
        _clientPrivate = keys.first;
        ASSERT_TRUE(bed->ok("add-peer", {"1", keys.second, clientAddress()}));
        before = TestBed::snapshot(bed->clientNs(), _resolver);
        startTunneld();
        if (HasFatalFailure()) return;
        startEngine();
    }

    void TearDown() override {
        if (!isInner()) {
            if (_outerBed) _outerBed->down();
            return;
        }
        if (svc && svc->state() != VpnState::disconnected) {
            finish(svc->shutdown(), 30000);
        }
        if (svc && (HasFailure() || std::getenv("KORU_E2E_LOG"))) {
            for (const QString& line : lines) std::fprintf(stderr, "  | %s\n", qPrintable(line));
        }
        // No secret reached the engine's log.
        for (const QString& line : lines) EXPECT_FALSE(line.contains(_clientPrivate)) << line.toStdString();
        svc.reset();
        _connectivity.reset();
        _platform.reset();
        _vpn.reset();
        _tunneld.stop();
    }

    // Outer run: the same test inside the client namespace. Answers true when
    // the caller is the outer run (and the test body must stop).
    bool runInsideClientNamespace(int limitMs = 180000) {
        if (isInner()) return false;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kInnerEnv), _outerBed->prefix());
        child.setProcessEnvironment(env);
        child.start("ip", {"netns", "exec", _outerBed->clientNs(), QCoreApplication::applicationFilePath(),
                           QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
        EXPECT_TRUE(child.waitForStarted(5000));
        if (!child.waitForFinished(limitMs)) {
            child.kill();
            child.waitForFinished(5000);
            ADD_FAILURE() << "the inner run did not finish";
        } else {
            EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(child.exitCode(), 0) << "the inner run failed (its output is above)";
        }
        return true;
    }

    static void writeFile(const QString& path, const QByteArray& content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QString clientAddress() const { return bed->fact("server_1_client_addr4").section('/', 0, 0); }
    QString serverTunnelAddress() const { return bed->fact("server_1_tunnel_addr4").section('/', 0, 0); }

    void startTunneld() {
        // Already inside the client namespace.
        ASSERT_TRUE(_tunneld.start(_dir.path(), "ke" + bed->prefix().right(10), _resolver))
            << _tunneld.error().toStdString();
    }
    QString socketPath() const { return _tunneld.socketPath(); }
    qint64 tunneldPid() const { return _tunneld.pid(); }
    QString resolverFile() const { return _resolver; }

    void startEngine() {
        _vpn = std::make_unique<host::VpnManager>(std::make_shared<host::TunneldProvider>(socketPath(), _hostSched),
                                                  _hostSched);
        _platform = std::make_shared<host::PlatformChannels>(*_vpn);
        _platform->setupChannels(_messenger.hostSide());
        _vpn->setDelegate(_platform);

        _engineSched = _speed > 1 ? std::unique_ptr<async::Scheduler>(std::make_unique<FastScheduler>(_speed))
                                  : std::unique_ptr<async::Scheduler>(std::make_unique<async::QtScheduler>());
        _http = std::make_unique<QtHttpClientFactory>(*_engineSched, settings);
        _net = std::make_unique<QtNetProbe>(*_engineSched);
        // Made here, so that it watches the client namespace.
        _connectivity = std::make_unique<LinuxConnectivity>(*_engineSched);
        ASSERT_TRUE(_connectivity->isWatching());
        Facilities f;
        f.scheduler = _engineSched.get();
        f.messenger = &_messenger.appSide();
        f.preferences = &_prefs;
        f.secureStore = &_secure;
        f.http = _http.get();
        f.net = _net.get();
        f.connectivity = _connectivity.get();
        f.wifi = &_wifi;
        f.settings = &settings;
        VpnService::_isTearingDown = false;
        svc = std::make_unique<VpnService>(f, VpnService::Options{_dir.path(), false});
        _logSub = svc->logStream().subscribe([this](const QString& l) { lines << l.mid(l.indexOf(']') + 2); });
        _stateSub = svc->stateStream().subscribe([this](VpnState s) { states.push_back(s); });
        _availSub = svc->networkAvailabilityStream().subscribe([this](bool b) { availability.push_back(b); });
    }

    // The configuration the service would hand out for the bed's server.
    VpnConfig serverConfig() const {
        VpnConfig::Fields f;
        f.serverHost = bed->fact("server_1_addr4");
        f.serverPort = 51820;
        f.serverPublicKey = bed->fact("server_1_pubkey");
        f.clientPrivateKey = _clientPrivate;
        f.clientIp = clientAddress() + "/32";
        f.dns = {serverTunnelAddress()};
        f.allowedIPs = {QStringLiteral("0.0.0.0/0")};
        f.internalIp = serverTunnelAddress();
        f.serverId = QStringLiteral("bed-1");
        return VpnConfig(f);
    }

    template <typename T>
    std::optional<T> finish(async::Task<T> task, int limitMs) {
        auto out = std::make_shared<std::optional<T>>();
        auto driver = [](async::Task<T> t, std::shared_ptr<std::optional<T>> o) -> async::Task<> {
            *o = co_await std::move(t);
        };
        (void)driver(std::move(task), out);
        waitFor([&] { return out->has_value(); }, limitMs);
        return *out;
    }
    bool finish(async::Task<> task, int limitMs) {
        auto done = std::make_shared<bool>(false);
        auto driver = [](async::Task<> t, std::shared_ptr<bool> d) -> async::Task<> {
            co_await std::move(t);
            *d = true;
        };
        (void)driver(std::move(task), done);
        return waitFor([&] { return *done; }, limitMs);
    }

    bool logged(const QString& message) const { return lines.contains(message); }
    bool loggedStartingWith(const QString& prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
    }
    void expectInOrder(const QStringList& expected) const {
        qsizetype at = 0;
        for (const QString& e : expected) {
            while (at < lines.size() && lines[at] != e) ++at;
            if (at == lines.size()) {
                ADD_FAILURE() << "missing in order: " << e.toStdString();
                return;
            }
            ++at;
        }
    }

    // Datagrams from the client to the server's tunnel address, as an
    // application would send them; the server's answers (port unreachable)
    // come back through the tunnel.
    void startClientTraffic(std::chrono::milliseconds every = 50ms) {
        _udp = std::make_unique<QUdpSocket>();
        _trafficTimer = _hostSched.periodic(
            every, [this] { _udp->writeDatagram(QByteArray(512, 'x'), QHostAddress(serverTunnelAddress()), 9); });
    }

    // Connects to the bed's server and waits until the engine says connected.
    // Unless the bed is quiet, the client's datagrams flow meanwhile, as a
    // desktop's own programs send them.
    void connectToBed(VpnConnectOptions options = {}) {
        if (!_udp && !quietBed) startClientTraffic();
        const auto ok = finish(svc->connect(serverConfig(), std::move(options)), 90000);
        ASSERT_TRUE(ok.has_value()) << "connect did not finish";
        ASSERT_TRUE(*ok) << "connect failed";
        ASSERT_EQ(svc->state(), VpnState::connected);
    }

    // After a disconnect the client namespace is as it was before the test.
    void expectNamespaceRestored() {
        QString now;
        const bool same =
            waitFor([&] { return (now = TestBed::snapshot(bed->clientNs(), _resolver)) == before; }, 10000);
        EXPECT_TRUE(same) << "before:\n" << before.toStdString() << "\nafter:\n" << now.toStdString();
    }

    std::unique_ptr<AttachedBed> bed;
    // Nothing but the engine sends through the tunnel: an idle desktop or a
    // headless machine.
    bool quietBed = false;
    ClientSettings settings;
    std::unique_ptr<VpnService> svc;
    QStringList lines;
    std::vector<VpnState> states;
    std::vector<bool> availability;
    QString before;

private:
    int _speed;
    std::unique_ptr<TestBed> _outerBed;
    QTemporaryDir _dir;
    QString _resolver, _clientPrivate;
    TunneldProcess _tunneld;
    async::QtScheduler _hostSched;
    channels::InProcessMessenger _messenger{_hostSched};
    std::unique_ptr<host::VpnManager> _vpn;
    std::shared_ptr<host::PlatformChannels> _platform;
    std::unique_ptr<async::Scheduler> _engineSched;
    std::unique_ptr<QtHttpClientFactory> _http;
    std::unique_ptr<QtNetProbe> _net;
    std::unique_ptr<LinuxConnectivity> _connectivity;
    FakePreferences _prefs;
    FakeSecureStore _secure;
    FakeWifiInfo _wifi;
    std::unique_ptr<QUdpSocket> _udp;
    async::Timer _trafficTimer;
    async::Broadcast<QString>::Subscription _logSub;
    async::Broadcast<VpnState>::Subscription _stateSub;
    async::Broadcast<bool>::Subscription _availSub;
};

}  // namespace e2e
