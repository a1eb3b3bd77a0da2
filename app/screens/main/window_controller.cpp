#include "app/screens/main/window_controller.h"

#include <QCloseEvent>

#include "app/components/x11_window_state.h"

WindowController::WindowController(QWidget* window, QObject* parent) : QObject(parent), _window(window) {
    if (_window) _window->installEventFilter(this);
}

WindowController::~WindowController() {
    if (_window) _window->removeEventFilter(this);
}

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _window && event->type() == QEvent::Close && _preventClose) {
        event->ignore();
        if (onCloseRequested) onCloseRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void WindowController::show() {
    if (!_window) return;
    if (_window->isMinimized()) _window->showNormal();
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void WindowController::hide() {
    if (_window) _window->hide();
}

void WindowController::minimize() {
    if (_window && _window->isVisible()) _window->showMinimized();
}

void WindowController::setSkipTaskbar(bool on) {
    if (!_window || _skipTaskbar == on) return;
    _skipTaskbar = on;
    // On X11 the window manager's own hint, which leaves the window as it is;
    // elsewhere a tool window, which the shells leave out of the task
    // switcher, though the change of flags re-creates (and so hides) the
    // window and some window managers never minimise tool windows.
    if (x11::setSkipTaskbar(*_window, on)) return;
    const bool visible = _window->isVisible();
    _window->setWindowFlag(Qt::Tool, on);
    if (visible) _window->show();
}
