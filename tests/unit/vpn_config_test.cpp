/*
 * Tests how VpnConfig turns loosely formed JSON into a typed configuration and that configuration
 * into WireGuard text and back into JSON. Most tests are tables whose rows pass through fromJson()
 * or one of the static parsers, with SCOPED_TRACE naming the row that fails. Wrong numbers mostly
 * fall back to defaults, while missing keys and wrongly typed texts throw ConfigFormatError.
 * Fallback ports are shuffled on each read, so they are compared as sets or by position of the
 * primary port, not as fixed lists.
 */
#include <gtest/gtest.h>

#include <QSet>

#include <functional>
#include <set>

#include "app/models/vpn_config.h"
#include "app/platform/vpn_platform_policy.h"

using nlohmann::json;

namespace {

// Made-up keys of the right shape; never real secrets.
const std::string kServerKey = QByteArray(32, '\x11').toBase64().toStdString();
// Differs from the server key, so that swapped keys, or the private key turning up in an error
// message, can be told apart.
const std::string kClientKey = QByteArray(32, '\x22').toBase64().toStdString();

// The two keys are the minimum that fromJson() accepts; extra is laid over them and may replace
// them. A row written as {} arrives as JSON null, on which update() would throw, hence the check.
json base(json extra = json::object()) {
    json j = {{"serverPublicKey", kServerKey}, {"clientPrivateKey", kClientKey}};
    if (extra.is_object()) j.update(extra);
    return j;
}

QStringList strings(std::initializer_list<const char*> l) {
    QStringList r;
    for (const char* s : l) r.append(QString::fromUtf8(s));
    return r;
}

QString join(const QList<int>& ports) {
    QStringList l;
    for (int p : ports) l.append(QString::number(p));
    return l.join(u',');
}

}  // namespace

