// Following the machine's network: losses, returns and changes of network
// type under a connected tunnel.
//
// The monitor is quick to report "no network" (a Wi-Fi roam, a DHCP renewal)
// and sometimes wrong, so a loss is debounced and confirmed with a real
// reachability probe before the tunnel is torn down. A change of network
// under a connected tunnel first gets time for WireGuard to roam by itself.

#include <QStringList>
#include <algorithm>
#include <set>

#include "app/platform/connectivity.h"
#include "app/services/flag_guard.h"
#include "app/services/vpn_config_variants.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;

namespace {

// Time from the first report of no network to the check that may tear the tunnel down. A gap
// shorter than this costs nothing, because the next report with a network cancels the timer.
constexpr auto kLossDebounce = 3s;
// Time a connected tunnel gets on a new network before its handshake is judged. A handshake that
// is fresh by then avoids a rebuild.
constexpr auto kChangeGrace = 15s;

QString kindsText(const std::set<ConnectivityKind>& kinds) {
    QStringList names;
    for (auto k : kinds) names << connectivityKindName(k);
    return names.join(QLatin1Char(','));
}

// A tunnel rides on another network: a report whose only network is a VPN
// (our own tunnel left behind when the link under it went away) is no
// network at all.
bool carriesTraffic(const std::set<ConnectivityKind>& kinds) {
    // An empty set gives false as well, since any_of finds nothing in it.
    return std::any_of(kinds.begin(), kinds.end(), [](auto k) { return k != ConnectivityKind::vpn; });
}

// Reduces a raw report to the set the rest of the code compares, where an empty result means no
// network. For example, {none} and {vpn} both become {}, while {wifi, vpn} stays whole because
// wifi can carry the tunnel.
std::set<ConnectivityKind> networkKinds(const ConnectivityKinds& kinds) {
    std::set<ConnectivityKind> out;
    for (auto k : kinds)
        if (k != ConnectivityKind::none) out.insert(k);
    if (!carriesTraffic(out)) out.clear();
    return out;
}

bool hasNetwork(const ConnectivityKinds& kinds) {
    return !networkKinds(kinds).empty();
}

// Started without waiting; the identifier lands when the Wi-Fi query is done.
async::Task<> refreshNetworkId(VpnService* self) {
    // The ticket is taken before the wait, and the service is touched afterwards only if the
    // ticket still holds. Writing the identifier without that test could reach a service that is
    // gone.
    const UserIntent::Ticket alive = self->_intent.lifetime();
    const QString id = co_await self->_getCurrentNetworkId();
    if (alive) self->_currentNetworkId = id;
}

async::Task<ConnectivityKinds> currentKinds(Connectivity* connectivity) {
    // Without a monitor the answer is an empty list, which hasNetwork() reads as no network. In
    // the loss check that leaves the decision to the reachability probe.
    if (!connectivity) co_return ConnectivityKinds{};
    try {
        co_return co_await connectivity->checkConnectivity();
    } catch (...) {
        // No answer from the monitor is no evidence of a network.
    }
    co_return ConnectivityKinds{};
}

}  // namespace

void VpnService::startNetworkMonitoring() {
    // Stopping first makes a second start harmless: the earlier subscriptions and any pending
    // timer are dropped before new ones are made.
    _stopNetworkMonitoring();
    log(QStringLiteral("Starting network connectivity monitoring"));
    // Sleep is watched even when there is no connectivity monitor, so this has to come before the
    // early return.
    _startSleepMonitoring();
    if (!_facilities.connectivity) return;
    _connectivitySubscription = _facilities.connectivity->changes().subscribe(
        [this](const ConnectivityKinds& kinds) { _onConnectivityChanged(kinds); });
}

void VpnService::_stopNetworkMonitoring() {
    _connectivitySubscription.cancel();
    _sleepSubscription.cancel();
    // The timers go together with the subscriptions, or one armed by an earlier report could still
    // start a teardown or a rebuild after monitoring has ended.
    _networkLossTimer.cancel();
    _networkChangeTimer.cancel();
}

