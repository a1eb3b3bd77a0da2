#pragma once

#include "tunneld/protocol.h"

#include <QString>

#include <nlohmann/json.hpp>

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
    struct Plan {
        std::string table;
        QString device;
        int mark = 0;
        bool v4 = false, v6 = false;  // families the tunnel carries by default
        std::vector<Cidr> ownAddresses;
        std::vector<std::string> lan4, lan6;  // on-link networks, when taken
    };

    // Split configurations only send their ranges through the tunnel; the rest
    // of the machine's traffic is theirs to route, so they get no block.
    static bool wanted(const TunnelSettings& settings);

    // The block for `settings` on `device`, with the on-link ranges of every
    // other interface as they are now: a range added later stays blocked.
    static Plan plan(const QString& device, int mark, const TunnelSettings& settings);
    // One address of an interface with its prefix; for a point-to-point link
    // the peer's, which is what that link reaches.
    struct LinkAddress {
        std::string interfaceName;
        Cidr address;
    };
    static std::vector<LinkAddress> linkAddresses();
    // The on-link networks of `addresses` but `device`'s, loopback and
    // link-local (which is open anyway).
    static void takeOnLinkRanges(const std::vector<LinkAddress>& addresses, const QString& device, Plan& plan);

    // The nft script that makes the whole table in one transaction; it fails
    // on a table of the same name rather than adding to it.
    static QByteArray ruleset(const Plan& plan);

    // Plans and makes the block. Its name is entered in `record` and handed
    // to `persist` before the table is made, so a crash in between leaves a
    // name for the next start to remove. Returns an error text on failure.
    static std::optional<QString> install(const QString& device, int mark, const TunnelSettings& settings,
                                          nlohmann::json& record,
                                          const std::function<void(const nlohmann::json&)>& persist);
    // Removes the table named in `record` (if any; a missing one is fine).
    // Its drop counter goes with it: read that first.
    static void undo(const nlohmann::json& record);
    // Packets the table named in `record` has dropped so far.
    static std::optional<std::uint64_t> dropped(const nlohmann::json& record);

    static std::string tableName(const QString& device);
};

}  // namespace koruvpn::tunneld
