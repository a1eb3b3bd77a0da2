// The entry reader against the one it replaced, which searched the object
// once per alternative key: both must give the same entry, or fail on the same
// key, for every input.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <variant>

#include "app/models/vpn_server.h"
#include "app/models/vpn_server_list_reader.h"
#include "tests/support/test_paths.h"

namespace {

namespace reference {

using namespace model_json;

// The text is lowered and trimmed once, so every comparison below can use plain lower-case words.
// Whole-text codes are tried first, then fragments in a fixed order where the first hit wins, and
// anything else, the empty text included, ends at the globe.
QString flagFromRegion(const QString& text) {
    const QString r = text.toLower().trimmed();
    // The two-letter region codes must equal the whole text. Searched for as fragments they would
    // hit ordinary words: "na" stands inside "china" and "as" inside "east".
    if (r == u"as") return QStringLiteral("🌏");
    if (r == u"eu") return QStringLiteral("🇪🇺");
    if (r == u"na" || r == u"sa") return QStringLiteral("🇨🇦");
    if (r == u"oc") return QStringLiteral("🌏");
    if (r == u"af") return QStringLiteral("🌍");
    // True when any one of the fragments occurs anywhere in the text, so "hong kong" is found by
    // "hong".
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
    // Order settles texts that match several lines. "Singapore (Asia)" has already returned the
    // Singapore flag above, while "Asia, China" stops here with the globe and does not reach the
    // check for China.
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
    // Another type here counts as no endpoint rather than as a type error; the host lookup in
    // read() goes through the same key again by way of text().
    if (!v || !v->is_string()) return std::nullopt;
    const QString text = toQString(v->template get_ref<const std::string&>());
    if (text.isEmpty()) return std::nullopt;
    Endpoint e;
    const qsizetype first = text.indexOf(u':');
    e.host = first < 0 ? text : text.left(first);
    if (first >= 0) e.port = parseIntText(QStringView(text).mid(text.lastIndexOf(u':') + 1));
    return e;
}

// Precedence is "wireguard_healthy", then "status", then the general flags, and an entry with none
// of them counts as healthy. The general flags are read last and on demand, so a malformed one
// goes unreported when an earlier key has decided. The status is compared exactly: "Active" with a
// capital gives false.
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

// QChar::isSpace() does not cover U+FEFF, so it is named on its own; otherwise a byte order mark
// would stick to the number behind it.
bool isSeparator(QChar c) {
    return c == u',' || c.isSpace() || c == QChar(0xFEFF);
}

// Gathers the usable ports, then orders them: the main port first, the preferred ones in their
// fixed order, the rest as they came. With port 51820 and "443, 8443 80" the gathered list is 443,
// 8443, 80, 51820 and the result is 51820, 443, 80, 8443.
template <Json J>
QList<int> parseFallbackPorts(const J& map, int port) {
    // One key is settled on before its value's type is looked at. If that value is neither a list
    // nor a text, nothing is gathered and no later key is tried in its place.
    auto [raw, key] = firstNonNull(
        map, {"open_ports", "fallbackPorts", "fallback_ports", "endpointPorts", "endpoint_ports", "ports"});
    (void)key;
    QList<int> collected;
    // The one gate for ports found in the entry: it drops unparsed values, numbers outside 1 to
    // 65535 and repeats. A repeated port therefore keeps the place of its first appearance, which
    // the last loop of this function relies on.
    auto keep = [&](std::optional<int> p) {
        if (p && inPortRange(*p) && !collected.contains(*p)) collected.append(*p);
    };
    if (raw && raw->is_array()) {
        for (const J& e : *raw) {
            // Reals are not integers to this test, so 443.0 in a list is passed over, as are
            // booleans, nulls and nested lists.
            if (e.is_number_integer()) {
                keep(lenientInt(e));
            } else if (e.is_string()) {
                keep(parseIntText(toQString(e.template get_ref<const std::string&>())));
            } else if (e.is_object()) {
                // The type is checked before lenientInt sees the value, so an object whose "port"
                // is missing or of another type is skipped and the remaining elements are still
                // read.
                if (const J* p = member(e, "port"); p && (p->is_number_integer() || p->is_string()))
                    keep(lenientInt(*p));
            }
        }
    } else if (raw && raw->is_string()) {
        const QString s = toQString(raw->template get_ref<const std::string&>());
        qsizetype i = 0;
        // Skips a run of separators, then takes the run of other characters behind it. In
        // ",,444\t445\n" the first token starts at index 2 and ends at 5, the second spans 6 to 9.
        // After the final separator start equals the text's size, and the i > start test keeps an
        // empty token from being parsed.
        while (i < s.size()) {
            while (i < s.size() && isSeparator(s[i])) ++i;
            const qsizetype start = i;
            while (i < s.size() && !isSeparator(s[i])) ++i;
            if (i > start) keep(parseIntText(QStringView(s).mid(start, i - start)));
        }
    }
    // The main port does not go through keep(), so it is in the result whatever its value, even
    // 70000 taken from an endpoint.
    if (!collected.contains(port)) collected.append(port);

    // This order is the result's order, not the entry's. A preferred port is added below just when
    // the entry also named it, or it would be offered without the server having listed it.
    static constexpr std::array<int, 5> preferred{443, 80, 444, 446, 445};
    QList<int> sorted;
    sorted.reserve(collected.size());
    sorted.append(port);
    for (int p : preferred)
        if (p != port && collected.contains(p)) sorted.append(p);
    // Leaves out what the two steps above have placed. As the gathered list has no repeats, the
    // result has none either.
    for (int p : collected)
        if (p != port && std::find(preferred.begin(), preferred.end(), p) == preferred.end()) sorted.append(p);
    return sorted;
}

// The order of the reads is part of what is compared. With two malformed keys the first one read
// throws and its key becomes the outcome, so moving a line here can change which key is reported.
// The port must also be known before the fallback ports, and region, country and id before the
// flag.
template <Json J>
VpnServer read(const J& map) {
    VpnServer s;
    const auto endpoint = endpointParts(map);

    // A port in the endpoint wins outright. The separate port keys are then not read at all, so a
    // malformed "port" beside a good endpoint raises no error.
    if (endpoint && endpoint->port) {
        s.port = *endpoint->port;
    } else {
        s.port = lenientInt(map, {"wg_port", "port", "serverPort", "server_port", "listen_port"}).value_or(51820);
    }
    s.isHealthy = readHealthy(map);
    // Region and country look at overlapping keys in a different order, so an entry that has just
    // "country" fills both fields with the same text, and one that has both "region" and "country"
    // keeps them apart.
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
    // Unlike the fields around it, a wrong type here is no error: anything but a non-empty text
    // leaves the field as it was constructed.
    if (const J* v = member(map, "ipv6"); v && v->is_string() && !v->template get_ref<const std::string&>().empty())
        s.ipv6 = toQString(v->template get_ref<const std::string&>());
    s.bestRank = lenientInt(map, {"best_rank", "bestRank", "recommended_rank"}).value_or(9999);
    s.deviceCount = lenientInt(map, {"device_count", "deviceCount"}).value_or(0);
    // Without a region or country the id is searched for a place name, so an id such as "Hong Kong
    // 3" still gets its flag. An empty id gives the globe.
    s.flag = flagFromRegion(s.region ? *s.region : s.country ? *s.country : s.id);
    s.fallbackPorts = parseFallbackPorts(map, s.port);
    return s;
}

}  // namespace reference

// What reading gave: the entry, or the key of the type error.
using Outcome = std::variant<VpnServer, std::string>;

// Turns a thrown type error into a value, so that a failure can be compared like an entry. Just
// JsonTypeError is caught; any other exception leaves this function and fails the test that called
// it.
template <typename Read>
Outcome outcomeOf(Read read) {
    try {
        return read();
    } catch (const JsonTypeError& e) {
        return e.key();
    }
}

// Variants are equal when they hold the same alternative with equal contents, so an entry against
// an error is a mismatch, and so are two errors on different keys. The dumped entry in the message
// is enough to replay a failure.
template <model_json::Json J>
void expectSameReading(const J& entry) {
    const Outcome got = outcomeOf([&] { return VpnServer::fromJson(entry); });
    const Outcome want = outcomeOf([&] { return reference::read(entry); });
    EXPECT_TRUE(got == want) << entry.dump();
    if (std::holds_alternative<VpnServer>(want)) {
        const int port = std::get<VpnServer>(want).port;
        // The port handed to both sides is the reference's own, so a difference here lies in the
        // fallback ports and not in how the main port was read. It runs after a successful read
        // because a failed one leaves no port to pass.
        EXPECT_EQ(VpnServer::_parseFallbackPorts(entry, port), reference::parseFallbackPorts(entry, port))
            << entry.dump();
    }
}

// ordered_json keeps the keys as they were inserted while json sorts them, so an entry is read in
// two key orders and a result that depended on that order would show up.
void expectSameReadingBothFlavours(const nlohmann::ordered_json& entry) {
    expectSameReading(entry);
    expectSameReading(nlohmann::json(entry));
}

// Visits an object before what it holds and goes down through lists as well, so an entry nested
// anywhere in a document is reached. Iterating an object yields its values.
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
        // The final false makes a parse failure come back as a discarded value instead of an
        // exception; files that are no JSON are then skipped.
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
    // The seed is fixed by each test, so a failing entry comes up again on the next run with the
    // same standard library.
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
        // Cases 8 and 9 both fall to the list branch. From depth 2 on, just 0 to 7 are drawn,
        // which ends the recursion: a list may hold lists, but those hold none. Texts take three
        // of the cases, so they come up most often.
        switch (pick(depth > 1 ? 8 : 10)) {
            case 0:
                return nullptr;
            case 1:
            case 2:
            case 3:
                return texts[pick(std::size(texts))];
            case 4: {
                // The values sit on both sides of the limits that matter: 0 and 1, 65535 and 65536
                // for a port, 2147483647 and 2147483648 for a 32-bit int.
                static const long long ints[] = {0,     1,   80,           443,          444,
                                                 445,   446, 51820,        65535,        65536,
                                                 70000, -5,  2147483647LL, 2147483648LL, -2147483649LL};
                return ints[pick(std::size(ints))];
            }
            case 5:
                // One number fits just an unsigned 64-bit integer, the other is a whole number
                // held as a real, which is_number_integer() does not accept.
                return pick(2) == 0 ? nlohmann::ordered_json(18446744073709551615ULL) : nlohmann::ordered_json(443.0);
            case 6:
                return pick(2) == 0;
            case 7:
                // The shape that a list of ports may hold as an element, with the port as a number
                // or as a text.
                return nlohmann::ordered_json::object(
                    {{"port", pick(2) == 0 ? nlohmann::ordered_json(444) : nlohmann::ordered_json("80")}});
            default: {
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                // Zero to four elements, so the empty list is covered too.
                for (std::size_t n = pick(5); n > 0; --n) list.push_back(value(depth + 1));
                return list;
            }
        }
    }

    nlohmann::ordered_json entry() {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        // Makes 0 to 11 assignments. A key drawn twice has its value replaced, so the entry may
        // end up with fewer keys, and an empty entry tests every default at once.
        for (std::size_t n = pick(12); n > 0; --n) e[kKeys[pick(kKeys.size())]] = value();
        return e;
    }

