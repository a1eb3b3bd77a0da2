// The connect sequence: entry checks, clean-up of a leftover tunnel, the
// network survey, up to three transports within one budget, and the failure
// clean-up that always hands the machine its own network back.

#include "app/platform/preferences.h"
#include "app/services/vpn_config_variants.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;

namespace {
constexpr qint64 kUdpFailValidMs = 86'400'000;  // 24 h
// No timer enforces this; connect() compares it with the time already used before it starts a
// phase, and the TCP timeout is cut to fit inside it.
constexpr auto kBudget = 60s;
constexpr auto kUdpWindow = 12s;
const QString kUdpFailCacheKey = QStringLiteral("udp_fail_cache");

// The copy, not the caller's config, becomes _config during the TCP phase, so the original port
// and mode stay available in the caller's config.
VpnConfig tcp443(const VpnConfig& config) {
    VpnConfig::Changes changes;
    changes.tcpPort = 443;
    changes.useTcp = true;
    return config.copyWith(changes);
}

// Both UDP phases share these limits. connect() moves on to the next transport itself when one of
// them fails, hence no fallback inside the attempt.
VpnAttemptOptions udpAttempt() {
    VpnAttemptOptions o;
    o.timeout = kUdpWindow;
    o.skipFallback = true;
    return o;
}
}  // namespace

// The counter belongs to the connect() call and goes up once per phase started, so the message
// appears at most once per connect, whichever transport happens to run first.
void VpnService::_prePhase(const QString& phaseName, bool isFirstConnect, int& counter) {
    (void)phaseName;
    ++counter;
    if (isFirstConnect && counter == 1)
        log(QStringLiteral("⚡ First connect phase 1 — skipping preCleanup (speed priority)"));
}

