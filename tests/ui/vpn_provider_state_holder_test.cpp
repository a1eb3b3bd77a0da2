// The shell routes by the real state holder: its start-up flag and session
// drive the router through the adapter's change signal.

#include "tests/sim/vpn_provider_fixture.h"

#include "app/app_router.h"
#include "app/koru_vpn_app.h"

namespace {

class StateHolderTest : public ProviderTest {};

TEST_F(StateHolderTest, RouterFollowsTheProvidersStartUpAndNotifications) {
    make(true);
    auto holder = std::make_unique<VpnProviderStateHolder>(std::move(provider));
    VpnProviderStateHolder* raw = holder.get();
    KoruVpnApp::Screens screens;
    screens.login = [](KoruVpnApp&, QWidget* parent) { return new QWidget(parent); };
    KoruVpnApp app(
        scheduler, [&] { return std::move(holder); }, std::move(screens));
    app.resize(400, 700);
    app.show();
    EXPECT_EQ(app.router()->currentKey(), QStringLiteral("splash"));
    EXPECT_EQ(&app.provider(), raw);

    // No remembered credentials: the full start-up path ends well within the
    // splash limit and the sign-in screen follows.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !raw->isInitializing(); }, 19s));
    EXPECT_FALSE(app.router()->splashTimedOut());
    EXPECT_EQ(app.router()->currentKey(), QStringLiteral("login_0"));

    int changes = 0;
    QObject::connect(raw, &AppStateHolder::changed, [&] { ++changes; });
    raw->vpnProvider().notifyListeners();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(app.router()->currentKey(), QStringLiteral("login_0"));
}

}  // namespace
