/*
 * Turns changes of the VPN provider into desktop notifications sent over the session bus. A
 * provider notification enters at _onChange, which compares login and tunnel state with the values
 * last seen; _onState then sorts the change with three flags: an attempt, a recovery or a
 * requested stop. Good news goes out at once, while a failure first waits in _settle until the
 * provider has stopped retrying. _notify fixes the text and queues it, and _send makes one bus
 * call at a time, carrying the id of the notification it replaces.
 */
#include "app/desktop/desktop_notifier.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

#include "app/platform/preferences.h"
#include "app/screens/main/main_texts.h"
#include "app/screens/main/vpn_screen_servers.h"

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kPreference = QStringLiteral("show_notifications");

// The states on the way to a tunnel, whether for a first connect or for a recovery; the flags in
// _onState tell the two apart.
bool isSettingUp(VpnState s) {
    return s == VpnState::authPending || s == VpnState::connecting || s == VpnState::verifying;
}
}  // namespace

using vpnscreen::_t;

// _t takes its texts in the order Korean, English, Japanese, Chinese. Where a text has a %1, the
// server is put in after the language is chosen, so each translation must keep that placeholder:
// "Connected to %1." with "Tokyo" gives "Connected to Tokyo."
DesktopNotifier::Message DesktopNotifier::messageFor(Event event, const QString& l, const QString& server,
                                                     const QString& reason) {
    // Only the two failure events use the reason. It replaces the general sentence rather than
    // being added to it, and an empty one leaves that sentence in place.
    auto withReason = [&](const QString& fallback) { return reason.isEmpty() ? fallback : reason; };
    switch (event) {
        case Event::connected:
            return {_t(l, QStringLiteral("KORUvpn 연결됨"), QStringLiteral("KORUvpn connected"),
                       QStringLiteral("KORUvpn に接続しました"), QStringLiteral("KORUvpn 已连接")),
                    _t(l, QStringLiteral("%1에 연결되었습니다."), QStringLiteral("Connected to %1."),
                       QStringLiteral("%1 に接続しました。"), QStringLiteral("已连接到 %1。"))
                        .arg(server)};
        case Event::lost:
            return {
                _t(l, QStringLiteral("연결이 끊어졌습니다"), QStringLiteral("Connection lost"),
                   QStringLiteral("接続が切れました"), QStringLiteral("连接已断开")),
                _t(l, QStringLiteral("KORUvpn이 다시 연결하는 중입니다…"), QStringLiteral("KORUvpn is reconnecting…"),
                   QStringLiteral("KORUvpn が再接続しています…"), QStringLiteral("KORUvpn 正在重新连接…"))};
        case Event::recovered:
            return {_t(l, QStringLiteral("KORUvpn 다시 연결됨"), QStringLiteral("KORUvpn reconnected"),
                       QStringLiteral("KORUvpn に再接続しました"), QStringLiteral("KORUvpn 已重新连接")),
                    _t(l, QStringLiteral("%1에 다시 연결되었습니다."), QStringLiteral("Connected to %1 again."),
                       QStringLiteral("%1 に再接続しました。"), QStringLiteral("已重新连接到 %1。"))
                        .arg(server)};
        case Event::connectFailed:
            return {_t(l, QStringLiteral("KORUvpn 연결 실패"), QStringLiteral("KORUvpn could not connect"),
                       QStringLiteral("KORUvpn に接続できません"), QStringLiteral("KORUvpn 无法连接")),
                    withReason(_t(l, QStringLiteral("연결할 수 없습니다."),
                                  QStringLiteral("The connection could not be established."),
                                  QStringLiteral("接続を確立できませんでした。"), QStringLiteral("无法建立连接。")))};
        case Event::recoveryFailed:
            return {_t(l, QStringLiteral("KORUvpn 연결 끊김"), QStringLiteral("KORUvpn disconnected"),
                       QStringLiteral("KORUvpn の接続が切れました"), QStringLiteral("KORUvpn 已断开")),
                    withReason(_t(l, QStringLiteral("연결을 복구할 수 없습니다."),
                                  QStringLiteral("The connection could not be restored."),
                                  QStringLiteral("接続を復元できませんでした。"), QStringLiteral("无法恢复连接。")))};
        case Event::sessionExpired:
            return {_t(l, QStringLiteral("KORUvpn 세션 만료"), QStringLiteral("KORUvpn session expired"),
                       QStringLiteral("KORUvpn のセッションが期限切れです"), QStringLiteral("KORUvpn 会话已过期")),
                    _t(l, QStringLiteral("KORUvpn에 다시 로그인하세요."), QStringLiteral("Sign in to KORUvpn again."),
                       QStringLiteral("KORUvpn にもう一度サインインしてください。"),
                       QStringLiteral("请重新登录 KORUvpn。"))};
    }
    return {};
}

