/*
 * Draws a turning arc whose angles are computed from the clock's phase at paint time. Coming on
 * screen runs the clock and the ticker that requests repaints. Leaving it halts both, so a hidden
 * spinner asks for no frames.
 */
#include "app/components/circular_progress.h"

#include <QEasingCurve>
#include <QPainter>
#include <cmath>

#include "app/components/accessibility.h"

using namespace std::chrono_literals;

namespace {
// One grow-and-shrink of the arc.
constexpr auto kCycle = 1333ms;
constexpr double kMaxSweepDegrees = 270.0;
// Head and tail meet where two cycles join; this floor keeps the arc from vanishing there.
constexpr double kMinSweepDegrees = 10.0;
}  // namespace

CircularProgress::CircularProgress(async::Scheduler& scheduler, int side, double strokeWidth, QColor colour,
                                   QWidget* parent)
    : OnScreenWidget(parent),
      _strokeWidth(strokeWidth),
      _colour(colour),
      _ctrl(scheduler, kCycle, AnimationClock::Mode::repeat),
      _ticker(scheduler, [this] { update(); }) {
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::ProgressBar);
    setAccessibleName(QStringLiteral("Loading"));
}

void CircularProgress::onScreenChanged(bool onScreen) {
    if (onScreen) {
        _ctrl.run();
        _ticker.start();
    } else {
        _ctrl.pause();
        _ticker.stop();
    }
}

void CircularProgress::paintEvent(QPaintEvent*) {
    static const QEasingCurve ease(QEasingCurve::InOutCubic);
    const double phase = _ctrl.phase();
    const double cycle = std::floor(phase);
    const double f = phase - cycle;
    // The head runs ahead in the first half of a cycle, the tail catches up in the second.
    const double head = ease.valueForProgress(std::min(2 * f, 1.0));
    const double tail = ease.valueForProgress(std::max(2 * f - 1, 0.0));
    // The cycle term takes over the 270 degrees the tail has just covered, so the start does not
    // jump between cycles. Phase 1.5 gives head 1, tail 0 and start 270 + 180 = 450, wrapped to
    // 90.
    const double start = std::fmod(cycle * kMaxSweepDegrees + tail * kMaxSweepDegrees + phase * 120.0, 360.0);
    const double sweep = std::max((head - tail) * kMaxSweepDegrees, kMinSweepDegrees);

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(_colour, _strokeWidth, Qt::SolidLine, Qt::FlatCap));
    // The pen straddles its path, so half its width must stay inside the widget.
    const double inset = _strokeWidth / 2;
    const QRectF arc = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt counts angles anticlockwise in sixteenths of a degree; the arc turns clockwise.
    p.drawArc(arc, static_cast<int>(-start * 16), static_cast<int>(-sweep * 16));
}
