// Reading any JSON object as a server entry answers an entry or a
// JsonTypeError, nothing else; an entry keeps its cache-form fields through a
// write and a read, and both JSON flavours read it alike.
#include <cstddef>
#include <cstdint>

#include "app/models/vpn_server.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool sameStoredFields(const VpnServer& a, const VpnServer& b) {
    return a.id == b.id && a.host == b.host && a.port == b.port && a.pingMs == b.pingMs && a.region == b.region &&
           a.fallbackPorts == b.fallbackPorts && a.isHealthy == b.isHealthy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto j = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;

    std::optional<VpnServer> ordered;
    try {
        ordered = VpnServer::fromJson(j);
    } catch (const JsonTypeError&) {
    }
    std::optional<VpnServer> plain;
    try {
        plain = VpnServer::fromJson(nlohmann::json(j));
    } catch (const JsonTypeError&) {
    }
    require(ordered.has_value() == plain.has_value());
    if (!ordered) return 0;
    require(*ordered == *plain);

    const VpnServer& s = *ordered;
    require(!s.fallbackPorts.isEmpty() && s.fallbackPorts.front() == s.port);
    for (qsizetype i = 1; i < s.fallbackPorts.size(); ++i) {
        require(s.fallbackPorts[i] >= 1 && s.fallbackPorts[i] <= 65535);
        require(s.fallbackPorts.indexOf(s.fallbackPorts[i]) == i);
    }
    require(!s.flag.isEmpty());

    const VpnServer back = VpnServer::fromJson(s.toJson());  // the cache form never fails to read
    require(sameStoredFields(s, back));
    return 0;
}
