#include "app/models/vpn_server.h"

#include "app/models/model_json_text.h"
#include "app/models/vpn_server_list_reader.h"

#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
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

// Equal texts, compared a word at a time: the names met here (keys, place
// names) are short, and a library call for each of the dozens of comparisons
// an entry makes costs more than the comparison itself.
bool sameText(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto at = [](const char* p, std::size_t i, auto word) {
        std::memcpy(&word, p + i, sizeof word);
        return word;
    };
    if (n > 24) return std::memcmp(x, y, n) == 0;
    if (n >= 8) {
        const std::uint64_t w = 0;
        return at(x, 0, w) == at(y, 0, w) && at(x, n - 8, w) == at(y, n - 8, w) &&
               (n <= 16 || at(x, 8, w) == at(y, 8, w));
    }
    if (n >= 4) {
        const std::uint32_t w = 0;
        return at(x, 0, w) == at(y, 0, w) && at(x, n - 4, w) == at(y, n - 4, w);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

std::optional<std::uint8_t> indexNamed(std::string_view name) {
    for (std::size_t at = slotHash(name);; at = (at + 1) % kSlots) {
        const std::uint8_t i = kSlotTable[at];
        if (i == kEmptySlot) return std::nullopt;
        if (sameText(kKeyNames[i], name)) return i;
    }
}

// The rules below read an entry from a source of its members: the members of
// a document's object (DocumentMembers) or those gathered from the tokens of
// a text (TokenMembers, further down). A source answers the value under a key
// (nullptr when absent) and what a value is:
//   static bool isNull/isString/isBool/isArray(const Value&); static value_t type(const Value&);
//   QString text(const Value&) (a text value); std::string_view utf8(const Value&) (a text value);
//   bool truth(const Value&) (a truth value); std::optional<int> integer(const Value&);
//   forEachListedPort(const Value&, keep) (a list value: each element's port, as read, in order);
// and the parts entries share (SharedParts): place(const Value&) (a text value
// naming a place), placeFlag(const QString& place), portList(std::span<const int>).

// The ids and addresses of a list's entries, written one after another into
// blocks of a few kilobytes instead of each into an allocation of its own: a
// catalogue has thousands, and their allocations, page faults and frees were
// a third of reading it. Each text is a QString of its own over its part of a
// block, ended by a null as any QString's characters are; the block lives
// while any of them does. A text changed while others still hold its block is
// copied out first, as any shared QString is; one left alone in its block may
// grow into the space of texts already gone.
class TextBlocks {
public:
    QString text(std::string_view utf8) {
        const auto n = qsizetype(utf8.size());
        const bool ascii =
            std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii || n == 0 || n > kMaxInBlock) return QString::fromUtf8(utf8.data(), n);
        if (!_block.d_ptr() || _used + n + 1 > kBlockChars) {
            auto [header, chars] = QTypedArrayData<char16_t>::allocate(kBlockChars);
            Q_CHECK_PTR(chars);
            _block = QArrayDataPointer<char16_t>(header, chars);
            _used = 0;
        }
        char16_t* const at = _block.data() + _used;
        std::transform(utf8.begin(), utf8.end(), at, [](char c) { return char16_t(static_cast<unsigned char>(c)); });
        at[n] = u'\0';
        _used += n + 1;
        _block.d_ptr()->ref();
        return QString(QString::DataPointer(_block.d_ptr(), at, n));
    }

private:
    // 4 KiB with the block's header; a text of more than 128 characters
    // gets an allocation of its own, as before.
    static constexpr qsizetype kBlockChars = 2040;
    static constexpr qsizetype kMaxInBlock = 128;
    QArrayDataPointer<char16_t> _block;
    qsizetype _used = 0;
};

// What the entries of a list share instead of making each its own: a list
// names a few dozen places thousands of times, each made once with its flag,
// and entries after one another mostly offer the same ports. Bounded, so that
// a list of distinct names costs no more than it would without the sharing.
class SharedParts {
public:
    QString text(std::string_view utf8) { return _texts.text(utf8); }

    QString place(std::string_view name) {
        for (const Place& p : _places)
            if (sameText(p.name, name)) return p.text;
        QString made = QString::fromUtf8(name.data(), qsizetype(name.size()));
        if (_places.size() < kMaxPlaces) _places.push_back({std::string(name), made, {}});
        return made;
    }

    QString placeFlag(const QString& place) {
        for (Place& p : _places)
            if (p.text.constData() == place.constData()) {
                if (p.flag.isNull()) p.flag = VpnServer::_getFlagFromRegion(place);
                return p.flag;
            }
        return VpnServer::_getFlagFromRegion(place);
    }

    QList<int> portList(std::span<const int> ports) {
        if (!std::equal(ports.begin(), ports.end(), _lastPorts.cbegin(), _lastPorts.cend()))
            _lastPorts = QList<int>(ports.begin(), ports.end());
        return _lastPorts;
    }

private:
    static constexpr std::size_t kMaxPlaces = 64;
    struct Place {
        std::string name;  // UTF-8, as read
        QString text;
        QString flag;  // made when first asked for
    };
    std::vector<Place> _places;
    QList<int> _lastPorts;
    TextBlocks _texts;
};

// The values of one entry's known keys, found in a single pass over its members.
template <Json J>
class DocumentMembers {
public:
    using Value = J;

    explicit DocumentMembers(const J& obj) {
        if (!obj.is_object()) return;
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            const auto i = indexNamed(it.key());
            if (i && !has(*i)) {
                _present |= std::uint64_t(1) << *i;
                _at[*i] = &it.value();
            }
        }
    }

    const J* operator[](Key k) const { return has(k.index) ? _at[k.index] : nullptr; }

    static bool isNull(const J& v) { return v.is_null(); }
    static bool isString(const J& v) { return v.is_string(); }
    static bool isBool(const J& v) { return v.is_boolean(); }
    static bool isArray(const J& v) { return v.is_array(); }
    static nlohmann::json::value_t type(const J& v) { return v.type(); }
    // Read in place, the type known: get_ref() and get() would build an
    // exception's message for a wrong type at every use.
    static std::string_view utf8(const J& v) { return *v.template get_ptr<const typename J::string_t*>(); }
    static QString text(const J& v) { return shared().text(utf8(v)); }
    static QString place(const J& v) { return shared().place(utf8(v)); }
    static QString placeFlag(const QString& place) { return shared().placeFlag(place); }
    static QList<int> portList(std::span<const int> ports) { return shared().portList(ports); }
    static bool truth(const J& v) { return *v.template get_ptr<const typename J::boolean_t*>(); }
    static std::optional<int> integer(const J& v) { return lenientInt(v); }

    template <typename Keep>
    static void forEachListedPort(const J& list, Keep keep) {
        for (const J& e : list) {
            if (e.is_number_integer() || e.is_string()) {
                keep(lenientInt(e));
            } else if (e.is_object()) {
                if (const J* p = member(e, "port"); p && (p->is_number_integer() || p->is_string()))
                    keep(lenientInt(*p));
            }
        }
    }

private:
    // Entries are read one call at a time: what they share lives as long as
    // the thread.
    static SharedParts& shared() {
        static thread_local SharedParts parts;
        return parts;
    }

    bool has(std::uint8_t i) const { return (_present >> i) & 1; }

    // Only the slots of the keys present are written: an entry has a handful
    // of the table's keys.
    std::uint64_t _present = 0;
    std::array<const J*, kKeyCount> _at;
};
static_assert(kKeyCount <= 64, "one bit a key");

