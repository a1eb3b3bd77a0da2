#include "app/models/vpn_config.h"

#include <QRegularExpression>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "app/platform/vpn_platform_policy.h"

using nlohmann::json;

namespace {

std::mt19937& productRng() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

const json* present(const json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return nullptr;
    return &*it;
}

const json* firstPresent(const json& map, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (const json* v = present(map, key)) return v;
    return nullptr;
}

// The first present key among `keys` as a text; a present non-text value is
// an error that names the key (but not the value, which may be a secret).
std::optional<QString> textOf(const json& map, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const json* v = present(map, key);
        if (!v) continue;
        if (!v->is_string())
            throw ConfigFormatError(std::string("key \"") + key + "\" holds a " + v->type_name() + ", not a text");
        return fromStd(v->get_ref<const std::string&>());
    }
    return std::nullopt;
}

QString requiredText(const json& map, const char* key, const char* alternative) {
    if (auto v = textOf(map, {key, alternative})) return *std::move(v);
    throw ConfigFormatError(std::string("missing required key \"") + key + "\" (or \"" + alternative + "\")");
}

std::optional<int> intOf(const json& map, std::initializer_list<const char*> keys) {
    if (const json* v = firstPresent(map, keys)) return VpnConfig::_parseInt(*v);
    return std::nullopt;
}

bool flagOf(const json& map, const char* key, const char* alternative) {
    const auto isTrue = [&](const char* k) {
        const auto it = map.find(k);
        return it != map.end() && it->is_boolean() && it->get<bool>();
    };
    return isTrue(key) || isTrue(alternative);
}

// The text form of a list element: a text as it is, anything else as JSON.
QString textForm(const json& v) {
    return v.is_string() ? fromStd(v.get_ref<const std::string&>())
                         : fromStd(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool isPort(long long v) { return v >= 1 && v <= 65535; }

void addPort(QList<int>& ports, std::optional<int> port) {
    if (port && isPort(*port) && !ports.contains(*port)) ports.append(*port);
}

}  // namespace

VpnConfig::VpnConfig(Fields fields) : f_(std::move(fields)) {}

VpnConfig VpnConfig::fromJson(const json& map) { return read(map, nullptr); }

VpnConfig VpnConfig::fromJson(const json& map, std::mt19937& rng) { return read(map, &rng); }

VpnConfig VpnConfig::fromJson(const nlohmann::ordered_json& map) { return read(json(map), nullptr); }

VpnConfig VpnConfig::read(const json& map, std::mt19937* rng) {
    if (!map.is_object()) throw ConfigFormatError(std::string("configuration is a ") + map.type_name() + ", not a map");

    Fields f;
    f.serverHost = textOf(map, {"serverHost", "server_ip", "host"}).value_or(QString());
    f.serverDomain = textOf(map, {"serverDomain", "server_domain", "domain"}).value_or(QString());
    f.serverIp = textOf(map, {"serverIp", "server_ip_raw", "server_ip"}).value_or(QString());
    f.serverIpv6 = textOf(map, {"serverIpv6", "server_ipv6", "ipv6_address"}).value_or(QString());
    f.serverPort = intOf(map, {"serverPort", "wg_port", "port"}).value_or(51820);
    f.serverPublicKey = requiredText(map, "serverPublicKey", "server_public_key");
    f.clientPrivateKey = requiredText(map, "clientPrivateKey", "peer_private_key");
    f.clientPublicKey = textOf(map, {"clientPublicKey", "peer_public_key"}).value_or(QString());
    f.clientIp = _normalizeClientIp(textOf(map, {"clientIp", "address", "assigned_ip"}).value_or(QString()));

    f.dns.clear();
    if (const json* dns = present(map, "dns")) {
        if (dns->is_array()) {
            for (const json& e : *dns) f.dns.append(textForm(e));
        } else if (dns->is_string()) {
            for (const QString& piece : fromStd(dns->get_ref<const std::string&>()).split(u',')) {
                const QString t = piece.trimmed();
                if (!t.isEmpty()) f.dns.append(t);
            }
        }
    }
    if (f.dns.isEmpty()) f.dns = QStringList{QStringLiteral("8.8.8.8")};

    if (const json* routes = firstPresent(map, {"allowedIPs", "allowed_ips"})) {
        if (routes->is_array()) {
            f.allowedIPs.clear();
            for (const json& e : *routes) f.allowedIPs.append(textForm(e));
        } else if (routes->is_string()) {
            f.allowedIPs = QStringList{fromStd(routes->get_ref<const std::string&>())};
        }
    }

    f.keepalive = intOf(map, {"keepalive", "persistent_keepalive"}).value_or(5);
    f.serverId = textOf(map, {"serverId", "server_id", "id"}).value_or(QString());
    f.internalIp = textOf(map, {"internalIp", "internal_ip"});
    f.fallbackPorts = rng ? _parseFallbackPorts(map, f.serverPort, *rng) : _parseFallbackPorts(map, f.serverPort);
    f.useTcp = flagOf(map, "useTcp", "use_tcp");
    f.tcpPort = intOf(map, {"tcpPort", "tcp_port"}).value_or(65201);
    f.useWs = flagOf(map, "useWs", "use_ws");
    f.wsHost = textOf(map, {"wsHost", "ws_host"}).value_or(QString());
    f.wsPort = intOf(map, {"wsPort", "ws_port"}).value_or(443);
    f.wsPath = textOf(map, {"wsPath", "ws_path"}).value_or(QStringLiteral("/ws-vpn"));
    f.useDirectUdp = flagOf(map, "useDirectUdp", "use_direct_udp");
    f.userCount = intOf(map, {"userCount", "user_count", "users"}).value_or(0);
    return VpnConfig(std::move(f));
}

nlohmann::ordered_json VpnConfig::toJson() const {
    const auto list = [](const QStringList& l) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const QString& s : l) a.push_back(s.toStdString());
        return a;
    };
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (int p : f_.fallbackPorts) ports.push_back(p);

    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["serverHost"] = f_.serverHost.toStdString();
    j["serverDomain"] = f_.serverDomain.toStdString();
    j["serverIp"] = f_.serverIp.toStdString();
    j["serverIpv6"] = f_.serverIpv6.toStdString();
    j["serverPort"] = f_.serverPort;
    j["serverPublicKey"] = f_.serverPublicKey.toStdString();
    j["clientPrivateKey"] = f_.clientPrivateKey.toStdString();
    j["clientIp"] = f_.clientIp.toStdString();
    j["dns"] = list(f_.dns);
    j["allowedIPs"] = list(f_.allowedIPs);
    j["keepalive"] = f_.keepalive;
    j["fallbackPorts"] = std::move(ports);
    j["useTcp"] = f_.useTcp;
    j["tcpPort"] = f_.tcpPort;
    j["useWs"] = f_.useWs;
    j["wsHost"] = f_.wsHost.toStdString();
    j["wsPort"] = f_.wsPort;
    j["wsPath"] = f_.wsPath.toStdString();
    return j;
}