private:
    // Draws from 0 to n - 1, both ends included. n must be at least 1, since n - 1 would wrap
    // round for 0.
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

// ---- The list read from its text, against the document route ----------------

// What a list's text gave: not JSON, JSON but no list, or the list's size, its
// entries and how its first bad element failed.
struct ListOutcome {
    // The fields fill in stages, json, then list, then the rest, and a route that stops early
    // leaves the later ones at their defaults. size counts every element while servers stops at
    // the first bad one: "[{}, 1, {}]" gives size 3, one entry and the failure "object: number".
    bool json = false;
    bool list = false;
    qsizetype size = 0;
    QList<VpnServer> servers;
    std::string failure;  // "" or "object: <type>" or "key: <key>"
    bool operator==(const ListOutcome&) const = default;
};

// Lets a failed EXPECT_EQ print something readable. It gives just the number of entries, so two
// outcomes that print alike can still differ inside an entry.
std::ostream& operator<<(std::ostream& out, const ListOutcome& o) {
    return out << "json=" << o.json << " list=" << o.list << " size=" << o.size << " entries=" << o.servers.size()
               << " failure=" << o.failure;
}

// The yardstick: parse the whole text first, then read the elements with the reference reader.
// Entries ahead of the first failure are kept and nothing behind it is looked at.
ListOutcome documentRoute(const std::string& text) {
    ListOutcome o;
    const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return o;
    o.json = true;
    if (!j.is_array()) return o;
    o.list = true;
    // Set before the loop, so a bad element does not shorten the size.
    o.size = qsizetype(j.size());
    for (const auto& e : j) {
        if (!e.is_object()) {
            o.failure = std::string("object: ") + e.type_name();
            break;
        }
        try {
            o.servers.append(reference::read(e));
        } catch (const JsonTypeError& error) {
            o.failure = "key: " + error.key();
            break;
        }
    }
    return o;
}

