#include "app/services/vpn_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <cmath>
#include <limits>

#include "app/platform/client_settings.h"

using namespace std::chrono_literals;
using channels::Value;
using channels::ValueMap;

const VpnStats VpnStats::zero{};

QString vpnStateName(VpnState s) {
    switch (s) {
        case VpnState::disconnected:
            return QStringLiteral("disconnected");
        case VpnState::authPending:
            return QStringLiteral("authPending");
        case VpnState::connecting:
            return QStringLiteral("connecting");
        case VpnState::verifying:
            return QStringLiteral("verifying");
        case VpnState::connected:
            return QStringLiteral("connected");
        case VpnState::disconnecting:
            return QStringLiteral("disconnecting");
        case VpnState::error:
            return QStringLiteral("error");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("disconnected");
}

QString toString(VpnState s) {
    return QStringLiteral("VpnState.") + vpnStateName(s);
}

bool VpnService::_isTearingDown = false;
std::optional<QString> VpnService::_logFile;

namespace {
// The debug log file as last opened and checked, shared like _logFile.
struct LogFileHandle {
    int fd = -1;
    QByteArray path;
    // Device and inode together identify the opened file, so a different file under the same name
    // is noticed.
    dev_t dev = 0;
    ino_t ino = 0;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

LogFileHandle& logFileHandle() {
    static LogFileHandle h;
    return h;
}

// Never destroyed: the engine is in use until the process ends, and its
// channel subscriptions must not be cancelled at exit, after the messenger
// they go through is gone.
std::unique_ptr<VpnService>& instanceSlot() {
    static auto* s = new std::unique_ptr<VpnService>();
    return *s;
}
}  // namespace

// The scheduler and messenger are dereferenced here, so both must be set in the facilities
// beforehand.
VpnService::VpnService(const Facilities& facilities, Options options)
    : _scheduler(*facilities.scheduler),
      _facilities(facilities),
      _options(std::move(options)),
      _channel(*facilities.messenger, kCommandChannel) {}

VpnService::~VpnService() {
    // Tickets go stale before any member is destroyed, so a coroutine resumed later returns on its
    // ticket test.
    _intent.end();
}

VpnService& VpnService::createInstance(const Facilities& facilities, Options options) {
    auto& slot = instanceSlot();
    // A later call gets the existing engine and its arguments are ignored.
    if (!slot) slot = std::make_unique<VpnService>(facilities, std::move(options));
    return *slot;
}

VpnService& VpnService::instance() {
    auto& slot = instanceSlot();
    if (!slot) throw std::logic_error("VpnService::instance() used before createInstance()");
    return *slot;
}

bool VpnService::hasInstance() {
    return static_cast<bool>(instanceSlot());
}

// ---- State -------------------------------------------------------------------

void VpnService::_setState(VpnState state) {
    // Stored before it is sent, so a listener that reads state() sees the new value.
    _state = state;
    // Sent also when unchanged: listeners must tolerate repeats.
    _stateStream.add(state);
}

// ---- Debug log -----------------------------------------------------------------

void VpnService::log(const QString& message) {
    // A burst of lines shares its second: the local-time conversion is done
    // once per second, not once per line.
    static qint64 stampSecond = std::numeric_limits<qint64>::min();
    static QString stamp;
    const qint64 millis = _scheduler.wallMillis();
    // Rounds down before the epoch too: -1 ms gives second -1, where plain division would give 0
    // and merge it with the second after.
    const qint64 second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    if (second != stampSecond) {
        stampSecond = second;
        stamp = QLatin1Char('[') + QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("HH:mm:ss")) +
                QStringLiteral("] ");
    }
    _writeLine(stamp + message);
}

void VpnService::_writeLine(const QString& line) {
    if (_options.console) qDebug().noquote() << QStringLiteral("[KORUvpn] ") + line;
    _logStream.add(line);
    // Must precede the append, which dereferences the _logFile set here.
    _ensureLogFile();
    _appendToLogFile(line + QLatin1Char('\n'));
}

QString VpnService::_logFilePath() const {
    const QString dir = _options.logDirectory.isEmpty() ? QDir::tempPath() : _options.logDirectory;
    return dir + QLatin1Char('/') + QLatin1String(kLogFileName);
}

void VpnService::_forgetLogFileForTesting() {
    // Both parts are dropped: the next line writes a header again and reopens the file.
    _logFile.reset();
    logFileHandle().close();
}

// "2025-03-01 09:05:03.123" local time, with three more digits when the
// microseconds are not zero.
QString VpnService::_logFileStamp() const {
    const auto wall = _scheduler.wallNow();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    QString stamp = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const int extra = static_cast<int>(((micros % 1000) + 1000) % 1000);
    if (extra != 0) stamp += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    return stamp;
}

void VpnService::_ensureLogFile() {
    const QString path = _logFilePath();
    if (_logFile && *_logFile == path) return;
    _logFile = path;
    _appendToLogFile(QStringLiteral("=== KORUvpn log start %1 ===\n").arg(_logFileStamp()));
}

namespace {
// Opens the debug log for appending, refusing anything but a regular file of
// our own; answers its size.
bool openLogFile(LogFileHandle& h, const QByteArray& path, qint64* size) {
    h.close();
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    if ((st.st_mode & 0077) != 0) (void)::fchmod(fd, 0600);
    h.fd = fd;
    h.path = path;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    *size = st.st_size;
    return true;
}

void writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n <= 0) break;
        done += n;
    }
}
}  // namespace

