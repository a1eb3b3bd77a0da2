#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <chrono>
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

// Asks the service, on a connection of its own, whether it would turn this
// user's start away because another user's tunnel (or that user's connect)
// holds the machine's one tunnel, so that the user is told before a tunnel is
// waited for. Nothing when the far end is neither root nor `alsoTrusted`, or
// does not answer within `limit`: the start itself then tells.
std::optional<TunnelServiceProblem> checkTunnelServiceBusy(
    const QString& socketPath, std::optional<uid_t> alsoTrusted = std::nullopt,
    std::chrono::milliseconds limit = std::chrono::milliseconds(300));

}  // namespace host
