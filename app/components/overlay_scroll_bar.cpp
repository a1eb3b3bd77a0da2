/*
 * Lays a styled vertical bar over a scroll area and keeps it in step with the area's own hidden
 * bar. Values travel both ways between the two bars, while range and steps are only copied from
 * the area's bar. Resize and show events of the area put the overlay back at its right edge.
 */
#include "app/components/overlay_scroll_bar.h"

#include <QAbstractScrollArea>
#include <QEvent>

namespace {

// A thumb of `rgb` (as "r, g, b") at two strengths, no track, no arrows.
QString thinScrollBarStyle(const char* rgb, int rest, int active) {
    // Each arg() fills the lowest marker left, so the order is colour, resting alpha, active
    // alpha; the colour lands in both %1 places.
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; border: none; }"
               "QScrollBar:horizontal { background: transparent; height: 6px; margin: 0; border: none; }"
               "QScrollBar::handle { background: rgba(%1, %2); border-radius: 3px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: rgba(%1, %3); }"
               "QScrollBar::handle:vertical { min-height: 24px; }"
               "QScrollBar::handle:horizontal { min-width: 24px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(QLatin1String(rgb))
        .arg(rest)
        .arg(active);
}

}  // namespace

QString darkScrollBarStyle() {
    return thinScrollBarStyle("176, 190, 197", 90, 150);
}

QString lightScrollBarStyle() {
    return thinScrollBarStyle("96, 112, 138", 90, 150);
}

OverlayScrollBar* OverlayScrollBar::attach(QAbstractScrollArea* area, Look look) {
    // The area becomes the Qt parent and deletes the bar with itself.
    return new OverlayScrollBar(area, look);
}

OverlayScrollBar::OverlayScrollBar(QAbstractScrollArea* area, Look look) : QScrollBar(Qt::Vertical, area), _area(area) {
    setObjectName(QStringLiteral("overlayScrollBar"));
    setStyleSheet(look == Look::light ? lightScrollBarStyle() : darkScrollBarStyle());
    setCursor(Qt::ArrowCursor);
    // The area keeps its own bar for the range and the wheel, unseen.
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* own = area->verticalScrollBar();
    connect(own, &QScrollBar::rangeChanged, this, &OverlayScrollBar::_follow);
    connect(own, &QScrollBar::valueChanged, this, &QScrollBar::setValue);
    // The two connections don't loop: setValue emits nothing when the value is unchanged.
    connect(this, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
    area->installEventFilter(this);
    // Signals report later changes only, so a range the area already has is read here.
    _follow();
    _place();
}

void OverlayScrollBar::_follow() {
    const QScrollBar* own = _area->verticalScrollBar();
    setRange(own->minimum(), own->maximum());
    setPageStep(own->pageStep());
    setSingleStep(own->singleStep());
    // Comes after setRange, because setValue clamps to the current range.
    setValue(own->value());
    setVisible(own->maximum() > own->minimum());
    raise();
}

void OverlayScrollBar::_place() {
    // In a 400 × 300 area this gives x 392, y 2, width 6, height 296.
    setGeometry(_area->width() - kWidth - kInset, kInset, kWidth, std::max(0, _area->height() - 2 * kInset));
}

bool OverlayScrollBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _area && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) _place();
    return QScrollBar::eventFilter(watched, event);
}