template <class M>
using ValueOf = typename M::Value;

template <class M>
std::pair<const ValueOf<M>*, Key> firstNonNull(const M& m, std::initializer_list<Key> keys) {
    for (Key k : keys)
        if (const ValueOf<M>* v = m[k]; v && !M::isNull(*v)) return {v, k};
    return {nullptr, keys.begin()[0]};
}

// Out of the way of the rules, which are inlined into each entry's reading.
[[noreturn, gnu::noinline, gnu::cold]] void throwTypeError(Key k, const char* expected, nlohmann::json::value_t found) {
    throw JsonTypeError(k.name(), expected, typeName(found));
}

// `place` marks the fields that name a place, which a source may share among
// the entries that name the same one.
template <class M>
std::optional<QString> textOf(const M& m, std::pair<const ValueOf<M>*, Key> found, bool place = false) {
    const auto [v, k] = found;
    if (!v) return std::nullopt;
    if (!M::isString(*v)) throwTypeError(k, kTextOrNull, M::type(*v));
    return place ? m.place(*v) : m.text(*v);
}

template <class M>
std::optional<QString> text(const M& m, std::initializer_list<Key> keys, bool place = false) {
    return textOf(m, firstNonNull(m, keys), place);
}

template <class M>
std::optional<bool> truth(const M& m, std::initializer_list<Key> keys) {
    const auto [v, k] = firstNonNull(m, keys);
    if (!v) return std::nullopt;
    if (!M::isBool(*v)) throwTypeError(k, kTruthOrNull, M::type(*v));
    return m.truth(*v);
}

