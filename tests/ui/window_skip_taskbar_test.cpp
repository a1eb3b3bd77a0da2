// Leaving the task switcher on the X11 display (Xvfb in the test command):
// the window manager's hint, with the window itself left as it was.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/screens/main/window_controller.h"

namespace {

const bool kPlatformChosen = [] {
    if (std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

// A second client of the display, in the window manager's seat: it reads
// window properties and receives what clients ask of the window manager.
class DisplayWatcher {
public:
    DisplayWatcher() : _c(xcb_connect(nullptr, nullptr)) {
        _root = xcb_setup_roots_iterator(xcb_get_setup(_c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(_c, _root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(_c);
        _state = atom("_NET_WM_STATE");
        _skip = atom("_NET_WM_STATE_SKIP_TASKBAR");
    }
    ~DisplayWatcher() { xcb_disconnect(_c); }

    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    bool hasSkipTaskbar(xcb_window_t w) {
        auto* r = xcb_get_property_reply(_c, xcb_get_property(_c, 0, w, _state, XCB_ATOM_ATOM, 0, 64), nullptr);
        bool found = false;
        if (r && r->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) found = found || atoms[i] == _skip;
        }
        free(r);
        return found;
    }
    // The next _NET_WM_STATE request for `w` sent to the window manager: add (1) or remove (0).
    std::optional<uint32_t> nextStateRequest(xcb_window_t w) {
        QDeadlineTimer deadline(3000);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents();
            while (xcb_generic_event_t* e = xcb_poll_for_event(_c)) {
                std::optional<uint32_t> action;
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->window == w && m->type == _state && m->data.data32[1] == _skip) action = m->data.data32[0];
                }
                free(e);
                if (action) return action;
            }
            QTest::qWait(10);
        }
        return std::nullopt;
    }
    bool ok() const { return !xcb_connection_has_error(_c); }

private:
    xcb_connection_t* _c;
    xcb_window_t _root = 0;
    xcb_atom_t _state = 0, _skip = 0;
};

}  // namespace

TEST(WindowSkipTaskbar, UsesTheWindowManagersHintAndKeepsTheWindow) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "skipped: needs an X11 display (run the ui label under Xvfb)";
    DisplayWatcher wm;
    ASSERT_TRUE(wm.ok());
    QWidget window;
    window.resize(400, 700);
    WindowController controller(&window);

    // Hidden (as in the tray): the hint is the window's own property, which
    // the toolkit keeps when it maps the window.
    controller.setSkipTaskbar(true);
    const auto id = xcb_window_t(window.winId());
    EXPECT_TRUE(wm.hasSkipTaskbar(id));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(wm.hasSkipTaskbar(id)) << "mapping the window dropped the hint";
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));

    // Shown: asked of the window manager, the window neither re-created nor hidden.
    controller.setSkipTaskbar(false);
    EXPECT_EQ(wm.nextStateRequest(id), std::optional<uint32_t>(0));
    controller.setSkipTaskbar(true);
    EXPECT_EQ(wm.nextStateRequest(id), std::optional<uint32_t>(1));
    EXPECT_EQ(xcb_window_t(window.winId()), id);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(controller.skipTaskbar());
}