TEST(VpnConfigRead, KeysAlternativesAndDefaults) {
    using Get = std::function<QString(const VpnConfig&)>;
    // Each getter reduces one property, or a group of them, to text, so a single table can hold
    // rows for quite different fields.
    const Get host = [](const VpnConfig& c) { return c.serverHost(); };
    const Get ip = [](const VpnConfig& c) { return c.serverIp(); };
    const Get port = [](const VpnConfig& c) { return QString::number(c.serverPort()); };
    const Get dns = [](const VpnConfig& c) { return c.dns().join(u'|'); };
    const Get routes = [](const VpnConfig& c) {
        // The count in front tells one entry containing a comma from two entries, and an empty
        // list ("0:") from a list with one empty text ("1:").
        return QString::number(c.allowedIPs().size()) + u':' + c.allowedIPs().join(u'|');
    };
    const Get client = [](const VpnConfig& c) { return c.clientIp(); };
    const auto yes = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    const Get tcp = [&](const VpnConfig& c) { return QStringLiteral("%1/%2").arg(yes(c.useTcp())).arg(c.tcpPort()); };
    const Get ws = [&](const VpnConfig& c) {
        return QStringLiteral("%1 %2 %3 %4").arg(yes(c.useWs())).arg(c.wsHost()).arg(c.wsPort()).arg(c.wsPath());
    };
    // A marker of its own, because an absent internal address is not the same as an empty one.
    const Get internal = [](const VpnConfig& c) { return c.internalIp().value_or(QStringLiteral("<none>")); };
    struct Case {
        const char* name;
        json extra;
        Get get;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"host default", {}, host, ""},
        {"server_ip feeds serverHost", {{"server_ip", "198.51.100.1"}}, host, "198.51.100.1"},
        {"server_ip feeds serverIp", {{"server_ip", "198.51.100.1"}}, ip, "198.51.100.1"},
        {"serverHost wins",
         {{"serverHost", "a.test"}, {"server_ip", "198.51.100.1"}, {"host", "b.test"}},
         host,
         "a.test"},
        {"null is absent", {{"serverHost", nullptr}, {"server_ip", nullptr}, {"host", "b.test"}}, host, "b.test"},
        {"server_ip_raw before server_ip",
         {{"server_ip_raw", "198.51.100.2"}, {"server_ip", "198.51.100.1"}},
         ip,
         "198.51.100.2"},
        {"port default", {}, port, "51820"},
        {"port from text", {{"serverPort", "51821"}}, port, "51821"},
        {"port wg_port", {{"wg_port", 443}}, port, "443"},
        {"port not a number", {{"serverPort", "51a"}}, port, "51820"},
        {"port float is none", {{"port", 443.0}}, port, "51820"},
        {"port with blanks is none", {{"port", " 443"}}, port, "51820"},
        {"client ip gets /32", {{"address", "10.8.0.7"}}, client, "10.8.0.7/32"},
        {"client ip keeps prefix", {{"assigned_ip", "10.8.0.7/24"}}, client, "10.8.0.7/24"},
        {"client ip empty", {}, client, "/32"},
        {"dns text split", {{"dns", " 1.1.1.1 ,, 9.9.9.9,"}}, dns, "1.1.1.1|9.9.9.9"},
        {"dns empty list", {{"dns", json::array()}}, dns, "8.8.8.8"},
        {"dns empty text", {{"dns", " , "}}, dns, "8.8.8.8"},
        {"dns list text form", {{"dns", {"1.1.1.1", 7}}}, dns, "1.1.1.1|7"},
        {"dns other type", {{"dns", 5}}, dns, "8.8.8.8"},
        {"routes default", {}, routes, "1:0.0.0.0/0"},
        {"routes text not split",
         {{"allowed_ips", "10.0.0.0/8, 192.168.0.0/16"}},
         routes,
         "1:10.0.0.0/8, 192.168.0.0/16"},
        {"routes empty list stays empty", {{"allowedIPs", json::array()}}, routes, "0:"},
        {"routes list", {{"allowedIPs", {"10.0.0.0/8", "::/0"}}}, routes, "2:10.0.0.0/8|::/0"},
        {"tcp defaults", {}, tcp, "false/65201"},
        {"tcp either key true", {{"useTcp", false}, {"use_tcp", true}, {"tcp_port", "443"}}, tcp, "true/443"},
        {"tcp text true is false", {{"useTcp", "true"}, {"use_tcp", 1}}, tcp, "false/65201"},
        {"ws defaults", {}, ws, "false  443 /ws-vpn"},
        {"ws keys",
         {{"use_ws", true}, {"ws_host", "ws.test"}, {"ws_port", "8443"}, {"ws_path", "/x"}},
         ws,
         "true ws.test 8443 /x"},
        {"internal ip none", {}, internal, "<none>"},
        {"internal ip", {{"internal_ip", "10.8.0.1"}}, internal, "10.8.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(VpnConfig::fromJson(base(c.extra))), QString::fromUtf8(c.expected));
    }
}

TEST(VpnConfigRead, OtherFields) {
    // Uses the alternative key names for the required keys as well, so it does not start from
    // base(). Keepalive and users are texts and must come out as numbers.
    const auto c = VpnConfig::fromJson(json{{"server_public_key", kServerKey},
                                            {"peer_private_key", kClientKey},
                                            {"peer_public_key", "cpub"},
                                            {"domain", "vpn.test"},
                                            {"ipv6_address", "2001:db8::5"},
                                            {"persistent_keepalive", "25"},
                                            {"id", "kr-1"},
                                            {"use_direct_udp", true},
                                            {"users", "12"}});
    EXPECT_EQ(c.serverPublicKey().toStdString(), kServerKey);
    EXPECT_EQ(c.clientPrivateKey().toStdString(), kClientKey);
    EXPECT_EQ(c.clientPublicKey(), "cpub");
    EXPECT_EQ(c.serverDomain(), "vpn.test");
    EXPECT_EQ(c.serverIpv6(), "2001:db8::5");
    EXPECT_EQ(c.keepalive(), 25);
    EXPECT_EQ(c.serverId(), "kr-1");
    EXPECT_TRUE(c.useDirectUdp());
    EXPECT_EQ(c.userCount(), 12);
}

