/*
 * Paints an animated emblem, a glass amid two rings of orbiting dots over a pulsing glow, and
 * keeps rendered pieces so that a frame is mostly image copies. KoruVpnLogo runs a clock and a
 * ticker while it is on screen; a tick invalidates the moving region, and paintEvent passes the
 * clock's phase to a LogoPainter. The painter draws vectors directly or, given a usable
 * LogoLayerCache, copies pictures that the cache makes on demand with the painter's own static
 * methods. Lengths are in units of a 200th of the logo's width, so a shape that grows also needs
 * larger picture sizes in the cache and perhaps a larger moving region.
 */
#include "app/components/koru_vpn_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "app/components/accessibility.h"
#include "app/components/picture_parts.h"

using namespace std::chrono_literals;

namespace {
constexpr double kPi = std::numbers::pi;

// The opacity replaces the alpha of `rgb`, and is clamped because setAlphaF takes values from 0 to
// 1.
QColor withOpacity(QRgb rgb, double opacity) {
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return c;
}

void fillCircle(QPainter& p, const QPointF& centre, double r, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(centre, r, r);
}

void strokeCircle(QPainter& p, const QPointF& centre, double r, const QColor& colour, double width) {
    p.setPen(QPen(colour, width));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, r, r);
}

void roundLine(QPainter& p, const QPointF& a, const QPointF& b, const QColor& colour, double width) {
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(a, b);
}

constexpr QRgb kLiquid = 0xFFFAFAFF;

// The glass's rising bubbles, in units of k: radius swinging about its middle
// value, and the white highlight's radius as a share of it (none: 0).
struct Bubble {
    double radius;
    double swing;
    double highlight;
};
constexpr Bubble kBubbles[] = {{2, 0.7, 0.4}, {1.2, 0.4, 0.35}, {0.8, 0.3, 0}};
}  // namespace

// The period handed to the animation clock, so a longer time means a slower logo.
async::Duration _speedDuration(LogoSpeed speed) {
    switch (speed) {
        case LogoSpeed::slow:
            return 20s;
        case LogoSpeed::normal:
            return 8s;
        case LogoSpeed::fast:
            return 4s;
    }
    return 8s;
}

// The frame rate is the same at each speed: a faster logo moves further per frame and does not
// repaint more often.
async::Duration _frameInterval(LogoSpeed) {
    return std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(1.0 / 30));
}

// The glow's radius is 120 units while the logo reaches 100 from its centre, so 20 of 200 units, a
// tenth of the width, spill over on each side. A width of 125 gives 12.5, rounded up to 13 so that
// the margin is whole pixels.
int logoGlowMargin(double w) {
    return static_cast<int>(std::ceil(w * 0.1));
}

// Swings between 0.45 and 0.60, starting at 0.525 for phi = 0. LogoLayerCache::backdrop turns this
// range back into a step number, so the two must change together.
double LogoPainter::_glowCentreOpacity(double phi) {
    return 0.45 + 0.15 * (std::sin(phi) / 2 + 0.5);
}

// Draws from back to front: glow and rings, nodes, glass. `parts` limits only the copying of the
// backdrop and is in the painter's coordinates, with the logo's square at the origin; an empty
// region means the whole backdrop.
void LogoPainter::paint(QPainter& p, double w, LogoLayerCache* cache, const QRegion& parts, bool withGlow) const {
    p.save();
    const QPointF c(w / 2, w / 2);
    const double s = w / 200;
    const double phi = 2 * kPi * _t;
    // Pictures need a painter that only moves and scales, evenly.
    const QTransform toDevice = p.deviceTransform();
    // A rotation, a mirroring or an uneven scale would distort pictures made upright at one scale,
    // so for those the cache is dropped and everything is drawn as vectors.
    if (cache && !(toDevice.type() <= QTransform::TxScale && toDevice.m11() == toDevice.m22() && toDevice.m11() > 0))
        cache = nullptr;
    if (withGlow && cache) {
        // Plain copies; with antialiasing on, the raster engine would treat
        // them as textured fills.
        const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        p.setRenderHint(QPainter::Antialiasing, false);
        const int margin = logoGlowMargin(w);
        const QImage& backdrop = cache->backdrop(w, dpr, _glowCentreOpacity(phi));
        // Back from device to logical pixels: for w = 200 at a ratio of 2 the picture is 480 wide,
        // which gives 240, the logo and its two margins of 20.
        const QRect whole(-margin, -margin, static_cast<int>(std::lround(backdrop.width() / dpr)),
                          static_cast<int>(std::lround(backdrop.height() / dpr)));
        for (const QRect& part : parts.isEmpty() ? QRegion(whole) : parts.intersected(whole))
            drawPicturePart(p, part, backdrop, whole.topLeft());
    } else if (withGlow) {
        p.setRenderHint(QPainter::Antialiasing);
        _drawBackgroundGlow(p, c, s, _glowCentreOpacity(phi));
        _drawOrbitRings(p, c, s);
    }
    // The copying branch above turned antialiasing off, and nodes or glass drawn as vectors need
    // it.
    p.setRenderHint(QPainter::Antialiasing);
    _drawOrbitNodes(p, c, s, phi, cache);
    if (cache) {
        _copyGlass(p, c, s, *cache);
    } else {
        _drawKoruGlass(p, c, s, phi);
    }
    p.restore();
}