// Returns true only when a transport came up; a refused, superseded or failed connect all give
// false. The parameters are taken by value because a coroutine outlives the caller's expression,
// and references could dangle after the first suspension.
async::Task<bool> VpnService::connect(VpnConfig config, ConnectOptions options) try {
    if (_state == VpnState::connecting || _state == VpnState::verifying || _state == VpnState::authPending) {
        log(QStringLiteral("⚠️ connect() called while already in %1 — ignored").arg(toString(_state)));
        co_return false;
    }
    // Refused without a log line. The error state is not turned away here or above: it goes on to
    // the leftover clean-up below.
    if (_state == VpnState::connected || _state == VpnState::disconnecting) co_return false;
    // A caller that passes an intent acts for an existing wish. If that wish has ended meanwhile,
    // leave before any state is touched.
    if (options.intent && !options.intent->valid()) co_return false;
    // A leftover recovery or network-switch reconnect must not run a second
    // attempt over the tunnel of this one.
    if (!options.intent) _intent.supersede(QStringLiteral("a new connect was requested"));
    // Created after the supersede call, which is meant to end older flows and not this one. Awaits
    // below go through alive, so a later Disconnect or new connect surfaces as Stopped and ends
    // the sequence at that point.
    const UserIntent::Flow alive(_intent, QStringLiteral("Connect"));

    const bool first = options.isFirstConnect;
    if (!first && _isTearingDown) {
        log(QStringLiteral("⏳ Previous teardown still in progress — waiting before new connect"));
        int waitedMs = 0;
        // Polls every 100 ms for at most 30 rounds. After 3 s the connect goes on even if the flag
        // is still set.
        while (_isTearingDown && waitedMs < 3000) {
            co_await alive(async::sleep(_scheduler, 100ms));
            waitedMs += 100;
        }
        log(QStringLiteral("⏳ Waited %1ms for previous teardown").arg(waitedMs));
    }

    if (!first && _state != VpnState::disconnected) {
        log(QStringLiteral("🧹 Pre-connect cleanup — tearing down any leftover tunnel..."));
        co_await alive(_sendDisconnect());
        co_await alive(async::sleep(_scheduler, 100ms));
        // A single quick look decides whether repairNetwork is needed. Its result is not checked
        // again: the connect continues after the 500 ms pause either way.
        const bool ok = co_await alive(_checkInternetConnectivity(1s));
        log(QStringLiteral("Restoring original network..."));
        if (ok) {
            log(QStringLiteral("Original network restored"));
        } else {
            log(QStringLiteral(
                "⚠️ Original network not restored after pre-connect cleanup — running repairNetwork"));
            co_await alive(_sendIgnoringErrors("repairNetwork"));
            co_await alive(async::sleep(_scheduler, 500ms));
        }
    } else if (first) {
        log(QStringLiteral("⚡ First connect — skipping pre-connect cleanup (speed priority)"));
    }

    _autoReconnectAttempts = 0;
    // Must be cleared before the phases: a fault left from an earlier connect would make the IPv4
    // and TCP phases be skipped without a try.
    _tunnelServiceFault.reset();
    _lastAttemptFailure = AttemptFailure::none;
    _maxAutoReconnect = options.maxAutoReconnect;
    // Kept beyond this call, because _handleEndpointFailure uses them for a later recovery;
    // without onRequestNewConfig it gives up instead of reconnecting.
    _onRequestNewConfig = std::move(options.onRequestNewConfig);
    _onConfigUpdated = std::move(options.onConfigUpdated);
    _config = config;
    _setState(VpnState::connecting);
    _holdBlock(config);
    // The clock starts after the teardown wait and pre-connect clean-up, which therefore cost no
    // budget; the network survey below does.
    const async::TimePoint budgetStart = _scheduler.now();
    auto elapsed = [&] { return _scheduler.now() - budgetStart; };
    auto remaining = [&] { return Duration(kBudget) - elapsed(); };

    bool isWifi = false;
    bool ipv6Usable = false;
    bool failed = false;
    try {
        const ConnectivityKinds kinds = co_await alive(_facilities.connectivity->checkConnectivity());
        isWifi = kinds.contains(ConnectivityKind::wifi);
        log(QStringLiteral("📶 Network: ") + (isWifi ? QStringLiteral("WiFi") : QStringLiteral("mobile data")));
        ipv6Usable = co_await alive(_hasGlobalIpv6());
        log(ipv6Usable ? QStringLiteral("📶 IPv6 support: yes (will try UDP IPv6 first)")
                       : QStringLiteral("📶 IPv6 support: no (skipping UDP IPv6, starting with IPv4)"));
        const QString networkId = co_await alive(_getCurrentNetworkId());
        // Set before the lookup below, since the cache key is built from network and server. A hit
        // is only logged and shortens or skips no phase.
        _currentNetworkId = networkId;
        co_await alive(_loadUdpFailCache());
        if (_hasUdpFailCache(config.serverId()))
            log(QStringLiteral("📋 UDP fail cache hit for %1 on %2 — still trying full %3s per phase")
                    .arg(config.serverId(), _currentNetworkId)
                    .arg(_wholeSeconds(kUdpWindow)));
    } catch (const std::exception&) {
        // Ending here would leave the engine in "connecting" and turn every
        // later connect away; clean up like any other failed connect.
        log(QStringLiteral("🔴 connect() exception: ") + _errorText(std::current_exception()));
        // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
        // clean-up runs after it. Stopped must not derive from std::exception, or this handler
        // would swallow it and a superseded connect would run the failure clean-up.
        failed = true;
    }
    if (failed) co_return co_await _connectFailureCleanup(budgetStart);

    const bool hasIpv6Phase = ipv6Usable && !config.serverIpv6().isEmpty();
    // Only for the "[k/total]" log text: WiFi with usable IPv6 gives 3, mobile data without it
    // gives 1. Phases dropped later for lack of time or a service fault are still counted.
    const int total = 1 + (isWifi ? 1 : 0) + (hasIpv6Phase ? 1 : 0);
    int k = 0;
    int prePhases = 0;
    auto notifyConfig = [this](const VpnConfig& c) {
        // Calls a copy, so a callback that leads to _onConfigUpdated being cleared does not
        // destroy the function while it runs.
        if (auto notify = _onConfigUpdated) notify(c);
    };

    try {
        // Needs strictly more than the 12 s window, so a phase that starts can use its window in
        // full.
        if (hasIpv6Phase && remaining() > kUdpWindow) {
            _prePhase(QStringLiteral("UDP IPv6 phase"), first, prePhases);
            ++k;
            log(QStringLiteral("📡 [%1/%2] UDP IPv6: %3...")
                    .arg(k)
                    .arg(total)
                    .arg(VpnConfig::formatEndpoint(config.serverIpv6(), config.serverPort())));
            const VpnConfig c = udpTo(config, config.serverIpv6());
            _resetStats();
            _setState(VpnState::connecting);
            _config = c;
            const bool passed4 = co_await alive(_attemptConnection(c, udpAttempt()));
            if (passed4) {
                log(QStringLiteral("✅ UDP IPv6 connected (%1s)").arg(_wholeSeconds(elapsed())));
                _config = c;
                notifyConfig(c);
                co_return true;
            }
            log(QStringLiteral("⚠️ UDP IPv6 failed (elapsed: %1s)").arg(_wholeSeconds(elapsed())));
            // The failed attempt may have left its tunnel on the host; it has to go before the
            // next transport is tried. This time counts against the budget.
            co_await alive(_teardownWithWait());
            co_await alive(async::sleep(_scheduler, 50ms));
        }

        // With a tunnel service fault another transport cannot help, so this phase and the TCP one
        // are skipped and control falls through to the failure clean-up.
        if (!_tunnelServiceFault && remaining() > kUdpWindow) {
            _prePhase(QStringLiteral("UDP IPv4 phase"), first, prePhases);
            ++k;
            const QString host = config.serverIp().isEmpty() ? config.serverHost() : config.serverIp();
            log(QStringLiteral("📡 [%1/%2] UDP IPv4: %3...")
                    .arg(k)
                    .arg(total)
                    .arg(VpnConfig::formatEndpoint(host, config.serverPort())));
            const VpnConfig c = udpTo(config, host);
            _resetStats();
            _setState(VpnState::connecting);
            _config = c;
            const bool passed5 = co_await alive(_attemptConnection(c, udpAttempt()));
            if (passed5) {
                log(QStringLiteral("✅ UDP IPv4 connected (%1s)").arg(_wholeSeconds(elapsed())));
                _config = c;
                notifyConfig(c);
                co_return true;
            }
            log(QStringLiteral("⚠️ UDP IPv4 failed (elapsed: %1s)").arg(_wholeSeconds(elapsed())));
            // A service fault says nothing about UDP on this network, so it must not be recorded.
            // An IPv6 failure alone leaves no record either.
            if (!_tunnelServiceFault) _recordUdpFail(config.serverId());
            co_await alive(_teardownWithWait());
            co_await alive(async::sleep(_scheduler, 50ms));
        }

        if (!_tunnelServiceFault && isWifi && remaining() >= 10s) {
            _prePhase(QStringLiteral("TCP 443 phase"), first, prePhases);
            ++k;
            log(QStringLiteral("📡 [%1/%2] TCP 443 direct: %3...")
                    .arg(k)
                    .arg(total)
                    .arg(VpnConfig::formatEndpoint(config.serverHost(), 443)));
            const VpnConfig c = tcp443(config);
            _resetStats();
            _setState(VpnState::connecting);
            _config = c;
            // Ends half a second before the budget does: after 26 s the attempt gets 33.5 s. The
            // check for 10 s remaining keeps this at about 9.5 s or more.
            const Duration timeout = Duration(59500ms) - elapsed();
            // Positional initialisation: it relies on timeout being declared before skipFallback.
            const VpnAttemptOptions tcpOptions{timeout, false};
            const bool passed6 = co_await alive(_attemptConnection(c, tcpOptions));
            if (passed6) {
                log(QStringLiteral("✅ TCP 443 direct connected (%1s)").arg(_wholeSeconds(elapsed())));
                notifyConfig(c);
                co_return true;
            }
            log(QStringLiteral("⚠️ TCP 443 direct failed (elapsed: %1s)").arg(_wholeSeconds(elapsed())));
        }
        log(QStringLiteral("✗ Connection failed after all attempts (total: %1s)").arg(_secondsWithMillis(elapsed())));
    } catch (const std::exception&) {
        log(QStringLiteral("🔴 connect() exception: ") + _errorText(std::current_exception()));
    }
    // Reached when the phases failed, were skipped or threw. A failed TCP attempt has no teardown
    // of its own above; the clean-up does it.
    co_return co_await _connectFailureCleanup(budgetStart);
} catch (const UserIntent::Stopped&) {
    // State is left as it stands, since whatever superseded this connect now decides it.
    co_return false;
}

