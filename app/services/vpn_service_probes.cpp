// The engine's small probes of the machine's own network. None of them
// throws; each answers a safe "no" and logs why.

#include <array>

#include "app/platform/client_settings.h"
#include "app/platform/net_probe.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;

async::Task<bool> VpnService::checkInternetConnectivity(Duration timeout) {
    co_return co_await _checkInternetConnectivity(timeout);
}

// One successful connection to port 80 on any resolver is enough. Otherwise the first resolver
// must accept port 53 and a name lookup must also give an address. The timeout applies to each
// step: with two resolvers and 2s, a failing check can take 2×2 + 2 + 2 = 8s.
async::Task<bool> VpnService::_checkInternetConnectivity(Duration timeout) try {
    const UserIntent::Ticket alive = _intent.lifetime();
    const ClientSettings& settings = *_facilities.settings;
    NetProbe& net = *_facilities.net;
    // Held by reference across the waits below, so the list must not be changed while a probe is
    // running.
    const QStringList& resolvers = settings.probeResolvers;
    for (const QString& resolver : resolvers) {
        try {
            co_await alive(net.tcpConnect(resolver, 80, timeout));
            co_return true;
        } catch (const std::exception&) {
        }
    }
    // Without resolvers there is nothing to probe, and first() below requires a list that is not
    // empty.
    if (resolvers.isEmpty()) co_return false;
    // Port 80 may be filtered on networks where DNS still gets through.
    try {
        co_await alive(net.tcpConnect(resolvers.first(), 53, timeout));
    } catch (const std::exception&) {
        co_return false;
    }
    try {
        const QList<QHostAddress> addresses = co_await alive(net.lookup(settings.probeWebHost, timeout));
        co_return !addresses.isEmpty() && !addresses.first().isNull();
    } catch (const std::exception&) {
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    // A stopped probe gives the same answer as an unreachable network, so a caller has to check
    // its own ticket before acting on false, as the loss check does.
    co_return false;
}

namespace {

// Interfaces whose addresses say nothing about the path to the internet.
constexpr std::array kVirtualInterfaceMarks{"teredo",  "6to4", "isatap", "wsl",  "hyper-v", "hyperv",   "vmware",
                                            "virtual", "veth", "docker", "vbox", "pseudo",  "loopback", "tunnel"};
// Address ranges that are local, documentation or transition relays.
constexpr std::array kNonGlobalPrefixes{
    "fe80:", "fec0:", "fc00:", "fd00:", "2001:0:", "2001:db8:", "2002:", "2003:", "::1"};

// A quick look at the interfaces without any traffic. Names and addresses are lowered first
// because both tables are in lower case: "vEthernet (WSL)" matches "veth" and is skipped, and
// "2001:DB8::1" matches "2001:db8:".
bool hasGlobalLookingAddress(const QList<NetInterface>& interfaces) {
    for (const NetInterface& iface : interfaces) {
        const QString name = iface.name.toLower();
        bool isVirtual = false;
        for (const char* mark : kVirtualInterfaceMarks)
            if (name.contains(QLatin1String(mark))) isVirtual = true;
        if (isVirtual) continue;
        for (const QString& raw : iface.addresses) {
            const QString address = raw.toLower();
            if (address == QLatin1String("::1")) continue;
            bool local = false;
            for (const char* prefix : kNonGlobalPrefixes)
                if (address.startsWith(QLatin1String(prefix))) local = true;
            if (local) continue;
            if (address.startsWith(QLatin1Char('2'))) return true;
        }
    }
    return false;
}

}  // namespace

// Decides whether an IPv6 attempt is worth making. A public-looking address is necessary but not
// sufficient: the API host must also have an IPv6 address and accept a connection on port 443. The
// two network steps have 2s each, so a no can take about 4s.
async::Task<bool> VpnService::_hasGlobalIpv6() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    QList<NetInterface> interfaces;
    try {
        interfaces = _facilities.net->interfaces();
    } catch (...) {
        log(QStringLiteral("⚠️ Failed to check IPv6 support: ") + _errorText(std::current_exception()));
        co_return false;
    }
    // Spares a machine without a suitable address the lookup and the connection, and their
    // timeouts.
    if (!hasGlobalLookingAddress(interfaces)) co_return false;

    const QString apiHost = _facilities.settings->apiHostName();
    try {
        const QList<QHostAddress> addresses = co_await alive(_facilities.net->lookupIpv6(apiHost, 2s));
        if (addresses.isEmpty()) {
            log(QStringLiteral("📶 IPv6: no AAAA records for %1 — skipping IPv6").arg(apiHost));
            co_return false;
        }
        // The first address alone is tried. If it refuses or times out, the answer is no, even if
        // the lookup returned others.
        const QString address = addresses.first().toString();
        co_await alive(_facilities.net->tcpConnect(address, 443, 2s));
        log(QStringLiteral("📶 IPv6: real connectivity confirmed via %1 (%2)").arg(apiHost, address));
        co_return true;
    } catch (const std::exception&) {
        log(QStringLiteral("📶 IPv6: interface has public address but real connectivity test failed — skipping IPv6 "
                           "phase (%1)")
                .arg(_errorText(std::current_exception())));
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Builds the text by which two networks are told apart, for example after sleep. Wi-Fi is tested
// first, so a machine on both wifi and ethernet is identified by its Wi-Fi network.
async::Task<QString> VpnService::_getCurrentNetworkId() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    try {
        const ConnectivityKinds kinds = co_await alive(_facilities.connectivity->checkConnectivity());
        if (kinds.contains(ConnectivityKind::wifi)) {
            const std::optional<QString> name = co_await alive(_facilities.wifi->wifiName());
            // The placeholder is not a network name. Accepting it would give different networks
            // the same identifier, and a move between them would go unnoticed.
            if (name && !name->isEmpty() && *name != QLatin1String("<unknown ssid>"))
                co_return QStringLiteral("wifi:") + *name;
            // The BSSID belongs to an access point and not to the network as a whole, so it is
            // used when no name can be had.
            const std::optional<QString> bssid = co_await alive(_facilities.wifi->wifiBssid());
            if (bssid && !bssid->isEmpty()) co_return QStringLiteral("wifi:") + *bssid;
            co_return QStringLiteral("wifi:unknown");
        }
        if (kinds.contains(ConnectivityKind::mobile)) co_return QStringLiteral("mobile");
        if (kinds.contains(ConnectivityKind::ethernet)) co_return QStringLiteral("ethernet");
        co_return QStringLiteral("other");
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Failed to get network ID: ") + _errorText(std::current_exception()));
    }
    // Reached when a query failed. _onConnectivityChanged compares with exactly this text to
    // decide whether to ask again, so the two must stay the same; "wifi:unknown" does not trigger
    // that.
    co_return QStringLiteral("unknown");
} catch (const UserIntent::Stopped&) {
    co_return QString();
}
