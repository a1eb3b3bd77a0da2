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
#include <QPointer>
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
// At most one frame's worth of a connection's requests is held: the next
// bytes are read only when there is room for them.
constexpr std::size_t kMaxBuffered = kMaxFrameSize + 4;
// Requests behind a reply given later are taken up while their replies,
// waiting behind it, stay small.
constexpr std::size_t kMaxLaterReplies = 16;
constexpr qsizetype kMaxLaterBytes = 256 * 1024;
// Output is written before more requests are taken up: it holds one reply
// (and those that waited behind a reply given later) plus the notifications
// queued behind them; a client that stops reading is dropped once that is
// full.
constexpr qsizetype kMaxPendingOutput = qsizetype(kMaxFrameSize) + 4 + kMaxLaterBytes + 64 * 1024;
// Bytes read per wake-up, so one busy client cannot starve the others.
constexpr std::size_t kReadBudget = 256 * 1024;
// A local client sends a whole frame within milliseconds.
constexpr auto kPartialFrameLimit = 5s;
constexpr auto kIdleLimit = 300s;
constexpr auto kCloseSweep = 1s;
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

// Reached from both log() and the timer; whichever comes second finds zero and prints nothing.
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
    // A uid without a passwd entry can still get in, but only through the uid list or its primary
    // gid, both tested above.
    if (!pw) return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // n carries the capacity in and the group count out. For a user in 70 groups the first call
    // fails and sets n to 70, so the second has enough room.
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
    }
    // Cuts off the unfilled entries. They are zero, and would match if the policy's group were gid
    // 0.
    groups.resize(static_cast<std::size_t>(n));
    return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