// The middle stop lies at 0.45 × 120 = 54 units and keeps its opacity, so the pulse is seen inside
// it and the outer glow stays still. The last stop is fully transparent, which leaves no edge at
// the circle's rim.
void LogoPainter::_drawBackgroundGlow(QPainter& p, const QPointF& c, double s, double centreOpacity) {
    const double r = 120 * s;
    QRadialGradient g(c, r);
    g.setColorAt(0.0, withOpacity(kAccent, centreOpacity));
    g.setColorAt(0.45, withOpacity(kAccent, 0.18));
    g.setColorAt(1.0, withOpacity(0xFF0D1B2A, 0.0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, r, r);
}

void LogoPainter::_drawOrbitRings(QPainter& p, const QPointF& c, double s) {
    // The clamps keep the rings visible on small logos and thin on large ones: at w = 100, 1.6 ×
    // 0.5 = 0.8 is raised to 1.4.
    strokeCircle(p, c, 80 * s, withOpacity(kAccent, 0.45), std::clamp(1.6 * s, 1.4, 4.0));
    strokeCircle(p, c, 60 * s, withOpacity(kAccent, 0.25), std::clamp(s, 1.0, 3.0));
}

void LogoPainter::_drawSprite(QPainter& p, LogoSprite kind, const QPointF& at, double s, double pulse) {
    switch (kind) {
        case LogoLayerCache::Sprite::outerNode:
            // The halo grows from 4.5 to 7 units as `pulse` goes from 0 to 1. That 7 is the reach
            // assumed by LogoLayerCache::sprite and, with the orbit's 80, by KoruVpnLogo::_resize.
            fillCircle(p, at, (pulse * 2.5 + 4.5) * s, withOpacity(kAccent, pulse * 0.1 + 0.15));
            strokeCircle(p, at, 3.5 * s, withOpacity(kAccent, 0.6), 1.2 * s);
            fillCircle(p, at, 2.2 * s, QColor::fromRgba(kAccent));
            fillCircle(p, at + QPointF(-0.5 * s, -0.5 * s), 0.8 * s, withOpacity(0xFFFFFFFF, 0.8));
            return;
        case LogoLayerCache::Sprite::innerNode:
            fillCircle(p, at, 2 * s, withOpacity(kAccent, pulse * 0.2 + 0.4));
            fillCircle(p, at, s, withOpacity(0xFFFFFFFF, 0.7));
            return;
    }
}

namespace {
// Copies pictures of the cache to where the painter would have drawn their
// content, in whole device pixels with the rest in quarters chosen by picture.
class SpriteCopier {
public:
    // _toDevice is taken before the world transform is replaced, so it still maps logo coordinates
    // to device pixels. The new transform cancels the pixel ratio, making one painter unit one
    // device pixel, and _fromDevice then takes out whatever offset the paint device adds. The
    // destructor restores the painter, so a copier must end before the painter is used in logo
    // coordinates again.
    SpriteCopier(QPainter& p, LogoLayerCache& cache, double w)
        : _p(p), _cache(cache), _w(w), _toDevice(p.deviceTransform()) {
        _p.save();
        const double dpr = p.device()->devicePixelRatioF();
        _p.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
        _fromDevice = _p.deviceTransform().inverted();
        _p.setRenderHint(QPainter::Antialiasing, false);
    }
    ~SpriteCopier() { _p.restore(); }

    void copy(LogoLayerCache::Sprite kind, const QPointF& at, double pulse = 0) {
        constexpr int q = LogoLayerCache::kSubpixel;
        // Counted in quarters of a pixel: 10.3 becomes 41.2 and rounds to 41, which is whole pixel
        // 10 and quarter 1. floor, unlike a cast, also works left of zero: -0.3 rounds to -1
        // quarter, which is pixel -1 and quarter 3, so the remainder stays a valid index.
        const QPointF device = _toDevice.map(at) * q;
        const int qx = static_cast<int>(std::floor(device.x() + 0.5));
        const int qy = static_cast<int>(std::floor(device.y() + 0.5));
        const int ix = static_cast<int>(std::floor(double(qx) / q));
        const int iy = static_cast<int>(std::floor(double(qy) / q));
        const QImage& picture = _cache.sprite(kind, _w, _toDevice.m11(), pulse, qx - ix * q, qy - iy * q);
        // The cache draws the content around the picture's middle, hence half its size is taken
        // off.
        _p.drawImage(_fromDevice.map(QPointF(ix - picture.width() / 2, iy - picture.height() / 2)), picture);
    }

    // The glass at one of its phases: its picture is made for where the
    // logo's centre falls within a device pixel, so it is placed exactly.
    void copyGlass(const QPointF& centre, int step) {
        const QPointF device = _toDevice.map(centre);
        const int ix = static_cast<int>(std::floor(device.x()));
        const int iy = static_cast<int>(std::floor(device.y()));
        const QImage& picture = _cache.glass(_w, _toDevice.m11(), step, QPointF(device.x() - ix, device.y() - iy));
        _p.drawImage(_fromDevice.map(QPointF(ix - picture.width() / 2, iy - picture.height() / 2)), picture);
    }

private:
    QPainter& _p;
    LogoLayerCache& _cache;
    double _w;
    QTransform _toDevice;
    QTransform _fromDevice;
};
}  // namespace

void LogoPainter::_drawOrbitNodes(QPainter& p, const QPointF& c, double s, double phi, LogoLayerCache* cache) const {
    std::optional<SpriteCopier> copier;
    // 200 * s gives back the logo's width, by which the cache keys its pictures.
    if (cache) copier.emplace(p, *cache, 200 * s);
    auto node = [&](LogoLayerCache::Sprite kind, const QPointF& at, double pulse) {
        if (copier) {
            copier->copy(kind, at, pulse);
        } else {
            _drawSprite(p, kind, at, s, pulse);
        }
    };
    for (int i = 0; i < 6; ++i) {
        // Six nodes 60 degrees apart, making one full turn per cycle. The pulse is shifted by the
        // same 60 degrees from node to node, so when one is at its largest the node opposite is at
        // its smallest.
        const double angle = std::fmod(2 * kPi * i / 6 + phi, 2 * kPi);
        node(LogoLayerCache::Sprite::outerNode, c + 80 * s * QPointF(std::cos(angle), std::sin(angle)),
             std::sin(kPi * i / 3 + phi) / 2 + 0.5);
    }
    // The inner ring turns the other way, one and a half times slower.
    for (int j = 0; j < 4; ++j) {
        // Four nodes 90 degrees apart turn back by 270 degrees in a cycle, so at its end each
        // stands where another one began and the positions do not jump.
        const double angle = std::fmod(2 * kPi * j / 4 - 1.5 * kPi * _t + 0.3, 2 * kPi);
        node(LogoLayerCache::Sprite::innerNode, c + 58 * s * QPointF(std::cos(angle), std::sin(angle)),
             std::sin(kPi * j / 2 + 3 * kPi * _t) / 2 + 0.5);
    }
}

void LogoPainter::_copyGlass(QPainter& p, const QPointF& c, double s, LogoLayerCache& cache) const {
    // Not modulo the steps: the surface's waves do not all repeat with the
    // cycle, so its end is a phase of its own.
    SpriteCopier(p, cache, 200 * s).copyGlass(c, static_cast<int>(std::lround(_t * LogoLayerCache::kGlassSteps)));
}

// Everything is placed around the glass's centre in units of k, and painted from back to front:
// tinted glass, liquid, outline and rim, highlights, bubbles. The liquid is filled before the
// outline so that the stroke covers its edges.
void LogoPainter::_drawKoruGlass(QPainter& p, const QPointF& c, double s, double phi) {
    p.save();
    // The glass bobs.
    p.translate(c.x(), c.y() + std::sin(phi) * s);
    const double k = 0.55 * s;
    auto at = [k](double x, double y) { return QPointF(x * k, y * k); };
    QPainterPath glass;
    glass.moveTo(at(-26, -26));
    glass.lineTo(at(26, -26));
    glass.lineTo(at(22, 28));
    glass.quadTo(at(21, 31), at(18, 31));
    glass.lineTo(at(-18, 31));
    glass.quadTo(at(-21, 31), at(-22, 28));
    glass.lineTo(at(-26, -26));
    glass.closeSubpath();
    QPainterPath liquid;
    liquid.moveTo(at(-22, -14));
    // The surface is 21 points from x = -22 to -22 + 2.2 × 20 = 22. The three waves add up to at
    // most 6.3 about -14, so it stays between -20.3 and -7.7, below the rim at -26.
    for (int n = 0; n <= 20; ++n) {
        const double y =
            -14 + 3.5 * std::sin(0.7 * n + phi) + 1.8 * std::sin(1.3 * n + 1.7 * phi) + std::sin(0.4 * n + 0.5 * phi);
        liquid.lineTo(at(-22 + 2.2 * n, y));
    }
    liquid.lineTo(at(19, 28));
    liquid.quadTo(at(18, 30), at(15, 30));
    liquid.lineTo(at(-15, 30));
    liquid.quadTo(at(-18, 30), at(-19, 28));
    liquid.closeSubpath();

    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(0xFF0288D1, 0.15));
    p.drawPath(glass);
    p.setBrush(QColor::fromRgba(kLiquid));
    p.drawPath(liquid);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(kAccent), std::clamp(3.2 * s, 2.5, 6.0), Qt::SolidLine, Qt::RoundCap));
    p.drawPath(glass);
    roundLine(p, at(-26, -26), at(26, -26), QColor::fromRgba(kAccent), 2.5 * s);
    roundLine(p, at(-20, -20), at(-17, 22), withOpacity(0xFFFFFFFF, 0.35), 2 * s);
    roundLine(p, at(-14, -12 + 3.5 * std::sin(3 + phi)), at(-4, -15 + 3.5 * std::sin(phi + 7)),
              withOpacity(0xFFFFFFFF, 0.6), 1.5 * s);

    // Each bubble rises and swells on a wave of its own.
    const QPointF rising[] = {QPointF(7, -6 - 7 * (std::sin(phi) / 2 + 0.5)),
                              QPointF(-5, -4 - 5 * (std::sin(1.5 + phi) / 2 + 0.5)),
                              QPointF(0, -8 - 4 * (std::sin(2.5 + phi) / 2 + 0.5))};
    const double swelling[] = {std::sin(2 * phi), std::sin(1.8 * phi + 0.5), std::sin(2.3 * phi + 1)};
    for (int i = 0; i < 3; ++i) {
        const Bubble& b = kBubbles[i];
        const QPointF centre = rising[i] * k;
        // The radius swings about its middle value: the first bubble, 2 with a swing of 0.7, goes
        // from 1.3 to 2.7. The swing must stay below the radius or the bubble would turn inside
        // out.
        const double r = b.radius + b.swing * swelling[i];
        fillCircle(p, centre, r * k, QColor::fromRgba(kLiquid));
        if (b.highlight > 0)
            fillCircle(p, centre + QPointF(-0.3 * r, -0.3 * r) * k, b.highlight * r * k, withOpacity(0xFFFFFFFF, 0.8));
    }
    p.restore();
}