template <class M>
std::optional<int> integer(const M& m, std::initializer_list<Key> keys) {
    for (Key k : keys)
        if (const ValueOf<M>* v = m[k])
            if (auto i = m.integer(*v)) return i;
    return std::nullopt;
}

// A key's value when it is a non-empty text.
template <class M>
std::optional<QString> nonEmptyText(const M& m, Key k) {
    const ValueOf<M>* v = m[k];
    if (!v || !M::isString(*v) || M::utf8(*v).empty()) return std::nullopt;
    return m.text(*v);
}

struct Endpoint {
    QString host;
    std::optional<int> port;
};

// "endpoint" contributes only when it is a non-empty text: the host is what
// stands before the first colon, the port what stands after the last one.
template <class M>
std::optional<Endpoint> endpointParts(const M& m) {
    const auto text = nonEmptyText(m, "endpoint");
    if (!text) return std::nullopt;
    Endpoint e;
    const qsizetype first = text->indexOf(u':');
    e.host = first < 0 ? *text : text->left(first);
    if (first >= 0) e.port = parseIntText(QStringView(*text).mid(text->lastIndexOf(u':') + 1));
    return e;
}

template <class M>
bool readHealthy(const M& m) {
    const auto wireguard = truth(m, {"wireguard_healthy"});
    // Read even when the flag above decides, so a malformed status never
    // passes unnoticed.
    const auto status = text(m, {"status"});
    if (wireguard) return *wireguard;
    if (status) return *status == u"active" || *status == u"online";
    return truth(m, {"isHealthy", "is_healthy", "healthy"}).value_or(true);
}

bool inPortRange(int p) {
    return p >= 1 && p <= 65535;
}

bool isSeparator(QChar c) {
    return c == u',' || c.isSpace() || c == QChar(0xFEFF);
}

template <typename Keep>
void forEachPortInText(QStringView s, Keep keep) {
    qsizetype i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSeparator(s[i])) ++i;
        const qsizetype start = i;
        while (i < s.size() && !isSeparator(s[i])) ++i;
        if (i > start) keep(parseIntText(s.mid(start, i - start)));
    }
}

template <class M>
QList<int> parseFallbackPorts(const M& m, int port) {
    const ValueOf<M>* raw =
        firstNonNull(m, {"open_ports", "fallbackPorts", "fallback_ports", "endpointPorts", "endpoint_ports", "ports"})
            .first;
    QVarLengthArray<int, 16> collected;
    auto keep = [&](std::optional<int> p) {
        if (p && inPortRange(*p) && !collected.contains(*p)) collected.append(*p);
    };
    if (raw && M::isArray(*raw))
        m.forEachListedPort(*raw, keep);
    else if (raw && M::isString(*raw))
        forEachPortInText(m.text(*raw), keep);
    if (!collected.contains(port)) collected.append(port);

    static constexpr std::array<int, 5> preferred{443, 80, 444, 446, 445};
    QVarLengthArray<int, 16> sorted;
    sorted.append(port);
    for (int p : preferred)
        if (p != port && collected.contains(p)) sorted.append(p);
    for (int p : collected)
        if (p != port && std::find(preferred.begin(), preferred.end(), p) == preferred.end()) sorted.append(p);
    return m.portList(std::span<const int>(sorted.data(), sorted.size()));
}

