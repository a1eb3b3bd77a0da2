/*
 * Folds the widget's own visibility and its window's minimised state into one flag, and calls
 * onScreenChanged only when that flag flips. Every event handler here ends in _reevaluate, which
 * compares before it reports, so repeated events cost nothing.
 */
#include "app/components/on_screen_widget.h"

#include <QEvent>

OnScreenWidget::OnScreenWidget(QWidget* parent) : QWidget(parent) {}

void OnScreenWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window can change when the widget is re-parented; follow the current one.
    QWidget* w = window();
    // A widget that is its own window needs no filter: changeEvent already hears its state
    // changes.
    if (w != this && w != _watchedWindow) {
        if (_watchedWindow) _watchedWindow->removeEventFilter(this);
        _watchedWindow = w;
        _watchedWindow->installEventFilter(this);
    }
    _reevaluate();
}

void OnScreenWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _reevaluate();
}

void OnScreenWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) _reevaluate();
}

bool OnScreenWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _watchedWindow && event->type() == QEvent::WindowStateChange) _reevaluate();
    return QWidget::eventFilter(watched, event);
}

void OnScreenWidget::_reevaluate() {
    // isVisible() stays true in a minimised window, hence the second test.
    const bool onScreen = isVisible() && !window()->isMinimized();
    if (onScreen == _onScreen) return;
    _onScreen = onScreen;
    onScreenChanged(onScreen);
}
