/*
 * Puts the client on the session bus, so that other programs can read its state and steer it.
 * claimName decides at start whether this process is the one client of the session; the object
 * then exports its slots, properties and signals. Connect calls run through _connectOrWait into
 * _connect, which refuses with a named error or presses the same control as the window does. Calls
 * that come during start-up are held in _pending, and _onChange, the provider's listener, releases
 * them and also announces state changes.
 */
#include "app/desktop/client_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <chrono>
#include <cstdio>

#include "app/desktop/client_bus_names.h"
#include "app/screens/main/connect_control.h"
#include "app/screens/main/vpn_screen_servers.h"

using namespace clientbus;

namespace {
// A client that holds the name but does not answer within this is left alone.
constexpr int kShowCallLimitMs = 5000;
// Connects held until start-up has decided; more are refused, not kept.
constexpr qsizetype kMaxPending = 16;

// The result points into the list passed in, so it holds only while that list lives unchanged.
const VpnServer* findServer(const QList<VpnServer>& servers, const QString& id) {
    for (const VpnServer& s : servers)
        if (s.id == id) return &s;
    return nullptr;
}

// A region that is present but empty counts as missing and is worked out from the server instead.
QString regionKeyOf(const VpnServer& s) {
    return s.region && !s.region->isEmpty() ? *s.region : resolveRegion(s);
}

// The short code the server list's flags stand for ("kr"); the region's own
// name where there is none.
QString regionCodeOf(const VpnServer& s) {
    const QString code = vpnscreen::_getRegionCode(s.id, regionKeyOf(s)).toLower();
    return code.isEmpty() ? regionKeyOf(s) : code;
}
}  // namespace

// Gives owned when the name is now this process's, handedOver when another process holds it, and
// noBus when there is no bus or the request itself failed.
ClientBus::Claim ClientBus::claimName(QDBusConnection bus) {
    if (!bus.isConnected() || !bus.interface()) return Claim::noBus;
    // Without DontQueueService the bus would keep this process in line and make it the owner
    // later, when the running client quits. DontAllowReplacement keeps a later start from taking
    // the name over.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.interface()->registerService(QString::fromLatin1(kService), QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return Claim::owned;
    if (!reply.isValid()) {
        std::fprintf(stderr, "koruvpn: the session bus refused the client's name: %s\n",
                     qPrintable(reply.error().message()));
        return Claim::noBus;
    }
    // Another start of this session runs: it shows itself, this one ends. Even
    // when it does not answer, starting beside it would take its tunnel down.
    const QDBusMessage show = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                             QString::fromLatin1(kInterface), QStringLiteral("Show"));
    // Blocks until the running client answers or the limit passes. An error is only printed: the
    // result is the same either way.
    const QDBusMessage answer = bus.call(show, QDBus::Block, kShowCallLimitMs);
    if (answer.type() == QDBusMessage::ErrorMessage)
        std::fprintf(stderr, "koruvpn: the running client did not show its window: %s\n",
                     qPrintable(answer.errorMessage()));
    return Claim::handedOver;
}

ClientBus::ClientBus(VpnProvider& provider, async::Scheduler& scheduler, std::function<void()> showWindow,
                     QDBusConnection bus, QObject* parent)
    : QObject(parent), _provider(provider), _scheduler(scheduler), _showWindow(std::move(showWindow)), _bus(bus) {
    // Needed before Servers() can be answered: its list of maps is a type that the bus layer must
    // be told how to marshal.
    qDBusRegisterMetaType<QList<QVariantMap>>();
    // The starting values are taken before listening begins, so that a first notification that
    // changes neither of them emits no signal.
    _lastState = state();
    _lastReason = _provider.errorMessage().value_or(QString());
    _listening = _provider.addListener([this] { _onChange(); });
    _registered = _bus.isConnected() &&
                  _bus.registerObject(QString::fromLatin1(kPath), this,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                          QDBusConnection::ExportAllSignals);
}

ClientBus::~ClientBus() {
    if (_registered) _bus.unregisterObject(QString::fromLatin1(kPath));
    // These callers were promised a later reply; without one they would wait until their own time
    // limit ran out.
    for (const Pending& p : _pending)
        _bus.send(p.call.createErrorReply(QDBusError::Failed, QStringLiteral("KORUvpn is quitting")));
}

// ---- Properties ------------------------------------------------------------------

QString ClientBus::state() const {
    return vpnStateName(_provider.vpnState());
}

std::optional<VpnServer> ClientBus::_server() const {
    if (!_provider.isLoggedIn()) return std::nullopt;
    const auto& config = _provider.vpnConfig();
    // While a tunnel is active the server in its configuration counts, even if another one has
    // been selected since.
    if (isActive(_provider.vpnState()) && config && !config->serverId().isEmpty()) {
        if (const VpnServer* s = findServer(_provider.servers(), config->serverId())) return *s;
        // The server in use may have left the list. A record with nothing but the id still lets
        // server() name it.
        VpnServer bare;
        bare.id = config->serverId();
        return bare;
    }
    return _provider._resolveSelectedServer();
}

