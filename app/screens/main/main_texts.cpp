/*
 * Turns the state of the main screen, the tray and the close dialog into strings and small lists
 * of entries or buttons. No call depends on an earlier one. Translated texts go through one
 * four-way pick, while others are fixed in a single language. Dates take two separate paths: one
 * cuts the text for display without parsing it, the other parses it to decide whether a
 * subscription has ended. A date that can't be parsed can therefore still be shown, yet never
 * counts as ended by itself.
 */
#include "app/screens/main/main_texts.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

namespace vpnscreen {

// The four texts share one type, so a swapped pair compiles unnoticed: callers must keep the order
// Korean, English, Japanese, Chinese, which isn't the order of the tests below.
QString _t(const QString& languageCode, const QString& korean, const QString& english, const QString& japanese,
           const QString& chinese) {
    if (languageCode == QLatin1String("ko")) return korean;
    if (languageCode == QLatin1String("zh")) return chinese;
    if (languageCode == QLatin1String("ja")) return japanese;
    // Also reached by an empty code, which is what closeDialogFor passes by default.
    return english;
}

QString textMyInfo(const QString& l) {
    return _t(l, QStringLiteral("내 정보"), QStringLiteral("My Info"), QStringLiteral("マイ情報"),
              QStringLiteral("我的信息"));
}
QString textPurchasePlan(const QString& l) {
    return _t(l, QStringLiteral("구독 플랜"), QStringLiteral("Purchase Plan"), QStringLiteral("サブスクリプション"),
              QStringLiteral("订阅套餐"));
}
QString textLanguage(const QString& l) {
    return _t(l, QStringLiteral("언어"), QStringLiteral("Language"), QStringLiteral("言語"), QStringLiteral("语言"));
}
QString textFaqContact(const QString& l) {
    return _t(l, QStringLiteral("고객센터"), QStringLiteral("FAQ / Contact"), QStringLiteral("ヘルプセンター"),
              QStringLiteral("帮助中心"));
}
QString textSettings(const QString& l) {
    return _t(l, QStringLiteral("설정"), QStringLiteral("Settings"), QStringLiteral("設定"), QStringLiteral("设置"));
}
QString textSignOut(const QString& l) {
    return _t(l, QStringLiteral("로그아웃"), QStringLiteral("Sign Out"), QStringLiteral("ログアウト"),
              QStringLiteral("退出登录"));
}
QString textSelectLanguage(const QString& l) {
    return _t(l, QStringLiteral("언어 선택"), QStringLiteral("Select Language"), QStringLiteral("言語を選択"),
              QStringLiteral("选择语言"));
}
QString textProduct(const QString& l) {
    return _t(l, QStringLiteral("상품"), QStringLiteral("Product"), QStringLiteral("プラン"), QStringLiteral("产品"));
}
QString textMaxDevices(const QString& l) {
    return _t(l, QStringLiteral("최대 등록 기기"), QStringLiteral("Max Devices"), QStringLiteral("最大デバイス"),
              QStringLiteral("最大设备数"));
}

QString _formatBytes(qint64 count) {
    // Units are powers of 1024, computed in 64 bits like the count, so gigabyte totals don't
    // overflow.
    constexpr qint64 kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
    // Counts are never negative; rounding half up is then half away from zero.
    auto rounded = [count](qint64 unit) { return QString::number((count + unit / 2) / unit); };
    // The unit is picked from the unrounded count and the rounding follows: 1536 gives (1536 +
    // 512) / 1024 = 2 KB, and 1048575, one byte short of a megabyte, reads "1024 KB".
    if (count < kKB) return QString::number(count) + QStringLiteral(" B");
    if (count < kMB) return rounded(kKB) + QStringLiteral(" KB");
    if (count < kGB) return rounded(kMB) + QStringLiteral(" MB");
    return rounded(kGB) + QStringLiteral(" GB");
}

QString _formatDuration(std::chrono::milliseconds duration) {
    // Fractions of a second are dropped, and a negative duration, as after a clock set back, reads
    // "00:00".
    const qint64 total = std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    // 3725 seconds give h = 1, m = 62 % 60 = 2 and s = 5, so "01:02:05".
    const qint64 h = total / 3600, m = (total / 60) % 60, s = total % 60;
    // Two is the least width, not a limit: 100 hours keep their three digits.
    auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (h == 0) return two(m) + QLatin1Char(':') + two(s);
    return two(h) + QLatin1Char(':') + two(m) + QLatin1Char(':') + two(s);
}

QString _buildProtocolLabel(const std::optional<VpnConfig>& config) {
    if (!config) return QStringLiteral("KORUvpn");
    // A colon marks an IPv6 literal. A host name has none and is labelled 4, whatever address it
    // resolves to.
    const bool v6 = config->serverHost().contains(QLatin1Char(':'));
    // TCP is settled first, so the direct-UDP setting has no effect on its label.
    if (config->useTcp()) return v6 ? QStringLiteral("KORUvpn_t6") : QStringLiteral("KORUvpn_t4");
    return (v6 ? QStringLiteral("KORUvpn_u6") : QStringLiteral("KORUvpn_u4")) +
           (config->useDirectUdp() ? QLatin1Char('d') : QLatin1Char('r'));
}

QString _getEmailPrefix(const QString& address) {
    if (address.isEmpty()) return {};
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    // An address that starts with "@" gives an empty prefix, not the whole text.
    return at < 0 ? address : address.left(at);
}

namespace {
std::optional<QString> shortenDate(const std::optional<QString>& text) {
    // An empty date counts as a missing one, so the caller has a single case to replace with
    // "N/A".
    if (!text || text->isEmpty()) return std::nullopt;
    QString d = *text;
    const qsizetype t = d.indexOf(QLatin1Char('T'));
    // Above zero, not merely found: a "T" in front would otherwise cut the text down to nothing.
    // The same holds for the blank below.
    if (t > 0) {
        d = d.left(t);
    } else {
        const qsizetype blank = d.indexOf(QLatin1Char(' '));
        if (blank > 0) d = d.left(blank);
    }
    // Limits text without a separator as well. "2025-01-31T10:00:00Z" is already down to
    // "2025-01-31" here and leaves as "2025/01/31".
    d = d.left(10);
    static const QRegularExpression isoDay(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}"));
    // Other formats keep their hyphens, since swapping them could garble text that isn't a
    // year-first date.
    if (isoDay.match(d).hasMatch()) d.replace(QLatin1Char('-'), QLatin1Char('/'));
    return d;
}

// Tries the strictest reading first and settles for less: a full timestamp, then the leading day
// alone. Nothing is returned when both fail, which callers must treat as unknown.
std::optional<QDateTime> readDate(const QString& text) {
    QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!at.isValid()) at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid()) {
        const QDate day = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
        // With no usable time the day stands for its first moment in the local time zone.
        if (day.isValid()) at = day.startOfDay();
    }
    if (!at.isValid()) return std::nullopt;
    return at;
}
}  // namespace

