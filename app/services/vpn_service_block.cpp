// The block koruvpn-tunneld keeps while the user wants a full tunnel: told
// when the wish starts (with what the block must let out so that the engine
// can still bring a tunnel back) and when it ends.

#include <QHostAddress>

#include "app/platform/client_settings.h"
#include "app/platform/host_address_book.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;
using channels::Value;
using channels::ValueList;
using channels::ValueMap;

namespace {

// Whether the ranges send a whole family through the tunnel: the default
// route, or the two halves that together are one.
bool isFullTunnel(const QStringList& allowedIPs) {
    const auto has = [&](const char* range) { return allowedIPs.contains(QLatin1String(range)); };
    return has("0.0.0.0/0") || has("::/0") || (has("0.0.0.0/1") && has("128.0.0.0/1")) ||
           (has("::/1") && has("8000::/1"));
}

// The literal address in `host` ("[v6]" or plain), or empty.
QString literal(QString host) {
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    return address.isNull() ? QString() : address.toString();
}

void addTarget(ValueList& list, const QString& host, int port, bool udp) {
    const QString address = literal(host);
    if (address.isEmpty() || port <= 0 || port > 65535) return;
    ValueMap m;
    m[Value("address")] = Value(address.toStdString());
    m[Value("port")] = Value(std::int64_t(port));
    m[Value("protocol")] = Value(udp ? "udp" : "tcp");
    const Value item(std::move(m));
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

void VpnService::_holdBlock(const VpnConfig& config) {
    if (!isFullTunnel(config.allowedIPs())) {
        releaseBlock();
        return;
    }
    ValueList endpoints;
    for (const QString& host : {config.serverIp(), config.serverIpv6(), config.serverHost()}) {
        for (int port : _endpointPorts(config)) addTarget(endpoints, host, port, true);
        if (config.useTcp())
            addTarget(endpoints, host, config.tcpPort() > 0 ? config.tcpPort() : config.serverPort(), false);
    }
    if (config.useWs()) addTarget(endpoints, config.wsHost(), config.wsPort(), false);

    const ClientSettings& settings = *_facilities.settings;
    ValueList probes;
    for (const QString& resolver : settings.probeResolvers) addTarget(probes, resolver, 80, false);
    if (!settings.probeResolvers.isEmpty()) addTarget(probes, settings.probeResolvers.first(), 53, false);

    // The service API by the addresses its name had while it could still be
    // looked up: no lookup gets out while the block holds.
    ValueList api;
    QStringList apiAddresses;
    if (const QString l = literal(settings.apiHostName()); !l.isEmpty()) apiAddresses << l;
    for (const QHostAddress& a : HostAddressBook::addresses(settings.apiHostName())) apiAddresses << a.toString();
    for (const QString& a : apiAddresses) {
        const Value item(a.toStdString());
        if (std::find(api.begin(), api.end(), item) == api.end() && api.size() < 8) api.push_back(item);
    }
    if (endpoints.size() > 16) endpoints.resize(16);
    if (probes.size() > 8) probes.resize(8);

    ValueMap arguments;
    arguments[Value("endpoints")] = Value(std::move(endpoints));
    arguments[Value("probes")] = Value(std::move(probes));
    arguments[Value("api")] = Value(std::move(api));
    if (!_blockHeld) log(QStringLiteral("🔒 Internet blocked outside the tunnel until Disconnect"));
    _blockHeld = true;
    _blockMayBeLeftOver = false;
    (void)_sendIgnoringErrors("holdBlock", Value(std::move(arguments)));
}

void VpnService::releaseBlock() {
    _blockMayBeLeftOver = false;
    if (!_blockHeld) return;
    _blockHeld = false;
    log(QStringLiteral("🔓 Block lifted — traffic may leave outside the tunnel"));
    (void)_sendIgnoringErrors("releaseBlock");
}

async::Task<std::optional<bool>> VpnService::lockdown(std::optional<bool> enable) try {
    const UserIntent::Ticket alive = _intent.lifetime();
    ValueMap arguments;
    if (enable) arguments[Value("enabled")] = Value(*enable);
    try {
        const auto reply = co_await alive(
            async::withTimeout(_scheduler, _channel.invokeMethod("lockdown", Value(std::move(arguments))), 10s));
        if (!reply) co_return std::nullopt;
        if (const auto* b = reply->getIf<bool>()) {
            if (enable) log(*b ? QStringLiteral("🔒 Lockdown on") : QStringLiteral("🔓 Lockdown off"));
            co_return *b;
        }
    } catch (const std::exception&) {
        // Reading it is quiet: a service without a lockdown is not a fault.
        if (enable) log(QStringLiteral("⚠️ Lockdown: ") + _errorText(std::current_exception()));
    }
    co_return std::nullopt;
} catch (const UserIntent::Stopped&) {
    co_return std::nullopt;
}
