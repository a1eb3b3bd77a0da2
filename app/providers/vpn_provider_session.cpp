// VpnProvider: the session (sign-in, renewal, sign-out), the account record,
// remembered credentials, the interface language and the cached
// configuration.

#include <QDateTime>

#include "app/models/login_response.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_store.h"
#include "app/providers/vpn_provider.h"
#include "app/services/flag_guard.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

QString truth(bool b) {
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

// One day between renewals. The log line in _startTokenRefreshTimer spells the same period out as
// 24h, so the two have to change together.
constexpr auto kTokenRefreshInterval = 86400s;
// The age limit _cachedConfigIsFresh applies, ten minutes. The comparison there is strict: a copy
// 599 s old is fresh, one of exactly 600 s is stale.
constexpr auto kFreshFor = 600s;

// The expiry flag of a raw sign-in reply: the first present of the account's
// two spellings and the reply's own. A present flag that is not a truth value
// makes the reply unusable.
std::optional<bool> expiryFlag(const Json& response) {
    // A missing key, a JSON null and a parent that is no object all count as absent, so the search
    // can go on to the next spelling. The pointer refers into the reply and holds only as long as
    // the reply does.
    auto present = [](const Json& obj, const char* key) -> const Json* {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return (it == obj.end() || it->is_null()) ? nullptr : &*it;
    };
    const Json* flag = nullptr;
    if (const Json* user = present(response, "user")) {
        // The account's own flag wins, even when it is false: with user.subscription_expired false
        // and a top-level subscription_expired true the result is false, because the tests below
        // ask whether a flag was found, not what it says.
        flag = present(*user, "subscription_expired");
        if (!flag) flag = present(*user, "subscriptionExpired");
    }
    if (!flag) flag = present(response, "subscription_expired");
    if (!flag) return std::nullopt;
    // A number or a string is not converted: 1 or "true" throws here. _tryAutoLogin catches that
    // and gives up the sign-in.
    if (!flag->is_boolean())
        throw async::Exception(std::string("subscription_expired must be a bool, got ") + flag->type_name());
    return flag->get<bool>();
}

// The parser's own message quotes what it last read, which here may be part
// of a token or of the private key; the log gets a message without it.
Json parseSecretText(const QString& text, const char* what) {
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::parse_error&) {
        throw async::Exception(std::string(what) + " is not valid JSON");
    }
}

}  // namespace

async::Task<> VpnProvider::handleWebLoginSuccess(QString loginJson, bool runHealthCheckInBackground,
                                                 LoginOrigin origin) {
    // A late automatic sign-in or the rest of start-up must not undo what
    // the user does from here on (reload an old catalogue, stop a tunnel).
    _session.supersede();
    co_await _takeOverLogin(loginJson, runHealthCheckInBackground, origin);
}

