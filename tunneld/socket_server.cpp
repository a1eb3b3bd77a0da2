#include "tunneld/socket_server.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cstring>

namespace koruvpn::tunneld {

using nlohmann::json;

namespace {
constexpr std::size_t kMaxConnections = 64;
// A client that stops reading its notifications is dropped rather than
// letting its backlog grow without bound.
constexpr qsizetype kMaxPendingOutput = 4 * qsizetype(kMaxFrameSize);
}  // namespace

bool AccessPolicy::allows(uid_t uid, gid_t gid) const {
    if (uid == 0) return true;
    if (std::find(uids.begin(), uids.end(), uid) != uids.end()) return true;
    if (!group) return false;
    if (gid == *group) return true;
    // Supplementary groups of the connecting user count as well.
    const passwd* pw = ::getpwuid(uid);
    if (!pw) return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(n));
    return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

struct SocketServer::Connection {
    int fd = -1;
    ucred peer{};
    FrameDecoder decoder;
    QByteArray output;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    bool closeAfterFlush = false;
};

SocketServer::SocketServer(AccessPolicy policy, Handler handler, QObject* parent)
    : QObject(parent), _policy(std::move(policy)), _handler(std::move(handler)) {}

SocketServer::~SocketServer() {
    _connections.clear();
    delete _acceptNotifier;
    if (_listenFd >= 0) {
        ::close(_listenFd);
        ::unlink(QFile::encodeName(_path).constData());
    }
}

bool SocketServer::listen(const QString& path, QString* error) {
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.size() >= qsizetype(sizeof addr.sun_path)) {
        *error = "socket path too long";
        return false;
    }
    std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
    const QString dir = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(dir)) {
        QDir().mkpath(dir);
        ::chmod(QFile::encodeName(dir).constData(), 0755);
    }
    struct stat st {};
    if (::lstat(p.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (live) {
            *error = "another instance serves " + path;
            return false;
        }
        ::unlink(p.constData());
    }
    _listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Bind under a closed umask so the socket is never briefly open to all.
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(_listenFd, 16) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(_listenFd);
        _listenFd = -1;
        return false;
    }
    _path = path;
    mode_t mode = 0600;
    if (_policy.group) {
        if (::chown(p.constData(), 0, *_policy.group) != 0) qWarning() << "could not give the socket its group";
        mode = 0660;
    }
    // Single uids are not a file permission: the socket opens to all and the
    // credentials check on every connection does the gating.
    if (!_policy.uids.empty()) mode = 0666;
    ::chmod(p.constData(), mode);
    _acceptNotifier = new QSocketNotifier(_listenFd, QSocketNotifier::Read, this);
    connect(_acceptNotifier, &QSocketNotifier::activated, this, [this] { _accept(); });
    return true;
}

void SocketServer::_accept() {
    for (;;) {
        const int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        socklen_t len = sizeof c->peer;
        const bool haveCreds = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c->peer, &len) == 0;
        if (!haveCreds || !_policy.allows(c->peer.uid, c->peer.gid)) {
            qWarning().noquote() << QStringLiteral("refused peer uid=%1 gid=%2 pid=%3")
                                        .arg(c->peer.uid)
                                        .arg(c->peer.gid)
                                        .arg(c->peer.pid);
            const QByteArray frame = encodeFrame(makeError(std::nullopt, code::kForbidden, "not authorised"));
            (void)::send(fd, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        if (_connections.size() >= kMaxConnections) {
            qWarning() << "too many connections; refusing one";
            ::close(fd);
            continue;
        }
        c->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(c->readNotifier.get(), &QSocketNotifier::activated, this, [this, fd] { _onReadable(fd); });
        c->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        c->writeNotifier->setEnabled(false);
        connect(c->writeNotifier.get(), &QSocketNotifier::activated, this, [this, fd] { _onWritable(fd); });
        _connections.emplace(fd, std::move(c));
    }
}

void SocketServer::_onReadable(int fd) {
    auto it = _connections.find(fd);
    if (it == _connections.end()) return;
    Connection& c = *it->second;
    char buf[65536];
    bool eof = false;
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.decoder.feed(buf, std::size_t(n));
            if (n < qsizetype(sizeof buf)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        eof = true;
        break;
    }
    QByteArray payload;
    for (;;) {
        const auto r = c.decoder.next(payload);
        if (r == FrameDecoder::Result::NeedMore) break;
        if (r == FrameDecoder::Result::Empty) {
            _send(c, makeError(std::nullopt, code::kBadFrame, "empty frame"));
            continue;
        }
        if (r == FrameDecoder::Result::TooLarge) {
            _send(c, makeError(std::nullopt, code::kTooLarge, "frame longer than 1048576 bytes"));
            c.closeAfterFlush = true;
            c.readNotifier->setEnabled(false);
            _flush(c);
            return;
        }
        Request req;
        ProtocolError perr;
        if (!parseRequest(payload, req, perr)) {
            _send(c, makeError(req.id, perr.code, perr.message));
            continue;
        }
        json reply;
        try {
            reply = _handler(req);
        } catch (const std::exception& e) {
            qWarning().noquote() << "request failed:" << e.what();
            reply = makeError(req.id, code::kInternal, "internal error");
        }
        // The handler may have closed connections through broadcast().
        it = _connections.find(fd);
        if (it == _connections.end()) return;
        _send(*it->second, reply);
    }
    if (eof) {
        if (c.decoder.midFrame()) _send(c, makeError(std::nullopt, code::kTruncated, "stream ended inside a frame"));
        c.closeAfterFlush = true;
        c.readNotifier->setEnabled(false);
        _flush(c);
    }
}

void SocketServer::_send(Connection& c, const json& message) {
    QByteArray frame;
    try {
        frame = encodeFrame(message);
    } catch (const std::length_error&) {
        frame = encodeFrame(makeError(std::nullopt, code::kInternal, "reply too large"));
    }
    if (c.output.size() + frame.size() > kMaxPendingOutput) {
        qWarning() << "a client stopped reading; closing its connection";
        c.output.clear();
        c.closeAfterFlush = true;
    } else {
        c.output += frame;
    }
    _flush(c);
}

void SocketServer::_flush(Connection& c) {
    while (!c.output.isEmpty()) {
        const auto n = ::send(c.fd, c.output.constData(), std::size_t(c.output.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.output.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.writeNotifier->setEnabled(true);
            return;
        }
        // Peer gone.
        c.output.clear();
        c.closeAfterFlush = true;
        break;
    }
    c.writeNotifier->setEnabled(false);
    if (c.closeAfterFlush) {
        const int fd = c.fd;
        QMetaObject::invokeMethod(this, [this, fd] { _close(fd); }, Qt::QueuedConnection);
    }
}

void SocketServer::_onWritable(int fd) {
    auto it = _connections.find(fd);
    if (it != _connections.end()) _flush(*it->second);
}

void SocketServer::_close(int fd) {
    auto it = _connections.find(fd);
    if (it == _connections.end()) return;
    it->second->readNotifier.reset();
    it->second->writeNotifier.reset();
    ::close(fd);
    _connections.erase(it);
}

void SocketServer::broadcast(const json& message) {
    for (auto& [fd, c] : _connections)
        if (!c->closeAfterFlush) _send(*c, message);
}

}  // namespace koruvpn::tunneld