VpnConfig VpnConfig::copyWith(const Changes& c) const {
    Fields f = f_;
    if (c.allowedIPs) f.allowedIPs = *c.allowedIPs;
    if (c.serverHost) f.serverHost = *c.serverHost;
    if (c.serverPort) f.serverPort = *c.serverPort;
    if (c.tcpPort) f.tcpPort = *c.tcpPort;
    if (c.useDirectUdp) f.useDirectUdp = *c.useDirectUdp;
    if (c.useTcp) f.useTcp = *c.useTcp;
    if (c.useWs) f.useWs = *c.useWs;
    if (c.wsHost) f.wsHost = *c.wsHost;
    if (c.wsPath) f.wsPath = *c.wsPath;
    if (c.wsPort) f.wsPort = *c.wsPort;
    return VpnConfig(std::move(f));
}

QString VpnConfig::endpointHost() const {
    if (isIPv6(f_.serverHost)) return f_.serverHost;
    return f_.serverIp.isEmpty() ? f_.serverHost : f_.serverIp;
}

int VpnConfig::effectiveTcpPort() const { return f_.tcpPort >= 1 ? f_.tcpPort : f_.serverPort; }

QString VpnConfig::toWireGuardConf() const {
    const QString host = endpointHost();
    const bool wsMode = f_.useWs && !f_.wsHost.isEmpty();

    QString mode;
    if (wsMode)
        mode = QStringLiteral("#WSVpnMode=") + formatEndpoint(f_.wsHost, f_.wsPort) + f_.wsPath;
    else if (f_.useTcp)
        mode = QStringLiteral("#TCPMode=") + formatEndpoint(host, effectiveTcpPort());
    else if (f_.useDirectUdp)
        mode = QStringLiteral("#DirectUdpMode=1");

    const QStringList routes =
        (f_.useWs || f_.useTcp) ? _excludeServerIpFromAllowedIPs(wsMode ? f_.wsHost : host) : f_.allowedIPs;

    QString t;
    t.reserve(512 + routes.size() * 20);
    t += QStringLiteral("[Interface]\n");
    t += QStringLiteral("PrivateKey = ") + f_.clientPrivateKey + u'\n';
    t += QStringLiteral("Address = ") + f_.clientIp + u'\n';
    t += QStringLiteral("DNS = ") + f_.dns.join(QStringLiteral(", ")) + u'\n';
    t += QStringLiteral("MTU = ") + QString::number(VpnPlatformPolicy::mtu) + u'\n';
    if (!mode.isEmpty()) t += mode + u'\n';
    t += u'\n';
    t += QStringLiteral("[Peer]\n");
    t += QStringLiteral("PublicKey = ") + f_.serverPublicKey + u'\n';
    t += QStringLiteral("Endpoint = ") + formatEndpoint(host, f_.serverPort) + u'\n';
    t += QStringLiteral("AllowedIPs = ") + routes.join(QStringLiteral(", ")) + u'\n';
    t += QStringLiteral("PersistentKeepalive = ") + QString::number(f_.keepalive) + u'\n';
    return t;
}

