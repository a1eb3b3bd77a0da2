/*
 * Turns a language code into the finished text a screen shows about blocked internet, the lockdown
 * or a failed connection. Each public function only holds its four wordings and leaves the choice
 * to one local helper, which builds a new QString on every call. Nothing is remembered between
 * calls, so they can come in any order, and text already on screen changes language only when it
 * is asked for again.
 */
#include "app/services/block_texts.h"

namespace blocktexts {
namespace {

// The match is exact and case-sensitive: "ko" gives Korean, while "ko-KR" or an empty code falls
// through to English. All four texts have the same type, so swapping two still compiles and shows
// the wrong language.
QString pick(const QString& lang, const char* korean, const char* english, const char* japanese, const char* chinese) {
    if (lang == QLatin1String("ko")) return QString::fromUtf8(korean);
    if (lang == QLatin1String("zh")) return QString::fromUtf8(chinese);
    if (lang == QLatin1String("ja")) return QString::fromUtf8(japanese);
    return QString::fromUtf8(english);
}

}  // namespace

QString reconnectingBlocked(const QString& l) {
    return pick(l, "다시 연결하는 중 — VPN이 돌아올 때까지 인터넷이 차단됩니다",
                "Reconnecting — internet blocked until the VPN is back",
                "再接続中 — VPN が戻るまでインターネットは遮断されます", "正在重新连接 — VPN 恢复前互联网已被阻止");
}

QString lockdownBlocking(const QString& l) {
    return pick(l, "잠금 모드 켜짐 — VPN이 꺼져 있는 동안 인터넷이 차단됩니다",
                "Lockdown on — the internet is blocked while the VPN is off",
                "ロックダウン オン — VPN がオフの間はインターネットが遮断されます",
                "锁定已开启 — VPN 关闭期间互联网被阻止");
}

QString gaveUpUnblocked(const QString& l) {
    return pick(l, "다시 연결하지 못했습니다. VPN이 꺼졌고 인터넷 차단이 해제되었습니다.",
                "Could not reconnect. The VPN is off and the internet is no longer blocked.",
                "再接続できませんでした。VPN はオフになり、インターネットの遮断は解除されました。",
                "无法重新连接。VPN 已关闭，互联网不再被阻止。");
}

// Ends as a full sentence in every language, since noLongerBlocked may be put after it.
QString serverDidNotAnswer(const QString& l) {
    return pick(l, "서버가 응답하지 않았습니다.", "The server did not answer.", "サーバーが応答しませんでした。",
                "服务器没有响应。");
}

QString serverPassedNoTraffic(const QString& l) {
    return pick(l, "서버에서 데이터가 오지 않았습니다.", "The server passed no data.",
                "サーバーからデータが届きません。", "服务器没有传回数据。");
}

QString tunnelNotStarted(const QString& l) {
    return pick(l, "터널을 시작하지 못했습니다.", "The tunnel could not be started.",
                "トンネルを開始できませんでした。", "无法启动隧道。");
}

QString connectionLost(const QString& l) {
    return pick(l, "연결이 끊어졌고 복구하지 못했습니다.", "The connection was lost and could not be restored.",
                "接続が切れ、復旧できませんでした。", "连接已断开，无法恢复。");
}

QString noLongerBlocked(const QString& l) {
    return pick(l, "인터넷 차단 해제됨.", "Internet unblocked.", "遮断は解除済みです。", "已解除阻止。");
}

QString lockdownSwitch(const QString& l) {
    return pick(l, "VPN이 꺼져 있을 때 인터넷 차단", "Block the internet while the VPN is off",
                "VPN がオフのときはインターネットを遮断", "VPN 关闭时阻止互联网");
}

// The command stays identical in all four texts because it is typed as shown; only the words
// around it are translated.
QString lockdownSwitchDetail(const QString& l) {
    return pick(
        l, "이 컴퓨터 전체에 적용되며 앱을 종료한 뒤와 부팅 시에도 유지됩니다. 해제: sudo koruvpn-tunneld --unlock",
        "For the whole computer, also after quitting and from boot. Way out: sudo koruvpn-tunneld --unlock",
        "このコンピューター全体に適用され、終了後や起動時にも続きます。解除: sudo koruvpn-tunneld --unlock",
        "适用于整台电脑，退出后和开机时也保持。解除：sudo koruvpn-tunneld --unlock");
}

QString lockdownFailed(const QString& l) {
    return pick(l, "차단 설정을 변경할 수 없습니다", "The block could not be changed",
                "遮断の設定を変更できませんでした", "无法更改阻止设置");
}

}  // namespace blocktexts
