#pragma once

#include <QString>

// The settings page's texts in the application language ("ko", "zh", "ja",
// English for every other code).
namespace settingstexts {

struct SwitchTexts {
    QString title;
    QString subtitle;
};

QString pageTitle(const QString& lang);
QString connectionCard(const QString& lang);
QString desktopCard(const QString& lang);
SwitchTexts autoConnect(const QString& lang);
SwitchTexts connectOnStart(const QString& lang);
SwitchTexts startOnLogin(const QString& lang);
SwitchTexts showNotifications(const QString& lang);
QString startOnLoginFailed(const QString& lang);

}  // namespace settingstexts
