#pragma once

#include <QMenu>

// A pop-up menu that stays inside the window it belongs to, and whose style's
// rounded border shows. A menu is a top-level window of its own: the toolkit
// places it below its button's left edge whatever the window's width, so a
// button at the window's right edge would open it beyond the window; and a
// window's corners stay square, whatever the style draws, unless its
// background is translucent — and where the window system cannot blend
// (X11 with no compositing manager) a translucent corner shows black, so
// there the window takes the shape of what the style paints instead.
class WindowMenu : public QMenu {
    Q_OBJECT
public:
    explicit WindowMenu(QWidget* parent = nullptr);

    // Where a menu of `size`, wanted at `wanted` (global), lies once kept
    // inside `window` (global): moved left when it would reach beyond the
    // window's right edge, above `anchorTop` when it would reach below it.
    static QPoint placeInside(QPoint wanted, QSize size, const QRect& window, int anchorTop);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitShape();
};
