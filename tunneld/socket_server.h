#pragma once

#include "tunneld/protocol.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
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

// The service's Unix stream socket: accepts connections, checks each peer's
// credentials, decodes frames into requests and writes replies and
// notifications back.
class SocketServer : public QObject {
    Q_OBJECT
public:
    // Answers one request of the peer with these credentials.
    using Handler = std::function<nlohmann::json(const Request&, const ucred& peer)>;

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
    // Answers buffered frames while nothing waits to be written; false when
    // the connection went away meanwhile.
    bool _processFrames(int fd);
    void _onWritable(int fd);
    void _send(Connection& c, const nlohmann::json& message);
    void _flush(Connection& c);
    void _drop(Connection& c, const char* code, const char* message);
    void _close(int fd);
    void _sweep();

    AccessPolicy _policy;
    Handler _handler;
    QString _path;
    int _listenFd = -1;
    QSocketNotifier* _acceptNotifier = nullptr;
    std::map<int, std::unique_ptr<Connection>> _connections;
    QTimer _sweepTimer;
    LogLimiter _refusals;
};

}  // namespace koruvpn::tunneld
