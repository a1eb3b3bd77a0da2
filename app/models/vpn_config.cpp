/*
 * Turns a loosely keyed JSON map into a VPN configuration and writes it out again as JSON or as
 * WireGuard configuration text. Reading indexes the map once into slots, then fills a Fields
 * value, trying alternative key names in a fixed order of preference. Text keys of the wrong type
 * and missing required keys throw ConfigFormatError, while unusable numbers, flags and lists fall
 * back to defaults. The server port has to be read before the fallback ports, because their list
 * is built around it. The text writer picks one transport mode and, for the WebSocket and TCP
 * modes, works out routes that leave out the server's own address.
 */
#include "app/models/vpn_config.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/platform/vpn_platform_policy.h"

using nlohmann::json;

namespace {

// One generator per thread, seeded on that thread's first use, so port shuffling needs no lock.
std::mt19937& productRng() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return rng;
}

// The length is passed explicitly, so a text with an embedded zero byte is not cut short.
QString fromStd(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Every key the reader knows. The map is indexed once into slots so that the
// many alternative keys cost an array read each.
#define KORU_CONFIG_KEYS(X)                                                                                          \
    X(serverHost)                                                                                                    \
    X(server_ip) X(host) X(serverDomain) X(server_domain) X(domain) X(serverIp) X(server_ip_raw) X(serverIpv6)       \
        X(server_ipv6) X(ipv6_address) X(serverPort) X(wg_port) X(port) X(serverPublicKey) X(server_public_key)      \
            X(clientPrivateKey) X(peer_private_key) X(clientPublicKey) X(peer_public_key) X(clientIp) X(address)     \
                X(assigned_ip) X(dns) X(allowedIPs) X(allowed_ips) X(keepalive) X(persistent_keepalive) X(serverId)  \
                    X(server_id) X(id) X(internalIp) X(internal_ip) X(fallback_endpoints) X(fallbackEndpoints)       \
                        X(fallbackPorts) X(fallback_ports) X(open_ports) X(endpointPorts) X(endpoint_ports) X(ports) \
                            X(useTcp) X(use_tcp) X(tcpPort) X(tcp_port) X(useWs) X(use_ws) X(wsHost) X(ws_host)      \
                                X(wsPort) X(ws_port) X(wsPath) X(ws_path) X(useDirectUdp) X(use_direct_udp)          \
                                    X(userCount) X(user_count) X(users)

// The enumerators and kKeyNames expand from the same list, so a K value is also the index of its
// name. Count has to stay last: it sizes the slot array and ends the index loop.
enum class K : int {
#define KORU_ENUM(name) name,
    KORU_CONFIG_KEYS(KORU_ENUM)
#undef KORU_ENUM
        Count
};

constexpr const char* kKeyNames[] = {
#define KORU_NAME(name) #name,
    KORU_CONFIG_KEYS(KORU_NAME)
#undef KORU_NAME
};

// K::Count has no name and must not be passed.
const char* nameOf(K k) {
    return kKeyNames[static_cast<int>(k)];
}

// The present (non-null) value of each known key.
class Slots {
public:
    // Stores pointers into `map`, so the JSON value must outlive the Slots object and stay
    // unmodified meanwhile. Null values are skipped, which makes a null key count as absent and
    // lets a later alternative supply the value.
    explicit Slots(const json& map) {
        // Built once and shared by all instances; the string_view keys stay valid because they
        // point at string literals.
        static const auto index = [] {
            std::unordered_map<std::string_view, K> m;
            for (int i = 0; i < static_cast<int>(K::Count); ++i) m.emplace(kKeyNames[i], static_cast<K>(i));
            return m;
        }();
        slots_.fill(nullptr);
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->is_null()) continue;
            const auto found = index.find(it.key());
            if (found != index.end()) slots_[static_cast<int>(found->second)] = &*it;
        }
    }
    const json* operator[](K k) const { return slots_[static_cast<int>(k)]; }
    // The order of `keys` is the precedence: the first non-null value wins, whatever its type.
    const json* first(std::initializer_list<K> keys) const {
        for (K k : keys)
            if (const json* v = (*this)[k]) return v;
        return nullptr;
    }

private:
    std::array<const json*, static_cast<int>(K::Count)> slots_;
};

