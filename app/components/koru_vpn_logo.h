#pragma once

#include <QColor>

#include "app/components/animation_clock.h"
#include "app/components/on_screen_widget.h"

#include <QImage>
#include <QMargins>
#include <QPointF>
#include <QRegion>
#include <functional>
#include <vector>

class QPainter;

enum class LogoSpeed { slow, normal, fast };

// One animation cycle: 20 s, 8 s or 4 s.
async::Duration _speedDuration(LogoSpeed speed);

// Time between two painted frames of a logo: 30 frames a second at every
// speed. On the fast cycle the outer nodes then move under 3 px a frame at
// the main screen's size, which the eye takes for a turn rather than steps;
// the slower cycles keep the rate so that their glass and glow move as
// smoothly. A frame copies pictures made once (see LogoLayerCache), so the
// rate costs little beyond the toolkit's own fixed price of a paint pass.
async::Duration _frameInterval(LogoSpeed speed);

// The glow reaches 0.1 w beyond each side of the emblem's square (radius 120
// on the 200 grid): the whole pixels a logo of side w needs around that square.
int logoGlowMargin(double w);

class LogoLayerCache;

// The pictures a LogoLayerCache keeps of what moves without changing shape,
// by pulse.
enum class LogoSprite {
    outerNode,
    innerNode,
};

// Paints the emblem for one instant t of its cycle (0 ≤ t < 1). The emblem is
// designed on a 200 × 200 grid and scaled to the square it is given; the
// asset generator uses this too, so the pictures match the live logo.
class LogoPainter {
public:
    explicit LogoPainter(double t) : _t(t) {}

    // Paints into the square (0, 0, w, w) of the painter's current transform.
    // With a cache, the layers that do not move (glow and orbit rings), the
    // nodes and the glass come from pictures made once instead of
    // being rasterised on every frame; `parts` (in the painter's coordinates,
    // empty: all) are the only places that need painting. Without the glow,
    // only what moves is painted: the nodes and the glass.
    void paint(QPainter& p, double w, LogoLayerCache* cache = nullptr, const QRegion& parts = {},
               bool withGlow = true) const;

    // The glow's centre opacity at phase phi: 0.45 to 0.60.
    static double _glowCentreOpacity(double phi);

    static constexpr QRgb kAccent = 0xFF4FC3F7;

private:
    friend class LogoLayerCache;
    static void _drawBackgroundGlow(QPainter& p, const QPointF& c, double s, double centreOpacity);
    static void _drawOrbitRings(QPainter& p, const QPointF& c, double s);
    void _drawOrbitNodes(QPainter& p, const QPointF& c, double s, double phi, LogoLayerCache* cache) const;
    static void _drawKoruGlass(QPainter& p, const QPointF& c, double s, double phi);
    void _copyGlass(QPainter& p, const QPointF& c, double s, LogoLayerCache& cache) const;
    // One node centred at `at`; `pulse` in [0, 1] says how far its pulse is
    // along its range.
    static void _drawSprite(QPainter& p, LogoSprite kind, const QPointF& at, double s, double pulse);

    double _t;
};

// Pictures of the glow and the orbit rings of one logo size. The glow only
// breathes (its centre opacity moves between 0.45 and 0.60), so a dozen
// steps of it, made on first use, look the same as painting it afresh.
//
// And pictures of what is the bulk of a frame when rasterised afresh: the
// nodes (each four antialiased circles), by pulse step and by where the
// picture's centre falls within its device pixel, in quarters each way, so
// that they move as smoothly as when painted afresh; and the glass (two
// paths, three stroked lines with round ends, five circles), whole, at each
// of its phases.
class LogoLayerCache {
public:
    // 12 steps of 0.0125 opacity: a step changes a pixel by at most 3 of 255
    // levels, below what the eye picks out in a glow that breathes.
    static constexpr int kGlowSteps = 12;
    // A node's pulse in 12 steps: its halo's radius moves by a tenth of a
    // pixel and its opacity by 2 of 255 levels a step at the main screen's size.
    static constexpr int kNodeSteps = 12;
    static constexpr int kSubpixel = 4;
    static constexpr int kSprites = 2;
    // The glass's phase to a hundredth of the cycle: its surface, the
    // fastest part of it, then stands within a tenth of a pixel of where
    // painting afresh puts it at the main screen's size. A hundred and one
    // pictures of 4 KiB there (16 KiB at twice the pixel ratio).
    static constexpr int kGlassSteps = 100;

