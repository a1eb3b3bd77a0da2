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

// A Roboto font of the given pixel size and weight.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

// Dark palette, Roboto, the fixed "en" locale and the application title;
// applied once to the whole application so dialogs and menus match too.
void apply(QApplication& app, const QString& title);

}  // namespace theme
