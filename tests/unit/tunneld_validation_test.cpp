// What koruvpn-tunneld accepts from a client as a tunnel's configuration:
// one value per key where the device takes one, numbers in canonical form,
// addresses that answer for no one else, and the stored form being exactly
// the checked one.

#include "tunneld/host_network.h"
#include "tunneld/protocol.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace koruvpn::tunneld;

// Any 64 hex digits serve as a key here. The letters a and b keep the private key and the peer's
// key apart, so no case trips over a repeated public_key unless it adds one itself.
const std::string kKey(64, 'a');
const std::string kPeer(64, 'b');

std::string wg(const std::string& interfaceLines, const std::string& peerLines = "") {
    return "private_key=" + kKey + "\n" + interfaceLines + "public_key=" + kPeer + "\nendpoint=203.0.113.7:51820\n" +
           peerLines + "allowed_ip=0.0.0.0/0";
}

// The result passes the parser as it stands, so a case that varies one argument is refused for
// that argument alone.
json providerConfiguration(const std::string& wgConfig, json addresses = {"10.8.0.5/32"}) {
    return {{"wgConfig", wgConfig}, {"addresses", std::move(addresses)}, {"mtu", 1280}};
}

// Gives back the parser's complaint, or nullopt when it accepts. The parsed settings are dropped
// because these cases look at the verdict only.
std::optional<std::string> check(const json& pc) {
    TunnelSettings s;
    return parseTunnelSettings(pc, s);
}