// Brings the list reader's answers into the same form, stage by stage, so that the two routes can
// be compared with one ==. The failure strings must be built exactly as in documentRoute().
ListOutcome textRoute(const std::string& text) {
    ListOutcome o;
    VpnServerListReader reader;
    if (!reader.read(text)) return o;
    o.json = true;
    if (!reader.isList()) return o;
    o.list = true;
    o.size = reader.size();
    o.servers = reader.takeServers();
    if (const auto& f = reader.failure(); f.notAnObject) {
        o.failure = std::string("object: ") + f.notAnObject;
    } else if (f.typeError) {
        try {
            // The reader hands its type error over as a stored exception; throwing it again is the
            // way to get at the key.
            std::rethrow_exception(f.typeError);
        } catch (const JsonTypeError& error) {
            o.failure = "key: " + error.key();
        }
    }
    return o;
}

void expectSameList(const std::string& text) {
    EXPECT_EQ(textRoute(text), documentRoute(text)) << text;
}

// A JSON text of a value, written the many ways the grammar allows: escapes
// of any character (keys included), surrogate pairs, white space between
// tokens, numbers as reals, beyond 64 bits or below a double's range.
class TextWriter {
public:
    explicit TextWriter(unsigned seed) : _rng(seed) {}

    // value() writes the white space in front of itself, so just the space after the top value is
    // left to add.
    std::string write(const nlohmann::ordered_json& v) {
        std::string out;
        value(v, out);
        space(out);
        return out;
    }

