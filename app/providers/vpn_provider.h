#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/models/auth_user.h"
#include "app/models/vpn_config.h"
#include "app/models/vpn_server.h"
#include "app/platform/facilities.h"
#include "app/services/user_intent.h"
#include "app/services/vpn_types.h"
#include "async/broadcast.h"
#include "async/scheduler.h"
#include "async/task.h"

class VpnService;
class WebApiService;
class ServerStorageService;
class Preferences;
class SecureStore;
class NetProbe;

enum class ServerSelectionType { best, region };

// What the user chose to connect to: the best server overall, or the best
// server of one region. A value; saved and restored by its id.
struct ServerSelection {
    ServerSelectionType type = ServerSelectionType::best;
    QString id = QStringLiteral("best");  // "best", or the region key
    std::optional<QString> region;        // none for best

    static ServerSelection best() { return {}; }
    static ServerSelection forRegion(const QString& region) { return {ServerSelectionType::region, region, region}; }
    bool isBest() const { return type == ServerSelectionType::best; }

    bool operator==(const ServerSelection&) const = default;
};

// One entry of the language picker. Name and native name are the same text.
struct SupportedLanguage {
    QString code;
    QString name;
    QString nativeName;
};

// The 22 interface languages in the order of the picker.
extern const QList<SupportedLanguage> supportedLanguages;

// The catalogue grouped by region: keys in the order their first server
// occurs in `list`, each region's servers in list order. Regions are the
// server's own region, else its country, else a name guessed from its id.
ServersByRegion buildServersByRegion(const QList<VpnServer>& list);
QString resolveRegion(const VpnServer& server);
// The order after a health test: healthy first, then by rank, then by ping.
void sortByHealthRankPing(QList<VpnServer>& servers);
// The connect order of the servers a selection allows: healthy ones (of the
// selection's region, compared case-insensitively with their own region
// field), by rank, then by the number of users.
QList<VpnServer> serverCandidatesFor(const QList<VpnServer>& servers, const ServerSelection& selection);

// The application's one state holder. Screens read its fields through the
// accessors and call its operations; after every change of something a
// screen shows it notifies its listeners, on which the screens rebuild.
//
// It alone drives the engine (connect, disconnect, repair, shutdown) and
// calls the session and catalogue endpoints. Everything runs on the one
// scheduler thread. Its connection flows run on the engine's intent (a
// Disconnect, a sign-out, a new connect or a quit stops them on both sides);
// its session flows (sign-in, renewal, account refresh) on `_session`, which
// a sign-out supersedes. Overlapping work of one wish is kept apart by flags
// tested and set without an await in between.
//
// As in the engine, members whose names begin with "_" are internals: public
// so that the simulation tests can set a field or drive one step; the screens
// use only the members without the underscore.
class VpnProvider {
public:
    using Duration = async::Duration;
    using Listeners = async::Broadcast<int>;
    using Subscription = Listeners::Subscription;

    struct Dependencies {
        // scheduler, preferences, secureStore and net are used; the rest is
        // the engine's business.
        Facilities facilities;
        VpnService* vpn = nullptr;
        WebApiService* api = nullptr;
        ServerStorageService* storage = nullptr;
        // The platform's locale name ("ko_KR", "pt-BR"); empty when it cannot
        // be read. Unset: the system locale.
        std::function<std::optional<QString>()> localeName;
        // Run the start-up driver from the constructor (the application
        // always does; tests of single operations may not).
        bool runStartup = true;
    };

    // The application's provider: the process-wide engine, API client and
    // cache, with the facilities the engine was built with.
    static Dependencies applicationDependencies(const Facilities& facilities);

    explicit VpnProvider(Dependencies dependencies);
    ~VpnProvider();
    VpnProvider(const VpnProvider&) = delete;
    VpnProvider& operator=(const VpnProvider&) = delete;

    // ---- Change notification --------------------------------------------
    // The listener runs after every notification until the subscription is
    // cancelled or destroyed.
    [[nodiscard]] Subscription addListener(std::function<void()> listener);
    void notifyListeners();

