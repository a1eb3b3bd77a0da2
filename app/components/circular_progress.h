#pragma once

#include <QColor>

#include "app/components/animation_clock.h"
#include "app/components/on_screen_widget.h"

// An indeterminate circular progress indicator: an arc that grows, shrinks and
// turns. It animates only while it can be seen.
class CircularProgress : public OnScreenWidget {
    Q_OBJECT
public:
    // side: the square's side; strokeWidth: the arc's width.
    CircularProgress(async::Scheduler& scheduler, int side, double strokeWidth, QColor colour,
                     QWidget* parent = nullptr);

    bool isAnimating() const { return _ctrl.isRunning(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void onScreenChanged(bool onScreen) override;

private:
    double _strokeWidth;
    QColor _colour;
    AnimationClock _ctrl;
    FrameTicker _ticker;
};
