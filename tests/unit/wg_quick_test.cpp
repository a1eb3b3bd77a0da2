/*
 * Checks the path a VPN configuration takes from wg-quick text to the body handed to the device.
 * parseWgQuickConfig turns the text into Settings, buildWgConfig turns Settings into key=value
 * lines, and base64ToHex converts the keys between the two forms. Most of the tests run a table of
 * named cases, with SCOPED_TRACE naming the failing one. Where logging is part of the result, a
 * hostlog::Capture is created just before the call and its lines are compared exactly, so a
 * changed log text fails here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/models/vpn_config.h"
#include "host/host_log.h"
#include "host/wg_quick.h"

using namespace wgquick;

namespace {

// Made-up keys of the right shape; never real secrets.
QString key(char fill) {
    // 32 bytes make 44 base64 characters, the last of them a padding "=". A different fill gives a
    // different key, so a mixed-up key shows in a comparison.
    return QString::fromLatin1(QByteArray(32, fill).toBase64());
}
// The 64 hex digits of the same 32 bytes, which is what base64ToHex must return for key() with the
// same fill.
QString hex(char fill) {
    return QString::fromLatin1(QByteArray(32, fill).toHex());
}

}  // namespace

// Covers the interface part of the text. Odd input never makes the parse fail: a line or value
// that cannot be used leaves the default in place.
TEST(WgQuickParse, InterfaceTable) {
    struct Case {
        const char* name;
        QString text;
        QString address;
        QString addressV6;
        QStringList dns;
        int mtu;
    };
    // 1280 is the MTU expected whenever no line gives a plain number. A "#" starts a comment only
    // at the start of a line, after blanks: "MTU = 1300 # note" keeps the note in its value, is
    // then no number, and yields 1280. Key names ignore case but the "[Peer]" header does not, so
    // "[peer]" leads back to the interface. An address counts as IPv6 or IPv4 part by part and the
    // last of each kind stays, which is why an empty last part clears the IPv4 address.
    const std::vector<Case> cases = {
        {"nothing", "", "", "", {}, 1280},
        {"both families", "Address = 10.8.0.5/32, fd00::5/128", "10.8.0.5/32", "fd00::5/128", {}, 1280},
        {"trailing comma empties the IPv4 part", "Address = 10.8.0.5/32, fd00::5/128,", "", "fd00::5/128", {}, 1280},
        {"last of a kind wins", "Address = 10.0.0.1/32,10.0.0.2/32", "10.0.0.2/32", "", {}, 1280},
        {"dns drops empty parts", "DNS = 1.1.1.1, ,9.9.9.9,", "", "", {"1.1.1.1", "9.9.9.9"}, 1280},
        {"later dns replaces", "DNS = 1.1.1.1\nDNS = 9.9.9.9", "", "", {"9.9.9.9"}, 1280},
        {"mtu", "MTU = 1420", "", "", {}, 1420},
        {"mtu not a number", "MTU = big", "", "", {}, 1280},
        {"mtu with a unit", "MTU = 1420b", "", "", {}, 1280},
        {"keys ignore case, lines before a header count",
         "ADDRESS=10.1.0.1/24\n[Interface]\nmTu=1400",
         "10.1.0.1/24",
         "",
         {},
         1400},
        {"lower-case peer header is the interface",
         "[Peer]\n[peer]\nAddress = 10.2.0.1/32",
         "10.2.0.1/32",
         "",
         {},
         1280},
        {"unknown header is the interface", "[Peer]\n[Whatever]\nMTU = 1300", "", "", {}, 1300},
        {"comments and blanks", "  # MTU = 1000\n\t\t\n#Address=1.1.1.1/32\nMTU = 1300 # note", "", "", {}, 1280},
        {"CR LF and lone CR",
         "Address = 10.0.0.9/32\r\nMTU = 1300\rDNS = 1.1.1.1\r\n",
         "10.0.0.9/32",
         "",
         {"1.1.1.1"},
         1300},
        {"no equals sign", "Address 10.0.0.1/32\nMTU", "", "", {}, 1280},
        {"other line ends and wide blanks",
         QString::fromUtf16(u"MTU = 1300\u2028DNS\u00a0=\u00a01.1.1.1\u2029Address = 10.0.0.9/32\u000bx"),
         "10.0.0.9/32",
         "",
         {"1.1.1.1"},
         1300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = parseWgQuickConfig(c.text);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.addressV6, c.addressV6);
        EXPECT_EQ(s.dns, c.dns);
        EXPECT_EQ(s.mtu, c.mtu);
    }
}

// A line must be split at its first "=" only, since base64 keys end in that character. The second
// spelling of the name also shows that a repeated key replaces the earlier value and that tabs and
// blanks around it are trimmed.
TEST(WgQuickParse, KeysKeepEveryEqualsSign) {
    const Settings s = parseWgQuickConfig("PrivateKey = abc==\nprivatekey=\t" + key('\x01') + " \n");
    EXPECT_EQ(s.privateKey, key('\x01'));
    EXPECT_EQ(parseWgQuickConfig("PrivateKey = a=b==").privateKey, "a=b==");
}

// Covers which peer a line belongs to. PublicKey opens a new peer, while the "[Peer]" header only
// switches the section, so other keys go to the last peer opened, even one from an earlier
// section.
TEST(WgQuickParse, PeerTable) {
    const QString k1 = key('\x01'), k2 = key('\x02');
    struct Case {
        const char* name;
        QString text;
        QList<Peer> peers;
    };
    const std::vector<Case> cases = {
        {"full peer",
         "[Peer]\nPublicKey = " + k1 + "\nPresharedKey = " + k2 +
             "\nEndpoint = [2001:db8::1]:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25",
         {Peer{k1, k2, QString("[2001:db8::1]:51820"), {"0.0.0.0/0", "::/0"}, 25}}},
        {"allowed ips keep empty parts; later line replaces",
         "[Peer]\nPublicKey = " + k1 + "\nAllowedIPs = 1.0.0.0/8\nallowedips = 10.0.0.0/8, ,",
         {Peer{k1, {}, {}, {"10.0.0.0/8", "", ""}, {}}}},
        {"keepalive not a number",
         "[Peer]\nPublicKey = " + k1 + "\nPersistentKeepalive = 5s",
         {Peer{k1, {}, {}, {}, {}}}},
        {"keys before the first PublicKey are lost",
         "[Peer]\nEndpoint = 1.1.1.1:1\nPublicKey = " + k1,
         {Peer{k1, {}, {}, {}, {}}}},
        {"two sections; keys above the second PublicKey go to the first",
         "[Peer]\nPublicKey = " + k1 + "\n[Peer]\nEndpoint = 2.2.2.2:2\nPublicKey = " + k2 + "\nEndpoint = 3.3.3.3:3",
         {Peer{k1, {}, QString("2.2.2.2:2"), {}, {}}, Peer{k2, {}, QString("3.3.3.3:3"), {}, {}}}},
        {"a new peer starts only at PublicKey",
         "[Peer]\nPublicKey = " + k1 + "\nPublicKey = " + k2,
         {Peer{k1, {}, {}, {}, {}}, Peer{k2, {}, {}, {}, {}}}},
        {"an empty PublicKey drops its peer",
         "[Peer]\nPublicKey =\nEndpoint = 1.1.1.1:1\n[Peer]\nPublicKey = " + k2,
         {Peer{k2, {}, {}, {}, {}}}},
        {"a peer key in the interface is ignored", "PublicKey = " + k1 + "\n[peer]\nPublicKey = " + k2, {}},
        {"sections interleave",
         "[Peer]\nPublicKey = " + k1 + "\n[Interface]\nEndpoint = 9.9.9.9:9\n[Peer]\nENDPOINT = 1.1.1.1:1",
         {Peer{k1, {}, QString("1.1.1.1:1"), {}, {}}}},
        {"endpoint keeps a hash",
         "[Peer]\nPublicKey = " + k1 + "\nEndpoint = a#b:1",
         {Peer{k1, {}, QString("a#b:1"), {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = parseWgQuickConfig(c.text);
        // Must be an ASSERT: the loop below indexes both lists with one counter and would run past
        // the shorter one. It ends the whole test, so later cases do not run after a mismatch.
        ASSERT_EQ(s.peers.size(), c.peers.size());
        for (qsizetype i = 0; i < s.peers.size(); ++i) {
            EXPECT_EQ(s.peers[i].publicKey, c.peers[i].publicKey);
            EXPECT_EQ(s.peers[i].presharedKey, c.peers[i].presharedKey);
            EXPECT_EQ(s.peers[i].endpoint, c.peers[i].endpoint);
            EXPECT_EQ(s.peers[i].allowedIPs, c.peers[i].allowedIPs);
            // An unset keepalive differs from 0: "5s" leaves it unset, and buildWgConfig writes a
            // line for 0 but none for an unset one.
            EXPECT_EQ(s.peers[i].keepalive, c.peers[i].keepalive);
        }
    }
}

TEST(WgQuickBase64, Table) {
    const QByteArray raw = QByteArray::fromHex("fbff0123456789abcdeffbff0123456789abcdeffbff0123456789abcdef3f3e");
    ASSERT_EQ(raw.size(), 32);
    const QString std64 = QString::fromLatin1(raw.toBase64());
    const QString expected = QString::fromLatin1(raw.toHex());
    QString urlSafe = std64;
    urlSafe.replace(u'+', u'-').replace(u'/', u'_');
    // Guards the table: if the encoded bytes held neither "+" nor "/", the url-safe case would
    // repeat the unpadded one and prove nothing.
    ASSERT_NE(urlSafe, std64);
    struct Case {
        const char* name;
        QString text;
        QString hex;
    };
    // Length alone cannot decide: 31, 32 and 33 bytes all encode to 44 characters, with two, one
    // and no padding characters, so the decoded size has to be checked. Blanks inside the text are
    // accepted but a newline there is not, though both are trimmed at the ends.
    const std::vector<Case> cases = {
        {"padded", std64, expected},
        {"43 characters unpadded", std64.left(43), expected},
        {"url-safe alphabet", urlSafe.left(43), expected},
        {"surrounding whitespace, inner blanks", " \n" + std64.left(20) + "  " + std64.mid(20) + "\t\n", expected},
        {"33 bytes", QString::fromLatin1(QByteArray(33, 'x').toBase64()), ""},
        {"31 bytes", QString::fromLatin1(QByteArray(31, 'x').toBase64()), ""},
        {"empty", "", ""},
        {"foreign character", "*" + std64.mid(1), ""},
        {"inner newline", std64.left(20) + "\n" + std64.mid(20), ""},
        {"padding in the middle", std64.left(20) + "=" + std64.mid(21), ""},
        {"three padding characters", std64.left(41) + "===", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so a failure logged by one case cannot show up in the
        // next.
        hostlog::Capture log;
        EXPECT_EQ(base64ToHex(c.text), c.hex);
        // An empty result is the only sign of failure the caller gets, and it comes with exactly
        // one log line. That line gives the length of the text as passed in, 45 for the case with
        // the inner newline, and not the text itself.
        if (c.hex.isEmpty())
            EXPECT_EQ(log.lines(),
                      QStringList{QStringLiteral("VpnManager: key decode failed (raw len=%1)").arg(c.text.size())});
        else
            EXPECT_TRUE(log.lines().isEmpty());
    }
}

TEST(WgQuickBuild, RenderedConfigurationGivesTheDeviceBody) {
    const nlohmann::json map = {{"serverPublicKey", key('\x01').toStdString()},
                                {"clientPrivateKey", key('\x02').toStdString()},
                                {"serverIp", "203.0.113.5"},
                                {"address", "10.8.0.7"},
                                {"allowedIPs", {"0.0.0.0/0", "::/0"}},
                                {"keepalive", 15}};
    const Settings s = parseWgQuickConfig(VpnConfig::fromJson(map).toWireGuardConf());
    EXPECT_EQ(s.privateKey, key('\x02'));
    EXPECT_EQ(s.address, "10.8.0.7/32");
    EXPECT_EQ(s.dns, QStringList{"8.8.8.8"});
    EXPECT_EQ(s.mtu, 1280);
    ASSERT_EQ(s.peers.size(), 1);

    // Starts after rendering and parsing, so only what buildWgConfig logs is compared. The count
    // of 7 is the private key, replace_peers, the public key, the endpoint, two allowed IPs and
    // the keepalive.
    hostlog::Capture log;
    EXPECT_EQ(buildWgConfig(s), "private_key=" + hex('\x02') + "\nreplace_peers=true\npublic_key=" + hex('\x01') +
                                    "\nendpoint=203.0.113.5:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0"
                                    "\npersistent_keepalive_interval=15");
    EXPECT_EQ(log.lines(), QStringList{"VpnManager: IPC config lines=7"});
}

// A key that does not convert does not stop the build: its line stays with nothing after "=", so
// the caller has to look for that. Address, DNS and MTU are set here to show that they do not
// reach the body.
TEST(WgQuickBuild, OptionalLinesAndFailedKeys) {
    Settings s;
    s.privateKey = "not a key";
    s.address = "10.0.0.1/32";
    s.dns = {"1.1.1.1"};
    s.mtu = 1400;
    s.peers = {Peer{key('\x03'), key('\x04'), QString("vpn.test:51820"), {"10.0.0.0/8", ""}, 0},
               Peer{"bad", QString("bad"), {}, {}, {}}};
    hostlog::Capture log;
    EXPECT_EQ(buildWgConfig(s), "private_key=\nreplace_peers=true\npublic_key=" + hex('\x03') +
                                    "\npreshared_key=" + hex('\x04') +
                                    "\nendpoint=vpn.test:51820\nallowed_ip=10.0.0.0/8\nallowed_ip=\n"
                                    "persistent_keepalive_interval=0\npublic_key=\npreshared_key=");
    // One line for each failed key in the order of the body: "not a key" has 9 characters, and
    // "bad" fails twice, as public and as preshared key. The ten lines counted include those with
    // empty values.
    EXPECT_EQ(log.lines(),
              (QStringList{"VpnManager: key decode failed (raw len=9)", "VpnManager: key decode failed (raw len=3)",
                           "VpnManager: key decode failed (raw len=3)", "VpnManager: IPC config lines=10"}));

    // A second capture, so the lines of the first build are not compared again.
    hostlog::Capture empty;
    EXPECT_EQ(buildWgConfig(Settings{}), "private_key=\nreplace_peers=true");
    EXPECT_EQ(empty.lines(),
              (QStringList{"VpnManager: key decode failed (raw len=0)", "VpnManager: IPC config lines=2"}));
}

TEST(WgQuickSanitize, Table) {
    struct Case {
        std::optional<QString> endpoint;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {QString("203.0.113.7:51820"), "203.0.113.7"},
        {QString(" 203.0.113.7 \n"), "203.0.113.7"},
        {QString("[2001:db8::1]:51820"), "2001:db8::1"},
        {QString("2001:db8::1"), "2001:db8::1"},
        {QString("[2001:DB8::1]"), "2001:DB8::1"},
        {QString("vpn.test:51820"), "127.0.0.1"},
        {QString("203.0.113.256:51820"), "127.0.0.1"},
        {QString("[2001:db8::1:51820"), "127.0.0.1"},
        {std::nullopt, "127.0.0.1"},
        {QString("  "), "127.0.0.1"},
        {QString(":51820"), "127.0.0.1"},
        {QString("1.2.3:4"), "127.0.0.1"},
        {QString("1..2.3.4"), "127.0.0.1"},
        {QString("+1.2.3.4"), "127.0.0.1"},
        {QString("fe80::1%eth0"), "127.0.0.1"},
        {QString("[1.2.3.4]:5"), "1.2.3.4"},
        {QString("0.0.0.0:1"), "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.value_or("<none>").toStdString());
        EXPECT_EQ(sanitizeRemoteAddress(c.endpoint), c.expected);
    }
}

TEST(HostLog, DefaultSinkAndCategory) {
    // Logging rules select a category by this name, so changing it would silently detach existing
    // rules.
    EXPECT_STREQ(lcHostStats().categoryName(), "diz.ezidozi.zid.stats");
    hostlog::Capture log;
    hostlog::plain("hello");
    hostlog::unified("KORUvpnState connected");
    // plain() adds the "VpnManager: " prefix and unified() passes its text unchanged; each channel
    // must return only its own line.
    EXPECT_EQ(log.lines(hostlog::Channel::Console), QStringList{"VpnManager: hello"});
    EXPECT_EQ(log.lines(hostlog::Channel::Unified), QStringList{"KORUvpnState connected"});
}
