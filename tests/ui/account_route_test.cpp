// The sign-in screen as the router shows it on the application's provider:
// it remembers credentials where the provider's automatic sign-in reads them,
// and a sign-in on it makes the router show the main screen.

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>

#include "app/app_router.h"
#include "app/components/auth_common.h"
#include "app/koru_vpn_app.h"
#include "app/screens/account/login_route.h"
#include "app/screens/account/native_login_screen.h"
#include "tests/sim/vpn_provider_fixture.h"

namespace {

class LoginRouteTest : public ProviderTest {};

TEST_F(LoginRouteTest, SignInOnTheRoutedScreenOpensTheMainScreen) {
    make(true);
    auto holder = std::make_unique<VpnProviderStateHolder>(std::move(provider));
    VpnProvider& vp = holder->vpnProvider();
    std::vector<int> exits;
    KoruVpnApp::Screens screens;
    LoginRouteOptions options;
    options.exitProcess = [&](int status) { exits.push_back(status); };
    screens.login = loginScreenRoute(options);
    screens.vpn = [](KoruVpnApp&, QWidget* parent) { return new QWidget(parent); };
    auto app = std::make_unique<KoruVpnApp>(
        scheduler, [&] { return std::move(holder); }, std::move(screens));
    app->resize(400, 700);
    app->show();
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !vp.isInitializing(); }, 19s));
    ASSERT_EQ(app->router()->currentKey(), QStringLiteral("login_0"));
    auto* login = qobject_cast<NativeLoginScreen*>(app->router()->currentScreen());
    ASSERT_NE(login, nullptr);

    login->emailField()->lineEdit()->setText(QStringLiteral("ana@example.test"));
    login->passwordField()->lineEdit()->setText(QStringLiteral("pass-word-9"));
    login->saveCheckBox()->click();
    login->signInButton()->click();
    ASSERT_TRUE(scheduler.advanceUntil([&] { return app->router()->currentKey() == QStringLiteral("vpn"); }, 60s));
    EXPECT_TRUE(vp.isLoggedIn());
    EXPECT_TRUE(vp.saveCredentials());
    EXPECT_EQ(vp.savedUsername(), "ana@example.test");
    EXPECT_EQ(prefs.getString("saved_username"), "ana@example.test");
    EXPECT_EQ(secure.items.value("saved_password"), "pass-word-9");
    EXPECT_FALSE(prefs.values.contains("saved_password"));
    for (const QString& line : lines) EXPECT_FALSE(line.contains("pass-word-9")) << line.toStdString();
    EXPECT_TRUE(exits.empty());

    // Work the sign-in started without waiting ends before the provider goes.
    vp._f.serverUpdateTimer.cancel();
    vp._f.tokenRefreshTimer.cancel();
    scheduler.advance(10min);
    app.reset();
}

}  // namespace
