/*
 * Starts a D-Bus daemon of its own during static initialization, points the session address at it,
 * then lets a test play the tray host there. StandInWatcher claims the watcher's name, collects in
 * items what clients register, and reads an item's properties and menu or clicks an entry. Those
 * outgoing requests share call(), which spins the event loop until the reply is in. Construct it
 * once the application object exists, and let an item register before asking it anything.
 */
#pragma once

// A desktop's StatusNotifier tray host as the client's tray sees it, on a
// private session bus of the test process's own (started before the
// application's first use of the session bus), so that no other test's
// client registers with it. Include it in one file of a test program.

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "app/desktop/status_notifier_item.h"

namespace {

// Static initialization runs ahead of main(), so the address is in the environment before main()
// can make Qt connect. The value is the daemon's process id, or 0 when popen or either read fails,
// and then the environment stays as it was.
const pid_t kPrivateBus = [] {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return pid_t(0);
    char address[512] = {};
    char pid[32] = {};
    if (!fgets(address, sizeof address, out) || !fgets(pid, sizeof pid, out)) {
        pclose(out);
        return pid_t(0);
    }
    pclose(out);
    address[strcspn(address, "\n")] = 0;
    setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    const pid_t daemon = static_cast<pid_t>(std::atoi(pid));
    std::atexit([] {
        // Zero must not reach kill(), where it means the caller's whole process group.
        if (kPrivateBus > 0) kill(kPrivateBus, SIGTERM);
    });
    return daemon;
}();

bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        // Tested after done(), so a condition met during the last slice still counts.
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// What a tray host does: owns the watcher's name, takes registrations, reads
// items. Calls are asynchronous: the item answers on this same thread.
class StandInWatcher : public QDBusVirtualObject {
public:
    // The counter gives each instance its own connection name, since connectToBus() hands back the
    // existing connection for a name in use. The object is registered before the service name, so
    // a client reacting to the name finds it in place.
    StandInWatcher()
        : _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("stand-in-watcher-%1").arg(++_count))) {
        registerTrayDBusTypes();
        _bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), this);
        _bus.registerService(QLatin1String(StatusNotifierItem::kWatcherService));
    }
    ~StandInWatcher() override { stop(); }

    // Can be called early to make the host vanish mid-test: the unconnected QDBusConnection put in
    // at the end makes the destructor's second call return at once.
    void stop() {
        if (!_bus.isConnected()) return;
        _bus.unregisterService(QLatin1String(StatusNotifierItem::kWatcherService));
        _bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        QDBusConnection::disconnectFromBus(_bus.name());
        _bus = QDBusConnection(QString());
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
        if (m.member() == QLatin1String("RegisterStatusNotifierItem")) {
            items << m.arguments().value(0).toString();
            c.send(m.createReply());
            return true;
        }
        // Any property read gets true, whatever its name, wrapped in a variant as Properties.Get
        // replies are.
        if (m.member() == QLatin1String("Get")) {
            c.send(m.createReply(QVariant::fromValue(QDBusVariant(true))));
            return true;
        }
        return false;
    }

    // One call to `service`, its reply's arguments once it came.
    QVariantList call(const QString& service, const QString& path, const QString& iface, const QString& member,
                      const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, member);
        m.setArguments(args);
        QDBusPendingCallWatcher w(_bus.asyncCall(m));
        // A timeout or an error reply is recorded as a test failure but does not end the call, so
        // callers must cope with an empty list.
        EXPECT_TRUE(spinUntil([&] { return w.isFinished(); })) << member.toStdString();
        EXPECT_FALSE(w.isError()) << member.toStdString() << ": " << w.error().message().toStdString();
        return w.reply().arguments();
    }

    QVariantMap itemProperties(const QString& service) {
        const QVariantList r = call(service, QLatin1String(StatusNotifierItem::kItemPath),
                                    QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                                    {QStringLiteral("org.kde.StatusNotifierItem")});
        return r.isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(r.first());
    }

    DBusMenuLayoutItem layout(const QString& service) {
        const QVariantList r =
            call(service, QLatin1String(StatusNotifierItem::kMenuPath), QStringLiteral("com.canonical.dbusmenu"),
                 QStringLiteral("GetLayout"), {0, -1, QStringList()});
        // The layout is the second reply argument, after the revision; a shorter reply gives an
        // empty item.
        return r.size() < 2 ? DBusMenuLayoutItem() : qdbus_cast<DBusMenuLayoutItem>(r.at(1));
    }

    void click(const QString& service, int id) {
        // The event's last argument is unsigned on the wire, hence 0u: a plain 0 would be sent as
        // a signed int.
        call(service, QLatin1String(StatusNotifierItem::kMenuPath), QStringLiteral("com.canonical.dbusmenu"),
             QStringLiteral("Event"),
             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
    }

    QStringList items;

private:
    static inline int _count = 0;
    QDBusConnection _bus;
};

}  // namespace
