#include "app/screens/main/window_controller.h"

#include <QCloseEvent>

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
    // Qt has no direct switch for the task switcher; a tool window is left
    // out of it by the X11 and Wayland shells. A change of flags hides the
    // window, so a shown one is shown again.
    const bool visible = _window->isVisible();
    _window->setWindowFlag(Qt::Tool, on);
    if (visible) _window->show();
}
