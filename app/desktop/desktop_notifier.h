#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/providers/vpn_provider.h"
#include "app/services/vpn_types.h"
#include "async/scheduler.h"

class Preferences;

// The state holder's face in the desktop's notifications
// (org.freedesktop.Notifications): the connection made while the window is
// not shown, the tunnel lost and being recovered, recovered, a connect or a
// recovery that gave up (with its reason), the session ended while the window
// is not shown. Each notification replaces the one before. Nothing is sent
// while preference "show_notifications" is false, nor when the desktop has
// no notification service; nothing for what the user did in the shown window.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Event { connected, lost, recovered, connectFailed, recoveryFailed, sessionExpired };

    struct Message {
        QString summary;
        QString body;
    };
    // The texts of an event in `languageCode` (ko, zh, ja; English otherwise).
    static Message messageFor(Event event, const QString& languageCode, const QString& server, const QString& reason);

    // Time a failure is given to turn out final: the holder may retry first.
    static constexpr async::Duration kSettle = std::chrono::seconds(4);

    DesktopNotifier(VpnProvider& provider, async::Scheduler& scheduler, Preferences& preferences,
                    std::function<bool()> windowShown, QDBusConnection bus = QDBusConnection::sessionBus(),
                    QObject* parent = nullptr);
    ~DesktopNotifier() override;

private:
    void _onChange();
    void _onState(VpnState previous, VpnState state);
    void _settle();
    void _notify(Event event);
    bool _serviceExists();
    void _send();
    QString _serverName() const;

    VpnProvider& _provider;
    async::Scheduler& _scheduler;
    Preferences& _prefs;
    std::function<bool()> _windowShown;
    QDBusConnection _bus;
    VpnProvider::Subscription _listening;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    VpnState _state;
    bool _loggedIn;
    // A connect the user asked for is under way (its outcome is told only
    // when the window is not shown).
    bool _attempt = false;
    // The tunnel was lost without being asked to stop; the holder or the
    // engine is bringing it back.
    bool _recovering = false;
    // The user asked for the tunnel to stop.
    bool _stopping = false;
    async::Timer _settleTimer;

    // The id the service gave the last notification, replaced by the next.
    uint _shownId = 0;
    // The bus's unique name of the service that gave it.
    QString _shownBy;
    bool _inFlight = false;
    std::optional<Message> _queued;
};