async::Task<bool> VpnService::_connectFailureCleanup(async::TimePoint budgetStart) try {
    // Holds its own ticket, so a new connect, which the error state lets in, stops this clean-up
    // at its next await and keeps it from wiping the new _config.
    const UserIntent::Ticket alive = _intent.ticket();
    log(QStringLiteral("🧹 Final cleanup (total so far: %1s)...").arg(_wholeSeconds(_scheduler.now() - budgetStart)));
    _setState(VpnState::error);
    log(QStringLiteral("Restoring original network..."));
    co_await alive(_teardownTunnel());
    _stopStatsPolling();
    _resetStats();
    _config.reset();
    _onRequestNewConfig = nullptr;
    _onConfigUpdated = nullptr;

    bool ok = co_await alive(_checkInternetConnectivity(4s));
    if (!ok) {
        log(QStringLiteral("⚠️ Network still not working — running repairNetwork"));
        co_await alive(_sendIgnoringErrors("repairNetwork"));
        // The repair is sent once; these rounds only wait for its effect, up to about 30 s if each
        // check uses its full 3 s. None of this is bounded by the connect budget.
        for (int i = 1; i <= 5 && !ok; ++i) {
            co_await alive(async::sleep(_scheduler, 3s));
            ok = co_await alive(_checkInternetConnectivity(3s));
            log(QStringLiteral("  Restore attempt %1/5: %2")
                    .arg(i)
                    .arg(ok ? QStringLiteral("OK") : QStringLiteral("still down")));
        }
    }
    log(ok ? QStringLiteral("Original network restored")
           : QStringLiteral("⚠️ Original network may not be fully restored"));
    // Set even when the network is not confirmed, so the engine does not stay in error. The next
    // connect then skips its leftover clean-up.
    _setState(VpnState::disconnected);
    log(QStringLiteral("✅ State reset to disconnected, network %1 (total: %2s)")
            .arg(ok ? QStringLiteral("OK") : QStringLiteral("not confirmed"))
            .arg(_secondsWithMillis(_scheduler.now() - budgetStart)));
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// ---- UDP failure cache ----------------------------------------------------------

async::Task<> VpnService::_loadUdpFailCache() {
    // Records are stored as "network|server|wall-clock millis". Expired ones are dropped from
    // memory here, and from the stored list at the next save.
    const QStringList entries = _facilities.preferences->getStringList(kUdpFailCacheKey).value_or(QStringList{});
    const qint64 now = _scheduler.wallMillis();
    std::map<QString, qint64> fresh;
    for (const QString& entry : entries) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        if (parts.size() != 3) continue;
        bool ok = false;
        qint64 at = parts[2].toLongLong(&ok);
        // Time 0 makes the record look decades old, so an unreadable time is dropped by the age
        // test below.
        if (!ok) at = 0;
        if (now - at < kUdpFailValidMs) fresh[parts[0] + QLatin1Char('|') + parts[1]] = at;
    }
    _udpFailCache = std::move(fresh);
    log(QStringLiteral("📋 UDP fail cache loaded: %1 entries").arg(_udpFailCache.size()));
    co_return;
}