    // A list of entries, now and then with an element that is no object, or
    // one key given twice.
    std::string list(EntryGenerator& gen, int entries) {
        std::string out = "[";
        for (int i = 0; i < entries; ++i) {
            if (i > 0) out += ',';
            space(out);
            // About one element in forty is an arbitrary value. That may still be the small object
            // with a "port", in which case it is read as an entry like the others.
            if (pick(40) == 0) {
                value(gen.value(), out);
                continue;
            }
            const nlohmann::ordered_json e = gen.entry();
            out += '{';
            bool first = true;
            for (auto it = e.begin(); it != e.end(); ++it) {
                member(it.key(), it.value(), first, out);
                first = false;
            }
            // Repeats the first key at the end with a freshly drawn value, so the reader has to
            // replace something it has already taken in, often with another type.
            if (!e.empty() && pick(6) == 0) member(e.begin().key(), gen.value(), false, out);
            out += '}';
        }
        out += ']';
        return out;
    }

    // Public because the tests also draw list sizes and damage positions from the same sequence.
    // As above, n must be at least 1.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(_rng); }

private:
    void space(std::string& out) {
        // Three of the seven choices are empty, so tokens often touch. The others use just the
        // four characters JSON allows as white space.
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        out += spaces[pick(std::size(spaces))];
    }

