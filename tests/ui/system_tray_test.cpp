// A desktop whose tray is only the older X11 system tray (a selection owner
// on the Xvfb display of the test command, no StatusNotifierWatcher on the
// private session bus): the toolkit's icon stands in for the item, with the
// same menu and state picture, and gives way to the item once a watcher comes.

#include <xcb/xcb.h>

#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstring>
#include <vector>

#include "tests/support/status_notifier_stand_in.h"
#include "tests/ui/main_fixture.h"

namespace {

const bool kPlatformChosen = [] {
    if (std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

// What an X11 tray does: owns the screen's tray selection, tells the root
// window so, and takes dock requests.
class StandInSystemTray {
public:
    StandInSystemTray() : _c(xcb_connect(nullptr, &_screen)) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_c)).data;
        _root = screen->root;
        _window = xcb_generate_id(_c);
        xcb_create_window(_c, XCB_COPY_FROM_PARENT, _window, _root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(_screen);
        _selection = atom(selection.c_str());
        _opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(_c, _window, _selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t m{};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = _root;
        m.type = atom("MANAGER");
        m.data.data32[0] = XCB_CURRENT_TIME;
        m.data.data32[1] = _selection;
        m.data.data32[2] = _window;
        xcb_send_event(_c, 0, _root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m));
        xcb_flush(_c);
    }
    ~StandInSystemTray() {
        stop();
        xcb_disconnect(_c);
    }

    void stop() {
        if (!_window) return;
        xcb_destroy_window(_c, _window);
        xcb_flush(_c);
        _window = 0;
    }

    // The windows that asked to be docked so far.
    const std::vector<xcb_window_t>& docked() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(_c)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                if (m->type == _opcode && m->data.data32[1] == 0) _docked.push_back(m->data.data32[2]);
            }
            free(e);
        }
        return _docked;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    int _screen = 0;
    xcb_connection_t* _c;
    xcb_window_t _root = 0;
    xcb_window_t _window = 0;
    xcb_atom_t _selection = 0;
    xcb_atom_t _opcode = 0;
    std::vector<xcb_window_t> _docked;
};

QImage pictureOf(const QSystemTrayIcon* icon, int size) {
    return icon->icon().pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage pictureOf(TrayIconState state, int size) {
    return trayIconImage(state, size).convertToFormat(QImage::Format_ARGB32);
}

class SystemTrayTest : public MainScreenTest {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X11 display";
        ASSERT_GT(kPrivateBus, 0) << "no private session bus";
        MainScreenTest::SetUp();
        realTray = true;
    }
};

// One test: the display's tray selection is one for all the tests that run at once.
TEST_F(SystemTrayTest, WithoutAWatcherTheX11TrayShowsTheIconAndLosingItBringsTheWindowBack) {
    signIn();
    // A hidden start decides whether to show the window before the main
    // screen has made the icon: an X11 tray that will show it counts already.
    EXPECT_FALSE(tray.isTrayAvailable());
    {
        StandInSystemTray early;
        EXPECT_TRUE(spinUntil([&] { return tray.isTrayAvailable(); }));
        // The toolkit's watch on the tray's window reaches the display first.
        QGuiApplication::sync();
    }
    EXPECT_TRUE(spinUntil([&] { return !tray.isTrayAvailable(); }));

    makeScreen();
    setState(VpnState::connected);
    EXPECT_FALSE(tray.systemTrayIcon());
    EXPECT_FALSE(tray.isTrayAvailable());

    // The panel starts after the client, as it may at sign-in.
    StandInSystemTray systemTray;
    ASSERT_TRUE(spinUntil([&] { return tray.systemTrayIcon(); })) << "no icon in the X11 tray";
    QSystemTrayIcon* icon = tray.systemTrayIcon();
    ASSERT_TRUE(spinUntil([&] { return !systemTray.docked().empty(); })) << "the icon never asked to dock";
    EXPECT_TRUE(tray.isTrayAvailable());
    EXPECT_EQ(icon->contextMenu(), tray.menu()) << "the item's menu";
    EXPECT_EQ(icon->toolTip(), QStringLiteral("KORUvpn - Connected"));
    EXPECT_EQ(pictureOf(icon, 22), pictureOf(TrayIconState::connected, 22));

    // The close button offers the tray, and the window goes there.
    QCloseEvent close;
    QCoreApplication::sendEvent(window.get(), &close);
    settle();
    answerDialog(QStringLiteral("Minimize to Tray"));
    EXPECT_FALSE(window->isVisible());
    setState(VpnState::disconnected);
    EXPECT_EQ(pictureOf(icon, 22), pictureOf(TrayIconState::disconnected, 22));

    // A watcher that comes takes over: one icon, and the window stays where it is.
    auto watcher = std::make_unique<StandInWatcher>();
    ASSERT_TRUE(spinUntil([&] { return watcher->items.contains(tray.item()->serviceName()); }));
    ASSERT_TRUE(spinUntil([&] { return !tray.systemTrayIcon(); })) << "the icon is shown twice";
    watcher->stop();
    ASSERT_TRUE(spinUntil([&] { return tray.systemTrayIcon(); })) << "the X11 tray lost the icon";
    settle();
    EXPECT_FALSE(window->isVisible());

    // The X11 tray ends while the window is hidden.
    systemTray.stop();
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); })) << "the window was lost with the tray";
    EXPECT_FALSE(tray.isTrayAvailable());
    EXPECT_FALSE(tray.systemTrayIcon());
}

}  // namespace