// Sorts a report into three cases: no network arms the loss timer, a new network under a connected
// tunnel arms the grace timer, and anything else cancels the grace timer and may announce a
// restored network.
void VpnService::_onConnectivityChanged(const ConnectivityKinds& kinds) {
    const std::set<ConnectivityKind> newKinds = networkKinds(kinds);
    const bool available = !newKinds.empty();
    // The monitor reports only changes: a report with a network that follows
    // one with a network is a different network.
    const bool typeChange = !newKinds.empty() && !_lastConnectivityTypes.empty();

    if (!available) {
        // Once a loss is confirmed, further reports of no network change nothing and must not
        // start another check.
        if (!_isNetworkAvailable) return;
        // The last known kinds are kept while the loss is unconfirmed. If wifi drops and returns
        // after 1s, the return therefore counts as a change, and a connected tunnel gets its 15s
        // grace and handshake check.
        _networkLossTimer = _scheduler.singleShot(kLossDebounce, [this] { (void)_verifyNetworkLostAndTeardown(); });
        log(QStringLiteral("📡 Network reported unavailable — debouncing 3s before teardown"));
        return;
    }

    _networkLossTimer.cancel();
    const auto previous = _lastConnectivityTypes;
    // Stored before the branches below, so the next report is compared with this one whichever way
    // this call ends.
    _lastConnectivityTypes = newKinds;

    if (typeChange && _state == VpnState::connected) {
        _networkChangeTimer = _scheduler.singleShot(kChangeGrace, [this] { (void)_onNetworkChangeTimerExpired(); });
        log(QStringLiteral("📡 Network type reported changed: %1 → %2 — waiting %3s for WG self-recovery")
                .arg(kindsText(previous), kindsText(newKinds))
                .arg(std::chrono::duration_cast<std::chrono::seconds>(kChangeGrace).count()));
        (void)refreshNetworkId(this);
        return;
    }

    // Either the tunnel is not connected or no earlier network is on record, so a rebuild left
    // over from a previous change no longer applies.
    _networkChangeTimer.cancel();
    if (_currentNetworkId == QLatin1String("unknown")) (void)refreshNetworkId(this);
    // A confirmed loss clears this flag and the last kinds together. The first report with a
    // network after it is therefore not taken for a type change and does reach this branch.
    if (!_isNetworkAvailable) {
        _isNetworkAvailable = true;
        _onNetworkRestored();
    }
}

