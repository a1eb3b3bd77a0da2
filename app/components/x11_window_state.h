#pragma once

class QWidget;

namespace x11 {

// Adds or removes _NET_WM_STATE_SKIP_TASKBAR of `window` the way the window
// manager specification asks: on the window's own property while it is not
// mapped (the toolkit keeps states it does not manage when it maps it), and
// through the window manager (a client message to the root window) while it
// is. False when the display is not X11, so the caller takes another way.
bool setSkipTaskbar(QWidget& window, bool on);

// Whether what `window` leaves transparent shows what lies behind it: true
// off X11 (a Wayland compositor always blends), and on X11 while a
// compositing manager owns the _NET_WM_CM_S<screen> selection. Without one
// the server ignores alpha and transparent pixels show black.
bool blendsTranslucency(QWidget& window);

}  // namespace x11