TEST(VpnConfigRead, UnreadableMapsThrowNamingTheKey) {
    struct Case {
        json map;
        // A piece of text the message must contain. The quotes in some rows make sure that the
        // exact key is named: "id" without them would also be found inside other words.
        const char* key;
    };
    // A null counts as missing for a required key. A text field of the wrong type is an error, not
    // a default, and the message names the key that was read: with serverId null, that is
    // server_id. If the whole document is no object, its JSON type is named instead.
    const std::vector<Case> cases = {
        {json{{"clientPrivateKey", kClientKey}}, "serverPublicKey"},
        {json{{"serverPublicKey", kServerKey}}, "clientPrivateKey"},
        {json{{"serverPublicKey", kServerKey}, {"clientPrivateKey", nullptr}}, "clientPrivateKey"},
        {base({{"id", 7}}), "\"id\""},
        {base({{"serverHost", 1}}), "\"serverHost\""},
        {base({{"serverId", nullptr}, {"server_id", true}}), "\"server_id\""},
        {base({{"dns", "8.8.8.8"}, {"wsPath", json::array()}}), "\"wsPath\""},
        {json{{"serverPublicKey", 5}, {"clientPrivateKey", kClientKey}}, "\"serverPublicKey\""},
        {json::array({1, 2}), "array"},
        {json("text"), "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map.dump());
        // Written out by hand because the message is examined as well. An exception of another
        // type is not caught here and fails the test.
        try {
            (void)VpnConfig::fromJson(c.map);
            ADD_FAILURE() << "no error";
        } catch (const ConfigFormatError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.key), std::string::npos) << what;
            // Several rows carry the private key in the map, and error messages tend to end up in
            // logs, so the text must not quote it.
            EXPECT_EQ(what.find(kClientKey), std::string::npos) << "the message shows the private key";
        }
    }
}

TEST(VpnConfigParseInt, Table) {
    struct Case {
        json value;
        std::optional<int> expected;
    };
    // Only integers and texts made of an optional sign and decimal digits count. Blanks,
    // hexadecimal and floats are refused, even 1.0. Values beyond int give nothing instead of
    // being cut: 1 << 40 would otherwise turn into 0. The smallest int is written as a subtraction
    // because the literal 2147483648 does not fit in an int.
    const std::vector<Case> cases = {
        {51820, 51820},
        {-3, -3},
        {"42", 42},
        {"+7", 7},
        {"-7", -7},
        {"", {}},
        {" 42", {}},
        {"42 ", {}},
        {"4x", {}},
        {"0x10", {}},
        {1.0, {}},
        {true, {}},
        {nullptr, {}},
        {json::array(), {}},
        {"99999999999", {}},
        {std::int64_t{1} << 40, {}},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(VpnConfig::_parseInt(c.value), c.expected);
    }
}

