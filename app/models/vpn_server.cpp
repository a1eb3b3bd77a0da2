#include "app/models/vpn_server.h"

#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

using namespace model_json;

namespace {

// Every key an entry is read from. An entry's members are matched against
// this table once, in one pass; the field rules then pick among the values
// found instead of searching the object again for each alternative key.
// clang-format off
constexpr auto kKeyNames = std::to_array<std::string_view>({
    "endpoint",
    "wireguard_healthy", "status", "isHealthy", "is_healthy", "healthy",
    "open_ports", "fallbackPorts", "fallback_ports", "endpointPorts", "endpoint_ports", "ports",
    "wg_port", "port", "serverPort", "server_port", "listen_port",
    "region", "region_name", "country", "country_name", "location",
    "city", "city_name",
    "server_id", "serverId", "id", "name", "server_name", "node_name",
    "ipv4", "server_ip", "serverIp", "ip", "address", "host", "domain",
    "latency", "ping", "pingMs", "ping_ms", "delay", "rtt",
    "user_count", "userCount", "online_users", "onlineUsers", "connected_users", "connectedUsers", "users", "load",
    "ipv6",
    "best_rank", "bestRank", "recommended_rank",
    "device_count", "deviceCount",
});
// clang-format on
constexpr std::size_t kKeyCount = kKeyNames.size();

// A key of the table, resolved when compiled: a name missing from the table
// does not build.
struct Key {
    // Implicit, so that the rules below read as the key names themselves.
    consteval Key(const char* name) : index(indexOf(name)) {}

    static consteval std::uint8_t indexOf(std::string_view name) {
        for (std::size_t i = 0; i < kKeyCount; ++i)
            if (kKeyNames[i] == name) return std::uint8_t(i);
        throw "not a key of the table";
    }
    const char* name() const { return kKeyNames[index].data(); }  // literals, so terminated

    std::uint8_t index;
};

// An open-addressing table over the names, made when compiled: a member name
// costs one hash of three of its bytes and, mostly, one comparison.
constexpr std::size_t kSlots = 256;
constexpr std::uint8_t kEmptySlot = 0xFF;

constexpr std::size_t slotHash(std::string_view name) {
    if (name.empty()) return 0;
    const auto byte = [&](std::size_t i) { return std::size_t(static_cast<unsigned char>(name[i])); };
    return (name.size() * 37 + byte(0) * 7 + byte(name.size() / 2) * 3 + byte(name.size() - 1)) % kSlots;
}

constexpr auto kSlotTable = [] {
    std::array<std::uint8_t, kSlots> table{};
    table.fill(kEmptySlot);
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        std::size_t at = slotHash(kKeyNames[i]);
        while (table[at] != kEmptySlot) at = (at + 1) % kSlots;
        table[at] = std::uint8_t(i);
    }
    return table;
}();

std::optional<std::uint8_t> indexNamed(std::string_view name) {
    for (std::size_t at = slotHash(name);; at = (at + 1) % kSlots) {
        const std::uint8_t i = kSlotTable[at];
        if (i == kEmptySlot) return std::nullopt;
        if (kKeyNames[i] == name) return i;
    }
}

// The values of one entry's known keys, found in a single pass over its members.
template <Json J>
class Members {
public:
    explicit Members(const J& obj) {
        if (!obj.is_object()) return;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const auto i = indexNamed(it.key());
            if (i && !_at[*i]) _at[*i] = &it.value();
        }
    }

    const J* operator[](Key k) const { return _at[k.index]; }

    std::pair<const J*, Key> firstNonNull(std::initializer_list<Key> keys) const {
        for (Key k : keys)
            if (const J* v = _at[k.index]; v && !v->is_null()) return {v, k};
        return {nullptr, keys.begin()[0]};
    }

    static std::optional<QString> textOf(std::pair<const J*, Key> found) {
        if (!found.first) return std::nullopt;
        return textValue(*found.first, found.second.name());
    }

    std::optional<QString> text(std::initializer_list<Key> keys) const { return textOf(firstNonNull(keys)); }

    std::optional<bool> truth(std::initializer_list<Key> keys) const {
        auto [v, k] = firstNonNull(keys);
        if (!v) return std::nullopt;
        return truthValue(*v, k.name());
    }

    std::optional<int> lenientInt(std::initializer_list<Key> keys) const {
        for (Key k : keys)
            if (const J* v = _at[k.index])
                if (auto i = model_json::lenientInt(*v)) return i;
        return std::nullopt;
    }

private:
    std::array<const J*, kKeyCount> _at{};
};

struct Endpoint {
    QString host;
    std::optional<int> port;
};

// "endpoint" contributes only when it is a non-empty text: the host is what
// stands before the first colon, the port what stands after the last one.
template <Json J>
std::optional<Endpoint> endpointParts(const Members<J>& m) {
    const J* v = m["endpoint"];
    if (!v || !v->is_string() || v->template get_ref<const std::string&>().empty()) return std::nullopt;
    const QString text = toQString(v->template get_ref<const std::string&>());
    Endpoint e;
    const qsizetype first = text.indexOf(u':');
    e.host = first < 0 ? text : text.left(first);
    if (first >= 0) e.port = parseIntText(QStringView(text).mid(text.lastIndexOf(u':') + 1));
    return e;
}

