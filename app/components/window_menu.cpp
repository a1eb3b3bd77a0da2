#include "app/components/window_menu.h"

#include <QResizeEvent>
#include <QShowEvent>
#include <algorithm>

#include "app/components/x11_window_state.h"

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
    fitShape();
}

void WindowMenu::resizeEvent(QResizeEvent* event) {
    QMenu::resizeEvent(event);
    if (isVisible()) fitShape();
}

void WindowMenu::fitShape() {
    // Asked at every show: a compositing manager may have come or gone since.
    // Cleared either way, so that the painting below is the style's whole.
    clearMask();
    if (x11::blendsTranslucency(*this)) return;
    QImage painted(size(), QImage::Format_ARGB32);
    painted.fill(Qt::transparent);
    render(&painted);
    // Only the wholly opaque pixels: without blending, the style's
    // antialiased rim would show its premultiplied, darkened colour.
    QRegion shape;
    for (int y = 0; y < painted.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(painted.constScanLine(y));
        for (int x = 0; x < painted.width();) {
            if (qAlpha(line[x]) != 255) {
                ++x;
                continue;
            }
            const int from = x;
            while (x < painted.width() && qAlpha(line[x]) == 255) ++x;
            shape += QRect(from, y, x - from, 1);
        }
    }
    setMask(shape);
}
