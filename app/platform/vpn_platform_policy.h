#pragma once

// Per-platform constants of the tunnel.
struct VpnPlatformPolicy {
    static constexpr int mtu = 1280;
};
