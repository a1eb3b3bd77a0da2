// Any JSON map read as a configuration either gives a configuration or a
// ConfigFormatError; a configuration renders, and its cached form reads back
// to the same text.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/models/vpn_config.h"
#include "host/host_log.h"
#include "host/wg_quick.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (hostlog::setSink([](hostlog::Channel, const QString&) {}), true);
    (void)quiet;
    nlohmann::json map;
    try {
        map = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {  // not JSON, or a number beyond double
        return 0;
    }
    try {
        const VpnConfig c = VpnConfig::fromJson(map);
        const QString text = c.toWireGuardConf();
        const VpnConfig cached = VpnConfig::fromJson(c.toJson());
        const VpnConfig again = VpnConfig::fromJson(cached.toJson());
        if (cached.toWireGuardConf() != again.toWireGuardConf()) __builtin_trap();
        if (c.fallbackPorts().isEmpty() || !c.fallbackPorts().contains(c.serverPort())) __builtin_trap();
        (void)wgquick::buildWgConfig(wgquick::parseWgQuickConfig(text));
    } catch (const ConfigFormatError&) {
    }
    return 0;
}
