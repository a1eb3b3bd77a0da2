/*
 * Turns a sign-in answer into a LoginResponse through one template that serves both the plain and
 * the ordered JSON type. The account, the servers and the configuration go to their own fromJson
 * and the text keys are read last; an exception from one of these steps reaches the caller, who
 * then gets no partial result.
 */
#include "app/models/login_response.h"

#include "app/models/region_names.h"

using namespace model_json;

namespace {

template <Json J>
std::optional<QList<VpnServer>> readServers(const J& map) {
    auto [list, listKey] = firstNonNull(map, {"servers", "vpn_list", "serverList", "vpn_servers", "nodes"});
    // Just the first non-null key counts: a text under "servers" hides a list under "nodes" and
    // leads on to the by-region map. An empty list is an answer too and is returned as such.
    if (list && list->is_array()) {
        QList<VpnServer> out;
        out.reserve(qsizetype(list->size()));
        for (const J& e : *list) {
            if (!e.is_object()) throw JsonTypeError(listKey, "a list of objects", model_json::typeName(e.type()));
            out.append(VpnServer::fromJson(e));
        }
        return out;
    }

    auto [byRegion, regionKey] = firstNonNull(map, {"serversByRegion", "servers_by_region"});
    (void)regionKey;
    if (!byRegion || !byRegion->is_object()) return std::nullopt;
    QList<VpnServer> out;
    for (auto it = byRegion->begin(); it != byRegion->end(); ++it) {
        if (!it.value().is_array()) continue;
        const QString regionName = regionKeyToName(toQString(it.key()));
        for (const J& e : it.value()) {
            // Entries that are no objects are skipped here, while in the flat list they throw.
            if (!e.is_object()) continue;
            const J* region = member(e, "region");
            if (region && !region->is_null()) {
                out.append(VpnServer::fromJson(e));
            } else {
                // The input is const, so the region name goes into a copy; an entry with its own
                // region keeps it.
                J copy = e;
                copy["region"] = regionName.toStdString();
                out.append(VpnServer::fromJson(copy));
            }
        }
    }
    if (out.isEmpty()) return std::nullopt;
    return out;
}

template <Json J>
LoginResponse read(const J& map) {
    LoginResponse r;
    if (const J* user = member(map, "user"); user && !user->is_null()) {
        if (!user->is_object()) throw JsonTypeError("user", "an object or null", model_json::typeName(user->type()));
        r.user = AuthUser::fromJson(*user);
    }
    r.servers = readServers(map);
    if (auto [config, key] = firstNonNull(map, {"wg_config", "wireguard_config", "vpnConfig"});
        config && config->is_object()) {
        (void)key;
        r.config = VpnConfig::fromJson(*config);
    }
    r.token = text(map, {"token"});
    r.accessToken = text(map, {"access_token", "accessToken"});
    r.refreshToken = text(map, {"refresh_token", "refreshToken"});
    r.message = text(map, {"message"});
    return r;
}

}  // namespace

LoginResponse LoginResponse::fromJson(const nlohmann::json& map) {
    return read(map);
}
LoginResponse LoginResponse::fromJson(const nlohmann::ordered_json& map) {
    return read(map);
}
