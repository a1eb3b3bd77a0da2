/*
 * Asks the X server, over the toolkit's own xcb connection, whether translucent windows are
 * blended, and sets one window-state hint. Both public functions fetch the connection first and
 * return a fixed answer when there is none, then look their names up as atoms and wait for the
 * replies. The hint takes one of two routes: written on the window's property while the window is
 * hidden, sent as a client message to the root window once it is visible.
 */
#include "app/components/x11_window_state.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <vector>

namespace x11 {

namespace {

// Costs a round trip at each call, since nothing is cached. The 0 makes the server create a name
// it does not know yet, so XCB_ATOM_NONE here means that the request failed.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(qstrlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    free(reply);
    return a;
}

// The window's _NET_WM_STATE with `state` added or removed, written directly.
void rewriteProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t netWmState, xcb_atom_t state, bool on) {
    std::vector<xcb_atom_t> atoms;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, netWmState, XCB_ATOM_ATOM, 0, 1024), nullptr);
    // A window without the property still gets a reply, but of another type and format: the list
    // then stays empty and the write below creates the property.
    if (reply) {
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            // The length is in bytes: 8 bytes are two atoms.
            atoms.assign(data, data + xcb_get_property_value_length(reply) / sizeof(xcb_atom_t));
        }
        free(reply);
    }
    // Erased first in both cases, so that adding a state twice leaves it in the list once. The
    // other states keep their order.
    std::erase(atoms, state);
    if (on) atoms.push_back(state);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netWmState, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(atoms.size()),
                        atoms.data());
}

// Null when the platform is not X11 or no application object exists. The connection belongs to the
// toolkit and must not be closed here.
xcb_connection_t* connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

}  // namespace

bool blendsTranslucency(QWidget& window) {
    xcb_connection_t* c = connection();
    if (!c) return true;
    // The selection is per screen: the one whose root holds the window.
    const auto w = static_cast<xcb_window_t>(window.winId());
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) return false;
    const xcb_window_t root = tree->root;
    free(tree);
    // Counts the roots passed before the window's own: a window on the second root gives 1, hence
    // _NET_WM_CM_S1.
    int screen = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem && it.data->root != root; xcb_screen_next(&it))
        ++screen;
    const xcb_atom_t selection = atom(c, QByteArray("_NET_WM_CM_S" + QByteArray::number(screen)).constData());
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    // A reply can also come without an owner, when no client holds the selection.
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    free(owner);
    return owned;
}

bool setSkipTaskbar(QWidget& window, bool on) {
    xcb_connection_t* c = connection();
    if (!c) return false;
    // A native window exists from here on, so the hint has somewhere to stay.
    const auto w = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t netWmState = atom(c, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    if (!w || netWmState == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE) return false;

    QWindow* handle = window.windowHandle();
    // A visible window's state is the window manager's to change, so it is asked; a hidden one has
    // only its property.
    if (!handle || !handle->isVisible()) {
        rewriteProperty(c, w, netWmState, skipTaskbar, on);
    } else {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = netWmState;
        event.data.data32[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        event.data.data32[1] = skipTaskbar;
        event.data.data32[2] = 0;
        event.data.data32[3] = 1;  // from a normal application
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    }
    // A round trip: the change is in the server's hands when this returns,
    // before anything else looks at the window.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
}

}  // namespace x11