// The first present key among `keys` as a text; a present non-text value is
// an error that names the key (but not the value, which may be a secret).
std::optional<QString> textOf(const Slots& map, std::initializer_list<K> keys) {
    // An empty text counts as present, so it is returned and the later alternatives are not looked
    // at.
    for (K key : keys) {
        const json* v = map[key];
        if (!v) continue;
        if (!v->is_string())
            throw ConfigFormatError(std::string("key \"") + nameOf(key) + "\" holds a " + v->type_name() +
                                    ", not a text");
        return fromStd(v->get_ref<const std::string&>());
    }
    return std::nullopt;
}

// Being present is enough: an empty text passes, while an absent or null pair throws. A non-text
// value already throws inside textOf.
QString requiredText(const Slots& map, K key, K alternative) {
    if (auto v = textOf(map, {key, alternative})) return *std::move(v);
    throw ConfigFormatError(std::string("missing required key \"") + nameOf(key) + "\" (or \"" + nameOf(alternative) +
                            "\")");
}

// Only the first present key is parsed. If it is unreadable the result is none, even when a later
// key holds a good number: serverPort "abc" beside port 5000 yields none, and the caller's default
// applies.
std::optional<int> intOf(const Slots& map, std::initializer_list<K> keys) {
    if (const json* v = map.first(keys)) return VpnConfig::_parseInt(*v);
    return std::nullopt;
}

// Only a JSON true counts; the text "true" and the number 1 read as false. Either spelling can
// switch the flag on, even if the other one is false.
bool flagOf(const Slots& map, K key, K alternative) {
    const auto isTrue = [&](K k) { return map[k] && map[k]->is_boolean() && map[k]->get<bool>(); };
    return isTrue(key) || isTrue(alternative);
}

// Declared early because read needs it; the body follows in the reopened unnamed namespace.
QList<int> portsFrom(const json* value, int primaryPort, std::mt19937& rng);

// Lists under several keys are not merged. An empty array under an earlier key still hides a
// filled one under a later key.
const json* fallbackValue(const Slots& map) {
    return map.first({K::fallback_endpoints, K::fallbackEndpoints, K::fallbackPorts, K::fallback_ports, K::open_ports,
                      K::endpointPorts, K::endpoint_ports, K::ports});
}