bool RateLimit::take(uid_t uid, Clock::time_point now) {
    auto it = _buckets.find(uid);
    if (it == _buckets.end()) {
        // Buckets that have filled up again say nothing: the map stays as
        // small as the set of users active now.
        if (_buckets.size() >= 256)
            std::erase_if(_buckets, [&](const auto& b) {
                return b.second.tokens + std::chrono::duration<double>(now - b.second.at).count() * _perSecond >=
                       _burst;
            });
        it = _buckets.emplace(uid, Bucket{double(_burst), now}).first;
    }
    Bucket& b = it->second;
    b.tokens = std::min(double(_burst), b.tokens + std::chrono::duration<double>(now - b.at).count() * _perSecond);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

struct SocketServer::Connection {
    int fd = -1;
    std::uint64_t serial = 0;  // tells this connection from a later one on the same fd
    ucred peer{};
    FrameDecoder decoder;
    // A frame taken from the decoder to see whether one waits, not yet served.
    std::optional<std::pair<FrameDecoder::Result, QByteArray>> held;
    QByteArray output;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
    bool closing = false;  // closed once its output is written (or the write limit passed)
    bool closeQueued = false;
    bool eof = false;
    // Replies behind one that the handler gives later, in request order; a
    // frame is empty until given.
    struct Later {
        std::uint64_t number;
        std::optional<QByteArray> frame;
    };
    std::deque<Later> later;
    qsizetype laterBytes = 0;
    std::uint64_t replies = 0;
    bool queued = false;  // in the turn order
    Clock::time_point lastFrame = Clock::now();
    std::optional<Clock::time_point> partialSince;
    std::optional<Clock::time_point> outputSince;  // output has waited since
};

SocketServer::SocketServer(AccessPolicy policy, Handler handler, QObject* parent)
    : QObject(parent),
      _policy(std::move(policy)),
      _handler(std::move(handler)),
      _refusals(this, 5, 10s),
      _slowReaders(this, 5, 10s) {
    _sweepTimer.setInterval(kIdleSweep);
    connect(&_sweepTimer, &QTimer::timeout, this, [this] { _sweep(); });
    _turnTimer.setSingleShot(true);
    _turnTimer.setInterval(0);
    connect(&_turnTimer, &QTimer::timeout, this, [this] { _turn(); });
}

SocketServer::~SocketServer() {
    _connections.clear();
    // The notifier goes before its descriptor is closed, because it must not watch a closed one.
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
    // One byte stays free for the terminating zero, which the zeroed addr supplies: with Linux's
    // 108-byte sun_path, 107 bytes pass and 108 fail.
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
    // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and
    // is left alone.
    if (::lstat(p.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        // A socket file outlives the process that bound it. A successful connect shows that
        // someone still listens; otherwise the file is removed, since bind() fails on an existing
        // path.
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
    // The umask turns the default 0777 into 0777 & ~0177 = 0600. It is process-wide, hence
    // restored straight afterwards.
    const bool bound = ::bind(_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(_listenFd, 16) != 0) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(_listenFd);
        _listenFd = -1;
        return false;
    }
    _path = path;
    // No group and no uids gives 0600, a group alone 0660, and any listed uid 0666, with or
    // without a group.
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
        c->serial = ++_serials;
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
    char buf[65536];
    std::size_t budget = kReadBudget;
    while (budget > 0 && _servable(c) && !c.eof) {
        const std::size_t want = std::min({sizeof buf, budget, kMaxBuffered - std::min(kMaxBuffered, _inputBytes(c))});
        if (want == 0) break;  // full: read on once its frames are taken
        const auto n = ::recv(fd, buf, want, 0);
        if (n > 0) {
            c.decoder.feed(buf, std::size_t(n));
            budget -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.eof = true;
    }
    _updateReading(c);
    if (_servable(c)) _enqueue(c);
}

bool SocketServer::_servable(const Connection& c) {
    // Requests behind a reply given later are taken up (pipelined saves
    // share a write), as long as what waits behind it stays small.
    return !c.closing && c.output.isEmpty() && c.later.size() < kMaxLaterReplies && c.laterBytes < kMaxLaterBytes;
}

std::size_t SocketServer::_inputBytes(const Connection& c) {
    return c.decoder.buffered() + (c.held ? std::size_t(c.held->second.size()) : 0);
}

void SocketServer::_updateReading(Connection& c) {
    // While a reply waits to be written or given, requests stay in the
    // socket: the client's own buffer is what fills up.
    c.readNotifier->setEnabled(_servable(c) && !c.eof && _inputBytes(c) < kMaxBuffered);
}

void SocketServer::_enqueue(Connection& c) {
    if (c.queued) return;
    c.queued = true;
    _ready.push_back(c.fd);
    if (!_turnTimer.isActive()) _turnTimer.start();
}

void SocketServer::_turn() {
    std::deque<int> order;
    order.swap(_ready);
    std::map<uid_t, int> taken;
    for (const int fd : order) {
        auto it = _connections.find(fd);
        if (it == _connections.end()) continue;
        Connection& c = *it->second;
        c.queued = false;
        // Taken up again when its output is written or its reply given.
        if (!_servable(c)) continue;
        int& ofUid = taken[c.peer.uid];
        const int allowed = std::min(kRequestsPerTurn, kRequestsPerUidTurn - ofUid);
        if (allowed <= 0) {
            _enqueue(c);
            continue;
        }
        const int served = _serve(fd, allowed);
        if (served > 0) ofUid += served;
    }
}

int SocketServer::_serve(int fd, int allowed) {
    int served = 0;
    for (;;) {
        auto it = _connections.find(fd);
        if (it == _connections.end()) return -1;
        Connection& c = *it->second;
        if (!_servable(c)) {
            c.partialSince.reset();  // the service is behind, not the client
            _updateReading(c);
            return served;
        }
        QByteArray payload;
        FrameDecoder::Result r;
        if (c.held) {
            r = c.held->first;
            payload = std::move(c.held->second);
            c.held.reset();
        } else {
            r = c.decoder.next(payload);
        }
        if (r == FrameDecoder::Result::NeedMore) {
            if (!c.decoder.midFrame()) {
                c.partialSince.reset();
            } else if (!c.partialSince) {
                c.partialSince = Clock::now();
                _watchClosely();
            }
            if (c.eof && c.later.empty()) {
                if (c.decoder.midFrame())
                    _send(c, makeError(std::nullopt, code::kTruncated, "stream ended inside a frame"));
                c.closing = true;
                _flush(c);
            }
            _updateReading(c);
            return served;
        }
        if (served == allowed) {
            // One more waits: its turn comes after everyone else's.
            c.held.emplace(r, std::move(payload));
            c.partialSince.reset();
            _updateReading(c);
            _enqueue(c);
            return served;
        }
        ++served;
        c.lastFrame = Clock::now();
        if (r == FrameDecoder::Result::Empty) {
            _send(c, makeError(std::nullopt, code::kBadFrame, "empty frame"));
            continue;
        }
        if (r == FrameDecoder::Result::TooLarge) {
            _drop(c, code::kTooLarge, "frame longer than 1048576 bytes");
            return served;
        }
        Request req;
        ProtocolError perr;
        if (!parseRequest(payload, req, perr)) {
            _send(c, makeError(req.id, perr.code, perr.message));
            continue;
        }
        const std::uint64_t serial = c.serial;
        const std::uint64_t number = ++c.replies;
        QPointer<SocketServer> self(this);
        Respond respond = [self, fd, serial, number](json reply) {
            if (self) self->_respond(fd, serial, number, std::move(reply));
        };
        std::optional<json> reply;
        try {
            reply = _handler(req, c.peer, std::move(respond));
        } catch (const std::exception& e) {
            qWarning().noquote() << "request failed:" << e.what();
            reply = makeError(req.id, code::kInternal, "internal error");
        }
        // The handler may have closed connections through broadcast().
        it = _connections.find(fd);
        if (it == _connections.end() || it->second->serial != serial) return -1;
        Connection& now = *it->second;
        if (!reply) {
            now.later.push_back({number, std::nullopt});
        } else if (now.later.empty()) {
            _send(now, *reply);
        } else {
            QByteArray frame = _encode(*reply);
            now.laterBytes += frame.size();
            now.later.push_back({number, std::move(frame)});
        }
    }
}

void SocketServer::_respond(int fd, std::uint64_t serial, std::uint64_t number, json reply) {
    auto it = _connections.find(fd);
    if (it == _connections.end() || it->second->serial != serial) return;
    Connection& c = *it->second;
    const auto slot = std::find_if(c.later.begin(), c.later.end(),
                                   [&](const Connection::Later& l) { return l.number == number && !l.frame; });
    if (slot == c.later.end()) return;
    slot->frame = _encode(reply);
    c.laterBytes += slot->frame->size();
    if (c.closing) return;
    // Everything up to the next reply still to be given goes out in order.
    while (!c.later.empty() && c.later.front().frame) {
        c.laterBytes -= c.later.front().frame->size();
        c.output += *c.later.front().frame;
        c.later.pop_front();
    }
    _flush(c);
    if (_servable(c)) {
        _updateReading(c);
        _enqueue(c);
    }
}

void SocketServer::_drop(Connection& c, const char* code, const char* message) {
    c.closing = true;
    c.readNotifier->setEnabled(false);
    _send(c, makeError(std::nullopt, code, message));
    // A client that does not read would never get it: the limit holds anyway.
    if (!c.output.isEmpty()) {
        c.output.clear();
        _closeSoon(c);
    }
}

void SocketServer::_watchClosely() {
    if (_sweepTimer.intervalAsDuration() > kCloseSweep) _sweepTimer.start(kCloseSweep);
}

void SocketServer::_sweep() {
    if (_connections.empty()) {
        _sweepTimer.stop();
        return;
    }
    const auto now = Clock::now();
    bool closely = false;
    for (auto& [fd, c] : _connections) {
        // Connections that are closing are looked at too: one whose last
        // words are never read must not stay.
        if (c->outputSince && now - *c->outputSince > kWriteLimit) {
            _slowReaders.log(QStringLiteral("a client of uid %1 took nothing of its replies for %2 s; closing its "
                                            "connection")
                                 .arg(c->peer.uid)
                                 .arg(kWriteLimit.count()));
            c->output.clear();
            c->closing = true;
            c->readNotifier->setEnabled(false);
            _closeSoon(*c);
            continue;
        }
        if (c->closing) {
            closely = true;
            continue;
        }
        if (c->partialSince && now - *c->partialSince > kPartialFrameLimit)
            _drop(*c, code::kTimeout, "frame not completed within 5 s");
        else if (!c->partialSince && c->later.empty() && now - c->lastFrame > kIdleLimit)
            _drop(*c, code::kTimeout, "idle for 300 s");
        closely = closely || c->closing || c->partialSince || c->outputSince;
    }
    // An idle service wakes up rarely; a frame in progress, output not taken
    // and a connection on its way out are watched closely.
    _sweepTimer.setInterval(closely ? kCloseSweep : kIdleSweep);
}

QByteArray SocketServer::_encode(const json& message) {
    try {
        return encodeFrame(message);
    } catch (const std::length_error&) {
        // Still the answer to its request: a client matches it by its id.
        json error = makeError(std::nullopt, code::kInternal, "reply too large");
        if (message.is_object() && message.contains("id")) error["id"] = message["id"];
        return encodeFrame(error);
    }
}

void SocketServer::_send(Connection& c, const json& message) {
    const QByteArray frame = _encode(message);
    if (c.output.size() + frame.size() > kMaxPendingOutput) {
        _slowReaders.log(QStringLiteral("a client of uid %1 stopped reading; closing its connection").arg(c.peer.uid));
        c.output.clear();
        c.closing = true;
    } else {
        c.output += frame;
    }
    _flush(c);
}

void SocketServer::_flush(Connection& c) {
    const bool waited = c.outputSince.has_value();
    while (!c.output.isEmpty()) {
        const auto n = ::send(c.fd, c.output.constData(), std::size_t(c.output.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.output.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!c.outputSince) c.outputSince = Clock::now();
            _watchClosely();
            c.writeNotifier->setEnabled(true);
            return;
        }
        // Peer gone.
        c.output.clear();
        c.closing = true;
        break;
    }
    c.outputSince.reset();
    c.writeNotifier->setEnabled(false);
    if (c.closing) {
        _closeSoon(c);
    } else if (waited && _servable(c)) {
        // The output is out: take up the requests that waited behind it.
        _updateReading(c);
        _enqueue(c);
    }
}

void SocketServer::_onWritable(int fd) {
    auto it = _connections.find(fd);
    if (it != _connections.end()) _flush(*it->second);
}

void SocketServer::_closeSoon(Connection& c) {
    if (c.closeQueued) return;
    c.closeQueued = true;
    c.readNotifier->setEnabled(false);
    c.writeNotifier->setEnabled(false);
    const int fd = c.fd;
    const std::uint64_t serial = c.serial;
    QMetaObject::invokeMethod(
        this, [this, fd, serial] { _close(fd, serial); }, Qt::QueuedConnection);
}

void SocketServer::_close(int fd, std::uint64_t serial) {
    auto it = _connections.find(fd);
    if (it == _connections.end() || it->second->serial != serial) return;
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
        if (!c->closing) _send(*c, messageFor(c->peer.uid));
}

}  // namespace koruvpn::tunneld