// Writes the whole map, replacing the stored list. Neither id may contain '|', because the key is
// split on it here and loading accepts exactly three parts.
void VpnService::_saveUdpFailCache() {
    QStringList entries;
    for (const auto& [key, at] : _udpFailCache) {
        const QStringList parts = key.split(QLatin1Char('|'));
        entries << parts.value(0) + QLatin1Char('|') + parts.value(1) + QLatin1Char('|') + QString::number(at);
    }
    try {
        _facilities.preferences->setStringList(kUdpFailCacheKey, entries);
    } catch (...) {
        // A lost record only costs one more full UDP try.
    }
}

void VpnService::_recordUdpFail(const QString& serverId) {
    // A repeated failure overwrites the earlier time, which restarts the 24 hours. Relies on
    // connect() having set _currentNetworkId during its survey.
    _udpFailCache[_currentNetworkId + QLatin1Char('|') + serverId] = _scheduler.wallMillis();
    _saveUdpFailCache();
    log(QStringLiteral("📝 UDP fail recorded: %1 on %2").arg(serverId, _currentNetworkId));
}

bool VpnService::_hasUdpFailCache(const QString& serverId) {
    const auto it = _udpFailCache.find(_currentNetworkId + QLatin1Char('|') + serverId);
    if (it == _udpFailCache.end()) return false;
    if (_scheduler.wallMillis() - it->second <= kUdpFailValidMs) return true;
    // Removes the expired record from memory only; nothing is saved here. A record exactly 24
    // hours old still counts in this lookup, whereas loading drops it.
    _udpFailCache.erase(it);
    return false;
}
