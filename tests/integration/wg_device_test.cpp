// The device body built from a rendered configuration is what a real
// userspace WireGuard device accepts: set over its UAPI socket, read back with
// `wg show`. The device lives in a network namespace made for the test, with
// loopback endpoints only, and is never brought up.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "app/models/vpn_config.h"
#include "host/host_log.h"
#include "host/wg_quick.h"

namespace {

// The defaults describe a program that never ran: run() returns them when the start fails, and -1
// differs from the 0 that callers test for.
struct Output {
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks without an event loop, as the waitFor functions of QProcess drive the process themselves.
// Output gathers in its buffers and is read after the wait.
Output run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) return {};
    p.waitForFinished(10000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// A namespace with one wireguard-go device in it; removed on destruction
// whatever happened.
class WgDevice {
public:
    // The process id keeps parallel runs apart. The device name takes only its last six digits:
    // 4194304 gives kwgcfg194304, 12 characters, within Linux's limit of 15 for an interface name.
    WgDevice()
        : netns_(QStringLiteral("koruvpn-cfg-%1").arg(getpid())),
          name_(QStringLiteral("kwgcfg%1").arg(getpid() % 1000000)),
          socket_(QStringLiteral("/var/run/wireguard/%1.sock").arg(name_)) {}

    // The daemon goes first, since it lives in the namespace. The socket file is removed by hand
    // because a killed daemon leaves it behind, and its path lies outside the network namespace.
    ~WgDevice() {
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            if (!daemon_.waitForFinished(3000)) {
                daemon_.kill();
                daemon_.waitForFinished(3000);
            }
        }
        // Only a namespace this object created is deleted. If "netns add" failed because the name
        // was taken, the existing one stays.
        if (madeNetns_) run(QStringLiteral("ip"), {"netns", "del", netns_});
        QFile::remove(socket_);
    }

    // Empty on success, else what went wrong.
    QString start() {
        const Output add = run(QStringLiteral("ip"), {"netns", "add", netns_});
        if (add.exitCode != 0) return "ip netns add: " + add.err;
        madeNetns_ = true;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD"), QStringLiteral("1"));
        daemon_.setProcessEnvironment(env);
        // Brings standard error into the same stream, so the failure text below, built from
        // readAll(), includes the daemon's complaints.
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        // With -f the daemon stays in the foreground, and "ip netns exec" replaces itself with it.
        // `daemon_` therefore is the real process, which the destructor can stop.
        daemon_.start(QStringLiteral("ip"), {"netns", "exec", netns_, "wireguard-go", "-f", name_});
        if (!daemon_.waitForStarted(5000)) return QStringLiteral("wireguard-go did not start");
        // The daemon makes its UAPI socket once the device exists.
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(socket_)) {
            if (daemon_.state() == QProcess::NotRunning || t.elapsed() > 10000)
                return "no UAPI socket " + socket_ + ": " + QString::fromUtf8(daemon_.readAll());
            QThread::msleep(20);
        }
        return {};
    }

    // One UAPI request; answers the reply up to its closing empty line.
    QString uapi(const QString& request) {
        QLocalSocket s;
        s.connectToServer(socket_);
        if (!s.waitForConnected(3000)) return "connect: " + s.errorString();
        s.write(request.toUtf8());
        // Reads until the empty line that ends a UAPI reply, however many pieces it comes in. On a
        // timeout or a lost connection the partial text is returned, and the caller's exact
        // comparison fails on it.
        QByteArray reply;
        while (!reply.endsWith("\n\n") && s.waitForReadyRead(5000)) reply += s.readAll();
        return QString::fromUtf8(reply);
    }

    Output wg(const QStringList& args) {
        return run(QStringLiteral("ip"), QStringList{"netns", "exec", netns_, "wg"} + args);
    }

    const QString& name() const { return name_; }

private:
    // Declared before `socket_` together with `name_`: members are initialized in this order, and
    // the socket path is built from the name.
    QString netns_;
    QString name_;
    QString socket_;
    bool madeNetns_ = false;
    QProcess daemon_;
};

// The UAPI carries keys as hex and `wg` prints them as base64. A 32-byte key is 64 hex digits or
// 44 base64 characters.
QString base64OfHex(const QString& hex) {
    return QString::fromLatin1(QByteArray::fromHex(hex.toLatin1()).toBase64());
}

// Made-up keys of the right shape, never real secrets; clamped as a
// Curve25519 private key is, so the device reports them unchanged.
QString key(char fill) {
    // For 'a' (0x61) the first byte becomes 0x60 and the last stays 0x61; for 'b' (0x62) they are
    // 0x60 and 0x62.
    QByteArray k(32, fill);
    k[0] = static_cast<char>(k[0] & 0xf8);
    k[31] = static_cast<char>((k[31] & 0x7f) | 0x40);
    return QString::fromLatin1(k.toBase64());
}

}  // namespace