QString _formatPeriod(const std::optional<QString>& start, const std::optional<QString>& end) {
    const QString na = QStringLiteral("N/A");
    // Each side falls back on its own, so a known start with an open end reads "2025/01/31 ~ N/A".
    return shortenDate(start).value_or(na) + QStringLiteral(" ~ ") + shortenDate(end).value_or(na);
}

QString welcomeName(const std::optional<AuthUser>& user) {
    if (!user) return _getEmailPrefix(QString());
    if (user->email && !user->email->isEmpty()) return _getEmailPrefix(*user->email);
    // The id goes through the same cut, so one that has the form of an address also loses its
    // domain.
    return _getEmailPrefix(user->userId);
}

QString statusRowText(VpnState state) {
    // There is no default branch, so a compiler that checks enum switches can point out a state
    // added later. The return after the switch covers values outside the named cases.
    switch (state) {
        case VpnState::disconnected:
            return QStringLiteral("Disconnected");
        case VpnState::authPending:
        case VpnState::connecting:
        case VpnState::verifying:
            return QStringLiteral("Connecting");
        case VpnState::connected:
            return QStringLiteral("Connected");
        case VpnState::disconnecting:
            return QStringLiteral("Disconnecting");
        case VpnState::error:
            return QString();
    }
    return QString();
}

QString bestServerText(const QList<VpnServer>& servers) {
    if (servers.isEmpty()) return QStringLiteral("N/A");
    // Stands if the loop finds no healthy server. Catalogue order decides among healthy ones, not
    // their load.
    QString id = servers.first().id;
    for (const VpnServer& s : servers) {
        if (s.isHealthy) {
            id = s.id;
            break;
        }
    }
    // Removes every occurrence, not just an ending: "jp1_server" becomes "jp1".
    return id.remove(QStringLiteral("_server"));
}

