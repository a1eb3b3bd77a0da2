#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include "app/components/animation_clock.h"
#include "app/components/on_screen_widget.h"
#include "app/services/vpn_types.h"

class KoruVpnLogo;
class QPainter;

// The connection state as a ring around the animated logo, with its label.
// While connected a halo behind the disc pulses; in every other state the
// pulse is stopped and the halo is gone.
//
// The widget is larger than the disc (`size`) so that the pulsing halo has
// room: extentFor() is the side of the square it needs; the disc is centred
// in it (discRect). Layouts place the disc, and let the halo reach over the
// space around it.
class StatusCircle : public OnScreenWidget {
    Q_OBJECT
public:
    StatusCircle(async::Scheduler& scheduler, VpnState state, double size = 180, QWidget* parent = nullptr);

    VpnState state() const { return _state; }
    void setState(VpnState state);
    double discSize() const { return _size; }
    // The disc's square in the widget.
    QRectF discRect() const;
    // Side of the widget: room for the halo at its largest.
    static int extentFor(double size);

    static QString _label(VpnState state);
    static QColor _statusColor(VpnState state);

    // Current halo scale, 1.0 at rest.
    double pulse() const;
    bool isPulsing() const { return _ctrl.isRunning(); }
    bool showsHalo() const { return _state == VpnState::connected; }
    KoruVpnLogo* logo() const { return _logo; }

    // The colour of what lies beneath the circle. Given one, the circle paints
    // every pixel of its square itself, so that neither its frames nor the
    // logo's repaint the page underneath.
    void setBackdropColour(QColor colour);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void onScreenChanged(bool onScreen) override;

private:
    void _applyState();
    void _syncPulse();
    void _layoutContent();
    void _onLogoFrame();
    // Where the halo can change: the square it reaches at its largest.
    QRect _haloRect() const;
    bool _insideDisc(const QRect& r) const;
    // Asks for a repaint of part of the circle, and of the logo over it.
    void _repaint(const QRegion& region);
    // Paints the circle's own content (no children) in one part of it.
    void _paintPart(QPainter& p, const QRect& part);
    const QImage& _discPicture();
    const QImage& _haloPicture();

    VpnState _state;
    double _size;
    AnimationClock _ctrl;  // 2 s each way, back and forth
    QColor _backdrop;      // invalid: translucent, the parent shows through
    KoruVpnLogo* _logo;
    // The disc with its ring and label, and the halo at its largest, drawn
    // once per state: a frame then only copies them.
    QImage _disc;
    QImage _halo;
};