    void member(const std::string& key, const nlohmann::ordered_json& v, bool first, std::string& out) {
        if (!first) out += ',';
        space(out);
        text(key, out);
        space(out);
        out += ':';
        space(out);
        value(v, out);
        space(out);
    }

    void text(const std::string& s, std::string& out) {
        out += '"';
        const QString q = QString::fromUtf8(s.data(), qsizetype(s.size()));
        for (qsizetype i = 0; i < q.size(); ++i) {
            const char16_t c = q[i].unicode();
            const bool pair = QChar::isHighSurrogate(c) && i + 1 < q.size();
            // Control characters, the quote and the backslash must be escaped for the text to be
            // valid JSON. The rest are escaped about one time in five, which no reader should be
            // able to notice.
            if (c < 0x20 || c == u'"' || c == u'\\' || pick(5) == 0) {
                auto unit = [&](char16_t u) {
                    char hex[7];
                    std::snprintf(hex, sizeof hex, pick(2) ? "\\u%04x" : "\\u%04X", unsigned(u));
                    out += hex;
                };
                if (c == u'/' && pick(2)) {
                    out += "\\/";
                } else if (c == u'\n' && pick(2)) {
                    out += "\\n";
                } else {
                    unit(c);
                    // Both halves of a pair are escaped together and i moves past the second.
                    // Escaping one half and writing the other raw would leave a broken character.
                    if (pair) unit(q[++i].unicode());
                }
            } else {
                // The two units are converted in one piece, since half a pair has no UTF-8 form of
                // its own.
                out += QString(q.mid(i, pair ? 2 : 1)).toStdString();
                if (pair) ++i;
            }
        }
        out += '"';
    }

    void value(const nlohmann::ordered_json& v, std::string& out) {
        space(out);
        if (v.is_object()) {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                member(it.key(), it.value(), first, out);
                first = false;
            }
            out += '}';
        } else if (v.is_array()) {
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i > 0) out += ',';
                value(v[i], out);
                space(out);
            }
            out += ']';
        } else if (v.is_string()) {
            // Strings take the escaping path above instead of dump(), which would spell them one
            // way only.
            text(v.get_ref<const std::string&>(), out);
        } else if (v.is_number_integer() && pick(6) == 0) {
            // Replaces about one integer in six with another number altogether. That is harmless
            // to the comparison, because both routes read the written text and not the value it
            // came from.
            static const char* const odd[] = {"443.0",
                                              "4.43e2",
                                              "443E+0",
                                              "-0",
                                              "-0.0",
                                              "1e-400",
                                              "18446744073709551616",
                                              "-9223372036854775809",
                                              "-9223372036854775808"};
            out += odd[pick(std::size(odd))];
        } else {
            // Left for dump() are nulls, booleans, reals and the integers that were not replaced.
            out += v.dump();
        }
    }

    std::mt19937 _rng;
};

TEST(VpnServerListFromText, GeneratedListsReadAsTheirDocuments) {
    EntryGenerator gen(42);
    TextWriter writer(43);
    // Zero to five entries, so "[]" is among the lists.
    for (int i = 0; i < 3000; ++i) expectSameList(writer.list(gen, int(writer.pick(6))));
    // Texts whose top value is no list, and values at the top on their own.
    for (int i = 0; i < 200; ++i) {
        expectSameList(writer.write(gen.entry()));
        // A drawn value may itself be an array; it is then compared as a list, with its size and
        // its first bad element.
        expectSameList(writer.write(gen.value()));
    }
}