QString productValue(const QString& lang, const std::optional<AuthUser>& user) {
    // A missing name and an empty one differ: the first reads "N/A", the second leaves the value
    // blank.
    if (!user || !user->productName) return QStringLiteral("N/A");
    if (user->productName->isEmpty()) return QString();
    // The two strings are filled in together and the count last: "Pro" with 3 devices in English
    // gives "Pro (Max Devices: 3)".
    return QStringLiteral("%1 (%2: %3)").arg(*user->productName, textMaxDevices(lang)).arg(user->maxDevices);
}

QString emailValue(const AuthUser& user) {
    // The address stays whole here, unlike in welcomeName; an empty one counts as missing in both.
    return user.email && !user.email->isEmpty() ? *user.email : user.userId;
}

bool isSubscriptionExpired(const AuthUser& user, async::WallTime now) {
    // The flag wins even over an end date still to come.
    if (user.subscriptionExpired) return true;
    if (!user.endDate || user.endDate->isEmpty()) return false;
    const std::optional<QDateTime> end = readDate(*user.endDate);
    // An unreadable date is no proof of an end, so the user isn't reported as expired because of
    // its format.
    if (!end) return false;
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Both sides are milliseconds since the epoch, so time zones don't matter. An end equal to now
    // hasn't passed yet.
    return end->toMSecsSinceEpoch() < nowMs;
}

ExpiredDialogTexts expiredDialogTexts(const AuthUser& user, async::WallTime now) {
    ExpiredDialogTexts t;
    // Decided once, so that title, text and button can't disagree about the same moment.
    const bool expired = isSubscriptionExpired(user, now);
    t.title = expired ? QStringLiteral("Subscription Expired") : QStringLiteral("No Active Subscription");
    t.text = expired ? QStringLiteral("Your subscription has ended. Please renew to continue using KORUvpn.")
                     : QStringLiteral("You don't have an active subscription. Purchase a plan to use KORUvpn.");
    if (user.productName && !user.productName->isEmpty() && user.endDate) {
        // The date is shown as it was received, without the shortening _formatPeriod applies.
        t.details << QStringLiteral("Plan: ") + *user.productName << QStringLiteral("Expired: ") + *user.endDate;
    }
    t.mainButton = expired ? QStringLiteral("Renew") : QStringLiteral("Purchase Plan");
    return t;
}

QString overloadedDialogText(int userCount) {
    return QStringLiteral(
               "This server has too many users (%1+).\nPlease use a different server for better speed and stability.")
        .arg(userCount);
}

// The keys are the same in every language, so an entry can be recognised by its key whatever its
// label says. Entries with an empty key are the dividers.
QList<MenuEntry> topBarMenu(const QString& lang) {
    return {
        {QStringLiteral("my_info"), textMyInfo(lang), {}},
        {QStringLiteral("extend"), textPurchasePlan(lang), {}},
        {QStringLiteral("language"), textLanguage(lang), lang.toUpper()},
        {QStringLiteral("settings"), textSettings(lang), {}},
        {{}, {}, {}},
        {QStringLiteral("support"), textFaqContact(lang), {}},
        {{}, {}, {}},
        {QStringLiteral("sign_out"), textSignOut(lang), {}},
    };
}

QString trayStateLine(const QString& l, VpnState state, bool blocked, const QString& server) {
    // The texts are narrow literals read as UTF-8, so this source must be compiled with UTF-8 as
    // its execution character set.
    const auto u = [](const char* s) { return QString::fromUtf8(s); };
    switch (state) {
        case VpnState::connected:
            // Each translation must keep its %1, or the server's name is lost from that language.
            return _t(l, u("연결됨: %1"), u("Connected: %1"), u("接続済み: %1"), u("已连接：%1")).arg(server);
        case VpnState::authPending:
        case VpnState::connecting:
        case VpnState::verifying:
            return _t(l, u("연결 중…"), u("Connecting…"), u("接続中…"), u("正在连接…"));
        case VpnState::disconnecting:
            return _t(l, u("연결 해제 중…"), u("Disconnecting…"), u("切断中…"), u("正在断开…"));
        case VpnState::disconnected:
        // An error reads like a plain disconnect, and both go on to the check for blocked traffic.
        // In the other states `blocked` is ignored.
        case VpnState::error:
            break;
    }
    if (blocked)
        return _t(l, u("연결 안 됨 — 트래픽 차단됨"), u("Disconnected — traffic blocked"),
                  u("未接続 — 通信をブロック中"), u("未连接 — 流量已阻止"));
    return _t(l, u("연결 안 됨"), u("Disconnected"), u("未接続"), u("未连接"));
}
QString textConnect(const QString& l) {
    return _t(l, QStringLiteral("연결"), QStringLiteral("Connect"), QStringLiteral("接続"), QStringLiteral("连接"));
}
QString textServer(const QString& l) {
    return _t(l, QStringLiteral("서버"), QStringLiteral("Server"), QStringLiteral("サーバー"),
              QStringLiteral("服务器"));
}
QString textBestServer(const QString& l) {
    return _t(l, QStringLiteral("최적 서버"), QStringLiteral("Best server"), QStringLiteral("最適なサーバー"),
              QStringLiteral("最佳服务器"));
}