    // ---- Fields, as the screens read them ---------------------------------
    bool isInitializing() const { return _f.isInitializing; }
    bool isLoggedIn() const { return _f.isLoggedIn; }
    const std::optional<QString>& errorMessage() const { return _f.errorMessage; }
    const std::optional<AuthUser>& user() const { return _f.user; }
    const std::optional<QString>& accessToken() const { return _f.accessToken; }
    const std::optional<QString>& refreshToken() const { return _f.refreshToken; }
    const std::optional<VpnConfig>& vpnConfig() const { return _f.vpnConfig; }
    const std::optional<async::WallTime>& vpnConfigSavedAt() const { return _f.vpnConfigSavedAt; }
    bool isFirstConnectAfterLogin() const { return _f.isFirstConnectAfterLogin; }
    const QString& languageCode() const { return _f.languageCode; }
    bool saveCredentials() const { return _f.saveCredentials; }
    const QString& savedUsername() const { return _f.savedUsername; }
    const QString& savedPassword() const { return _f.savedPassword; }
    const QList<VpnServer>& servers() const { return _f.servers; }
    const ServersByRegion& serversByRegion() const { return _f.serversByRegion; }
    const std::map<QString, bool>& serverHealth() const { return _f.serverHealth; }
    const ServerSelection& selection() const { return _f.selection; }
    const std::optional<QString>& preferredServerId() const { return _f.preferredServerId; }
    const QList<VpnServer>& serverCandidates() const { return _f.serverCandidates; }
    int currentServerIndex() const { return _f.currentServerIndex; }
    bool saveSelectedServer() const { return _f.saveSelectedServer; }
    bool autoConnect() const { return _f.autoConnect; }
    VpnState vpnState() const { return _f.vpnState; }
    const VpnStats& stats() const { return _f.stats; }
    bool isNetworkDown() const { return _f.isNetworkDown; }
    bool nextServerTried() const { return _f.nextServerTried; }
    int sameServerRetryCount() const { return _f.sameServerRetryCount; }
    int reconnectAttempts() const { return _f.reconnectAttempts; }
    int apiFailureCount() const { return _f.apiFailureCount; }
    bool isManualDisconnect() const { return _f.isManualDisconnect; }
    // Set when the remembered-credentials option could not store them.
    const std::optional<QString>& credentialsSaveError() const { return _f.credentialsSaveError; }
    bool isConnectInProgress() const { return _f.isConnectInProgress; }
    // A sign-out runs: the session is going, so nothing may start on it.
    bool isSigningOut() const { return _f.isSigningOut; }
    // The application's shutdown runs: a tunnel started now would outlive it.
    bool isQuitting() const { return _f.isQuitting; }
    // The tunnel service blocks the machine's traffic while the client brings
    // a full tunnel (back) up.
    bool internetBlocked() const;
    // The machine-wide lockdown: the service blocks whenever no full tunnel
    // is up. setLockdown answers whether the service took the change.
    bool lockdownEnabled() const { return _f.lockdownEnabled; }
    async::Task<bool> setLockdown(bool enabled);
    bool hasTokenRefreshTimer() const { return _f.tokenRefreshTimer.isActive(); }
    bool hasServerUpdateTimer() const { return _f.serverUpdateTimer.isActive(); }
    bool hasReconnectTimer() const { return _f.reconnectTimer.isActive(); }
    bool hasAutoReconnectTimer() const { return _f.autoReconnectTimer.isActive(); }

    // The selections offered: best, then every region (sorted by character
    // code) that has a healthy server.
    QList<ServerSelection> serverSelections() const;

    // The engine, for the debug log.
    VpnService& vpnService() { return _vpn; }
    WebApiService& webApi() { return _api; }

    // ---- Session and account ------------------------------------------------
    // Where a sign-in reply comes from: a sign-up's first sign-in takes over
    // an account that has no plan yet (so it counts as expired) and goes on to
    // buying one; every other sign-in refuses an expired account.
    enum class LoginOrigin { signIn, newAccount };
    // The user's own sign-in (the sign-in and sign-up screens): it replaces
    // whatever of the session was still in flight — the start-up driver, an
    // automatic sign-in — before it takes the reply over.
    async::Task<> handleWebLoginSuccess(QString loginJson, bool runHealthCheckInBackground = false,
                                        LoginOrigin origin = LoginOrigin::signIn);
    async::Task<> debugDirectLogin(QString username, QString password);
    async::Task<> logout();
    async::Task<bool> refreshUserInfo();
    // `hasUsedFreeTrial`: none, a truth value, an integer or text, as the
    // payment pages deliver it.
    void updateSubscriptionInfo(QString productName, QString startDate, QString endDate,
                                const nlohmann::json& hasUsedFreeTrial = nullptr);
    async::Task<> setSaveCredentials(QString username, QString password);
    async::Task<> changeLanguage(QString code);
    void dispose();

