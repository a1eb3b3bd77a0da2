/*
 * Holds the settings page's wording and picks one translation per call. The language is passed in
 * each time and nothing is cached, so asking again with another code is enough to switch the page.
 * Every _t() call lists its texts as Korean, English, Japanese, Chinese; a swapped pair would
 * compile and show the wrong language.
 */
#include "app/screens/settings/settings_texts.h"

#include "app/screens/main/main_texts.h"

namespace settingstexts {
namespace {
using vpnscreen::_t;
// Decodes the literals as UTF-8, which the Korean, Japanese and Chinese texts need.
QString u(const char* s) {
    return QString::fromUtf8(s);
}
}  // namespace

// Reuses the main screen's text, so the two cannot drift apart.
QString pageTitle(const QString& l) {
    return vpnscreen::textSettings(l);
}
QString connectionCard(const QString& l) {
    return _t(l, u("연결"), u("Connection"), u("接続"), u("连接"));
}
QString desktopCard(const QString& l) {
    return _t(l, u("데스크톱"), u("Desktop"), u("デスクトップ"), u("桌面"));
}
// The braces fill SwitchTexts in declared order: title first, then subtitle.
SwitchTexts autoConnect(const QString& l) {
    return {_t(l, u("자동으로 연결"), u("Connect automatically"), u("自動的に接続"), u("自动连接")),
            _t(l, u("연결이 끊기거나 네트워크가 돌아오면 다시 연결합니다"),
               u("Reconnects after a drop and when the network returns"),
               u("切断されたときやネットワークが戻ったときに再接続します"), u("连接断开或网络恢复后重新连接"))};
}
SwitchTexts connectOnStart(const QString& l) {
    return {_t(l, u("KORUvpn 시작 시 연결"), u("Connect when KORUvpn starts"), u("KORUvpn の起動時に接続"),
               u("KORUvpn 启动时连接")),
            _t(l, u("저장된 로그인 정보로 로그인되어 있을 때"), u("When signed in with remembered credentials"),
               u("保存したログイン情報でサインインしているとき"), u("使用已保存的登录信息登录时"))};
}
SwitchTexts startOnLogin(const QString& l) {
    return {_t(l, u("로그인할 때 KORUvpn 시작"), u("Start KORUvpn when I sign in"), u("ログイン時に KORUvpn を起動"),
               u("登录桌面时启动 KORUvpn")),
            _t(l, u("트레이에 숨겨진 상태로 시작합니다"), u("Starts hidden in the tray"),
               u("トレイに隠れた状態で起動します"), u("在托盘中隐藏启动"))};
}
SwitchTexts showNotifications(const QString& l) {
    return {_t(l, u("알림 표시"), u("Show notifications"), u("通知を表示"), u("显示通知")),
            _t(l, u("창이 보이지 않을 때 연결 상태가 바뀌면 알립니다"),
               u("Tells you when the connection changes while the window is hidden"),
               u("ウィンドウが表示されていないときに接続の変化を知らせます"), u("窗口隐藏时提示连接状态的变化"))};
}
QString startOnLoginFailed(const QString& l) {
    return _t(l, u("시작 항목을 변경할 수 없습니다"), u("The start-up entry could not be changed"),
              u("スタートアップ項目を変更できませんでした"), u("无法更改启动项"));
}

}  // namespace settingstexts
