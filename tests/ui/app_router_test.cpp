/*
 * Tests which screen the router shows for the start-up and sign-in state, and how it changes from
 * one screen to the next. A fake state holder emits changed(), the router reads its two flags, and
 * factories build the screens and count them. Time moves as a test advances the virtual scheduler,
 * so fades and the splash limit can be checked to the millisecond. Outgoing screens go through
 * deferred deletion, which has to be flushed before a test can see that they are gone.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGraphicsEffect>
#include <QLabel>
#include <QPointer>
#include <memory>

#include "app/app_router.h"
#include "app/koru_vpn_app.h"
#include "app/splash_screen.h"
#include "async/virtual_scheduler.h"
#include "tests/support/test_paths.h"

using namespace std::chrono_literals;

namespace {

class FakeState final : public AppStateHolder {
public:
    bool isInitializing() const override { return initializing; }
    bool isLoggedIn() const override { return loggedIn; }
    // Both flags are written before the one notification, so the router does not react to a
    // half-changed state.
    void set(bool init, bool in) {
        initializing = init;
        loggedIn = in;
        emit changed();
    }
    bool initializing = true;
    bool loggedIn = false;
};

// No event loop runs in these tests, so objects given to deleteLater() stay alive until their
// posted events are handled here.
void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Screens that say which one they are and count how often they were made.
class RouterTest : public ::testing::Test {
protected:
    RouterScreens screens() {
        // The factory keeps the name as a bare pointer until the router calls it, so the name must
        // outlive the fixture's use of it, as string literals do.
        auto make = [this](const char* name) {
            return [this, name](QWidget* parent) -> QWidget* {
                ++made[name];
                auto* w = new QLabel(QString::fromLatin1(name), parent);
                w->setProperty("screen", QString::fromLatin1(name));
                return w;
            };
        };
        return {make("splash"), make("vpn"), make("login")};
    }
    // The router is shown because a hidden one switches without fading, which would leave the fade
    // tests nothing to observe.
    std::unique_ptr<AppRouter> makeRouter() {
        auto router = std::make_unique<AppRouter>(
            scheduler, [this]() -> AppStateHolder& { return state; }, screens());
        router->resize(400, 700);
        router->show();
        scheduler.runUntilIdle();
        return router;
    }
    // The extra 20 ms carry the time past the last step of the fade; the flush then destroys the
    // outgoing screen.
    void finishFade() {
        scheduler.advance(AppRouter::kCrossFade + 20ms);
        flushDeletes();
    }

    // The scheduler and the state belong to the fixture while each router is local to its test, so
    // the router is destroyed before what it refers to.
    async::VirtualScheduler scheduler;
    FakeState state;
    std::map<std::string, int> made;
};

TEST_F(RouterTest, KeysAcrossStartSignInAndRepeatedSignOuts) {
    auto router = makeRouter();
    EXPECT_EQ(router->currentKey(), QStringLiteral("splash"));
    EXPECT_FALSE(router->isTransitioning()) << "the first screen appears without a fade";

    struct Step {
        bool initializing, loggedIn;
        const char* key;
        int generation;
    };
    // The generation rises on a sign-out, not on a sign-in. Finishing start-up without a session
    // leaves it at 0, and the two sign-outs bring it to 1 and 2; the vpn rows keep the number
    // reached so far.
    const Step steps[] = {
        {false, false, "login_0", 0},  // start-up done without a session
        {false, true, "vpn", 0},       // signed in
        {false, false, "login_1", 1},  // signed out: a new sign-in screen
        {false, true, "vpn", 1},      {false, false, "login_2", 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.key);
        QPointer<QWidget> before = router->currentScreen();
        state.set(s.initializing, s.loggedIn);
        EXPECT_EQ(router->currentKey(), QString::fromLatin1(s.key));
        EXPECT_EQ(router->loginScreenGeneration(), s.generation);
        EXPECT_TRUE(router->isTransitioning());
        EXPECT_NE(router->currentScreen(), before.data());
        finishFade();
        EXPECT_TRUE(before.isNull()) << "the outgoing screen is gone after the fade";
    }
    EXPECT_EQ(made["login"], 3) << "every sign-out gets a fresh sign-in screen";
    EXPECT_EQ(made["vpn"], 2);
    EXPECT_EQ(made["splash"], 1);
}

TEST_F(RouterTest, RebuildsThatKeepTheKeyKeepTheScreenAndDoNotFade) {
    auto router = makeRouter();
    state.set(false, true);
    finishFade();
    QWidget* vpn = router->currentScreen();
    // Repeating the same flags sends three notifications that lead to the same key, so nothing may
    // be rebuilt.
    for (int i = 0; i < 3; ++i) state.set(false, true);
    EXPECT_EQ(router->currentScreen(), vpn);
    EXPECT_FALSE(router->isTransitioning());
    EXPECT_EQ(made["vpn"], 1);
}

TEST_F(RouterTest, CrossFadeTakes400msEaseOutInOverEaseInOut) {
    auto router = makeRouter();
    state.set(false, false);
    QWidget* incoming = router->currentScreen();
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(incoming->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.0);

    scheduler.advance(200ms);
    // Half way, the ease-out incoming screen is more than half visible.
    EXPECT_GT(effect->opacity(), 0.5);
    EXPECT_LT(effect->opacity(), 1.0);
    (void)router->grab();  // paints the outgoing picture under the incoming screen
    // The time is now 390 of 400 ms, so the fade still runs; the next 20 ms take it to 410 and
    // past its end.
    scheduler.advance(190ms);
    EXPECT_TRUE(router->isTransitioning());
    scheduler.advance(20ms);
    EXPECT_FALSE(router->isTransitioning());
    EXPECT_EQ(incoming->graphicsEffect(), nullptr) << "the settled screen paints without an effect";
    EXPECT_EQ(scheduler.pendingCount(), 1u) << "only the splash limit is left";
}

TEST_F(RouterTest, AChangeDuringAFadeEndsItAndStartsTheNext) {
    auto router = makeRouter();
    state.set(false, false);
    QPointer<QWidget> login = router->currentScreen();
    // A quarter of the fade has passed, so the next change arrives while the sign-in screen is
    // still coming in.
    scheduler.advance(100ms);
    state.set(false, true);
    flushDeletes();
    EXPECT_EQ(router->currentKey(), QStringLiteral("vpn"));
    EXPECT_TRUE(router->isTransitioning());
    finishFade();
    EXPECT_TRUE(login.isNull());
    EXPECT_EQ(router->currentScreen()->graphicsEffect(), nullptr);
}

TEST_F(RouterTest, SplashEndsAfterTwentySecondsEvenIfStartUpGoesOn) {
    auto router = makeRouter();
    // One millisecond before the limit the splash must still stand, and the next one ends it.
    scheduler.advance(AppRouter::kSplashLimit - 1ms);
    EXPECT_EQ(router->currentKey(), QStringLiteral("splash"));
    scheduler.advance(1ms);
    EXPECT_TRUE(router->splashTimedOut());
    EXPECT_EQ(router->currentKey(), QStringLiteral("login_0"));
    finishFade();

    // Still initialising: later notifications never bring the splash back.
    state.set(true, false);
    EXPECT_EQ(router->currentKey(), QStringLiteral("login_0"));
    state.set(true, true);
    EXPECT_EQ(router->currentKey(), QStringLiteral("vpn"));
}

TEST_F(RouterTest, FastSignInGoesFromSplashStraightToTheMainScreen) {
    auto router = makeRouter();
    // Initialising takes precedence over being signed in as long as the splash has not timed out,
    // so this state keeps the splash. After the timeout the same flags lead to the main screen.
    state.set(true, true);  // signed in while start-up still runs
    EXPECT_EQ(router->currentKey(), QStringLiteral("splash"));
    state.set(false, true);
    EXPECT_EQ(router->currentKey(), QStringLiteral("vpn"));
    EXPECT_EQ(made["login"], 0);
}

TEST_F(RouterTest, HiddenRouterSwitchesWithoutFading) {
    auto router = makeRouter();
    router->hide();
    QPointer<QWidget> splash = router->currentScreen();
    // No time is advanced after this change: without a fade the old screen is released at once,
    // and the flush alone destroys it.
    state.set(false, false);
    EXPECT_FALSE(router->isTransitioning());
    flushDeletes();
    EXPECT_TRUE(splash.isNull());
    EXPECT_EQ(router->currentKey(), QStringLiteral("login_0"));
}

TEST_F(RouterTest, AGoneRouterIgnoresItsSplashTimer) {
    { auto router = makeRouter(); }
    // The scheduler outlives the router, so the router has to cancel its splash timer when it is
    // destroyed.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    scheduler.advance(30s);  // nothing fires into freed memory
}

TEST(KoruVpnAppTest, MakesTheOneStateHolderOnTheRoutersFirstBuildAndShowsTheSplash) {
    async::VirtualScheduler scheduler;
    int madeStates = 0;
    // The application owns the holder. This pointer just lets the test change its state and is
    // valid as long as the app lives.
    FakeState* fake = nullptr;
    KoruVpnApp::Screens screens;
    int vpnScreens = 0;
    screens.vpn = [&](KoruVpnApp& app, QWidget* parent) -> QWidget* {
        ++vpnScreens;
        EXPECT_EQ(&app.provider(), fake) << "screens reach the same holder";
        return new QWidget(parent);
    };
    KoruVpnApp app(
        scheduler,
        [&] {
            ++madeStates;
            auto s = std::make_unique<FakeState>();
            fake = s.get();
            return s;
        },
        std::move(screens));
    app.resize(400, 700);
    app.show();
    scheduler.runUntilIdle();

    EXPECT_EQ(madeStates, 1);
    ASSERT_TRUE(app.hasProvider());
    EXPECT_NE(qobject_cast<SplashScreen*>(app.router()->currentScreen()), nullptr);
    // The folder is made first because saving an image does not create missing directories.
    QDir().mkpath(testArtifactDir());
    app.grab().save(QDir(testArtifactDir()).filePath(QStringLiteral("splash_screen.png")));

    fake->set(false, true);
    EXPECT_EQ(app.router()->currentKey(), QStringLiteral("vpn"));
    EXPECT_EQ(vpnScreens, 1);
    EXPECT_EQ(madeStates, 1);
    // Without a sign-in screen yet, the router still has a page to show.
    fake->set(false, false);
    // No sign-in screen was shown before, yet the key ends in 1, because the sign-out itself
    // raises the generation.
    EXPECT_EQ(app.router()->currentKey(), QStringLiteral("login_1"));
    ASSERT_NE(app.router()->currentScreen(), nullptr);
}

}  // namespace
