/*
 * Runs one wireguard-go child process per tunnel and takes the host from no tunnel to a connected
 * one and back. A start is asynchronous: it spawns the process, polls on a timer until the control
 * socket answers, then configures the device and the host. Changes to the host are noted in
 * _record and persisted as they are made, so _teardown can undo them in this run and recover() in
 * the next one. Callbacks carry the _generation they were made for and do nothing once it has
 * moved on.
 */
#include "tunneld/tunnel.h"

#include "tunneld/leak_guard.h"
#include "tunneld/uapi_client.h"

#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QThread>

namespace koruvpn::tunneld {

using nlohmann::json;

namespace {
constexpr int kDeviceWaitMs = 5000;

// A recorded pid may since have been reused by another process, so the command line must match
// too. It is NUL-separated: "/usr/bin/wireguard-go", "-f", "wg5" matches only for interface "wg5",
// as the name is compared with whole arguments. Pid 0 is what the record holds before the process
// has started, and kill() would take it as the caller's own process group.
bool isOurWireguardGo(int pid, const QString& interfaceName) {
    if (pid <= 1) return false;
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> argv = f.readAll().split('\0');
    return !argv.isEmpty() && argv.first().endsWith("wireguard-go") && argv.contains(interfaceName.toLocal8Bit());
}

// Blocks for up to about a second (100 sleeps of 10 ms) before resorting to SIGKILL. Signal 0
// delivers nothing and only tests whether the process still exists.
void endProcess(int pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) QThread::msleep(10);
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}
}  // namespace

Tunnel::Tunnel(QString interfaceName, DnsMode dns, QString wireguardGo, ConfigStore& store, QObject* parent)
    : QObject(parent), _if(std::move(interfaceName)), _dns(std::move(dns)), _wireguardGo(std::move(wireguardGo)),
      _store(store) {
    // A replacement has to accept a null record, because _teardown calls this even when a start
    // failed before _spawn made one.
    settleBlock = [](const json& record) { LeakGuard::undo(record); };
    _pollTimer.setInterval(2);
    _pollTimer.setTimerType(Qt::PreciseTimer);
}

Tunnel::~Tunnel() {
    if (_process || !_record.is_null()) _teardown();
}

// Works from the stored record alone, since no QProcess exists for a device left by an earlier
// run. The record is cleared last, so an interruption halfway leaves it in place for another
// attempt.
bool Tunnel::recover() {
    const json record = _store.readRuntime();
    if (record.is_null()) return false;
    qInfo().noquote() << "undoing the changes of a tunnel that was not stopped cleanly";
    const QString name = QString::fromStdString(record.value("interface", ""));
    const int pid = record.value("wgPid", 0);
    if (isOurWireguardGo(pid, name)) endProcess(pid);
    HostNetwork::undo(record);
    settleBlock(record);
    // The name comes from the stored record and becomes part of a path to delete, hence the check.
    if (isValidInterfaceName(name.toStdString())) QFile::remove(UapiClient::socketPathFor(name));
    _store.clearRuntime();
    return true;
}

// Emits under the current _configId, so a status meant for the previous configuration must be set
// before that id is replaced.
void Tunnel::_setStatus(TunnelStatus s) {
    if (s == _status) return;
    _status = s;
    qInfo().noquote() << "status" << static_cast<int>(s);
    emit statusChanged(QString::fromStdString(_configId), static_cast<int>(s));
}

// Call it from a thread that lives as long as the service: the child's parent-death signal fires
// when the thread that spawned it exits.
void Tunnel::start(const std::string& configId, TunnelSettings settings) {
    if (_process || !_record.is_null()) _teardown();
    if (configId != _configId && _status != TunnelStatus::Disconnected) {
        // The previous configuration's tunnel is gone: say so under its own id.
        _setStatus(TunnelStatus::Disconnected);
    }
    _configId = configId;
    _settings = std::move(settings);
    _setStatus(TunnelStatus::Connecting);
    if (::if_nametoindex(_if.toLocal8Bit().constData()) != 0) {
        _fail("interface " + _if + " already exists");
        return;
    }
    _spawn();
}

void Tunnel::_spawn() {
    HostNetwork net(_if, _dns);
    _table = net.pickTable();
    _record = json{{"configId", _configId}, {"interface", _if.toStdString()}, {"wgPid", 0}, {"table", _table},
                   {"rules", json::array()}, {"sysctl", json::array()}};
    // Stored before the process exists, and again once its pid is known, so the table and
    // interface are on record from the outset.
    _persist(_record);

    const unsigned generation = ++_generation;
    _process = new QProcess(this);
    _process->setProgram(_wireguardGo);
    _process->setArguments({"-f", _if});
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("LOG_LEVEL", "error");
    env.insert("WG_PROCESS_FOREGROUND", "1");
    _process->setProcessEnvironment(env);
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->setStandardOutputFile(QProcess::nullDevice());
    // The device must not outlive the service, whatever ends it.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(_process, &QProcess::finished, this, [this, generation] { _onProcessEnded(generation); });
    // QProcess does not emit finished() when the program cannot be started, so that case is
    // reported here. A crash emits both signals and is left to finished().
    connect(_process, &QProcess::errorOccurred, this, [this, generation](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) _onProcessEnded(generation);
    });
    _process->start();
    // A failed start can be reported from inside start(), in which case _teardown has already
    // reset _process to null.
    if (_process && _process->processId() > 0) {
        _record["wgPid"] = static_cast<int>(_process->processId());
        _persist(_record);
    }
    if (!_process) return;
    _waitClock.start();
    // Drops the connection made by the previous start; otherwise one more would pile up with each
    // restart.
    _pollTimer.disconnect();
    connect(&_pollTimer, &QTimer::timeout, this, [this, generation] { _pollDevice(generation); });
    _pollTimer.start();
}

