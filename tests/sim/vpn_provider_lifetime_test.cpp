// The provider destroyed while work it started without waiting still runs:
// that work ends on its own and never touches the destroyed provider (the
// sanitizer build reports any access).

#include "tests/sim/vpn_provider_fixture.h"

namespace {

class Lifetime : public ProviderTest {
protected:
    // Signs in without letting the refresh that follows run out.
    void signInLeavingTheRefreshRunning() {
        make(false);
        const QString reply = QString::fromStdString(loginReply().dump());
        ASSERT_TRUE(finish(provider->handleWebLoginSuccess(reply)));
        ASSERT_TRUE(provider->isLoggedIn());
    }
    // Destroys the provider, runs out whatever is left and answers what was
    // logged after the destruction (the API client and the engine go on
    // logging into the same stream).
    std::vector<QString> destroyAndRunOut() {
        const std::size_t before = messages().size();
        provider.reset();
        scheduler.advance(2min);
        const std::vector<QString> all = messages();
        return {all.begin() + std::ptrdiff_t(before), all.end()};
    }
    // What only the provider's refresh and health probe would log.
    static bool fromTheRefresh(const QString& m) {
        return m.contains("Server list refreshed") || m.contains("Failed to refresh server list") ||
               m.startsWith("✓ kr-1") || m.startsWith("✓ us-1") || m.startsWith("✗ kr-1") || m.startsWith("✗ us-1");
    }
};

TEST_F(Lifetime, RefreshOutlivingTheProviderStopsWithoutTouchingIt) {
    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const std::vector<Case> cases{
        {"catalogue request after a sign-in still waiting",
         [this] {
             FakeHttpReply slow = FakeHttpReply::json(QByteArray::fromStdString(catalogue.dump()));
             slow.delay = 2s;
             http.queue("/api/service/servers", slow);
             signInLeavingTheRefreshRunning();
             scheduler.advance(500ms);
             ASSERT_EQ(http.sentTo("/api/service/servers").size(), 1u);
         }},
        {"health probe of a refresh still running",
         [this] {
             signInLeavingTheRefreshRunning();
             scheduler.advance(30s);
             net.lookups["kr-1.test"].delay = 2s;
             clearLog();
             (void)provider->refreshServerList(true);
             scheduler.advance(1s);
             ASSERT_TRUE(logged("🔍 Testing all server health...")) << dump().toStdString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider.reset();
        http.queued.clear();
        resolveAll();
        c.start();
        if (testing::Test::HasFatalFailure()) return;
        for (const QString& m : destroyAndRunOut()) EXPECT_FALSE(fromTheRefresh(m)) << m.toStdString();
    }
}

TEST_F(Lifetime, ConnectOutlivingTheProviderLeavesTheEngineUsable) {
    signIn();
    (void)provider->connectVpn();
    scheduler.advance(200ms);
    ASSERT_TRUE(vpn->state() == VpnState::connecting || vpn->state() == VpnState::verifying) << dump().toStdString();
    (void)destroyAndRunOut();
    // The engine finished on its own and takes further commands.
    EXPECT_EQ(vpn->state(), VpnState::connected);
    ASSERT_TRUE(finish(vpn->disconnect()));
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
}

}  // namespace
