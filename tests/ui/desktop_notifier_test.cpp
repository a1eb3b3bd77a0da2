// The desktop notifications: the real state holder and engine on virtual time
// over a fake host, the notifier as the application wires it, and a stand-in
// notification service on the private session bus (scripts/with-session).
// What the stand-in is sent is read back in the order it was sent; a later
// notification that arrives first proves that nothing was sent before it.

#include "app/desktop/desktop_notifier.h"
#include "app/services/block_texts.h"
#include "tests/sim/vpn_provider_fixture.h"
#include "tests/support/notification_stand_in.h"

namespace {

class Notifications : public ProviderTest {
protected:
    void SetUp() override {
        ProviderTest::SetUp();
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus (scripts/with-session)";
        signIn();
        notifier = std::make_unique<DesktopNotifier>(
            *provider, scheduler, prefs, [this] { return windowShown; }, QDBusConnection::sessionBus());
    }
    void TearDown() override {
        notifier.reset();
        service.stop();
        ProviderTest::TearDown();
    }

    void startService() { ASSERT_TRUE(service.start()); }
    bool waitShown(qsizetype count) { return service.waitFor(count); }
    QString lastSummary() const { return service.lastSummary(); }

    void connectAndSettle() { ASSERT_TRUE(finish(provider->connectVpn(), 5min)); }
    // The engine's recovery takes the tunnel down and up again.
    void loseTunnel() { vpn->_setState(VpnState::connecting); }
    void recoverTunnel() { vpn->_setState(VpnState::connected); }

    NotificationStandIn service;
    std::unique_ptr<DesktopNotifier> notifier;
    bool windowShown = false;
};

TEST_F(Notifications, HiddenWindowIsToldOfEachChangeEachReplacingTheLast) {
    startService();
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(lastSummary(), "KORUvpn connected");
    EXPECT_EQ(service.shown.last().body, "Connected to US_001.");
    EXPECT_EQ(service.shown.last().replaces, 0u);
    EXPECT_EQ(service.shown.last().hints.value("desktop-entry").toString(), "com.koruvpn.client");

    loseTunnel();
    ASSERT_TRUE(waitShown(2));
    EXPECT_EQ(lastSummary(), "Connection lost");
    provider->_f.languageCode = QStringLiteral("ko");
    recoverTunnel();
    ASSERT_TRUE(waitShown(3));
    EXPECT_EQ(lastSummary(), "KORUvpn 다시 연결됨");
    provider->_f.languageCode = QStringLiteral("en");

    // Dropped: brought back by the holder before the drop counts as final,
    // it is told as recovered only; with nothing bringing it back, once the
    // holder has not tried again for a while, as given up, with its reason.
    vpn->_setState(VpnState::disconnected);
    scheduler.advance(DesktopNotifier::kSettle - 1s);
    loseTunnel();
    recoverTunnel();
    ASSERT_TRUE(waitShown(4));
    EXPECT_EQ(lastSummary(), "KORUvpn reconnected");
    vpn->_setState(VpnState::disconnected);
    scheduler.advance(DesktopNotifier::kSettle + 1s);
    ASSERT_TRUE(waitShown(5));
    EXPECT_EQ(lastSummary(), "KORUvpn disconnected");
    // The block the connection had is lifted, and the reason says so.
    EXPECT_EQ(service.shown.last().body, blocktexts::gaveUpUnblocked(QStringLiteral("en")));

    for (qsizetype i = 1; i < service.shown.size(); ++i) EXPECT_EQ(service.shown[i].replaces, 1u) << i;
}

TEST_F(Notifications, NothingForWhatTheUserDoesInTheShownWindow) {
    startService();
    windowShown = true;
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    ASSERT_TRUE(finish(provider->disconnectVpn()));
    host.script = FakeHost::tunnel(std::nullopt);
    connectAndSettle();
    scheduler.advance(1min);
    ASSERT_FALSE(isActive(provider->vpnState()));

    // What the user did not do is told also over the shown window.
    host.script = healthyTunnel();
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    loseTunnel();
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(lastSummary(), "Connection lost");
    recoverTunnel();
    ASSERT_TRUE(waitShown(2));
    ASSERT_TRUE(finish(provider->disconnectVpn()));

    // A failed connect while the window is hidden is told with its reason.
    windowShown = false;
    host.script = FakeHost::tunnel(std::nullopt);
    connectAndSettle();
    scheduler.advance(1min);
    ASSERT_TRUE(waitShown(3));
    EXPECT_EQ(lastSummary(), "KORUvpn could not connect");
    EXPECT_FALSE(service.shown.last().body.isEmpty());
}

TEST_F(Notifications, SessionRejectedWhileHiddenIsToldAsExpired) {
    startService();
    http.handler = [this](const HttpRequest& r) {
        const QString path = r.url.path();
        if (path == u"/api/service/server-connect-info" || path == u"/api/auth/refresh")
            return FakeHttpReply::json(R"({"detail":"STALE_LOGIN_TOKEN"})", 401);
        return serve(r);
    };
    connectAndSettle();
    scheduler.advance(10s);
    ASSERT_FALSE(provider->isLoggedIn());
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(lastSummary(), "KORUvpn session expired");
    EXPECT_EQ(service.shown.size(), 1) << "the connect's own failure is not told beside the session's end";
}

// The ids are the service's: one started again (a desktop's shell restarted)
// numbers afresh, and the old id may now be another program's notification.
TEST_F(Notifications, AServiceStartedAgainGetsANewNotificationNotAReplacement) {
    startService();
    connectAndSettle();
    ASSERT_TRUE(waitShown(1));
    loseTunnel();
    ASSERT_TRUE(waitShown(2));
    ASSERT_EQ(service.shown.last().replaces, 1u);

    service.stop();
    NotificationStandIn again;
    ASSERT_TRUE(again.start());
    recoverTunnel();
    ASSERT_TRUE(again.waitFor(1));
    EXPECT_EQ(again.lastSummary(), "KORUvpn reconnected");
    EXPECT_EQ(again.shown.last().replaces, 0u);
    loseTunnel();
    ASSERT_TRUE(again.waitFor(2));
    EXPECT_EQ(again.shown.last().replaces, 1u) << "the new service's id is replaced";
    again.stop();
}

TEST_F(Notifications, SwitchedOffOrWithoutAServiceNothingIsSent) {
    // No notification service on the bus: nothing is sent, nor kept for later.
    connectAndSettle();
    ASSERT_EQ(provider->vpnState(), VpnState::connected);
    startService();
    prefs.setBool("show_notifications", false);
    loseTunnel();
    recoverTunnel();
    prefs.setBool("show_notifications", true);
    vpn->_setState(VpnState::disconnected);  // the sentinel
    scheduler.advance(DesktopNotifier::kSettle + 1s);
    ASSERT_TRUE(waitShown(1));
    EXPECT_EQ(service.shown.first().summary, "KORUvpn disconnected");
    EXPECT_EQ(service.shown.first().replaces, 0u);
}

}  // namespace