// Flattened: an entry is a few dozen small steps, most of them returning a
// text, a list or nothing, and calling each cost about a fifth of the entry.
template <class M>
[[gnu::flatten]] VpnServer readEntry(const M& m) {
    VpnServer s;
    const auto endpoint = endpointParts(m);

    if (endpoint && endpoint->port) {
        s.port = *endpoint->port;
    } else {
        s.port = integer(m, {"wg_port", "port", "serverPort", "server_port", "listen_port"}).value_or(51820);
    }
    s.isHealthy = readHealthy(m);
    const auto regionAt = firstNonNull(m, {"region", "region_name", "country", "country_name", "location"});
    const auto countryAt = firstNonNull(m, {"country", "country_name", "region"});
    s.region = textOf(m, regionAt, true);
    // Most entries name one place under one key: then both fields share its text.
    s.country = countryAt.first == regionAt.first ? s.region : textOf(m, countryAt, true);
    s.city = text(m, {"city", "city_name"}, true);
    s.id = text(m, {"server_id", "serverId", "id", "name", "server_name", "node_name"}).value_or(QString());

    // "endpoint" is itself one of the address keys, so an entry that has only
    // "endpoint" keeps the whole text, port included; its host part helps only
    // when an earlier key held an empty text.
    s.host =
        text(m, {"ipv4", "server_ip", "serverIp", "ip", "address", "host", "endpoint", "domain"}).value_or(QString());
    if (s.host.isEmpty()) s.host = endpoint ? endpoint->host : QString();

    s.pingMs = integer(m, {"latency", "ping", "pingMs", "ping_ms", "delay", "rtt"}).value_or(50);
    s.userCount = integer(m, {"user_count", "userCount", "online_users", "onlineUsers", "connected_users",
                              "connectedUsers", "users", "load"})
                      .value_or(0);
    s.ipv6 = nonEmptyText(m, "ipv6");
    s.bestRank = integer(m, {"best_rank", "bestRank", "recommended_rank"}).value_or(9999);
    s.deviceCount = integer(m, {"device_count", "deviceCount"}).value_or(0);
    if (s.region || s.country)
        s.flag = m.placeFlag(s.region ? *s.region : *s.country);
    else
        s.flag = VpnServer::_getFlagFromRegion(s.id);
    s.fallbackPorts = parseFallbackPorts(m, s.port);
    return s;
}

// ---- Reading from the tokens of a text ---------------------------------------

using value_t = nlohmann::json::value_t;

// One known key's value as the tokens gave it: scalars whole; of a list under
// a port key, the ports its elements give (kept in TokenMembers::ports); of
// any other list or object, only that it is one.
struct Slot {
    std::uint32_t generation = 0;  // the entry it belongs to; older ones count as absent
    value_t type = value_t::null;
    bool truth = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    std::string_view text{};  // stays valid while the TextReader does
    std::uint32_t portsBegin = 0;
    std::uint32_t portsEnd = 0;
};

constexpr auto kPortKeys =
    std::to_array<Key>({"open_ports", "fallbackPorts", "fallback_ports", "endpointPorts", "endpoint_ports", "ports"});

bool isPortKey(std::uint8_t index) {
    return std::any_of(kPortKeys.begin(), kPortKeys.end(), [&](Key k) { return k.index == index; });
}

