/*
 * Finds a country's flag by its code and renders it into a pixmap of the asked size, once for each
 * code, size and pixel ratio. flagPicture looks in its static cache first; on a miss it asks
 * flagPicturePath for a file and then draws an SVG as vectors or scales a PNG. A code without a
 * usable file yields a null pixmap, which is cached like the rest.
 */
#include "app/components/flag_images.h"

#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace {
const QString kBundledFlagDir = QStringLiteral(":/assets/images/flags/");
// Debian's famfamfam-flag-png: 16 × 11 pictures, which only a scaled copy can
// fill the badge with.
const QString kSystemPngFlagDir = QStringLiteral("/usr/share/flags/countries/16x11/");
}  // namespace

QString flagPicturePath(const QString& isoCode) {
    static const QRegularExpression twoLetters(QStringLiteral("^[a-z]{2}$"));
    const QString code = isoCode.toLower();
    // The code becomes part of a path; anything but two letters is no country.
    if (!twoLetters.match(code).hasMatch()) return QString();
    // The order is the preference: a bundled vector wins over a system PNG of the same code.
    const std::pair<QString, const char*> places[] = {{kBundledFlagDir, ".svg"}, {kSystemPngFlagDir, ".png"}};
    for (const auto& [dir, suffix] : places) {
        const QString path = dir + code + QLatin1String(suffix);
        if (QFileInfo::exists(path)) return path;
    }
    return QString();
}

QPixmap flagPicture(const QString& isoCode, QSize size, qreal dpr) {
    static QHash<QString, QPixmap> cache;
    const QString code = isoCode.toLower();
    const QString key = QStringLiteral("%1/%2x%3@%4").arg(code).arg(size.width()).arg(size.height()).arg(dpr);
    if (auto it = cache.constFind(key); it != cache.constEnd()) return *it;
    const QString path = flagPicturePath(code);
    // The canvas is in device pixels: 22 × 16 at a ratio of 2 makes 44 × 32.
    QImage picture(size * dpr, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    bool drawn = false;
    if (!path.isEmpty()) {
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF target(QPointF(0, 0), QSizeF(picture.size()));
        if (path.endsWith(QLatin1String(".svg"))) {
            // Drawn at the device's own pixels, not scaled from a picture.
            QSvgRenderer vector;
            if ((drawn = vector.load(path))) vector.render(&p, target);
        } else {
            const QImage raster(path);
            if ((drawn = !raster.isNull())) p.drawImage(target, raster);
        }
    }
    QPixmap pixmap;
    if (drawn) {
        pixmap = QPixmap::fromImage(picture);
        // Set only after drawing, so the target above could be counted in raw pixels; from here
        // the 44 × 32 picture shows as 22 × 16.
        pixmap.setDevicePixelRatio(dpr);
    }
    // Failures are stored too, so a missing flag costs one search of the disk per key and not one
    // per repaint.
    cache.insert(key, pixmap);
    return pixmap;
}
