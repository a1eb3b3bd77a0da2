// The tray as a desktop's tray host sees it: a stand-in StatusNotifierWatcher
// on a private session bus of this test's own, started after the client and
// stopped while the window is hidden, reading the item and its menu over D-Bus.

#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QMenu>
#include <cstdio>
#include <cstdlib>

#include "app/desktop/status_notifier_item.h"
#include "tests/ui/main_fixture.h"

namespace {

// A bus of this process alone, so that no other test's client registers with
// the stand-in watcher: started before the application and its first use of
// the session bus.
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
        if (kPrivateBus > 0) kill(kPrivateBus, SIGTERM);
    });
    return daemon;
}();

bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// What a tray host does: owns the watcher's name, takes registrations, reads
// items. Calls are asynchronous: the item answers on this same thread.
class StandInWatcher : public QDBusVirtualObject {
public:
    StandInWatcher()
        : _bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("stand-in-watcher-%1").arg(++_count))) {
        registerTrayDBusTypes();
        _bus.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), this);
        _bus.registerService(QLatin1String(StatusNotifierItem::kWatcherService));
    }
    ~StandInWatcher() override { stop(); }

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
        return r.size() < 2 ? DBusMenuLayoutItem() : qdbus_cast<DBusMenuLayoutItem>(r.at(1));
    }

    void click(const QString& service, int id) {
        call(service, QLatin1String(StatusNotifierItem::kMenuPath), QStringLiteral("com.canonical.dbusmenu"),
             QStringLiteral("Event"),
             {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
    }

    QStringList items;

private:
    static inline int _count = 0;
    QDBusConnection _bus;
};

// The labels of a layout's children, "-" for a separator, "(off)" after a
// disabled one; a submenu's children in brackets.
QString labels(const DBusMenuLayoutItem& item) {
    QStringList out;
    for (const DBusMenuLayoutItem& c : item.children) {
        if (c.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
            out << QStringLiteral("-");
            continue;
        }
        // As a tray shows it: "__" is a written "_".
        QString l =
            c.properties.value(QStringLiteral("label")).toString().replace(QStringLiteral("__"), QStringLiteral("_"));
        if (!c.properties.value(QStringLiteral("enabled"), true).toBool()) l += QStringLiteral("(off)");
        if (!c.children.isEmpty()) l += QStringLiteral("[") + labels(c) + QStringLiteral("]");
        out << l;
    }
    return out.join(QStringLiteral(" | "));
}

int idOf(const DBusMenuLayoutItem& item, const QString& label) {
    for (const DBusMenuLayoutItem& c : item.children)
        if (c.properties.value(QStringLiteral("label")).toString() == label) return c.id;
    return -1;
}

class TrayHostTest : public MainScreenTest {
protected:
    void SetUp() override {
        ASSERT_GT(kPrivateBus, 0) << "no private session bus";
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        MainScreenTest::SetUp();
        realTray = true;
    }
    QString service() const { return tray.item()->serviceName(); }
};

TEST_F(TrayHostTest, ATrayThatComesLateGetsTheIconAndOneThatGoesBringsTheWindowBack) {
    signIn();
    makeScreen();
    setState(VpnState::connected);
    ASSERT_TRUE(tray.item()->isStarted());
    EXPECT_FALSE(tray.isTrayAvailable());

    // No tray: closing offers to minimise the window, not the tray.
    QCloseEvent close;
    QCoreApplication::sendEvent(window.get(), &close);
    settle();
    EXPECT_EQ(dialogButtons().last(), QStringLiteral("Minimize"));
    answerDialog(QStringLiteral("Cancel"));

    auto watcher = std::make_unique<StandInWatcher>();
    ASSERT_TRUE(spinUntil([&] { return watcher->items.contains(service()); })) << "the icon never registered";
    ASSERT_TRUE(spinUntil([&] { return tray.isTrayAvailable(); }));
    const QVariantMap item = watcher->itemProperties(service());
    EXPECT_EQ(item.value(QStringLiteral("Id")).toString(), QStringLiteral("koruvpn"));
    EXPECT_EQ(qdbus_cast<SniToolTip>(item.value(QStringLiteral("ToolTip"))).title,
              QStringLiteral("KORUvpn - Connected"));
    const SniPixmaps pixmaps = qdbus_cast<SniPixmaps>(item.value(QStringLiteral("IconPixmap")));
    QList<int> sizes;
    for (const SniPixmap& p : pixmaps) {
        sizes << p.width;
        EXPECT_EQ(p.toImage(), trayIconImage(TrayIconState::connected, p.width)) << p.width;
    }
    EXPECT_TRUE(sizes.contains(16) && sizes.contains(22) && sizes.contains(24));

    // Now the close button offers the tray, and the window goes there.
    QCoreApplication::sendEvent(window.get(), &close);
    settle();
    answerDialog(QStringLiteral("Minimize to Tray"));
    EXPECT_FALSE(window->isVisible());

    // The tray's "Open KORUvpn" brings it back, and it goes again.
    const DBusMenuLayoutItem menu = watcher->layout(service());
    watcher->click(service(), idOf(menu, QStringLiteral("Open KORUvpn")));
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
    window->hide();

    // The tray host ends while the window is hidden.
    watcher->stop();
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); })) << "the window was lost with the tray";
    EXPECT_FALSE(tray.isTrayAvailable());
    EXPECT_EQ(provider->vpnState(), VpnState::connected) << "the tunnel is not the tray's";
}

TEST_F(TrayHostTest, TheWatcherReadsTheMenuOfEachState) {
    QList<VpnServer> servers{server("kr-1", "Korea"), server("jp-1", "Japan")};
    for (VpnServer& s : servers) s.isHealthy = true;
    signIn(activeUser(), servers);
    auto watcher = std::make_unique<StandInWatcher>();
    makeScreen();
    ASSERT_TRUE(spinUntil([&] { return watcher->items.contains(service()); }));
    struct Case {
        VpnState state;
        const char* menu;
    } cases[] = {
        {VpnState::disconnected,
         "Disconnected(off) | - | Connect | Server[Best server | Japan | Korea] | - | Open KORUvpn | Settings | - | "
         "Quit"},
        {VpnState::connecting,
         "Connecting…(off) | - | Disconnect | Server[Best server(off) | Japan(off) | Korea(off)] | - | Open KORUvpn | "
         "Settings | - | Quit"},
        {VpnState::connected,
         "Connected: KR_001(off) | - | Disconnect | Server[Best server(off) | Japan(off) | Korea(off)] | - | Open "
         "KORUvpn | Settings | - | Quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.state).toStdString());
        setState(c.state);
        EXPECT_EQ(labels(watcher->layout(service())).toStdString(), std::string(c.menu));
    }

    // A click over the bus runs the entry: Disconnect while connected.
    vpn->_state = VpnState::connected;
    const DBusMenuLayoutItem menu = watcher->layout(service());
    watcher->click(service(), idOf(menu, QStringLiteral("Disconnect")));
    EXPECT_TRUE(spinUntil([&] {
        scheduler.runUntilIdle();
        return host.count("disconnect") == 1;
    }));
}

}  // namespace
