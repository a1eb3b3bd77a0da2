// The machine's sleep under a connected tunnel.
//
// A laptop that wakes finds a tunnel whose handshake is as old as the sleep,
// perhaps on another network, and timers that were due while it slept. The
// periodic checks are therefore stopped when it goes to sleep, and on waking
// the tunnel is checked at once — network identifier first, then the
// handshake and, when that is stale, the probe through the tunnel — before
// the checks start again on a fresh cadence.

#include "app/platform/sleep_monitor.h"
#include "app/services/vpn_service.h"

namespace {
using namespace std::chrono_literals;
// Time awake after a "going to sleep" with no wake heard.
constexpr auto kMissedWakeLimit = 30s;
}  // namespace

void VpnService::_startSleepMonitoring() {
    _sleepSubscription.cancel();
    if (!_facilities.sleep) return;
    _sleepSubscription =
        _facilities.sleep->sleepChanges().subscribe([this](bool sleeping) { _onSleepChanged(sleeping); });
}

void VpnService::_onSleepChanged(bool sleeping) {
    ++_sleepChanges;
    _missedWakeTimer.cancel();
    if (sleeping) {
        _networkIdAtSleep = _currentNetworkId;
        log(QStringLiteral("💤 System going to sleep — tunnel checks paused"));
        // Nothing that was pending before the sleep is to run after it: a
        // loss or a change seen before is looked at afresh on waking.
        _networkLossTimer.cancel();
        _networkChangeTimer.cancel();
        if (_state == VpnState::connected) _stopStatsPolling();
        // The steady clock stands still while the machine sleeps, so this
        // falls due only after that much time awake: a sleep that was called
        // off, or a wake whose signal never reached us (the bus went away).
        // The checks must not stay paused for good.
        _missedWakeTimer = _scheduler.singleShot(kMissedWakeLimit, [this] {
            log(QStringLiteral("⏰ No wake signal %1s after going to sleep — checking the tunnel now")
                    .arg(_wholeSeconds(kMissedWakeLimit)));
            _onSleepChanged(false);
        });
        return;
    }
    log(QStringLiteral("⏰ System resumed — checking the tunnel now"));
    (void)_checkAfterResume();
}

async::Task<> VpnService::_checkAfterResume() {
    // A sleep or another wake since this one makes the check stale: what it
    // learnt is from before that sleep, and the next wake checks afresh.
    const int wake = _sleepChanges;
    UserIntent::Flow alive(_intent, QStringLiteral("Check after sleep"));
    auto current = [&] { return alive && wake == _sleepChanges; };
    const QString before = _networkIdAtSleep.value_or(_currentNetworkId);
    _networkIdAtSleep.reset();

    const QString now = co_await _getCurrentNetworkId();
    if (!current()) co_return;
    _currentNetworkId = now;
    // A recovery or a switch under way restarts the checks itself.
    auto stillOurs = [&] { return current() && _state == VpnState::connected && !_isSwitching && !_isRecovering; };
    if (!stillOurs()) co_return;

    if (now != before && now != QLatin1String("unknown") && before != QLatin1String("unknown")) {
        // WireGuard has had no chance to roam while asleep: rebuild now, once,
        // rather than after the grace a change seen while awake gets.
        log(QStringLiteral("📡 Network changed during sleep (%1 → %2) — reconnecting tunnel").arg(before, now));
        _networkChangeTimer.cancel();
        alive.leave();
        co_await _handleNetworkSwitchReconnect();
        co_return;
    }

    co_await _pollNativeStats();
    if (!stillOurs()) co_return;
    bool working = _isHandshakeFresh();
    const bool canProbe = _config && _config->internalIp() && !_config->internalIp()->isEmpty();
    if (!working && canProbe) {
        working = co_await _checkInternalHealth();
        if (!stillOurs()) co_return;
    }
    if (!working && canProbe) {
        log(QStringLiteral("🔴 Tunnel not answering after sleep — triggering recovery"));
        alive.leave();
        (void)_handleEndpointFailure();
        co_return;
    }
    // Without an address inside the tunnel a stale handshake proves nothing
    // yet: the traffic checks decide, starting now.
    log(working ? QStringLiteral("✅ Tunnel still working after sleep")
                : QStringLiteral("⚠️ Handshake stale after sleep — leaving it to the traffic checks"));
    _startStatsPolling();
    _startInternalHealthCheck();
}
