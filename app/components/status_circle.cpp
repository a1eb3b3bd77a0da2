#include "app/components/status_circle.h"

#include <QEasingCurve>
#include <QPainter>
#include <QRadialGradient>
#include <cmath>

#include "app/components/accessibility.h"
#include "app/components/koru_vpn_logo.h"
#include "app/components/picture_parts.h"
#include "app/theme.h"

using namespace std::chrono_literals;

namespace {
constexpr double kHaloFactor = 1.09;
constexpr double kPulseMax = 1.15;
constexpr double kBorderWidth = 3.0;
constexpr double kLogoFactor = 0.76;
constexpr int kLabelGap = 2;
constexpr int kLabelPixelSize = 12;
constexpr QRgb kDisc = 0xFF16213E;
// The halo is redrawn on every frame of the connected logo, in the same paint
// pass, never in one of its own: its pulse then moves as smoothly as the
// nodes (under a pixel a frame at its fastest), at no extra pass.
// Within this distance of the centre every pixel of the disc picture is
// opaque (the ring's antialiased outer edge lies at the disc's radius).
constexpr double kOpaqueInset = 1.5;
// The halo's picture has one pixel for this many of the screen's each way.
// Its faint gradient moves about a quarter of a colour level from one pixel
// to the next, so neighbouring blocks of four differ by at most a level, as
// the full picture's own 8-bit steps do: the two stay within a level of each
// other, and a frame reads a sixteenth of the bytes.
constexpr int kHaloCoarseness = 4;
// How far beyond the disc's radius its picture, with the logo's glow on it,
// holds pixels that are not transparent: the ring's antialiased edge, and the
// glow's rim, which at most touches it.
constexpr double kFaceBeyondDisc = 2;

const QEasingCurve& pulseCurve() {
    // The standard ease-in-out cubic (0.4, 0.0, 0.2, 1.0).
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.4, 0.0), QPointF(0.2, 1.0), QPointF(1.0, 1.0));
        return c;
    }();
    return curve;
}

LogoSpeed speedFor(VpnState state) {
    switch (state) {
        case VpnState::connected:
            return LogoSpeed::fast;
        case VpnState::connecting:
            return LogoSpeed::normal;
        default:
            return LogoSpeed::slow;
    }
}

QFont labelFont() {
    return theme::font(kLabelPixelSize);
}
}  // namespace

QString StatusCircle::_label(VpnState state) {
    switch (state) {
        case VpnState::disconnected:
            return QStringLiteral("Disconnected");
        case VpnState::authPending:
            return QStringLiteral("Authenticating");
        case VpnState::connecting:
            return QStringLiteral("Connecting");
        case VpnState::verifying:
            return QStringLiteral("Verifying");
        case VpnState::connected:
            return QStringLiteral("Connected");
        case VpnState::disconnecting:
            return QStringLiteral("Disconnecting");
        case VpnState::error:
            return QString();
    }
    return QString();
}

QColor StatusCircle::_statusColor(VpnState state) {
    switch (state) {
        case VpnState::disconnected:
            return QColor::fromRgba(0xFF78909C);
        case VpnState::connected:
            return QColor::fromRgba(0xFF4CAF50);
        case VpnState::error:
            return QColor::fromRgba(0xFFF44336);
        case VpnState::authPending:
        case VpnState::connecting:
        case VpnState::verifying:
        case VpnState::disconnecting:
            return QColor::fromRgba(0xFFFFA726);
    }
    return QColor::fromRgba(0xFF78909C);
}

int StatusCircle::extentFor(double size) {
    return static_cast<int>(std::ceil(size * kHaloFactor * kPulseMax)) + 2;
}

StatusCircle::StatusCircle(async::Scheduler& scheduler, VpnState state, double size, QWidget* parent)
    : OnScreenWidget(parent),
      _state(state),
      _size(size),
      _ctrl(scheduler, 2s, AnimationClock::Mode::reverse),
      _logo(new KoruVpnLogo(scheduler, size * kLogoFactor, speedFor(state), this)) {
    setFixedSize(extentFor(size), extentFor(size));
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::StatusBar);
    connect(_logo, &KoruVpnLogo::frameAdvanced, this, &StatusCircle::_onLogoFrame);
    _layoutContent();
    _applyState();
}

