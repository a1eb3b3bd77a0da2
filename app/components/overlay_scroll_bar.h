#pragma once

#include <QScrollBar>

class QAbstractScrollArea;

// The dark theme's scroll bar: a thin light thumb on no track.
QString darkScrollBarStyle();

// A dark scroll bar laid over the right edge of a scroll area's viewport
// instead of beside it, so that the content keeps the area's whole width and
// what is centred on the page stays centred in the window. It mirrors the
// area's own vertical bar, which stays hidden, and shows only while there is
// something to scroll.
class OverlayScrollBar : public QScrollBar {
    Q_OBJECT
public:
    static constexpr int kWidth = 6;
    static constexpr int kInset = 2;

    static OverlayScrollBar* attach(QAbstractScrollArea* area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit OverlayScrollBar(QAbstractScrollArea* area);
    void _place();
    void _follow();

    QAbstractScrollArea* _area;
};