// Repeats are counted per section. A second endpoint under one public_key is refused, while the
// same key after a new public_key is accepted, because that line opens another peer. Naming the
// same peer again is an error of its own. Numbers need their one canonical spelling: 0 passes as a
// listen port, but -0, +5 and 05 do not, and 65536 is one past the largest port.
TEST(TunneldValidation, RepeatedKeysAndNonCanonicalNumbersAreRefused) {
    const struct {
        const char* what;
        std::string wgConfig;
        const char* message;  // empty: accepted
    } cases[] = {
        {"plain", wg(""), ""},
        {"listen port 0", wg("listen_port=0\n"), ""},
        {"two listen ports", wg("listen_port=51820\nlisten_port=53\n"), "wgConfig line 3: listen_port given twice"},
        {"listen port -0", wg("listen_port=-0\n"), "wgConfig line 2: bad listen_port"},
        {"listen port +5", wg("listen_port=+5\n"), "wgConfig line 2: bad listen_port"},
        {"listen port 05", wg("listen_port=05\n"), "wgConfig line 2: bad listen_port"},
        {"listen port 65536", wg("listen_port=65536\n"), "wgConfig line 2: bad listen_port"},
        {"two private keys", wg("private_key=" + kKey + "\n"), "wgConfig line 2: private_key given twice"},
        {"two replace_peers", wg("replace_peers=true\nreplace_peers=true\n"),
         "wgConfig line 3: replace_peers given twice"},
        {"two endpoints", wg("", "endpoint=203.0.113.8:51820\n"), "wgConfig line 4: endpoint given twice"},
        {"endpoint port -0", "private_key=" + kKey + "\npublic_key=" + kPeer + "\nendpoint=203.0.113.7:-0",
         "wgConfig line 3: endpoint must be a literal address:port"},
        {"two keepalives", wg("", "persistent_keepalive_interval=25\npersistent_keepalive_interval=1\n"),
         "wgConfig line 5: persistent_keepalive_interval given twice"},
        {"keepalive -0", wg("", "persistent_keepalive_interval=-0\n"),
         "wgConfig line 4: bad persistent_keepalive_interval"},
        {"two preshared keys", wg("", "preshared_key=" + kKey + "\npreshared_key=" + kKey + "\n"),
         "wgConfig line 5: preshared_key given twice"},
        {"a peer named twice", wg("", "public_key=" + kPeer + "\n"), "wgConfig line 4: public_key names a peer twice"},
        {"the same key in two peers' sections",
         wg("", "allowed_ip=10.0.0.0/8\npublic_key=" + std::string(64, 'c') + "\nendpoint=203.0.113.8:51820\n"), ""},
        {"allowed IP prefix -0", wg("", "allowed_ip=10.0.0.0/-0\n"), "wgConfig line 4: allowed_ip is not a CIDR range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = check(providerConfiguration(c.wgConfig));
        // An accepted configuration yields nullopt, which value_or turns into the empty message of
        // the table.
        EXPECT_EQ(error.value_or(""), c.message);
    }
}

TEST(TunneldValidation, AddressesThatAnswerForOthersOrNonCanonicalPrefixesAreRefused) {
    const struct {
        json addresses;
        const char* message;
    } cases[] = {
        {{"10.8.0.5/24", "fd00::5/64"}, ""},
        {{"10.8.0.5/-0"}, "addresses: not a CIDR address"},
        {{"10.8.0.5/+8"}, "addresses: not a CIDR address"},
        {{"10.8.0.5/08"}, "addresses: not a CIDR address"},
        {{"127.0.0.2/32"}, "addresses: 127.0.0.2 is a loopback address"},
        {{"::1/128"}, "addresses: ::1 is a loopback address"},
        {{"169.254.9.9/16"}, "addresses: 169.254.9.9 is a link-local address"},
        {{"fe80::9/64"}, "addresses: fe80::9 is a link-local address"},
        {{"224.0.0.251/32"}, "addresses: 224.0.0.251 is a multicast address"},
        {{"ff02::fb/128"}, "addresses: ff02::fb is a multicast address"},
        {{"255.255.255.255/32"}, "addresses: 255.255.255.255 is the broadcast address"},
        {{"0.0.0.0/32"}, "addresses: 0.0.0.0 is the unspecified address"},
        {{"10.8.0.5/32", "10.8.0.5/24"}, "addresses: 10.8.0.5 given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addresses.dump());
        // The WireGuard text stays the plain accepted one, which leaves the addresses as the only
        // possible ground for refusal.
        EXPECT_EQ(check(providerConfiguration(wg(""), c.addresses)).value_or(""), c.message);
    }
}

TEST(TunneldValidation, WhatIsStoredIsTheCheckedCanonicalForm) {
    const std::string upper(64, 'A');
    json configuration = {{"providerBundleIdentifier", "der.ozovori.koruvpnApp.tunnel"},
                          {"enabled", true},
                          {"providerConfiguration",
                           {{"wgConfig", "\nprivate_key=" + upper + "\nlisten_port=51820\npublic_key=" + upper +
                                             "\nendpoint=[FD00:0::1]:51820\nallowed_ip=10.1.2.3/8\nallowed_ip=\n\n"},
                            {"addresses", {"10.8.0.5/24", "FD00:0:0::5/64"}},
                            {"dns", {"FD00::53"}},
                            {"mtu", 1280},
                            {"remote", "FD00:0::1"}}}};
    json stored;
    // A false result means success. The test stops here on failure, since the checks below read
    // members of the stored document.
    ASSERT_FALSE(normaliseConfiguration(configuration, stored));
    const json& pc = stored["providerConfiguration"];
    const std::string lower(64, 'a');
    EXPECT_EQ(pc["wgConfig"], "private_key=" + lower + "\nlisten_port=51820\npublic_key=" + lower +
                                  "\nendpoint=[fd00::1]:51820\nallowed_ip=10.0.0.0/8");
    EXPECT_EQ(pc["addresses"], json({"10.8.0.5/24", "fd00::5/64"}));
    EXPECT_EQ(pc["dns"], json({"fd00::53"}));
    EXPECT_EQ(pc["remote"], "fd00::1");

    // The device is given the stored lines, and storing them again changes nothing.
    TunnelSettings s;
    ASSERT_FALSE(parseTunnelSettings(pc, s));
    // Five lines remain: private_key, listen_port, public_key, endpoint and the one allowed_ip
    // that has a value.
    EXPECT_EQ(s.wgLines.size(), 5u);
    json again;
    ASSERT_FALSE(normaliseConfiguration(stored, again));
    EXPECT_EQ(again, stored);
}

TEST(TunneldValidation, AnAddressTakenByAnotherInterfaceOrItsLinkIsNamed) {
    // Without a third argument the link's address and its local address are the same, as on an
    // ordinary interface. Both strings must be valid CIDR text, because the parsed results are
    // dereferenced directly.
    const auto at = [](const char* name, const char* address, const char* local = nullptr) {
        return LeakGuard::LinkAddress{name, *parseCidr(address), *parseCidr(local ? local : address)};
    };
    const std::vector<LeakGuard::LinkAddress> links = {
        at("lo", "127.0.0.1/8"),
        at("lo", "198.18.0.1/32"),
        at("c0", "10.99.0.2/24"),
        at("c0", "fd00:99::2/64"),
        at("ppp0", "10.64.0.2/32", "10.64.0.1/32"),  // a point-to-point link: its peer, and its own address
        at("kv0", "10.7.1.2/24"),                    // the tunnel's own device, as a replaced tunnel leaves it
    };
    const struct {
        const char* address;
        const char* message;
    } cases[] = {
        {"10.99.0.1/32", "addresses: 10.99.0.1 is on the link of c0"},
        {"10.99.0.2/32", "addresses: 10.99.0.2 is an address of c0"},
        {"10.99.0.200/1", "addresses: 10.99.0.200 is on the link of c0"},
        {"fd00:99::1/128", "addresses: fd00:99::1 is on the link of c0"},
        {"198.18.0.1/32", "addresses: 198.18.0.1 is an address of lo"},
        {"10.64.0.1/32", "addresses: 10.64.0.1 is an address of ppp0"},
        {"10.64.0.2/32", "addresses: 10.64.0.2 is an address of ppp0"},
        {"10.7.1.2/32", ""},
        {"10.99.1.1/16", ""},
        {"fd00:98::1/16", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(HostNetwork::takenAddress({*parseCidr(c.address)}, links, "kv0").value_or(""), c.message);
    }
}

}  // namespace
