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
    setAttribute(Qt::WA_OpaquePaintEvent, _backdrop.isValid());
    // The logo then paints what lies beneath it itself, so that its frames
    // do not make the circle repaint under it.
    if (_backdrop.isValid()) {
        _logo->setUnderlay([this](QPainter& p, const QRect& part) {
            const QPoint at = _logo->pos();
            p.save();
            p.translate(-at);
            _paintPart(p, part.translated(at));
            p.restore();
        });
    } else {
        _logo->setUnderlay(nullptr);
    }
    _repaint(rect());
}

void StatusCircle::_applyState() {
    _disc = QImage();
    _halo = QImage();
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
    const QFontMetrics fm(labelFont());
    const QRectF emblem = _logo->emblemRect();
    const double columnHeight = emblem.height() + kLabelGap + fm.height();
    const double x = (width() - emblem.width()) / 2;
    const double y = (height() - columnHeight) / 2;
    _logo->move(static_cast<int>(std::lround(x - emblem.x())), static_cast<int>(std::lround(y - emblem.y())));
}

void StatusCircle::_onLogoFrame() {
    if (_ctrl.isRunning()) _repaint(_haloRect());
}

void StatusCircle::_repaint(const QRegion& region) {
    update(region);
    // Qt leaves an opaque child out when its parent repaints, taking it to
    // cover that part with content of its own; the logo's underlay is the
    // circle's content, so it repaints with it.
    if (testAttribute(Qt::WA_OpaquePaintEvent)) _logo->update(region.translated(-_logo->pos()) & _logo->rect());
}

bool StatusCircle::_insideDisc(const QRect& r) const {
    const QPointF c = discRect().center();
    const double limit = _size / 2 - kOpaqueInset;
    const double dx = std::max(std::abs(r.left() - c.x()), std::abs(r.right() + 1 - c.x()));
    const double dy = std::max(std::abs(r.top() - c.y()), std::abs(r.bottom() + 1 - c.y()));
    return dx * dx + dy * dy <= limit * limit;
}

QRect StatusCircle::_haloRect() const {
    // One plain rectangle: a region that hugs the ring makes every paint in
    // it, of the circle and of the widgets over it, go through the raster
    // engine's span clipping, which costs more than the pixels it saves.
    const QPointF c = QRectF(rect()).center();
    const double reach = _size * kHaloFactor / 2 * kPulseMax + 1;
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
    if (!_halo.isNull() && _halo.devicePixelRatio() == dpr) return _halo;
    const double r = _size * kHaloFactor / 2 * kPulseMax;
    const int side = static_cast<int>(std::ceil(2 * r * dpr));
    _halo = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    _halo.fill(Qt::transparent);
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

void StatusCircle::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // Copies only the parts that were asked for.
    for (const QRect& part : event->region()) _paintPart(p, part);
}

void StatusCircle::_paintPart(QPainter& p, const QRect& part) {
    const QImage& disc = _discPicture();
    // Inside the disc the picture is opaque and covers everything beneath
    // it, so a plain copy will do.
    if (_insideDisc(part)) {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        drawPicturePart(p, part, disc);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        return;
    }
    const QPointF c = QRectF(rect()).center();
    const double r = _size * kHaloFactor / 2 * pulse();
    const QRectF haloTarget(c.x() - r, c.y() - r, 2 * r, 2 * r);
    forEachBand(part, disc.devicePixelRatio(), [&](const QRect& band) {
        if (_backdrop.isValid()) p.fillRect(band, _backdrop);
        if (!showsHalo()) return;
        const QImage& halo = _haloPicture();
        const QRectF visible = haloTarget.intersected(QRectF(band));
        if (visible.isEmpty()) return;
        const double scale = halo.width() / haloTarget.width();
        const QRectF source((visible.x() - haloTarget.x()) * scale, (visible.y() - haloTarget.y()) * scale,
                            visible.width() * scale, visible.height() * scale);
        p.drawImage(visible, halo, source);
    });
    drawPicturePart(p, part, disc);
}