// Glow and rings in one picture, made when its step is first asked for and then kept. The
// reference points into the cache and holds until a call with another size or pixel ratio empties
// it.
const QImage& LogoLayerCache::backdrop(double w, double devicePixelRatio, double centreOpacity) {
    if (w != _w || devicePixelRatio != _dpr) {
        _w = w;
        _dpr = devicePixelRatio;
        _steps.assign(kGlowSteps + 1, QImage());
    }
    // Inverts _glowCentreOpacity: 0.525 gives position 0.5, the middle step. Both ends are steps
    // of their own, hence kGlowSteps + 1 pictures.
    const double position = std::clamp((centreOpacity - 0.45) / 0.15, 0.0, 1.0);
    const int step = static_cast<int>(std::lround(position * kGlowSteps));
    QImage& image = _steps[static_cast<std::size_t>(step)];
    if (image.isNull()) {
        const int margin = logoGlowMargin(w);
        const int side = static_cast<int>(std::ceil((w + 2 * margin) * devicePixelRatio));
        image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(devicePixelRatio, devicePixelRatio);
        const QPointF c(margin + w / 2, margin + w / 2);
        const double s = w / 200;
        // The opacity is worked out from the step and not from the argument, so a picture does not
        // depend on which frame happened to ask for it first.
        LogoPainter::_drawBackgroundGlow(p, c, s, 0.45 + 0.15 * step / kGlowSteps);
        LogoPainter::_drawOrbitRings(p, c, s);
        p.end();
        image.setDevicePixelRatio(devicePixelRatio);
    }
    return image;
}