async::Task<> VpnService::_onNetworkChangeTimerExpired() try {
    const UserIntent::Ticket alive = _intent.ticket();
    // The tunnel may have been closed or may already be reconnecting by the time the grace is
    // over, and then there is nothing to judge.
    if (_state != VpnState::connected) co_return;
    // The statistics are polled before the handshake is judged, so that the decision does not rest
    // on figures from before the change.
    co_await alive(_pollNativeStats());
    if (_isHandshakeFresh()) {
        log(QStringLiteral("📡 Network type changed but handshake still fresh — WG recovered on its own"));
        co_return;
    }
    log(QStringLiteral("📡 Network type changed + handshake stale — reconnecting tunnel"));
    (void)refreshNetworkId(this);
    co_await _handleNetworkSwitchReconnect();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Asks the monitor, then the real network, then the monitor again, and any sign of a network keeps
// the tunnel. Cancelling the loss timer does not stop this check once it has begun, which is why
// it has to look again itself.
async::Task<> VpnService::_verifyNetworkLostAndTeardown() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    // (Each await is its own statement: awaiting inside a condition's call
    // arguments is fragile with the compiler in use.)
    const ConnectivityKinds now = co_await alive(currentKinds(_facilities.connectivity));
    if (hasNetwork(now)) {
        log(QStringLiteral("📡 Network recovered during debounce — keeping tunnel"));
        co_return;
    }
    const bool reachable = co_await alive(_checkInternetConnectivity(2s));
    if (reachable) {
        log(QStringLiteral("📡 Real connectivity check passed despite plugin reporting none — keeping tunnel"));
        co_return;
    }
    // The probe can take several seconds; a network that came back meanwhile
    // must not cost the tunnel.
    const ConnectivityKinds after = co_await alive(currentKinds(_facilities.connectivity));
    if (hasNetwork(after)) {
        log(QStringLiteral("📡 Network recovered during debounce — keeping tunnel"));
        co_return;
    }
    // Both fields change before the loss is announced, and they must change together: the next
    // report with a network is recognised as a restoration by this pair.
    _isNetworkAvailable = false;
    _lastConnectivityTypes.clear();
    _onNetworkLost();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Listeners hear of the loss in every state, but the teardown is for a tunnel that is up or being
// set up.
void VpnService::_onNetworkLost() {
    log(QStringLiteral("📡 Network lost (airplane mode or no connectivity)"));
    _networkAvailabilityStream.add(false);
    if (_state != VpnState::connected && _state != VpnState::connecting && _state != VpnState::verifying) return;
    // Read before the state becomes disconnected below. A connection still being set up does not
    // ask to be restored.
    _reconnectOnRestore = _state == VpnState::connected;
    // A connect or recovery under way would go on verifying the tunnel torn
    // down here, and could call it connected: the loss ends them.
    _intent.supersede(QStringLiteral("the network was lost"));
    log(QStringLiteral("📡 Disconnecting VPN tunnel due to network loss"));
    // The periodic checks stop before the teardown, so they do not count failures against a tunnel
    // that is being removed on purpose.
    _stopInternalHealthCheck();
    _stopStatsPolling();
    _healthFailCount = 0;
    (void)_teardownTunnel();
    _config.reset();
    _setState(VpnState::disconnected);
}

// Starts no connection itself. It publishes the return on the stream, and the reconnect flag
// decides no more than whether the second message is logged, then is cleared so one loss is
// reported once.
void VpnService::_onNetworkRestored() {
    log(QStringLiteral("📡 Network restored"));
    _networkAvailabilityStream.add(true);
    if (_reconnectOnRestore) {
        _reconnectOnRestore = false;
        log(QStringLiteral("📡 Network back — auto-reconnect will be triggered by provider"));
    }
}

// Rebuilds the tunnel in up to four attempts: the current configuration over IPv6, the same one as
// it stands, then a newly requested one in the same two ways. The first success sets done and
// skips the rest.
async::Task<> VpnService::_handleNetworkSwitchReconnect() try {
    // The flags keep two rebuilds from running over each other, and without a configuration there
    // is nothing to rebuild from.
    if (_isSwitching || _isRecovering || !_config) co_return;
    // Cleared on every way out: a switch stopped by the user must not keep
    // the health checks and the state holder's reactions switched off.
    const FlagGuard switching(_isSwitching, _intent);
    const FlagGuard recovering(_isRecovering, _intent);
    const UserIntent::Flow alive(_intent, QStringLiteral("Network switch reconnect"));
    // A copy, because _config is overwritten during the attempts while the original is still
    // needed for the second attempt and for the server identifier.
    const VpnConfig s = *_config;

    log(QStringLiteral("🔄 Network switch — tearing down and reconnecting tunnel..."));
    _healthFailCount = 0;
    // The old tunnel's last handshake must not make the new one look alive.
    _lastHandshakeEpochSeconds = 0;

    try {
        co_await alive(_teardownTunnel());
        _setState(VpnState::connecting);
        co_await alive(async::sleep(_scheduler, 1s));

        _config = s;
        // Asked once the old tunnel is down, so the answer describes the new network. It is reused
        // for a fresh configuration below.
        const bool ipv6 = co_await alive(_hasGlobalIpv6());
        log(QStringLiteral("📡 Network switch — IPv6 support on new network: %1")
                .arg(ipv6 ? QStringLiteral("yes") : QStringLiteral("no")));

        bool done = false;
        if (isPlainUdp(s) && ipv6 && !s.serverIpv6().isEmpty()) {
            log(QStringLiteral("📡 [1/2] Network switch — trying UDP IPv6 first: %1...")
                    .arg(VpnConfig::formatEndpoint(s.serverIpv6(), s.serverPort())));
            const VpnConfig c6 = udpTo(s, s.serverIpv6());
            _config = c6;
            // The fallback is skipped because the code below makes the next attempt itself once
            // this one has used up its 12s.
            const VpnAttemptOptions options8{.timeout = 12s, .skipFallback = true};
            const bool passed8 = co_await alive(_attemptConnection(c6, options8));
            if (passed8) {
                _markConnected();
                log(QStringLiteral("✅ Reconnected after network switch (UDP IPv6)"));
                done = true;
            } else {
                log(QStringLiteral("⚠️ Network switch UDP IPv6 failed — trying IPv4..."));
                co_await alive(_teardownWithWait());
                co_await alive(async::sleep(_scheduler, 200ms));
            }
        }

        if (!done) {
            const bool ok = co_await alive(_attemptConnection(s));
            if (ok) {
                _markConnected();
                log(QStringLiteral("✅ Reconnected after network switch"));
                done = true;
            }
        }

        if (!done) {
            log(QStringLiteral("⚠️ Network switch reconnect failed — requesting new config..."));
            co_await alive(_teardownTunnel());
            _setState(VpnState::disconnected);
            co_await alive(async::sleep(_scheduler, 800ms));

            if (_onRequestNewConfig) {
                std::optional<VpnConfig> fresh;
                try {
                    // The callback is copied so that replacing the member while the request is
                    // waiting cannot destroy the function being run.
                    auto request = _onRequestNewConfig;
                    std::optional<QString> serverId;
                    // An empty identifier is passed as no value, so the request names no server
                    // instead of one with an empty name.
                    if (!s.serverId().isEmpty()) serverId = s.serverId();
                    fresh = co_await alive(request(serverId));
                } catch (const std::exception&) {
                    log(QStringLiteral("✗ Network switch — failed to get new config: ") +
                        _errorText(std::current_exception()));
                    // A failed request is treated like one that returned nothing: both go on to
                    // the final failure below.
                    fresh.reset();
                }
                if (fresh) {
                    const VpnConfig f = *fresh;
                    if (isPlainUdp(f) && ipv6 && !f.serverIpv6().isEmpty()) {
                        log(QStringLiteral("📡 [1/2] Network switch new config — trying UDP IPv6: %1...")
                                .arg(VpnConfig::formatEndpoint(f.serverIpv6(), f.serverPort())));
                        const VpnConfig c6 = udpTo(f, f.serverIpv6());
                        _config = c6;
                        // The holder is told before the attempt, so it may hear twice: first the
                        // IPv6 variant, then the plain configuration if that variant fails.
                        if (_onConfigUpdated) {
                            auto updated = _onConfigUpdated;
                            updated(c6);
                        }
                        const VpnAttemptOptions options9{.timeout = 12s, .skipFallback = true};
                        const bool passed9 = co_await alive(_attemptConnection(c6, options9));
                        if (passed9) {
                            _markConnected();
                            log(QStringLiteral("✅ Reconnected with new config after network switch (UDP IPv6)"));
                            done = true;
                        } else {
                            log(QStringLiteral("⚠️ New config UDP IPv6 failed — trying IPv4..."));
                            co_await alive(_teardownWithWait());
                            co_await alive(async::sleep(_scheduler, 200ms));
                        }
                    }
                    if (!done) {
                        _config = f;
                        if (_onConfigUpdated) {
                            auto updated = _onConfigUpdated;
                            updated(f);
                        }
                        co_await alive(async::sleep(_scheduler, 1s));
                        const bool passed10 = co_await alive(_attemptConnection(f));
                        if (passed10) {
                            _markConnected();
                            log(QStringLiteral("✅ Reconnected with new config after network switch"));
                            done = true;
                        }
                    }
                }
            }
        }

        if (!done) {
            log(QStringLiteral("🔴 Network switch reconnect failed completely"));
            co_await alive(_teardownTunnel());
            _setState(VpnState::error);
            // The error state stands for 2s before it gives way to disconnected. If the flow is
            // stopped in that time, the cleanup below does not run.
            co_await alive(async::sleep(_scheduler, 2s));
            _resetStats();
            _config.reset();
            _setState(VpnState::disconnected);
        }
    } catch (const std::exception&) {
        log(QStringLiteral("✗ Network switch reconnect error: ") + _errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}
