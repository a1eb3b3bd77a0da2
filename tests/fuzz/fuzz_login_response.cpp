// Reading any JSON object as a sign-in answer answers a record or one of the
// records' typed errors, nothing else; both JSON flavours agree on whether it
// reads and on how many servers it holds.
#include <cstddef>
#include <cstdint>

#include "app/models/login_response.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

template <typename J>
std::optional<LoginResponse> read(const J& j) {
    try {
        return LoginResponse::fromJson(j);
    } catch (const JsonTypeError&) {
    } catch (const ConfigFormatError&) {
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto j = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;

    const auto ordered = read(j);
    const auto plain = read(nlohmann::json(j));
    require(ordered.has_value() == plain.has_value());
    if (!ordered) return 0;
    require(ordered->servers.has_value() == plain->servers.has_value());
    if (ordered->servers) {
        require(ordered->servers->size() == plain->servers->size());
        for (const VpnServer& s : *ordered->servers) require(!s.fallbackPorts.isEmpty());
    }
    require(ordered->user.has_value() == plain->user.has_value());
    require(ordered->config.has_value() == plain->config.has_value());
    return 0;
}
