#pragma once

#include "tunneld/protocol.h"

#include <QObject>
#include <QString>

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace koruvpn::tunneld {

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
    using Handler = std::function<nlohmann::json(const Request&)>;

    SocketServer(AccessPolicy policy, Handler handler, QObject* parent = nullptr);
    ~SocketServer() override;

    // Binds `path` with the least permissive mode the policy allows.
    bool listen(const QString& path, QString* error);
    void broadcast(const nlohmann::json& message);
    std::size_t connectionCount() const { return _connections.size(); }

private:
    struct Connection;
    void _accept();
    void _onReadable(int fd);
    void _onWritable(int fd);
    void _send(Connection& c, const nlohmann::json& message);
    void _flush(Connection& c);
    void _close(int fd);

    AccessPolicy _policy;
    Handler _handler;
    QString _path;
    int _listenFd = -1;
    QSocketNotifier* _acceptNotifier = nullptr;
    std::map<int, std::unique_ptr<Connection>> _connections;
};

}  // namespace koruvpn::tunneld
