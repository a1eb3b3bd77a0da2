#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/models/vpn_config.h"
#include "app/platform/connectivity.h"
#include "app/platform/facilities.h"
#include "app/platform/tunnel_service_fault.h"
#include "app/services/user_intent.h"
#include "app/services/vpn_types.h"
#include "async/broadcast.h"
#include "async/scheduler.h"
#include "async/task.h"
#include "channels/event_channel.h"
#include "channels/method_channel.h"

// A limit reached while waiting on the host. Its text form matches what the
// log shows for other time-outs: "TimeoutException: <message>".
class VpnTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct VpnServiceOptions {
    // Where the debug log file lives; empty = the system temporary directory.
    QString logDirectory;
    // Print log lines to the console (stderr) with the "[KORUvpn] " tag.
    bool console = true;
};

struct VpnConnectOptions {
    bool isFirstConnect = false;  // first connect after sign-in: no waiting, no cleaning
    int maxAutoReconnect = 2;
    // Given a server id, fetches a fresh configuration for it. Copy it before
    // calling: a disconnect clears the engine's copy while a call may run.
    std::function<async::Task<std::optional<VpnConfig>>(std::optional<QString> serverId)> onRequestNewConfig;
    // Told the configuration actually in use whenever it changes.
    std::function<void(const VpnConfig&)> onConfigUpdated;
    // The wish this connect serves, when the caller has already superseded
    // older work for it; unset, the connect is a new wish of its own.
    std::optional<UserIntent::Ticket> intent;
};

struct VpnAttemptOptions {
    std::optional<async::Duration> timeout;  // default 12 s
    bool skipFallback = false;
};

// The connection engine: brings the WireGuard tunnel up and down through the
// host's command channel, decides when it counts as connected, watches it and
// restores the machine's own network whenever it stops.
//
// Everything runs on the one scheduler thread; operations interleave only at
// their co_awaits. Which of them still matter is decided by `intent()`: a
// Disconnect, a new connect or a shutdown supersedes every flow in flight,
// which then stops at its next resumption. Overlapping work of one wish is
// kept apart by the bool flags below (each tested and set without an await
// in between).
//
// The members whose names begin with "_" are the engine's internals. They are
// public because the engine is spread over several sources and because the
// simulation tests drive single steps; the rest of the application uses only
// the members without the underscore.
class VpnService {
public:
    using Duration = async::Duration;
    using ConfigRequestFn = std::function<async::Task<std::optional<VpnConfig>>(std::optional<QString> serverId)>;
    using ConfigUpdatedFn = std::function<void(const VpnConfig&)>;

    static constexpr const char* kCommandChannel = "diz.ezidozi.zid/vpn";
    static constexpr const char* kLogChannel = "diz.ezidozi.zid/vpn_log";
    static constexpr const char* kHostStateChannel = "diz.ezidozi.zid/vpn_state";
    static constexpr const char* kLogFileName = "koruvpn_debug.log";
    // Past this size the debug log moves to "koruvpn_debug.log.1" (the one
    // older file kept) and a new file begins.
    static constexpr qint64 kLogFileLimitBytes = 2 * 1024 * 1024;

    using Options = VpnServiceOptions;
    using ConnectOptions = VpnConnectOptions;
    using AttemptOptions = VpnAttemptOptions;

    explicit VpnService(const Facilities& facilities, Options options = {});
    ~VpnService();
    VpnService(const VpnService&) = delete;
    VpnService& operator=(const VpnService&) = delete;

    // The process-wide engine. createInstance builds it once at start-up with
    // the application's facilities; instance() throws std::logic_error before.
    static VpnService& createInstance(const Facilities& facilities, Options options = {});
    static VpnService& instance();
    static bool hasInstance();

    // ---- What the rest of the application uses ----------------------------
    VpnState state() const { return _state; }
    const VpnStats& stats() const { return _stats; }
    const std::optional<VpnConfig>& config() const { return _config; }
    // Why the last connect found koruvpn-tunneld unusable, if it did; the
    // next connect clears it.
    const std::optional<TunnelServiceFault>& tunnelServiceFault() const { return _tunnelServiceFault; }
    // How the last attempt of a connect or recovery ended without a tunnel,
    // as far as the engine saw it; the next connect or recovery clears it.
    enum class AttemptFailure { none, tunnelNotStarted, noHandshake, noTraffic };
    AttemptFailure lastAttemptFailure() const { return _lastAttemptFailure; }

    // Listen-only broadcast streams; nothing is replayed to late listeners.
    async::Broadcast<VpnState>& stateStream() { return _stateStream; }
    async::Broadcast<VpnStats>& statsStream() { return _statsStream; }
    async::Broadcast<QString>& logStream() { return _logStream; }
    async::Broadcast<bool>& networkAvailabilityStream() { return _networkAvailabilityStream; }