QRectF StatusCircle::discRect() const {
    const QPointF c = QRectF(rect()).center();
    return QRectF(c.x() - _size / 2, c.y() - _size / 2, _size, _size);
}

QSize StatusCircle::sizeHint() const {
    return size();
}

void StatusCircle::setState(VpnState state) {
    if (state == _state) return;
    _state = state;
    _applyState();
    _repaint(rect());
    // The status is spoken when it changes, wherever the focus is.
    announce(this);
}

void StatusCircle::setBackdropColour(QColor colour) {
    _backdrop = colour;
    _halo = QImage();
    _face = QImage();
    setAttribute(Qt::WA_OpaquePaintEvent, _backdrop.isValid());
    // The logo then covers the whole circle and paints it beneath its own
    // layers, its glow together with the disc: a frame is one paint pass
    // that neither the circle nor the page underneath take part in.
    if (_backdrop.isValid()) {
        _logo->setUnderlay(
            [this](QPainter& p, const QRegion& region) {
                const QPoint at = _logo->pos();
                p.save();
                p.translate(-at);
                _paintRegion(p, region.translated(at));
                p.restore();
            },
            true);
    } else {
        _logo->setUnderlay(nullptr);
    }
    _layoutContent();
    _repaint(rect());
}

void StatusCircle::_applyState() {
    _disc = QImage();
    _halo = QImage();
    _face = QImage();
    _logo->setSpeed(speedFor(_state));
    const QString label = _label(_state);
    // The error state shows no text; a reader says what the red ring means.
    updateAccessibleName(this, _state == VpnState::error ? QStringLiteral("Connection error") : label);
    setAccessibleDescription(QStringLiteral("Connection status"));
    _syncPulse();
}

double StatusCircle::pulse() const {
    return 1.0 + (kPulseMax - 1.0) * pulseCurve().valueForProgress(_ctrl.value());
}

void StatusCircle::_syncPulse() {
    const bool connected = _state == VpnState::connected;
    if (!connected) {
        _ctrl.reset();
        return;
    }
    if (isOnScreen()) _ctrl.run();
}

void StatusCircle::onScreenChanged(bool onScreen) {
    if (onScreen) {
        _syncPulse();
    } else {
        _ctrl.pause();
    }
}

void StatusCircle::_layoutContent() {
    // The column of emblem, gap and label is centred; the logo widget's glow
    // margin lies around the emblem and takes no room in it.
    _logo->setPadding({});
    const QFontMetrics fm(labelFont());
    const QRectF emblem = _logo->emblemRect();
    const double columnHeight = emblem.height() + kLabelGap + fm.height();
    const QPoint at(static_cast<int>(std::lround((width() - emblem.width()) / 2 - emblem.x())),
                    static_cast<int>(std::lround((height() - columnHeight) / 2 - emblem.y())));
    if (!_backdrop.isValid()) {
        _logo->move(at);
        return;
    }
    const QRect natural(at, _logo->size());
    _logo->setPadding(
        QMargins(natural.left(), natural.top(), width() - 1 - natural.right(), height() - 1 - natural.bottom()));
    _logo->move(0, 0);
}

void StatusCircle::_onLogoFrame() {
    if (!_ctrl.isRunning()) return;
    // What changes is the halo as last painted and as it will be painted
    // next: the square of the larger of the two. The pulse moves a third of a
    // pixel at most between this request and its paint; the margin covers it.
    constexpr double kAhead = 2;
    _repaint(_haloRect(std::max(_paintedHaloRadius, _haloRadius() + kAhead)));
}

void StatusCircle::_repaint(const QRegion& region) {
    // Opaque, the logo covers the circle and paints it.
    if (testAttribute(Qt::WA_OpaquePaintEvent)) {
        _logo->update(region.translated(-_logo->pos()) & _logo->rect());
    } else {
        update(region);
    }
}