async::Task<> VpnProvider::_takeOverLogin(QString loginJson, bool runHealthCheckInBackground, LoginOrigin origin) try {
    // A sign-out while the sign-in waits ends it: no session comes back.
    const UserIntent::Ticket alive = _session.ticket();
    log(QStringLiteral("🔑 Web login success received"));
    try {
        const Json decoded = parseSecretText(loginJson, "the login response");
        if (!decoded.is_object()) throw async::Exception("the login response is not a JSON object");
        const LoginResponse response = LoginResponse::fromJson(decoded);

        const QString token = response.token ? *response.token : response.accessToken.value_or(QString());
        if (token.isEmpty()) {
            _f.errorMessage = QStringLiteral("Login failed: No token received");
            notifyListeners();
            co_return;
        }
        if (origin == LoginOrigin::signIn && response.user && response.user->subscriptionExpired) {
            log(QStringLiteral("⚠️ Login refused: subscription expired"));
            _f.errorMessage = QStringLiteral("Subscription expired / Renewal needed.");
            notifyListeners();
            co_return;
        }

        _f.isLoggedIn = true;
        _f.user = response.user;
        _f.accessToken = token;
        _f.refreshToken = response.refreshToken;
        _setVpnConfig(response.config);
        _f.isFirstConnectAfterLogin = true;
        _f.errorMessage.reset();

        if (response.servers && !response.servers->isEmpty()) {
            const QList<VpnServer>& list = *response.servers;
            log(QStringLiteral("📋 Server list from login response: %1 servers").arg(list.size()));
            for (const VpnServer& s : list)
                log(QStringLiteral("   → %1 region=%2 %3 rank=%4 users=%5 healthy=%6")
                        .arg(s.id, s.region.value_or(QStringLiteral("-")), s.host)
                        .arg(s.bestRank)
                        .arg(s.userCount)
                        .arg(truth(s.isHealthy)));
            _f.servers = list;
            _f.serversByRegion = _buildServersByRegion(_f.servers);
            co_await alive(_storage.saveServers(_f.servers, _f.serversByRegion));
            if (runHealthCheckInBackground) {
                (void)_testAllServerHealth();
                log(QStringLiteral("📋 Server list ready (health check running in background)"));
            } else {
                co_await alive(_testAllServerHealth());
                log(QStringLiteral("✓ Server list ready (%1 servers, %2 regions)")
                        .arg(_f.servers.size())
                        .arg(_f.serversByRegion.size()));
            }
        } else {
            log(QStringLiteral("📋 No server list in login response, fetching from API..."));
            co_await alive(_fetchServerList(token));
        }

        QString language = QStringLiteral("en");
        if (const std::optional<QString> locale = _localeName(); locale && !locale->isEmpty())
            language = locale->section(QLatin1Char('_'), 0, 0);

        // A store that refuses costs only the copy for the next run: the
        // session itself goes on.
        bool stored = co_await alive(_writeSecure(QStringLiteral("auth_token"), token));
        if (_f.user) _prefs.setString(QStringLiteral("auth_username"), _f.user->userId);
        if (stored && _f.refreshToken && !_f.refreshToken->isEmpty()) {
            const QString refresh = *_f.refreshToken;
            stored = co_await alive(_writeSecure(QStringLiteral("refresh_token"), refresh));
        }
        if (!stored)
            log(QStringLiteral("⚠️ Secure store refused the session tokens — signed in for this run only"));

        if (_f.saveSelectedServer && !_f.servers.isEmpty()) {
            const std::optional<QString> saved = _prefs.getString(QStringLiteral("selected_server_id"));
            if (!saved || *saved == QLatin1String("best")) {
                _selectDefaultServerByLanguage(language);
            } else {
                _restoreSelection(saved);
                _f.serverCandidates = _getServerCandidates(_f.selection);
            }
        } else {
            _selectDefaultServerByLanguage(language);
        }

        _startTokenRefreshTimer();
        log(QStringLiteral("✅ Login successful: ") + (_f.user ? _f.user->userId : QStringLiteral("null")));
        (void)refreshServerList(false);
        notifyListeners();
    } catch (const std::exception&) {
        log(QStringLiteral("✗ Failed to parse login response: ") + _errorText(std::current_exception()));
        _f.errorMessage = QStringLiteral("Login failed. Please try again.");
        notifyListeners();
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::_tryAutoLogin() try {
    if (!_f.saveCredentials || _f.savedUsername.isEmpty() || _f.savedPassword.isEmpty()) co_return;
    log(QStringLiteral("🔑 Auto-login: trying with saved credentials (%1)").arg(_f.savedUsername));
    const UserIntent::Ticket alive = _session.ticket();
    try {
        const Json response = co_await alive(_api.directLogin(_f.savedUsername, _f.savedPassword));
        if (expiryFlag(response).value_or(false)) {
            log(QStringLiteral("⚠️ Auto-login skipped: subscription expired"));
            co_return;
        }
        const QString replyText = QString::fromStdString(response.dump());
        co_await alive(_takeOverLogin(replyText, true, LoginOrigin::signIn));
        log(QStringLiteral("✅ Auto-login successful"));
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Auto-login failed: ") + _errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::debugDirectLogin(QString username, QString password) try {
    _f.errorMessage.reset();
    notifyListeners();
    const UserIntent::Ticket alive = _session.ticket();
    try {
        const Json response = co_await alive(_api.directLogin(username, password));
        const QString replyText = QString::fromStdString(response.dump());
        co_await _takeOverLogin(replyText, false, LoginOrigin::signIn);
    } catch (const std::exception&) {
        _f.errorMessage =
            QStringLiteral("Internet connection is not responding. Please check your network and try again.");
        notifyListeners();
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Stops a running timer first, so that repeated sign-ins leave a single one and the day counts
// from the latest. The callback starts the renewal without waiting for it, and it holds a plain
// this, so the timer must not outlive the provider.
void VpnProvider::_startTokenRefreshTimer() {
    _stopTokenRefreshTimer();
    _f.tokenRefreshTimer = _scheduler.periodic(kTokenRefreshInterval, [this] {
        if (_f.isLoggedIn) (void)_tryRefreshToken();
    });
    log(QStringLiteral("🔑 Token refresh timer started (24h interval)"));
}

void VpnProvider::_stopTokenRefreshTimer() {
    // Assigning an empty Timer is how this class drops a timer; logout and _clearSession do the
    // same with the reconnect timers.
    _f.tokenRefreshTimer = async::Timer();
}

async::Task<bool> VpnProvider::_tryRefreshToken() try {
    if (!_f.refreshToken || _f.refreshToken->isEmpty()) co_return false;
    // A renewal that lands after sign-out must not bring the tokens back.
    const UserIntent::Ticket alive = _session.ticket();
    try {
        const QMap<QString, QString> result = co_await alive(_api.refreshAuthToken(*_f.refreshToken));
        const QString newAccess = result.value(QStringLiteral("access_token"));
        const QString newRefresh = result.value(QStringLiteral("refresh_token"));
        if (newAccess.isEmpty()) co_return false;
        _f.accessToken = newAccess;
        if (!newRefresh.isEmpty()) _f.refreshToken = newRefresh;
        co_await alive(_secure.write(QStringLiteral("auth_token"), newAccess));
        if (!newRefresh.isEmpty()) co_await alive(_secure.write(QStringLiteral("refresh_token"), newRefresh));
        log(QStringLiteral("🔑 Token refresh successful"));
        co_return true;
    } catch (const std::exception&) {
        log(QStringLiteral("✗ Token refresh failed: ") + _errorText(std::current_exception()));
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

async::Task<> VpnProvider::logout() try {
    // A second press while the first runs: that one ends the session.
    if (_f.isSigningOut) co_return;
    // The session stays in memory until the store has let go of it; until
    // then the main screen is up, but nothing may start on the session.
    const FlagGuard signingOut(_f.isSigningOut, _session.lifetime());
    _f.reconnectAttempts = 0;
    _f.reconnectTimer = async::Timer();
    _f.autoReconnectTimer = async::Timer();
    _stopTokenRefreshTimer();
    _f.isManualDisconnect = isActive(_f.vpnState);
    // Every flow of the session and of its connection stops here, before
    // anything is awaited: none of them may read the session after it ends.
    _session.supersede();
    _vpn.intent().supersede(QStringLiteral("signed out meanwhile"));
    const UserIntent::Ticket alive = _session.lifetime();
    notifyListeners();
    co_await alive(_vpn.disconnect());
    co_await alive(_clearSession(_f.saveCredentials));
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnProvider::_clearSession(bool keepSavedCredentials) try {
    _f.reconnectTimer = async::Timer();
    _session.supersede();
    const UserIntent::Ticket alive = _session.lifetime();
    // A store that refuses must not keep the user signed in: removals are
    // best effort and the session in memory always ends.
    co_await alive(_removeSecure(QStringLiteral("auth_token")));
    _prefs.remove(QStringLiteral("auth_username"));
    co_await alive(_removeSecure(QStringLiteral("refresh_token")));
    // It holds the tunnel's private key of this session.
    co_await alive(_removeSecure(QStringLiteral("cached_vpn_config")));
    _prefs.remove(QStringLiteral("cached_vpn_config_ts"));
    if (!keepSavedCredentials) {
        _prefs.remove(QStringLiteral("saved_username"));
        co_await alive(_removeSecure(QStringLiteral("saved_password")));
        _f.savedUsername.clear();
        _f.savedPassword.clear();
        _f.saveCredentials = false;
        _prefs.setBool(QStringLiteral("save_credentials"), false);
    }
    _f.isLoggedIn = false;
    _f.user.reset();
    _f.accessToken.reset();
    _f.refreshToken.reset();
    _f.isFirstConnectAfterLogin = false;
    _setVpnConfig(std::nullopt);
    _f.servers.clear();
    _f.serversByRegion.clear();
    _f.currentServerIndex = 0;
    _f.serverCandidates.clear();
    _f.stats = VpnStats::zero;
    _f.errorMessage.reset();
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<bool> VpnProvider::refreshUserInfo() try {
    if (!_f.accessToken || _f.accessToken->isEmpty()) co_return false;
    const UserIntent::Ticket alive = _session.ticket();
    try {
        const Json info = co_await alive(_api.getUserInfo(*_f.accessToken));
        _f.user = AuthUser::fromJson(info);
        notifyListeners();
        log(QStringLiteral("🔄 User info refreshed: %1, product=%2")
                .arg(_f.user->userId, _f.user->productName.value_or(QStringLiteral("null"))));
        co_return true;
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Failed to refresh user info: ") + _errorText(std::current_exception()));
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

// Patches the account record in memory without a request, and does nothing when there is none.
// Empty dates are left out of the changes, while the product name is passed on even when it is
// empty.
void VpnProvider::updateSubscriptionInfo(QString productName, QString startDate, QString endDate,
                                         const nlohmann::json& hasUsedFreeTrial) {
    if (!_f.user) return;
    std::optional<bool> trial;
    // The flag comes in several JSON types and is reduced to yes, no or unknown. Null is unknown,
    // and an integer is true only if it is 1. Strings ignore case, so "Yes" is true and "no" is
    // false. Other types go through dump(): the number 1.0 becomes "1.0", matches none of the
    // words and is false.
    if (hasUsedFreeTrial.is_null()) {
        trial = std::nullopt;
    } else if (hasUsedFreeTrial.is_boolean()) {
        trial = hasUsedFreeTrial.get<bool>();
    } else if (hasUsedFreeTrial.is_number_integer()) {
        trial = hasUsedFreeTrial.get<long long>() == 1;
    } else {
        const QString text = (hasUsedFreeTrial.is_string() ? QString::fromStdString(hasUsedFreeTrial.get<std::string>())
                                                           : QString::fromStdString(hasUsedFreeTrial.dump()))
                                 .toLower();
        trial = text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes");
    }
    AuthUser::Changes changes;
    changes.productName = productName;
    if (!startDate.isEmpty()) changes.startDate = startDate;
    if (!endDate.isEmpty()) changes.endDate = endDate;
    changes.hasUsedFreeTrial = trial;
    _f.user = _f.user->copyWith(changes);
    notifyListeners();
    log(QStringLiteral("🔔 Subscription info updated: product=%1, end=%2").arg(productName, endDate));
}

async::Task<> VpnProvider::setSaveCredentials(QString username, QString password) try {
    _f.saveCredentials = true;
    _f.credentialsSaveError.reset();
    _prefs.setBool(QStringLiteral("save_credentials"), true);
    _prefs.setString(QStringLiteral("saved_username"), username);
    const UserIntent::Ticket alive = _session.lifetime();
    const bool stored = co_await alive(_writeSecure(QStringLiteral("saved_password"), password));
    if (!stored) {
        // Half-remembered credentials would make the next start try an
        // automatic sign-in without a password.
        log(QStringLiteral("⚠️ Secure store refused the password — credentials not remembered"));
        _f.saveCredentials = false;
        _prefs.setBool(QStringLiteral("save_credentials"), false);
        _prefs.remove(QStringLiteral("saved_username"));
        _f.credentialsSaveError = QStringLiteral("Your login details could not be saved on this computer.");
        notifyListeners();
        co_return;
    }
    _f.savedUsername = username;
    _f.savedPassword = password;
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    co_return;
}

QString VpnProvider::_detectSystemLanguage() const {
    const std::optional<QString> locale = _localeName();
    if (!locale || locale->isEmpty()) return QStringLiteral("en");
    // Cuts at either separator, so "ko_KR" and "ko-KR" both give "ko". A code that is not among
    // supportedLanguages falls back to "en".
    const QString code = locale->toLower().section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0);
    for (const SupportedLanguage& l : supportedLanguages)
        if (l.code == code) return code;
    return QStringLiteral("en");
}

async::Task<> VpnProvider::changeLanguage(QString code) {
    if (code == _f.languageCode) co_return;
    _f.languageCode = code;
    notifyListeners();
    // The listeners have already been told, so a store that fails is ignored: the new language
    // then lasts for this run only.
    try {
        _prefs.setString(QStringLiteral("language_code"), code);
    } catch (...) {
    }
}

async::Task<std::optional<VpnConfig>> VpnProvider::_readCachedVpnConfig() try {
    const UserIntent::Ticket alive = _session.lifetime();
    const std::optional<QString> text = co_await alive(_readSecure(QStringLiteral("cached_vpn_config")));
    if (!text) co_return std::nullopt;
    if (const std::optional<qint64> ms = _prefs.getInt(QStringLiteral("cached_vpn_config_ts")))
        _f.vpnConfigSavedAt = async::WallTime(std::chrono::milliseconds(*ms));
    else
        _f.vpnConfigSavedAt.reset();
    const Json decoded = parseSecretText(*text, "the cached configuration");
    if (!decoded.is_object()) throw ConfigFormatError("the cached configuration is not a JSON object");
    co_return VpnConfig::fromJson(decoded);
} catch (const UserIntent::Stopped&) {
    co_return std::nullopt;
}

bool VpnProvider::_cachedConfigIsFresh() const {
    if (!_f.vpnConfigSavedAt) return false;
    // Wall time is needed because the saved time may come from an earlier run of the program.
    return _scheduler.wallNow() - *_f.vpnConfigSavedAt < kFreshFor;
}
