#pragma once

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

    // Undoes everything in `record` (also one left behind by a crash).
    // Failures are logged and skipped so the rest still goes.
    static void undo(const nlohmann::json& record);

private:
    std::optional<QString> _applyDns(const TunnelSettings& settings, nlohmann::json& record,
                                     const Persist& persist);
    QString _if;
    DnsMode _dns;
};

}  // namespace koruvpn::tunneld
