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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxConnections = 64;
// Well below the total, so that no single user can take every slot.
constexpr std::size_t kMaxConnectionsPerUid = 8;
// Never more than one frame of a connection is held: the next bytes are read
// only when there is room for them.
constexpr std::size_t kMaxBuffered = kMaxFrameSize + 4;
// Replies wait one at a time (requests are not read while one does), plus
// the notifications queued behind it; a client that stops reading is dropped
// once that is full.
constexpr qsizetype kMaxPendingOutput = qsizetype(kMaxFrameSize) + 4 + 64 * 1024;
// Bytes read per wake-up, so one busy client cannot starve the others.
constexpr std::size_t kReadBudget = 256 * 1024;
// A local client sends a whole frame within milliseconds.
constexpr auto kPartialFrameLimit = 5s;
constexpr auto kIdleLimit = 300s;
constexpr auto kPartialSweep = 1s;
constexpr auto kIdleSweep = 30s;
}  // namespace

void LogLimiter::log(const QString& line) {
    const auto now = Clock::now();
    if (now - _windowStart >= _window) {
        _flushSuppressed();
        _windowStart = now;
        _logged = 0;
    }
    if (_logged < _burst) {
        ++_logged;
        qWarning().noquote() << line;
        return;
    }
    // The count is told when the window ends, even if nothing follows.
    if (_suppressed++ == 0) QTimer::singleShot(_window, _context, [this] { _flushSuppressed(); });
}

void LogLimiter::_flushSuppressed() {
    if (_suppressed == 0) return;
    qWarning().noquote() << QStringLiteral("suppressed %1 similar lines").arg(_suppressed);
    _suppressed = 0;
}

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
    bool eof = false;
    Clock::time_point lastFrame = Clock::now();
    std::optional<Clock::time_point> partialSince;
};

SocketServer::SocketServer(AccessPolicy policy, Handler handler, QObject* parent)
    : QObject(parent), _policy(std::move(policy)), _handler(std::move(handler)), _refusals(this, 5, 10s) {
    _sweepTimer.setInterval(kIdleSweep);
    connect(&_sweepTimer, &QTimer::timeout, this, [this] { _sweep(); });
}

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
        const auto refuse = [&](const QString& why, const char* code, const char* message) {
            _refusals.log(
                QStringLiteral("%1 uid=%2 gid=%3 pid=%4").arg(why).arg(c->peer.uid).arg(c->peer.gid).arg(c->peer.pid));
            const QByteArray frame = encodeFrame(makeError(std::nullopt, code, message));
            (void)::send(fd, frame.constData(), std::size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
        };
        if (!haveCreds || !_policy.allows(c->peer.uid, c->peer.gid)) {
            refuse("refused peer", code::kForbidden, "not authorised");
            continue;
        }
        // Root is never locked out: it is who repairs things.
        const uid_t uid = c->peer.uid;
        const auto ofUid = std::count_if(_connections.begin(), _connections.end(),
                                         [&](const auto& e) { return e.second->peer.uid == uid; });
        if (uid != 0 && (_connections.size() >= kMaxConnections || std::size_t(ofUid) >= kMaxConnectionsPerUid)) {
            refuse("too many connections; refused", code::kTooManyConnections, "too many connections");
            continue;
        }
        c->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(c->readNotifier.get(), &QSocketNotifier::activated, this, [this, fd] { _onReadable(fd); });
        c->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        c->writeNotifier->setEnabled(false);
        connect(c->writeNotifier.get(), &QSocketNotifier::activated, this, [this, fd] { _onWritable(fd); });
        _connections.emplace(fd, std::move(c));
        if (!_sweepTimer.isActive()) _sweepTimer.start();
    }
}