// Sprites and glass share this key of width and painter scale, while the backdrop has its own with
// the pixel ratio. A change of either value empties both lists, so references handed out before it
// are no longer valid.
void LogoLayerCache::_forSize(double w, double scale) {
    if (w == _spriteW && scale == _spriteScale) return;
    _spriteW = w;
    _spriteScale = scale;
    _sprites.assign(std::size_t{kSprites} * (kNodeSteps + 1) * kSubpixel * kSubpixel, QImage());
    _glass.assign(kGlassSteps + 1, QImage());
}

const QImage& LogoLayerCache::sprite(Sprite kind, double w, double scale, double pulse, int fx, int fy) {
    _forSize(w, scale);
    const int step = static_cast<int>(std::lround(std::clamp(pulse, 0.0, 1.0) * kNodeSteps));
    // Flattens kind, pulse step, vertical and horizontal quarter into one index, the last varying
    // fastest. With 4 quarters, kind 0, step 1, fy 2 and fx 3 give (1 × 4 + 2) × 4 + 3 = 27. The
    // size set in _forSize is the product of the same four counts.
    const std::size_t index = static_cast<std::size_t>(
        ((static_cast<int>(kind) * (kNodeSteps + 1) + step) * kSubpixel + fy) * kSubpixel + fx);
    QImage& image = _sprites[index];
    if (!image.isNull()) return image;
    const double s = w / 200;
    // How far each reaches from its centre, in units: an outer node at its
    // largest 7, an inner one 2; and a pixel more on each side for the
    // antialiased edge and the quarter shift.
    const double reach = (kind == Sprite::outerNode ? 7 : 2) * s;
    // Always even, so that the middle is a whole pixel as SpriteCopier expects. An outer node at w
    // = 200 and scale 1 reaches 7, and 2 × 9 = 18 pixels hold it.
    const int side = 2 * static_cast<int>(std::ceil(reach * scale + 2));
    image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(side / 2.0 + double(fx) / kSubpixel, side / 2.0 + double(fy) / kSubpixel);
    p.scale(scale, scale);
    LogoPainter::_drawSprite(p, kind, QPointF(0, 0), s, double(step) / kNodeSteps);
    return image;
}