QRect StatusCircle::_reach(const QRect& band, double radius) const {
    const QPointF c = discRect().center();
    const double dy = std::max({c.y() - (band.bottom() + 1), band.top() - c.y(), 0.0});
    if (dy >= radius) return {};
    const double half = std::sqrt(radius * radius - dy * dy);
    return QRect(QPoint(static_cast<int>(std::floor(c.x() - half)), band.top()),
                 QPoint(static_cast<int>(std::ceil(c.x() + half)), band.bottom())) &
           band;
}

QRect StatusCircle::_opaqueSquare() const {
    const QPointF c = discRect().center();
    const double half = (_size / 2 - kOpaqueInset) / std::sqrt(2.0);
    return QRect(
        QPoint(static_cast<int>(std::ceil(c.x() - half)), static_cast<int>(std::ceil(c.y() - half))),
        QPoint(static_cast<int>(std::floor(c.x() + half)) - 1, static_cast<int>(std::floor(c.y() + half)) - 1));
}

double StatusCircle::_haloRadius() const {
    return _size * kHaloFactor / 2 * pulse();
}

QRect StatusCircle::_haloRect(double radius) const {
    // One plain rectangle: a region that hugs the ring makes every paint in
    // it, of the circle and of the widgets over it, go through the raster
    // engine's span clipping, which costs more than the pixels it saves.
    const QPointF c = QRectF(rect()).center();
    const double reach = radius + 1;
    return QRectF(c.x() - reach, c.y() - reach, 2 * reach, 2 * reach).toAlignedRect() & rect();
}

const QImage& StatusCircle::_discPicture() {
    const double dpr = devicePixelRatioF();
    if (!_disc.isNull() && _disc.devicePixelRatio() == dpr) return _disc;
    const int side = static_cast<int>(std::ceil(width() * dpr));
    _disc = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    _disc.fill(Qt::transparent);
    QPainter p(&_disc);
    p.scale(dpr, dpr);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = QRectF(rect()).center();
    const QColor colour = _statusColor(_state);
    // The border lies inside the disc's diameter.
    const double r = _size / 2 - kBorderWidth / 2;
    p.setPen(QPen(colour, kBorderWidth));
    p.setBrush(QColor::fromRgba(kDisc));
    p.drawEllipse(c, r, r);
    const QString label = _label(_state);
    if (!label.isEmpty()) {
        p.setFont(labelFont());
        p.setPen(colour);
        const QFontMetrics fm(labelFont());
        const int emblemBottom = static_cast<int>(std::ceil(_logo->y() + _logo->emblemRect().bottom()));
        const QRect textRect(0, emblemBottom + kLabelGap, width(), fm.height());
        p.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, label);
    }
    p.end();
    _disc.setDevicePixelRatio(dpr);
    return _disc;
}

const QImage& StatusCircle::_haloPicture() {
    const double dpr = devicePixelRatioF();
    if (!_halo.isNull() && _haloDpr == dpr) return _halo;
    _haloDpr = dpr;
    const double r = _size * kHaloFactor / 2 * kPulseMax;
    const int side = static_cast<int>(std::ceil(2 * r * dpr / kHaloCoarseness));
    // Over a backdrop, with the backdrop in it: a frame then copies it in
    // one pass instead of filling and blending.
    const bool opaque = _backdrop.isValid();
    _halo = QImage(side, side, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    _halo.fill(opaque ? _backdrop : QColor(Qt::transparent));
    QPainter p(&_halo);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(side / 2.0, side / 2.0);
    QRadialGradient g(c, side / 2.0);
    QColor inner = _statusColor(_state);
    inner.setAlphaF(0.2f);
    QColor outer = inner;
    outer.setAlphaF(0.0f);
    g.setColorAt(0, inner);
    g.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, side / 2.0, side / 2.0);
    p.end();
    return _halo;
}