void SocketServer::_onReadable(int fd) {
    auto it = _connections.find(fd);
    if (it == _connections.end()) return;
    Connection& c = *it->second;
    // Frames that waited behind a reply come first.
    if (!_processFrames(fd)) return;
    char buf[65536];
    std::size_t budget = kReadBudget;
    while (budget > 0 && c.output.isEmpty() && !c.closeAfterFlush) {
        const std::size_t want = std::min({sizeof buf, budget, kMaxBuffered - c.decoder.buffered()});
        if (want == 0) break;  // not reached: a complete frame is always taken before reading on
        const auto n = ::recv(fd, buf, want, 0);
        if (n > 0) {
            c.decoder.feed(buf, std::size_t(n));
            budget -= std::size_t(n);
            if (!_processFrames(fd)) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.eof = true;
        break;
    }
    // While a reply waits to be written, requests stay in the socket: the
    // client's own buffer is what fills up.
    if (!c.output.isEmpty() && !c.closeAfterFlush) c.readNotifier->setEnabled(false);
    if (c.eof && c.output.isEmpty() && !c.closeAfterFlush) {
        if (c.decoder.midFrame()) _send(c, makeError(std::nullopt, code::kTruncated, "stream ended inside a frame"));
        c.closeAfterFlush = true;
        c.readNotifier->setEnabled(false);
        _flush(c);
    }
}

bool SocketServer::_processFrames(int fd) {
    auto it = _connections.find(fd);
    if (it == _connections.end()) return false;
    QByteArray payload;
    while (it->second->output.isEmpty() && !it->second->closeAfterFlush) {
        Connection& c = *it->second;
        const auto r = c.decoder.next(payload);
        if (r == FrameDecoder::Result::NeedMore) break;
        c.lastFrame = Clock::now();
        if (r == FrameDecoder::Result::Empty) {
            _send(c, makeError(std::nullopt, code::kBadFrame, "empty frame"));
            continue;
        }
        if (r == FrameDecoder::Result::TooLarge) {
            _drop(c, code::kTooLarge, "frame longer than 1048576 bytes");
            return true;
        }
        Request req;
        ProtocolError perr;
        if (!parseRequest(payload, req, perr)) {
            _send(c, makeError(req.id, perr.code, perr.message));
            continue;
        }
        json reply;
        try {
            reply = _handler(req, c.peer);
        } catch (const std::exception& e) {
            qWarning().noquote() << "request failed:" << e.what();
            reply = makeError(req.id, code::kInternal, "internal error");
        }
        // The handler may have closed connections through broadcast().
        it = _connections.find(fd);
        if (it == _connections.end()) return false;
        _send(*it->second, reply);
    }
    Connection& c = *it->second;
    if (!c.decoder.midFrame()) {
        c.partialSince.reset();
    } else if (!c.partialSince) {
        c.partialSince = Clock::now();
        if (_sweepTimer.intervalAsDuration() > kPartialSweep) _sweepTimer.start(kPartialSweep);
    }
    return true;
}

void SocketServer::_drop(Connection& c, const char* code, const char* message) {
    _send(c, makeError(std::nullopt, code, message));
    c.closeAfterFlush = true;
    c.readNotifier->setEnabled(false);
    _flush(c);
}

void SocketServer::_sweep() {
    if (_connections.empty()) {
        _sweepTimer.stop();
        return;
    }
    const auto now = Clock::now();
    bool partial = false;
    for (auto& [fd, c] : _connections) {
        if (c->closeAfterFlush) continue;
        if (c->partialSince && now - *c->partialSince > kPartialFrameLimit)
            _drop(*c, code::kTimeout, "frame not completed within 5 s");
        else if (!c->partialSince && now - c->lastFrame > kIdleLimit)
            _drop(*c, code::kTimeout, "idle for 300 s");
        else
            partial = partial || c->partialSince.has_value();
    }
    // An idle service wakes up rarely; a frame in progress is watched closely.
    _sweepTimer.setInterval(partial ? kPartialSweep : kIdleSweep);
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
    const int fd = c.fd;
    if (c.closeAfterFlush) {
        QMetaObject::invokeMethod(
            this, [this, fd] { _close(fd); }, Qt::QueuedConnection);
    } else if (!c.readNotifier->isEnabled()) {
        // The reply is out: take up the requests that waited behind it.
        c.readNotifier->setEnabled(true);
        QMetaObject::invokeMethod(
            this, [this, fd] { _onReadable(fd); }, Qt::QueuedConnection);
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
    const uid_t uid = it->second->peer.uid;
    _connections.erase(it);
    if (onClosed) onClosed(uid);
}

std::size_t SocketServer::connectionsOf(uid_t uid) const {
    return std::size_t(std::count_if(_connections.begin(), _connections.end(),
                                     [&](const auto& e) { return e.second->peer.uid == uid; }));
}

void SocketServer::broadcast(const std::function<json(uid_t)>& messageFor) {
    for (auto& [fd, c] : _connections)
        if (!c->closeAfterFlush) _send(*c, messageFor(c->peer.uid));
}

}  // namespace koruvpn::tunneld
