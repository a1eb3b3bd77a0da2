/*
 * Drives the app shell through start-up and two rounds of signing in and out, and reads the
 * router's key after each step. The test only changes the provider; the router has to follow by
 * itself.
 */
#include <QPointer>

#include "app/app_router.h"
#include "app/koru_vpn_app.h"
#include "app/screens/main/vpn_provider_holder.h"
#include "tests/ui/main_fixture.h"

// The shell's router on the real provider: the main screen under "vpn", and a
// fresh sign-in screen after every sign-out.
TEST_F(MainScreenTest, RouterKeysAcrossSignOutSignInSignOut) {
    // The factory below moves `provider` into its holder, so from then on the test reaches the
    // same object through this pointer.
    VpnProvider* p = prov;
    KoruVpnApp::Screens screens;
    screens.vpn = vpnScreenRoute(environment());
    screens.login = [](KoruVpnApp&, QWidget* parent) -> QWidget* {
        return new QLabel(QStringLiteral("sign-in"), parent);
    };
    auto app = std::make_unique<KoruVpnApp>(
        scheduler, [this] { return std::make_unique<VpnProviderHolder>(std::move(provider)); }, std::move(screens));
    app->resize(400, 700);
    app->show();
    settle();
    AppRouter* router = app->router();
    EXPECT_EQ(router->currentKey(), QStringLiteral("splash"));

    p->_f.isInitializing = false;
    p->notifyListeners();
    EXPECT_EQ(router->currentKey(), QStringLiteral("login_0"));

    QPointer<QWidget> firstMain;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        signIn();
        EXPECT_EQ(router->currentKey(), QStringLiteral("vpn"));
        auto* main = qobject_cast<VpnScreen*>(router->currentScreen());
        ASSERT_NE(main, nullptr);
        EXPECT_NE(main, firstMain.data()) << "each sign-in gets a new main screen";
        firstMain = main;
        scheduler.advance(500ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        (void)p->logout();
        ASSERT_TRUE(scheduler.advanceUntil([&] { return !p->isLoggedIn(); }, 30s));
        // The number is that of the round just finished: login_0 before any sign-in, then login_1
        // and login_2.
        EXPECT_EQ(router->currentKey(), QStringLiteral("login_%1").arg(round));
        scheduler.advance(500ms);
        // The test never returns to an event loop that would carry out deleteLater(), so the
        // pending deletes are flushed by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(firstMain.isNull()) << "the main screen is gone after the fade";
    }
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
