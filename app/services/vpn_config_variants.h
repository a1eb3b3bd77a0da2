#pragma once

#include "app/models/vpn_config.h"

// The configuration variants that the connect phases and the recoveries try.

// Neither TCP nor WebSocket transport.
inline bool isPlainUdp(const VpnConfig& config) {
    return !config.useTcp() && !config.useWs();
}

// The plain-UDP variant of a configuration aimed at `host`.
inline VpnConfig udpTo(const VpnConfig& config, const QString& host) {
    VpnConfig::Changes changes;
    changes.serverHost = host;
    changes.useDirectUdp = true;
    changes.useTcp = false;
    return config.copyWith(changes);
}
