#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

// The flag picture of a country by its ISO 3166-1 two-letter code (any case),
// drawn for `size` (logical pixels) at the device pixel ratio `dpr`, so that
// it is sharp at 1× and 2× alike. The regions the service offers are bundled
// with the application as vector pictures; other codes come from the
// system's flag package when it is installed. An unknown code answers a
// null pixmap, for which callers show a flag sign instead.
QPixmap flagPicture(const QString& isoCode, QSize size = QSize(22, 16), qreal dpr = 1.0);

// Where the picture of a code is found, or an empty text.
QString flagPicturePath(const QString& isoCode);
