#pragma once

#include "tunneld/config_store.h"
#include "tunneld/host_network.h"
#include "tunneld/protocol.h"
#include "tunneld/socket_server.h"
#include "tunneld/tunnel.h"

#include <QObject>
#include <QString>

#include <memory>

namespace koruvpn::tunneld {

struct ServiceOptions {
    QString socketPath = "/run/koruvpn/tunneld.sock";
    QString stateDir = "/var/lib/koruvpn";
    QString runtimeDir = "/run/koruvpn";
    QString interfaceName = "koruvpn0";
    QString wireguardGo = "wireguard-go";
    DnsMode dns;
    AccessPolicy access;
    bool foreground = false;

    // Reads the command line; on failure returns false with a message.
    bool parse(const QStringList& arguments, QString* error);
};

// The configuration store and the tunnel behind the request protocol.
class TunnelService : public QObject {
    Q_OBJECT
public:
    explicit TunnelService(ServiceOptions options, QObject* parent = nullptr);
    ~TunnelService() override;

    bool start(QString* error);
    // Stops the tunnel so the host is left as it was.
    void shutdown();

    // Answers a request of the user `uid`: each user sees and acts on the
    // configurations it saved; root sees all and may stop any tunnel.
    nlohmann::json handle(const Request& request, uid_t uid);

private:
    // The tunnel is someone's while it runs or a start of it is queued.
    bool _tunnelClaimed() const;
    bool _ownsTunnel(uid_t uid) const { return uid == 0 || uid == _tunnelOwner; }

    ServiceOptions _options;
    ConfigStore _store;
    uid_t _tunnelOwner = 0;
    bool _startQueued = false;
    std::unique_ptr<Tunnel> _tunnel;
    std::unique_ptr<SocketServer> _server;
};

}  // namespace koruvpn::tunneld
