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

    // The colour of what lies beneath the circle. Given one, the circle's
    // square is painted whole in the logo's frames (the logo covers it), so
    // that no frame repaints the page underneath or takes a pass of its own.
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
    double _haloRadius() const;
    // The square a halo of this radius covers.
    QRect _haloRect(double radius) const;
    // The columns of a band that hold a pixel within `radius` of the centre.
    QRect _reach(const QRect& band, double radius) const;
    // The square inscribed in the disc's opaque interior.
    QRect _opaqueSquare() const;
    // Asks for a repaint of part of the circle, and of the logo over it.
    void _repaint(const QRegion& region);
    // Paints the circle's own content (no children) in a region of it.
    void _paintRegion(QPainter& p, const QRegion& region);
    // With the halo at radius r.
    void _paintPart(QPainter& p, const QRect& part, double r);
    const QImage& _discPicture();
    const QImage& _haloPicture();
    // The disc with the logo's glow and orbit rings on it, over a backdrop;
    // else the disc alone.
    const QImage& _facePicture();

    VpnState _state;
    double _size;
    AnimationClock _ctrl;  // 2 s each way, back and forth
    QColor _backdrop;      // invalid: translucent, the parent shows through
    // The halo as the screen shows it (0: none), which a frame must cover.
    double _paintedHaloRadius = 0;
    KoruVpnLogo* _logo;
    // The disc with its ring and label, and the halo at its largest, drawn
    // once per state: a frame then only copies them.
    QImage _disc;
    QImage _halo;
    double _haloDpr = 0;  // of the screen the halo's picture was drawn for
    QImage _face;
    std::pair<qint64, qint64> _faceOf;  // the disc's and the glow's cacheKey
};
