// Whole-process figures of the connection path on the namespace test bed,
// each with its floor measured in the same run:
//
//   connect -> connected   VpnService over the host's channels, VpnManager and
//                          koruvpn-tunneld driving wireguard-go in the bed's
//                          client namespace, against the bed's WireGuard
//                          server; floor: the verification cadence (two polls
//                          one second apart) plus the same device brought up
//                          by hand (wireguard-go, wg, ip).
//   "getStats" round trip  one engine poll through the codec, the messenger,
//                          the host's VpnManager and statistics queue, the
//                          service and the device; beside it the host's part
//                          alone and a bare UAPI "get=1" on the device.
//   connect on a quiet bed the same connect with nothing but the engine
//                          sending through the tunnel, against the same floor.
//
// The engine runs in this process's namespace with a scripted reachability
// probe; only the service and its device live in the client namespace. For
// the figures above the quiet one, the server sends datagrams to the client's
// tunnel address all along (512 bytes every 50 ms), as a desktop's background
// traffic would; then it stops, and the process moves into the client
// namespace so that the engine's own requests go through the tunnel. Prints
// one JSON object on standard output.
//
// Usage: bench_engine_on_bed [--connects N] [--polls N]   (needs root)

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/platform/client_settings.h"
#include "app/platform/qt_http_client.h"
#include "app/services/vpn_service.h"
#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/tunneld_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/fakes.h"
#include "tests/support/testbed.h"
#include "tests/support/tunneld_process.h"

using namespace std::chrono_literals;

namespace {

// KORU_SOURCE_DIR is pasted into the literal at build time, so the script is looked up in the
// source tree and not beside the binary.
const QString kTinyServers = QStringLiteral(KORU_SOURCE_DIR "/sandbox/net/tiny_servers.py");

// Dividing nanoseconds keeps the fraction of a millisecond, which elapsed() would drop and which
// short polls need.
double msSince(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// The samples are taken by value because they are sorted here. An empty set gives an empty object
// without even "n", so a reader of the JSON must allow for missing keys.
QJsonObject summary(std::vector<double> xs) {
    QJsonObject o;
    if (xs.empty()) return o;
    std::sort(xs.begin(), xs.end());
    // Nearest sample without interpolation: for 300 samples, q = 0.95 gives index 285, and for 5
    // samples index 4, which is the maximum. The clamp keeps q = 1 inside the vector.
    const auto at = [&](double q) { return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * xs.size()))]; };
    o["n"] = static_cast<int>(xs.size());
    o["median"] = xs.size() % 2 ? xs[xs.size() / 2] : (xs[xs.size() / 2 - 1] + xs[xs.size() / 2]) / 2;
    o["min"] = xs.front();
    o["max"] = xs.back();
    o["p95"] = at(0.95);
    // These come out in ascending order, as xs is sorted by now; the order of measurement is lost.
    QJsonArray all;
    for (double x : xs) all.append(x);
    o["all"] = all;
    return o;
}

// Runs a task to its end on the event loop, without polling delays.
template <typename T>
T runToEnd(async::Task<T> task) {
    // The driver coroutine awaits the task, stores its result and ends the nested loop. Its
    // pointers lead to locals of this call, which stay valid because the function does not return
    // before the result is there.
    QEventLoop loop;
    std::optional<T> out;
    // Nothing is captured: the task and the pointers are parameters, so they are kept in the
    // coroutine's own frame while it is suspended.
    auto driver = [](async::Task<T> t, std::optional<T>* o, QEventLoop* l) -> async::Task<> {
        *o = co_await std::move(t);
        l->quit();
    };
    (void)driver(std::move(task), &out, &loop);
    // A task that finished without suspending has already called quit(), which has no effect on a
    // loop not yet running; entering exec() then would block for good.
    if (!out) loop.exec();
    return *out;
}
// The same for a task without a result, where a flag takes the place of the optional.
void runToEnd(async::Task<> task) {
    QEventLoop loop;
    bool done = false;
    auto driver = [](async::Task<> t, bool* d, QEventLoop* l) -> async::Task<> {
        co_await std::move(t);
        *d = true;
        l->quit();
    };
    (void)driver(std::move(task), &done, &loop);
    if (!done) loop.exec();
}

