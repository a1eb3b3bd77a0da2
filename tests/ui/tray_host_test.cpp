// The tray as a desktop's tray host sees it: a stand-in StatusNotifierWatcher
// on a private session bus of this test's own, started after the client and
// stopped while the window is hidden, reading the item and its menu over D-Bus.

#include <QMenu>

#include "app/desktop/status_notifier_item.h"
#include "tests/support/status_notifier_stand_in.h"
#include "tests/ui/main_fixture.h"

namespace {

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
