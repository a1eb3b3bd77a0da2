#pragma once

#include <QString>
#include <chrono>
#include <optional>

#include "async/scheduler.h"

// The engine's connection state, in this order.
enum class VpnState { disconnected, authPending, connecting, verifying, connected, disconnecting, error };

// True while a tunnel exists or is being brought up or down. authPending is
// never set by the engine but counts as in progress wherever it is tested.
constexpr bool isActive(VpnState s) {
    switch (s) {
        case VpnState::connected:
        case VpnState::authPending:
        case VpnState::connecting:
        case VpnState::verifying:
        case VpnState::disconnecting: return true;
        case VpnState::disconnected:
        case VpnState::error: return false;
    }
    return false;
}

// The bare name, e.g. "connected".
QString vpnStateName(VpnState s);
// The text form used in log lines, e.g. "VpnState.connected".
QString toString(VpnState s);

// Traffic counters of the tunnel, as the host reports them. An immutable value.
struct VpnStats {
    std::optional<async::WallTime> connectedAt;  // when the tunnel was last verified
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;

    // The shared "nothing counted yet" record.
    static const VpnStats zero;

    // Time since connectedAt, zero when there is none.
    std::chrono::milliseconds duration(async::WallTime now) const {
        if (!connectedAt) return std::chrono::milliseconds(0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - *connectedAt);
    }
    VpnStats copyWith() const { return *this; }

    friend bool operator==(const VpnStats&, const VpnStats&) = default;
};
