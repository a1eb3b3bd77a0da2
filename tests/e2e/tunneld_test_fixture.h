/*
 * Starts the service on the bed, then talks to it over its Unix socket. A Client connects in its
 * constructor, so the service has to be up by then. Requests leave as frames, and replies and
 * notifications come back mixed on the same stream, all read through Client::next; call and
 * waitStatus set the notifications aside in a list that later waits and statuses look at. A
 * connection under another uid is made in a short-lived child, which passes the open descriptor
 * back. The fixture saves and starts a configuration through such a Client, and stops the service
 * before the base class is torn down.
 */
#pragma once

// The koruvpn-tunneld end-to-end tests' common parts: a blocking protocol
// client, connections made as another uid, and the service in the test bed's
// client namespace with a configuration for the bed's server 1.

#include "tests/e2e/tunneld_on_bed_fixture.h"
#include "tunneld/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

namespace tunneld_e2e {

using nlohmann::json;
namespace td = koruvpn::tunneld;

// Two desktop users of the machine, and one the service does not serve.
inline constexpr uid_t kUserA = 4242;
inline constexpr uid_t kUserB = 4243;
inline constexpr uid_t kStranger = 65534;

// The configuration text takes keys in hex while the bed holds them in base64: a 32-byte key is 44
// characters in base64 and 64 in hex.
inline QString keyHex(const QString& base64) {
    return QString::fromLatin1(QByteArray::fromBase64(base64.toLatin1()).toHex());
}

// A connected socket of `path` made by a child running as `uid` (the
// service reads a peer's credentials as they were at connect time), or -1.
inline int connectAs(uid_t uid, const QString& path) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t pid = ::fork();
    // Only the child changes its ids, so the test process keeps its root rights. The child leaves
    // through _exit, which runs none of the exit handlers it inherited from the test.
    if (pid == 0) {
        int fd = -1;
        // The group goes first: once setuid has given up root, setgid to another group would be
        // refused.
        if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            const QByteArray p = path.toLocal8Bit();
            std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = -1;
        }
        // A descriptor has to travel with at least one byte of ordinary data on a stream socket.
        // The byte doubles as the verdict: 1 means a descriptor is attached, 0 means that changing
        // ids or connecting failed.
        char byte = fd >= 0 ? 1 : 0;
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (fd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            // The length covers the header and the descriptor without trailing padding, while the
            // buffer above is sized with CMSG_SPACE, which includes it.
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        (void)::sendmsg(pair[1], &msg, 0);
        ::_exit(0);
    }
    ::close(pair[1]);
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    int fd = -1;
    // The parent has closed its own copy of the child's end, so a child that dies without sending
    // gives end of stream here, not an endless wait, and the result stays -1.
    if (::recvmsg(pair[0], &msg, 0) == 1 && byte == 1) {
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    ::close(pair[0]);
    ::waitpid(pid, nullptr, 0);
    // This is the parent's own descriptor for the connection, still open after the child has gone.
    // The caller has to close it.
    return fd;
}

// A blocking protocol client with bounded waits.
class Client {
public:
    // Connected as `uid` when given, else as this process.
    explicit Client(const QString& path, std::optional<uid_t> uid = std::nullopt) {
        if (uid) {
            _fd = connectAs(*uid, path);
            return;
        }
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
    // Still owned by the Client, whose destructor closes it.
    int fd() const { return _fd; }
    // Every byte received so far.
    const QByteArray& raw() const { return _raw; }
    const std::vector<json>& events() const { return _events; }
    // MSG_NOSIGNAL turns a write to a connection the service has closed into an ignored error;
    // otherwise SIGPIPE would end the whole test run.
    void sendRaw(const QByteArray& bytes) const {
        (void)::send(_fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL);
    }
    void send(const json& j) const { sendRaw(td::encodeFrame(j)); }
    // Closes the sending direction only, so replies can still be read afterwards.
    void shutdownWrite() const { ::shutdown(_fd, SHUT_WR); }

    // Next frame, or null on timeout / end of stream.
    json next(int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        QByteArray payload;
        for (;;) {
            // Buffered frames are handed out before the socket is polled: one recv may bring
            // several, and poll would not report those already read. Text that is not JSON gives a
            // discarded value, which is not null.
            if (_decoder.next(payload) == td::FrameDecoder::Result::Frame)
                return json::parse(payload.toStdString(), nullptr, false);
            // The limit covers the whole call, not each read: with 5000 ms given and 1200 gone,
            // poll may wait 3800 more. A spent limit returns before poll, for which a negative
            // timeout means forever.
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
            _raw.append(buf, n);
        }
    }
    // Returns the first frame without an "event" key and does not compare its id, so only one
    // request may be outstanding. Each frame gets a fresh 5 s, so notifications arriving in
    // between lengthen the total wait.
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
        // Notifications kept from earlier count as well, so a status this client has already seen
        // answers at once.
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
    // In order of arrival, with -1 for a notification that carries no status.
    std::vector<int> statuses() const {
        std::vector<int> out;
        for (const auto& e : _events) out.push_back(e.value("status", -1));
        return out;
    }
    // Reads at most once more, for up to 2 s. A frame that arrives instead of the end is consumed
    // and the answer is false.
    bool eof() {
        if (!_eof) next(2000);
        return _eof;
    }

private:
    int _fd = -1;
    std::int64_t _id = 0;
    td::FrameDecoder _decoder;
    QByteArray _raw;
    std::vector<json> _events;
    bool _eof = false;
};

class TunneldTest : public BedWithClientKey {
protected:
    void SetUp() override {
        BedWithClientKey::SetUp();
        // At most 2 + 10 = 12 characters, within the 15 Linux allows for an interface name.
        _iface = "kv" + bed().prefix().right(10);
    }
    void TearDown() override {
        stopService();
        if (HasFailure()) std::cerr << "koruvpn-tunneld's log:\n" << _service.log().toStdString();
        BedWithClientKey::TearDown();
    }

