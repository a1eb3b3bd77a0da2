// WebApiService: the server catalogue and the connection information of one
// server.

#include "app/models/model_json.h"
#include "app/models/region_names.h"
#include "app/services/web_api_service.h"

using Json = WebApiService::Json;

namespace {

const Json* nonNull(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return (it == obj.end() || it->is_null()) ? nullptr : &*it;
}

QList<VpnServer> serversOf(const Json& list) {
    QList<VpnServer> out;
    out.reserve(qsizetype(list.size()));
    for (const auto& e : list) {
        if (!e.is_object())
            throw ApiTypeError(std::string("TypeError: a server entry must be an object, got ") + e.type_name());
        out.append(VpnServer::fromJson(e));
    }
    return out;
}

// A member that has to be an object when it is given.
const Json* objectOrNull(const Json& obj, const char* key) {
    const Json* v = nonNull(obj, key);
    if (v && !v->is_object())
        throw ApiTypeError(std::string("TypeError: \"") + key + "\" must be an object, got " + v->type_name());
    return v;
}

}  // namespace

QList<VpnServer> WebApiService::_extractServersFromMap(const Json& map) const {
    for (const char* key : {"servers", "vpn_list", "serverList", "vpn_servers", "nodes"}) {
        if (const Json* v = nonNull(map, key)) {
            if (v->is_array()) return serversOf(*v);
            break;
        }
    }
    const Json* byRegion = nonNull(map, "serversByRegion");
    if (!byRegion) byRegion = nonNull(map, "servers_by_region");
    if (!byRegion || !byRegion->is_object()) return {};
    QList<VpnServer> out;
    for (auto it = byRegion->begin(); it != byRegion->end(); ++it) {
        if (!it.value().is_array()) continue;
        const QString regionKey = QString::fromStdString(it.key());
        for (const auto& e : it.value()) {
            if (!e.is_object()) continue;
            Json copy = e;
            if (!nonNull(copy, "region")) copy["region"] = regionKeyToName(regionKey).toStdString();
            out.append(VpnServer::fromJson(copy));
        }
    }
    return out;
}

async::Task<QList<VpnServer>> WebApiService::getServerList(QString token) {
    std::exception_ptr primaryError;
    try {
        const Json response = co_await _apiGet(token);
        if (response.is_array()) {
            _logLine(QStringLiteral("✓ [API] Server list: %1 servers (flat array)").arg(response.size()));
            QList<VpnServer> list = serversOf(response);
            for (qsizetype i = 0; i < list.size() && i < 3; ++i) {
                const VpnServer& s = list.at(i);
                _logLine(QStringLiteral("   → %1 %2 %3 rank=%4 v6=%5")
                             .arg(s.id, s.region.value_or(QString()), s.host, QString::number(s.bestRank),
                                  (s.ipv6 && !s.ipv6->isEmpty()) ? QStringLiteral("Y") : QStringLiteral("N")));
            }
            if (list.size() > 3) _logLine(QStringLiteral("   ... and %1 more").arg(list.size() - 3));
            co_return list;
        }
        if (response.is_object()) {
            _logLine(QStringLiteral("✓ [API] Server list: map response, extracting..."));
            QList<VpnServer> list = _extractServersFromMap(response);
            _logLine(QStringLiteral("✓ [API] Extracted %1 servers from map").arg(list.size()));
            co_return list;
        }
        _logLine(QStringLiteral("⚠️ [API] Unexpected response type: %1").arg(QString::fromUtf8(response.type_name())));
    } catch (...) {
        primaryError = std::current_exception();
    }
    if (primaryError) _logLine(QStringLiteral("✗ [API] GET /api/service/servers failed: ") + errorText(primaryError));

    _logLine(QStringLiteral("🌐 [API] POST %1 (fallback)").arg(apiUrl(QStringLiteral("/api/service/server-connect-info"))));
    std::exception_ptr fallbackError;
    try {
        const Json response = co_await _apiFetch(Json::object(), QStringLiteral("/api/service/server-connect-info"), token);
        QList<VpnServer> list = _extractServersFromMap(response);
        _logLine(QStringLiteral("✓ [API] Fallback server list: %1 servers").arg(list.size()));
        co_return list;
    } catch (...) {
        fallbackError = std::current_exception();
    }
    _logLine(QStringLiteral("✗ [API] Fallback server list failed: ") + errorText(fallbackError));
    std::rethrow_exception(fallbackError);
}

async::Task<VpnConfig> WebApiService::getServerConnectInfo(QString token, QString serverId) {
    Json body = Json::object();
    if (!serverId.isEmpty()) body["server_id"] = serverId.toStdString();
    const Json response = co_await _apiFetch(std::move(body), QStringLiteral("/api/service/server-connect-info"), token);

    const Json* configPart = nullptr;
    for (const char* key : {"wg_config", "wireguard_config", "vpn_config"}) {
        if (const Json* v = objectOrNull(response, key)) {
            configPart = v;
            break;
        }
    }
    const Json& config = configPart ? *configPart : response;
    const Json* server = objectOrNull(response, "server");
    static const Json kEmpty = Json::object();
    const Json& srv = server ? *server : kEmpty;

    const QString domain = model_json::text(srv, {"domain"}).value_or(QString());
    std::optional<QString> address = model_json::text(srv, {"server_ip"});
    if (!address) address = model_json::text(config, {"server_ip", "host"});

    auto firstInt = [](std::initializer_list<std::pair<const Json*, const char*>> keys, int fallback) {
        for (const auto& [obj, key] : keys)
            if (const Json* v = model_json::member(*obj, key))
                if (auto i = model_json::lenientInt(*v)) return *i;
        return fallback;
    };
    const int wgPort = firstInt({{&srv, "wg_port"}, {&config, "wg_port"}, {&config, "port"}}, 51820);
    const int tcpPort = firstInt({{&srv, "tcp_port"}, {&config, "tcp_port"}}, 443);

    Json merged = config;
    // The name is preferred for connecting: the service may move the address.
    merged["server_ip"] = (!domain.isEmpty() ? domain : address.value_or(QString())).toStdString();
    merged["server_ip_raw"] = address.value_or(QString()).toStdString();
    merged["server_domain"] = domain.toStdString();
    merged["wg_port"] = wgPort;
    merged["tcp_port"] = tcpPort;
    merged["persistent_keepalive"] = 15;
    if (server) {
        const Json* id = nonNull(srv, "server_id");
        if (!id) id = nonNull(srv, "id");
        merged["server_id"] = id ? *id : Json("");
        const Json* internal = nonNull(srv, "internal_ip");
        merged["internal_ip"] = internal ? *internal : Json(nullptr);
        const Json* key = nonNull(srv, "server_public_key");
        if (!key) key = nonNull(config, "server_public_key");
        merged["server_public_key"] = key ? *key : Json(nullptr);
        const Json* v6 = nonNull(srv, "ipv6_address");
        if (!v6) v6 = nonNull(srv, "server_ipv6");
        merged["server_ipv6"] = v6 ? *v6 : Json("");
    }
    co_return VpnConfig::fromJson(merged);
}