TEST(VpnServerListFromText, DamagedTextsAreRejectedExactlyWhenTheDocumentParserRejectsThem) {
    EntryGenerator gen(5);
    TextWriter writer(6);
    // Single structural characters, bytes that are not well-formed UTF-8, unfinished escapes and
    // literals, and a number too large for a double. Some, like the space, can leave the text
    // valid, and then both routes must agree on the entries.
    static const char* const inserts[] = {"\"",
                                          "\\",
                                          ",",
                                          "}",
                                          "]",
                                          "{",
                                          "[",
                                          ":",
                                          "\x80",
                                          "\xC0\xAF",
                                          "\xED\xA0\x80",
                                          "\xF4\x90\x80\x80",
                                          "\x01",
                                          "e",
                                          "-",
                                          ".",
                                          "0",
                                          "\\u",
                                          "\\ud800",
                                          "\xEF\xBB\xBF",
                                          " ",
                                          "nul",
                                          "1e400"};
    for (int i = 0; i < 4000; ++i) {
        std::string text = writer.list(gen, 1 + int(writer.pick(3)));
        // The position may equal the size, which allows an insertion at the very end. Hence the
        // check before erase; cutting there leaves the text whole.
        const std::size_t at = writer.pick(text.size() + 1);
        switch (writer.pick(3)) {
            case 0:
                text.resize(at);
                break;
            case 1:
                if (at < text.size()) text.erase(at, 1);
                break;
            default:
                text.insert(at, inserts[writer.pick(std::size(inserts))]);
        }
        expectSameList(text);
    }
    // The document parser ends a text at a NUL byte where a token may start.
    using namespace std::string_literals;
    // The s suffix matters: it keeps the full length, where a plain C string would end at the
    // first NUL and "[]\0x" would be tested as "[]".
    for (const std::string& text : {""s,
                                    " "s,
                                    "\xEF\xBB\xBF[]"s,
                                    "\xEF\xBB[]"s,
                                    " \xEF\xBB\xBF[]"s,
                                    "[]\0"s,
                                    "[]\0x"s,
                                    "[\0]"s,
                                    "[1\0]"s,
                                    "\0"s,
                                    "[{}]x"s,
                                    "[{} {}]"s,
                                    "[{\"id\":\"a\"},]"s,
                                    "[{\"id\" \"a\"}]"s,
                                    "[01]"s,
                                    "[1.]"s,
                                    "[.5]"s,
                                    "[-]"s,
                                    "[1e]"s,
                                    "[tru]"s,
                                    "[\"\\x\"]"s,
                                    "[\"\\uDC00\"]"s,
                                    "[\"\\uD800\\u0041\"]"s,
                                    "[\"\t\"]"s})
        expectSameList(text);
}

TEST(VpnServerListFromText, TheFuzzCorpusAndEachOfItsObjectsAsAList) {
    int texts = 0;
    QDirIterator it(testSourcePath("tests/fuzz/corpus"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        const std::string text = f.readAll().toStdString();
        // Counts every file, JSON or not, as a text that fails to parse is worth comparing here
        // too.
        ++texts;
        expectSameList(text);
        // In brackets a file holding one object becomes a list of one entry, and a file holding a
        // list becomes a list whose first element is no object.
        expectSameList("[" + text + "]");
        const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
        if (!j.is_discarded())
            forEachObject(j, [&](const nlohmann::ordered_json& o) { expectSameList("[" + o.dump() + "]"); });
    }
    EXPECT_GT(texts, 20);
}

TEST(VpnServerListFromText, TheLastOfDuplicateKeysCountsAsInTheDocument) {
    const std::string text = R"([{"id":"a","id":"b","ports":[444],"ports":"446","port":1,"port":"x"},
                                 {"open_ports":[{"port":80,"port":null},{"port":"x","port":444}]}])";
    expectSameList(text);
    // Fixed values are checked besides the comparison, so two routes that agreed on a wrong answer
    // would still fail.
    const auto servers = textRoute(text).servers;
    ASSERT_EQ(servers.size(), 2);
    EXPECT_EQ(servers[0].id, "b");
    // The later "x" replaces the 1 and is no number, so the default port is used instead of the
    // earlier value.
    EXPECT_EQ(servers[0].port, 51820);
    // "446" as a text replaces the list with 444, and the main port goes in front.
    EXPECT_EQ(servers[0].fallbackPorts, QList<int>({51820, 446}));
    // In the first element null replaces 80, so it adds nothing; in the second 444 replaces "x".
    // The same rule thus holds inside the port objects.
    EXPECT_EQ(servers[1].fallbackPorts, QList<int>({51820, 444}));
}

}  // namespace

