#pragma once

// A stand-in for the desktop's notification service
// (org.freedesktop.Notifications) on a session bus connection of its own:
// it records what it is sent, in order, and answers Notify with the id shown
// (the one to replace, or a new one).

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QList>
#include <QVariantMap>

class NotificationStandIn : public QDBusVirtualObject {
public:
    struct Shown {
        uint replaces = 0;
        QString summary;
        QString body;
        QVariantMap hints;
    };

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";

    ~NotificationStandIn() override { stop(); }

    bool start() {
        _bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-stand-in"));
        return _bus.registerVirtualObject(QString::fromLatin1(kPath), this) &&
               _bus.registerService(QString::fromLatin1(kService));
    }
    void stop() {
        if (!_bus.isConnected()) return;
        _bus.unregisterService(QString::fromLatin1(kService));
        _bus.unregisterObject(QString::fromLatin1(kPath));
        QDBusConnection::disconnectFromBus(QStringLiteral("notification-stand-in"));
        _bus = QDBusConnection(QString());
    }

    // Until `count` notifications have arrived, the event loop running (the
    // bus delivers on it); then a little more, for the sender to read the answer.
    bool waitFor(qsizetype count, int limitMs = 10000) {
        QDeadlineTimer deadline(limitMs);
        while (shown.size() < count) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return true;
    }
    QString lastSummary() const { return shown.isEmpty() ? QString() : shown.last().summary; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(kService)) return false;
        if (message.member() == QLatin1String("Notify") && message.arguments().size() == 8) {
            const QVariantList a = message.arguments();
            Shown s{a[1].toUInt(), a[3].toString(), a[4].toString(), qdbus_cast<QVariantMap>(a[6])};
            shown.append(s);
            const uint id = s.replaces ? s.replaces : ++_lastId;
            connection.send(message.createReply(QVariant::fromValue(id)));
            return true;
        }
        if (message.member() == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QStringList{QStringLiteral("body")}));
            return true;
        }
        return false;
    }
    QString introspect(const QString&) const override { return {}; }

    QList<Shown> shown;

private:
    QDBusConnection _bus{QString()};
    uint _lastId = 0;
};