std::optional<int> intOfToken(value_t type, std::int64_t i, std::uint64_t u, std::string_view text) {
    switch (type) {
        case value_t::number_integer:
            if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
            return int(i);
        case value_t::number_unsigned:
            if (u > std::uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
            return int(u);
        case value_t::string:
            return parseIntUtf8(text);
        default:
            return std::nullopt;
    }
}

class TokenMembers {
public:
    using Value = Slot;

    const Slot* operator[](Key k) const {
        const Slot& s = values[k.index];
        return s.generation == generation ? &s : nullptr;
    }

    static bool isNull(const Slot& v) { return v.type == value_t::null; }
    static bool isString(const Slot& v) { return v.type == value_t::string; }
    static bool isBool(const Slot& v) { return v.type == value_t::boolean; }
    static bool isArray(const Slot& v) { return v.type == value_t::array; }
    static value_t type(const Slot& v) { return v.type; }
    static std::string_view utf8(const Slot& v) { return v.text; }
    QString text(const Slot& v) const { return shared.text(v.text); }
    static bool truth(const Slot& v) { return v.truth; }
    static std::optional<int> integer(const Slot& v) {
        return intOfToken(v.type, v.integer, v.unsignedInteger, v.text);
    }

    QString place(const Slot& v) const { return shared.place(v.text); }
    QString placeFlag(const QString& place) const { return shared.placeFlag(place); }
    QList<int> portList(std::span<const int> ports) const { return shared.portList(ports); }

    template <typename Keep>
    void forEachListedPort(const Slot& v, Keep keep) const {
        for (std::uint32_t i = v.portsBegin; i < v.portsEnd; ++i) keep(ports[i]);
    }

    void begin() {
        ++generation;
        ports.clear();
    }

    std::array<Slot, kKeyCount> values{};
    std::uint32_t generation = 0;
    std::vector<std::optional<int>> ports;  // of the current entry's port lists
    mutable SharedParts shared;
};

}  // namespace

struct VpnServerListReader::State {
    enum class Mode { top, list, entry, ports, portObject, skip, ignore };

    Mode mode = Mode::top;
    Mode resume = Mode::top;  // where a skip ends
    int skipDepth = 0;
    bool isList = false;
    qsizetype size = 0;
    Failure failure;
    QList<VpnServer> servers;

    TokenMembers members;
    std::optional<std::uint8_t> current;  // the known key whose value comes next
    bool portKeyNext = false;             // within a port object: "port" comes next
    std::optional<int> objectPort;        // within a port object: its port so far

    void skip(Mode then) {
        resume = then;
        skipDepth = 1;
        mode = Mode::skip;
    }

    void fail(const char* notAnObject) {
        if (!failure) failure.notAnObject = notAnObject;
    }

    Slot* currentSlot() {
        if (!current) return nullptr;
        Slot& s = members.values[*current];
        s = Slot{};
        s.generation = members.generation;
        return &s;
    }

    // A scalar token; `fill` completes the slot of a known key, `asPort` reads
    // it as a port list's element.
    template <typename AsPort, typename Fill>
    void scalar(value_t type, const char* typeName, AsPort asPort, Fill fill) {
        switch (mode) {
            case Mode::top:
                mode = Mode::ignore;
                break;
            case Mode::list:
                ++size;
                fail(typeName);
                break;
            case Mode::entry:
                if (Slot* s = currentSlot()) {
                    s->type = type;
                    fill(*s);
                }
                break;
            case Mode::ports:
                if (type == value_t::number_integer || type == value_t::number_unsigned || type == value_t::string)
                    members.ports.push_back(asPort());
                break;
            case Mode::portObject:
                if (portKeyNext) objectPort = asPort();
                break;
            case Mode::skip:
            case Mode::ignore:
                break;
        }
    }

    void open(bool object) {
        switch (mode) {
            case Mode::top:
                isList = !object;
                mode = isList ? Mode::list : Mode::ignore;
                break;
            case Mode::list:
                ++size;
                if (!object) fail("array");
                if (!object || failure) {
                    skip(Mode::list);
                } else {
                    members.begin();
                    current.reset();
                    mode = Mode::entry;
                }
                break;
            case Mode::entry:
                if (Slot* s = currentSlot()) {
                    s->type = object ? value_t::object : value_t::array;
                    if (!object && isPortKey(*current)) {
                        s->portsBegin = s->portsEnd = std::uint32_t(members.ports.size());
                        mode = Mode::ports;
                        break;
                    }
                }
                skip(Mode::entry);
                break;
            case Mode::ports:
                if (object) {
                    portKeyNext = false;
                    objectPort.reset();
                    mode = Mode::portObject;
                } else {
                    skip(Mode::ports);
                }
                break;
            case Mode::portObject:
                if (portKeyNext) objectPort.reset();
                skip(Mode::portObject);
                break;
            case Mode::skip:
                ++skipDepth;
                break;
            case Mode::ignore:
                break;
        }
    }

