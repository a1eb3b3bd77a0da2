#pragma once

class QWidget;

namespace x11 {

// Adds or removes _NET_WM_STATE_SKIP_TASKBAR of `window` the way the window
// manager specification asks: on the window's own property while it is not
// mapped (the toolkit keeps states it does not manage when it maps it), and
// through the window manager (a client message to the root window) while it
// is. False when the display is not X11, so the caller takes another way.
bool setSkipTaskbar(QWidget& window, bool on);

}  // namespace x11
