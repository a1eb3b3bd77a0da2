#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "app/models/vpn_server.h"
#include "app/providers/vpn_provider.h"
#include "async/scheduler.h"

// The state holder's face on the session bus: com.koruvpn.Client at
// /com/koruvpn/Client, interface com.koruvpn.Client1. Its properties read the
// holder's fields; its methods run the operations the main screen's controls
// run, and a method that cannot run now answers an error saying why. Anyone on
// the session bus is the user; still nothing here carries a token, a password
// or a key.
class ClientBus : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.koruvpn.Client1")
    Q_PROPERTY(QString State READ state)
    Q_PROPERTY(QString Server READ server)
    Q_PROPERTY(QString Region READ region)
    Q_PROPERTY(bool LoggedIn READ loggedIn)
    Q_PROPERTY(qlonglong ConnectedSince READ connectedSince)
    Q_PROPERTY(qulonglong BytesIn READ bytesIn)
    Q_PROPERTY(qulonglong BytesOut READ bytesOut)

public:
    // How a start of the client meets its desktop session.
    enum class Claim {
        owned,       // this process is the session's client
        handedOver,  // another client of this session holds the name and was asked to show itself
        noBus,       // no session bus: nothing to share, the start goes on alone
    };
    // Takes the client's name on the session bus; when another process of
    // the session holds it, asks that one to show its window instead.
    static Claim claimName(QDBusConnection bus = QDBusConnection::sessionBus());

    ClientBus(VpnProvider& provider, async::Scheduler& scheduler, std::function<void()> showWindow,
              QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~ClientBus() override;

    bool isRegistered() const { return _registered; }

    QString state() const;
    // The server in use, or the one a connect would use; "" when there is none.
    QString server() const;
    QString region() const;
    bool loggedIn() const;
    // Seconds since the epoch at which the tunnel was verified; 0 unless connected.
    qlonglong connectedSince() const;
    qulonglong bytesIn() const;
    qulonglong bytesOut() const;

public slots:
    void Connect();
    // "best", a region code or a server id, as the main screen offers them.
    void ConnectTo(const QString& selection);
    void Disconnect();
    void Show();
    QList<QVariantMap> Servers();

signals:
    // The connection state as `State` names it, and the reason the client
    // shows under its button ("" when there is none).
    void StateChanged(const QString& state, const QString& reason);

private:
    struct Refusal {
        const char* name;
        QString message;
    };
    struct Pending {
        QDBusMessage call;
        std::optional<QString> selection;
    };

    void _connectOrWait(std::optional<QString> selection);
    std::optional<Refusal> _connect(const std::optional<QString>& selection);
    std::optional<Refusal> _choose(const QString& selection);
    std::optional<VpnServer> _server() const;
    void _onChange();

    VpnProvider& _provider;
    async::Scheduler& _scheduler;
    std::function<void()> _showWindow;
    QDBusConnection _bus;
    bool _registered = false;
    VpnProvider::Subscription _listening;
    // Connects asked for while the client is still starting: answered once
    // the start-up has decided whether there is a session.
    QList<Pending> _pending;
    bool _answering = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::optional<async::WallTime> _connectedSeen;
    QString _lastState;
    QString _lastReason;
};