    using Sprite = LogoSprite;

    // The glow and rings for this centre opacity, for a square of side w at
    // the device's pixel ratio, with logoGlowMargin(w) around the square so
    // that the glow is whole; made on first use.
    const QImage& backdrop(double w, double devicePixelRatio, double centreOpacity);

    // One of the pictures above for a logo of side w, drawn `scale` device
    // pixels to the unit with its centre at (side / 2 + fx / kSubpixel,
    // side / 2 + fy / kSubpixel); made on first use.
    const QImage& sprite(Sprite kind, double w, double scale, double pulse, int fx, int fy);

    // The glass, bob included, at phase 2π·step / kGlassSteps (step 0 to
    // kGlassSteps) for a logo of side w, drawn `scale` device pixels to the
    // unit with the logo's centre at (side / 2 + fraction.x, side / 2 +
    // fraction.y), the fraction in [0, 1) each way; made on first use.
    const QImage& glass(double w, double scale, int step, QPointF fraction);

private:
    double _w = 0;
    double _dpr = 0;
    std::vector<QImage> _steps;
    // Forgets the nodes and the glass when drawn for another size or scale.
    void _forSize(double w, double scale);

    double _spriteW = 0;
    double _spriteScale = 0;
    std::vector<QImage> _sprites;
    QPointF _glassFraction;
    std::vector<QImage> _glass;
};

// The animated logo: runs its cycle continuously while it can be seen and
// repaints only its own square on each frame. The widget is the emblem's
// square (`size`) with logoGlowMargin around it, so the glow is never cut.
class KoruVpnLogo : public OnScreenWidget {
    Q_OBJECT
public:
    KoruVpnLogo(async::Scheduler& scheduler, double size, LogoSpeed speed, QWidget* parent = nullptr);

    double logoSize() const { return _size; }
    // The emblem's square in the widget, centred.
    QRectF emblemRect() const;
    LogoSpeed speed() const { return _speed; }
    // A new speed keeps the current position of the cycle and goes on at the new rate.
    void setSpeed(LogoSpeed speed);

    // Current position in the cycle, 0 ≤ t < 1.
    double t() const { return _ctrl.value(); }
    bool isAnimating() const { return _ctrl.isRunning(); }

    // The part of the widget that an animation frame changes: the orbit with
    // its nodes and everything inside it. The glow beyond the orbit and the
    // margin around it stay as they are.
    const QRegion& movingRegion() const { return _moving; }

    // Room the widget takes beyond the glow's square, so that it can cover
    // what lies around it (see setUnderlay).
    void setPadding(const QMargins& padding);

    // Paints what lies beneath the logo in a region of it (in the logo's
    // coordinates). Given one, the logo is opaque: its frames paint nothing
    // of the widgets below it. Unset: it is translucent. With `withGlow` the
    // underlay paints the glow and the orbit rings too (from glowPicture(),
    // its top left corner at glowOrigin()), so that it can keep them
    // together with what lies beneath; the logo then paints only what moves.
    using Underlay = std::function<void(QPainter& p, const QRegion& region)>;
    void setUnderlay(Underlay underlay, bool withGlow = false);

    // The glow and the orbit rings as the next frame shows them, at the
    // widget's device pixel ratio. Their picture changes a dozen times a
    // cycle (see LogoLayerCache); its cacheKey() says when.
    const QImage& glowPicture();
    QPoint glowOrigin() const { return {_padding.left(), _padding.top()}; }

    QSize sizeHint() const override;

signals:
    // After each animation frame was asked to repaint; widgets around the
    // logo repaint with it, in the same pass.
    void frameAdvanced();

protected:
    void paintEvent(QPaintEvent* event) override;
    void onScreenChanged(bool onScreen) override;

private:
    // Sizes the widget and its moving region for the size and padding.
    void _resize();

    double _size;
    LogoSpeed _speed;
    AnimationClock _ctrl;
    FrameTicker _ticker;
    QMargins _padding;
    QRegion _moving;
    LogoLayerCache _cache;
    Underlay _underlay;
    bool _underlayWithGlow = false;
};