    // ---- Catalogue and selection ---------------------------------------------
    async::Task<> refreshServerList(bool runHealthCheck = true);
    void setPreferredServer(const QString& serverId);
    void selectIndividualServer(const QString& serverId);
    async::Task<> setSaveSelectedServer();
    // Stores "auto_connect". Switched off, a reconnect already waiting is
    // dropped: the user no longer wants one.
    void setAutoConnect(bool on);
    // The best server overall or the best of one region, as the user chose
    // it from outside the server list: a server chosen individually before
    // no longer applies.
    void selectServers(const ServerSelection& selection);

    // ---- Connect ----------------------------------------------------------------
    async::Task<> connectVpn(bool skipReset = false);
    async::Task<> disconnectVpn();
    async::Task<> shutdownVpn();
    async::Task<bool> closeWindow();
    // The server a connect would use now (shown by the main screen).
    std::optional<VpnServer> _resolveSelectedServer() const;

    // ---- Internals: start-up ------------------------------------------------------
    async::Task<> _init();
    async::Task<> _initInternal();
    // `noConnectYet`: a ticket of the engine's intent from the start of
    // start-up; once a connection was asked for, no leftover is cleaned up.
    async::Task<> _finishInitInBackground(UserIntent::Ticket noConnectYet);
    async::Task<> _migrateSecureItems();

    // ---- Internals: session -------------------------------------------------------
    // Takes a sign-in reply over for the session's present wish (the
    // automatic and the re-sign-in, which are steps of a flow of their own).
    async::Task<> _takeOverLogin(QString loginJson, bool runHealthCheckInBackground, LoginOrigin origin);
    async::Task<> _tryAutoLogin();
    void _startTokenRefreshTimer();
    void _stopTokenRefreshTimer();
    async::Task<bool> _tryRefreshToken();
    async::Task<> _clearSession(bool keepSavedCredentials = false);
    QString _detectSystemLanguage() const;
    // Throws when the cached text cannot be read as a configuration.
    async::Task<std::optional<VpnConfig>> _readCachedVpnConfig();
    // A secure item, or none when it is absent or the store cannot be read.
    async::Task<std::optional<QString>> _readSecure(QString key);
    // Secure-store writes and removals that do not raise: a write answers
    // whether it was stored (its caller logs), a removal logs its failure.
    async::Task<bool> _writeSecure(QString key, QString value);
    async::Task<> _removeSecure(QString key);
    bool _cachedConfigIsFresh() const;
    std::optional<QString> _localeName() const;

    // ---- Internals: catalogue -----------------------------------------------------
    async::Task<> _fetchServerList(QString token);
    void _startPeriodicServerUpdate();
    async::Task<> _testAllServerHealth();
    async::Task<bool> _testServerConnection(VpnServer server);
    static ServersByRegion _buildServersByRegion(const QList<VpnServer>& list) { return buildServersByRegion(list); }
    static QString _resolveRegion(const VpnServer& server) { return resolveRegion(server); }
    void _restoreSelection(const std::optional<QString>& id);
    void _applyServerSelection(const QString& serverId, bool disconnectFirst);
    void _selectDefaultServerByLanguage(const QString& language);
    static QString _getDefaultRegionForLanguage(const QString& language);
    QList<VpnServer> _getServerCandidates(const ServerSelection& selection) const {
        return serverCandidatesFor(_f.servers, selection);
    }
    async::Task<> _loadCachedServers();

