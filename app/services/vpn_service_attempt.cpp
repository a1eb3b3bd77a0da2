// One connection attempt: native connect, verification by handshake and
// traffic, the fallback-port switch, and marking the engine connected.

#include <QHostAddress>
#include <QUrl>
#include <memory>

#include "app/platform/http_client.h"
#include "app/services/flag_guard.h"
#include "app/services/vpn_service.h"

using namespace std::chrono_literals;
using channels::Value;
using channels::ValueMap;

namespace {

// Gives the ports as one line for the log, such as "51820, 443"; an empty list gives an empty
// string.
QString joinPorts(const QList<int>& ports) {
    QStringList parts;
    for (int p : ports) parts << QString::number(p);
    return parts.join(QStringLiteral(", "));
}

// Health requests per burst of verification traffic. One exchange with a
// small answer brings about 500 bytes back (handshake of TCP, answer, close,
// each in its own WireGuard packet), so three clear the 1024-byte rule.
constexpr int kVerifyExchanges = 3;
// The same limit serves as the client's first timeout and as the limit for the head and for the
// body of each answer.
constexpr auto kVerifyExchangeLimit = 2s;

// Traffic of the engine's own through a tunnel under verification, for a
// machine that sends nothing by itself: the server's health request to its
// address inside the tunnel, a few times in a row. Only what comes back
// matters (the counters show it); a request that fails ends the burst, as a
// tunnel that drops data answers none of them.
async::Task<> verificationTraffic(VpnService* self, QString internalIp, std::shared_ptr<bool> windowOpen) try {
    // Nobody awaits this coroutine, so it needs its own ticket: once the wish is superseded, the
    // wrapped await throws Stopped and the burst ends quietly in the handler at the bottom.
    const UserIntent::Ticket alive = self->_intent.ticket();
    // While this flag is set, the polling loop in _waitForHandshakeAndTraffic starts no second
    // burst beside this one.
    const FlagGuard running(self->_isMakingVerifyTraffic, self->_intent);
    // Each round creates a new client, so that it also brings back the packets of a connection
    // being opened and closed. At about 500 bytes a round, two rounds give 1000 and fall just
    // short of 1024, while three give about 1500.
    for (int i = 0; i < kVerifyExchanges; ++i) {
        std::unique_ptr<HttpClient> client = self->_facilities.http->create(kVerifyExchangeLimit, 1s);
        bool answered = false;
        try {
            HttpRequest request;
            request.url = QUrl(QStringLiteral("http://%1/internal/vpn-health").arg(internalIp));
            request.headTimeout = kVerifyExchangeLimit;
            request.bodyTimeout = kVerifyExchangeLimit;
            request.maxBodyBytes = 64 * 1024;
            (void)co_await alive(client->send(std::move(request)));
            // The reply itself is discarded. Getting past the await without an exception is what
            // counts as answered.
            answered = true;
        } catch (const std::exception&) {
        }
        client->close();
        // The window is looked at only between exchanges, so a request already under way when
        // verification ends still runs to its answer or its limit. The flag is shared because this
        // burst can outlive the coroutine that started it.
        if (!answered || !*windowOpen) co_return;
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

}  // namespace

// Builds the ports to try, in order, for both the first connect and the switch. The server port
// stands in for an empty fallback list and is put in front when the list lacks it; repeats are
// dropped, and at most two ports stay. Server port 51820 with fallbacks 443, 443, 8080 becomes
// 51820, 443, 443, 8080, then 51820, 443, 8080, and finally 51820, 443.
QList<int> VpnService::_endpointPorts(const VpnConfig& config) {
    QList<int> ports = config.fallbackPorts().isEmpty() ? QList<int>{config.serverPort()} : config.fallbackPorts();
    if (!ports.contains(config.serverPort())) ports.prepend(config.serverPort());
    QList<int> unique;
    for (int p : ports)
        if (!unique.contains(p)) unique << p;
    return unique.mid(0, 2);
}

// Runs one attempt and turns every way it can end into a bool, so that callers need not expect the
// exceptions handled here. The reason for a failure is left in _tunnelServiceFault or
// _lastAttemptFailure; a superseded attempt returns false and records neither.
async::Task<bool> VpnService::_attemptConnection(VpnConfig config, AttemptOptions options) try {
    const UserIntent::Ticket alive = _intent.ticket();
    const Duration timeout = options.timeout.value_or(12s);
    // With no time left, the attempt ends before the state, the configuration or the host is
    // touched.
    if (timeout <= Duration::zero()) co_return false;
    try {
        co_return co_await alive(_attemptConnectionInner(std::move(config), options.skipFallback, timeout));
    } catch (const channels::PlatformException& e) {
        log(QStringLiteral("✗ Exception during connection: ") + _errorText(std::current_exception()));
        // A tunnel service that cannot be used ends the whole connect: no
        // other transport or port can help. The host refused before it
        // started anything, so there is nothing to take down either.
        _tunnelServiceFault = tunnelServiceFaultFromCode(e.code());
        if (_tunnelServiceFault) co_return false;
        _lastAttemptFailure = AttemptFailure::tunnelNotStarted;
    } catch (const std::exception&) {
        log(QStringLiteral("✗ Exception during connection: ") + _errorText(std::current_exception()));
        _lastAttemptFailure = AttemptFailure::tunnelNotStarted;
    }
    (void)_teardownTunnelQuick();
    // Only the exception paths come here, and the quick teardown they start is not awaited: it may
    // still be running when the caller sees false. An attempt that merely failed verification has
    // returned above, without this teardown.
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Asks the host for the tunnel, with one retry at most, then verifies it and, if allowed, tries
// one more port. The `timeout` argument decides only whether there is time for that retry (and is
// logged); the host call has its own 25 s limit and each verification its own 12 s window.
async::Task<bool> VpnService::_attemptConnectionInner(VpnConfig config, bool skipFallback, Duration timeout) try {
    const UserIntent::Ticket alive = _intent.ticket();
    _setState(VpnState::connecting);
    _config = config;
    // A recovery's fresh configuration may name other endpoints.
    if (_blockHeld) _holdBlock(config);
    // Stays at -1 until the host accepts the tunnel, then becomes 0 for the primary port.
    // _switchToNextFallbackPort counts on from there.
    _currentPortIndex = -1;
    // The handshake time and counters of an earlier tunnel must go, or the verification below
    // could take an old handshake for one of this attempt.
    _lastHandshakeEpochSeconds = 0;
    _resetStats();

    log(QStringLiteral("Connecting to %1 (id=%2)")
            .arg(VpnConfig::formatEndpoint(config.serverHost(), config.serverPort()), config.serverId()));
    log(QStringLiteral("Client IP: ") + config.clientIp());
    log(QStringLiteral("DNS: ") + config.dns().join(QStringLiteral(", ")));
    log(QStringLiteral("Fallback ports: ") + joinPorts(config.fallbackPorts()));

    VpnConfig::Changes routes;
    // The split routes go only into the text sent to the host. _config, stored above, keeps the
    // unsplit list.
    routes.allowedIPs = _applySplitTunnel(config.allowedIPs());
    const QString text = config.copyWith(routes).toWireGuardConf();
    const async::TimePoint attemptStart = _scheduler.now();

    const bool ws = config.useWs() && !config.wsHost().isEmpty();
    const int tcpPort = config.tcpPort() > 0 ? config.tcpPort() : config.serverPort();
    QString mode;
    QString target;
    // Mode and target only label the log lines; the host works from the configuration text. A
    // configuration that asks for WS but names no WS host is labelled by its TCP setting instead.
    if (ws) {
        mode = QStringLiteral("WS");
        target = config.wsHost() + QLatin1Char(':') + QString::number(config.wsPort()) + config.wsPath();
    } else if (config.useTcp()) {
        mode = QStringLiteral("TCP");
        target = config.serverHost() + QLatin1Char(':') + QString::number(tcpPort);
    } else {
        // Judged by spelling alone: "2001:db8::1" or a bracketed address counts as IPv6, anything
        // else, a host name included, as IPv4.
        const bool v6 =
            config.serverHost().contains(QLatin1Char(':')) || config.serverHost().startsWith(QLatin1Char('['));
        mode = v6 ? QStringLiteral("UDP IPv6") : QStringLiteral("UDP IPv4");
        target = config.serverHost() + QLatin1Char(':') + QString::number(config.serverPort());
    }
    const QString description = mode + QLatin1Char(' ') + target;
    const bool showsProgress = config.useTcp() || config.useWs();
    const QString progressTag =
        config.useWs() ? QStringLiteral("WS") : QStringLiteral("TCP ") + QString::number(tcpPort);

    log(QStringLiteral("About to call native connect method... (mode: %1, setupTimeout=25s, verifyTimeout=%2s)")
            .arg(description)
            .arg(_wholeSeconds(timeout)));

    // For plain UDP this returns an idle timer, so the code below can cancel it without asking
    // which transport is in use.
    auto startProgress = [&](const QString& what) {
        async::Timer t;
        if (showsProgress) {
            // The callback copies what it uses, because `what` belongs to a call that is over by
            // the first tick. It also tests the ticket, since a tick can come after the wish was
            // superseded.
            t = _scheduler.periodic(1s, [this, alive, attemptStart, progressTag, what] {
                if (!alive) return;
                log(QStringLiteral("📡 [%1] Connecting... %2s elapsed (%3)")
                        .arg(progressTag)
                        .arg(_wholeSeconds(_scheduler.now() - attemptStart))
                        .arg(what));
            });
        }
        return t;
    };
    async::Timer progress = startProgress(QStringLiteral("attempt in progress"));

    ValueMap arguments;
    arguments[Value("config")] = Value(text.toStdString());
    // Runs twice at most: only the first call can reach the `continue`.
    for (int call = 1;; ++call) {
        const async::TimePoint callStart = _scheduler.now();
        std::optional<Value> reply;
        try {
            // Set before the call rather than after the reply, because the host may report its
            // tunnel state while the call is still pending. The retry has to set it again, since
            // the disconnect sent in between clears it.
            _hostTunnelWanted = true;
            reply =
                co_await alive(async::withTimeout(_scheduler, _channel.invokeMethod("connect", Value(arguments)), 25s));
        } catch (const std::exception&) {
            // The exception goes on to _attemptConnection, which needs the original
            // PlatformException to read its fault code.
            progress.cancel();
            throw;
        }
        bool accepted = false;
        // No reply means the 25 s ran out, not that the host refused. The host may still finish
        // the connect later, so a disconnect goes out at once.
        if (!reply) {
            log(QStringLiteral("⏱️  Native connect setup timed out after 25s"));
            (void)_sendDisconnect();
        } else {
            // A reply of any type other than bool counts as a refusal.
            const auto* b = reply->getIf<bool>();
            accepted = b && *b;
        }
        progress.cancel();
        if (accepted) break;

        log(QStringLiteral("Native connect failed after %1s (attempt %2, %3)")
                .arg(_secondsWithMillis(_scheduler.now() - attemptStart))
                .arg(call)
                .arg(description));
        const long long callMs = _millis(_scheduler.now() - callStart);
        const long long leftMs = _millis(timeout) - _millis(_scheduler.now() - attemptStart);
        // Only a refusal after 3 to 5.5 s is taken for a busy host, and only if more than 5 s of
        // the attempt remain. With a 12 s timeout, a refusal after 4 s leaves 8 s and is retried;
        // with an 8 s timeout it leaves 4 s and is not. A refusal after 200 ms or a 25 s time-out
        // falls outside the range.
        if (call == 1 && callMs >= 3000 && callMs <= 5500 && leftMs > 5000) {
            log(QStringLiteral("🔄 Suspected \"still busy\" — waiting 2s and retrying..."));
            // Awaited, unlike the one after a time-out, so that the second connect does not
            // overtake this disconnect.
            co_await alive(_sendDisconnect());
            co_await alive(async::sleep(_scheduler, 2s));
            progress = startProgress(QStringLiteral("retry in progress"));
            continue;
        }
        co_await alive(_sendDisconnect());
        // Leaves by exception so that _attemptConnection records tunnelNotStarted and starts the
        // quick teardown. A plain false would look like a failed verification, which records its
        // own reason.
        throw async::Exception("VPN connection failed - native layer returned false");
    }

    log(QStringLiteral("Native connect OK in %1s (%2)")
            .arg(_secondsWithMillis(_scheduler.now() - attemptStart), description));
    _setState(VpnState::verifying);
    log(QStringLiteral("VPN tunnel up, verifying handshake (%1, 12s max)...").arg(description));
    _currentPortIndex = 0;

    bool ok = co_await alive(_waitForHandshakeAndTraffic(mode, 12s));
    // Testing only useTcp means that a WS configuration without TCP may also try the other port.
    if (!ok && !config.useTcp() && !skipFallback) {
        log(QStringLiteral("⚠️ Primary port failed, trying up to 1 fallback ports..."));
        ok = co_await alive(_switchToNextFallbackPort(mode));
    }
    if (ok) {
        _markConnected();
        co_return true;
    }
    log(QStringLiteral("⚠️ All fallback ports exhausted for this config"));
    // No disconnect is sent on this path: the host's tunnel is still up, and taking it down is
    // left to the caller.
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Polls the host's counters about once a second and judges the tunnel by its handshake and by the
// bytes received since the first look. It sets neither the connection state nor the tunnel; a
// refusal leaves its reason in _lastAttemptFailure.
async::Task<bool> VpnService::_waitForHandshakeAndTraffic(QString modeLabel, std::optional<Duration> timeout) try {
    const UserIntent::Ticket alive = _intent.ticket();
    QString word = QStringLiteral("UDP");
    int port = 0;
    if (_config) {
        const VpnConfig& c = *_config;
        if (c.useWs() && !c.wsHost().isEmpty()) {
            word = QStringLiteral("WS");
            port = c.wsPort();
        } else if (!c.useTcp()) {
            port = c.serverPort();
        } else {
            word = QStringLiteral("TCP");
            port = c.tcpPort() < 1 ? c.serverPort() : c.tcpPort();
        }
    }
    const QString tag = QStringLiteral("[%1 %2]").arg(modeLabel.isEmpty() ? word : modeLabel).arg(port);
    const Duration window = timeout.value_or(12s);
    log(QStringLiteral("🔍 %1 Verifying tunnel (%2s max)...").arg(tag).arg(_wholeSeconds(window)));

    const async::TimePoint start = _scheduler.now();
    bool handshakeSeen = false;
    bool firstPass = true;
    qint64 baseline = 0;
    bool failedByVerdict = false;
    // Ends the engine's own traffic with the window, whichever way it ends.
    const auto windowOpen = std::make_shared<bool>(true);
    // Owns no memory: its deleter only clears the flag on every exit, be it a return, an exception
    // or a stop. It must be declared after windowOpen, so that it is destroyed first and the flag
    // still exists.
    const std::unique_ptr<bool, void (*)(bool*)> closeWindow(windowOpen.get(), [](bool* open) { *open = false; });
    bool announcedTraffic = false;
    // The limit is tested only before the sleep, so the last pass can finish somewhat after the
    // window has ended.
    while (_scheduler.now() - start < window) {
        co_await alive(async::sleep(_scheduler, 1s));
        co_await alive(_pollNativeStats());
        const bool hs = _lastHandshakeEpochSeconds > 0;
        const qint64 rx = _stats.bytesIn;
        const qint64 tx = _stats.bytesOut;
        // The first pass always has a delta of 0 and so can never verify the tunnel. If it reads
        // 300 bytes and a later pass 1400, the delta is 1100, which clears the 1024 rule.
        if (firstPass) {
            // Bytes counted before the first look belong to someone else.
            baseline = rx;
            firstPass = false;
        }
        if (hs) handshakeSeen = true;
        const qint64 delta = rx - baseline;
        log(QStringLiteral("📊 %1 %2s: RX=%3 (Δ=+%4), TX=%5, hs=%6")
                .arg(tag)
                .arg(_wholeSeconds(_scheduler.now() - start))
                .arg(rx)
                .arg(delta)
                .arg(tx)
                .arg(_lastHandshakeEpochSeconds));
        const long long e = _wholeSeconds(_scheduler.now() - start);
        if (hs && delta >= 1024) {
            log(QStringLiteral("✓ Tunnel verified fast (handshake + traffic) at %1s").arg(e));
            co_return true;
        }
        // Without a handshake time, received bytes must do as proof, but not before 3 s have
        // passed.
        if (!hs && delta >= 1024 && e >= 3) {
            log(QStringLiteral("✓ Tunnel verified by traffic only (hs unavailable, rxDelta=%1)").arg(delta));
            co_return true;
        }
        // From 10 s on, a tunnel with a handshake is decided in this pass: a delta of 60 is
        // refused here, while 400 is accepted by the next test although it never reached 1024.
        // Without a handshake the loop runs on to the end of the window.
        if (hs && e >= 10 && delta < 100) {
            log(QStringLiteral("✗ Handshake OK but no traffic after 10s — likely fake/blocked tunnel, failing phase"));
            failedByVerdict = true;
            break;
        }
        if (hs && e >= 10) {
            log(QStringLiteral("✓ Handshake OK with traffic — proceeding"));
            co_return true;
        }
        // A quiet machine sends nothing through a new tunnel, and a working
        // tunnel must not be refused for that: draw the traffic the verdict
        // needs from the server itself. Started after the first look, whose
        // reading is the baseline, so that every byte it brings counts.
        // Only to a literal address: a name would first be looked up outside.
        const std::optional<QString> internalIp = _config ? _config->internalIp() : std::nullopt;
        // The burst is not awaited, so polling goes on beside it. If it ends with the delta still
        // under 1024, the next pass starts another.
        if (delta < 1024 && internalIp && !QHostAddress(*internalIp).isNull() && !_isMakingVerifyTraffic) {
            if (!announcedTraffic) {
                log(QStringLiteral("📨 %1 Little traffic so far — sending health requests to %2 through the tunnel")
                        .arg(tag, *internalIp));
                announcedTraffic = true;
            }
            (void)verificationTraffic(this, *internalIp, windowOpen);
        }
    }
    // In a 12 s window, a handshake still present on the last pass has already been decided by the
    // 10 s tests. This accepts what they did not see: a window shorter than 10 s, or a handshake
    // time that has gone back to zero. The verdict flag keeps a tunnel refused above from being
    // accepted here.
    if (!failedByVerdict && handshakeSeen) {
        log(QStringLiteral("✓ Handshake OK at end of window — proceeding"));
        co_return true;
    }
    log(QStringLiteral("✗ Verification timeout (handshake never succeeded, rxDelta=%1)")
            .arg(_stats.bytesIn - baseline));
    _lastAttemptFailure = failedByVerdict ? AttemptFailure::noTraffic : AttemptFailure::noHandshake;
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Moves the running tunnel to the next port with "updateEndpointPort", without a new connect, and
// verifies it again. With ports 51820 and 443 and index 0, it tries 443; a further call finds
// index 2 past the end and returns false.
async::Task<bool> VpnService::_switchToNextFallbackPort(QString modeLabel) try {
    const UserIntent::Ticket alive = _intent.ticket();
    if (!_config || _isSwitching) co_return false;
    const QList<int> ports = _endpointPorts(*_config);
    const int next = _currentPortIndex < 0 ? 0 : _currentPortIndex + 1;
    if (next >= ports.size()) {
        log(QStringLiteral("No more fallback ports (tried all %1)").arg(ports.size()));
        co_return false;
    }
    const FlagGuard switching(_isSwitching, _intent);

    // Takes a single port, so one call never tries more than one.
    const QList<int> candidates = ports.mid(next, 1);
    log(QStringLiteral("Trying %1 fallback port(s): %2").arg(candidates.size()).arg(joinPorts(candidates)));
    for (int i = 1; i <= candidates.size(); ++i) {
        const int port = candidates[i - 1];
        if (!_config) co_return false;
        const QString host = _config->serverHost();
        const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        log(QStringLiteral("Fallback %1/%2: %3:%4").arg(i).arg(candidates.size()).arg(shown).arg(port));
        ValueMap arguments;
        arguments[Value("port")] = Value(static_cast<std::int32_t>(port));
        const Value reply = co_await alive(_channel.invokeMethod("updateEndpointPort", Value(arguments)));
        // _config is tested again because it may have been cleared during the await. If the host
        // refuses, neither the configuration nor the index changes.
        if (reply == Value(true) && _config) {
            // Recorded before the verification, so a port that fails it is not tried again by the
            // next call. _config also keeps the new port then, as that is where the host's tunnel
            // now points.
            _currentPortIndex = next + i - 1;
            VpnConfig::Changes moved;
            moved.serverPort = port;
            _config = _config->copyWith(moved);
            // Calls a copy of the function, so that a callback which replaces or clears
            // _onConfigUpdated does not destroy the function being run.
            if (auto notify = _onConfigUpdated) notify(*_config);
            // Without this, the handshake seen on the previous port could pass for one on the new
            // port.
            _lastHandshakeEpochSeconds = 0;
            _resetStats();
            const bool passed7 = co_await alive(_waitForHandshakeAndTraffic(modeLabel, 12s));
            if (passed7) {
                log(QStringLiteral("✓ Fallback port %1 successful!").arg(port));
                co_return true;
            }
        }
        log(QStringLiteral("✗ Fallback port %1 failed").arg(port));
    }
    log(QStringLiteral("All %1 fallback attempts failed").arg(candidates.size()));
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Makes a verified tunnel the connected one: announces it, hands out the configuration in use and
// starts the polling and health checks.
void VpnService::_markConnected() {
    // Nothing is awaited below, so the marking flag can only turn away calls made from inside this
    // one, such as from a callback.
    if (_state == VpnState::connected || _isMarkingConnected) return;
    const FlagGuard marking(_isMarkingConnected, _intent.lifetime());
    log(QStringLiteral("✓ Connection verified!"));
    if (_leakProtection) log(QStringLiteral("🛡️ Leak protection on — traffic outside the tunnel is blocked"));
    _setState(VpnState::connected);
    log(QStringLiteral("✅ Ready to use"));
    if (_config) {
        if (auto notify = _onConfigUpdated) notify(*_config);
    }
    // Replaces the counts gathered during verification before the regular polling starts.
    _stats = VpnStats{_scheduler.wallNow(), 0, 0};
    _startStatsPolling();
    _startInternalHealthCheck();
    // A verified connection starts with clean counters, so earlier failures do not weigh on it.
    _autoReconnectAttempts = 0;
    _healthFailCount = 0;
}