    // One debug log line: stamp, console, logStream, file.
    void log(const QString& message);
    void startNativeLogListener();
    // Follows the host's tunnel state, so that a tunnel that went away
    // without a disconnect is brought back and one nobody asked for is
    // stopped.
    void startHostStateListener();

    async::Task<bool> connect(VpnConfig config, ConnectOptions options = {});
    async::Task<> disconnect();
    async::Task<bool> repairNetwork();
    async::Task<> shutdown();
    void dispose();
    async::Task<bool> closeWindow();
    async::Task<bool> checkInternetConnectivity(Duration timeout);
    async::Task<> initSplitTunnel(bool waitForRefresh = false);

    // Set by the state holder; called when the engine's own recovery gives up.
    std::function<void()> onAutoReconnectFailed;

    // From an accepted connect of a full tunnel until Disconnect, sign-out or
    // quit, the tunnel service blocks every packet outside the tunnel, also
    // while the engine brings it back (the recovery, a network switch, the
    // retries). The state holder lifts it when it gives up.
    bool blockHeld() const { return _blockHeld; }
    void releaseBlock();
    // The service's lockdown, set when `enable` is given; none when the
    // service did not say.
    async::Task<std::optional<bool>> lockdown(std::optional<bool> enable);

    // The user's wishes for the connection. The state holder supersedes it
    // for what only it sees (sign-out, its own retries) and runs its
    // connection flows on it, so that one wish stops work on both sides.
    UserIntent& intent() { return _intent; }

    // Network monitoring (health/network sources).
    void startNetworkMonitoring();

    // ---- Internals: state, counters, log -----------------------------------
    void _setState(VpnState state);
    void _resetStats() { _stats = VpnStats::zero; }
    void _writeLine(const QString& line);  // console, logStream, file
    void _ensureLogFile();
    void _appendToLogFile(const QString& text);
    QString _logFileStamp() const;
    QString _logFilePath() const;
    // Forgets which file got this run's header, as a new process would.
    static void _forgetLogFileForTesting();

    async::Task<bool> _pollNativeStats();
    static std::optional<qint64> _toInt(const channels::Value& value);
    bool _isHandshakeFresh() const;
    void _startStatsPolling();
    void _stopStatsPolling();
    void _startTrafficMonitoring();
    void _stopTrafficMonitoring();
    async::Task<> _onStatsTick();
    async::Task<> _onTrafficTick();

    // Text of a caught error as the log shows it.
    static QString _errorText(std::exception_ptr error);
    // "{s}.{mmm}" of a duration.
    static QString _secondsWithMillis(Duration d);
    static long long _wholeSeconds(Duration d);
    static long long _millis(Duration d);

    // Command channel calls whose failure does not matter.
    async::Task<> _sendIgnoringErrors(std::string method, channels::Value arguments = channels::Value());
    async::Task<> _sendDisconnect() {
        _hostTunnelWanted = false;
        return _sendIgnoringErrors("disconnect");
    }
    // disconnect() without superseding: the tunnel goes down for a flow that
    // goes on (the state holder's own clean-up when it has no configuration).
    async::Task<> _stopTunnel();

    // ---- Internals: following the host's tunnel --------------------------------
    void _onHostState(const QString& state);
    void _checkUnwantedHostTunnel();
    // (vpn_service_health.cpp)
    async::Task<> _reconnectAfterHostLoss();

    // Tells the service the wish and what to let out for `config` (nothing
    // for a split configuration).
    void _holdBlock(const VpnConfig& config);

    // ---- Internals: network probes ------------------------------------------
    async::Task<bool> _checkInternetConnectivity(Duration timeout);
    async::Task<bool> _hasGlobalIpv6();
    async::Task<QString> _getCurrentNetworkId();

    // ---- Internals: teardown --------------------------------------------------
    async::Task<> _verifyNetworkAfterDisconnect();
    async::Task<> _teardownTunnel();
    async::Task<> _teardownTunnelQuick();
    async::Task<> _teardownWithWait();

    // ---- Internals: connect sequence -----------------------------------------
    async::Task<bool> _connectFailureCleanup(async::TimePoint budgetStart);
    void _prePhase(const QString& phaseName, bool isFirstConnect, int& counter);
    async::Task<> _loadUdpFailCache();
    void _saveUdpFailCache();
    void _recordUdpFail(const QString& serverId);
    bool _hasUdpFailCache(const QString& serverId);

    // ---- Internals: one attempt ----------------------------------------------
    async::Task<bool> _attemptConnection(VpnConfig config, AttemptOptions options = {});
    async::Task<bool> _attemptConnectionInner(VpnConfig config, bool skipFallback, Duration timeout);
    async::Task<bool> _waitForHandshakeAndTraffic(QString modeLabel, std::optional<Duration> timeout = {});
    async::Task<bool> _switchToNextFallbackPort(QString modeLabel);
    static QList<int> _endpointPorts(const VpnConfig& config);
    void _markConnected();