TEST(VpnConfigFallbackPorts, GroupsAndFiltering) {
    // The expected result in two groups, since the order inside each is random. The primary port
    // stands between them, unless it is itself well known and already in the first group.
    struct Case {
        json map;
        int primary;
        std::vector<int> wellKnown;  // any order, first
        std::vector<int> others;     // any order, after the primary
    };
    // In the first row 443 and "80" survive, 0 and 70000 are out of range and "abc" is no number,
    // which gives 443 and 80 in some order, then 51820. In the endpoint_ports row duplicates
    // collapse and 51820 is not repeated as a fallback; 65535 is the highest port kept, and 2.0,
    // true and null are dropped. With "fallbackEndpoints": 5 the ports key is not consulted, and
    // only the primary remains.
    const std::vector<Case> cases = {
        {json{{"fallback_endpoints", {json{{"port", 443}}, "80", 0, 70000, "abc"}}}, 51820, {443, 80}, {}},
        {json{{"fallbackPorts", "8443 ,2053"}}, 443, {443}, {8443, 2053}},
        {json::object(), 51820, {}, {}},
        {json{{"ports", json::array()}}, 443, {443}, {}},
        {json{{"ports", " 1000\t2000,,3000 "}}, 51820, {}, {1000, 2000, 3000}},
        // A text in a list is trimmed, a text "port" of a map is not.
        {json{{"open_ports", {" 446 ", json{{"port", " 444"}}, json{{"port", "445"}}, json{{"port", 1.5}}}}},
         51820,
         {446, 445},
         {}},
        {json{{"endpoint_ports", {2000, 2000, 51820, 443, 443, -1, 65535, 65536, 2.0, true, nullptr}}},
         51820,
         {443},
         {2000, 65535}},
        // The first present key wins, even when it gives nothing.
        {json{{"fallback_endpoints", nullptr}, {"fallbackEndpoints", 5}, {"ports", {2000}}}, 51820, {}, {}},
        {json{{"fallback_ports", "80"}, {"ports", {2000}}}, 80, {80}, {}},
    };
    // The seed only makes a failing run repeatable; the checks below hold for any order.
    std::mt19937 rng(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map.dump());
        const QList<int> got = VpnConfig::_parseFallbackPorts(c.map, c.primary, rng);
        QList<int> expectedKnown(c.wellKnown.begin(), c.wellKnown.end());
        const bool primaryKnown = expectedKnown.contains(c.primary);
        // Has to stop the test when the size is wrong, because the iterators below are moved by
        // the expected group sizes and could run past the end. The last term adds the primary port
        // when it is not among the well-known ones.
        ASSERT_EQ(got.size(), qsizetype(c.wellKnown.size() + c.others.size() + (primaryKnown ? 0 : 1)))
            << join(got).toStdString();
        // Multisets, so that a port delivered twice is a difference and does not go unnoticed.
        const auto set = [](auto b, auto e) { return std::multiset<int>(b, e); };
        EXPECT_EQ(set(got.begin(), got.begin() + c.wellKnown.size()), set(c.wellKnown.begin(), c.wellKnown.end()));
        auto rest = got.begin() + c.wellKnown.size();
        // A primary outside the first group must come directly after it. Otherwise the first group
        // already contains it, and the others follow at once.
        if (!primaryKnown) {
            EXPECT_EQ(*rest, c.primary);
            ++rest;
        }
        EXPECT_EQ(set(rest, got.end()), set(c.others.begin(), c.others.end()));
    }
}

TEST(VpnConfigFallbackPorts, ShufflesEachGroupFreshly) {
    // Three well-known ports and three others allow 3! * 3! = 36 orders, so 50 draws give far more
    // than 10 different ones unless the shuffle is missing.
    const json map{{"ports", {443, 80, 444, 2000, 3000, 4000}}};
    QSet<QString> orders;
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) orders.insert(join(VpnConfig::_parseFallbackPorts(map, 51820, rng)));
    EXPECT_GT(orders.size(), 10);
    // The primary keeps its place at index 3, behind the three well-known ports, in whatever order
    // the groups are.
    for (const QString& o : orders) EXPECT_EQ(o.split(u',').at(3), "51820") << o.toStdString();

    // The product generator is not seeded to a fixed value either.
    QSet<QString> productOrders;
    // Reads the same map anew each time through fromJson(), which brings its own generator. One
    // seeded alike on every read would give a single order here.
    for (int i = 0; i < 50; ++i) productOrders.insert(join(VpnConfig::fromJson(base(map)).fallbackPorts()));
    EXPECT_GT(productOrders.size(), 10);
}

