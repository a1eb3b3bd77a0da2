#include "app/models/vpn_server.h"

#include <algorithm>
#include <array>

using namespace model_json;

namespace {

struct Endpoint {
    QString host;
    std::optional<int> port;
};

// "endpoint" contributes only when it is a non-empty text: the host is what
// stands before the first colon, the port what stands after the last one.
template <Json J>
std::optional<Endpoint> endpointParts(const J& map) {
    const J* v = member(map, "endpoint");
    if (!v || !v->is_string()) return std::nullopt;
    const QString text = toQString(v->template get_ref<const std::string&>());
    if (text.isEmpty()) return std::nullopt;
    Endpoint e;
    const qsizetype first = text.indexOf(u':');
    e.host = first < 0 ? text : text.left(first);
    if (first >= 0) e.port = parseIntText(QStringView(text).mid(text.lastIndexOf(u':') + 1));
    return e;
}

template <Json J>
bool readHealthy(const J& map) {
    const auto wireguard = truth(map, {"wireguard_healthy"});
    // Read even when the flag above decides, so a malformed status never
    // passes unnoticed.
    const auto status = text(map, {"status"});
    if (wireguard) return *wireguard;
    if (status) return *status == u"active" || *status == u"online";
    return truth(map, {"isHealthy", "is_healthy", "healthy"}).value_or(true);
}

bool inPortRange(int p) {
    return p >= 1 && p <= 65535;
}

bool isSeparator(QChar c) {
    return c == u',' || c.isSpace() || c == QChar(0xFEFF);
}

template <Json J>
QList<int> parseFallbackPorts(const J& map, int port) {
    auto [raw, key] = firstNonNull(
        map, {"open_ports", "fallbackPorts", "fallback_ports", "endpointPorts", "endpoint_ports", "ports"});
    (void)key;
    QList<int> collected;
    auto keep = [&](std::optional<int> p) {
        if (p && inPortRange(*p) && !collected.contains(*p)) collected.append(*p);
    };
    if (raw && raw->is_array()) {
        for (const J& e : *raw) {
            if (e.is_number_integer()) {
                keep(lenientInt(e));
            } else if (e.is_string()) {
                keep(parseIntText(toQString(e.template get_ref<const std::string&>())));
            } else if (e.is_object()) {
                if (const J* p = member(e, "port"); p && (p->is_number_integer() || p->is_string()))
                    keep(lenientInt(*p));
            }
        }
    } else if (raw && raw->is_string()) {
        const QString s = toQString(raw->template get_ref<const std::string&>());
        qsizetype i = 0;
        while (i < s.size()) {
            while (i < s.size() && isSeparator(s[i])) ++i;
            const qsizetype start = i;
            while (i < s.size() && !isSeparator(s[i])) ++i;
            if (i > start) keep(parseIntText(QStringView(s).mid(start, i - start)));
        }
    }
    if (!collected.contains(port)) collected.append(port);

    static constexpr std::array<int, 5> preferred{443, 80, 444, 446, 445};
    QList<int> sorted;
    sorted.reserve(collected.size());
    sorted.append(port);
    for (int p : preferred)
        if (p != port && collected.contains(p)) sorted.append(p);
    for (int p : collected)
        if (p != port && std::find(preferred.begin(), preferred.end(), p) == preferred.end()) sorted.append(p);
    return sorted;
}

template <Json J>
VpnServer read(const J& map) {
    VpnServer s;
    const auto endpoint = endpointParts(map);

    if (endpoint && endpoint->port) {
        s.port = *endpoint->port;
    } else {
        s.port = lenientInt(map, {"wg_port", "port", "serverPort", "server_port", "listen_port"}).value_or(51820);
    }
    s.isHealthy = readHealthy(map);
    s.region = text(map, {"region", "region_name", "country", "country_name", "location"});
    s.country = text(map, {"country", "country_name", "region"});
    s.city = text(map, {"city", "city_name"});
    s.id = text(map, {"server_id", "serverId", "id", "name", "server_name", "node_name"}).value_or(QString());

    // "endpoint" is itself one of the address keys, so an entry that has only
    // "endpoint" keeps the whole text, port included; its host part helps only
    // when an earlier key held an empty text.
    s.host =
        text(map, {"ipv4", "server_ip", "serverIp", "ip", "address", "host", "endpoint", "domain"}).value_or(QString());
    if (s.host.isEmpty()) s.host = endpoint ? endpoint->host : QString();

    s.pingMs = lenientInt(map, {"latency", "ping", "pingMs", "ping_ms", "delay", "rtt"}).value_or(50);
    s.userCount = lenientInt(map, {"user_count", "userCount", "online_users", "onlineUsers", "connected_users",
                                   "connectedUsers", "users", "load"})
                      .value_or(0);
    if (const J* v = member(map, "ipv6"); v && v->is_string() && !v->template get_ref<const std::string&>().empty())
        s.ipv6 = toQString(v->template get_ref<const std::string&>());
    s.bestRank = lenientInt(map, {"best_rank", "bestRank", "recommended_rank"}).value_or(9999);
    s.deviceCount = lenientInt(map, {"device_count", "deviceCount"}).value_or(0);
    s.flag = VpnServer::_getFlagFromRegion(s.region ? *s.region : s.country ? *s.country : s.id);
    s.fallbackPorts = parseFallbackPorts(map, s.port);
    return s;
}

}  // namespace

