#include "app/components/koru_vpn_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/components/accessibility.h"

using namespace std::chrono_literals;

namespace {
constexpr double kPi = std::numbers::pi;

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
}  // namespace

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

async::Duration _frameInterval(LogoSpeed speed) {
    switch (speed) {
        case LogoSpeed::slow:
            return 125ms;
        case LogoSpeed::normal:
            return 80ms;
        case LogoSpeed::fast:
            return 50ms;
    }
    return 80ms;
}

int logoGlowMargin(double w) {
    return static_cast<int>(std::ceil(w * 0.1));
}

double LogoPainter::_glowCentreOpacity(double phi) {
    return 0.45 + 0.15 * (std::sin(phi) / 2 + 0.5);
}

void LogoPainter::paint(QPainter& p, double w, LogoLayerCache* cache) const {
    p.save();
    const QPointF c(w / 2, w / 2);
    const double s = w / 200;
    const double phi = 2 * kPi * _t;
    if (cache) {
        // A plain copy; with antialiasing on, the raster engine would treat
        // it as a textured fill.
        const double dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
        p.setRenderHint(QPainter::Antialiasing, false);
        const int margin = logoGlowMargin(w);
        p.drawImage(QPointF(-margin, -margin), cache->backdrop(w, dpr, _glowCentreOpacity(phi)));
    }
    p.setRenderHint(QPainter::Antialiasing);
    if (!cache) {
        _drawBackgroundGlow(p, c, s, _glowCentreOpacity(phi));
        _drawOrbitRings(p, c, s);
    }
    _drawOrbitNodes(p, c, s, phi);
    _drawKoruGlass(p, c, s, phi);
    p.restore();
}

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
    strokeCircle(p, c, 80 * s, withOpacity(kAccent, 0.45), std::clamp(1.6 * s, 1.4, 4.0));
    strokeCircle(p, c, 60 * s, withOpacity(kAccent, 0.25), std::clamp(s, 1.0, 3.0));
}

void LogoPainter::_drawOrbitNodes(QPainter& p, const QPointF& c, double s, double phi) const {
    for (int i = 0; i < 6; ++i) {
        const double angle = std::fmod(2 * kPi * i / 6 + phi, 2 * kPi);
        const QPointF pos = c + 80 * s * QPointF(std::cos(angle), std::sin(angle));
        const double pulse = std::sin(kPi * i / 3 + phi) / 2 + 0.5;
        fillCircle(p, pos, (pulse * 2.5 + 4.5) * s, withOpacity(kAccent, pulse * 0.1 + 0.15));
        strokeCircle(p, pos, 3.5 * s, withOpacity(kAccent, 0.6), 1.2 * s);
        fillCircle(p, pos, 2.2 * s, QColor::fromRgba(kAccent));
        fillCircle(p, pos + QPointF(-0.5 * s, -0.5 * s), 0.8 * s, withOpacity(0xFFFFFFFF, 0.8));
    }
    // The inner ring turns the other way, one and a half times slower.
    for (int j = 0; j < 4; ++j) {
        const double angle = std::fmod(2 * kPi * j / 4 - 1.5 * kPi * _t + 0.3, 2 * kPi);
        const QPointF pos = c + 58 * s * QPointF(std::cos(angle), std::sin(angle));
        const double pulse = std::sin(kPi * j / 2 + 3 * kPi * _t) / 2 + 0.5;
        fillCircle(p, pos, 2 * s, withOpacity(kAccent, pulse * 0.2 + 0.4));
        fillCircle(p, pos, s, withOpacity(0xFFFFFFFF, 0.7));
    }
}

void LogoPainter::_drawKoruGlass(QPainter& p, const QPointF& c, double s, double phi) {
    p.save();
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

    const QColor highlight = withOpacity(0xFFFFFFFF, 0.8);
    const double r1 = 2 + 0.7 * std::sin(2 * phi);
    const QPointF b1(7, -6 - 7 * (std::sin(phi) / 2 + 0.5));
    const double r2 = 1.2 + 0.4 * std::sin(1.8 * phi + 0.5);
    const QPointF b2(-5, -4 - 5 * (std::sin(1.5 + phi) / 2 + 0.5));
    const double r3 = 0.8 + 0.3 * std::sin(2.3 * phi + 1);
    const QPointF b3(0, -8 - 4 * (std::sin(2.5 + phi) / 2 + 0.5));
    fillCircle(p, b1 * k, r1 * k, QColor::fromRgba(kLiquid));
    fillCircle(p, (b1 + QPointF(-0.3 * r1, -0.3 * r1)) * k, 0.4 * r1 * k, highlight);
    fillCircle(p, b2 * k, r2 * k, QColor::fromRgba(kLiquid));
    fillCircle(p, (b2 + QPointF(-0.3 * r2, -0.3 * r2)) * k, 0.35 * r2 * k, highlight);
    fillCircle(p, b3 * k, r3 * k, QColor::fromRgba(kLiquid));
    p.restore();
}

const QImage& LogoLayerCache::backdrop(double w, double devicePixelRatio, double centreOpacity) {
    if (w != _w || devicePixelRatio != _dpr) {
        _w = w;
        _dpr = devicePixelRatio;
        _steps.assign(kGlowSteps + 1, QImage());
    }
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
        LogoPainter::_drawBackgroundGlow(p, c, s, 0.45 + 0.15 * step / kGlowSteps);
        LogoPainter::_drawOrbitRings(p, c, s);
        p.end();
        image.setDevicePixelRatio(devicePixelRatio);
    }
    return image;
}

KoruVpnLogo::KoruVpnLogo(async::Scheduler& scheduler, double size, LogoSpeed speed, QWidget* parent)
    : OnScreenWidget(parent),
      _size(size),
      _speed(speed),
      _ctrl(scheduler, _speedDuration(speed), AnimationClock::Mode::repeat),
      _ticker(
          scheduler,
          [this] {
              update();
              emit frameAdvanced();
          },
          _frameInterval(speed)) {
    const int side = static_cast<int>(std::ceil(size)) + 2 * logoGlowMargin(size);
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleRole(this, QAccessible::Graphic);
    setAccessibleName(QStringLiteral("KORUvpn"));
}

void KoruVpnLogo::setSpeed(LogoSpeed speed) {
    if (speed == _speed) return;
    _speed = speed;
    _ctrl.setPeriod(_speedDuration(speed));
    _ticker.setInterval(_frameInterval(speed));
}

QRectF KoruVpnLogo::emblemRect() const {
    const int margin = logoGlowMargin(_size);
    return QRectF(margin, margin, _size, _size);
}

QSize KoruVpnLogo::sizeHint() const {
    return size();
}

void KoruVpnLogo::onScreenChanged(bool onScreen) {
    if (onScreen) {
        _ctrl.run();
        _ticker.start();
    } else {
        _ctrl.pause();
        _ticker.stop();
    }
}

void KoruVpnLogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A whole-pixel offset keeps the cached layers a plain copy.
    const int offset = logoGlowMargin(_size);
    p.translate(offset, offset);
    LogoPainter(t()).paint(p, _size, &_cache);
}