    QString socketPath() const { return _service.socketPath(); }

    void startService(const QStringList& extra = {}) {
        _service.setLogFile(_dir.filePath("tunneld.log"));
        // A failed assertion leaves only this function, so a caller that must not go on has to
        // check HasFatalFailure.
        ASSERT_TRUE(_service.start(_dir.path(), _iface, _resolver, bed().clientNs(), extra))
            << _service.error().toStdString();
    }
    // Serving the users A and B besides root, the socket reachable for anyone:
    // the service's own checks are then what stands between users.
    void startForUsers(const QStringList& extra = {}) {
        // Others get search permission only: they can reach the socket by its full path but cannot
        // list the directory.
        QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
        startService(QStringList{"--allow-uid", QString::number(kUserA), "--allow-uid", QString::number(kUserB)} +
                     extra);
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
        return connectWith(c, configuration(allowed));
    }
    // The checks are EXPECTs because ASSERT needs a function returning void. The id therefore
    // comes back even when no connected status, 3, was seen.
    std::string connectWith(Client& c, const json& configuration) {
        const json saved = c.call({{"op", "save"}, {"configuration", configuration}});
        EXPECT_TRUE(saved.value("ok", false)) << saved.dump();
        const std::string id = saved["result"].value("configId", "");
        const json started = c.call({{"op", "start"}, {"configId", id}});
        EXPECT_TRUE(started.value("ok", false)) << started.dump();
        EXPECT_TRUE(c.waitStatus(3)) << "no connected status";
        return id;
    }

    // A refused request is returned as it came, so the caller can see its error. Otherwise the
    // reply is base64 around JSON text, and the parsed JSON is returned.
    json stats(Client& c) {
        const json r = c.call({{"op", "sendProviderMessage"}, {"message", "Z2V0U3RhdHM="}});
        if (!r.value("ok", false)) return r;
        const auto text = QByteArray::fromBase64(QByteArray::fromStdString(r["result"].value("reply", "")));
        return json::parse(text.toStdString(), nullptr, false);
    }

    std::string after() const { return TestBed::snapshot(bed().clientNs(), _resolver).toStdString(); }
    // A file that cannot be opened reads as an empty JSON object, so callers can parse the result
    // either way.
    QByteArray readRuntime() const {
        QFile f(_dir.filePath("run/runtime.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("{}");
    }

    // Set once in SetUp and used by every start, so a service restarted within a test gets the
    // same interface name.
    QString _iface;
    TunneldProcess _service;
};

}  // namespace tunneld_e2e
