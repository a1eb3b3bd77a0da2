#pragma once

// Texts and formatting of the main screen, kept free of widgets so they can be
// checked on their own.

#include <QList>
#include <QString>
#include <chrono>
#include <optional>

#include "app/models/auth_user.h"
#include "app/models/vpn_config.h"
#include "app/models/vpn_server.h"
#include "app/services/vpn_types.h"
#include "async/scheduler.h"

namespace vpnscreen {

// The four-way language pick of the main screen: "ko", "zh" and "ja" have
// their own text, every other code shows English.
QString _t(const QString& languageCode, const QString& korean, const QString& english, const QString& japanese,
           const QString& chinese);

// The translated texts, each a fixed set of four.
QString textMyInfo(const QString& lang);
QString textPurchasePlan(const QString& lang);
QString textLanguage(const QString& lang);
QString textFaqContact(const QString& lang);
QString textSettings(const QString& lang);
QString textSignOut(const QString& lang);
QString textSelectLanguage(const QString& lang);
QString textProduct(const QString& lang);
QString textMaxDevices(const QString& lang);

// Whole units, rounded half away from zero: "1023 B", "2 KB", "1 MB".
QString _formatBytes(qint64 count);
// "mm:ss" below an hour, then "hh:mm:ss" with the hours never wrapped.
QString _formatDuration(std::chrono::milliseconds duration);
// The transport of the configuration: "KORUvpn" without one, else
// "KORUvpn_t4"/"_t6" for TCP, "KORUvpn_u4d"/"_u4r"/"_u6d"/"_u6r" for UDP.
QString _buildProtocolLabel(const std::optional<VpnConfig>& config);
// The part before the first "@", or the whole address.
QString _getEmailPrefix(const QString& address);
// "2025/01/31 ~ 2025/02/28"; a missing side reads "N/A".
QString _formatPeriod(const std::optional<QString>& start, const std::optional<QString>& end);

// The name after "Welcome, ": the e-mail's prefix, else the user id's.
QString welcomeName(const std::optional<AuthUser>& user);
// The "Status" row of the "Connection" card; empty for error.
QString statusRowText(VpnState state);
// The "Best server" row: the first healthy server (else the first), without
// "_server"; "N/A" for an empty catalogue.
QString bestServerText(const QList<VpnServer>& servers);
// The "Product" value of the "My Information" card.
QString productValue(const QString& lang, const std::optional<AuthUser>& user);
// The "Email" value: e-mail, else user id.
QString emailValue(const AuthUser& user);

// Ended: the flag, or an end date that can be read and lies before now.
bool isSubscriptionExpired(const AuthUser& user, async::WallTime now);

struct ExpiredDialogTexts {
    QString title;
    QString text;
    QStringList details;  // "Plan: …", "Expired: …" when both are known
    QString mainButton;   // "Renew" or "Purchase Plan"
};
ExpiredDialogTexts expiredDialogTexts(const AuthUser& user, async::WallTime now);
QString overloadedDialogText(int userCount);

// A menu entry; an empty key is a divider.
struct MenuEntry {
    QString key;
    QString label;
    QString trailing;  // shown at the right ("EN" for the language)
    bool isDivider() const { return key.isEmpty(); }
};
QList<MenuEntry> topBarMenu(const QString& lang);
QString trayToolTip(bool connected);
// The tray menu's first line: what the connection is doing.
QString trayStateLine(const QString& lang, VpnState state, bool blocked, const QString& server);
QString textConnect(const QString& lang);
QString textServer(const QString& lang);
QString textBestServer(const QString& lang);

// The close-request dialog: its text and its buttons as (label, answer).
struct CloseDialogSpec {
    QString text;
    QList<std::pair<QString, QString>> buttons;
};
// Without a tray (`trayAvailable` false) the window can only be minimised:
// the dialog says so, in the application language.
CloseDialogSpec closeDialogFor(bool connected, bool trayAvailable = true, const QString& lang = {});

// What the "Debug Info" block shows.
struct DebugInfoInput {
    QString apiServer;
    QString apiDomain;
    int serverCount = 0;
    std::optional<VpnServer> connectServer;
    VpnState state = VpnState::disconnected;
    std::optional<VpnConfig> config;
    std::optional<QString> errorMessage;
};
QString debugInfoText(const DebugInfoInput& in);

QString copiedLogsMessage(int lines);
QString copyFailedMessage(const QString& error);

}  // namespace vpnscreen