using realtime::waitFor;

// The condition never holds, so the wait lasts for its whole time limit.
void pause(int ms) {
    waitFor([] { return false; }, ms);
}

// The first element of args is the program and the rest are its arguments, so the list must not be
// empty.
bool inNs(const QString& ns, const QStringList& args) {
    return TestBed::inNamespace(ns, args.first(), args.mid(1), 10000).ok();
}

// One UAPI "get=1" on a wireguard-go device socket, as the service sends it.
bool uapiGet(const QByteArray& path) {
    // Each call opens a connection of its own, so a timed poll includes connecting and closing as
    // well as the exchange.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path and still ends it with a zero byte.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.constData());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Seven bytes: the five of "get=1" and two newlines, the blank line being what ends a request.
    // Nothing is written when connecting failed, because ok short-circuits.
    ok = ok && ::write(fd, "get=1\n\n", 7) == 7;
    QByteArray reply;
    char buf[4096];
    // A stream socket may hand over the reply in pieces, so reading goes on until the closing
    // blank line. End of stream or an error leaves the loop early, and the check at the end then
    // reports the partial reply as a failure.
    while (ok && !reply.endsWith("\n\n")) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<int>(n));
    }
    ::close(fd);
    return ok && reply.endsWith("\n\n");
}

class Bench {
public:
    bool setUp(QString* error) {
        if (!_bed.up(error)) return false;
        const auto keys = TestBed::generateKeyPair();
        _clientPrivate = keys.first;
        _keyFile = _dir.filePath("client.key");
        QFile k(_keyFile);
        // The permissions are narrowed to the owner while the file is still empty, before the
        // private key goes in.
        if (!k.open(QIODevice::WriteOnly) || !k.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
            *error = "cannot write the key file";
            return false;
        }
        k.write(_clientPrivate.toUtf8() + '\n');
        // Closing flushes the key to disk, where "wg set" reads it by path in handBringUp().
        k.close();
        if (!_bed.addPeer(1, keys.second, QStringLiteral("10.7.1.2"))) {
            *error = "add-peer failed";
            return false;
        }
        _resolver = _dir.filePath("resolv.conf");
        QFile r(_resolver);
        if (!r.open(QIODevice::WriteOnly)) return false;
        r.write("nameserver 10.99.0.1\n");
        r.close();

        // The process id keeps the names of parallel runs apart and short enough for Linux's limit
        // of 15 characters: process 12345 gets kbs12345 for the service's device and kbh12345 for
        // the one made by hand.
        const QString suffix = QString::number(::getpid());
        _serviceIf = "kbs" + suffix;
        _handIf = "kbh" + suffix;
        _service.setQuiet(true);
        if (!_service.start(_dir.path(), _serviceIf, _resolver, _bed.clientNs())) {
            *error = _service.error();
            return false;
        }

        // Background traffic towards the client's tunnel address: it flows
        // once the client's handshake has told the server where the peer is.
        _ping.setStandardOutputFile(QProcess::nullDevice());
        _ping.setStandardErrorFile(QProcess::nullDevice());
        _ping.start("ip", {"netns", "exec", _bed.server(1).ns, "python3", kTinyServers, "udp-send", "10.7.1.2", "9",
                           "100000000"});
        _ping.waitForStarted(5000);

        // The host side is complete, with its channels registered on the messenger, before the
        // engine that calls through them is made below.
        _vpn =
            std::make_unique<host::VpnManager>(std::make_shared<host::TunneldProvider>(socketPath(), _sched), _sched);
        _platform = std::make_shared<host::PlatformChannels>(*_vpn);
        _platform->setupChannels(_messenger.hostSide());
        _vpn->setDelegate(_platform);

        // Connectivity and reachability are scripted: a wired link, and the first configured probe
        // resolver answering on port 80.
        _connectivity.current = {ConnectivityKind::ethernet};
        _net.setReachable(_settings.probeResolvers.value(0), 80);
        // Facilities holds bare pointers to members of this class. They are declared before
        // _engine, so they are destroyed after it.
        Facilities f;
        f.scheduler = &_sched;
        f.messenger = &_messenger.appSide();
        f.preferences = &_prefs;
        f.secureStore = &_secure;
        f.http = &_http;
        f.net = &_net;
        f.connectivity = &_connectivity;
        f.wifi = &_wifi;
        f.settings = &_settings;
        _engine = std::make_unique<VpnService>(f, VpnService::Options{_dir.path(), false});
        // Drops the prefix up to the first ']' and the space behind it, so that connectOnce() can
        // match the start of the message itself.
        _logSub = _engine->logStream().subscribe([this](const QString& l) { _lines << l.mid(l.indexOf(']') + 2); });
        return true;
    }

