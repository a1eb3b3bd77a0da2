// VpnProvider: turning a connect request into an engine connect, and keeping
// the connection going (engine state, retries, network restore, disconnect).
//
// Results of co_await are taken into a variable before they are tested: g++ 12
// miscompiles "if (!co_await f())" and resumes a dangling awaiter.

#include "app/platform/preferences.h"
#include "app/platform/secure_store.h"
#include "app/providers/vpn_provider.h"
#include "app/services/block_texts.h"
#include "app/services/flag_guard.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

using namespace std::chrono_literals;

namespace {

QString truth(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// Wait before the retry that follows a failed connect attempt, used by _scheduleAutoReconnect. The
// longer delay below is for a connection that was up and then dropped, used by _handleDisconnect.
constexpr auto kAutoReconnectDelay = 3s;
constexpr auto kReconnectDelay = 5s;
// The highest user count still accepted. The test is strictly greater, so 999 users pass and 1000
// are refused.
constexpr int kMaxUsers = 999;

const QString kNoInternet =
    QStringLiteral("Internet connection is not responding. Please check your network and try again.");
const QString kSessionExpired = QStringLiteral("Login session expired. Please log in again.");
const QString kDisconnected = QStringLiteral("VPN was disconnected meanwhile");

// What a configuration request of the engine gets once the session it was
// made for has ended (signed out, or the provider is gone).
async::Task<std::optional<VpnConfig>> sessionGone() {
    throw async::Exception("the session has ended");
    // Not reached, but the keyword makes this function a coroutine. The exception is then raised
    // inside the task and meets whoever awaits it; in a plain function it would escape from the
    // callback call itself.
    co_return std::nullopt;
}

// Awaits the task and drops whatever it throws. The flows write alive(ignoreErrors(...)), with the
// stop check on the outside, so a stop raised by alive still gets through while a failure of the
// work itself does not.
async::Task<> ignoreErrors(async::Task<> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

async::Task<> ignoreErrors(async::Task<bool> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

// Formats ports for the log: 443 and 8443 give "[443, 8443]", and an empty list gives "[]".
QString portList(const QList<int>& ports) {
    QStringList parts;
    for (int p : ports) parts << QString::number(p);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

// The public entry, which turns a call away during a sign-out or while another connect runs. The
// in-progress flag is only tested here; _connectVpnInternal sets it after its own checks, with no
// co_await before that point. skipReset is true for a retry, which keeps the candidate list of the
// connect it continues.
async::Task<> VpnProvider::connectVpn(bool skipReset) {
    if (_f.isSigningOut) {
        log(QStringLiteral("⚠️ Signing out — ignoring connect"));
        co_return;
    }
    if (_f.isConnectInProgress) {
        log(QStringLiteral("⚠️ Connect already in progress — ignoring duplicate call"));
        co_return;
    }
    co_await _connectVpnInternal(skipReset);
}

async::Task<> VpnProvider::_connectVpnInternal(bool skipReset) try {
    // A fresh connect rebuilds the candidates from the current selection, so a changed selection
    // takes effect here. A retry passes true and goes on with the existing list.
    if (!skipReset) {
        _f.currentServerIndex = 0;
        _f.serverCandidates = _getServerCandidates(_f.selection);
    }
    _f.nextServerTried = false;

    log(QStringLiteral("━━━ Connect button pressed ━━━"));
    log(QStringLiteral("User: ") + (_f.user ? _f.user->userId : QStringLiteral("null")));
    log(QStringLiteral("State: ") + toString(_f.vpnState));
    log(QStringLiteral("Servers: %1 total").arg(_f.servers.size()));
    log(QStringLiteral("Server candidates: %1").arg(_f.serverCandidates.size()));
    log(QStringLiteral("Current server index: %1").arg(_f.currentServerIndex));

    // These three checks come before the older work is superseded, so a refused call leaves
    // running recoveries and timers alone. A missing session or an empty list sets a message; a
    // wrong state is only logged, because the connect or tunnel behind it is still valid.
    if (!_f.accessToken || !_f.user) {
        _f.errorMessage = QStringLiteral("Login session missing. Please log in again.");
        log(QStringLiteral("✗ ERROR: Missing auth token/user"));
        notifyListeners();
        co_return;
    }
    // Connecting is allowed from "disconnected" and "error" only. Any other state means an
    // attempt, a tunnel or a teardown is already there.
    if (_f.vpnState != VpnState::disconnected && _f.vpnState != VpnState::error) {
        log(QStringLiteral("✗ Already in state: ") + toString(_f.vpnState));
        co_return;
    }
    if (_f.servers.isEmpty()) {
        _f.errorMessage = QStringLiteral("VPN server list is empty.");
        log(QStringLiteral("✗ Server list empty"));
        notifyListeners();
        co_return;
    }

    // Accepted: this connect is the user's wish now, and whatever older work
    // is still waiting (a recovery, a retry, a reconnect) stops.
    _vpn.intent().supersede(QStringLiteral("a new connect was requested"));
    // The connect serves this session: a sign-out stops it, and so it never
    // reads a token the sign-out has cleared.
    const UserIntent::Ticket session = _session.ticket();
    const UserIntent::Ticket lifetime = _session.lifetime();
    // Awaits below are wrapped in this flow, so a newer wish or the end of the session surfaces as
    // UserIntent::Stopped at the await and lands in the handler at the end of the function. The
    // handlers in between catch std::exception, so Stopped must not derive from it, or a stop
    // would pass for an ordinary failure.
    const UserIntent::Flow alive(_vpn.intent(), QStringLiteral("Connect"), session);
    // Held for this wish only: a Disconnect or a sign-out frees it at once,
    // while this flow may not resume for a while.
    const FlagGuard inProgress(_f.isConnectInProgress, _vpn.intent(), lifetime);
    _f.vpnState = VpnState::connecting;
    _f.errorMessage.reset();
    _f.noTunnelReason.reset();
    notifyListeners();

    // A copy, not a reference, because the server list can be replaced while this coroutine is
    // suspended. value_or evaluates its argument even when a server was resolved, so the check for
    // an empty list above is needed in both cases.
    const VpnServer server = _resolveSelectedServer().value_or(_f.servers.first());
    // Read once and kept, since the member is cleared near the end of the attempt while the log,
    // the HTTP reset and the engine options all need the value from the start.
    const bool first = _f.isFirstConnectAfterLogin;
    if (first) log(QStringLiteral("⚡ First connect after login — fast path enabled"));
    log(QStringLiteral("🔍 Checking network before connection..."));

    // The first connect makes one check of one second and goes on whatever it says. Later connects
    // must have a working network: one check of two seconds, then a repair and up to five more
    // checks with 3 s pauses between them, so at most 12 s of pauses.
    if (first) {
        const bool ok = co_await alive(_verifyNetworkRestored(1, 1s));
        log(QStringLiteral("  First connect: network ") +
            (ok ? QStringLiteral("OK") : QStringLiteral("checking anyway")));
    } else {
        bool ok = co_await alive(_verifyNetworkRestored(1, 2s));
        if (ok) {
            log(QStringLiteral("  Network OK"));
        } else {
            log(QStringLiteral("⚠️ Network not available — running repair before connect"));
            co_await alive(ignoreErrors(_vpn.repairNetwork()));
            ok = co_await alive(_verifyNetworkRestored(5));
            log(QStringLiteral("  After repair: network ") +
                (ok ? QStringLiteral("OK") : QStringLiteral("still down")));
            if (!ok) {
                log(QStringLiteral("🔴 CRITICAL: Network still not working after repair!"));
                log(QStringLiteral("   This may be caused by stuck WFP filters from a previous VPN session."));
                log(QStringLiteral("   Try: restart your computer, or run \"netsh winsock reset\" as admin."));
                _f.errorMessage = QStringLiteral(
                    "Network not available. Please check your internet connection or restart your computer.");
                // Written directly rather than through _onVpnState, so this failure does not
                // schedule an automatic retry. The user has to act first.
                _f.vpnState = VpnState::error;
                notifyListeners();
                co_return;
            }
        }
    }

    // Set again because engine state changes during the checks and the repair arrive through
    // _onVpnState and may have overwritten it.
    _f.vpnState = VpnState::connecting;
    _f.errorMessage.reset();
    notifyListeners();
    if (!first) _api.resetHttpClient();

    // co_await is not allowed inside a catch handler. Exceptions whose handling has to await
    // something are therefore parked in an exception_ptr and dealt with after the handler;
    // fetchError below works the same way.
    std::exception_ptr unexpected;
    try {
        log(QStringLiteral("Selected server: %1 %2 (%3:%4)").arg(server.flag, server.id, server.host).arg(server.port));
        // A stored configuration counts only for the very server being connected. An empty server
        // id does not count, so a configuration of unknown origin is not used as a fallback.
        const bool cachedUsable =
            _f.vpnConfig && !_f.vpnConfig->serverId().isEmpty() && _f.vpnConfig->serverId() == server.id;

        log(QStringLiteral("🔄 Fetching VPN config from API..."));
        std::optional<VpnConfig> config;
        std::exception_ptr fetchError;
        try {
            config = co_await alive(_api.getServerConnectInfo(*_f.accessToken, server.id));
        } catch (const std::exception&) {
            fetchError = std::current_exception();
        }
        if (fetchError && _isSessionRejected(fetchError)) {
            // An expired access token is renewed once, as for the engine's
            // own configuration requests; only a failed renewal ends the session.
            log(QStringLiteral("🔑 Auth token expired — attempting refresh..."));
            const bool renewed = co_await alive(_tryRefreshToken());
            // The token is tested again although the renewal reported success, because it is
            // dereferenced in the next fetch and the await in between may have changed it.
            if (renewed && _f.accessToken) {
                log(QStringLiteral("🔑 Token refreshed — retrying config fetch..."));
                // Cleared before the second fetch so that only the second result decides. When the
                // renewal fails instead, the original rejection stays here and is rethrown below,
                // which leads to the sign-out.
                fetchError = nullptr;
                try {
                    config = co_await alive(_api.getServerConnectInfo(*_f.accessToken, server.id));
                } catch (const std::exception&) {
                    fetchError = std::current_exception();
                }
            } else {
                log(QStringLiteral("🔴 Token refresh failed — session invalid"));
            }
        }
        if (fetchError) {
            // A rejected session is not a missing configuration: it ends the
            // session below instead of connecting with an old configuration.
            if (_isSessionRejected(fetchError)) std::rethrow_exception(fetchError);
            log(QStringLiteral("⚠️ Failed to fetch config: ") + _errorText(fetchError));
            if (cachedUsable) {
                log(QStringLiteral("⚡ Falling back to cached config (API failed)"));
                // Taken as it is, without _setVpnConfig, so the saved time remains that of the
                // fetch it really came from.
                config = _f.vpnConfig;
            }
        } else {
            log(QStringLiteral("Config received:"));
            log(QStringLiteral("  Server: %1:%2").arg(config->serverHost()).arg(config->serverPort()));
            log(QStringLiteral("  Fallback: ") + portList(config->fallbackPorts()));
            log(QStringLiteral("  Client IP: ") + config->clientIp());
            _setVpnConfig(config);
            if (config->userCount() > kMaxUsers) {
                log(QStringLiteral("🚫 Server overloaded (%1 users) — blocking connection").arg(config->userCount()));
                _f.errorMessage = QStringLiteral("This server is too busy. Please select a different server.");
                _f.vpnState = VpnState::error;
                notifyListeners();
                co_return;
            }
        }

        // From here on there are two ways: without a configuration the network is put back and the
        // attempt ends in "error"; with one the engine connects. Both reach the clearing of the
        // first-connect flag below.
        bool result = false;
        if (!config) {
            log(QStringLiteral("⚠️ No VPN config available — cannot connect"));
            log(QStringLiteral("Restoring original network..."));
            // The tunnel is stopped before the network is judged, so that the checks measure the
            // plain connection. A repair follows only when two checks fail, and its outcome
            // affects the log alone.
            co_await alive(ignoreErrors(_vpn._stopTunnel()));
            bool ok = co_await alive(_verifyNetworkRestored(2));
            if (!ok) {
                log(QStringLiteral("⚠️ Network still down — running repairNetwork"));
                co_await alive(ignoreErrors(_vpn.repairNetwork()));
                ok = co_await alive(_verifyNetworkRestored(5));
            }
            log(ok ? QStringLiteral("Original network restored")
                   : QStringLiteral("⚠️ Original network may not be fully restored"));
            _f.vpnState = VpnState::error;
            _f.errorMessage =
                QStringLiteral("Failed to get server config. Please check your login status and try again.");
            notifyListeners();
            // Shared with the handling of unexpected exceptions at the end of this function, and
            // set back to zero by a successful connect. From the second failure on, the HTTP
            // client is rebuilt.
            ++_f.apiFailureCount;
            if (_f.apiFailureCount >= 2) _api.resetHttpClient();
        } else {
            VpnService::ConnectOptions options;
            options.isFirstConnect = first;
            // A preferred server gets two engine reconnects instead of one, because
            // onAutoReconnectFailed gives up at once for it and starts no further retry.
            options.maxAutoReconnect = (_f.preferredServerId && !_f.preferredServerId->isEmpty()) ? 2 : 1;
            // The callback below takes the id by value, as it can run long after this coroutine
            // and its local server are gone.
            const QString chosenId = server.id;
            // The engine keeps these for its own recoveries, which may come
            // after the provider is gone.
            options.onRequestNewConfig = [this, session, chosenId](std::optional<QString> serverId) {
                // The ticket is tested before anything is reached through this, which may no
                // longer exist when the engine calls. The ticket is captured by value and so can
                // be asked on its own.
                if (!session) return sessionGone();
                return _onRequestNewConfig(std::move(serverId), chosenId);
            };
            options.onConfigUpdated = [this, session](const VpnConfig& c) {
                if (session) _onConfigUpdated(c);
            };
            options.intent = alive.ticket();
            try {
                const VpnConfig chosen = *config;
                result = co_await alive(_vpn.connect(chosen, std::move(options)));
            } catch (const std::exception&) {
                log(QStringLiteral("⚠️ VPN connect attempt failed: ") + _errorText(std::current_exception()));
                // An engine failure becomes a plain false result. It does not reach the outer
                // handler, so it neither counts as an API failure nor ends the session.
                result = false;
            }
            if (result) {
                _f.apiFailureCount = 0;
                const std::optional<VpnConfig>& used = _vpn.config();
                // The engine may finish with a configuration other than the one it was given.
                // Comparing the JSON forms avoids another write to the secure store and another
                // notification when nothing changed.
                if (used && (!_f.vpnConfig || used->toJson() != _f.vpnConfig->toJson())) {
                    _setVpnConfig(used);
                    notifyListeners();
                    log(QStringLiteral("✓ Final config synced to UI: useTcp=") + truth(used->useTcp()));
                }
            } else if (const auto fault = _vpn.tunnelServiceFault()) {
                // Checked ahead of the general reasons, since a fault of the tunnel service
                // explains the failure better than what the last attempt saw.
                _f.errorMessage = tunnelServiceFaultMessage(*fault, _f.languageCode);
                notifyListeners();
            } else if (_f.vpnState == VpnState::disconnected || _f.vpnState == VpnState::error) {
                if (_f.vpnState == VpnState::disconnected)
                    log(QStringLiteral("⚠️ Connection failed, will try next server if available"));
                _sayWhyNoTunnel();
                notifyListeners();
            }
        }

        if (first) {
            // Reached when the attempt ran through, whether or not it connected. An overloaded
            // server, a network failure or an exception leaves earlier, and the next connect then
            // takes the fast path again if this one did.
            _f.isFirstConnectAfterLogin = false;
            log(QStringLiteral("⚡ First connect flag cleared — future connects will use full safety path"));
        }
        co_return;
    } catch (const std::exception&) {
        unexpected = std::current_exception();
    }

    log(QStringLiteral("✗ Exception: ") + _errorText(unexpected));
    // The attempt is over, so the state goes back to one from which connectVpn accepts a new call;
    // the retry started below depends on that.
    _f.vpnState = VpnState::disconnected;
    notifyListeners();
    if (_isSessionRejected(unexpected)) {
        log(QStringLiteral("⚠️ Stale token detected - logging out..."));
        // The remembered e-mail and password stay, so that the sign-in
        // screen can sign in again at once.
        // The sign-out outlives this connect's wish, which it has just
        // ended: only the provider's end stops what follows.
        co_await lifetime(_clearSession(true));
        _f.errorMessage = kSessionExpired;
        notifyListeners();
        co_return;
    } else {
        // Two failures in a row reset the HTTP client and repair the network; a third does so
        // again and sets the count back to zero. The retry after it is started without awaiting:
        // this coroutine still holds isConnectInProgress, and connectVpn would refuse the retry as
        // a duplicate if it ran inside this one.
        ++_f.apiFailureCount;
        log(QStringLiteral("   API failure count: %1/3").arg(_f.apiFailureCount));
        if (_f.apiFailureCount >= 2) {
            log(QStringLiteral("🔴 %1 consecutive API failures — running network repair + HTTP client reset")
                    .arg(_f.apiFailureCount));
            _api.resetHttpClient();
            co_await alive(ignoreErrors(_vpn.repairNetwork()));
            if (_f.apiFailureCount > 2) _f.apiFailureCount = 0;
        }
        (void)_tryNextServer();
    }
    _f.errorMessage = kNoInternet;
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    // State and message now belong to the newer wish or to the sign-out, so nothing is written
    // here. Leaving the scope has already released the guard.
    co_return;
}

// Picks the server for a connect: the preferred one if set, else the first candidate, else the
// first of the whole list. The result is empty only when there are no servers at all.
std::optional<VpnServer> VpnProvider::_resolveSelectedServer() const {
    if (_f.servers.isEmpty()) return std::nullopt;
    if (_f.preferredServerId && !_f.preferredServerId->isEmpty()) {
        for (const VpnServer& s : _f.servers)
            if (s.id == *_f.preferredServerId) return s;
        // The preferred id is no longer in the list. The first server stands in, without a look at
        // the candidates.
        return _f.servers.first();
    }
    const QList<VpnServer> candidates =
        _f.serverCandidates.isEmpty() ? _getServerCandidates(_f.selection) : _f.serverCandidates;
    if (candidates.isEmpty()) return _f.servers.first();
    return candidates.first();
}

// Single point through which a configuration enters the provider, keeping the copy in memory, its
// time and the stored copy together. An empty value clears the copy in memory only; the time and
// what was stored earlier stay.
void VpnProvider::_setVpnConfig(const std::optional<VpnConfig>& config) {
    _f.vpnConfig = config;
    if (!config) return;
    _f.vpnConfigSavedAt = _scheduler.wallNow();
    // Only a session's own configuration is cached.
    if (!_f.isLoggedIn) return;
    // The same instant as vpnConfigSavedAt, in milliseconds since the clock's epoch, so 1.5 s
    // after it is stored as 1500. It is no secret and goes to the ordinary preferences.
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(_f.vpnConfigSavedAt->time_since_epoch()).count();
    // The configuration holds the private key: secure store only.
    (void)ignoreErrors(
        _secure.write(QStringLiteral("cached_vpn_config"), QString::fromStdString(config->toJson().dump())));
    _prefs.setInt(QStringLiteral("cached_vpn_config_ts"), ms);
}

// Answers the engine when its recovery needs a configuration. A server id from the engine wins; a
// missing or empty one means the server chosen at connect time. A rejected token is renewed once
// and the fetch repeated, as in _connectVpnInternal, but this path does not sign the user out.
async::Task<std::optional<VpnConfig>> VpnProvider::_onRequestNewConfig(std::optional<QString> serverId,
                                                                       QString chosenId) {
    if (!_f.accessToken) throw async::Exception("No auth token available");
    // Serves the engine's recovery: stale with it, and with the session.
    const UserIntent::Ticket alive = _vpn.intent().ticket();
    const UserIntent::Ticket session = _session.ticket();
    const QString id = (serverId && !serverId->isEmpty()) ? *serverId : chosenId;
    std::exception_ptr first;
    try {
        co_return co_await _api.getServerConnectInfo(*_f.accessToken, id);
    } catch (...) {
        first = std::current_exception();
    }
    // A stale request answers with its error rather than a stop: the engine
    // reads it as a failed fetch, and its own await ends its recovery.
    if (!alive || !session) std::rethrow_exception(first);
    if (_isSessionRejected(first)) {
        log(QStringLiteral("🔑 Auth token expired — attempting refresh..."));
        const bool renewed = co_await _tryRefreshToken();
        // Tested again because the renewal suspended this coroutine. The test must stay ahead of
        // the next use of _f, as the session may have ended in the meantime.
        if (!alive || !session) std::rethrow_exception(first);
        if (renewed && _f.accessToken) {
            log(QStringLiteral("🔑 Token refreshed — retrying config fetch..."));
            co_return co_await _api.getServerConnectInfo(*_f.accessToken, id);
        }
        log(QStringLiteral("🔴 Token refresh failed — session invalid"));
    }
    // The engine gets the error of the first fetch, including when the renewal was what failed.
    std::rethrow_exception(first);
}

void VpnProvider::_onConfigUpdated(const VpnConfig& config) {
    _setVpnConfig(config);
    notifyListeners();
    log(QStringLiteral("✓ VPN config updated in UI: %1:%2 (useTcp=%3)")
            .arg(config.serverHost())
            .arg(config.serverPort())
            .arg(truth(config.useTcp())));
}

// Tries up to maxAttempts times and returns true at the first success. A check that throws counts
// as a failed one. A stop is turned into false here; the caller's own flow wrapper is what ends
// the caller.
async::Task<bool> VpnProvider::_verifyNetworkRestored(int maxAttempts, Duration timeout) try {
    // A check of the connection flow that called it: a newer wish or the end
    // of the session ends it at once.
    const UserIntent::Ticket wish = _vpn.intent().ticket();
    const UserIntent::Ticket session = _session.ticket();
    for (int i = 0; i < maxAttempts; ++i) {
        try {
            const bool ok = co_await wish(session(_vpn.checkInternetConnectivity(timeout)));
            if (ok) co_return true;
        } catch (const std::exception&) {
        }
        // No pause follows the last attempt: three attempts have two pauses, 6 s in all, and a
        // single attempt has none.
        if (i + 1 < maxAttempts) co_await wish(session(async::sleep(_scheduler, 3s)));
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Receives the engine's state changes and decides by the pair of old and new state. A failed
// attempt schedules a retry, a service fault gives up, and a lost connection goes to
// _handleDisconnect. During a server switch these reactions are skipped, as the passing states are
// part of the switch, but the state is still stored and announced.
void VpnProvider::_onVpnState(VpnState state) {
    const VpnState previous = _f.vpnState;
    // Stored before the branches because _handleDisconnect reads _f.vpnState and reconnects only
    // when it already says "disconnected".
    _f.vpnState = state;
    if (!_vpn._isSwitching) {
        // Another server cannot help when the tunnel service is what is missing.
        if ((previous == VpnState::verifying || previous == VpnState::connecting) && state == VpnState::error &&
            !_vpn.tunnelServiceFault()) {
            log(QStringLiteral("🛑 Connection failed — will auto-retry with next server"));
            _scheduleAutoReconnect();
        } else if (state == VpnState::error && _vpn.tunnelServiceFault()) {
            // Also when the engine's own reconnect, not a connect of ours, ends on it.
            _f.errorMessage = tunnelServiceFaultMessage(*_vpn.tunnelServiceFault(), _f.languageCode);
            _giveUp();
        } else if ((previous == VpnState::connected || previous == VpnState::disconnecting) &&
                   state == VpnState::disconnected) {
            // The engine passes through "disconnecting" when it takes a tunnel
            // down; the drop still ends a connection.
            _handleDisconnect();
        }
        // A working connection gives back the one retry that _tryNextServerMacOS allows.
        if (state == VpnState::connected) _f.sameServerRetryCount = 0;
    }
    // The lockdown is the machine's: another user or a terminal may have
    // changed it while connected.
    if (state == VpnState::disconnected && previous != VpnState::disconnected) (void)_refreshLockdown();
    notifyListeners();
}

void VpnProvider::_scheduleAutoReconnect() {
    _f.autoReconnectTimer = async::Timer();
    // Without a retry of ours the wish ends, unless the engine's own recovery
    // hands over to us (onAutoReconnectFailed) once it has ended.
    if (!_f.autoConnect || !_f.accessToken || !_f.isLoggedIn) return _giveUpOnceSettled();
    // The mark is used up by the event it was set for. The user ended this attempt, so no retry
    // follows.
    if (_f.isManualDisconnect) {
        _f.isManualDisconnect = false;
        return;
    }
    // The ticket is taken now and tested when the timer fires. If the user connects or disconnects
    // within the three seconds, the callback does nothing.
    _f.autoReconnectTimer = _scheduler.singleShot(kAutoReconnectDelay, [this, intent = _vpn.intent().ticket()] {
        if (intent) (void)_tryNextServer();
    });
}

// Decides what follows a lost connection. A manual disconnect ends it, a network loss waits for
// _onNetworkAvailability, and otherwise auto-connect tries again. The order matters: the first two
// also occur with auto-connect on and must not start a reconnect.
void VpnProvider::_handleDisconnect() {
    if (_f.isManualDisconnect) {
        _f.isManualDisconnect = false;
        _f.reconnectAttempts = 0;
        _f.reconnectTimer = async::Timer();
    } else if (_f.isNetworkDown) {
        log(QStringLiteral("📡 Disconnect caused by network loss — waiting for network restore"));
        _f.reconnectAttempts = 0;
    } else if (_f.autoConnect && _f.vpnState == VpnState::disconnected) {
        // Drops one to three each schedule a reconnect after 5 s. The fourth sets the count to
        // zero and goes to _tryNextServer instead.
        ++_f.reconnectAttempts;
        if (_f.reconnectAttempts > 3) {
            _f.reconnectAttempts = 0;
            (void)_tryNextServer();
        } else {
            _f.reconnectTimer = _scheduler.singleShot(kReconnectDelay, [this, intent = _vpn.intent().ticket()] {
                if (intent) (void)_attemptReconnect();
            });
        }
    } else {
        // Nothing brings it back: say so, unless the give-up of a held block will.
        if (!_vpn.blockHeld() && !_f.isQuitting && !_f.errorMessage)
            _f.errorMessage = blocktexts::connectionLost(_f.languageCode);
        _giveUpOnceSettled();
    }
}

// True while the block is held without a connected tunnel, that is, when the user has neither the
// VPN nor the plain network.
bool VpnProvider::internetBlocked() const {
    return _vpn.blockHeld() && _f.vpnState != VpnState::connected;
}

// Asks for the wanted setting and believes only what comes back. An empty answer leaves the stored
// value alone and returns false, since an empty optional does not equal a bool. It runs under the
// provider's lifetime, so a new connect or disconnect does not stop it.
async::Task<bool> VpnProvider::setLockdown(bool enabled) try {
    const UserIntent::Ticket alive = _session.lifetime();
    const std::optional<bool> wanted = enabled;
    const std::optional<bool> now = co_await alive(_vpn.lockdown(wanted));
    if (now) _f.lockdownEnabled = *now;
    notifyListeners();
    co_return now == enabled;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Uses the same call as setLockdown but passes no wanted value. Listeners hear of it only when the
// answer differs from what is stored.
async::Task<> VpnProvider::_refreshLockdown() try {
    const UserIntent::Ticket alive = _session.lifetime();
    const std::optional<bool> ask;
    const std::optional<bool> now = co_await alive(_vpn.lockdown(ask));
    if (!now || *now == _f.lockdownEnabled) co_return;
    _f.lockdownEnabled = *now;
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Ends a held block once nothing works towards a tunnel any more. Retries, timers and engine
// recoveries finish in different places, so a check each second looks at them together. Without a
// held block there is nothing to release, and a check already running is not doubled.
void VpnProvider::_giveUpOnceSettled() {
    if (!_vpn.blockHeld() || _f.giveUpCheck.isActive()) return;
    _f.giveUpCheck = _scheduler.periodic(1s, [this] {
        const VpnState s = _vpn.state();
        // The block is gone or the tunnel is up, so there is nothing left to give up and the check
        // ends itself.
        if (!_vpn.blockHeld() || s == VpnState::connected) {
            _f.giveUpCheck = async::Timer();
            return;
        }
        // Anything still on its way to a tunnel keeps the wish.
        const bool pursuing = !_vpn.intent().idle() || hasAutoReconnectTimer() || hasReconnectTimer() ||
                              _f.isConnectInProgress || (_f.isNetworkDown && _f.autoConnect) ||
                              (s != VpnState::disconnected && s != VpnState::error);
        if (pursuing) return;
        _f.giveUpCheck = async::Timer();
        _giveUp();
        notifyListeners();
    });
}

// Releases the block and makes sure a message is left behind. A message already set is kept;
// otherwise the reason saved by _sayWhyNoTunnel is joined with the note that traffic is no longer
// blocked, or a general text is used.
void VpnProvider::_giveUp() {
    const QString& lang = _f.languageCode;
    if (_vpn.blockHeld()) {
        _vpn.releaseBlock();
        if (!_f.errorMessage)
            _f.errorMessage = _f.noTunnelReason
                                  ? *_f.noTunnelReason + QLatin1Char(' ') + blocktexts::noLongerBlocked(lang)
                                  : blocktexts::gaveUpUnblocked(lang);
    } else if (!_f.errorMessage) {
        _f.errorMessage = blocktexts::connectionLost(lang);
    }
    // Cleared also when it was not used, so that an old reason cannot turn up in the message of a
    // later give-up.
    _f.noTunnelReason.reset();
}

// Turns the engine's last failure into a text. While a block is held the text is only saved, and
// _giveUp shows it when the block ends; without a block it becomes the message at once. An earlier
// message is more specific and stays.
void VpnProvider::_sayWhyNoTunnel() {
    if (_f.errorMessage) return;
    const QString& lang = _f.languageCode;
    QString reason;
    switch (_vpn.lastAttemptFailure()) {
        case VpnService::AttemptFailure::noHandshake:
            reason = blocktexts::serverDidNotAnswer(lang);
            break;
        case VpnService::AttemptFailure::noTraffic:
            reason = blocktexts::serverPassedNoTraffic(lang);
            break;
        case VpnService::AttemptFailure::tunnelNotStarted:
        case VpnService::AttemptFailure::none:
            reason = blocktexts::tunnelNotStarted(lang);
            break;
    }
    // With a block held, the give-up says it, beside the block's end.
    if (_vpn.blockHeld()) {
        _f.noTunnelReason = reason;
    } else {
        _f.errorMessage = reason;
    }
}

async::Task<> VpnProvider::_attemptReconnect() {
    // The state is tested again because five seconds have passed since the timer was set. This is
    // a fresh connect, so the candidates are rebuilt from the selection.
    if (_f.vpnState == VpnState::disconnected) co_await connectVpn();
}

// Takes over when the engine's own recovery has failed. A preferred server rules out another try,
// as does the mark of an earlier one; otherwise the mark is set and _tryNextServer runs.
void VpnProvider::onAutoReconnectFailed() {
    if (_f.preferredServerId && !_f.preferredServerId->isEmpty()) {
        log(QStringLiteral("🛑 Keep-using server reconnect failed — stopping (user must reconnect manually)"));
        _giveUp();
    } else if (_f.nextServerTried) {
        log(QStringLiteral(
            "🛑 Auto-reconnect next-server already tried — stopping (user must reconnect manually)"));
        _giveUp();
    } else {
        _f.nextServerTried = true;
        const qsizetype n =
            _f.serverCandidates.isEmpty() ? _getServerCandidates(_f.selection).size() : _f.serverCandidates.size();
        log(QStringLiteral("🔄 Auto-reconnect same-server failed — trying next server in region (1 attempt only, "
                           "candidates=%1)...")
                .arg(n));
        (void)_tryNextServer();
    }
}

async::Task<> VpnProvider::_tryNextServer() {
    if (_f.accessToken && _f.user)
        co_await _tryNextServerMacOS();
    else
        _giveUpOnceSettled();
}

// Allows one retry, with the same selection, and then stops. The count goes back to zero when a
// connection succeeds or when the limit is reached, so a later manual connect has its own retry.
async::Task<> VpnProvider::_tryNextServerMacOS() try {
    if (_f.sameServerRetryCount < 1) {
        ++_f.sameServerRetryCount;
        log(QStringLiteral("🔁 Retrying once with the same selected server (attempt %1/1)")
                .arg(_f.sameServerRetryCount));
        log(QStringLiteral("🔄 Verifying original network is restored before retry..."));
        UserIntent::Flow alive(_vpn.intent(), QStringLiteral("Server retry"), _session.ticket());
        const bool restored = co_await alive(_verifyNetworkRestored());
        if (!restored) {
            log(QStringLiteral("⚠️ Network still not working — running repairNetwork"));
            co_await alive(ignoreErrors(_vpn.repairNetwork()));
            // The outcome does not stop the retry, because the connect that follows checks the
            // network itself.
            const bool repaired = co_await alive(_verifyNetworkRestored(5));
            (void)repaired;
        }
        co_await alive(async::sleep(_scheduler, 500ms));
        // The connect is the retry's own continuation, not a newer wish.
        alive.leave();
        // True keeps the candidates, so the retry resolves its server from the same list as the
        // failed attempt.
        co_await connectVpn(true);
        co_return;
    }
    log(QStringLiteral("🛑 Automatic retry limit reached (1/1) — stopping, waiting for manual connect"));
    _f.sameServerRetryCount = 0;
    // Set before _giveUp, which keeps an existing message and would otherwise put its own text
    // here.
    _f.errorMessage = QStringLiteral("Connect failed. Please try again manually.");
    _giveUp();
    // "error" is shown for two seconds and then becomes "disconnected". Both are written directly,
    // so _onVpnState does not take them for a new failure. A connect begun within the two seconds
    // stops this flow at the sleep, and its state is not overwritten.
    _f.vpnState = VpnState::error;
    notifyListeners();
    const UserIntent::Flow alive(_vpn.intent(), QStringLiteral("Server retry"), _session.ticket());
    co_await alive(async::sleep(_scheduler, 2s));
    _f.vpnState = VpnState::disconnected;
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    co_return;
}

void VpnProvider::_onNetworkAvailability(bool available) {
    // Recorded even when no reconnect follows, because _handleDisconnect and the give-up check
    // both read it to tell a network loss from other drops.
    _f.isNetworkDown = !available;
    if (available && _f.autoConnect && _f.isLoggedIn) {
        log(QStringLiteral("📡 Network restored — verifying session and reconnecting..."));
        (void)_handleNetworkRestored();
    }
    notifyListeners();
}

// Rebuilds the session step by step before connecting: HTTP client, token, if needed a new login,
// then the server list. Without a valid session it ends quietly and leaves the VPN as it is.
async::Task<> VpnProvider::_handleNetworkRestored() try {
    if (!_f.autoConnect || !_f.isLoggedIn) co_return;
    _api.resetHttpClient();
    UserIntent::Flow alive(_vpn.intent(), QStringLiteral("Reconnect after network restore"), _session.ticket());
    // With a refresh token, the renewal alone decides: an access token that is present but cannot
    // be renewed counts as invalid and leads to the login. Without one, a non-empty access token
    // is enough.
    bool valid = _f.accessToken && !_f.accessToken->isEmpty();
    if (_f.refreshToken && !_f.refreshToken->isEmpty()) valid = co_await alive(_tryRefreshToken());
    if (!valid) {
        if (!_f.saveCredentials || _f.savedUsername.isEmpty() || _f.savedPassword.isEmpty()) {
            log(QStringLiteral("📡 Token invalid and no saved credentials — cannot auto-reconnect"));
            co_return;
        }
        log(QStringLiteral("📡 Token invalid after network restore — re-logging in..."));
        std::exception_ptr error;
        try {
            // Local copies, so the values stay the same for the whole login even if the saved
            // fields change while it is suspended.
            const QString username = _f.savedUsername;
            const QString password = _f.savedPassword;
            co_await alive(debugDirectLogin(username, password));
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (error) {
            log(QStringLiteral("✗ Re-login failed after network restore: ") + _errorText(error));
            co_return;
        }
    }
    try {
        // A failure here is only logged; the connect can go on with the list already loaded.
        co_await alive(refreshServerList(true));
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Server list refresh failed after network restore: ") +
            _errorText(std::current_exception()));
    }
    // Asked only now, because the awaits above take time and the engine may have recovered by
    // itself. The flow is left before connecting, since connectVpn supersedes the current wish and
    // would stop it.
    if (_f.vpnState == VpnState::disconnected || _f.vpnState == VpnState::error) {
        log(QStringLiteral("📡 Session restored — auto-connecting VPN"));
        alive.leave();
        (void)connectVpn();
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Order matters: timers go first so that no retry starts, then the running flows are stopped, and
// only then is the engine told to disconnect.
async::Task<> VpnProvider::disconnectVpn() try {
    _f.reconnectAttempts = 0;
    _f.reconnectTimer = async::Timer();
    _f.autoReconnectTimer = async::Timer();
    // Stops every flow in flight, also those between two engine calls
    // (a retry's pause, the network checks before a connect).
    _vpn.intent().supersede(kDisconnected);
    const bool active = isActive(_f.vpnState);
    // Must be set before the engine call, as the state change it causes reads the mark in
    // _handleDisconnect. It is set only for an active state; otherwise nothing would use it up and
    // the next real drop would pass for a manual one.
    if (active) _f.isManualDisconnect = true;
    // A stopped flow may have left the engine in "error" on its way out.
    if (active || _vpn.state() != VpnState::disconnected) {
        const UserIntent::Ticket alive = _session.lifetime();
        co_await alive(_vpn.disconnect());
    }
    // Covers the cases in which no engine event brought the state here, such as a connect stopped
    // during its network checks.
    if (_f.vpnState != VpnState::disconnected) {
        _f.vpnState = VpnState::disconnected;
        notifyListeners();
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::shutdownVpn() {
    // Set before the shutdown so that _handleDisconnect does not report the closing tunnel as a
    // lost connection.
    _f.isQuitting = true;
    notifyListeners();
    co_await _vpn.shutdown();
}

async::Task<bool> VpnProvider::closeWindow() {
    co_return co_await _vpn.closeWindow();
}

// The preference is written even when the value is unchanged. Switching off drops the waiting
// reconnects but does not stop a connect already running; switching on takes effect at the next
// drop or network restore and starts nothing by itself.
void VpnProvider::setAutoConnect(bool on) {
    _prefs.setBool(QStringLiteral("auto_connect"), on);
    if (_f.autoConnect == on) return;
    _f.autoConnect = on;
    if (!on) {
        _f.reconnectTimer = async::Timer();
        _f.autoReconnectTimer = async::Timer();
    }
    notifyListeners();
}
