/*
 * Builds, loads and removes the nftables table that blocks traffic leaving outside a tunnel
 * device. A Plan is filled from tunnel settings, or from an Allowance while idle, plus the on-link
 * ranges of the interfaces as they are at that moment; ruleset() turns it into one script, which
 * is piped to nft. No state is kept in memory between calls: the table name, derived from the
 * device or read back from a JSON record, is what links installing, counting and removing. Names
 * that come from a record are checked before they reach a command.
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

// Both tableName() and isTableName() depend on this. If it changes, records written with the old
// prefix no longer pass the check, and undo() leaves their tables in place.
constexpr const char* kPrefix = "koruvpn_";

// The name goes into an nft script: only names this module makes are taken,
// also from a record read back after a crash.
bool isTableName(const std::string& name) {
    // The prefix alone is refused. It has 8 characters, so an interface name of 15 gives 23, well
    // under the limit of 32.
    if (name.size() <= std::char_traits<char>::length(kPrefix) || name.size() > 32 || name.rfind(kPrefix, 0) != 0)
        return false;
    // No space, brace, semicolon or line break can pass, so a name cannot end its statement and
    // begin another. The unsigned parameter matters because isalnum() is undefined for negative
    // char values.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// A record that is not an object, has no name, or has one of the wrong form gives the same empty
// result, on which undo() and dropped() return without running a command.
std::optional<std::string> tableIn(const json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find("leakGuard");
    if (it == record.end() || !it->is_string() || !isTableName(it->get<std::string>())) return std::nullopt;
    return it->get<std::string>();
}

// The script goes in on standard input, and nft applies one input as one transaction: a script
// that fails halfway changes nothing.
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

// Every character but ASCII letters and digits becomes an underscore, which keeps the result
// within what isTableName() accepts: "wg-0" gives "koruvpn_wg_0".
std::string LeakGuard::tableName(const QString& device) {
    std::string name = kPrefix;
    for (const QChar c : device) name += c.isLetterOrNumber() && c.unicode() < 128 ? char(c.unicode()) : '_';
    return name;
}

bool LeakGuard::wanted(const TunnelSettings& settings) {
    return coversFamily(settings.allowedIps, AF_INET) || coversFamily(settings.allowedIps, AF_INET6);
}

LeakGuard::Plan LeakGuard::plan(const QString& device, int mark, const TunnelSettings& settings) {
    Plan p;
    p.table = tableName(device);
    p.device = device;
    p.mark = mark;
    // A family left false here is dropped by ruleset() even on the tunnel device, apart from its
    // link-local ranges.
    p.v4 = coversFamily(settings.allowedIps, AF_INET);
    p.v6 = coversFamily(settings.allowedIps, AF_INET6);
    p.ownAddresses = settings.addresses;
    takeOnLinkRanges(linkAddresses(), device, p);
    return p;
}

LeakGuard::Plan LeakGuard::idlePlan(const QString& device, const Allowance& allowance) {
    Plan p;
    p.table = tableName(device);
    p.device = device;
    // With both families set, ruleset() writes no family drop and uses both LAN lists. The mark
    // stays 0 and is not written, because `idle` is set.
    p.v4 = p.v6 = true;
    p.idle = allowance;
    takeOnLinkRanges(linkAddresses(), device, p);
    return p;
}

namespace {

bool isDnsPort(int port) {
    return port == 53 || port == 853;
}

std::optional<LeakGuard::Allowance::Target> parseTarget(const json& j, bool defaultUdp) {
    if (!j.is_object()) return std::nullopt;
    const auto address = j.find("address");
    const auto port = j.find("port");
    if (address == j.end() || !address->is_string() || port == j.end() || !port->is_number_integer())
        return std::nullopt;
    // The canonical text is what gets stored, so two spellings of one IPv6 address compare equal
    // when duplicates are looked for.
    const auto canonical = parseIpAddress(address->get<std::string>());
    // The range is checked on 64 bits, before narrowing to int. An unsigned value too large for
    // the signed type turns negative and fails the lower bound.
    const auto number = port->get<std::int64_t>();
    if (!canonical || number < 1 || number > 65535) return std::nullopt;
    bool udp = defaultUdp;
    // Without a protocol the caller's default holds: UDP for endpoints, TCP for probes. Any value
    // but the two strings, null included, refuses the item.
    if (const auto protocol = j.find("protocol"); protocol != j.end()) {
        if (*protocol == "udp")
            udp = true;
        else if (*protocol == "tcp")
            udp = false;
        else
            return std::nullopt;
    }
    return LeakGuard::Allowance::Target{*canonical, static_cast<int>(number), udp};
}

}  // namespace

// Null input is valid and gives an allowance with an owner and no items. On failure the text goes
// through `error`, which is written without a null check, so callers must pass a real string.
std::optional<LeakGuard::Allowance> LeakGuard::Allowance::parse(const json& j, uid_t owner, std::string* error) {
    Allowance a;
    a.owner = owner;
    if (j.is_null()) return a;
    if (!j.is_object()) return *error = "allow: must be an object", std::nullopt;
    // Shared by the three members. One that is absent or null counts as an empty list. The limit
    // applies to the array as sent, so repeated items use it up even though they are stored once.
    const auto list = [&](const char* key, std::size_t limit, const auto& take) {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_array() || it->size() > limit) {
            *error = std::string("allow.") + key + ": an array of at most " + std::to_string(limit);
            return false;
        }
        for (const auto& item : *it) {
            if (!take(item)) {
                *error = std::string("allow.") + key + ": an item is not valid";
                return false;
            }
        }
        return true;
    };
    // The chain stops at the first member that fails, so its error text is not overwritten by a
    // later one. The half-filled allowance is then discarded.
    const bool ok = list("endpoints", kMaxEndpoints,
                         [&](const json& item) {
                             auto t = parseTarget(item, true);
                             if (t && std::find(a.endpoints.begin(), a.endpoints.end(), *t) == a.endpoints.end())
                                 a.endpoints.push_back(*t);
                             // The result tells whether the item was valid, not whether it was
                             // added: a duplicate is accepted and simply not stored again.
                             return t.has_value();
                         }) &&
                    list("api", kMaxApi,
                         [&](const json& item) {
                             const auto address =
                                 item.is_string() ? parseIpAddress(item.get<std::string>()) : std::nullopt;
                             if (address && std::find(a.api.begin(), a.api.end(), *address) == a.api.end())
                                 a.api.push_back(*address);
                             return address.has_value();
                         }) &&
                    list("probes", kMaxProbes, [&](const json& item) {
                        auto t = parseTarget(item, false);
                        if (t && std::find(a.probes.begin(), a.probes.end(), *t) == a.probes.end())
                            a.probes.push_back(*t);
                        return t.has_value();
                    });
    if (!ok) return std::nullopt;
    return a;
}

// The owner is left out, since parse() takes it as a separate argument. The protocol is always
// written, so reading the items back does not depend on the differing defaults.
json LeakGuard::Allowance::toJson() const {
    const auto targets = [](const std::vector<Target>& list) {
        json out = json::array();
        for (const auto& t : list)
            out.push_back({{"address", t.address}, {"port", t.port}, {"protocol", t.udp ? "udp" : "tcp"}});
        return out;
    };
    return {{"endpoints", targets(endpoints)}, {"api", api}, {"probes", targets(probes)}};
}

std::vector<LeakGuard::LinkAddress> LeakGuard::linkAddresses() {
    std::vector<LinkAddress> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, so the plan opens no LAN range and the block is stricter
    // rather than looser.
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs() also reports interfaces that have no address or no netmask, with null
        // pointers in those fields.
        if (!a->ifa_addr || !a->ifa_netmask || !a->ifa_name) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const auto text = [family](const sockaddr* where) {
            const void* bytes = family == AF_INET
                                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(where)->sin_addr)
                                    : &reinterpret_cast<const sockaddr_in6*>(where)->sin6_addr;
            char out[INET6_ADDRSTRLEN] = {};
            return ::inet_ntop(family, bytes, out, sizeof out) ? std::string(out) : std::string();
        };
        // The flag has to be tested first: on Linux the peer address shares its storage with the
        // broadcast address, which an ordinary interface would deliver here instead.
        const sockaddr* where = (a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr ? a->ifa_dstaddr : a->ifa_addr;
        const auto* mask = family == AF_INET ? reinterpret_cast<const unsigned char*>(
                                                   &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr)
                                             : reinterpret_cast<const unsigned char*>(
                                                   &reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
        int prefix = 0;
        for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i) prefix += std::popcount(mask[i]);
        const std::string suffix = "/" + std::to_string(prefix);
        // If the address could not be turned into text, only the suffix is left, which parseCidr()
        // refuses, and the entry is skipped.
        auto cidr = parseCidr(text(where) + suffix);
        auto local = parseCidr(text(a->ifa_addr) + suffix);
        if (cidr && local) out.push_back({a->ifa_name, std::move(*cidr), std::move(*local)});
    }
    ::freeifaddrs(list);
    return out;
}

// Fills both families whatever `p` says about them; ruleset() decides which of the lists is used.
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
        // Networks are stored without host bits, so a wired and a wireless interface on the same
        // LAN add one entry between them.
        if (std::find(into.begin(), into.end(), address.network()) == into.end()) into.push_back(address.network());
    }
}

// Only builds text and touches nothing on the system. The order of the rules is the policy,
// because the first accept or drop that matches ends the chain. In the output chain the exceptions
// come first, then common(), the idle items, and rest(), which drops what is left.
QByteArray LeakGuard::ruleset(const Plan& p, bool replace) {
    const QByteArray t = QByteArray::fromStdString(p.table);
    const QByteArray dev = '"' + p.device.toUtf8() + '"';
    // All chains use the same named counter, so dropped() reads a single total. The leading space
    // lets this follow any match.
    const QByteArray drop = " counter name \"dropped\" drop\n";
    // LAN ranges of a family the tunnel does not carry stay closed with the
    // rest of that family.
    const std::vector<std::string> none;
    const auto& lan4 = p.v4 ? p.lan4 : none;
    const auto& lan6 = p.v6 ? p.lan6 : none;

    // What leaves by the device, and what may go to the link and the LAN; the
    // same for the machine's own packets and for those it forwards
    // (containers, virtual machines), whose DNS and other family go nowhere
    // either.
    const auto common = [&] {
        QByteArray c;
        // The family drops stand before the accept for the device, so a packet of a family the
        // tunnel does not carry is dropped even if routed into it.
        if (!p.v6) c += "    meta nfproto ipv6 ip6 daddr != { fe80::/10, ff02::/16 }" + drop;
        if (!p.v4) c += "    meta nfproto ipv4 ip daddr != 169.254.0.0/16" + drop;
        // This comes before the DNS drop in rest(), which is why DNS through the tunnel still
        // passes.
        c += "    oifname " + dev + " accept\n";
        return c;
    };
    const auto rest = [&] {
        QByteArray c = "    meta l4proto { tcp, udp } th dport { 53, 853 }" + drop;
        c += "    ip daddr 169.254.0.0/16 accept\n";
        c += "    ip6 daddr { fe80::/10, ff02::/16 } accept\n";
        if (!lan4.empty()) c += "    ip daddr @lan4 accept\n";
        if (!lan6.empty()) c += "    ip6 daddr @lan6 accept\n";
        // The chains have an accept policy, so this unconditional drop is what closes them.
        return c + "   " + drop + "  }\n";
    };
    // Used only while `p.idle` is set, since it reads the owner from there. Its rules are written
    // ahead of rest(), so an item on port 53 is matched before the general DNS drop.
    const auto allowed = [&](const Allowance::Target& target, bool udp) {
        const QByteArray address = QByteArray::fromStdString(target.address);
        QByteArray line = "    ";
        if (isDnsPort(target.port)) line += "meta skuid { 0, " + QByteArray::number(p.idle->owner) + " } ";
        line += (address.contains(':') ? "ip6 daddr " : "ip daddr ") + address;
        return line + (udp ? " udp" : " tcp") + " dport " + QByteArray::number(target.port) + " accept\n";
    };

    // Adding the table first makes the deletion valid whether or not one
    // exists; the three statements are one transaction.
    QByteArray s =
        replace ? "table inet " + t + " { }\ndelete table inet " + t + "\n" : "create table inet " + t + "\n";
    s += "table inet " + t + " {\n";
    s += "  counter dropped { }\n";
    // Declared under the same condition as the rule in rest() that refers to it, so no rule names
    // a missing set. The interval flag is needed for elements that are prefixes.
    if (!lan4.empty()) s += "  set lan4 { type ipv4_addr; flags interval; elements = { " + joined(lan4) + " } }\n";
    if (!lan6.empty()) s += "  set lan6 { type ipv6_addr; flags interval; elements = { " + joined(lan6) + " } }\n";
    s += "  chain output {\n    type filter hook output priority filter; policy accept;\n";
    s += "    oifname \"lo\" accept\n";
    // An idle plan has mark 0, and a rule accepting mark 0 would let out every unmarked packet.
    if (!p.idle) s += "    meta mark " + QByteArray::number(p.mark) + " accept\n";
    // DHCP and neighbour discovery stand before common(), whose family drops would otherwise stop
    // a lease renewal sent straight to the server's own address.
    s += "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n";
    s += "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
    s += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    s += common();
    if (p.idle) {
        for (const auto& e : p.idle->endpoints) s += allowed(e, e.udp);
        for (const auto& a : p.idle->api) s += allowed({a, 443, false}, false);
        for (const auto& probe : p.idle->probes) s += allowed(probe, probe.udp);
    }
    s += rest();
    s += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
    // Forwarded packets get none of the output chain's exceptions: no mark, no DHCP, no idle
    // items.
    s += common() + rest();
    if (!p.ownAddresses.empty()) {
        s += "  chain prerouting {\n    type filter hook prerouting priority raw; policy accept;\n";
        for (const auto& a : p.ownAddresses) {
            // The source test spares the machine's own packets to its tunnel address: they arrive
            // on loopback, not on the device, but carry a local source.
            s += "    iifname != " + dev + (a.family == AF_INET ? " ip" : " ip6") + " daddr " +
                 QByteArray::fromStdString(a.address) + " fib saddr type != local" + drop;
        }
        s += "  }\n";
    }
    return s + "}\n";
}

std::optional<QString> LeakGuard::install(const QString& device, int mark, const TunnelSettings& settings, json& record,
                                          const std::function<void(const json&)>& persist, bool replacing) {
    QElapsedTimer clock;
    clock.start();
    const Plan p = plan(device, mark, settings);
    // The name stays in the record even if the install fails. That does no harm, because undo()
    // accepts a table that is not there.
    record["leakGuard"] = p.table;
    persist(record);
    auto r = nft(ruleset(p, replacing));
    // A table that was not known of (left by a run that could not remove it).
    if (!r.ok() && !replacing) r = nft(ruleset(p, true));
    if (!r.ok()) return "leak protection: " + QString::fromUtf8(r.errorOutput).trimmed();
    qInfo().noquote() << "leak protection on: table inet" << QString::fromStdString(p.table) << "in"
                      << QString::number(double(clock.nsecsElapsed()) / 1e6, 'f', 1) << "ms";
    return std::nullopt;
}

// Relies on the default `replace`, so it works with or without an earlier table. No record is
// written; remove() finds the table again from the device name.
std::optional<QString> LeakGuard::installIdle(const QString& device, const Allowance& allowance) {
    QElapsedTimer clock;
    clock.start();
    const Plan p = idlePlan(device, allowance);
    const auto r = nft(ruleset(p));
    if (!r.ok()) return "leak protection: " + QString::fromUtf8(r.errorOutput).trimmed();
    qInfo().noquote() << "blocking while no tunnel is up: table inet" << QString::fromStdString(p.table) << "in"
                      << QString::number(double(clock.nsecsElapsed()) / 1e6, 'f', 1) << "ms";
    return std::nullopt;
}

void LeakGuard::remove(const QString& device) {
    // Going through a record gives this path the same name check and the same tolerance of a
    // missing table as undo().
    undo(json{{"leakGuard", tableName(device)}});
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

// An empty result means the count could not be read, which is different from a count of zero.
std::optional<std::uint64_t> LeakGuard::dropped(const json& record) {
    const auto table = tableIn(record);
    if (!table) return std::nullopt;
    const auto r =
        runCommand(findTool("nft"), {"-j", "list", "counter", "inet", QString::fromStdString(*table), "dropped"});
    if (!r.ok()) return std::nullopt;
    // With exceptions turned off, text that is not JSON yields a discarded value, which the object
    // test below refuses.
    const json j = json::parse(r.output.toStdString(), nullptr, false);
    if (!j.is_object() || !j.contains("nftables") || !j["nftables"].is_array()) return std::nullopt;
    // The array also holds a metadata entry, so the counter is searched for rather than taken by
    // position.
    for (const auto& item : j["nftables"]) {
        if (item.is_object() && item.contains("counter") && item["counter"].is_object())
            return item["counter"].value("packets", std::uint64_t{0});
    }
    return std::nullopt;
}

}  // namespace koruvpn::tunneld