const QImage& LogoLayerCache::glass(double w, double scale, int step, QPointF fraction) {
    // Painters that place the logo alike agree on its centre's fraction of a
    // pixel to far better than this.
    constexpr double kSameFraction = 1.0 / 64;
    // Must come first: it sizes the list that is indexed below.
    _forSize(w, scale);
    if (std::abs(fraction.x() - _glassFraction.x()) > kSameFraction ||
        std::abs(fraction.y() - _glassFraction.y()) > kSameFraction) {
        // All phases share one fraction. A logo that moves by part of a pixel drops them together,
        // or the glass would twitch between phases drawn for different places.
        _glassFraction = fraction;
        _glass.assign(kGlassSteps + 1, QImage());
    }
    QImage& image = _glass[static_cast<std::size_t>(std::clamp(step, 0, kGlassSteps))];
    if (!image.isNull()) return image;
    const double s = w / 200;
    // The outline reaches 31 k below the glass's centre, half its stroke
    // beyond that, and the bob moves it by up to one unit; a pixel more on
    // each side for the antialiased edge.
    const double reach = 31 * 0.55 * s + std::clamp(3.2 * s, 2.5, 6.0) / 2 + s;
    // At w = 200 and scale 1 the reach is 17.05 + 1.6 + 1 = 19.65; with the extra pixel it rounds
    // up to 21, so the side is 42.
    const int side = 2 * static_cast<int>(std::ceil(reach * scale + 1));
    image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Uses the stored fraction and not the argument, so phases rendered later line up exactly with
    // the earlier ones. The side is even, so the integer division loses nothing.
    p.translate(side / 2 + _glassFraction.x(), side / 2 + _glassFraction.y());
    p.scale(scale, scale);
    LogoPainter::_drawKoruGlass(p, QPointF(0, 0), s, 2 * kPi * step / kGlassSteps);
    return image;
}

