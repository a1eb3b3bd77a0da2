#pragma once

#include "tunneld/leak_guard.h"
#include "tunneld/protocol.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace koruvpn::tunneld {

// How resolver settings are installed for a tunnel.
struct DnsMode {
    enum Kind { Resolved, Resolvconf, File, None } kind = None;
    QString path;  // for File
    // Where the resolvers in use show (for Resolvconf and Resolved): the
    // file the resolver tool writes, watched while a tunnel is up.
    QString shown;
    static std::optional<DnsMode> parse(const QString& text);  // "auto" picks one
    QString describe() const;
};

// Applies the addresses, MTU, routes, policy rules and DNS of a tunnel to the
// current network namespace and undoes them again. Every change is entered in
// a JSON record that is handed to `persist` before the change is made, so a
// crash at any point leaves a record from which everything can be undone.
class HostNetwork {
public:
    using Persist = std::function<void(const nlohmann::json& record)>;

    HostNetwork(QString interfaceName, DnsMode dns) : _if(std::move(interfaceName)), _dns(std::move(dns)) {}

    // A policy table (and fwmark) number that no route uses yet.
    int pickTable() const;

    // Returns an error text on failure; what was applied stays in `record`.
    std::optional<QString> apply(const TunnelSettings& settings, int table, nlohmann::json& record,
                                 const Persist& persist);

    // The file that shows whether the tunnel's DNS in `record` still holds,
    // when there is one to watch.
    std::optional<QString> dnsShownIn(const nlohmann::json& record) const;
    // Whether the resolvers in use are still the tunnel's.
    bool dnsInPlace(const TunnelSettings& settings, const nlohmann::json& record) const;
    // Installs the tunnel's DNS again after another program undid it; what
    // that program wrote is what the tunnel's end restores.
    void reapplyDns(const TunnelSettings& settings, nlohmann::json& record, const Persist& persist) const;

    // The first of `addresses` that is taken already: an address of another
    // interface than `device`, or one on the link of such an interface. The
    // kernel answers for every local address before any rule is consulted,
    // so a tunnel with such an address would draw to itself the connections
    // every user of the machine makes to that host (the LAN's router, say).
    // The text names the address and the interface.
    static std::optional<std::string> takenAddress(const std::vector<Cidr>& addresses,
                                                   const std::vector<LeakGuard::LinkAddress>& links,
                                                   const QString& device);

    // Undoes everything in `record` (also one left behind by a crash).
    // Failures are logged and skipped so the rest still goes.
    static void undo(const nlohmann::json& record);

private:
    std::optional<QString> _applyDns(const TunnelSettings& settings, nlohmann::json& record, const Persist& persist);
    // The resolver tools' step of the resolvconf and resolved modes.
    std::optional<QString> _runDnsTool(const TunnelSettings& settings) const;
    QString _if;
    DnsMode _dns;
};

}  // namespace koruvpn::tunneld
