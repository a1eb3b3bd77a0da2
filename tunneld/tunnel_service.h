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

    nlohmann::json handle(const Request& request);

private:
    ServiceOptions _options;
    ConfigStore _store;
    std::unique_ptr<Tunnel> _tunnel;
    std::unique_ptr<SocketServer> _server;
};

}  // namespace koruvpn::tunneld
