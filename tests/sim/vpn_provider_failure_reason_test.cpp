// A connect or a recovery that ends without a tunnel says why under the
// button, in the main screen's language, also where no block is held whose
// give-up would say it.

#include "app/services/block_texts.h"
#include "tests/sim/vpn_provider_fixture.h"

namespace {

using namespace std::chrono_literals;

class FailureReason : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        // A split configuration: no block, so nothing but the reason speaks.
        http.handler = [this](const HttpRequest& r) {
            if (r.url.path() != u"/api/service/server-connect-info") return serve(r);
            Json info = connectInfo(QStringLiteral("kr-1"));
            info["wg_config"]["allowed_ips"] = "10.0.0.0/8";
            return FakeHttpReply::json(QByteArray::fromStdString(info.dump()));
        };
        signIn();
        provider->_f.autoConnect = false;
    }
};

TEST_F(FailureReason, AConnectThatEndsWithoutATunnelSaysWhyInTheScreensLanguage) {
    const struct {
        const char* name;
        QString language;
        std::function<void(FakeHost&)> server;
        QString (*reason)(const QString&);
    } cases[] = {
        {"no handshake", QStringLiteral("ko"), [](FakeHost& h) { h.script = FakeHost::tunnel(std::nullopt); },
         blocktexts::serverDidNotAnswer},
        {"handshake, no data", QStringLiteral("ja"), [](FakeHost& h) { h.script = FakeHost::tunnel(1s); },
         blocktexts::serverPassedNoTraffic},
        {"tunnel refused", QStringLiteral("zh"), [](FakeHost& h) { h.answers["connect"] = FakeHost::Answer::refuse(); },
         blocktexts::tunnelNotStarted},
        {"no handshake", QStringLiteral("en"), [](FakeHost& h) { h.script = FakeHost::tunnel(std::nullopt); },
         blocktexts::serverDidNotAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.language.toStdString());
        provider->_f.languageCode = c.language;
        c.server(host);
        ASSERT_TRUE(finish(provider->connectVpn(false), 5min));
        settle();
        EXPECT_FALSE(vpn->blockHeld());
        EXPECT_EQ(provider->vpnState(), VpnState::disconnected) << dump().toStdString();
        EXPECT_EQ(provider->errorMessage(), std::optional<QString>(c.reason(c.language))) << dump().toStdString();
        // The reason differs from the English one where a translation is wanted.
        if (c.language != QLatin1String("en")) {
            EXPECT_NE(c.reason(c.language), c.reason(QStringLiteral("en")));
        }
        host.script = healthyTunnel();
        host.answers.erase("connect");
    }
    // A connect that works clears it.
    ASSERT_TRUE(finish(provider->connectVpn(false), 5min));
    EXPECT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
    EXPECT_EQ(provider->errorMessage(), std::nullopt);
}

TEST_F(FailureReason, ALostTunnelThatIsNotBroughtBackSaysSo) {
    provider->_f.languageCode = QStringLiteral("ko");
    // A kept server: when the engine's recovery gives up, no other server is tried.
    provider->_f.preferredServerId = QStringLiteral("kr-1");
    ASSERT_TRUE(finish(provider->connectVpn(false), 5min));
    ASSERT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();
    // The server dies: the engine's recovery finds no handshake and gives up.
    host.script = FakeHost::tunnel(std::nullopt);
    (void)vpn->_handleEndpointFailure();
    ASSERT_TRUE(scheduler.advanceUntil([&] { return provider->errorMessage().has_value(); }, 10min))
        << dump().toStdString();
    settle(5min);
    EXPECT_NE(provider->vpnState(), VpnState::connected);
    EXPECT_FALSE(vpn->blockHeld());
    EXPECT_EQ(provider->errorMessage(), std::optional<QString>(blocktexts::connectionLost(QStringLiteral("ko"))))
        << dump().toStdString();

    // A Disconnect of the user's own says nothing.
    provider->_f.errorMessage.reset();
    host.script = healthyTunnel();
    ASSERT_TRUE(finish(provider->connectVpn(false), 5min));
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    settle();
    EXPECT_EQ(provider->errorMessage(), std::nullopt);
}

}  // namespace
