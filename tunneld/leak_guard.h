#pragma once

#include "tunneld/protocol.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace koruvpn::tunneld {

// The block that keeps a full tunnel's traffic from leaving any other way: an
// nftables table of its own, created and removed whole, that lets out only the
// tunnel device, the device's own marked packets, loopback, DHCP, neighbour
// discovery, link-local and the LAN's on-link ranges (never DNS), and counts
// everything it drops. Packets for the tunnel's addresses that arrive on any
// other interface are dropped too.
class LeakGuard {
public:
    // What the block lets out while no full tunnel is up, so that the client
    // can still sign in, fetch a configuration, probe and connect: its
    // WireGuard endpoints, the service API's addresses (TCP 443) and the
    // reachability probes' targets. Literal addresses only: no name is ever
    // looked up for it.
    struct Allowance {
        struct Target {
            std::string address;
            int port = 0;
            bool udp = false;
            bool operator==(const Target&) const = default;
        };
        std::vector<Target> endpoints;
        std::vector<std::string> api;
        std::vector<Target> probes;
        // Whose client named them. An item on a DNS port (53, 853) is only
        // for that user's and root's sockets, so that it is no way out for
        // other programs' DNS.
        uid_t owner = 0;
        bool operator==(const Allowance&) const = default;

        static constexpr std::size_t kMaxEndpoints = 16, kMaxApi = 8, kMaxProbes = 8;
        // Checks the request member; errors name the member, never a value.
        static std::optional<Allowance> parse(const nlohmann::json& j, uid_t owner, std::string* error);
        nlohmann::json toJson() const;
    };

    struct Plan {
        std::string table;
        QString device;
        int mark = 0;
        bool v4 = false, v6 = false;  // families the tunnel carries by default
        std::vector<Cidr> ownAddresses;
        std::vector<std::string> lan4, lan6;  // on-link networks, when taken
        // Set for the block while no full tunnel is up: both families' LAN
        // stays open (without DNS), the device is only named (a split tunnel
        // may run), and these items are let out besides.
        std::optional<Allowance> idle;
    };

    // Split configurations only send their ranges through the tunnel; the rest
    // of the machine's traffic is theirs to route, so they get no block. Ranges
    // that cover a whole family together count as its default route.
    static bool wanted(const TunnelSettings& settings);

    // The block for `settings` on `device`, with the on-link ranges of every
    // other interface as they are now: a range added later stays blocked.
    static Plan plan(const QString& device, int mark, const TunnelSettings& settings);
    // The block while no full tunnel is up.
    static Plan idlePlan(const QString& device, const Allowance& allowance);
    // One address of an interface with its prefix; for a point-to-point link
    // the peer's, which is what that link reaches. `local` is the interface's
    // own address (the same as `address` but on such a link).
    struct LinkAddress {
        std::string interfaceName;
        Cidr address;
        Cidr local;
    };
    static std::vector<LinkAddress> linkAddresses();
    // The on-link networks of `addresses` but `device`'s, loopback and
    // link-local (which is open anyway).
    static void takeOnLinkRanges(const std::vector<LinkAddress>& addresses, const QString& device, Plan& plan);

    // The nft script that puts the whole table in place in one transaction.
    // `replace`: a table of that name is replaced within it (going from one
    // block to the next leaves no moment without either); otherwise the
    // script fails on one, and costs the kernel less (no table to retire).
    static QByteArray ruleset(const Plan& plan, bool replace = true);

    // Plans and makes the block. Its name is entered in `record` and handed
    // to `persist` before the table is made, so a crash in between leaves a
    // name for the next start to remove. Returns an error text on failure.
    // `replacing`: a block is in place already (the one while no tunnel is up).
    static std::optional<QString> install(const QString& device, int mark, const TunnelSettings& settings,
                                          nlohmann::json& record,
                                          const std::function<void(const nlohmann::json&)>& persist,
                                          bool replacing = false);
    // Puts the block while no full tunnel is up in place of whatever table
    // `device` has.
    static std::optional<QString> installIdle(const QString& device, const Allowance& allowance);
    // Removes the table named in `record` (if any; a missing one is fine).
    // Its drop counter goes with it: read that first.
    static void undo(const nlohmann::json& record);
    // Removes `device`'s table, if there is one.
    static void remove(const QString& device);
    // Packets the table named in `record` has dropped so far.
    static std::optional<std::uint64_t> dropped(const nlohmann::json& record);

    static std::string tableName(const QString& device);
};

}  // namespace koruvpn::tunneld
