// Every way the engine brings a tunnel down, repairs the network and stops.

#include "app/services/vpn_service.h"

using namespace std::chrono_literals;
using channels::Value;

namespace {

// How the log shows a reply value ("true", "null", 3, text).
QString replyText(const Value& v) {
    // Kinds without a branch of their own end in the channel's debug text, so a reply of an
    // unforeseen shape can still be logged.
    if (v.isNull()) return QStringLiteral("null");
    if (const auto* b = v.getIf<bool>()) return *b ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isInt()) return QString::number(v.asInt());
    if (const auto* s = v.getIf<std::string>()) return QString::fromStdString(*s);
    return QString::fromStdString(channels::toDebugString(v));
}

// Clears a flag on every way out of a coroutine, an exception included.
struct FlagReset {
    // A reference, so the flag has to outlive this object. As a local of a coroutine it is also
    // destroyed, and the flag cleared, when the coroutine's frame is destroyed while suspended.
    bool& flag;
    ~FlagReset() { flag = false; }
};

}  // namespace

// Supersedes the current wish before it calls _stopTunnel, which takes its ticket at its start.
// The ticket therefore belongs to this disconnect and not to the connect it replaces.
async::Task<> VpnService::disconnect() {
    _intent.supersede(QStringLiteral("VPN was disconnected meanwhile"));
    // The first Disconnect of a run (the start-up's clean-up of what a killed
    // run left) also withdraws that run's wish: the service would otherwise
    // keep the machine blocked for its grace after a crash.
    if (_blockMayBeLeftOver && !_blockHeld) (void)_sendIgnoringErrors("releaseBlock");
    releaseBlock();
    co_await _stopTunnel();
}

