/*
 * Copies part of a picture in bands, converting to picture pixels: at origin 10 and ratio 2, x 15
 * reads from pixel 10.
 */
#include "app/components/picture_parts.h"

void drawPicturePart(QPainter& p, const QRect& part, const QImage& picture, QPoint origin) {
    const double dpr = picture.devicePixelRatio();
    forEachBand(part, dpr, [&](const QRect& band) {
        const QRect in = band.translated(-origin);
        p.drawImage(QRectF(band), picture, QRectF(in.x() * dpr, in.y() * dpr, in.width() * dpr, in.height() * dpr));
    });
}
