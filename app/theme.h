#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

// The application's dark theme. Screens take their colours from here so that
// one palette is used everywhere.
namespace theme {

inline constexpr QRgb kAccent = 0xFF4FC3F7;  // primary and secondary
inline constexpr QRgb kOnPrimary = 0xFF1A1A2E;
inline constexpr QRgb kPrimaryContainer = 0xFF0F3460;
inline constexpr QRgb kError = 0xFFF44336;
inline constexpr QRgb kSurface = 0xFF16213E;
inline constexpr QRgb kBackground = 0xFF121212;
inline constexpr QRgb kPageBackground = 0xFF1A1A2E;
inline constexpr QRgb kCard = 0xFF16213E;
inline constexpr QRgb kSplashBackground = 0xFF1A2338;

inline const QString kFontFamily = QStringLiteral("Roboto");
inline constexpr int kThemeChangeMillis = 200;

// Makes Roboto available (from the system's font package when fontconfig does
// not list it already); answers whether the family can be used.
bool loadRoboto();

// The CJK face beside Roboto for a UI language ("ko", "ja", "zh", "en"):
// Noto Sans CJK of the language's region, so that Han characters take that
// region's forms; Korean for any other language.
QString cjkFamily(const QString& languageCode);

// Roboto, then the CJK face of the language in use, of the given pixel size
// and weight.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

// Makes `languageCode`'s CJK face the one beside Roboto: in fonts made from
// now on, in the application's font and in every widget's own Roboto font.
// Nothing happens when that face is already the one in use.
void useLanguage(const QString& languageCode);

// Dark palette, Roboto, the fixed "en" locale and the application title;
// applied once to the whole application so dialogs and menus match too.
void apply(QApplication& app, const QString& title);

}  // namespace theme