QString ClientBus::server() const {
    const auto s = _server();
    return s ? s->id : QString();
}

QString ClientBus::region() const {
    const auto s = _server();
    return s ? regionCodeOf(*s) : QString();
}

bool ClientBus::loggedIn() const {
    return _provider.isLoggedIn();
}

qlonglong ClientBus::connectedSince() const {
    if (_provider.vpnState() != VpnState::connected) return 0;
    // The engine's counters carry the time once they are first polled.
    const auto at = _provider.stats().connectedAt ? _provider.stats().connectedAt : _connectedSeen;
    // 0 stands for not connected, and also for connected with no time known from either source.
    return at ? std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count() : 0;
}

qulonglong ClientBus::bytesIn() const {
    // A negative count would wrap when made unsigned: -1 would read as 18446744073709551615.
    return static_cast<qulonglong>(std::max<qint64>(0, _provider.stats().bytesIn));
}

qulonglong ClientBus::bytesOut() const {
    return static_cast<qulonglong>(std::max<qint64>(0, _provider.stats().bytesOut));
}

// ---- Methods ---------------------------------------------------------------------

void ClientBus::Connect() {
    _connectOrWait(std::nullopt);
}

void ClientBus::ConnectTo(const QString& selection) {
    // An empty choice is none: the one made in the window stands.
    const QString chosen = selection.trimmed();
    _connectOrWait(chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen));
}

void ClientBus::_connectOrWait(std::optional<QString> selection) {
    // Until start-up has signed in with the remembered credentials (or found
    // none) the answer is not known yet.
    if (_provider.isInitializing() && calledFromDBus()) {
        // With 16 calls held, the seventeenth is told at once that the client is busy. Calls from
        // inside the process are not held at all, as there is no message to answer later.
        if (_pending.size() >= kMaxPending) {
            sendErrorReply(QString::fromLatin1(kErrorBusy), QStringLiteral("KORUvpn is still starting"));
            return;
        }
        // Stops the automatic reply that would go out when the slot returns. The stored message is
        // what the answer is built from later, in _onChange or in the destructor.
        setDelayedReply(true);
        _pending.append({message(), std::move(selection)});
        return;
    }
    // With no refusal nothing is sent here: the bus layer replies by itself once the slot returns.
    if (const auto refusal = _connect(selection); refusal && calledFromDBus())
        sendErrorReply(QString::fromLatin1(refusal->name), refusal->message);
}

std::optional<ClientBus::Refusal> ClientBus::_connect(const std::optional<QString>& selection) {
    // Both direct and held calls end up here, so it returns the refusal instead of sending it: the
    // two answer their callers in different ways.
    if (_provider.isQuitting()) return Refusal{kErrorBusy, QStringLiteral("KORUvpn is quitting")};
    // A connect between its start and its first state is under way too.
    const ConnectPress outcome = _provider.isConnectInProgress() && _provider.isLoggedIn()
                                     ? ConnectPress::busy
                                     : connectPressOutcome(_provider, _scheduler);
    switch (outcome) {
        case ConnectPress::signedOut:
            return Refusal{kErrorSignedOut, QStringLiteral("Not signed in: open KORUvpn and sign in first")};
        case ConnectPress::disconnect:
            return Refusal{kErrorAlreadyConnected,
                           QStringLiteral("Already connected to %1; disconnect first").arg(server())};
        case ConnectPress::busy:
            return Refusal{kErrorBusy, QStringLiteral("A connection is already being set up or taken down")};
        case ConnectPress::expired:
            return Refusal{kErrorExpired, QStringLiteral("The subscription has expired: renew it in KORUvpn")};
        // An overloaded server is no refusal yet, since the selection in this very call may
        // replace it. The press below judges again.
        case ConnectPress::overloaded:
        case ConnectPress::connect:
            break;
    }
    // Applied only after the checks above, so a call they refuse leaves the user's choice as it
    // was. A refusal by the press below comes later, and the new choice then stays.
    if (selection) {
        if (auto refusal = _choose(*selection)) return refusal;
    }
    switch (pressConnectControl(_provider, _scheduler)) {
        case ConnectPress::connect:
            return std::nullopt;
        case ConnectPress::overloaded:
            return Refusal{kErrorServerBusy,
                           QStringLiteral("This server is too busy. Please select a different server.")};
        default:
            return Refusal{kErrorBusy, QStringLiteral("The connection cannot be started now")};
    }
}