TEST(VpnConfigRender, WgQuickText) {
    const QString key = QString::fromStdString(kClientKey);
    const QString pub = QString::fromStdString(kServerKey);
    const QString head =
        "[Interface]\nPrivateKey = " + key + "\nAddress = 10.8.0.7/32\nDNS = 1.1.1.1, 9.9.9.9\nMTU = 1280\n";
    const QString peer = "\n[Peer]\nPublicKey = " + pub + "\n";
    const json common{{"address", "10.8.0.7"}, {"dns", "1.1.1.1,9.9.9.9"}, {"allowed_ips", {"0.0.0.0/0", "::/0"}}};
    struct Case {
        const char* name;
        json extra;
        QString modeLine;  // with its line feed, or empty
        QString endpoint;
        QString routes;  // a prefix of the AllowedIPs value
    };
    const std::vector<Case> cases = {
        {"udp: name loses to serverIp",
         {{"serverHost", "vpn.test"}, {"serverIp", "203.0.113.5"}, {"serverPort", "51820"}},
         "",
         "203.0.113.5:51820",
         "0.0.0.0/0, ::/0\n"},
        {"udp: name when no serverIp", {{"serverHost", "vpn.test"}}, "", "vpn.test:51820", "0.0.0.0/0, ::/0\n"},
        {"udp: IPv6 host wins over serverIp",
         {{"serverHost", "2001:db8::5"}, {"serverIp", "203.0.113.5"}},
         "",
         "[2001:db8::5]:51820",
         "0.0.0.0/0, ::/0\n"},
        {"direct udp",
         {{"serverIp", "203.0.113.5"}, {"useDirectUdp", true}},
         "#DirectUdpMode=1\n",
         "203.0.113.5:51820",
         "0.0.0.0/0, ::/0\n"},
        {"tcp on the primary port",
         {{"serverIp", "1.2.3.4"}, {"useTcp", true}, {"tcpPort", 0}},
         "#TCPMode=1.2.3.4:51820\n",
         "1.2.3.4:51820",
         "0.0.0.0/8, 1.0.0.0/15, 1.2.0.0/23, 1.2.2.0/24, "},
        {"tcp on its own port",
         {{"serverIp", "1.2.3.4"}, {"useTcp", true}, {"tcpPort", 443}, {"useDirectUdp", true}},
         "#TCPMode=1.2.3.4:443\n",
         "1.2.3.4:51820",
         "0.0.0.0/8, "},
        {"tcp to IPv6 keeps routes",
         {{"serverHost", "2001:db8::5"}, {"useTcp", true}},
         "#TCPMode=[2001:db8::5]:65201\n",
         "[2001:db8::5]:51820",
         "0.0.0.0/0, ::/0\n"},
        {"tcp to a name",
         {{"serverHost", "vpn.test"}, {"useTcp", true}},
         "#TCPMode=vpn.test:65201\n",
         "vpn.test:51820",
         "0.0.0.0/0\n"},
        {"ws excludes the ws host",
         {{"serverIp", "1.2.3.4"}, {"useWs", true}, {"wsHost", "203.0.113.5"}, {"useTcp", true}},
         "#WSVpnMode=203.0.113.5:443/ws-vpn\n",
         "1.2.3.4:51820",
         "0.0.0.0/1, 128.0.0.0/2, 192.0.0.0/5, 200.0.0.0/7, "},
        {"ws to a name",
         {{"serverIp", "1.2.3.4"}, {"useWs", true}, {"wsHost", "ws.test"}, {"wsPort", 8443}, {"wsPath", "/p"}},
         "#WSVpnMode=ws.test:8443/p\n",
         "1.2.3.4:51820",
         "0.0.0.0/0\n"},
        {"ws without host: no mode line, endpoint routes",
         {{"serverIp", "1.2.3.4"}, {"useWs", true}},
         "",
         "1.2.3.4:51820",
         "0.0.0.0/8, 1.0.0.0/15, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order counts: the row's values are laid over the common ones and must win.
        json j = base(common);
        j.update(c.extra);
        const QString text = VpnConfig::fromJson(j).toWireGuardConf();
        // The row may give just the beginning of the routes, as a full exclusion list has 32
        // entries. The ending and the number of lines are therefore checked separately.
        const QString start = head + c.modeLine + peer + "Endpoint = " + c.endpoint + "\nAllowedIPs = " + c.routes;
        EXPECT_TRUE(text.startsWith(start)) << text.toStdString();
        EXPECT_TRUE(text.endsWith("\nPersistentKeepalive = 5\n")) << text.toStdString();
        // Five lines for the interface, three for the blank line, [Peer] and its key, and one each
        // for endpoint, routes and keepalive make 11. An unexpected line after the checked
        // beginning would raise the count.
        EXPECT_EQ(text.count(u'\n'), 11 + (c.modeLine.isEmpty() ? 0 : 1));
    }
    // The literal in the expected text stands for this constant, so a change here has to be made
    // in the text above too.
    EXPECT_EQ(VpnPlatformPolicy::mtu, 1280);
}

TEST(VpnConfigRender, ExclusionLists) {
    // The configured routes matter only for the IPv6 case at the end; for an IPv4 server they are
    // replaced altogether.
    const VpnConfig c = VpnConfig::fromJson(base({{"allowedIPs", {"10.0.0.0/8", "::/0"}}}));
    const QStringList for1234 = c._excludeServerIpFromAllowedIPs("1.2.3.4");
    EXPECT_EQ(for1234,
              strings({"0.0.0.0/8",   "1.0.0.0/15", "1.2.0.0/23",  "1.2.2.0/24",  "1.2.3.0/30",  "1.2.3.5/32",
                       "1.2.3.6/31",  "1.2.3.8/29", "1.2.3.16/28", "1.2.3.32/27", "1.2.3.64/26", "1.2.3.128/25",
                       "1.2.4.0/22",  "1.2.8.0/21", "1.2.16.0/20", "1.2.32.0/19", "1.2.64.0/18", "1.2.128.0/17",
                       "1.3.0.0/16",  "1.4.0.0/14", "1.8.0.0/13",  "1.16.0.0/12", "1.32.0.0/11", "1.64.0.0/10",
                       "1.128.0.0/9", "2.0.0.0/7",  "4.0.0.0/6",   "8.0.0.0/5",   "16.0.0.0/4",  "32.0.0.0/3",
                       "64.0.0.0/2",  "128.0.0.0/1"}));
    EXPECT_EQ(c._excludeServerIpFromAllowedIPs("203.0.113.5").mid(0, 4),
              strings({"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/5", "200.0.0.0/7"}));

    // Any address: 32 ascending, disjoint blocks covering everything but it.
    for (const char* host : {"0.0.0.0", "255.255.255.255", "203.0.113.5", "10.8.0.1", "128.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const QStringList blocks = c._excludeServerIpFromAllowedIPs(host);
        ASSERT_EQ(blocks.size(), 32);
        // Packs the four octets into one number, the first in the highest bits, so that blocks can
        // be compared by arithmetic.
        quint32 a = 0;
        for (const QString& p : QString(host).split(u'.')) a = (a << 8) | p.toUInt();
        // next is the first address after the previous block. Both sums need 64 bits, because the
        // end of the last block can be 2^32, one more than a quint32 holds.
        std::uint64_t next = 0, covered = 0;
        for (const QString& b : blocks) {
            const auto slash = b.split(u'/');
            quint32 n = 0;
            for (const QString& p : slash[0].split(u'.')) n = (n << 8) | p.toUInt();
            const std::uint64_t size = std::uint64_t{1} << (32 - slash[1].toInt());
            // Starting no earlier than the previous end proves both ascending order and that no
            // two blocks overlap.
            EXPECT_GE(n, next) << b.toStdString();
            EXPECT_FALSE(a >= n && a < n + size) << b.toStdString();
            next = n + size;
            covered += size;
        }
        // The blocks are disjoint and none contains the server, so a total of 2^32 - 1 addresses
        // can only mean that everything else is covered.
        EXPECT_EQ(covered, (std::uint64_t{1} << 32) - 1);
    }

    // Only four plain decimal octets up to 255 count as IPv4. A sign or a blank inside an octet is
    // refused as well, although a lenient number parser would accept "-4" or " 4".
    for (const char* host : {"vpn.test", "1.2.3", "1.2.3.4.5", "1.2.3.x", "", "1.2.3.256", "1.2.3.-4", "1.2.3. 4"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(c._excludeServerIpFromAllowedIPs(host), strings({"0.0.0.0/0"}));
    }
    // The computed blocks are IPv4 only, so for an IPv6 server nothing needs leaving out of them
    // and the configured list comes back unchanged.
    EXPECT_EQ(c._excludeServerIpFromAllowedIPs("2001:db8::5"), strings({"10.0.0.0/8", "::/0"}));
}

TEST(VpnConfigStatics, FormatEndpointAndIsIPv6) {
    struct Case {
        const char* host;
        int port;
        const char* expected;
    };
    // Brackets are added whenever the host contains a colon, without looking for existing ones, so
    // callers have to pass the bare address.
    for (const Case& c : std::vector<Case>{{"1.2.3.4", 51820, "1.2.3.4:51820"},
                                           {"vpn.test", 443, "vpn.test:443"},
                                           {"2001:db8::5", 51820, "[2001:db8::5]:51820"},
                                           {"[::1]", 1, "[[::1]]:1"},
                                           {"", 0, ":0"}}) {
        EXPECT_EQ(VpnConfig::formatEndpoint(c.host, c.port), c.expected);
        // The colon is the whole test: no further validation takes place, and an empty host is
        // simply not IPv6.
        EXPECT_EQ(VpnConfig::isIPv6(c.host), QString(c.host).contains(u':'));
    }
    EXPECT_EQ(VpnConfig::_normalizeClientIp(""), "/32");
    EXPECT_EQ(VpnConfig::_normalizeClientIp("fd00::2"), "fd00::2/32");
    EXPECT_EQ(VpnConfig::_normalizeClientIp("fd00::2/128"), "fd00::2/128");
}

TEST(VpnConfigJson, WritesTheCachedKeysInOrderAndReadsThemBack) {
    // Fills every field that has a key of its own, including those that are not written out, so
    // that the lists below show what is kept and what is dropped.
    const VpnConfig c = VpnConfig::fromJson(base({{"serverHost", "vpn.test"},
                                                  {"serverIp", "203.0.113.5"},
                                                  {"serverIpv6", "2001:db8::5"},
                                                  {"serverDomain", "vpn.test"},
                                                  {"serverPort", 51820},
                                                  {"clientPublicKey", "cpub"},
                                                  {"clientIp", "10.8.0.7/32"},
                                                  {"dns", {"1.1.1.1"}},
                                                  {"allowedIPs", {"0.0.0.0/0"}},
                                                  {"keepalive", 25},
                                                  {"serverId", "kr-1"},
                                                  {"internalIp", "10.8.0.1"},
                                                  {"ports", {443, 80, 2000}},
                                                  {"useTcp", true},
                                                  {"tcpPort", 0},
                                                  {"useWs", true},
                                                  {"wsHost", "ws.test"},
                                                  {"wsPort", 8443},
                                                  {"wsPath", "/p"},
                                                  {"useDirectUdp", true},
                                                  {"userCount", 9}}));
    const auto j = c.toJson();
    std::vector<std::string> keys;
    // The JSON type keeps insertion order, so the sequence of keys can be compared and not just
    // their presence.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Server id, client public key, internal address, direct UDP and user count are missing: they
    // are not part of the cached form.
    EXPECT_EQ(keys, (std::vector<std::string>{"serverHost", "serverDomain", "serverIp", "serverIpv6", "serverPort",
                                              "serverPublicKey", "clientPrivateKey", "clientIp", "dns", "allowedIPs",
                                              "keepalive", "fallbackPorts", "useTcp", "tcpPort", "useWs", "wsHost",
                                              "wsPort", "wsPath"}));
    EXPECT_EQ(j["serverPort"], 51820);
    // The 0 is stored as given. Replacing it by the server port happens only when the WireGuard
    // text is written, so a later change of the port still takes effect.
    EXPECT_EQ(j["tcpPort"], 0);
    EXPECT_EQ(j["useTcp"], true);
    EXPECT_EQ(j["dns"], nlohmann::ordered_json::array({"1.1.1.1"}));
    EXPECT_TRUE(j["fallbackPorts"].is_array());

    const VpnConfig back = VpnConfig::fromJson(j);
    // The expected result is the first configuration with the unwritten fields set back to their
    // defaults.
    VpnConfig::Fields expected = c.fields();
    expected.serverId.clear();
    expected.clientPublicKey.clear();
    expected.internalIp.reset();
    expected.useDirectUdp = false;
    expected.userCount = 0;
    const auto& got = back.fields();
    EXPECT_EQ(got.serverId, "");
    EXPECT_EQ(got.internalIp, std::nullopt);
    // Reading shuffles the ports again, so the two lists may differ in order and can only be
    // compared as sets.
    EXPECT_EQ(QSet<int>(got.fallbackPorts.begin(), got.fallbackPorts.end()),
              QSet<int>(expected.fallbackPorts.begin(), expected.fallbackPorts.end()));
    // Takes over the order just read, now that the contents are known to agree; otherwise the
    // whole-object comparison below would fail by chance.
    expected.fallbackPorts = got.fallbackPorts;
    EXPECT_EQ(VpnConfig(expected).toJson(), back.toJson());
    EXPECT_EQ(back.clientPublicKey(), "");
    EXPECT_FALSE(back.useDirectUdp());
    EXPECT_EQ(back.userCount(), 0);
    // Comparing the rendered text as well shows that what the cache drops is not needed for the
    // tunnel, apart from direct UDP, which was reset in expected.
    EXPECT_EQ(back.toWireGuardConf(), VpnConfig(expected).toWireGuardConf());
}

TEST(VpnConfigCopyWith, ReplacesOnlyWhatIsGiven) {
    const VpnConfig c = VpnConfig::fromJson(base({{"serverHost", "vpn.test"}, {"serverId", "kr-1"}, {"userCount", 3}}));
    const VpnConfig same = c.copyWith({});
    EXPECT_EQ(same.toJson(), c.toJson());
    // Id and user count are checked on their own, because toJson() leaves them out and the
    // comparison above would miss their loss.
    EXPECT_EQ(same.serverId(), "kr-1");
    EXPECT_EQ(same.userCount(), 3);

    // Designated initializers have to follow the order of declaration, so a new field must be
    // inserted at its place in the struct, not at the end.
    const VpnConfig d = c.copyWith({.allowedIPs = QStringList{"10.0.0.0/8"},
                                    .serverHost = QString("2001:db8::9"),
                                    .serverPort = 443,
                                    .tcpPort = 8443,
                                    .useDirectUdp = true,
                                    .useTcp = true,
                                    .useWs = true,
                                    .wsHost = QString("ws.test"),
                                    .wsPath = QString("/p"),
                                    .wsPort = 9443});
    EXPECT_EQ(d.allowedIPs(), strings({"10.0.0.0/8"}));
    EXPECT_EQ(d.serverHost(), "2001:db8::9");
    EXPECT_EQ(d.serverPort(), 443);
    EXPECT_EQ(d.tcpPort(), 8443);
    EXPECT_TRUE(d.useDirectUdp() && d.useTcp() && d.useWs());
    EXPECT_EQ(d.wsHost(), "ws.test");
    EXPECT_EQ(d.wsPath(), "/p");
    EXPECT_EQ(d.wsPort(), 9443);
    EXPECT_EQ(d.serverId(), "kr-1");
    // The copy keeps the list exactly, order included. It is neither shuffled again nor rebuilt
    // around the new server port 443.
    EXPECT_EQ(d.fallbackPorts(), c.fallbackPorts());
    EXPECT_EQ(c.serverHost(), "vpn.test");  // the original is untouched
}
