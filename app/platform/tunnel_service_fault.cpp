/*
 * Turns a reason why the tunnel service cannot be used into a fixed code and into a text for the
 * user, and turns the code back into the reason. The host names the fault by its code, the
 * receiving side recovers the enumerator from it, and the message function then picks the text in
 * the screen's language. Nothing here keeps state, so the functions can be called in any order. A
 * new fault needs its own texts, a case in both switches and an entry in the reverse lookup's
 * list.
 */
#include "app/platform/tunnel_service_fault.h"

namespace {

// The texts below are filled in by position, so the field order must stay Korean, English,
// Japanese, Chinese, although pick() tests the languages in another order.
struct Texts {
    const char* korean;
    const char* english;
    const char* japanese;
    const char* chinese;
};

// The comparison is exact: "ja" gives Japanese, while "ja_JP", "JA" or an empty code gives
// English.
const char* pick(const Texts& t, const QString& lang) {
    if (lang == QLatin1String("ko")) return t.korean;
    if (lang == QLatin1String("zh")) return t.chinese;
    if (lang == QLatin1String("ja")) return t.japanese;
    return t.english;
}

const Texts kNotInstalled{
    "KORUvpn 터널 서비스가 설치되어 있지 않습니다. \"sudo apt install koruvpn-tunneld\"로 설치한 뒤 다시 연결하세요.",
    "The KORUvpn tunnel service is not installed. Install it with \"sudo apt install koruvpn-tunneld\", then "
    "connect again.",
    "KORUvpnのトンネルサービスがインストールされていません。「sudo apt install "
    "koruvpn-tunneld」でインストールしてから、"
    "もう一度接続してください。",
    "KORUvpn 隧道服务未安装。请运行“sudo apt install koruvpn-tunneld”安装后再连接。",
};

const Texts kNotRunning{
    "KORUvpn 터널 서비스가 실행 중이 아닙니다. \"sudo systemctl enable --now koruvpn-tunneld\"로 시작한 뒤 다시 "
    "연결하세요.",
    "The KORUvpn tunnel service is not running. Start it with \"sudo systemctl enable --now koruvpn-tunneld\", then "
    "connect again.",
    "KORUvpnのトンネルサービスが起動していません。「sudo systemctl enable --now koruvpn-tunneld」で起動してから、"
    "もう一度接続してください。",
    "KORUvpn 隧道服务未运行。请运行“sudo systemctl enable --now koruvpn-tunneld”启动后再连接。",
};

const Texts kRefused{
    "KORUvpn 터널 서비스가 이 사용자를 허용하지 않습니다. \"sudo usermod -aG koruvpn $USER\"로 koruvpn 그룹에 "
    "추가한 뒤 로그아웃했다가 다시 로그인하세요.",
    "The KORUvpn tunnel service does not accept this user. Add it to the group koruvpn with \"sudo usermod -aG "
    "koruvpn $USER\", then sign out of the desktop and sign in again.",
    "KORUvpnのトンネルサービスがこのユーザーを受け付けません。「sudo usermod -aG koruvpn $USER」でkoruvpnグループに"
    "追加し、いったんログアウトしてから再度ログインしてください。",
    "KORUvpn 隧道服务拒绝了当前用户。请运行“sudo usermod -aG koruvpn $USER”将其加入 koruvpn 组，然后注销并重新登录。",
};

// Nothing to fix: the service runs one tunnel for the whole machine.
const Texts kOtherUser{
    "이 컴퓨터의 다른 사용자가 VPN에 연결되어 있습니다. 그 사용자가 연결을 끊으면 연결할 수 있습니다.",
    "Another user of this computer is connected through the VPN. You can connect once they disconnect.",
    "このコンピューターの別のユーザーがVPNに接続しています。そのユーザーが切断すると接続できます。",
    "这台电脑的另一位用户已通过 VPN 连接。对方断开后即可连接。",
};

}  // namespace

std::string tunnelServiceFaultCode(TunnelServiceFault fault) {
    switch (fault) {
        case TunnelServiceFault::notInstalled:
            return "tunnel_service_not_installed";
        case TunnelServiceFault::notRunning:
            return "tunnel_service_not_running";
        case TunnelServiceFault::refused:
            return "tunnel_service_refused";
        case TunnelServiceFault::otherUser:
            return "tunnel_service_busy";
    }
    // Reached only with a value outside the enumerators. The empty code then matches no fault in
    // the reverse lookup.
    return {};
}

std::optional<TunnelServiceFault> tunnelServiceFaultFromCode(const std::string& code) {
    // Compares with what the forward mapping yields, so the strings stand in one place. A fault
    // left out of this list would still get a code, but that code would never be recognised.
    for (auto f : {TunnelServiceFault::notInstalled, TunnelServiceFault::notRunning, TunnelServiceFault::refused,
                   TunnelServiceFault::otherUser})
        if (code == tunnelServiceFaultCode(f)) return f;
    return std::nullopt;
}

QString tunnelServiceFaultMessage(TunnelServiceFault fault, const QString& languageCode) {
    switch (fault) {
        case TunnelServiceFault::notInstalled:
            return QString::fromUtf8(pick(kNotInstalled, languageCode));
        case TunnelServiceFault::notRunning:
            return QString::fromUtf8(pick(kNotRunning, languageCode));
        case TunnelServiceFault::refused:
            return QString::fromUtf8(pick(kRefused, languageCode));
        case TunnelServiceFault::otherUser:
            return QString::fromUtf8(pick(kOtherUser, languageCode));
    }
    return {};
}
