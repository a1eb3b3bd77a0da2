/*
 * Maps the VPN state and the blocking flag to one of four tray states, then paints the icon for
 * that state at a requested pixel size. The painter picks the disc colour and the mark separately
 * from the same state, so a new state needs a case in both switches. Nothing is kept between calls
 * except the constant size list.
 */
#include "app/screens/main/tray_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace {
constexpr QRgb kRing = 0xFF10141F;
QRgb discColour(TrayIconState s) {
    switch (s) {
        case TrayIconState::connected:
            return 0xFF2E9E4F;
        case TrayIconState::connecting:
            return 0xFFB07800;
        case TrayIconState::blocked:
            return 0xFFD32F2F;
        case TrayIconState::disconnected:
            break;
    }
    return 0xFF6B7A90;
}
}  // namespace

// `blocked` counts only when the state is disconnected or error: error with `blocked` set gives
// blocked, while verifying with it set still gives connecting.
TrayIconState trayIconStateFor(VpnState state, bool blocked) {
    switch (state) {
        case VpnState::connected:
            return TrayIconState::connected;
        case VpnState::authPending:
        case VpnState::connecting:
        case VpnState::verifying:
        case VpnState::disconnecting:
            return TrayIconState::connecting;
        case VpnState::disconnected:
        case VpnState::error:
            break;
    }
    return blocked ? TrayIconState::blocked : TrayIconState::disconnected;
}

const QList<int>& trayIconSizes() {
    static const QList<int> sizes{16, 22, 24, 32, 48, 64};
    return sizes;
}

QImage trayIconImage(TrayIconState state, int size) {
    // Premultiplied alpha is the format QPainter blends in efficiently; the result is converted at
    // the end.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The ring is at least a pixel wide however small the icon.
    const double ring = std::max(1.0, s / 16.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kRing));
    p.drawEllipse(QRectF(0, 0, s, s));
    p.setBrush(QColor::fromRgba(discColour(state)));
    // Inset by the ring on each side: at 16 pixels a 14-pixel disc remains, at 64 a 56-pixel one.
    p.drawEllipse(QRectF(ring, ring, s - 2 * ring, s - 2 * ring));

    const double stroke = std::max(2.0, s / 8.0);
    QPen mark(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    p.setBrush(Qt::NoBrush);
    const double c = s / 2.0;
    const double r = s * 0.26;
    switch (state) {
        case TrayIconState::connected: {
            QPainterPath tick;
            tick.moveTo(c - r, c + 0.05 * s);
            tick.lineTo(c - 0.08 * s, c + r * 0.8);
            tick.lineTo(c + r, c - r * 0.7);
            p.drawPath(tick);
            break;
        }
        // Qt counts arc angles in sixteenths of a degree, and negative spans run clockwise: from
        // twelve o'clock round to nine.
        case TrayIconState::connecting:
            // Three quarters of a circle: on its way.
            p.drawArc(QRectF(c - r, c - r, 2 * r, 2 * r), 90 * 16, -270 * 16);
            break;
        case TrayIconState::blocked:
            // A bar across: no way through.
            p.drawLine(QPointF(c - r, c), QPointF(c + r, c));
            break;
        case TrayIconState::disconnected:
            // A ring: the tunnel's mouth, empty.
            p.drawEllipse(QRectF(c - r * 0.8, c - r * 0.8, 1.6 * r, 1.6 * r));
            break;
    }
    // Ends painting before the image is read; the painter's destructor would run only after the
    // conversion.
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}
