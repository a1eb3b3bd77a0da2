// Connect on a machine where koruvpn-tunneld cannot be used: the host's
// refusal ends the whole connect at once, no other transport or server is
// tried, and the user reads which fault it is and its fix in their language.

#include "app/platform/tunnel_service_fault.h"
#include "tests/sim/vpn_provider_fixture.h"

namespace {

class TunnelServiceFaults : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        signIn();
        provider->_f.autoConnect = true;
        clearLog();
    }
};

TEST_F(TunnelServiceFaults, ConnectEndsWithTheFaultAndItsFix) {
    struct Case {
        TunnelServiceFault fault;
        QString lang;
        QString expected;
    };
    const Case cases[] = {
        {TunnelServiceFault::notInstalled, QStringLiteral("en"),
         QStringLiteral("The KORUvpn tunnel service is not installed. Install it with \"sudo apt install "
                        "koruvpn-tunneld\", then connect again.")},
        {TunnelServiceFault::notRunning, QStringLiteral("ja"),
         QStringLiteral("KORUvpnのトンネルサービスが起動していません。「sudo systemctl enable --now koruvpn-tunneld」で"
                        "起動してから、もう一度接続してください。")},
        {TunnelServiceFault::refused, QStringLiteral("ko"),
         QStringLiteral("KORUvpn 터널 서비스가 이 사용자를 허용하지 않습니다. \"sudo usermod -aG koruvpn $USER\"로 "
                        "koruvpn 그룹에 추가한 뒤 로그아웃했다가 다시 로그인하세요.")},
        {TunnelServiceFault::refused, QStringLiteral("zh"),
         QStringLiteral("KORUvpn 隧道服务拒绝了当前用户。请运行“sudo usermod -aG koruvpn $USER”将其加入 koruvpn "
                        "组，然后注销并重新登录。")},
        {TunnelServiceFault::otherUser, QStringLiteral("en"),
         QStringLiteral("Another user of this computer is connected through the VPN. You can connect once they "
                        "disconnect.")},
        {TunnelServiceFault::otherUser, QStringLiteral("ko"),
         QStringLiteral("이 컴퓨터의 다른 사용자가 VPN에 연결되어 있습니다. 그 사용자가 연결을 끊으면 연결할 수 "
                        "있습니다.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tunnelServiceFaultCode(c.fault) + " " + c.lang.toStdString());
        host.calls.clear();
        clearLog();
        provider->_f.languageCode = c.lang;
        const std::string detail = "koruvpn-tunneld: connect(/run/koruvpn/tunneld.sock) failed: errno=13";
        host.queue("connect", FakeHost::Answer::error(tunnelServiceFaultCode(c.fault), detail));
        ASSERT_TRUE(finish(provider->connectVpn(), 5min));
        EXPECT_EQ(provider->errorMessage(), std::optional<QString>(c.expected));
        EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
        // The debug log names the socket and the errno.
        EXPECT_TRUE(loggedStartingWith(QStringLiteral("✗ Exception during connection: PlatformException(") +
                                       QString::fromStdString(tunnelServiceFaultCode(c.fault) + ", " + detail)))
            << dump().toStdString();
        // Nothing else is tried, now or later: no other transport, no retry,
        // and the transport is not marked as failing on this network.
        settle(5min);
        EXPECT_EQ(host.count("connect"), 1);
        EXPECT_FALSE(loggedStartingWith(QStringLiteral("📝 UDP fail recorded")));
        EXPECT_FALSE(loggedStartingWith(QStringLiteral("🛑 Connection failed — will auto-retry")));
        EXPECT_EQ(provider->errorMessage(), std::optional<QString>(c.expected));
    }

    // Fixed: the next connect goes through and the message is gone.
    host.calls.clear();
    ASSERT_TRUE(finish(provider->connectVpn(), 5min));
    EXPECT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
    EXPECT_FALSE(provider->errorMessage());
    EXPECT_FALSE(vpn->tunnelServiceFault());
}

}  // namespace