VpnServer VpnServer::fromJson(const nlohmann::json& map) {
    return read(map);
}
VpnServer VpnServer::fromJson(const nlohmann::ordered_json& map) {
    return read(map);
}

QList<int> VpnServer::_parseFallbackPorts(const nlohmann::json& map, int port) {
    return parseFallbackPorts(map, port);
}
QList<int> VpnServer::_parseFallbackPorts(const nlohmann::ordered_json& map, int port) {
    return parseFallbackPorts(map, port);
}

nlohmann::ordered_json VpnServer::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id.toStdString();
    j["flag"] = flag.toStdString();
    j["host"] = host.toStdString();
    j["port"] = port;
    j["pingMs"] = pingMs;
    j["region"] = region ? nlohmann::ordered_json(region->toStdString()) : nlohmann::ordered_json();
    auto ports = nlohmann::ordered_json::array();
    for (int p : fallbackPorts) ports.push_back(p);
    j["fallbackPorts"] = std::move(ports);
    j["isHealthy"] = isHealthy;
    return j;
}

VpnServer VpnServer::copyWith(bool healthy, std::optional<int> ping) const {
    VpnServer s = *this;
    s.isHealthy = healthy;
    if (ping) s.pingMs = *ping;
    return s;
}

QString VpnServer::_getFlagFromRegion(const QString& text) {
    const QString r = text.toLower().trimmed();
    if (r == u"as") return QStringLiteral("🌏");
    if (r == u"eu") return QStringLiteral("🇪🇺");
    if (r == u"na" || r == u"sa") return QStringLiteral("🇨🇦");
    if (r == u"oc") return QStringLiteral("🌏");
    if (r == u"af") return QStringLiteral("🌍");
    auto has = [&](std::initializer_list<const char16_t*> needles) {
        for (const char16_t* n : needles)
            if (r.contains(QStringView(n))) return true;
        return false;
    };
    if (has({u"kr", u"korea"})) return QStringLiteral("🇰🇷");
    // Deliberately the Canadian flag for North America.
    if (has({u"us", u"america", u"usa"})) return QStringLiteral("🇨🇦");
    if (has({u"jp", u"japan"})) return QStringLiteral("🇯🇵");
    if (has({u"sg", u"singa"})) return QStringLiteral("🇸🇬");
    if (has({u"asia"})) return QStringLiteral("🌏");
    if (has({u"europe"})) return QStringLiteral("🇪🇺");
    if (has({u"cn", u"china"})) return QStringLiteral("🇨🇳");
    if (has({u"hk", u"hong"})) return QStringLiteral("🇭🇰");
    if (has({u"tw", u"taiwan"})) return QStringLiteral("🇹🇼");
    if (has({u"uk", u"britain"})) return QStringLiteral("🇬🇧");
    if (has({u"de", u"germany"})) return QStringLiteral("🇩🇪");
    if (has({u"fr", u"france"})) return QStringLiteral("🇫🇷");
    return QStringLiteral("🌐");
}

const QList<VpnServer>* findRegion(const ServersByRegion& map, const QString& region) {
    for (const auto& [name, list] : map)
        if (name == region) return &list;
    return nullptr;
}
