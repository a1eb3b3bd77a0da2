// Watching a verified tunnel and recovering it when it has died silently.
//
// WireGuard gives no "connection lost" signal: a tunnel whose server stopped
// answering looks up to the OS. The checks below judge it from the counters
// the pollers keep current and the handshake age, and, where the server has
// an address inside the tunnel, from a small HTTP probe through it.

#include <cxxabi.h>
#include <QUrl>
#include <memory>
#include <typeinfo>

#include "app/platform/http_client.h"
#include "app/services/flag_guard.h"
#include "app/services/vpn_config_variants.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kHealthInterval = 30s;
constexpr qint64 kMinRx = 500;         // received bytes that prove the tunnel alive
constexpr qint64 kTxWithoutRx = 1000;  // sent bytes that should have drawn an answer
constexpr int kHealthFailLimit = 2;
constexpr int kReachabilityProbes = 5;
// How long a tunnel lost with its service waits for the service: the
// connect's own budget.
constexpr auto kServiceReturnLimit = 60s;

QString boolText(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

bool hasInternalIp(const std::optional<VpnConfig>& config) {
    return config && config->internalIp() && !config->internalIp()->isEmpty();
}

// The type of a caught error as the log names it: the kind word that leads
// an HTTP failure's text ("SocketException: …"), else the C++ type.
QString errorTypeName(const std::exception& e) {
    // "SocketException: refused" gives "SocketException". A text with no colon, with a leading
    // colon or with a space before the colon ("Bad reply: 500") gives plain "HttpError".
    const QString text = QString::fromStdString(e.what());
    if (dynamic_cast<const HttpError*>(&e)) {
        const int colon = text.indexOf(QLatin1Char(':'));
        const QString head = colon > 0 ? text.left(colon) : QString();
        if (!head.isEmpty() && !head.contains(QLatin1Char(' '))) return head;
        return QStringLiteral("HttpError");
    }
    int status = 0;
    // __cxa_demangle hands back a malloc'd buffer, so it is released with std::free and not
    // delete. On failure it returns null and the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? QString::fromLatin1(name.get()) : QString::fromLatin1(typeid(e).name());
}

// The probe step of a check, which outlives the timer tick that started it.
async::Task<> probeThroughTunnel(VpnService* self, bool fresh) try {
    const UserIntent::Ticket alive = self->_intent.ticket();
    const FlagGuard running(self->_isHealthCheckRunning, self->_intent);
    try {
        const bool ok = co_await alive(self->_checkInternalHealth());
        if (ok) {
            self->_healthFailCount = 0;
        } else {
            self->_healthFailCount++;
            self->log(QStringLiteral("⚠️ Health check failed (%1/%2, hs_fresh=%3, zero_rx=%4)")
                          .arg(self->_healthFailCount)
                          .arg(kHealthFailLimit)
                          .arg(boolText(fresh))
                          .arg(self->_zeroRxCount));
            if (self->_healthFailCount >= kHealthFailLimit) {
                self->log(QStringLiteral(
                    "🔴 Tunnel confirmed dead — stale handshake + health check failed 2+ times. Triggering "
                    "recovery..."));
                (void)self->_handleEndpointFailure();
            }
        }
    } catch (const std::exception&) {
        self->log(QStringLiteral("⚠️ Health check error: ") + VpnService::_errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

// The end of a recovery that could not bring the tunnel back: hand over to
// the state holder, which decides about other servers.
async::Task<> giveUpRecovery(VpnService* self) try {
    // Taken by a recovery of a living engine: valid until the first await.
    const UserIntent::Ticket alive = self->_intent.ticket();
    self->log(QStringLiteral("🛑 Auto-reconnect failed — notifying provider"));
    // The last attempt's tunnel is still up on the host: left there, it would
    // outlive the engine's "disconnected" (and a Disconnect, which then has
    // nothing to stop).
    co_await alive(self->_teardownTunnel());
    self->_setState(VpnState::error);
    co_await alive(async::sleep(self->_scheduler, 1s));
    self->_config.reset();
    self->_setState(VpnState::disconnected);
    if (self->onAutoReconnectFailed) {
        self->log(QStringLiteral("🔄 Calling onAutoReconnectFailed callback..."));
        auto callback = self->onAutoReconnectFailed;
        callback();
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

}  // namespace

void VpnService::_startInternalHealthCheck() {
    _stopInternalHealthCheck();
    _healthFailCount = 0;
    _lowSpeedCount = 0;
    _zeroRxCount = 0;
    _txWithoutRxCount = 0;
    // The present counter values become the baseline, so bytes moved before monitoring began are
    // not credited to the first check.
    _lastHealthRx = _stats.bytesIn;
    _lastHealthTx = _stats.bytesOut;
    if (!hasInternalIp(_config)) log(QStringLiteral("⚠️ No internal IP — using traffic-only monitoring"));
    log(QStringLiteral("🩺 Health monitoring started (30s interval, min_rx=500B)"));
    _healthTimer = _scheduler.periodic(kHealthInterval, [this] { _runHealthCheck(); });
}

void VpnService::_stopInternalHealthCheck() {
    _healthTimer.cancel();
}

void VpnService::_runHealthCheck() {
    // A skipped tick leaves the baselines alone, so the next check that runs measures everything
    // since the last one that ran, which can be more than 30 s.
    if (_state != VpnState::connected || _isSwitching || _isHealthCheckRunning) return;
    _isHealthCheckRunning = true;

    const bool fresh = _isHandshakeFresh();
    // The three triggers below that rest on counters alone also require a recorded handshake, so
    // they cannot condemn a tunnel that has not had one yet.
    const bool seen = _lastHandshakeEpochSeconds > 0;
    const qint64 rx = _stats.bytesIn;
    const qint64 tx = _stats.bytesOut;
    // Counters that started over since the last check give a negative difference: from 9000 to 200
    // is -8800, which the rxDelta <= 0 branch treats as silence.
    const qint64 rxDelta = rx - _lastHealthRx;
    const qint64 txDelta = tx - _lastHealthTx.value_or(0);
    _lastHealthRx = rx;
    _lastHealthTx = tx;

    auto recover = [this] {
        (void)_handleEndpointFailure();
        _isHealthCheckRunning = false;
    };

    // Enough received bytes outweigh even a stale handshake: 501 clear all four counters, while
    // 500 fall through to the checks below.
    if (rxDelta > kMinRx) {
        _healthFailCount = 0;
        _lowSpeedCount = 0;
        _zeroRxCount = 0;
        _txWithoutRxCount = 0;
        _isHealthCheckRunning = false;
        return;
    }

    // At most 500 bytes came in here, so a trickle counts as no answer. Sending 1500 B and
    // receiving 200 B in three checks in a row triggers recovery on the third, after about 90 s; a
    // check with 1000 B or less sent starts the count over.
    if (txDelta > kTxWithoutRx) {
        _txWithoutRxCount++;
        if (_txWithoutRxCount >= 3 && seen) {
            log(QStringLiteral("🔴 Tx=%1B but Rx=%2B for %3 checks — server not responding, triggering recovery")
                    .arg(txDelta)
                    .arg(rxDelta)
                    .arg(_txWithoutRxCount));
            return recover();
        }
    } else {
        _txWithoutRxCount = 0;
    }

    if (rxDelta <= 0) {
        _zeroRxCount++;
        _lowSpeedCount = 0;
        // Four silent checks, about 120 s, are enough even while the handshake is fresh. With a
        // stale one the _healthFailCount paths below can act sooner.
        if (_zeroRxCount >= 4 && seen) {
            log(QStringLiteral("🔴 Zero RX for %1s (hs_fresh=%2) — triggering recovery")
                    .arg(_zeroRxCount * 30)
                    .arg(boolText(fresh)));
            return recover();
        }
        // Silence with a fresh handshake may just be an idle tunnel, so the failures are cleared,
        // but _zeroRxCount keeps running towards its own limit.
        if (fresh) {
            _healthFailCount = 0;
        } else if (hasInternalIp(_config)) {
            // The flag stays set until the probe has answered, so that ticks
            // meanwhile skip instead of stacking probes.
            (void)probeThroughTunnel(this, fresh);
            return;
        } else {
            // There is no address to probe, so a silent check with a stale handshake is itself the
            // failure: the first makes 1, the second reaches the limit.
            _healthFailCount++;
            if (_healthFailCount >= kHealthFailLimit) {
                log(QStringLiteral("🔴 Traffic stalled + stale handshake for 60s — triggering recovery"));
                return recover();
            }
        }
    } else {
        // Between 1 and 500 bytes arrived, so the silence counters start over. Low traffic alone
        // is no reason to act: it takes a third such check and a stale handshake.
        _zeroRxCount = 0;
        _healthFailCount = 0;
        _lowSpeedCount++;
        if (_lowSpeedCount >= 3 && !fresh && seen) {
            log(QStringLiteral("🔴 Persistently low speed + stale handshake — switching server/endpoint"));
            return recover();
        }
    }
    _isHealthCheckRunning = false;
}

async::Task<bool> VpnService::_checkInternalHealth() try {
    const UserIntent::Ticket alive = _intent.ticket();
    if (!hasInternalIp(_config)) co_return false;
    const QString internalIp = *_config->internalIp();

    std::unique_ptr<HttpClient> client = _facilities.http->create(8s, 1s);
    bool healthy = false;
    try {
        HttpRequest request;
        request.method = "GET";
        request.url = QUrl(QStringLiteral("http://%1/internal/vpn-health").arg(internalIp));
        request.headTimeout = 8s;
        request.bodyTimeout = 8s;
        // The answer is a few bytes; anything big is not our health endpoint.
        request.maxBodyBytes = 64 * 1024;
        const HttpResponse response = co_await alive(client->send(std::move(request)));
        if (response.status >= 200 && response.status <= 299) {
            healthy = true;
        } else {
            log(QStringLiteral("⚠️ Health check HTTP status: %1 (expected 2xx)").arg(response.status));
        }
    } catch (const std::exception& e) {
        QString message = QString::fromStdString(e.what());
        if (message.size() > 200) message = message.left(200);
        log(QStringLiteral("⚠️ Health check exception [%1]: %2").arg(errorTypeName(e), message));
    }
    client->close();
    co_return healthy;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

async::Task<> VpnService::_handleEndpointFailure() try {
    if (_isRecovering) co_return;
    const FlagGuard recovering(_isRecovering, _intent);
    // A Disconnect, a new connect or a shutdown while the recovery waits
    // stops it: it must then neither bring the tunnel back nor hand over to
    // the state holder.
    const UserIntent::Flow alive(_intent, QStringLiteral("Auto-reconnect"));

    log(QStringLiteral("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting..."));
    _stopInternalHealthCheck();
    _stopStatsPolling();

    log(QStringLiteral("Restoring original network..."));
    co_await alive(_teardownTunnel());

    bool restored = false;
    for (int i = 1; i <= kReachabilityProbes; ++i) {
        const bool passed1 = co_await alive(_checkInternetConnectivity(4s));
        if (passed1) {
            restored = true;
            break;
        }
        log(QStringLiteral("🔄 Network not yet restored (attempt %1/5) — waiting...").arg(i));
        co_await alive(async::sleep(_scheduler, 2s));
    }
    if (restored) {
        log(QStringLiteral("✅ Original network restored"));
    } else {
        log(QStringLiteral("⚠️ Network may not be fully restored — running final repairNetwork"));
        co_await alive(_sendIgnoringErrors("repairNetwork"));
        co_await alive(async::sleep(_scheduler, 2s));
    }

    _resetStats();
    _healthFailCount = 0;
    _lowSpeedCount = 0;
    _zeroRxCount = 0;
    _isSwitching = false;

    if (!_onRequestNewConfig || !_config) {
        co_await giveUpRecovery(this);
        co_return;
    }

    _autoReconnectAttempts++;
    if (_autoReconnectAttempts > _maxAutoReconnect) {
        log(QStringLiteral("🛑 Auto-reconnect limit reached (%1) — stopping. User must reconnect manually.")
                .arg(_maxAutoReconnect));
        _setState(VpnState::error);
        co_await alive(async::sleep(_scheduler, 1s));
        _config.reset();
        _setState(VpnState::disconnected);
        co_return;
    }

    const VpnConfig old = *_config;
    log(QStringLiteral("🔄 Auto-reconnect attempt %1/%2 — fetching fresh config from API...")
            .arg(_autoReconnectAttempts)
            .arg(_maxAutoReconnect));
    co_await alive(async::sleep(_scheduler, 800ms));

    std::optional<VpnConfig> fresh;
    bool fetchFailed = false;
    try {
        // A copy: a disconnect while the request runs drops the engine's own.
        auto request = _onRequestNewConfig;
        std::optional<QString> serverId;
        if (!old.serverId().isEmpty()) serverId = old.serverId();
        fresh = co_await alive(request(serverId));
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Failed to fetch fresh config for reconnect: ") +
            _errorText(std::current_exception()));
        fetchFailed = true;
    }
    if (fetchFailed) {
        co_await giveUpRecovery(this);
        co_return;
    }
    if (!fresh) {
        log(QStringLiteral("⚠️ Failed to get fresh config from API (null or invalid)"));
        co_await giveUpRecovery(this);
        co_return;
    }

    const VpnConfig& f = *fresh;
    VpnConfig c = f;
    if (old.useWs() && !old.wsHost().isEmpty() && old.wsPort() > 0) {
        VpnConfig::Changes ws;
        ws.useTcp = true;
        ws.useWs = true;
        ws.wsHost = old.wsHost();
        ws.wsPath = old.wsPath();
        ws.wsPort = old.wsPort();
        c = f.copyWith(ws);
        log(QStringLiteral("🔄 Reconnecting in WS mode with fresh server config"));
    } else if (old.useTcp()) {
        VpnConfig::Changes tcp;
        tcp.useTcp = true;
        c = f.copyWith(tcp);
        log(QStringLiteral("🔄 Reconnecting in TCP mode with fresh server config"));
    } else {
        log(QStringLiteral("🔄 Reconnecting in UDP mode with fresh server config"));
    }
    _config = c;
    if (_onConfigUpdated) {
        auto updated = _onConfigUpdated;
        updated(c);
    }
    _setState(VpnState::connecting);

    const bool ipv6 = co_await alive(_hasGlobalIpv6());
    const bool oldWasUdp = isPlainUdp(old);
    if (oldWasUdp && ipv6 && !f.serverIpv6().isEmpty()) {
        log(QStringLiteral("📡 [1/2] Reconnect — trying UDP IPv6 first: %1...")
                .arg(VpnConfig::formatEndpoint(f.serverIpv6(), f.serverPort())));
        const VpnConfig c6 = udpTo(f, f.serverIpv6());
        _config = c6;
        const VpnAttemptOptions options2{.timeout = 12s, .skipFallback = true};
        const bool passed2 = co_await alive(_attemptConnection(c6, options2));
        if (passed2) {
            log(QStringLiteral("✅ Auto-reconnected with UDP IPv6 (new port)"));
            _autoReconnectAttempts = 0;
            co_return;
        }
        log(QStringLiteral("⚠️ Reconnect UDP IPv6 failed — trying IPv4..."));
        co_await alive(_teardownWithWait());
        co_await alive(async::sleep(_scheduler, 200ms));
    }

    const bool passed3 = co_await alive(_attemptConnection(c));
    if (passed3) {
        log(QStringLiteral("✅ Auto-reconnected with fresh config (new port)"));
        _autoReconnectAttempts = 0;
        co_return;
    }
    log(QStringLiteral("⚠️ Auto-reconnect attempt failed"));
    co_await giveUpRecovery(this);
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnService::_reconnectAfterHostLoss() try {
    if (_isRecovering) co_return;
    const FlagGuard recovering(_isRecovering, _intent);
    // The same wish goes on: the user asked for this tunnel and never took
    // it back, so nothing is superseded and the leak protection that follows
    // the wish holds meanwhile.
    const UserIntent::Flow alive(_intent, QStringLiteral("Reconnect after the tunnel was lost"));
    _stopStatsPolling();
    _setState(VpnState::connecting);
    if (!_config) {
        co_await giveUpRecovery(this);
        co_return;
    }
    const VpnConfig config = *_config;
    const async::TimePoint start = _scheduler.now();
    _lastAttemptFailure = AttemptFailure::none;
    bool waitingLogged = false;
    for (;;) {
        _tunnelServiceFault.reset();
        const VpnAttemptOptions options{.timeout = 12s, .skipFallback = true};
        const bool passed = co_await alive(_attemptConnection(config, options));
        if (passed) {
            log(QStringLiteral("✅ Reconnected after the tunnel was lost (%1s)")
                    .arg(_secondsWithMillis(_scheduler.now() - start)));
            co_return;
        }
        // The service answered and the tunnel still did not come up: the
        // usual recovery's end decides about other servers.
        if (!_tunnelServiceFault) break;
        if (_scheduler.now() - start >= kServiceReturnLimit) break;
        if (!waitingLogged) {
            log(QStringLiteral("⏳ Tunnel service is not answering — waiting up to %1s for it to come back...")
                    .arg(_wholeSeconds(kServiceReturnLimit)));
            waitingLogged = true;
        }
        co_await alive(async::sleep(_scheduler, 1s));
    }
    if (!_tunnelServiceFault) {
        co_await giveUpRecovery(this);
        co_return;
    }
    // Another server cannot help without the service: the user is told why
    // (the state holder shows the fault under the button).
    log(QStringLiteral("🛑 Tunnel service did not come back within %1s — giving up")
            .arg(_wholeSeconds(kServiceReturnLimit)));
    _hostTunnelWanted = false;
    _resetStats();
    _config.reset();
    _onRequestNewConfig = nullptr;
    _onConfigUpdated = nullptr;
    _setState(VpnState::error);
    _setState(VpnState::disconnected);
} catch (const UserIntent::Stopped&) {
    co_return;
}