    void tearDown() {
        if (_engine && _engine->state() != VpnState::disconnected) runToEnd(_engine->shutdown());
        _logSub.cancel();
        _engine.reset();
        _platform.reset();
        _vpn.reset();
        _service.stop();
        stopServerTraffic();
        // Back home first: taking the bed down kills whatever is left in its
        // namespaces.
        if (_homeNs >= 0) {
            (void)::setns(_homeNs, CLONE_NEWNET);
            ::close(_homeNs);
            _homeNs = -1;
        }
        _bed.down();
    }

    // From here on nothing but the engine sends through the tunnel, and its
    // requests leave from the client namespace, as on the user's machine.
    bool goQuiet(QString* error) {
        stopServerTraffic();
        _homeNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(QFile::encodeName("/run/netns/" + _bed.clientNs()).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            *error = "cannot enter the client namespace";
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
        _quiet = true;
        return true;
    }

    VpnConfig serverConfig() const {
        const auto& s = _bed.server(1);
        const int colon = s.endpoint4.lastIndexOf(QLatin1Char(':'));
        VpnConfig::Fields f;
        f.serverHost = s.endpoint4.left(colon);
        f.serverPort = s.endpoint4.mid(colon + 1).toInt();
        f.serverPublicKey = s.publicKey;
        f.clientPrivateKey = _clientPrivate;
        f.clientIp = QStringLiteral("10.7.1.2/32");
        f.dns = {QStringLiteral("10.7.1.1")};
        f.allowedIPs = {QStringLiteral("0.0.0.0/0")};
        f.serverId = QStringLiteral("bed-1");
        // The server's health endpoint inside the tunnel, as the service names it.
        if (_quiet) f.internalIp = QStringLiteral("10.7.1.1");
        return VpnConfig(f);
    }

    // connect() to its answer; the engine's own log gives the native part.
    bool connectOnce(double* ms, double* nativeMs) {
        // Emptied so that the search below sees the lines of this attempt only.
        _lines.clear();
        QElapsedTimer t;
        t.start();
        const bool ok = runToEnd(_engine->connect(serverConfig()));
        *ms = msSince(t);
        *nativeMs = -1;
        // The prefix is 21 characters long, hence mid(21); what stands before the next 's' is read
        // as seconds, so "0.84s" becomes 840 ms. The wording of the engine's log line and this
        // parsing must change together. Without such a line the figure stays -1, which main()
        // leaves out.
        for (const QString& l : _lines) {
            if (l.startsWith(QLatin1String("Native connect OK in "))) {
                *nativeMs = l.mid(21).section(QLatin1Char('s'), 0, 0).toDouble() * 1000;
            }
        }
        if (!ok) {
            // Goes to standard error, as standard output is kept for the JSON object.
            for (const QString& l : _lines) std::fprintf(stderr, "  | %s\n", qPrintable(l));
        }
        return ok && _engine->state() == VpnState::connected;
    }

    bool disconnect() {
        runToEnd(_engine->disconnect());
        // The next connect would wait for the background network check.
        return waitFor([] { return !VpnService::_isTearingDown; }, 20000) && _engine->state() == VpnState::disconnected;
    }

    // Failed polls are left out, so "n" in the summary may be lower than the count asked for.
    std::vector<double> enginePolls(int n) {
        std::vector<double> out;
        for (int i = 0; i < n; ++i) {
            QElapsedTimer t;
            t.start();
            if (!runToEnd(_engine->_pollNativeStats())) continue;
            out.push_back(msSince(t));
        }
        return out;
    }

    std::vector<double> hostPolls(int n) {
        std::vector<double> out;
        for (int i = 0; i < n; ++i) {
            QEventLoop loop;
            bool done = false;
            QElapsedTimer t;
            t.start();
            // The callback writes to locals of this round by reference, which holds because the
            // round does not end before it has run. The flag covers a callback that comes before
            // the loop is entered.
            _vpn->getStatsAsync([&](quint64, quint64, quint64) {
                done = true;
                loop.quit();
            });
            if (!done) loop.exec();
            out.push_back(msSince(t));
        }
        return out;
    }

    std::vector<double> uapiPolls(int n) {
        // A socket bound to a file path is found through the file system and not the network
        // namespace, so this process reaches the device in the client namespace directly.
        const QByteArray path = QFile::encodeName("/var/run/wireguard/" + _serviceIf + ".sock");
        std::vector<double> out;
        for (int i = 0; i < n; ++i) {
            QElapsedTimer t;
            t.start();
            if (uapiGet(path)) out.push_back(msSince(t));
        }
        return out;
    }

    // The device of a connect brought up by hand with direct commands, the
    // way the service does it.
    bool handBringUp(double* ms) {
        // Times the device set-up alone, without waiting for a handshake; the verification part of
        // the floor is added as a separate figure in main().
        const QString ns = _bed.clientNs();
        const auto& s = _bed.server(1);
        const QByteArray sock = QFile::encodeName("/var/run/wireguard/" + _handIf + ".sock");
        QElapsedTimer t;
        t.start();
        QProcess wg;
        auto env = QProcessEnvironment::systemEnvironment();
        // Keeps wireguard-go from moving to the background, so that wg stays the process that
        // terminate() ends below.
        env.insert("WG_PROCESS_FOREGROUND", "1");
        env.insert("LOG_LEVEL", "error");
        wg.setProcessEnvironment(env);
        wg.setStandardOutputFile(QProcess::nullDevice());
        wg.setStandardErrorFile(QProcess::nullDevice());
        wg.start("ip", {"netns", "exec", ns, "wireguard-go", "-f", _handIf});
        bool ok = wg.waitForStarted(5000);
        // The socket appears once the device takes configuration, which "wg set" depends on.
        ok = ok && waitFor([&] { return QFile::exists(QString::fromUtf8(sock)); }, 5000);
        // The mark is put on the tunnel's own encrypted packets. The rule added below sends
        // everything without it to table 51820; unmarked, those packets would be routed back into
        // the tunnel.
        ok = ok && inNs(ns, {"wg", "set", _handIf, "fwmark", "51820", "private-key", _keyFile, "peer", s.publicKey,
                             "endpoint", s.endpoint4, "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "25"});
        ok = ok && inNs(ns, {"ip", "address", "add", "10.7.1.2/32", "dev", _handIf});
        ok = ok && inNs(ns, {"ip", "link", "set", "dev", _handIf, "mtu", "1280", "up"});
        ok = ok && inNs(ns, {"ip", "-4", "route", "add", "0.0.0.0/0", "dev", _handIf, "table", "51820"});
        ok = ok && inNs(ns, {"ip", "-4", "rule", "add", "not", "fwmark", "51820", "table", "51820"});
        // Consults the main table but ignores its default route, whose prefix length is 0, so more
        // specific local routes still win. Linux places a rule added without a priority ahead of
        // the earlier ones, so this one is looked up before the fwmark rule and must be added
        // after it.
        ok = ok && inNs(ns, {"ip", "-4", "rule", "add", "table", "main", "suppress_prefixlength", "0"});
        *ms = msSince(t);
        // The clock has stopped by now. Rules are not tied to the device and would outlast it, so
        // they are removed by hand, also after a failed step; the address and the route go with
        // the device.
        inNs(ns, {"ip", "-4", "rule", "del", "not", "fwmark", "51820", "table", "51820"});
        inNs(ns, {"ip", "-4", "rule", "del", "table", "main", "suppress_prefixlength", "0"});
        wg.terminate();
        if (!wg.waitForFinished(5000)) wg.kill();
        wg.waitForFinished(2000);
        // Each round uses the same interface name, and a leftover file would satisfy the wait for
        // the socket before the new device is ready.
        QFile::remove(QString::fromUtf8(sock));
        return ok;
    }

private:
    QString socketPath() const { return _service.socketPath(); }
    void stopServerTraffic() {
        if (_ping.state() == QProcess::NotRunning) return;
        _ping.terminate();
        if (!_ping.waitForFinished(5000)) _ping.kill();
        _ping.waitForFinished(2000);
    }

    TestBed _bed{1};
    QTemporaryDir _dir;
    QString _clientPrivate, _keyFile, _resolver, _serviceIf, _handIf;
    TunneldProcess _service;
    QProcess _ping;
    async::QtScheduler _sched;
    channels::InProcessMessenger _messenger{_sched};
    std::unique_ptr<host::VpnManager> _vpn;
    std::shared_ptr<host::PlatformChannels> _platform;
    ClientSettings _settings = ClientSettings::fromFile(QStringLiteral(KORU_TEST_SETTINGS));
    FakePreferences _prefs;
    FakeSecureStore _secure;
    // Real requests: the engine's own verification traffic on the quiet bed.
    QtHttpClientFactory _http{_sched, _settings};
    bool _quiet = false;
    int _homeNs = -1;
    FakeNetProbe _net{_sched};
    FakeConnectivity _connectivity;
    FakeWifiInfo _wifi;
    std::unique_ptr<VpnService> _engine;
    async::Broadcast<QString>::Subscription _logSub;
    QStringList _lines;
};

// The fallback applies when the option is absent or stands last without a value; a value that is
// not a number reads as 0.
int intArg(const QStringList& args, const QString& name, int fallback) {
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int connects = intArg(args, "--connects", 5);
    const int polls = intArg(args, "--polls", 300);
    if (!TestBed::isRoot()) {
        std::fprintf(stderr, "bench_engine_on_bed: needs root (network namespaces)\n");
        return 77;
    }
    // The host's per-second lines would drown the figures.
    const auto previous = hostlog::setSink([](hostlog::Channel, const QString&) {});

    Bench bench;
    QString error;
    if (!bench.setUp(&error)) {
        std::fprintf(stderr, "bench_engine_on_bed: %s\n", qPrintable(error));
        bench.tearDown();
        return 1;
    }
    std::vector<double> connectMs, nativeMs, handMs;
    std::vector<double> enginePoll, hostPoll, uapiPoll;
    int failures = 0;
    for (int i = 0; i < connects; ++i) {
        double ms = 0, native = 0;
        if (bench.connectOnce(&ms, &native)) {
            connectMs.push_back(ms);
            if (native >= 0) nativeMs.push_back(native);
        } else {
            ++failures;
        }
        if (i == connects - 1 && !connectMs.empty()) {
            // Connected: the statistics path, then its floor on the same device.
            enginePoll = bench.enginePolls(polls);
            hostPoll = bench.hostPolls(polls);
            uapiPoll = bench.uapiPolls(polls);
        }
        if (!bench.disconnect()) ++failures;
        pause(500);
    }
    for (int i = 0; i < connects; ++i) {
        double ms = 0;
        if (bench.handBringUp(&ms)) handMs.push_back(ms);
        pause(200);
    }
    std::vector<double> quietMs;
    if (bench.goQuiet(&error)) {
        for (int i = 0; i < connects; ++i) {
            double ms = 0, native = 0;
            if (bench.connectOnce(&ms, &native))
                quietMs.push_back(ms);
            else
                ++failures;
            if (!bench.disconnect()) ++failures;
            pause(500);
        }
    } else {
        std::fprintf(stderr, "bench_engine_on_bed: %s\n", qPrintable(error));
        ++failures;
    }
    bench.tearDown();
    hostlog::setSink(previous);

    QJsonObject out;
    out["connect_ms"] = summary(connectMs);
    out["native_connect_ms"] = summary(nativeMs);
    out["hand_bringup_ms"] = summary(handMs);
    out["connect_quiet_ms"] = summary(quietMs);
    out["verification_floor_ms"] = 2000.0;  // two polls, one second apart, each after a 1-s wait
    out["getstats_engine_ms"] = summary(enginePoll);
    out["getstats_host_ms"] = summary(hostPoll);
    out["getstats_uapi_ms"] = summary(uapiPoll);
    out["failures"] = failures;
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return failures == 0 && !connectMs.empty() && !handMs.empty() ? 0 : 1;
}
