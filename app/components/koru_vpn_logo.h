#pragma once

#include <QColor>

#include "app/components/animation_clock.h"
#include "app/components/on_screen_widget.h"

class QPainter;
class QPointF;

enum class LogoSpeed { slow, normal, fast };

// One animation cycle: 20 s, 8 s or 4 s.
async::Duration _speedDuration(LogoSpeed speed);

// Paints the emblem for one instant t of its cycle (0 ≤ t < 1). The emblem is
// designed on a 200 × 200 grid and scaled to the square it is given; the
// asset generator uses this too, so the pictures match the live logo.
class LogoPainter {
public:
    explicit LogoPainter(double t) : _t(t) {}

    // Paints into the square (0, 0, w, w) of the painter's current transform.
    void paint(QPainter& p, double w) const;

    static constexpr QRgb kAccent = 0xFF4FC3F7;

private:
    static void _drawBackgroundGlow(QPainter& p, const QPointF& c, double s, double phi);
    static void _drawOrbitRings(QPainter& p, const QPointF& c, double s);
    void _drawOrbitNodes(QPainter& p, const QPointF& c, double s, double phi) const;
    static void _drawKoruGlass(QPainter& p, const QPointF& c, double s, double phi);

    double _t;
};

// The animated logo: runs its cycle continuously while it can be seen and
// repaints only its own square on each frame.
class KoruVpnLogo : public OnScreenWidget {
    Q_OBJECT
public:
    KoruVpnLogo(async::Scheduler& scheduler, double size, LogoSpeed speed, QWidget* parent = nullptr);

    double logoSize() const { return _size; }
    LogoSpeed speed() const { return _speed; }
    // A new speed keeps the current position of the cycle and goes on at the new rate.
    void setSpeed(LogoSpeed speed);

    // Current position in the cycle, 0 ≤ t < 1.
    double t() const { return _ctrl.value(); }
    bool isAnimating() const { return _ctrl.isRunning(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void onScreenChanged(bool onScreen) override;

private:
    double _size;
    LogoSpeed _speed;
    AnimationClock _ctrl;
    FrameTicker _ticker;
};