DesktopNotifier::DesktopNotifier(VpnProvider& provider, async::Scheduler& scheduler, Preferences& preferences,
                                 std::function<bool()> windowShown, QDBusConnection bus, QObject* parent)
    : QObject(parent),
      _provider(provider),
      _scheduler(scheduler),
      _prefs(preferences),
      _windowShown(std::move(windowShown)),
      _bus(bus),
      _state(provider.vpnState()),
      _loggedIn(provider.isLoggedIn()) {
    // The state and login seen at construction are the baseline, so a tunnel that is already up is
    // not announced.
    _listening = _provider.addListener([this] { _onChange(); });
}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::_onChange() {
    const bool loggedIn = _provider.isLoggedIn();
    if (_loggedIn != loggedIn) {
        _loggedIn = loggedIn;
        // Flags of the old session must not colour the next one, so they are cleared on signing in
        // as well as on signing out.
        _attempt = _recovering = _stopping = false;
        _settleTimer = {};
        // Signing out is done in the window; an end the user did not see there
        // is the session running out.
        if (!loggedIn && !(_windowShown && _windowShown())) _notify(Event::sessionExpired);
    }
    const VpnState state = _provider.vpnState();
    // The provider notifies about more than the tunnel; without this test an unrelated change
    // would be handled as a new connect or failure.
    if (state == _state) return;
    const VpnState previous = std::exchange(_state, state);
    _onState(previous, state);
}

void DesktopNotifier::_onState(VpnState previous, VpnState state) {
    if (state == VpnState::disconnecting) {
        // Only a disconnect, a sign-out or a quit takes the tunnel down this way.
        _stopping = true;
        _attempt = _recovering = false;
        _settleTimer = {};
        return;
    }
    if (state == VpnState::connected) {
        _settleTimer = {};
        // A recovery is told even with the window shown, because the loss was told too; a plain
        // connect is told only when the window is hidden.
        if (_recovering)
            _notify(Event::recovered);
        else if (!(_windowShown && _windowShown()))
            _notify(Event::connected);
        _attempt = _recovering = _stopping = false;
        return;
    }
    if (isSettingUp(state)) {
        _settleTimer = {};
        // Going from connected straight back to setting up means the tunnel dropped. Later rounds,
        // such as failed to connecting, keep _recovering and do not count as a new attempt, so a
        // final failure is still reported as a failed recovery.
        if (previous == VpnState::connected && !_stopping) {
            _recovering = true;
            _notify(Event::lost);
        } else if (!_recovering) {
            _attempt = true;
            _stopping = false;
        }
        return;
    }
    // Disconnected or failed.
    if (previous == VpnState::connected && !_stopping) _recovering = true;
    // The requested stop has finished: the flag is used up and nothing is told.
    if (_stopping) {
        _stopping = false;
        return;
    }
    if (_recovering || _attempt) _settle();
}