const QImage& StatusCircle::_facePicture() {
    const QImage& disc = _discPicture();
    // Translucent, the logo paints its glow itself.
    if (!_backdrop.isValid()) return disc;
    const QImage& glow = _logo->glowPicture();
    const std::pair key(disc.cacheKey(), glow.cacheKey());
    if (!_face.isNull() && _faceOf == key) return _face;
    const QRectF square(QPointF(_logo->pos() + _logo->glowOrigin()), glow.deviceIndependentSize());
    const bool sameDisc = !_face.isNull() && _faceOf.first == key.first;
    if (!sameDisc) _face = disc.copy();
    QPainter p(&_face);
    if (sameDisc) {
        // Only the glow's square changes with the glow.
        const double dpr = disc.devicePixelRatio();
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(square, disc,
                    QRectF(square.x() * dpr, square.y() * dpr, square.width() * dpr, square.height() * dpr));
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    p.drawImage(square.topLeft(), glow);
    p.end();
    _faceOf = key;
    return _face;
}

void StatusCircle::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    _paintRegion(p, event->region());
}

void StatusCircle::_paintRegion(QPainter& p, const QRegion& region) {
    // A paint of only part of the halo leaves the rest of the last one on
    // the screen, to be covered by the next frame.
    const double radius = _haloRadius();
    const double now = showsHalo() ? radius : 0;
    const bool whole = (QRegion(_haloRect(_paintedHaloRadius)) - region).isEmpty();
    _paintedHaloRadius = whole ? now : std::max(now, _paintedHaloRadius);
    // Copies only the parts that were asked for.
    for (const QRect& part : region) _paintPart(p, part, radius);
}

void StatusCircle::_paintPart(QPainter& p, const QRect& part, double r) {
    const QImage& face = _facePicture();
    const QPointF c = QRectF(rect()).center();
    const QRectF haloTarget(c.x() - r, c.y() - r, 2 * r, 2 * r);
    // Where the disc is opaque it covers everything beneath it: a plain copy
    // will do there, and the backdrop, the halo and the disc's edge are only
    // drawn around it.
    const auto aroundBand = [&](const QRect& band) {
        // Over a backdrop the halo's picture is opaque and covers its square.
        if (_backdrop.isValid() && !(showsHalo() && haloTarget.contains(QRectF(band)))) p.fillRect(band, _backdrop);
        if (showsHalo()) {
            const QImage& halo = _haloPicture();
            const QRectF visible = haloTarget.intersected(QRectF(band));
            if (!visible.isEmpty()) {
                const double scale = halo.width() / haloTarget.width();
                const QRectF source((visible.x() - haloTarget.x()) * scale, (visible.y() - haloTarget.y()) * scale,
                                    visible.width() * scale, visible.height() * scale);
                p.drawImage(visible, halo, source);
            }
        }
        // Beyond the disc's edge, and the glow's rim, the face is transparent.
        const QRect edge = _reach(band, _size / 2 + kFaceBeyondDisc);
        if (!edge.isEmpty()) drawPicturePart(p, edge, face);
    };
    const auto around = [&](const QRect& area) {
        if (area.isEmpty()) return;
        forEachBand(area, face.devicePixelRatio(), [&](const QRect& band) { aroundBand(band); });
    };

    // The square inscribed in the disc's opaque interior is copied whole;
    // the rest of the part, around it, gets the halo and the disc's edge.
    const QRect inner = _opaqueSquare() & part;
    if (inner.isEmpty()) {
        around(part);
        return;
    }
    around(QRect(QPoint(part.left(), part.top()), QPoint(part.right(), inner.top() - 1)));
    around(QRect(QPoint(part.left(), inner.top()), QPoint(inner.left() - 1, inner.bottom())));
    p.setCompositionMode(QPainter::CompositionMode_Source);
    drawPicturePart(p, inner, face);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    around(QRect(QPoint(inner.right() + 1, inner.top()), QPoint(part.right(), inner.bottom())));
    around(QRect(QPoint(part.left(), inner.bottom() + 1), QPoint(part.right(), part.bottom())));
}
