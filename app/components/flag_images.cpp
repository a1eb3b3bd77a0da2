/*
 * Finds the flag picture for a country code, looking first in the application's bundled resources
 * and then in the system's directory, and caches what it finds in memory by lower-case code.
 */
#include "app/components/flag_images.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

namespace {
// Debian's famfamfam-flag-png.
const QString kSystemFlagDir = QStringLiteral("/usr/share/flags/countries/16x11/");
const QString kBundledFlagDir = QStringLiteral(":/assets/images/flags/");
}  // namespace

QString flagPicturePath(const QString& isoCode) {
    static const QRegularExpression twoLetters(QStringLiteral("^[a-z]{2}$"));
    const QString code = isoCode.toLower();
    // The code becomes part of a path; anything but two letters is no country.
    if (!twoLetters.match(code).hasMatch()) return QString();
    for (const QString& dir : {kBundledFlagDir, kSystemFlagDir}) {
        const QString path = dir + code + QStringLiteral(".png");
        // The first directory that has the file wins, so a bundled picture hides the system's one.
        if (QFileInfo::exists(path)) return path;
    }
    return QString();
}

QPixmap flagPicture(const QString& isoCode) {
    static QHash<QString, QPixmap> cache;
    const QString code = isoCode.toLower();
    if (auto it = cache.constFind(code); it != cache.constEnd()) return *it;
    const QString path = flagPicturePath(code);
    QPixmap pixmap;
    if (!path.isEmpty()) pixmap.load(path);
    // A failed lookup is stored too, as a null pixmap, so an unknown code searches the directories
    // just once.
    cache.insert(code, pixmap);
    return pixmap;
}