void VpnService::_appendToLogFile(const QString& text) {
    // The temporary directory is shared with other users: never follow a
    // planted link, never wait on a planted FIFO (the UI thread writes this),
    // and write only to a regular file of our own, readable by nobody else.
    // The checked file stays open; each line first makes sure the name still
    // leads to it (one lstat), so a file removed or replaced meanwhile is
    // opened and checked again rather than written behind the user's back.
    LogFileHandle& h = logFileHandle();
    const QByteArray path = QFile::encodeName(*_logFile);
    const QByteArray bytes = text.toUtf8();
    struct stat st {};
    qint64 size = 0;
    if (h.fd >= 0 && h.path == path && ::lstat(path.constData(), &st) == 0 && st.st_dev == h.dev &&
        st.st_ino == h.ino) {
        size = st.st_size;
    } else if (!openLogFile(h, path, &size)) {
        return;
    }
    // Every run appends, and a run may last for weeks: past the limit the
    // file becomes the one older file kept and a new one begins. In the
    // sticky temporary directory a planted ".1" of someone else's cannot be
    // replaced; the file is then emptied instead, so it stays bounded.
    if (size > 0 && size + bytes.size() > kLogFileLimitBytes) {
        const QByteArray older = path + ".1";
        if (::rename(path.constData(), older.constData()) != 0 || !openLogFile(h, path, &size)) {
            if (h.fd < 0 || ::ftruncate(h.fd, 0) != 0) return;
        }
        // A run's first line is its header; any other line opens the new
        // file with a note that the run goes on from the older one.
        if (!text.startsWith(QLatin1String("=== KORUvpn log start ")))
            writeAll(h.fd, QStringLiteral("=== KORUvpn log continued %1 ===\n").arg(_logFileStamp()).toUtf8());
    }
    writeAll(h.fd, bytes);
}

void VpnService::startNativeLogListener() {
    // Repeated calls keep the one active subscription; otherwise each host line would be logged
    // twice.
    if (_nativeLogSubscription.isActive()) return;
    if (!_nativeLogChannel)
        _nativeLogChannel = std::make_unique<channels::EventChannel>(*_facilities.messenger, kLogChannel);
    _nativeLogSubscription = _nativeLogChannel->listen(
        Value(),
        [this](const Value& event) {
            const auto* text = event.getIf<std::string>();
            if (!text) return;
            // Goes past log(), so host lines get no time stamp from here; trimming removes the
            // host's own line end.
            _writeLine(QStringLiteral("[NATIVE] ") + QString::fromStdString(*text).trimmed());
        },
        [](const channels::PlatformException&) {});
}

// ---- The host's tunnel state ------------------------------------------------------

void VpnService::startHostStateListener() {
    if (_hostStateSubscription.isActive()) return;
    if (!_hostStateChannel)
        _hostStateChannel = std::make_unique<channels::EventChannel>(*_facilities.messenger, kHostStateChannel);
    _hostStateSubscription = _hostStateChannel->listen(
        Value(),
        [this](const Value& event) {
            if (const auto* text = event.getIf<std::string>()) _onHostState(QString::fromStdString(*text));
        },
        [](const channels::PlatformException&) {});
}

void VpnService::_onHostState(const QString& state) {
    _hostState = state;
    if (state == QLatin1String("disconnected")) {
        _unwantedTunnelCheck.cancel();
        // Gone while the engine counted on it: the service was restarted or
        // crashed, or someone else stopped it. The user never asked for that.
        if (_hostTunnelWanted && _state == VpnState::connected && !_isRecovering && !_isSwitching) {
            log(QStringLiteral("🔴 Tunnel went down on the host without a disconnect — reconnecting..."));
            (void)_reconnectAfterHostLoss();
        }
        return;
    }
    if (_hostTunnelWanted) return;
    // A tunnel coming up against the last order may still be on its way down
    // (the host answers first and works later): look again once it settled.
    if (state == QLatin1String("connecting") || state == QLatin1String("connected"))
        _unwantedTunnelCheck = _scheduler.singleShot(2s, [this] { _checkUnwantedHostTunnel(); });
}

void VpnService::_checkUnwantedHostTunnel() {
    if (_hostTunnelWanted || _isTearingDown) return;
    if (_hostState != QLatin1String("connecting") && _hostState != QLatin1String("connected")) return;
    log(QStringLiteral("⚠️ Host reports a tunnel the app did not ask for (%1) — stopping it").arg(_hostState));
    (void)_sendDisconnect();
}

// ---- Helpers -------------------------------------------------------------------