QString trayToolTip(bool connected) {
    return connected ? QStringLiteral("KORUvpn - Connected") : QStringLiteral("KORUvpn - Disconnected");
}

CloseDialogSpec closeDialogFor(bool connected, bool trayAvailable, const QString& l) {
    // Tested before the plain connected case, which would otherwise promise a tray that isn't
    // there. When not connected, the tray makes no difference.
    if (connected && !trayAvailable) {
        const auto u = [](const char* s) { return QString::fromUtf8(s); };
        return {_t(l, u("VPN 연결은 유지됩니다.\n앱 창이 최소화됩니다."),
                   u("VPN connection will remain active.\nThe app window will be minimized."),
                   u("VPN 接続は維持されます。\nアプリのウィンドウは最小化されます。"),
                   u("VPN 连接将保持。\n应用窗口将被最小化。")),
                {{_t(l, u("취소"), u("Cancel"), u("キャンセル"), u("取消")), QStringLiteral("cancel")},
                 {_t(l, u("연결 해제 후 종료"), u("Disconnect & Exit"), u("切断して終了"), u("断开并退出")),
                  QStringLiteral("disconnect")},
                 {_t(l, u("최소화"), u("Minimize"), u("最小化"), u("最小化")), QStringLiteral("tray")}}};
    }
    // This dialog and the exit question below are in English whatever language is passed.
    if (connected) {
        return {QStringLiteral("VPN connection will remain active.\nThe app will be minimized to the system tray."),
                {{QStringLiteral("Cancel"), QStringLiteral("cancel")},
                 {QStringLiteral("Disconnect & Exit"), QStringLiteral("disconnect")},
                 {QStringLiteral("Minimize to Tray"), QStringLiteral("tray")}}};
    }
    return {QStringLiteral("Are you sure you want to exit?"),
            {{QStringLiteral("Cancel"), QStringLiteral("cancel")}, {QStringLiteral("Exit"), QStringLiteral("exit")}}};
}

QString debugInfoText(const DebugInfoInput& in) {
    QString out;
    // Ends every line, the last included, with a newline; an empty argument makes a blank line.
    auto line = [&out](const QString& l) { out += l + QLatin1Char('\n'); };
    line(QStringLiteral("=== DEBUG INFO ==="));
    line({});
    line(QStringLiteral("API Server: ") + in.apiServer);
    line(QStringLiteral("API Domain: ") + in.apiDomain);
    line({});
    line(QStringLiteral("Server Count: %1").arg(in.serverCount));
    const auto& s = in.connectServer;
    // Without a server all four rows stay and show placeholders, so the block keeps its layout.
    line(QStringLiteral("Selected: ") + (s ? s->id : QStringLiteral("None")));
    line(QStringLiteral("Host: ") + (s ? s->host : QStringLiteral("-")));
    line(QStringLiteral("Port: ") + (s ? QString::number(s->port) : QStringLiteral("-")));
    // The region may be missing or empty on a known server, hence the two extra tests.
    line(QStringLiteral("Region: ") + (s && s->region && !s->region->isEmpty() ? *s->region : QStringLiteral("-")));
    line({});
    line(QStringLiteral("VPN State: ") + toString(in.state));
    line(QStringLiteral("Mode: ") + _buildProtocolLabel(in.config));
    // The mode row above copes with a missing configuration itself; these rows read from it and
    // are left out instead.
    if (in.config) {
        line(QStringLiteral("Config Host: ") + in.config->serverHost());
        line(QStringLiteral("Config Port: %1").arg(in.config->serverPort()));
        line(QStringLiteral("Protocol: ") + (in.config->useTcp() ? QStringLiteral("TCP") : QStringLiteral("UDP")));
    }
    line({});
    line(QStringLiteral("Error: ") + (in.errorMessage ? *in.errorMessage : QStringLiteral("None")));
    return out;
}

QString copiedLogsMessage(int lines) {
    return QStringLiteral("✅ %1줄 로그가 클립보드에 복사되었습니다").arg(lines);
}

QString copyFailedMessage(const QString& error) {
    return QStringLiteral("복사 실패: ") + error;
}

}  // namespace vpnscreen
