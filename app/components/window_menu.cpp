#include "app/components/window_menu.h"

#include <QShowEvent>
#include <algorithm>

WindowMenu::WindowMenu(QWidget* parent) : QMenu(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
}

QPoint WindowMenu::placeInside(QPoint wanted, QSize size, const QRect& window, int anchorTop) {
    QPoint at = wanted;
    if (at.y() + size.height() > window.bottom() + 1) at.setY(anchorTop - size.height());
    at.setX(std::max(window.left(), std::min(at.x(), window.right() + 1 - size.width())));
    at.setY(std::max(window.top(), std::min(at.y(), window.bottom() + 1 - size.height())));
    return at;
}

void WindowMenu::showEvent(QShowEvent* event) {
    QMenu::showEvent(event);
    QWidget* owner = parentWidget();
    if (!owner) return;
    const QWidget* window = owner->window();
    const QRect inside(window->mapToGlobal(QPoint(0, 0)), window->size());
    // Below its button and right-aligned with it, as a menu at the right end
    // of a bar opens.
    const QPoint bottomRight = owner->mapToGlobal(QPoint(owner->width(), owner->height()));
    const QPoint wanted(bottomRight.x() - width(), bottomRight.y());
    move(placeInside(wanted, size(), inside, owner->mapToGlobal(QPoint(0, 0)).y()));
}