QString VpnConfig::formatEndpoint(const QString& host, int port) {
    if (isIPv6(host)) return u'[' + host + QStringLiteral("]:") + QString::number(port);
    return host + u':' + QString::number(port);
}

bool VpnConfig::isIPv6(const QString& host) { return host.contains(u':'); }

std::optional<int> VpnConfig::_parseInt(const json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_string()) return _parseInt(fromStd(value.get_ref<const std::string&>()));
    return std::nullopt;
}

std::optional<int> VpnConfig::_parseInt(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    if (i == text.size()) return std::nullopt;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9') return std::nullopt;
        v = v * 10 + (c.unicode() - u'0');
        if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

QString VpnConfig::_normalizeClientIp(const QString& text) {
    return text.contains(u'/') ? text : text + QStringLiteral("/32");
}

QList<int> VpnConfig::_parseFallbackPorts(const json& map, int primaryPort) {
    return _parseFallbackPorts(map, primaryPort, productRng());
}

QList<int> VpnConfig::_parseFallbackPorts(const json& map, int primaryPort, std::mt19937& rng) {
    QList<int> ports;
    const json* value = map.is_object() ? firstPresent(map, {"fallback_endpoints", "fallbackEndpoints", "fallbackPorts",
                                                             "fallback_ports", "open_ports", "endpointPorts",
                                                             "endpoint_ports", "ports"})
                                        : nullptr;
    if (value && value->is_array()) {
        for (const json& e : *value) {
            if (e.is_number_integer()) {
                if (e.is_number_unsigned() ? e.get<std::uint64_t>() <= 65535u : isPort(e.get<std::int64_t>()))
                    addPort(ports, static_cast<int>(e.get<std::int64_t>()));
            } else if (e.is_string()) {
                addPort(ports, _parseInt(fromStd(e.get_ref<const std::string&>()).trimmed()));
            } else if (e.is_object()) {
                const auto it = e.find("port");
                if (it != e.end() && (it->is_number_integer() || it->is_string())) addPort(ports, _parseInt(*it));
            }
        }
    } else if (value && value->is_string()) {
        static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
        const QString text = fromStd(value->get_ref<const std::string&>());
        for (const QString& piece : text.split(separators, Qt::SkipEmptyParts)) addPort(ports, _parseInt(piece.trimmed()));
    }
    if (!ports.contains(primaryPort)) ports.append(primaryPort);

    static constexpr int kWellKnown[] = {443, 80, 444, 446, 445};
    const auto wellKnown = [](int p) { return std::find(std::begin(kWellKnown), std::end(kWellKnown), p) != std::end(kWellKnown); };
    QList<int> known, others;
    for (int p : std::as_const(ports)) {
        if (wellKnown(p))
            known.append(p);
        else if (p != primaryPort)
            others.append(p);
    }
    std::shuffle(known.begin(), known.end(), rng);
    std::shuffle(others.begin(), others.end(), rng);

    QList<int> result = known;
    if (!wellKnown(primaryPort)) result.append(primaryPort);
    result.append(others);
    return result;
}

QStringList VpnConfig::_excludeServerIpFromAllowedIPs(const QString& host) const {
    static const QStringList kAll{QStringLiteral("0.0.0.0/0")};
    if (isIPv6(host)) return f_.allowedIPs;

    const QStringList pieces = host.split(u'.');
    if (pieces.size() != 4) return kAll;
    std::uint32_t a = 0;
    for (const QString& piece : pieces) {
        const auto v = _parseInt(piece);
        // A part outside one byte is no address: it would shift into the
        // neighbouring byte and exclude some other host.
        if (!v || *v < 0 || *v > 255) return kAll;
        a = (a << 8) | static_cast<std::uint32_t>(*v);
    }

    QStringList result;
    std::vector<std::pair<std::uint64_t, int>> stack{{0, 0}};
    for (int round = 0; !stack.empty() && round < 1000; ++round) {
        const auto [n, p] = stack.back();
        stack.pop_back();
        const std::uint64_t size = std::uint64_t{1} << (32 - p);
        if (a < n || a > n + size - 1) {
            result.append(QStringLiteral("%1.%2.%3.%4/%5")
                              .arg((n >> 24) & 0xff)
                              .arg((n >> 16) & 0xff)
                              .arg((n >> 8) & 0xff)
                              .arg(n & 0xff)
                              .arg(p));
        } else if (p < 32) {
            stack.emplace_back(n + size / 2, p + 1);
            stack.emplace_back(n, p + 1);
        }
    }
    return result.isEmpty() ? kAll : result;
}