// The text form of a list element: a text as it is, anything else as JSON.
QString textForm(const json& v) {
    // The replace handler swaps invalid UTF-8 for the replacement character, where the default
    // handler of dump would throw.
    return v.is_string() ? fromStd(v.get_ref<const std::string&>())
                         : fromStd(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Takes a long long so that wide values can be tested before they are narrowed to int.
bool isPort(long long v) {
    return v >= 1 && v <= 65535;
}

// Drops a missing, out-of-range or repeated port silently; the first occurrence keeps its place.
void addPort(QList<int>& ports, std::optional<int> port) {
    if (port && isPort(*port) && !ports.contains(*port)) ports.append(*port);
}

}  // namespace

VpnConfig::VpnConfig(Fields fields) : f_(std::move(fields)) {}

VpnConfig VpnConfig::fromJson(const json& map) {
    return read(map, nullptr);
}

// With a seeded generator the caller can repeat the fallback port order. The call advances the
// generator's state.
VpnConfig VpnConfig::fromJson(const json& map, std::mt19937& rng) {
    return read(map, &rng);
}

// The conversion loses the key order, which has no effect since keys are looked up by name. The
// temporary lives until read returns, so the slot pointers into it stay valid.
VpnConfig VpnConfig::fromJson(const nlohmann::ordered_json& map) {
    return read(json(map), nullptr);
}

VpnConfig VpnConfig::read(const json& input, std::mt19937* rng) {
    if (!input.is_object())
        throw ConfigFormatError(std::string("configuration is a ") + input.type_name() + ", not a map");
    const Slots map(input);

    Fields f;
    f.serverHost = textOf(map, {K::serverHost, K::server_ip, K::host}).value_or(QString());
    f.serverDomain = textOf(map, {K::serverDomain, K::server_domain, K::domain}).value_or(QString());
    // server_ip also serves serverHost above, so a map with only that key fills both fields with
    // the same text.
    f.serverIp = textOf(map, {K::serverIp, K::server_ip_raw, K::server_ip}).value_or(QString());
    f.serverIpv6 = textOf(map, {K::serverIpv6, K::server_ipv6, K::ipv6_address}).value_or(QString());
    f.serverPort = intOf(map, {K::serverPort, K::wg_port, K::port}).value_or(51820);
    f.serverPublicKey = requiredText(map, K::serverPublicKey, K::server_public_key);
    f.clientPrivateKey = requiredText(map, K::clientPrivateKey, K::peer_private_key);
    f.clientPublicKey = textOf(map, {K::clientPublicKey, K::peer_public_key}).value_or(QString());
    f.clientIp = _normalizeClientIp(textOf(map, {K::clientIp, K::address, K::assigned_ip}).value_or(QString()));

    // The array form keeps its elements as they are, while the text form is split at commas,
    // trimmed and stripped of empty pieces: "a, ,b" gives two entries.
    f.dns.clear();
    if (const json* dns = map[K::dns]) {
        if (dns->is_array()) {
            for (const json& e : *dns) f.dns.append(textForm(e));
        } else if (dns->is_string()) {
            for (const QString& piece : fromStd(dns->get_ref<const std::string&>()).split(u',')) {
                const QString t = piece.trimmed();
                if (!t.isEmpty()) f.dns.append(t);
            }
        }
    }
    // Covers an absent key, an empty list and a value that is neither array nor text.
    if (f.dns.isEmpty()) f.dns = QStringList{QStringLiteral("8.8.8.8")};

    // Without a usable value the default from Fields stays, but an empty array does empty the
    // list. A text is kept whole as one entry; since the entries are later joined with commas, a
    // comma-separated text comes out unchanged.
    if (const json* routes = map.first({K::allowedIPs, K::allowed_ips})) {
        if (routes->is_array()) {
            f.allowedIPs.clear();
            for (const json& e : *routes) f.allowedIPs.append(textForm(e));
        } else if (routes->is_string()) {
            f.allowedIPs = QStringList{fromStd(routes->get_ref<const std::string&>())};
        }
    }

    f.keepalive = intOf(map, {K::keepalive, K::persistent_keepalive}).value_or(5);
    f.serverId = textOf(map, {K::serverId, K::server_id, K::id}).value_or(QString());
    // Stays optional, so an absent value can be told from an empty text.
    f.internalIp = textOf(map, {K::internalIp, K::internal_ip});
    // Needs f.serverPort already set, as it is the primary port that the result must contain.
    f.fallbackPorts = portsFrom(fallbackValue(map), f.serverPort, rng ? *rng : productRng());
    f.useTcp = flagOf(map, K::useTcp, K::use_tcp);
    f.tcpPort = intOf(map, {K::tcpPort, K::tcp_port}).value_or(65201);
    f.useWs = flagOf(map, K::useWs, K::use_ws);
    f.wsHost = textOf(map, {K::wsHost, K::ws_host}).value_or(QString());
    f.wsPort = intOf(map, {K::wsPort, K::ws_port}).value_or(443);
    f.wsPath = textOf(map, {K::wsPath, K::ws_path}).value_or(QStringLiteral("/ws-vpn"));
    f.useDirectUdp = flagOf(map, K::useDirectUdp, K::use_direct_udp);
    f.userCount = intOf(map, {K::userCount, K::user_count, K::users}).value_or(0);
    return VpnConfig(std::move(f));
}

// Writes the first-choice spelling of each key, including both required ones, so fromJson accepts
// the result. Reading it back shuffles fallbackPorts anew, so their order may differ.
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

// A change that is set replaces the field even with an empty text or zero; an unset one keeps the
// current value. Nothing is parsed or rebuilt, so fallbackPorts stays as it was even when
// serverPort changes.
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

// An IPv6 serverHost takes precedence over serverIp; otherwise serverIp is preferred when it is
// set.
QString VpnConfig::endpointHost() const {
    if (isIPv6(f_.serverHost)) return f_.serverHost;
    return f_.serverIp.isEmpty() ? f_.serverHost : f_.serverIp;
}

// A tcpPort of zero or less means that TCP shares serverPort.
int VpnConfig::effectiveTcpPort() const {
    return f_.tcpPort >= 1 ? f_.tcpPort : f_.serverPort;
}

QString VpnConfig::toWireGuardConf() const {
    const QString host = endpointHost();
    // WebSocket mode needs a host to connect to. With useWs set but wsHost empty, the choice below
    // moves on to TCP, then direct UDP, then no mode line.
    const bool wsMode = f_.useWs && !f_.wsHost.isEmpty();

    QString mode;
    if (wsMode)
        mode = QStringLiteral("#WSVpnMode=") + formatEndpoint(f_.wsHost, f_.wsPort) + f_.wsPath;
    else if (f_.useTcp)
        mode = QStringLiteral("#TCPMode=") + formatEndpoint(host, effectiveTcpPort());
    else if (f_.useDirectUdp)
        mode = QStringLiteral("#DirectUdpMode=1");

    // The outer WebSocket or TCP connection must not be routed into the tunnel it carries, so the
    // address it connects to is left out of the routes. The other modes use allowedIPs as
    // configured.
    const QStringList routes =
        (f_.useWs || f_.useTcp) ? _excludeServerIpFromAllowedIPs(wsMode ? f_.wsHost : host) : f_.allowedIPs;

    QString t;
    // The longest IPv4 route takes 18 characters, and the separator adds 2, hence 20 per route.
    t.reserve(512 + routes.size() * 20);
    t += QStringLiteral("[Interface]\n");
    t += QStringLiteral("PrivateKey = ") + f_.clientPrivateKey + u'\n';
    t += QStringLiteral("Address = ") + f_.clientIp + u'\n';
    t += QStringLiteral("DNS = ") + f_.dns.join(QStringLiteral(", ")) + u'\n';
    t += QStringLiteral("MTU = ") + QString::number(VpnPlatformPolicy::mtu) + u'\n';
    // The mode line starts with '#', so an ordinary WireGuard reader takes it for a comment. It
    // must come before the blank line to stay in the Interface section.
    if (!mode.isEmpty()) t += mode + u'\n';
    t += u'\n';
    t += QStringLiteral("[Peer]\n");
    t += QStringLiteral("PublicKey = ") + f_.serverPublicKey + u'\n';
    t += QStringLiteral("Endpoint = ") + formatEndpoint(host, f_.serverPort) + u'\n';
    t += QStringLiteral("AllowedIPs = ") + routes.join(QStringLiteral(", ")) + u'\n';
    t += QStringLiteral("PersistentKeepalive = ") + QString::number(f_.keepalive) + u'\n';
    return t;
}

// IPv6 hosts get brackets so that their colons are not confused with the port separator: "::1" and
// 443 give "[::1]:443". The host must come without brackets of its own.
QString VpnConfig::formatEndpoint(const QString& host, int port) {
    if (isIPv6(host)) return u'[' + host + QStringLiteral("]:") + QString::number(port);
    return host + u':' + QString::number(port);
}

// Any colon counts, so a host with a port attached would be taken for IPv6.
bool VpnConfig::isIPv6(const QString& host) {
    return host.contains(u':');
}

std::optional<int> VpnConfig::_parseInt(const json& value) {
    // Tested first because is_number_integer is also true for unsigned values, and a huge one read
    // as int64 could turn negative and slip past the range check.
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

// Accepts an optional sign followed by ASCII digits only. Spaces are refused, so callers trim
// where they want to allow them; an empty text or a lone sign gives none.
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
        // Stopping here keeps v from overflowing on long digit strings. The bound is one above the
        // int maximum so that "-2147483648" gets through; the same digits without the minus are
        // refused by the final range check.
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

// A map that is not an object, or has none of the port keys, yields a list with just primaryPort.
QList<int> VpnConfig::_parseFallbackPorts(const json& map, int primaryPort, std::mt19937& rng) {
    return portsFrom(map.is_object() ? fallbackValue(Slots(map)) : nullptr, primaryPort, rng);
}

namespace {

// Accepts an array of numbers, texts or objects with a "port" member, or one text separated by
// commas or spaces. The result holds the well-known ports in random order, then primaryPort unless
// it is among them, then the rest in random order. For "8080 443, 80" with primary 51820, that is
// 443 and 80 in either order, then 51820, then 8080.
QList<int> portsFrom(const json* value, int primaryPort, std::mt19937& rng) {
    QList<int> ports;
    if (value && value->is_array()) {
        for (const json& e : *value) {
            if (e.is_number_integer()) {
                // The range is checked before narrowing, since 4294967739 cast to int would
                // typically become 443. An unsigned 0 passes here but is refused by addPort.
                if (e.is_number_unsigned() ? e.get<std::uint64_t>() <= 65535u : isPort(e.get<std::int64_t>()))
                    addPort(ports, static_cast<int>(e.get<std::int64_t>()));
            } else if (e.is_string()) {
                addPort(ports, VpnConfig::_parseInt(fromStd(e.get_ref<const std::string&>()).trimmed()));
            } else if (e.is_object()) {
                const auto it = e.find("port");
                if (it != e.end() && (it->is_number_integer() || it->is_string()))
                    addPort(ports, VpnConfig::_parseInt(*it));
            }
        }
    } else if (value && value->is_string()) {
        static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
        const QString text = fromStd(value->get_ref<const std::string&>());
        for (const QString& piece : text.split(separators, Qt::SkipEmptyParts))
            addPort(ports, VpnConfig::_parseInt(piece.trimmed()));
    }
    // Guarantees that the result is not empty and that the primary port is in it.
    if (!ports.contains(primaryPort)) ports.append(primaryPort);

    static constexpr int kWellKnown[] = {443, 80, 444, 446, 445};
    const auto wellKnown = [](int p) {
        return std::find(std::begin(kWellKnown), std::end(kWellKnown), p) != std::end(kWellKnown);
    };
    QList<int> known, others;
    for (int p : std::as_const(ports)) {
        // A well-known primary port is shuffled along with the others of its group; any other
        // primary is left out of both groups and placed between them below.
        if (wellKnown(p))
            known.append(p);
        else if (p != primaryPort)
            others.append(p);
    }
    // Both shuffles draw from the same generator, so swapping them would change the order a given
    // seed produces.
    std::shuffle(known.begin(), known.end(), rng);
    std::shuffle(others.begin(), others.end(), rng);

    QList<int> result = known;
    if (!wellKnown(primaryPort)) result.append(primaryPort);
    result.append(others);
    return result;
}

}  // namespace

// For an IPv4 host, returns the address blocks that together cover the whole IPv4 range except
// that one address; allowedIPs is not consulted. An IPv6 host gets allowedIPs unchanged, and a
// host name gets the full range.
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
        // Folds the four parts into one number, highest byte first: 10, 0, 0, 1 becomes 167772161.
        a = (a << 8) | static_cast<std::uint32_t>(*v);
    }

    QStringList result;
    // Each of the 32 halvings leaves one half without the address, so the result has 32 blocks.
    result.reserve(32);
    // Each entry is a block's first address and prefix length. The start is 64 bits wide because
    // the arithmetic involves the full range's size, 2^32, which does not fit in 32 bits.
    std::vector<std::pair<std::uint64_t, int>> stack{{0, 0}};
    stack.reserve(64);
    // A full run takes 65 rounds, the whole range plus two halves for each of 32 splits, so the
    // limit of 1000 does not cut it short.
    for (int round = 0; !stack.empty() && round < 1000; ++round) {
        const auto [n, p] = stack.back();
        stack.pop_back();
        const std::uint64_t size = std::uint64_t{1} << (32 - p);
        // A block without the address is emitted whole; one that contains it is halved. At prefix
        // 32 the block is the address itself, and it is dropped.
        if (a < n || a > n + size - 1) {
            char text[20];
            char* out = text;
            for (int shift = 24; shift >= 0; shift -= 8) {
                out = std::to_chars(out, std::end(text), (n >> shift) & 0xff).ptr;
                *out++ = shift ? '.' : '/';
            }
            out = std::to_chars(out, std::end(text), p).ptr;
            result.append(QString::fromLatin1(text, out - text));
        } else if (p < 32) {
            stack.emplace_back(n + size / 2, p + 1);
            stack.emplace_back(n, p + 1);
        }
    }
    return result.isEmpty() ? kAll : result;
}