// The choices of the server list: the best server, a region's best, one server.
std::optional<ClientBus::Refusal> ClientBus::_choose(const QString& selection) {
    // Tried in order: the word "best", a server's id, a region. The id must match exactly, while
    // "best" and regions match in any case.
    if (selection.compare(QLatin1String("best"), Qt::CaseInsensitive) == 0) {
        _provider.selectServers(ServerSelection::best());
        return std::nullopt;
    }
    if (const VpnServer* s = findServer(_provider.servers(), selection)) {
        // Checked before the choice is stored, so that a busy server does not become the preferred
        // one.
        if (vpnscreen::isBusy(*s))
            return Refusal{kErrorServerBusy,
                           QStringLiteral("This server is too busy. Please select a different server.")};
        _provider.setPreferredServer(s->id);
        return std::nullopt;
    }
    // A region by its name or its code.
    auto names = [&](const QString& region) {
        // The full name is compared first; failing that, the code of one server in the region is
        // enough. "KR" thus finds a region in which a server has the code "kr".
        if (region.compare(selection, Qt::CaseInsensitive) == 0) return true;
        for (const VpnServer& s : _provider.servers())
            if (regionKeyOf(s) == region && regionCodeOf(s).compare(selection, Qt::CaseInsensitive) == 0) return true;
        return false;
    };
    for (const ServerSelection& offered : _provider.serverSelections())
        if (!offered.isBest() && names(offered.id)) {
            _provider.selectServers(offered);
            return std::nullopt;
        }
    // Reached when the region is not among the selections on offer. If it is still known by name
    // or code, the caller learns that it has no server available, not that the name is wrong.
    for (const auto& [region, servers] : _provider.serversByRegion())
        if (names(region))
            return Refusal{kErrorUnknownSelection,
                           QStringLiteral("No server of region %1 is available now").arg(region)};
    return Refusal{kErrorUnknownSelection,
                   QStringLiteral("No server or region \"%1\" (koruvpn servers lists them)").arg(selection)};
}

void ClientBus::Disconnect() {
    if (!_provider.isLoggedIn()) {
        if (calledFromDBus()) sendErrorReply(QString::fromLatin1(kErrorSignedOut), QStringLiteral("Not signed in"));
        return;
    }
    // As the tray's Disconnect: it also stops a connect or a recovery under way.
    (void)_provider.disconnectVpn();
}

void ClientBus::Show() {
    if (_showWindow) _showWindow();
}

QList<QVariantMap> ClientBus::Servers() {
    QList<QVariantMap> out;
    // Signed out gives an empty list and no error.
    if (!_provider.isLoggedIn()) return out;
    for (const VpnServer& s : _provider.servers()) {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), s.id);
        // Both this code and the name below it are accepted by ConnectTo as a region.
        entry.insert(QStringLiteral("region"), regionCodeOf(s));
        entry.insert(QStringLiteral("region_name"), regionKeyOf(s));
        entry.insert(QStringLiteral("country"), s.country.value_or(QString()));
        entry.insert(QStringLiteral("city"), s.city.value_or(QString()));
        entry.insert(QStringLiteral("users"), s.userCount);
        entry.insert(QStringLiteral("healthy"), s.isHealthy);
        out.append(entry);
    }
    return out;
}

// ---- Following the holder ----------------------------------------------------------

void ClientBus::_onChange() {
    // The provider notifies without saying what changed, so state and reason are compared with the
    // last ones seen.
    const QString now = state();
    const QString reason = _provider.errorMessage().value_or(QString());
    // Must come before _lastState is updated: it notes the time on the change into connected only,
    // and later notifications in that state leave it alone.
    if (now != _lastState && _provider.vpnState() == VpnState::connected) _connectedSeen = _scheduler.wallNow();
    if (now != _lastState || reason != _lastReason) {
        // Stored before the signal goes out, so that a notification arriving while it is handled
        // compares with the new values.
        _lastState = now;
        _lastReason = reason;
        emit StateChanged(now, reason);
    }
    // _answering keeps further notifications from posting a second turn while one is waiting.
    if (_pending.isEmpty() || _provider.isInitializing() || _answering) return;
    // Answered on the next turn, outside the holder's notification.
    _answering = true;
    // The object may be destroyed before that turn comes. The callback then touches nothing of it,
    // and the destructor has already answered the held calls.
    std::weak_ptr<bool> alive = _alive;
    _scheduler.post([this, alive] {
        if (alive.expired()) return;
        _answering = false;
        // Emptied before the first answer: _connect can change the provider and so bring _onChange
        // back here, which then finds nothing pending, and no call is answered twice.
        const QList<Pending> pending = std::exchange(_pending, {});
        for (const Pending& p : pending) {
            // In order of arrival, each judged by the state the one before it left. The original
            // calls are over by now, so the replies go out over the bus from the stored messages.
            const auto refusal = _connect(p.selection);
            _bus.send(refusal ? p.call.createErrorReply(QString::fromLatin1(refusal->name), refusal->message)
                              : p.call.createReply());
        }
    });
}