template <Json J>
bool readHealthy(const Members<J>& m) {
    const auto wireguard = m.truth({"wireguard_healthy"});
    // Read even when the flag above decides, so a malformed status never
    // passes unnoticed.
    const auto status = m.text({"status"});
    if (wireguard) return *wireguard;
    if (status) return *status == u"active" || *status == u"online";
    return m.truth({"isHealthy", "is_healthy", "healthy"}).value_or(true);
}

bool inPortRange(int p) {
    return p >= 1 && p <= 65535;
}

bool isSeparator(QChar c) {
    return c == u',' || c.isSpace() || c == QChar(0xFEFF);
}

template <Json J>
QList<int> parseFallbackPorts(const Members<J>& m, int port) {
    const J* raw =
        m.firstNonNull({"open_ports", "fallbackPorts", "fallback_ports", "endpointPorts", "endpoint_ports", "ports"})
            .first;
    QVarLengthArray<int, 16> collected;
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
    const Members<J> m(map);
    VpnServer s;
    const auto endpoint = endpointParts(m);

    if (endpoint && endpoint->port) {
        s.port = *endpoint->port;
    } else {
        s.port = m.lenientInt({"wg_port", "port", "serverPort", "server_port", "listen_port"}).value_or(51820);
    }
    s.isHealthy = readHealthy(m);
    const auto regionAt = m.firstNonNull({"region", "region_name", "country", "country_name", "location"});
    const auto countryAt = m.firstNonNull({"country", "country_name", "region"});
    s.region = Members<J>::textOf(regionAt);
    // Most entries name one place under one key: then both fields share its text.
    s.country = countryAt.first == regionAt.first ? s.region : Members<J>::textOf(countryAt);
    s.city = m.text({"city", "city_name"});
    s.id = m.text({"server_id", "serverId", "id", "name", "server_name", "node_name"}).value_or(QString());

    // "endpoint" is itself one of the address keys, so an entry that has only
    // "endpoint" keeps the whole text, port included; its host part helps only
    // when an earlier key held an empty text.
    s.host =
        m.text({"ipv4", "server_ip", "serverIp", "ip", "address", "host", "endpoint", "domain"}).value_or(QString());
    if (s.host.isEmpty()) s.host = endpoint ? endpoint->host : QString();

    s.pingMs = m.lenientInt({"latency", "ping", "pingMs", "ping_ms", "delay", "rtt"}).value_or(50);
    s.userCount = m.lenientInt({"user_count", "userCount", "online_users", "onlineUsers", "connected_users",
                                "connectedUsers", "users", "load"})
                      .value_or(0);
    if (const J* v = m["ipv6"]; v && v->is_string() && !v->template get_ref<const std::string&>().empty())
        s.ipv6 = toQString(v->template get_ref<const std::string&>());
    s.bestRank = m.lenientInt({"best_rank", "bestRank", "recommended_rank"}).value_or(9999);
    s.deviceCount = m.lenientInt({"device_count", "deviceCount"}).value_or(0);
    s.flag = VpnServer::_getFlagFromRegion(s.region ? *s.region : s.country ? *s.country : s.id);
    s.fallbackPorts = parseFallbackPorts(m, s.port);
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
    return parseFallbackPorts(Members(map), port);
}
QList<int> VpnServer::_parseFallbackPorts(const nlohmann::ordered_json& map, int port) {
    return parseFallbackPorts(Members(map), port);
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
    // Every entry asks this, mostly for short ASCII codes: those are lowered
    // on the stack (ASCII lowering is all that toLower does to them); any
    // other text takes the full Unicode route.
    std::array<char16_t, 32> lowered;
    QString owned;
    QStringView r;
    const bool ascii = text.size() <= qsizetype(lowered.size()) &&
                       std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
        std::transform(text.cbegin(), text.cend(), lowered.begin(), [](QChar c) {
            const char16_t u = c.unicode();
            return u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u;
        });
        r = QStringView(lowered.data(), text.size()).trimmed();
    } else {
        owned = text.toLower().trimmed();
        r = owned;
    }
    // A needle longer than the text cannot match, and one as long can only be equal.
    auto has = [&](std::initializer_list<QStringView> needles) {
        for (QStringView n : needles) {
            if (n.size() == r.size() ? n == r : n.size() < r.size() && r.contains(n)) return true;
        }
        return false;
    };
    auto is = [&](std::initializer_list<QStringView> names) {
        return std::find(names.begin(), names.end(), r) != names.end();
    };
    if (is({u"as"})) return QStringLiteral("🌏");
    if (is({u"eu"})) return QStringLiteral("🇪🇺");
    if (is({u"na", u"sa"})) return QStringLiteral("🇨🇦");
    if (is({u"oc"})) return QStringLiteral("🌏");
    if (is({u"af"})) return QStringLiteral("🌍");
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