    void close() {
        switch (mode) {
            case Mode::list:
                mode = Mode::ignore;  // the list is complete
                break;
            case Mode::entry:
                try {
                    servers.append(readEntry(members));
                } catch (const JsonTypeError&) {
                    failure.typeError = std::current_exception();
                }
                mode = Mode::list;
                break;
            case Mode::ports:
                members.values[*current].portsEnd = std::uint32_t(members.ports.size());
                mode = Mode::entry;
                break;
            case Mode::portObject:
                if (objectPort) members.ports.push_back(objectPort);
                mode = Mode::ports;
                break;
            case Mode::skip:
                if (--skipDepth == 0) mode = resume;
                break;
            case Mode::top:
            case Mode::ignore:
                break;
        }
    }

    void key(std::string_view name) {
        if (mode == Mode::entry) current = indexNamed(name);
        if (mode == Mode::portObject) portKeyNext = name == "port";
    }
};

VpnServerListReader::VpnServerListReader() : _s(std::make_unique<State>()) {}
VpnServerListReader::~VpnServerListReader() = default;

bool VpnServerListReader::read(std::string_view text) {
    model_json::TextReader reader(text);
    return reader.read(*this);
}

bool VpnServerListReader::isList() const {
    return _s->isList;
}
qsizetype VpnServerListReader::size() const {
    return _s->size;
}
const VpnServerListReader::Failure& VpnServerListReader::failure() const {
    return _s->failure;
}
QList<VpnServer> VpnServerListReader::takeServers() {
    return std::move(_s->servers);
}

namespace {
constexpr auto kNoPort = [] { return std::optional<int>(); };
}  // namespace

void VpnServerListReader::null() {
    _s->scalar(value_t::null, "null", kNoPort, [](Slot&) {});
}
void VpnServerListReader::boolean(bool value) {
    _s->scalar(value_t::boolean, "boolean", kNoPort, [&](Slot& s) { s.truth = value; });
}
void VpnServerListReader::number_integer(std::int64_t value) {
    _s->scalar(
        value_t::number_integer, "number", [&] { return intOfToken(value_t::number_integer, value, 0, {}); },
        [&](Slot& s) { s.integer = value; });
}
void VpnServerListReader::number_unsigned(std::uint64_t value) {
    _s->scalar(
        value_t::number_unsigned, "number", [&] { return intOfToken(value_t::number_unsigned, 0, value, {}); },
        [&](Slot& s) { s.unsignedInteger = value; });
}
void VpnServerListReader::number_float(double) {
    _s->scalar(value_t::number_float, "number", kNoPort, [](Slot&) {});
}
void VpnServerListReader::string(std::string_view value) {
    _s->scalar(
        value_t::string, "string", [&] { return intOfToken(value_t::string, 0, 0, value); },
        [&](Slot& s) { s.text = value; });
}
void VpnServerListReader::key(std::string_view name) {
    _s->key(name);
}
void VpnServerListReader::start_object() {
    _s->open(true);
}
void VpnServerListReader::end_object() {
    _s->close();
}
void VpnServerListReader::start_array() {
    _s->open(false);
}
void VpnServerListReader::end_array() {
    _s->close();
}

VpnServer VpnServer::fromJson(const nlohmann::json& map) {
    return readEntry(DocumentMembers(map));
}
VpnServer VpnServer::fromJson(const nlohmann::ordered_json& map) {
    return readEntry(DocumentMembers(map));
}

QList<int> VpnServer::_parseFallbackPorts(const nlohmann::json& map, int port) {
    return parseFallbackPorts(DocumentMembers(map), port);
}
QList<int> VpnServer::_parseFallbackPorts(const nlohmann::ordered_json& map, int port) {
    return parseFallbackPorts(DocumentMembers(map), port);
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

// Not inlined into the flattened entry reading: it is long, and most entries
// take their flag from the place names shared among them.
[[gnu::noinline]] QString VpnServer::_getFlagFromRegion(const QString& text) {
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
