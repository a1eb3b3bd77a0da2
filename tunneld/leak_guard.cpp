/*
 * Builds, loads and removes the nftables table that stops a full tunnel's traffic from leaving by
 * another interface. install() gathers the device, the mark and the on-link ranges into a Plan,
 * turns that into one script and pipes it to nft, retrying once after a removal. undo() and
 * dropped() take the table's name from the JSON record alone, so they also work in a later process
 * that did not make the table.
 */
#include "tunneld/leak_guard.h"

#include "tunneld/system_command.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <bit>
#include <cctype>

namespace koruvpn::tunneld {

using nlohmann::json;

namespace {

constexpr const char* kPrefix = "koruvpn_";

// The name goes into an nft script: only names this module makes are taken,
// also from a record read back after a crash.
bool isTableName(const std::string& name) {
    // The prefix is 8 characters, so the bare prefix is refused; a 15 character device name gives
    // 23, inside the limit of 32.
    if (name.size() <= std::char_traits<char>::length(kPrefix) || name.size() > 32 || name.rfind(kPrefix, 0) != 0)
        return false;
    // Quotes, spaces, semicolons and newlines fail here, so a name cannot end the nft statement it
    // is put into. The unsigned char parameter keeps std::isalnum defined for bytes above 127.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// A record that is no object, lacks the key or holds a name that isTableName() refuses gives
// nullopt, which undo() and dropped() take as nothing to do.
std::optional<std::string> tableIn(const json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("leakGuard");
    if (it == record.end() || !it->is_string() || !isTableName(it->get<std::string>())) return std::nullopt;
    return it->get<std::string>();
}

// The script goes in on standard input, so its text passes through no command line and no
// temporary file.
CommandResult nft(const QByteArray& script) {
    return runCommand(findTool("nft"), {"-f", "-"}, script);
}

QByteArray removal(const std::string& table) {
    return "delete table inet " + QByteArray::fromStdString(table) + "\n";
}

QByteArray joined(const std::vector<std::string>& items) {
    QByteArray out;
    for (const auto& i : items) out += (out.isEmpty() ? "" : ", ") + QByteArray::fromStdString(i);
    return out;
}

}  // namespace

std::string LeakGuard::tableName(const QString& device) {
    std::string name = kPrefix;
    // Turns "wg-home" into "koruvpn_wg_home". Replacing everything but ASCII letters and digits is
    // what lets isTableName() accept the name when it is read back from a record.
    for (const QChar c : device) name += c.isLetterOrNumber() && c.unicode() < 128 ? char(c.unicode()) : '_';
    return name;
}

bool LeakGuard::wanted(const TunnelSettings& settings) {
    return std::any_of(settings.allowedIps.begin(), settings.allowedIps.end(),
                       [](const Cidr& r) { return r.prefix == 0; });
}

LeakGuard::Plan LeakGuard::plan(const QString& device, int mark, const TunnelSettings& settings) {
    Plan p;
    p.table = tableName(device);
    p.device = device;
    p.mark = mark;
    for (const auto& r : settings.allowedIps) {
        if (r.prefix == 0) (r.family == AF_INET ? p.v4 : p.v6) = true;
    }
    p.ownAddresses = settings.addresses;
    takeOnLinkRanges(linkAddresses(), device, p);
    return p;
}

std::vector<LeakGuard::LinkAddress> LeakGuard::linkAddresses() {
    std::vector<LinkAddress> out;
    ifaddrs* list = nullptr;
    // A failed lookup gives an empty list, so the plan has no LAN ranges and the block gets
    // stricter, not wider.
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || !a->ifa_name) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        // On Linux ifa_dstaddr shares its storage with the broadcast address, so it is used only
        // when the flags say point-to-point.
        const sockaddr* where = (a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr ? a->ifa_dstaddr : a->ifa_addr;
        const void* bytes = family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(where)->sin_addr)
                                : &reinterpret_cast<const sockaddr_in6*>(where)->sin6_addr;
        const auto* mask = family == AF_INET ? reinterpret_cast<const unsigned char*>(
                                                   &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr)
                                             : reinterpret_cast<const unsigned char*>(
                                                   &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
        int prefix = 0;
        for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i) prefix += std::popcount(mask[i]);
        char text[INET6_ADDRSTRLEN] = {};
        if (!::inet_ntop(family, bytes, text, sizeof text)) continue;
        if (auto cidr = parseCidr(std::string(text) + "/" + std::to_string(prefix)))
            out.push_back({a->ifa_name, std::move(*cidr)});
    }
    ::freeifaddrs(list);
    return out;
}

void LeakGuard::takeOnLinkRanges(const std::vector<LinkAddress>& addresses, const QString& device, Plan& p) {
    static const Cidr kLocal[] = {*parseCidr("127.0.0.0/8"), *parseCidr("169.254.0.0/16"), *parseCidr("::1/128"),
                                  *parseCidr("fe80::/10")};
    for (const auto& link : addresses) {
        // Named, not a structured binding: clang 14 (the fuzz build) cannot capture those in a lambda.
        const Cidr& address = link.address;
        if (link.interfaceName == "lo" || link.interfaceName == device.toStdString()) continue;
        const bool local = std::any_of(std::begin(kLocal), std::end(kLocal), [&](const Cidr& l) {
            return l.family == address.family &&
                   parseCidr(address.address + "/" + std::to_string(l.prefix))->network() == l.network();
        });
        if (local) continue;
        auto& into = address.family == AF_INET ? p.lan4 : p.lan6;
        if (std::find(into.begin(), into.end(), address.network()) == into.end()) into.push_back(address.network());
    }
}