namespace {

// Entries' ids and addresses are written side by side into shared storage:
// each must still behave as a text of its own, through either route.
TEST(VpnServerTexts, EachEntrysTextsStayItsOwn) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < 400; ++i) {
        // Lengths from 1 to over a hundred, so that texts cross into new
        // blocks; one long, one not ASCII, one empty.
        std::string id = i == 7   ? std::string(300, 'x')
                         : i == 8 ? "서버-8"
                         : i == 9 ? ""
                                  : std::string(1 + i % 97, char('a' + i % 26));
        ids.push_back(id);
        list.push_back({{"id", id}, {"host", "h" + std::to_string(i) + ".test"}, {"region", "kr"}});
    }
    const std::string text = list.dump();
    // The same checks run on both routes, and the trace names the one that failed.
    for (const bool fromText : {false, true}) {
        SCOPED_TRACE(fromText ? "from text" : "from document");
        QList<VpnServer> servers;
        if (fromText) {
            // The reader is gone at the end of this block, so everything below also shows that the
            // entries do not depend on it.
            VpnServerListReader reader;
            ASSERT_TRUE(reader.read(text));
            servers = reader.takeServers();
        } else {
            for (const auto& e : list) servers.append(VpnServer::fromJson(e));
        }
        ASSERT_EQ(servers.size(), 400);
        for (int i = 0; i < 400; ++i) {
            ASSERT_EQ(servers[i].id, QString::fromStdString(ids[std::size_t(i)])) << i;
            ASSERT_EQ(servers[i].host, QStringLiteral("h%1.test").arg(i));
            // Index size() is one past the last character, where utf16() promises a terminator.
            // With texts side by side, a missing one would show the start of the next text. The
            // empty id of entry 9 is covered as well.
            ASSERT_EQ(servers[i].id.utf16()[servers[i].id.size()], u'\0') << i;
        }

        // Changing one leaves its neighbours as they were.
        servers[10].id.append(u"-changed");
        // The four edits differ on purpose: growing at the end, growing at the front, writing one
        // character in place and replacing without a change of length. Each must first get storage
        // of its own.
        servers[11].id.prepend(u"changed-");
        servers[12].host[0] = u'X';
        servers[13].host.replace(u'.', u'_');
        EXPECT_EQ(servers[10].id, QString::fromStdString(ids[10] + "-changed"));
        EXPECT_EQ(servers[11].id, QString::fromStdString("changed-" + ids[11]));
        EXPECT_EQ(servers[12].host, u"X12.test");
        EXPECT_EQ(servers[13].host, u"h13_test");
        // These are the texts around the edited ones: entries before and after, and the other
        // field of an edited entry, such as the host of 11 beside its id.
        EXPECT_EQ(servers[9].host, u"h9.test");
        EXPECT_EQ(servers[11].host, u"h11.test");
        EXPECT_EQ(servers[12].id, QString::fromStdString(ids[12]));
        EXPECT_EQ(servers[14].id, QString::fromStdString(ids[14]));

        // A text outlives the list it came from, and, left alone, grows.
        QString kept = servers[200].host;
        // Drops the list's entries, leaving kept to hold on to its characters by itself.
        servers.clear();
        EXPECT_EQ(kept, u"h200.test");
        // Five hundred characters are far more than the ten of "h200.test" and its terminator, so
        // growing must move the text without losing its start.
        kept.append(QString(500, u'y'));
        kept.prepend(u"<");
        EXPECT_EQ(kept, QStringLiteral("<h200.test") + QString(500, u'y'));
    }
}

}  // namespace