// Nothing is started here: onScreenChanged runs the clock and the ticker. Each tick repaints just
// the moving region and then tells listeners that a frame has passed.
KoruVpnLogo::KoruVpnLogo(async::Scheduler& scheduler, double size, LogoSpeed speed, QWidget* parent)
    : OnScreenWidget(parent),
      _size(size),
      _speed(speed),
      _ctrl(scheduler, _speedDuration(speed), AnimationClock::Mode::repeat),
      _ticker(
          scheduler,
          [this] {
              update(movingRegion());
              emit frameAdvanced();
          },
          _frameInterval(speed)) {
    _resize();
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::Graphic);
    setAccessibleName(QStringLiteral("KORUvpn"));
}

void KoruVpnLogo::setPadding(const QMargins& padding) {
    if (padding == _padding) return;
    _padding = padding;
    _resize();
}

// Sets the widget's fixed size and the region that ticks repaint. Both depend on the padding, so
// _padding must be stored before the call.
void KoruVpnLogo::_resize() {
    const int side = static_cast<int>(std::ceil(_size)) + 2 * logoGlowMargin(_size);
    setFixedSize(QSize(side, side).grownBy(_padding));
    // The outer nodes reach 87 units from the centre (orbit 80, node 7), and
    // a pixel more for their antialiased edge.
    const QRectF emblem = emblemRect();
    const QPointF c = emblem.center();
    const double reach = 87 * _size / 200 + 1.5;
    // Two crossed bands hold the orbit's circle and leave out most of the
    // corners of its square, which hold nothing that moves.
    const double half = reach / std::sqrt(2.0) + 1;
    const QRect across = QRectF(c.x() - reach, c.y() - half, 2 * reach, 2 * half).toAlignedRect();
    const QRect down = QRectF(c.x() - half, c.y() - reach, 2 * half, 2 * reach).toAlignedRect();
    _moving = QRegion(across).united(down);
}

void KoruVpnLogo::setSpeed(LogoSpeed speed) {
    if (speed == _speed) return;
    _speed = speed;
    _ctrl.setPeriod(_speedDuration(speed));
    _ticker.setInterval(_frameInterval(speed));
}

QRectF KoruVpnLogo::emblemRect() const {
    const int margin = logoGlowMargin(_size);
    return QRectF(margin + _padding.left(), margin + _padding.top(), _size, _size);
}

QSize KoruVpnLogo::sizeHint() const {
    return size();
}

// Clock and ticker go together: a ticker left running would repaint a logo that stands still. The
// clock is paused rather than reset when the logo leaves the screen.
void KoruVpnLogo::onScreenChanged(bool onScreen) {
    if (onScreen) {
        _ctrl.run();
        _ticker.start();
    } else {
        _ctrl.pause();
        _ticker.stop();
    }
}

// With an underlay the widget is marked opaque, so Qt no longer clears it before painting and the
// underlay has to fill the whole region it is given. `withGlow` says that the underlay already
// contains the glow and rings, which paintEvent then leaves out. An empty underlay undoes both.
void KoruVpnLogo::setUnderlay(Underlay underlay, bool withGlow) {
    _underlay = std::move(underlay);
    _underlayWithGlow = _underlay && withGlow;
    setAttribute(Qt::WA_OpaquePaintEvent, bool(_underlay));
    update();
}

// The backdrop for the clock's present phase, taken from the same cache and by the same key as
// paintEvent uses, so that an underlay can include it. Copy it if it must outlive a change of size
// or pixel ratio.
const QImage& KoruVpnLogo::glowPicture() {
    return _cache.backdrop(_size, devicePixelRatioF(), LogoPainter::_glowCentreOpacity(2 * kPi * t()));
}

void KoruVpnLogo::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // Runs before the translation, so the underlay paints in the widget's own coordinates.
    if (_underlay) _underlay(p, event->region());
    // A whole-pixel offset keeps the cached layers a plain copy.
    const QPoint offset = QPoint(1, 1) * logoGlowMargin(_size) + glowOrigin();
    p.translate(offset);
    // The exposed region is shifted back by the offset because the painter compares it with a
    // backdrop placed relative to the logo's corner.
    LogoPainter(t()).paint(p, _size, &_cache, event->region().translated(-offset), !_underlayWithGlow);
}
