// koruvpn-tunneld against real WireGuard servers in network namespaces. The
// service runs inside the test bed's client namespace and writes its resolver
// settings to a file in a temporary directory, so the machine's own network
// is never touched.

#include "tests/e2e/tunneld_on_bed_fixture.h"
#include "tunneld/protocol.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>

using nlohmann::json;
namespace td = koruvpn::tunneld;

namespace {

QString keyHex(const QString& base64) {
    return QString::fromLatin1(QByteArray::fromBase64(base64.toLatin1()).toHex());
}

// A blocking protocol client with bounded waits.
class Client {
public:
    explicit Client(const QString& path) {
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~Client() {
        if (_fd >= 0) ::close(_fd);
    }
    bool connected() const { return _fd >= 0; }
    void sendRaw(const QByteArray& bytes) const {
        (void)::send(_fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
    }
    void send(const json& j) const { sendRaw(td::encodeFrame(j)); }
    void shutdownWrite() const { ::shutdown(_fd, SHUT_WR); }

    // Next frame, or null on timeout / end of stream.
    json next(int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        QByteArray payload;
        for (;;) {
            if (_decoder.next(payload) == td::FrameDecoder::Result::Frame)
                return json::parse(payload.toStdString(), nullptr, false);
            const int left = timeoutMs - int(clock.elapsed());
            pollfd pfd{_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, left) <= 0) return nullptr;
            char buf[65536];
            const auto n = ::recv(_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                _eof = true;
                return nullptr;
            }
            _decoder.feed(buf, std::size_t(n));
        }
    }
    json call(json request) {
        request["id"] = ++_id;
        send(request);
        for (;;) {
            json m = next();
            if (m.is_null() || !m.contains("event")) return m;
            _events.push_back(m);
        }
    }
    // Waits for a status notification with `status`; the ones seen are kept.
    bool waitStatus(int status, int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        for (const auto& e : _events)
            if (e.value("status", -1) == status) return true;
        while (clock.elapsed() < timeoutMs) {
            json m = next(timeoutMs - int(clock.elapsed()));
            if (m.is_null()) return false;
            if (m.contains("event")) {
                _events.push_back(m);
                if (m.value("status", -1) == status) return true;
            }
        }
        return false;
    }
    std::vector<int> statuses() const {
        std::vector<int> out;
        for (const auto& e : _events) out.push_back(e.value("status", -1));
        return out;
    }
    bool eof() {
        if (!_eof) next(2000);
        return _eof;
    }

private:
    int _fd = -1;
    std::int64_t _id = 0;
    td::FrameDecoder _decoder;
    std::vector<json> _events;
    bool _eof = false;
};

class TunneldTest : public BedWithClientKey {
protected:
    void SetUp() override {
        BedWithClientKey::SetUp();
        _iface = "kv" + bed().prefix().right(10);
    }
    void TearDown() override {
        stopService();
        BedWithClientKey::TearDown();
    }

    QString socketPath() const { return _service.socketPath(); }

    void startService(const QStringList& extra = {}) {
        ASSERT_TRUE(_service.start(_dir.path(), _iface, _resolver, bed().clientNs(), extra))
            << _service.error().toStdString();
    }
    void stopService() { _service.stop(); }
    void killService() { _service.kill(); }

    json configuration(const QStringList& allowed = {"0.0.0.0/0"}) const {
        const auto& s = bed().server(1);
        const QString wg =
            QStringLiteral(
                "private_key=%1\nreplace_peers=true\npublic_key=%2\nendpoint=%3\n"
                "allowed_ip=%4\npersistent_keepalive_interval=25")
                .arg(keyHex(_clientPrivate), keyHex(s.publicKey), s.endpoint4, allowed.join("\nallowed_ip="));
        return {{"providerBundleIdentifier", "der.ozovori.koruvpnApp.tunnel"},
                {"serverAddress", s.endpoint4.toStdString()},
                {"providerConfiguration",
                 {{"wgConfig", wg.toStdString()},
                  {"addresses", {"10.7.1.2/32"}},
                  {"dns", {"10.7.1.1"}},
                  {"mtu", 1280},
                  {"remote", s.addr4.toStdString()}}},
                {"includeAllNetworks", false},
                {"localizedDescription", "KORUvpn"},
                {"enabled", true}};
    }