    // ---- Internals: split tunnelling -----------------------------------------
    async::Task<> _refreshChinaCidrList();
    QStringList _applySplitTunnel(const QStringList& allowedIPs);

    // ---- Internals: health monitoring and endpoint failover ------------------
    // (vpn_service_health.cpp)
    void _startInternalHealthCheck();
    void _stopInternalHealthCheck();
    void _runHealthCheck();
    async::Task<bool> _checkInternalHealth();
    async::Task<> _handleEndpointFailure();

    // ---- Internals: network change handling -----------------------------------
    // (vpn_service_network.cpp)
    void _stopNetworkMonitoring();
    void _onConnectivityChanged(const ConnectivityKinds& kinds);
    async::Task<> _onNetworkChangeTimerExpired();
    async::Task<> _verifyNetworkLostAndTeardown();
    void _onNetworkLost();
    void _onNetworkRestored();
    async::Task<> _handleNetworkSwitchReconnect();

    // ---- Internals: the machine's sleep (vpn_service_sleep.cpp) --------------
    void _startSleepMonitoring();
    void _onSleepChanged(bool sleeping);
    async::Task<> _checkAfterResume();

    // ---- Facilities ------------------------------------------------------------
    async::Scheduler& _scheduler;
    Facilities _facilities;
    Options _options;
    channels::MethodChannel _channel;
    std::unique_ptr<channels::EventChannel> _nativeLogChannel;
    std::unique_ptr<channels::EventChannel> _hostStateChannel;

    // ---- Fields -----------------------------------------------------------------
    async::Broadcast<VpnState> _stateStream;
    async::Broadcast<VpnStats> _statsStream;
    async::Broadcast<QString> _logStream;
    async::Broadcast<bool> _networkAvailabilityStream;

    VpnState _state = VpnState::disconnected;
    VpnStats _stats;
    std::optional<VpnConfig> _config;
    int _currentPortIndex = 0;
    qint64 _lastHandshakeEpochSeconds = 0;
    bool _leakProtection = false;  // as the host's last counters said
    bool _blockHeld = false;
    // Until this run has held or released a block: a run of the same user
    // that was killed may have left its wish with the service.
    bool _blockMayBeLeftOver = true;
    bool _isSwitching = false;
    bool _isRecovering = false;
    bool _isHealthCheckRunning = false;
    bool _isMarkingConnected = false;
    bool _isMakingVerifyTraffic = false;  // the verification's own requests are running
    // What the engine last asked the host for: true from a "connect", false
    // from a "disconnect".
    bool _hostTunnelWanted = false;
    // The host's last reported tunnel state.
    QString _hostState = QStringLiteral("disconnected");
    int _sleepChanges = 0;                     // a check after waking is stale once this moves
    std::optional<QString> _networkIdAtSleep;  // set while the machine sleeps
    int _healthFailCount = 0;
    int _lowSpeedCount = 0;
    int _zeroRxCount = 0;
    int _txWithoutRxCount = 0;
    qint64 _lastHealthRx = 0;
    std::optional<qint64> _lastHealthTx;
    int _autoReconnectAttempts = 0;
    int _maxAutoReconnect = 2;
    std::optional<TunnelServiceFault> _tunnelServiceFault;
    AttemptFailure _lastAttemptFailure = AttemptFailure::none;
    ConfigRequestFn _onRequestNewConfig;
    ConfigUpdatedFn _onConfigUpdated;
    bool _isNetworkAvailable = true;
    std::set<ConnectivityKind> _lastConnectivityTypes;
    bool _reconnectOnRestore = false;
    QString _currentNetworkId = QStringLiteral("unknown");
    std::map<QString, qint64> _udpFailCache;
    bool _splitTunnelEnabled = true;
    QStringList _chinaCidrList;
    qint64 _chinaCidrUpdatedAt = 0;

    async::Timer _statsTimer;
    async::Timer _trafficTimer;
    async::Timer _healthTimer;
    async::Timer _networkLossTimer;
    async::Timer _networkChangeTimer;
    async::Timer _cidrRefreshTimer;
    async::Timer _unwantedTunnelCheck;
    async::Broadcast<ConnectivityKinds>::Subscription _connectivitySubscription;
    async::Broadcast<bool>::Subscription _sleepSubscription;
    async::Timer _missedWakeTimer;
    channels::EventChannel::Subscription _nativeLogSubscription;
    channels::EventChannel::Subscription _hostStateSubscription;

    // Ends with the engine. Work started without waiting (the check after a
    // disconnect, recoveries, timer ticks) can outlive it: each coroutine
    // holds a ticket and returns at once when it resumes to find it stale,
    // before it touches a member.
    UserIntent _intent{[this](const QString& line) { log(line); }};

    // Shared by the whole process: a _teardownTunnel is sending its "disconnect".
    static bool _isTearingDown;
    // The debug log file that got this run's header; none until the first line.
    static std::optional<QString> _logFile;
};
