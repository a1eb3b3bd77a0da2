// The entry reader against the one it replaced, which searched the object
// once per alternative key: both must give the same entry, or fail on the same
// key, for every input.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <array>
#include <random>
#include <variant>

#include "app/models/vpn_server.h"
#include "tests/support/test_paths.h"

namespace {

namespace reference {

using namespace model_json;

QString flagFromRegion(const QString& text) {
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
    s.flag = flagFromRegion(s.region ? *s.region : s.country ? *s.country : s.id);
    s.fallbackPorts = parseFallbackPorts(map, s.port);
    return s;
}

}  // namespace reference

// What reading gave: the entry, or the key of the type error.
using Outcome = std::variant<VpnServer, std::string>;

template <typename Read>
Outcome outcomeOf(Read read) {
    try {
        return read();
    } catch (const JsonTypeError& e) {
        return e.key();
    }
}

template <model_json::Json J>
void expectSameReading(const J& entry) {
    const Outcome got = outcomeOf([&] { return VpnServer::fromJson(entry); });
    const Outcome want = outcomeOf([&] { return reference::read(entry); });
    EXPECT_TRUE(got == want) << entry.dump();
    if (std::holds_alternative<VpnServer>(want)) {
        const int port = std::get<VpnServer>(want).port;
        EXPECT_EQ(VpnServer::_parseFallbackPorts(entry, port), reference::parseFallbackPorts(entry, port))
            << entry.dump();
    }
}

void expectSameReadingBothFlavours(const nlohmann::ordered_json& entry) {
    expectSameReading(entry);
    expectSameReading(nlohmann::json(entry));
}

void forEachObject(const nlohmann::ordered_json& v, const auto& visit) {
    if (v.is_object()) visit(v);
    if (v.is_structured())
        for (const auto& e : v) forEachObject(e, visit);
}

TEST(VpnServerReaderDifferential, EveryObjectOfTheFuzzCorpus) {
    int objects = 0;
    QDirIterator it(testSourcePath("tests/fuzz/corpus"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        const QByteArray bytes = f.readAll();
        const auto j = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
        if (j.is_discarded()) continue;
        forEachObject(j, [&](const nlohmann::ordered_json& o) {
            ++objects;
            expectSameReadingBothFlavours(o);
        });
    }
    EXPECT_GT(objects, 20);  // the corpus was found
}

// Every key the reader knows, plus ones it must ignore.
// clang-format off
constexpr auto kKeys = std::to_array<const char*>({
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
    "flag", "Region", "", "port ", "extra",
});
// clang-format on

class EntryGenerator {
public:
    explicit EntryGenerator(unsigned seed) : _rng(seed) {}

    // Mostly values a reader accepts, so that entries get far enough to read
    // every field; odd types often enough to reach each type error.
    nlohmann::ordered_json value(int depth = 0) {
        static const char* const texts[] = {"",
                                            "443",
                                            " 80 ",
                                            "+446",
                                            "-1",
                                            "x",
                                            "active",
                                            "online",
                                            "Active",
                                            "kr",
                                            "eu",
                                            "Hong Kong",
                                            "h:x",
                                            "vpn.test",
                                            ":",
                                            "203.0.113.1:443",
                                            "[2001:db8::1]:51820",
                                            "443, 8443 80",
                                            ",,444\t445\n",
                                            "99999999999",
                                            "2147483648",
                                            "\u00a0KR\u00a0",
                                            "\u0130stanbul",
                                            "  Singapore  ",
                                            "\tUSA",
                                            " EU ",
                                            "Oc\n",
                                            "Somewhere far away in EUROPE-west, past the hills",
                                            "\xef\xbb\xbf"
                                            "80"};
        switch (pick(depth > 1 ? 8 : 10)) {
            case 0:
                return nullptr;
            case 1:
            case 2:
            case 3:
                return texts[pick(std::size(texts))];
            case 4: {
                static const long long ints[] = {0,     1,   80,           443,          444,
                                                 445,   446, 51820,        65535,        65536,
                                                 70000, -5,  2147483647LL, 2147483648LL, -2147483649LL};
                return ints[pick(std::size(ints))];
            }
            case 5:
                return pick(2) == 0 ? nlohmann::ordered_json(18446744073709551615ULL) : nlohmann::ordered_json(443.0);
            case 6:
                return pick(2) == 0;
            case 7:
                return nlohmann::ordered_json::object(
                    {{"port", pick(2) == 0 ? nlohmann::ordered_json(444) : nlohmann::ordered_json("80")}});
            default: {
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                for (std::size_t n = pick(5); n > 0; --n) list.push_back(value(depth + 1));
                return list;
            }
        }
    }

    nlohmann::ordered_json entry() {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        for (std::size_t n = pick(12); n > 0; --n) e[kKeys[pick(kKeys.size())]] = value();
        return e;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(_rng); }

    std::mt19937 _rng;
};

TEST(VpnServerReaderDifferential, GeneratedEntries) {
    EntryGenerator gen(24);
    for (int i = 0; i < 20000; ++i) expectSameReadingBothFlavours(gen.entry());
}

TEST(VpnServerReaderDifferential, OneValueUnderEachKeyAlone) {
    // Each key on its own with each kind of value, so that no key's rule is
    // left to chance.
    EntryGenerator gen(7);
    for (const char* key : kKeys)
        for (int i = 0; i < 40; ++i) expectSameReadingBothFlavours(nlohmann::ordered_json{{key, gen.value()}});
}

}  // namespace
