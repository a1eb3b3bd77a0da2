#pragma once

#include <QScrollBar>

class QAbstractScrollArea;

// The dark theme's scroll bar: a thin light thumb on no track.
QString darkScrollBarStyle();
// The light pages' scroll bar: a thin grey thumb on no track.
QString lightScrollBarStyle();

// A thin scroll bar laid over the right edge of a scroll area's viewport
// instead of beside it, so that the content keeps the area's whole width:
// what is centred on the page stays centred in the window, and nothing
// narrows when the page grows long enough to scroll. It mirrors the area's
// own vertical bar, which stays hidden, and shows only while there is
// something to scroll.
class OverlayScrollBar : public QScrollBar {
    Q_OBJECT
public:
    static constexpr int kWidth = 6;
    static constexpr int kInset = 2;

    // The page it lies on.
    enum class Look { dark, light };

    static OverlayScrollBar* attach(QAbstractScrollArea* area, Look look = Look::dark);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    OverlayScrollBar(QAbstractScrollArea* area, Look look);
    void _place();
    void _follow();

    QAbstractScrollArea* _area;
};