    // ---- Internals: connect orchestration -----------------------------------------
    async::Task<> _connectVpnInternal(bool skipReset);
    void _setVpnConfig(const std::optional<VpnConfig>& config);
    async::Task<bool> _verifyNetworkRestored(int maxAttempts = 3, Duration timeout = std::chrono::seconds(3));
    async::Task<std::optional<VpnConfig>> _onRequestNewConfig(std::optional<QString> serverId, QString chosenId);
    void _onConfigUpdated(const VpnConfig& config);
    void _onVpnState(VpnState state);
    void _onStats(const VpnStats& stats);
    void _onNetworkAvailability(bool available);
    void _scheduleAutoReconnect();
    // The automatic reconnects end here: the block lifts, and the line under
    // the button says so.
    void _giveUp();
    // A connect that ended without a tunnel says why under the button, unless
    // something already did.
    void _sayWhyNoTunnel();
    // The same, once nothing is on its way to a tunnel any more (checked
    // each second): a flow that may still hand over to a retry keeps it.
    void _giveUpOnceSettled();
    async::Task<> _refreshLockdown();
    void _handleDisconnect();
    async::Task<> _attemptReconnect();
    void onAutoReconnectFailed();
    async::Task<> _tryNextServer();
    async::Task<> _tryNextServerMacOS();
    async::Task<> _handleNetworkRestored();

    void log(const QString& message);
    static QString _errorText(std::exception_ptr error);
    // True for the failures by which the service rejects the session.
    static bool _isSessionRejected(std::exception_ptr error);

    // ---- Fields ------------------------------------------------------------------
    struct Fields {
        bool isInitializing = true;
        bool isLoggedIn = false;
        std::optional<QString> errorMessage;
        // Why the last connect ended without a tunnel, kept for the give-up
        // of a held block, which says it beside the block's end.
        std::optional<QString> noTunnelReason;
        bool lockdownEnabled = false;
        async::Timer giveUpCheck;
        std::optional<AuthUser> user;
        std::optional<QString> accessToken;
        std::optional<QString> refreshToken;
        async::Timer tokenRefreshTimer;
        std::optional<VpnConfig> vpnConfig;
        std::optional<async::WallTime> vpnConfigSavedAt;
        bool isFirstConnectAfterLogin = false;
        QString languageCode = QStringLiteral("en");
        bool saveCredentials = false;
        std::optional<QString> credentialsSaveError;
        QString savedUsername;
        QString savedPassword;
        QList<VpnServer> servers;
        ServersByRegion serversByRegion;
        std::map<QString, bool> serverHealth;
        async::Timer serverUpdateTimer;
        ServerSelection selection;
        std::optional<QString> preferredServerId;
        QList<VpnServer> serverCandidates;
        int currentServerIndex = 0;
        bool saveSelectedServer = false;
        bool autoConnect = false;
        VpnState vpnState = VpnState::disconnected;
        VpnStats stats = VpnStats::zero;
        bool isNetworkDown = false;
        bool nextServerTried = false;
        int sameServerRetryCount = 0;
        int reconnectAttempts = 0;
        int apiFailureCount = 0;
        async::Timer reconnectTimer;
        async::Timer autoReconnectTimer;
        bool isManualDisconnect = false;
        bool isConnectInProgress = false;
        bool isSigningOut = false;
        bool isQuitting = false;
    };
    Fields _f;

    async::Scheduler& _scheduler;
    Facilities _facilities;
    Preferences& _prefs;
    SecureStore& _secure;
    VpnService& _vpn;
    WebApiService& _api;
    ServerStorageService& _storage;
    std::function<std::optional<QString>()> _localeNameFn;

    Listeners _listeners;
    bool _disposed = false;
    // The signed-in session as a wish: superseded by sign-out, ended with
    // the provider. Work started without waiting (the refresh after a
    // sign-in, probes, retries, timeouts that only stop the waiting) can
    // outlive the provider: each of its coroutines holds a ticket of it and
    // returns at once when it resumes to find it stale, before it touches a
    // member; so do the callbacks handed to the engine.
    UserIntent _session;
    async::Broadcast<VpnState>::Subscription _stateSubscription;
    async::Broadcast<VpnStats>::Subscription _statsSubscription;
    async::Broadcast<QString>::Subscription _logSubscription;
    async::Broadcast<bool>::Subscription _networkSubscription;
};