QString VpnService::_errorText(std::exception_ptr error) {
    // Rethrowing lets the handlers sort the error by type. VpnTimeoutError is a std::exception, so
    // its handler must come first or the prefix would be lost. The pointer must not be null.
    try {
        std::rethrow_exception(error);
    } catch (const async::Exception& e) {
        return QString::fromStdString(e.toString());
    } catch (const VpnTimeoutError& e) {
        return QStringLiteral("TimeoutException: ") + QString::fromStdString(e.what());
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

long long VpnService::_millis(Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

long long VpnService::_wholeSeconds(Duration d) {
    return _millis(d) / 1000;
}

QString VpnService::_secondsWithMillis(Duration d) {
    const long long ms = _millis(d);
    // The remainder is padded to three digits: 3050 ms gives 3.050, not 3.50.
    return QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// Awaiting this still waits for the host's answer; only the failure is swallowed. No member is
// touched after the await, so no ticket is needed.
async::Task<> VpnService::_sendIgnoringErrors(std::string method, Value arguments) {
    try {
        co_await _channel.invokeMethod(std::move(method), std::move(arguments));
    } catch (...) {
    }
}

// ---- Counter polling -------------------------------------------------------------

std::optional<qint64> VpnService::_toInt(const Value& value) {
    if (value.isInt()) return value.asInt();
    if (const auto* d = value.getIf<double>()) {
        // Converting a double outside the qint64 range is undefined, so NaN, infinities and values
        // near or past the limit of about 9.22e18 are refused first.
        if (!std::isfinite(*d) || *d >= 9.2e18 || *d <= -9.2e18) return std::nullopt;
        return static_cast<qint64>(*d);  // truncates toward zero
    }
    if (const auto* s = value.getIf<std::string>()) {
        bool ok = false;
        // The whole trimmed text must be a decimal integer: " 42 " gives 42, while "4.5" gives
        // nothing.
        const qint64 n = QString::fromStdString(*s).trimmed().toLongLong(&ok, 10);
        if (ok) return n;
    }
    return std::nullopt;
}

async::Task<bool> VpnService::_pollNativeStats() try {
    // Counters of a tunnel the user has since taken down are no one's.
    const UserIntent::Ticket alive = _intent.ticket();
    try {
        auto reply = co_await alive(async::withTimeout(_scheduler, _channel.invokeMethod("getStats"), 3s));
        if (!reply) {
            log(QStringLiteral("⚠️ getStats native call timed out after 3s"));
            throw VpnTimeoutError("getStats timeout");
        }
        const Value& v = *reply;
        if (!v.is<ValueMap>()) co_return false;
        const auto in = _toInt(v["bytesIn"]);
        const auto out = _toInt(v["bytesOut"]);
        const auto hs = _toInt(v["latestHandshakeEpochSeconds"]);
        if (!in || !out) co_return false;
        if (hs && *hs > 0) _lastHandshakeEpochSeconds = *hs;
        _leakProtection = v["leakProtection"] == Value(true);
        _stats = VpnStats{_stats.connectedAt, *in, *out};
        _statsStream.add(_stats);
        co_return true;
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ _pollNativeStats failed: ") + _errorText(std::current_exception()));
    }
    co_return false;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

bool VpnService::_isHandshakeFresh() const {
    if (_lastHandshakeEpochSeconds <= 0) return false;
    // Whole seconds, rounded down: an age of 480.999 s counts as 480 and is still fresh, 481 s is
    // not. A handshake time ahead of the clock gives a negative age and also counts as fresh.
    const long long ageSeconds = (_scheduler.wallMillis() - _lastHandshakeEpochSeconds * 1000) / 1000;
    return ageSeconds <= 480;
}

void VpnService::_startStatsPolling() {
    // Cancels earlier timers so that a repeated start does not double the polling. This also stops
    // the internal health check, which is not restarted here, so a caller that wants it must start
    // it afterwards.
    _stopStatsPolling();
    _statsTimer = _scheduler.periodic(10s, [this] { (void)_onStatsTick(); });
    _startTrafficMonitoring();
}

void VpnService::_stopStatsPolling() {
    _statsTimer.cancel();
    _stopTrafficMonitoring();
    _stopInternalHealthCheck();
}

void VpnService::_startTrafficMonitoring() {
    _stopTrafficMonitoring();
    _trafficTimer = _scheduler.periodic(30s, [this] { (void)_onTrafficTick(); });
}

void VpnService::_stopTrafficMonitoring() {
    _trafficTimer.cancel();
}

async::Task<> VpnService::_onStatsTick() try {
    const UserIntent::Ticket alive = _intent.ticket();
    if (_state != VpnState::connected || _isHealthCheckRunning) co_return;
    try {
        co_await alive(_pollNativeStats());
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Stats timer error: ") + _errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

async::Task<> VpnService::_onTrafficTick() try {
    const UserIntent::Ticket alive = _intent.ticket();
    if (_state != VpnState::connected || _isSwitching || _isHealthCheckRunning) co_return;
    try {
        co_await alive(_pollNativeStats());
    } catch (const std::exception&) {
        log(QStringLiteral("⚠️ Traffic monitor error: ") + _errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}
