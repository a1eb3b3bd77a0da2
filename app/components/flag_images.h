#pragma once

#include <QPixmap>
#include <QString>

// The flag picture of a country by its ISO 3166-1 two-letter code (any case).
// The regions the service offers are bundled with the application; other codes
// come from the system's flag package when it is installed. An unknown code
// answers a null pixmap, for which callers show a flag sign instead.
QPixmap flagPicture(const QString& isoCode);

// Where the picture of a code is found, or an empty text.
QString flagPicturePath(const QString& isoCode);