// Each case goes from a JSON map to VpnConfig, to wg-quick text, to parsed settings, to the device
// body. The body is set on the device, and the dump is compared with both the body and the
// configuration.
TEST(WgDevice, AcceptsTheBodyOfRenderedConfigurations) {
    // Lacking root skips the test, but for root a missing program is a failure, so an incomplete
    // setup does not pass unnoticed.
    if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root (creates a network namespace and a WireGuard device)";
    ASSERT_FALSE(QStandardPaths::findExecutable("wireguard-go").isEmpty())
        << "wireguard-go is not installed (scripts/deps)";
    ASSERT_FALSE(QStandardPaths::findExecutable("wg").isEmpty()) << "wg is not installed (scripts/deps)";

    struct Case {
        const char* name;
        nlohmann::json extra;
        QString endpoint;
        int keepalive;
    };
    // Some expected values are defaults: the first case names no port and expects 51820, the TCP
    // case names no keepalive and expects 5.
    const std::vector<Case> cases = {
        {"udp with both families",
         {{"serverIp", "127.0.0.1"}, {"allowedIPs", {"0.0.0.0/0", "::/0"}}, {"keepalive", 25}},
         "127.0.0.1:51820",
         25},
        {"tcp: the exclusion list",
         {{"serverIp", "127.0.0.1"}, {"serverPort", 4500}, {"useTcp", true}},
         "127.0.0.1:4500",
         5},
        {"IPv6 endpoint", {{"serverHost", "::1"}, {"allowed_ips", "10.0.0.0/8"}, {"keepalive", 0}}, "[::1]:51820", 0},
    };

    // One device serves all cases, so each body must replace the peer of the one before. The check
    // for exactly two dump lines would catch a peer left over.
    WgDevice device;
    const QString problem = device.start();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();

    // Moves on two letters per case (a and b, c and d, e and f), so no key repeats and a stale one
    // cannot pass for the new one.
    char fill = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json map = {{"serverPublicKey", key(fill++).toStdString()},
                              {"clientPrivateKey", key(fill++).toStdString()}};
        map.update(c.extra);
        const VpnConfig config = VpnConfig::fromJson(map);
        const wgquick::Settings settings = wgquick::parseWgQuickConfig(config.toWireGuardConf());
        // Takes in the log of buildWgConfig, which must write exactly one line.
        hostlog::Capture log;
        const QString body = wgquick::buildWgConfig(settings);
        ASSERT_EQ(log.lines().size(), 1) << log.lines().join(u'\n').toStdString();

        // The body has no newline at its end: the first one added closes its last line, the second
        // makes the empty line that ends the request.
        EXPECT_EQ(device.uapi("set=1\n" + body + "\n\n"), "errno=0\n\n");

        // Fields are separated by tabs. For the peer, 0 is the public key, 1 the preshared key, 2
        // the endpoint, 3 the allowed IPs and 7 the keepalive; the interface line starts with the
        // private key.
        const Output dump = device.wg({"show", device.name(), "dump"});
        ASSERT_EQ(dump.exitCode, 0) << dump.err.toStdString();
        const QStringList lines = dump.out.split(u'\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2) << dump.out.toStdString();  // the interface, one peer
        const QStringList iface = lines[0].split(u'\t');
        const QStringList peer = lines[1].split(u'\t');
        ASSERT_GE(iface.size(), 4);
        ASSERT_EQ(peer.size(), 8);

        // Relies on the body's layout: private key on its first line, public key on its third.
        const QString privateHex = body.section(u'\n', 0, 0).section(u'=', 1);
        const QString publicHex = body.section(u'\n', 2, 2).section(u'=', 1);
        EXPECT_EQ(iface[0], base64OfHex(privateHex));
        EXPECT_EQ(iface[0], config.clientPrivateKey());
        EXPECT_EQ(peer[0], base64OfHex(publicHex));
        EXPECT_EQ(peer[0], config.serverPublicKey());
        EXPECT_EQ(peer[1], "(none)");
        EXPECT_EQ(peer[2], c.endpoint);
        // Over TCP the expected routes are the allowed IPs with the server's own address cut out.
        const QStringList routes =
            config.useTcp() ? config._excludeServerIpFromAllowedIPs(config.endpointHost()) : config.allowedIPs();
        const QStringList got = peer[3].split(u',');
        // Compared as sets because the device may list routes in another order. The size check
        // after it catches duplicates, which a set would hide.
        EXPECT_EQ(QSet<QString>(got.begin(), got.end()), QSet<QString>(routes.begin(), routes.end()))
            << peer[3].toStdString();
        EXPECT_EQ(got.size(), routes.size());
        EXPECT_EQ(peer[7], c.keepalive == 0 ? QStringLiteral("off") : QString::number(c.keepalive));
    }
}
