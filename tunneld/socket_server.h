#pragma once

#include "tunneld/protocol.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace koruvpn::tunneld {

// Lets a few lines of one kind through per window and counts the rest, so a
// peer that provokes them cannot flood the log.
class LogLimiter {
public:
    // `context` bounds the life of the timer that tells the suppressed count.
    LogLimiter(QObject* context, int burst, std::chrono::milliseconds window)
        : _context(context), _burst(burst), _window(window) {}
    // Logs `line` unless the window's burst is spent.
    void log(const QString& line);

private:
    void _flushSuppressed();
    QObject* _context;
    int _burst;
    std::chrono::milliseconds _window;
    std::chrono::steady_clock::time_point _windowStart{};
    int _logged = 0;
    int _suppressed = 0;
};

// Who may talk to the service besides root.
struct AccessPolicy {
    std::vector<uid_t> uids;
    std::optional<gid_t> group;
    bool allows(uid_t uid, gid_t gid) const;
};

// Lets each uid do something `burst` times in a row, then `perSecond` times
// a second.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    RateLimit(int burst, int perSecond) : _burst(burst), _perSecond(perSecond) {}
    // Takes one turn of `uid`; false when it has none left.
    bool take(uid_t uid, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    int _burst, _perSecond;
    std::map<uid_t, Bucket> _buckets;
};

// The service's Unix stream socket: accepts connections, checks each peer's
// credentials, decodes frames into requests and writes replies and
// notifications back.
//
// Work is shared in turns of the event loop: each turn serves every
// connection with a request waiting at most kRequestsPerTurn of them, and
// all the connections of one uid together at most kRequestsPerUidTurn, in
// round-robin order; what is left waits for the next turn, after the loop
// has looked at every socket again. One client's pipelined requests thus
// delay another's by one turn, not by their number.
class SocketServer : public QObject {
    Q_OBJECT
public:
    // Gives the reply of a request that the handler answers later; once, and
    // never from inside the handler. Replies still go out in request order.
    using Respond = std::function<void(nlohmann::json reply)>;
    // Answers one request of the peer with these credentials: the reply now,
    // or nullopt and the reply later through `respond`. The connection's
    // further requests are still served meanwhile (a few of them), and their
    // replies wait behind it.
    using Handler = std::function<std::optional<nlohmann::json>(const Request&, const ucred& peer, Respond respond)>;

    static constexpr int kRequestsPerTurn = 4;
    static constexpr int kRequestsPerUidTurn = 8;
    // Output that waits this long to be taken by the client closes the
    // connection, whatever else it is doing.
    static constexpr std::chrono::seconds kWriteLimit{10};

    SocketServer(AccessPolicy policy, Handler handler, QObject* parent = nullptr);
    ~SocketServer() override;

    // Binds `path` with the least permissive mode the policy allows.
    bool listen(const QString& path, QString* error);
    // Sends each connection what `messageFor` gives its peer's uid.
    void broadcast(const std::function<nlohmann::json(uid_t)>& messageFor);
    std::size_t connectionCount() const { return _connections.size(); }
    std::size_t connectionsOf(uid_t uid) const;
    // Told the peer's uid after a connection has gone.
    std::function<void(uid_t)> onClosed;

private:
    struct Connection;
    void _accept();
    void _onReadable(int fd);
    // Whether its requests may be taken up: nothing waits to be written, only
    // a few replies wait behind one given later, and it is not closing.
    static bool _servable(const Connection& c);
    // Requests read but not yet served, in bytes.
    static std::size_t _inputBytes(const Connection& c);
    void _updateReading(Connection& c);
    void _enqueue(Connection& c);
    void _turn();
    // Answers up to `allowed` requests; how many it took, or -1 when the
    // connection went away meanwhile.
    int _serve(int fd, int allowed);
    void _respond(int fd, std::uint64_t serial, std::uint64_t number, nlohmann::json reply);
    static QByteArray _encode(const nlohmann::json& message);
    void _onWritable(int fd);
    void _send(Connection& c, const nlohmann::json& message);
    void _flush(Connection& c);
    void _drop(Connection& c, const char* code, const char* message);
    void _closeSoon(Connection& c);
    void _close(int fd, std::uint64_t serial);
    void _watchClosely();
    void _sweep();

    AccessPolicy _policy;
    Handler _handler;
    QString _path;
    int _listenFd = -1;
    QSocketNotifier* _acceptNotifier = nullptr;
    std::map<int, std::unique_ptr<Connection>> _connections;
    std::uint64_t _serials = 0;
    std::deque<int> _ready;  // connections with requests to take up, in turn order
    QTimer _turnTimer;
    QTimer _sweepTimer;
    LogLimiter _refusals;
    LogLimiter _slowReaders;
};

}  // namespace koruvpn::tunneld