// A failure is final once nothing of the holder is about to try again.
void DesktopNotifier::_settle() {
    // The timer's callback may outlive this object, so it holds a weak pointer and tests it before
    // touching any member.
    std::weak_ptr<bool> alive = _alive;
    _settleTimer = _scheduler.singleShot(kSettle, [this, alive] {
        if (alive.expired()) return;
        if (isActive(_provider.vpnState())) return;
        // A retry is running or scheduled, so look again after another kSettle: a failure at 0 s
        // with a retry pending at 4 s is judged again at 8 s. The flags stay set meanwhile.
        if (_provider.isConnectInProgress() || _provider.hasReconnectTimer() || _provider.hasAutoReconnectTimer()) {
            _settle();
            return;
        }
        // Both flags are cleared before the manual disconnect test, so that a silent end leaves
        // nothing behind for the next failure.
        const bool recovering = std::exchange(_recovering, false);
        const bool attempt = std::exchange(_attempt, false);
        if (_provider.isManualDisconnect()) return;
        if (recovering)
            _notify(Event::recoveryFailed);
        else if (attempt && !(_windowShown && _windowShown()))
            _notify(Event::connectFailed);
    });
}

// The server as the window and the tray name it.
QString DesktopNotifier::_serverName() const {
    std::optional<VpnServer> server = _provider._resolveSelectedServer();
    // The server of the current configuration wins over the selected one, which may have changed
    // since. If its id is not in the list, the bare id is shown instead of the wrong server's
    // name.
    if (const auto& config = _provider.vpnConfig(); config && !config->serverId().isEmpty()) {
        server.reset();
        for (const VpnServer& s : _provider.servers())
            if (s.id == config->serverId()) server = s;
        if (!server) return config->serverId();
    }
    return server ? vpnscreen::_formatServerId(*server) : QStringLiteral("KORUvpn");
}

void DesktopNotifier::_notify(Event event) {
    // Read for each event, so a changed setting counts from the next one on; an unset preference
    // means notifications are on.
    if (!_prefs.getBool(kPreference).value_or(true)) return;
    // Text, server and reason are taken now, not when the call is sent. A message still waiting is
    // overwritten: with A in flight, B and then C leave only C to follow.
    _queued = messageFor(event, _provider.languageCode(), _serverName(), _provider.errorMessage().value_or(QString()));
    if (!_inFlight) _send();
}

bool DesktopNotifier::_serviceExists() {
    if (!_bus.isConnected() || !_bus.interface()) return false;
    // An id belongs to the service that gave it: one started again counts
    // afresh and may have given that number to another program's notification.
    const QDBusReply<QString> owner = _bus.interface()->serviceOwner(kService);
    // With no owner, or a different one, the next call starts a new notification, as id 0 replaces
    // nothing.
    if (!owner.isValid() || owner.value() != _shownBy) _shownId = 0;
    if (owner.isValid()) return true;
    // A service the bus starts on the first call counts too.
    const QDBusReply<QStringList> activatable = _bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kService);
}

// One call at a time, so that each one knows the id it replaces; only the
// newest of the notifications waiting is sent.
void DesktopNotifier::_send() {
    if (!_queued) return;
    if (!_serviceExists()) {
        // Dropped rather than kept, so that a service appearing later does not show old news.
        _queued.reset();
        return;
    }
    const Message m = *std::exchange(_queued, std::nullopt);
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("com.koruvpn.client"));
    // The order is fixed by Notify: name, id to replace, icon, summary, body, actions, hints,
    // timeout. The id must stay unsigned, and -1 leaves the display time to the service.
    call << QStringLiteral("KORUvpn") << _shownId << QStringLiteral("koruvpn") << m.summary << m.body << QStringList()
         << hints << -1;
    _inFlight = true;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        // An error reply keeps the old id but still releases the queue below.
        if (reply.isValid()) {
            _shownId = reply.value();
            _shownBy = reply.reply().service();
        }
        // Cleared before _send, which sets it again if a message is waiting; the other way round,
        // two calls could overlap.
        _inFlight = false;
        _send();
    });
}
