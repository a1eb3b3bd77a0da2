// Loading any bytes as the server list cache never fails: it answers a
// catalogue or "nothing cached". What it answers is written back in a form
// that reads again to the same stored fields, and the second write is a
// fixed point.
#include <cstddef>
#include <cstdint>

#include "app/services/server_storage_service.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

bool sameStoredFields(const QList<VpnServer>& a, const QList<VpnServer>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const VpnServer &x = a[i], &y = b[i];
        if (x.id != y.id || x.host != y.host || x.port != y.port || x.pingMs != y.pingMs || x.region != y.region ||
            x.fallbackPorts != y.fallbackPorts || x.isHealthy != y.isHealthy)
            return false;
    }
    return true;
}

const async::WallTime kSaved{std::chrono::milliseconds(1896048902123LL)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const ServerStorageService::PrintFn quiet = [](const QString&) {};
    const CachedServers first = ServerStorageService::loadFromBytes(bytes, quiet);

    const ServersByRegion noRegions;
    const QByteArray written =
        ServerStorageService::encode(first.servers, first.serversByRegion.value_or(noRegions), kSaved);
    const CachedServers second = ServerStorageService::decode(written);  // our own form must read
    require(sameStoredFields(first.servers, second.servers));
    require(second.savedAt.has_value());
    require(second.serversByRegion.has_value());
    if (first.serversByRegion) {
        require(first.serversByRegion->size() == second.serversByRegion->size());
        for (std::size_t i = 0; i < first.serversByRegion->size(); ++i) {
            require((*first.serversByRegion)[i].first == (*second.serversByRegion)[i].first);
            require(sameStoredFields((*first.serversByRegion)[i].second, (*second.serversByRegion)[i].second));
        }
    }

    const QByteArray again = ServerStorageService::encode(second.servers, *second.serversByRegion, kSaved);
    const CachedServers third = ServerStorageService::decode(again);
    require(again == ServerStorageService::encode(third.servers, *third.serversByRegion, kSaved));
    return 0;
}
