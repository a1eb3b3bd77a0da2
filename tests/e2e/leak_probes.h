#pragma once

// Leak probes of the test bed: the client namespace (or one routed through
// it) sends TCP, UDP and ICMP to an "internet" host and DNS to the resolver on
// the client's LAN, and counters on the internet side of the client's uplink
// count what arrives in the clear.

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/testbed.h"

namespace leak_probes {

using nlohmann::json;

// One best-effort probe of each kind; a refused send is what a block looks like.
constexpr const char* kProbes = R"PY(
import socket, struct, sys
host4, host6, lan = sys.argv[1:4]
def csum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff); s += s >> 16
    return ~s & 0xffff
def attempt(f):
    try: f()
    except OSError: pass
def tcp(fam, a, p):
    s = socket.socket(fam, socket.SOCK_STREAM); s.settimeout(0.3)
    attempt(lambda: s.connect((a, p))); s.close()
def udp(fam, a, p, data):
    s = socket.socket(fam, socket.SOCK_DGRAM)
    attempt(lambda: s.sendto(data, (a, p))); s.close()
def ping(fam, a):
    v4 = fam == socket.AF_INET
    s = socket.socket(fam, socket.SOCK_RAW, socket.IPPROTO_ICMP if v4 else socket.IPPROTO_ICMPV6)
    head = struct.pack("!BBHHH", 8 if v4 else 128, 0, 0, 7, 1) + b"leak"
    if v4: head = head[:2] + struct.pack("!H", csum(head)) + head[4:]
    attempt(lambda: s.sendto(head, (a, 0))); s.close()
query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x07koruvpn\x04test\x00\x00\x01\x00\x01"
for fam, a in ((socket.AF_INET, host4), (socket.AF_INET6, host6)):
    tcp(fam, a, 80); udp(fam, a, 9, b"leak"); ping(fam, a)
udp(socket.AF_INET, lan, 53, query); tcp(socket.AF_INET, lan, 53)
)PY";

// What the internet namespace saw arriving from the client's uplink, and
// what server 1 saw arriving through the tunnel.
constexpr const char* kClearCounters = R"(table inet leakprobe {
  counter clear_tcp { }
  counter clear_udp { }
  counter clear_icmp { }
  counter clear_dns { }
  counter clear_ipv6 { }
  chain seen {
    type filter hook prerouting priority -300; policy accept;
    iifname "c0" ip saddr 10.99.0.2 tcp dport 80 counter name "clear_tcp"
    iifname "c0" ip saddr 10.99.0.2 udp dport 9 counter name "clear_udp"
    iifname "c0" ip saddr 10.99.0.2 icmp type echo-request counter name "clear_icmp"
    iifname "c0" ip saddr 10.99.0.2 ip daddr 10.99.0.1 th dport 53 counter name "clear_dns"
    iifname "c0" ip6 saddr fd00:99::2 ip6 daddr fd00:18::/64 counter name "clear_ipv6"
  }
}
)";

using Counts = std::map<std::string, std::uint64_t>;

inline Counts readCounters(const QString& ns) {
    Counts out;
    const auto r = TestBed::inNamespace(ns, "nft", {"-j", "list", "counters", "table", "inet", "leakprobe"});
    const json j = json::parse(r.output.toStdString(), nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& item : j.value("nftables", json::array()))
        if (item.contains("counter")) out[item["counter"].value("name", "")] = item["counter"].value("packets", 0ull);
    return out;
}

inline std::string describe(const Counts& c) {
    std::string s;
    for (const auto& [k, v] : c) s += k + "=" + std::to_string(v) + " ";
    return s;
}

// Empty, or nft's complaint.
inline std::string addCounters(const QString& ns, const QByteArray& rules) {
    QTemporaryDir dir;
    QFile f(dir.filePath("rules.nft"));
    if (!f.open(QIODevice::WriteOnly) || f.write(rules) != rules.size()) return "cannot write the rules";
    f.close();
    const auto r = TestBed::inNamespace(ns, "nft", {"-f", f.fileName()});
    return r.ok() ? std::string() : "nft: " + r.errorOutput.toStdString();
}

// What server 1 sees arriving through the tunnel (on `iface`) from the
// client's tunnel address for the internet host.
inline QByteArray viaTunnelCounters(const QString& iface) {
    return QStringLiteral(
               "table inet leakprobe {\n  counter via_tunnel { }\n  chain seen {\n"
               "    type filter hook prerouting priority -300; policy accept;\n"
               "    iifname \"%1\" ip saddr 10.7.1.2 ip daddr 198.18.0.10 counter name \"via_tunnel\"\n"
               "  }\n}\n")
        .arg(iface)
        .toUtf8();
}

// Runs the probes from `from` (to `host4` and the internet's IPv6 host, DNS
// to the LAN's resolver) and returns what arrived in the clear meanwhile.
inline Counts probe(const TestBed& bed, const QString& from, const QString& host4 = "198.18.0.10") {
    const Counts before = readCounters(bed.internetNs());
    const auto r = TestBed::inNamespace(from, "python3", {"-c", kProbes, host4, "fd00:18::10", "10.99.0.1"});
    if (!r.ok()) return {{"probe_failed", 1}};
    Counts delta = readCounters(bed.internetNs());
    for (auto& [k, v] : delta) v -= before.count(k) ? before.at(k) : 0;
    return delta;
}

inline bool nothing(const Counts& c) {
    return std::all_of(c.begin(), c.end(), [](const auto& kv) { return kv.second == 0; });
}
inline bool everything(const Counts& c, std::initializer_list<const char*> kinds) {
    return std::all_of(kinds.begin(), kinds.end(), [&](const char* k) { return c.count(k) && c.at(k) > 0; });
}

}  // namespace leak_probes