void Tunnel::_pollDevice(unsigned generation) {
    if (generation != _generation || !_process) return;
    if (UapiClient(UapiClient::socketPathFor(_if)).isReady()) {
        _pollTimer.stop();
        _configure();
        return;
    }
    if (_waitClock.elapsed() > kDeviceWaitMs) {
        _pollTimer.stop();
        _fail("wireguard-go did not open its control socket");
    }
}

void Tunnel::_configure() {
    // Blocked before any route can send traffic to the device, and before
    // the device sends its first handshake: the block while no tunnel is up
    // does not know the tunnel's mark.
    if (LeakGuard::wanted(_settings)) {
        if (const auto failure =
                LeakGuard::install(_if, _table, _settings, _record, [this](const json& r) { _persist(r); },
                                   blockInPlace())) {
            _fail(*failure);
            return;
        }
    }
    // The routing table's number doubles as the firewall mark: table 1000 gives "fwmark=1000". It
    // goes first because it is a device setting, and keys that follow a peer's public_key apply to
    // that peer.
    std::string body = "fwmark=" + std::to_string(_table);
    for (const auto& l : _settings.wgLines) body += "\n" + l;
    const auto err = UapiClient(UapiClient::socketPathFor(_if)).set(body);
    if (!err || *err != 0) {
        _fail(err ? QStringLiteral("the device refused the configuration (errno=%1)").arg(*err)
                  : QStringLiteral("the device did not answer"));
        return;
    }
    const auto failure = HostNetwork(_if, _dns).apply(_settings, _table, _record,
                                                      [this](const json& r) { _persist(r); });
    // Done before looking at the failure, so the stored record also covers a partly applied
    // network.
    _persist(_record);
    if (failure) {
        _fail(*failure);
        return;
    }
    qInfo().noquote() << "tunnel up on" << _if << "with" << _settings.allowedIps.size() << "routes, table" << _table;
    _watchResolver();
    _setStatus(TunnelStatus::Connected);
}

// The hooks read the live _record, so the watch must be gone before the record is undone;
// _teardown resets it first.
void Tunnel::_watchResolver() {
    const auto shown = HostNetwork(_if, _dns).dnsShownIn(_record);
    if (!shown) return;
    _resolverWatch = std::make_unique<ResolverWatch>(
        *shown,
        ResolverWatch::Hooks{
            [this] { return HostNetwork(_if, _dns).dnsInPlace(_settings, _record); },
            [this] { HostNetwork(_if, _dns).reapplyDns(_settings, _record, [this](const json& r) { _persist(r); }); }});
}

void Tunnel::_fail(const QString& reason) {
    qWarning().noquote() << "tunnel start failed:" << reason;
    _teardown();
    _setStatus(TunnelStatus::Disconnected);
}

// When already disconnected, leftovers are removed without any status signal. After the process
// died behind a leak guard the status is Reasserting, so the full path runs and lifts the block.
void Tunnel::stop() {
    if (_status == TunnelStatus::Disconnected || _status == TunnelStatus::Invalid) {
        if (_process || !_record.is_null()) _teardown();
        return;
    }
    _setStatus(TunnelStatus::Disconnecting);
    _teardown();
    qInfo().noquote() << "tunnel stopped";
    _setStatus(TunnelStatus::Disconnected);
}

// Can block for about two seconds, one after terminate() and one after kill(). The process is
// disconnected before it is ended, so its finished() cannot re-enter _onProcessEnded.
void Tunnel::_teardown() {
    ++_generation;
    _pollTimer.stop();
    _resolverWatch.reset();
    if (_process) {
        QProcess* p = _process;
        _process = nullptr;
        p->disconnect(this);
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(1000)) {
                p->kill();
                p->waitForFinished(1000);
            }
        }
        // Deferred because this may be running inside a signal of that same process.
        p->deleteLater();
    }
    if (!_record.is_null()) HostNetwork::undo(_record);
    // Last, so nothing leaks while the rest is undone.
    settleBlock(_record);
    QFile::remove(UapiClient::socketPathFor(_if));
    _record = nullptr;
    _store.clearRuntime();
}

// With a leak guard on a connected tunnel, _record is kept so that a later stop() or start() can
// undo it. Otherwise everything is removed at once, and a tunnel still connecting goes straight to
// Disconnected.
void Tunnel::_onProcessEnded(unsigned generation) {
    if (generation != _generation || !_process) return;
    if (_status == TunnelStatus::Connected && _record.contains("leakGuard")) {
        // Fail closed: the block stays until the client stops the tunnel.
        qWarning().noquote() << "wireguard-go ended; traffic stays blocked until the tunnel is stopped";
        ++_generation;
        _process->disconnect(this);
        _process->deleteLater();
        _process = nullptr;
        _setStatus(TunnelStatus::Reasserting);
        return;
    }
    qWarning().noquote() << "wireguard-go ended; removing the tunnel";
    const bool wasStarting = _status == TunnelStatus::Connecting;
    _teardown();
    if (!wasStarting) _setStatus(TunnelStatus::Disconnecting);
    _setStatus(TunnelStatus::Disconnected);
}

std::optional<std::uint64_t> Tunnel::blockedPackets() const { return LeakGuard::dropped(_record); }

// Asks the device afresh on each call; there is no result without a process or a reply, so none
// while Reasserting.
std::optional<json> Tunnel::stats() const {
    if (!_process) return std::nullopt;
    const auto reply = UapiClient(UapiClient::socketPathFor(_if)).get();
    if (!reply) return std::nullopt;
    json stats = statsFromUapi(*reply);
    if (_record.contains("leakGuard")) stats["leak_protection"] = true;
    return stats;
}

}  // namespace koruvpn::tunneld