    // Saves and starts; returns the configuration id once connected.
    std::string connect(Client& c, const QStringList& allowed = {"0.0.0.0/0"}) {
        const json saved = c.call({{"op", "save"}, {"configuration", configuration(allowed)}});
        EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
        const std::string id = saved["result"].value("configId", "");
        const json started = c.call({{"op", "start"}, {"configId", id}});
        EXPECT_TRUE(started.value("ok", false)) << started.dump();
        EXPECT_TRUE(c.waitStatus(3)) << "no connected status";
        return id;
    }

    json stats(Client& c) {
        const json r = c.call({{"op", "sendProviderMessage"}, {"message", "Z2V0U3RhdHM="}});
        if (!r.value("ok", false)) return r;
        const auto text = QByteArray::fromBase64(QByteArray::fromStdString(r["result"].value("reply", "")));
        return json::parse(text.toStdString(), nullptr, false);
    }

    std::string after() const { return TestBed::snapshot(bed().clientNs(), _resolver).toStdString(); }
    QByteArray readRuntime() const {
        QFile f(_dir.filePath("run/runtime.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("{}");
    }

    QString _iface;
    TunneldProcess _service;
};

TEST_F(TunneldTest, StartConnectsFullTunnelCountsTrafficAndStopRestoresEverything) {
    startService();
    Client c(socketPath());
    ASSERT_TRUE(c.connected());
    connect(c);
    EXPECT_NE(after(), _before.toStdString()) << "the tunnel changed nothing";
    EXPECT_TRUE(QFile(_resolver).open(QIODevice::ReadOnly));

    // Traffic towards the client: a handshake and growing counters within a second.
    const json first = stats(c);
    ASSERT_TRUE(first.is_object()) << first.dump();
    ASSERT_TRUE(bed().traffic(1, "10.7.1.2", 5));
    QElapsedTimer clock;
    clock.start();
    json now = stats(c);
    while (clock.elapsed() < 1000 && now.value("rx", 0ull) <= first.value("rx", 0ull)) {
        QThread::msleep(50);
        now = stats(c);
    }
    EXPECT_GT(now.value("latest_handshake", 0ull), 0ull) << now.dump();
    EXPECT_GT(now.value("rx", 0ull), first.value("rx", 0ull)) << now.dump();

    // Full tunnel: an internet address goes through the server, whose own
    // endpoint is reached directly by the marked tunnel packets.
    const auto serverBefore = bed().serverTransfer(1);
    const auto web = TestBed::inNamespace(bed().clientNs(), "python3",
                                          {"-c",
                                           "import urllib.request;"
                                           "print(urllib.request.urlopen('http://198.18.0.10/',timeout=3).read())"});
    EXPECT_TRUE(web.ok()) << web.errorOutput.toStdString();
    EXPECT_GT(bed().serverTransfer(1).first, serverBefore.first + 100);
    const auto viaTunnel = TestBed::inNamespace(bed().clientNs(), "ip", {"route", "get", "198.18.0.10"});
    EXPECT_TRUE(viaTunnel.output.contains("dev " + _iface.toUtf8())) << viaTunnel.output.toStdString();
    const QByteArray runtimeText = readRuntime();
    EXPECT_FALSE(runtimeText.contains(keyHex(_clientPrivate).toLatin1())) << "the key reached the runtime record";
    const json runtime = json::parse(runtimeText.toStdString(), nullptr, false);
    const QString mark = QString::number(runtime.value("table", 0));
    const auto endpoint =
        TestBed::inNamespace(bed().clientNs(), "ip", {"route", "get", bed().server(1).addr4, "mark", mark});
    EXPECT_TRUE(endpoint.output.contains("dev c0")) << endpoint.output.toStdString();

    const json stop = c.call({{"op", "stop"}});
    EXPECT_TRUE(stop.value("ok", false));
    ASSERT_TRUE(c.waitStatus(1));
    EXPECT_EQ(c.statuses(), (std::vector<int>{2, 3, 5, 1}));
    EXPECT_EQ(after(), _before.toStdString());
    EXPECT_EQ(c.call({{"op", "status"}})["result"].value("status", -1), 1);
}

TEST_F(TunneldTest, SplitRoutesTakeOnlyTheirRangesThroughTheTunnel) {
    startService();
    Client c(socketPath());
    // A range listed twice is one route.
    connect(c, {"198.18.0.10/32", "fd00:18::10/128", "198.18.0.10/32"});
    const auto route = [&](const char* family, const QString& to) {
        return TestBed::inNamespace(bed().clientNs(), "ip", {family, "route", "get", to}).output;
    };
    const QByteArray tunnel = "dev " + _iface.toUtf8();
    EXPECT_TRUE(route("-4", "198.18.0.10").contains(tunnel)) << route("-4", "198.18.0.10").toStdString();
    EXPECT_TRUE(route("-6", "fd00:18::10").contains(tunnel)) << route("-6", "fd00:18::10").toStdString();
    EXPECT_TRUE(route("-4", "198.18.0.1").contains("dev c0")) << route("-4", "198.18.0.1").toStdString();

    ASSERT_TRUE(c.call({{"op", "stop"}}).value("ok", false));
    ASSERT_TRUE(c.waitStatus(1));
    EXPECT_EQ(after(), _before.toStdString());

    // A range the machine routes itself already: the start fails (its traffic
    // would pass the tunnel), and the machine's own route outlives it.
    const QStringList own{"198.18.0.10/32", "via", "10.99.0.1", "dev", "c0"};
    ASSERT_TRUE(TestBed::inNamespace(bed().clientNs(), "ip", QStringList{"route", "add"} + own).ok());
    const std::string withOwn = after();
    Client again(socketPath());
    const json saved = again.call({{"op", "save"}, {"configuration", configuration({"198.18.0.10/32"})}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    again.call({{"op", "start"}, {"configId", saved["result"].value("configId", "")}});
    EXPECT_TRUE(again.waitStatus(1));
    const auto seen = again.statuses();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 3), 0) << "a tunnel without all its routes reported connected";
    EXPECT_EQ(after(), withOwn);
    ASSERT_TRUE(TestBed::inNamespace(bed().clientNs(), "ip", QStringList{"route", "del"} + own).ok());
    EXPECT_EQ(after(), _before.toStdString());
}

TEST_F(TunneldTest, DeviceProcessKilledUndoesEverything) {
    startService();
    Client c(socketPath());
    connect(c);
    const int pid = json::parse(readRuntime().toStdString(), nullptr, false).value("wgPid", 0);
    ASSERT_GT(pid, 1);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(c.waitStatus(1));
    EXPECT_EQ(after(), _before.toStdString());
    EXPECT_EQ(c.call({{"op", "sendProviderMessage"}, {"message", "Z2V0U3RhdHM="}})["error"].value("code", ""),
              "not_running");
}

TEST_F(TunneldTest, ServiceKilledIsCleanedUpByItsRestart) {
    startService();
    std::string id;
    {
        Client c(socketPath());
        id = connect(c);
    }
    killService();
    EXPECT_NE(after(), _before.toStdString()) << "a killed service should leave its changes for the restart";
    startService();
    EXPECT_EQ(after(), _before.toStdString());
    Client c(socketPath());
    const json loaded = c.call({{"op", "loadAll"}});
    ASSERT_EQ(loaded["result"]["configurations"].size(), 1u) << "saved configurations survive a restart";
    EXPECT_EQ(loaded["result"]["configurations"][0].value("configId", ""), id);
    EXPECT_EQ(c.call({{"op", "status"}, {"configId", id}})["result"].value("status", -1), 1);
}

// Connects as another uid in a child process; returns the first frame's error
// code ("" when the reply was a success).
std::string codeAs(uid_t uid, const QString& path) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string out = "setuid";
        if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
            Client c(path);
            if (!c.connected())
                out = "connect";
            else {
                const json r = c.call({{"op", "status"}});
                out = r.is_null() ? "none" : (r.value("ok", false) ? "" : r["error"].value("code", "?"));
                if (!out.empty() && !c.eof()) out += "+open";
            }
        }
        (void)::write(pipefd[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char buf[64] = {};
    const auto n = ::read(pipefd[0], buf, sizeof buf);
    ::close(pipefd[0]);
    ::waitpid(pid, nullptr, 0);
    return std::string(buf, n > 0 ? std::size_t(n) : 0);
}

TEST_F(TunneldTest, OnlyAllowedPeersAreServed) {
    // Others must reach the socket for the credentials check to be what refuses them.
    QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
    startService({"--allow-uid", "4242"});
    EXPECT_EQ(codeAs(65534, socketPath()), "forbidden");
    EXPECT_EQ(codeAs(4242, socketPath()), "");
}

QByteArray frameOf(const QByteArray& payload) {
    QByteArray f(4, '\0');
    const auto n = static_cast<std::uint32_t>(payload.size());
    f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
    return f + payload;
}

TEST_F(TunneldTest, BadMessagesGetErrorsAndTheServiceGoesOn) {
    startService();
    json bad = configuration();
    bad["providerConfiguration"]["mtu"] = 100;
    json fwmark = configuration();
    fwmark["providerConfiguration"]["wgConfig"] =
        fwmark["providerConfiguration"]["wgConfig"].get<std::string>() + "\nfwmark=1";
    json named = configuration();
    named["providerConfiguration"]["dns"] = {"8.8.8.8; rm -rf /"};
    const struct {
        QByteArray frame;
        const char* code;
    } cases[] = {
        {frameOf(""), "bad_frame"},
        {frameOf("not json"), "bad_json"},
        {frameOf("[1,2]"), "bad_json"},
        {frameOf(R"({"op":"status"})"), "bad_request"},
        {frameOf(R"({"id":-1,"op":"status"})"), "bad_request"},
        {frameOf(R"({"id":1,"op":"format"})"), "unknown_op"},
        {frameOf(R"({"id":1,"op":"start","configId":"nope"})"), "not_found"},
        {td::encodeFrame({{"id", 1}, {"op", "save"}, {"configuration", bad}}), "invalid_config"},
        {td::encodeFrame({{"id", 1}, {"op", "save"}, {"configuration", fwmark}}), "invalid_config"},
        {td::encodeFrame({{"id", 1}, {"op", "save"}, {"configuration", named}}), "invalid_config"},
        {frameOf(R"({"id":1,"op":"sendProviderMessage","message":"Z2V0U3RhdHM="})"), "not_running"},
    };
    Client c(socketPath());
    for (const auto& tc : cases) {
        c.sendRaw(tc.frame);
        const json r = c.next();
        ASSERT_TRUE(r.is_object()) << tc.code;
        EXPECT_FALSE(r.value("ok", true)) << tc.code;
        EXPECT_EQ(r["error"].value("code", ""), tc.code) << r.dump();
    }
    {
        Client truncated(socketPath());
        truncated.sendRaw(frameOf(R"({"id":1,"op":"status"})").left(10));
        truncated.shutdownWrite();
        EXPECT_EQ(truncated.next()["error"].value("code", ""), "truncated");
        EXPECT_TRUE(truncated.eof());
    }
    {
        Client oversized(socketPath());
        oversized.sendRaw(QByteArray::fromHex("7fffffff") + QByteArray(1000, 'x'));
        EXPECT_EQ(oversized.next()["error"].value("code", ""), "too_large");
        EXPECT_TRUE(oversized.eof());
    }
    // Both the old connection and a new one are still served.
    EXPECT_TRUE(c.call({{"op", "status"}}).value("ok", false));
    Client fresh(socketPath());
    EXPECT_TRUE(fresh.call({{"op", "loadAll"}}).value("ok", false));
}

}  // namespace
