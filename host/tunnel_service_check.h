#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "app/platform/tunnel_service_fault.h"

namespace host {

struct TunnelServiceProblem {
    TunnelServiceFault fault;
    int error = 0;        // errno of the connect
    QString description;  // names the socket and the errno, for the logs
};

// Where a package or a hand install puts koruvpn-tunneld.
QStringList tunnelServiceProgramDirs();

// Connects to the service's socket the way the client is about to (a local
// connect answers at once) and says why it would fail, if it is one of the
// faults a user can fix. Anything else is left to the request itself.
std::optional<TunnelServiceProblem> checkTunnelService(const QString& socketPath,
                                                       const QStringList& programDirs = tunnelServiceProgramDirs());

}  // namespace host