async::Task<> VpnService::_stopTunnel() try {
    // A connect that replaced this wish while the host answered owns the
    // state and the callbacks now.
    const UserIntent::Ticket alive = _intent.ticket();
    // In the disconnected and error states this step is skipped, but the host is still told to
    // disconnect below, which covers a tunnel the engine's state does not show.
    if (isActive(_state)) {
        _setState(VpnState::disconnecting);
        log(QStringLiteral("Disconnecting — full teardown in progress"));
    }
    _stopStatsPolling();
    // Cleared before the await, so code that runs while the host is still working already sees
    // that no tunnel is wanted.
    _hostTunnelWanted = false;
    try {
        co_await alive(_channel.invokeMethod("disconnect"));
    } catch (const std::exception&) {
        // A host error is logged and not passed on: the clean-up below still runs and the state
        // still ends as disconnected.
        log(QStringLiteral("  ⚠️ Error during disconnect: ") + _errorText(std::current_exception()));
    }
    _resetStats();
    _config.reset();
    _onRequestNewConfig = nullptr;
    _onConfigUpdated = nullptr;
    // Set after the configuration and both callbacks are cleared, so a listener does not meet the
    // new state with old data behind it.
    _setState(VpnState::disconnected);
    log(QStringLiteral("✓ Disconnected — tunnel stopped"));
    (void)_verifyNetworkAfterDisconnect();
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnService::_verifyNetworkAfterDisconnect() try {
    // A connect pressed meanwhile owns the network now: no repair under it.
    const UserIntent::Ticket alive = _intent.ticket();
    log(QStringLiteral("🔄 Verifying network restoration in background..."));
    bool restored = false;
    // Up to five checks with four pauses of 1 s. If each check used its full 3 s, that would be 15
    // + 4 = 19 s, plus the time of the repair.
    for (int i = 1; i <= 5; ++i) {
        restored = co_await alive(_checkInternetConnectivity(3s));
        if (restored) break;
        log(QStringLiteral("  Network not yet restored (check %1/5)...").arg(i));
        // The repair runs once, after the second failed check, which leaves three more checks to
        // see its effect.
        if (i == 2) {
            log(QStringLiteral("  Running repairNetwork to help recovery..."));
            co_await alive(_sendIgnoringErrors("repairNetwork"));
        }
        if (i < 5) co_await alive(async::sleep(_scheduler, 1s));
    }
    log(restored ? QStringLiteral("✓ Network fully restored")
                 : QStringLiteral("⚠️ Network may still be recovering"));
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Lets one teardown run at a time. A second caller sends no disconnect of its own; it waits for
// the first to clear the flag and then resets the counters.
async::Task<> VpnService::_teardownTunnel() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    _stopStatsPolling();
    if (_isTearingDown) {
        log(QStringLiteral("⏳ _teardownTunnel already in progress — waiting"));
        int waitedMs = 0;
        // At most 75 rounds of 200 ms. The count adds up the requested sleeps and not clock time,
        // and after 15 s the caller goes on even if the flag is still set.
        while (_isTearingDown && waitedMs < 15000) {
            co_await alive(async::sleep(_scheduler, 200ms));
            waitedMs += 200;
        }
        log(QStringLiteral("⏳ Previous teardown finished after %1ms").arg(waitedMs));
        _resetStats();
        co_return;
    }
    // No suspension lies between the test above and this line. An await put between them would let
    // a second call pass the test too.
    _isTearingDown = true;
    FlagReset clear{_isTearingDown};
    co_await alive(_sendDisconnect());
    _resetStats();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Neither reads nor sets _isTearingDown, and gives the host a fixed 300 ms instead of watching the
// state.
async::Task<> VpnService::_teardownTunnelQuick() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    co_await alive(_sendDisconnect());
    co_await alive(async::sleep(_scheduler, 300ms));
    _resetStats();
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnService::_teardownWithWait() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    if (_state != VpnState::disconnected) {
        co_await alive(_sendDisconnect());
        int waitedMs = 0;
        // Other code changes _state during the sleeps. If it turns disconnected in the third one,
        // the loop ends with 150 ms; without a change it gives up after ten rounds and goes on.
        while (waitedMs < 500) {
            co_await alive(async::sleep(_scheduler, 50ms));
            waitedMs += 50;
            if (_state == VpnState::disconnected) break;
        }
        log(QStringLiteral("🧹 Teardown complete (waited %1ms)").arg(waitedMs));
    }
    _resetStats();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// True only when the host answers with the boolean true. An error, a stop, or a reply of another
// type gives false.
async::Task<bool> VpnService::repairNetwork() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    log(QStringLiteral("Running network repair..."));
    try {
        const Value reply = co_await alive(_channel.invokeMethod("repairNetwork"));
        log(QStringLiteral("Network repair result: ") + replyText(reply));
        // Null when the reply holds no bool, so the pointer is tested before it is read.
        const auto* b = reply.getIf<bool>();
        const bool repaired = b && *b;
        co_return repaired;
    } catch (const std::exception&) {
        log(QStringLiteral("Network repair failed: ") + _errorText(std::current_exception()));
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Stops the sources of new work first, then the tunnel, and closes the streams near the end, after
// the last state change made here. Failures of the host are logged and do not hold up the exit.
async::Task<> VpnService::shutdown() try {
    const UserIntent::Ticket alive = _intent.lifetime();
    const async::TimePoint total = _scheduler.now();
    async::TimePoint step = total;
    // Returns the time since the previous call and restarts the count. The calls that ignore the
    // result are there for the restart, so a skipped step does not add to the next figure.
    auto stepMs = [&] {
        const long long ms = _millis(_scheduler.now() - step);
        step = _scheduler.now();
        return ms;
    };

    _intent.supersede(QStringLiteral("the app is quitting"));
    releaseBlock();
    log(QStringLiteral("🛑 Shutdown START — state=") + vpnStateName(_state));
    _stopStatsPolling();
    log(QStringLiteral("🛑 Shutdown step 1/4: stopStatsPolling = %1ms").arg(stepMs()));
    _stopNetworkMonitoring();
    log(QStringLiteral("🛑 Shutdown step 2/4: stopNetworkMonitoring = %1ms").arg(stepMs()));

    if (isActive(_state)) {
        log(QStringLiteral("🛑 Shutdown — disconnecting VPN before exit..."));
        _setState(VpnState::disconnecting);
        _hostTunnelWanted = false;
        try {
            // An empty result means the 15 s ran out. Like an error, that is logged and the
            // remaining steps still run.
            const auto reply = co_await alive(async::withTimeout(_scheduler, _channel.invokeMethod("disconnect"), 15s));
            if (!reply) log(QStringLiteral("⚠️ Shutdown disconnect timed out (15s)"));
        } catch (const std::exception&) {
            log(QStringLiteral("⚠️ Shutdown disconnect error: ") + _errorText(std::current_exception()));
        }
        log(QStringLiteral("🛑 Shutdown step 3/4: disconnect = %1ms").arg(stepMs()));
    } else {
        log(QStringLiteral("🛑 Shutdown step 3/4: disconnect — skipped (not active)"));
        stepMs();
    }

    log(QStringLiteral("🛑 Shutdown step 4a/4: forceCleanup — skipped"));
    stepMs();
    // The answer changes the log line and nothing else.
    const bool ok = co_await alive(_checkInternetConnectivity(2s));
    log(ok ? QStringLiteral("✅ Shutdown — network confirmed")
           : QStringLiteral("⚠️ Shutdown — network not confirmed (proceeding anyway)"));
    log(QStringLiteral("🛑 Shutdown step 4b/4: network verify = %1ms").arg(stepMs()));

    _stateStream.close();
    _statsStream.close();
    _logStream.close();
    _networkAvailabilityStream.close();
    const auto elapsed = _scheduler.now() - total;
    log(QStringLiteral("🛑 Shutdown COMPLETE — total = %1ms (%2s)")
            .arg(_millis(elapsed))
            .arg(_secondsWithMillis(elapsed)));
} catch (const UserIntent::Stopped&) {
    co_return;
}

// The synchronous way out: it stops polling and monitoring and closes the same four streams as
// shutdown(), but sends the host no disconnect.
void VpnService::dispose() {
    _stopStatsPolling();
    _stopNetworkMonitoring();
    _stateStream.close();
    _statsStream.close();
    _logStream.close();
    _networkAvailabilityStream.close();
}

async::Task<bool> VpnService::closeWindow() {
    co_return false;
}