QByteArray LeakGuard::ruleset(const Plan& p) {
    const QByteArray t = QByteArray::fromStdString(p.table);
    const QByteArray dev = '"' + p.device.toUtf8() + '"';
    const QByteArray drop = " counter name \"dropped\" drop\n";
    // LAN ranges of a family the tunnel does not carry stay closed with the
    // rest of that family.
    const std::vector<std::string> none;
    const auto& lan4 = p.v4 ? p.lan4 : none;
    const auto& lan6 = p.v6 ? p.lan6 : none;

    // "create" fails on a table of that name instead of adding to it.
    QByteArray s = "create table inet " + t + "\ntable inet " + t + " {\n";
    // A named counter lets the rules of both chains add to one total, the one dropped() reads.
    s += "  counter dropped { }\n";
    // A set and the rule that refers to it depend on the same condition; a rule naming a set that
    // is not defined would make the whole script fail.
    if (!lan4.empty()) s += "  set lan4 { type ipv4_addr; flags interval; elements = { " + joined(lan4) + " } }\n";
    if (!lan6.empty()) s += "  set lan6 { type ipv6_addr; flags interval; elements = { " + joined(lan6) + " } }\n";
    // The first accept or drop that matches ends the chain, so the order of the rules below is
    // what gives them their meaning. The chain policy is accept, but the last rule drops whatever
    // is left.
    s += "  chain output {\n    type filter hook output priority filter; policy accept;\n";
    s += "    oifname \"lo\" accept\n";
    s += "    meta mark " + QByteArray::number(p.mark) + " accept\n";
    s += "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
    s += "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
    s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    // These two come before the device's accept, so a family the tunnel does not carry is dropped
    // even when it is routed into the tunnel device.
    if (!p.v6) s += "    meta nfproto ipv6 ip6 daddr != { fe80::/10, ff02::/16 }" + drop;
    if (!p.v4) s += "    meta nfproto ipv4 ip daddr != 169.254.0.0/16" + drop;
    s += "    oifname " + dev + " accept\n";
    s += "    meta l4proto { tcp, udp } th dport { 53, 853 }" + drop;
    s += "    ip daddr 169.254.0.0/16 accept\n";
    s += "    ip6 daddr { fe80::/10, ff02::/16 } accept\n";
    if (!lan4.empty()) s += "    ip daddr @lan4 accept\n";
    if (!lan6.empty()) s += "    ip6 daddr @lan6 accept\n";
    s += "   " + drop + "  }\n";
    if (!p.ownAddresses.empty()) {
        s += "  chain prerouting {\n    type filter hook prerouting priority raw; policy accept;\n";
        for (const auto& a : p.ownAddresses) {
            s += "    iifname != " + dev + (a.family == AF_INET ? " ip" : " ip6") + " daddr " +
                 QByteArray::fromStdString(a.address) + " fib saddr type != local" + drop;
        }
        s += "  }\n";
    }
    return s + "}\n";
}

std::optional<QString> LeakGuard::install(const QString& device, int mark, const TunnelSettings& settings, json& record,
                                          const std::function<void(const json&)>& persist) {
    QElapsedTimer clock;
    clock.start();
    const Plan p = plan(device, mark, settings);
    record["leakGuard"] = p.table;
    persist(record);
    const QByteArray rules = ruleset(p);
    auto r = nft(rules);
    if (!r.ok()) {
        // A table left by a run that could not remove it: replace it.
        nft(removal(p.table));
        // The retry follows any failure of the first attempt, and the error text returned below is
        // the one from this second attempt.
        r = nft(rules);
    }
    if (!r.ok()) return "leak protection: " + QString::fromUtf8(r.errorOutput).trimmed();
    qInfo().noquote() << "leak protection on: table inet" << QString::fromStdString(p.table) << "in"
                      << QString::number(double(clock.nsecsElapsed()) / 1e6, 'f', 1) << "ms";
    return std::nullopt;
}

void LeakGuard::undo(const json& record) {
    const auto table = tableIn(record);
    if (!table) return;
    QElapsedTimer clock;
    clock.start();
    const auto r = nft(removal(*table));
    if (!r.ok()) {
        // A start that ended before the table was made leaves only its name.
        if (!r.errorOutput.contains("No such file or directory"))
            qWarning().noquote() << "could not remove the leak protection table" << QString::fromStdString(*table);
        return;
    }
    qInfo().noquote() << "leak protection off: table inet" << QString::fromStdString(*table) << "removed in"
                      << QString::number(double(clock.nsecsElapsed()) / 1e6, 'f', 1) << "ms";
}

std::optional<std::uint64_t> LeakGuard::dropped(const json& record) {
    const auto table = tableIn(record);
    if (!table) return std::nullopt;
    const auto r =
        runCommand(findTool("nft"), {"-j", "list", "counter", "inet", QString::fromStdString(*table), "dropped"});
    if (!r.ok()) return std::nullopt;
    // With exceptions off, unreadable output gives a discarded value, which the is_object() test
    // below turns into nullopt. Callers can thus tell an unknown count from zero.
    const json j = json::parse(r.output.toStdString(), nullptr, false);
    if (!j.is_object() || !j.contains("nftables") || !j["nftables"].is_array()) return std::nullopt;
    // nft puts a metainfo object into the same array, so the counter is searched for instead of
    // taken by position.
    for (const auto& item : j["nftables"]) {
        if (item.is_object() && item.contains("counter") && item["counter"].is_object())
            return item["counter"].value("packets", std::uint64_t{0});
    }
    return std::nullopt;
}

}  // namespace koruvpn::tunneld
