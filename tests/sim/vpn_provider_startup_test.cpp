// Start-up of the state holder: the fast path, the full path, the 20-s
// splash limit, and what start-up reads and moves.

#include "tests/sim/vpn_provider_fixture.h"

namespace {

// What a listener saw at one notification, with the simulated time, so that a test can check the
// whole course of start-up and not just its end.
struct Seen {
    bool initializing;
    bool loggedIn;
    async::Duration at;
};

class Startup : public ProviderTest {
protected:
    std::vector<Seen> seen;
    VpnProvider::Subscription watch;

    // The listener is added right after construction, before the scheduler moves, so it sees the
    // notifications of all the scheduled start-up work. A test must fill the preferences, the
    // stores and the host answers before calling this.
    void start() {
        make(true);
        watch = provider->addListener([this] {
            seen.push_back({provider->isInitializing(), provider->isLoggedIn(), scheduler.elapsed()});
        });
    }
    // When the splash ended (the first notification with isInitializing false).
    std::optional<async::Duration> splashEnd() const {
        // The entries are in order of arrival, so the first match is the moment the splash ended.
        // No match means it is still showing.
        for (const Seen& s : seen)
            if (!s.initializing) return s.at;
        return std::nullopt;
    }
};

TEST_F(Startup, FastSignInKeepsTheSplashUntilTheBackgroundStageEnds) {
    rememberCredentials();
    start();
    // The 1 ms step stops the clock close to the moment the splash ends; the 60 s only bound a
    // start-up that never finishes.
    scheduler.advanceUntil([&] { return !provider->isInitializing(); }, 60s, 1ms);

    ASSERT_TRUE(splashEnd().has_value());
    // Below 20 s, so start-up itself ended the splash and not the time limit.
    EXPECT_LT(*splashEnd(), 20s);
    EXPECT_TRUE(provider->isLoggedIn());
    // The sign-in screen never had its turn: signed in before the splash went.
    for (const Seen& s : seen) EXPECT_TRUE(s.initializing || s.loggedIn);
    expectInOrder({"⚡ Auto-login saved — attempting login before full init", "✅ Auto-login successful",
                   "✅ Fast auto-login OK — finishing full init before showing main screen",
                   "🧹 Startup: cleaning up any leftover tunnel...", "✅ Startup: network fully restored",
                   "📋 Server list already loaded from login — skipping initial fetch",
                   "✅ Background init complete — app ready", "✅ VpnProvider._initInternal() fast path done",
                   "✅ VpnProvider._init() done, isLoggedIn=true",
                   "🖼️  Splash screen closing — main screen will now appear"});
    EXPECT_FALSE(logged("✓ Startup VPN cleanup complete"));  // the full path did not run
    EXPECT_TRUE(provider->hasServerUpdateTimer());
    EXPECT_TRUE(provider->hasTokenRefreshTimer());
    EXPECT_EQ(secure.items.value("auth_token"), QString("acc-1"));
}

TEST_F(Startup, ExpiredSubscriptionSkipsTheFastSignInAndRunsTheFullPath) {
    rememberCredentials();
    loginExtra = {{"subscription_expired", true}};
    start();
    scheduler.advanceUntil([&] { return !provider->isInitializing(); }, 60s, 1ms);

    EXPECT_FALSE(provider->isLoggedIn());
    expectInOrder({"⚠️ Auto-login skipped: subscription expired",
                   "⚠️ Fast auto-login failed — proceeding with full init", "✓ Startup VPN cleanup complete",
                   "🔍 Checking network state at app startup...", "✓ Network OK at startup",
                   "✅ VpnProvider._initInternal() done", "✅ VpnProvider._init() done, isLoggedIn=false"});
    // Only one sign-in: the final attempt is for installations without the fast path.
    EXPECT_EQ(http.sentTo("/api/auth/mlogin").size(), 1u);
    EXPECT_TRUE(provider->hasServerUpdateTimer());
    EXPECT_FALSE(provider->autoConnect());  // "auto_connect" absent
}

TEST_F(Startup, WithoutNetworkTheSplashEndsAtTwentySecondsWhateverTheRepairsDo) {
    setInternet(false);
    // The repair never answers, so each attempt can end only through the provider's own time
    // limit.
    host.answers["repairNetwork"] = FakeHost::Answer::never();
    start();
    // Stops one millisecond before the limit: the splash is still up at 19,999 ms and gone at
    // 20,000 ms.
    scheduler.advance(19999ms);
    EXPECT_TRUE(provider->isInitializing());
    scheduler.advance(1ms);
    EXPECT_FALSE(provider->isInitializing());
    // The listener was told at exactly 20 s, so the end is announced and not only visible to
    // someone who asks.
    EXPECT_EQ(splashEnd(), std::optional<async::Duration>(20s));
    EXPECT_TRUE(logged("⚠️ Init timeout (20s) — forcing splash screen end"));
    expectInOrder({"⚠️ Network down on startup — running repairNetwork first", "⚠️ repairNetwork timed out"});

    // Start-up goes on behind the sign-in screen, and the splash never returns.
    scheduler.advance(60s);
    expectInOrder({"⚠️ Network not working at startup — running repairNetwork (WFP/routing cleanup)",
                   "⚠️ repairNetwork timed out at startup", "   After repair: network still not working",
                   "✅ VpnProvider._initInternal() done"});
    // This line belongs to a start-up that ends within the limit; after a forced end it must not
    // follow late.
    EXPECT_FALSE(logged("✅ VpnProvider._init() done, isLoggedIn=false"));
    for (const Seen& s : seen) {
        // The bound includes 20 s itself, because the notification that ends the splash carries
        // that time.
        if (s.at >= 20s) {
            EXPECT_FALSE(s.initializing);
        }
    }
    // Lets go of the repair calls held without an answer, now that the checks are done.
    host.releaseHeld();
}

// A slow store and a slow service: the watchdog ends the splash at 20 s and
// the user acts while start-up still runs. With the automatic sign-in still
// waiting, the user signs in on the sign-in screen; with it done, the user
// is on the main screen while the rest of start-up waits on the store.
// Either way the user then connects, and what is left of start-up must
// undo nothing of it: no second catalogue, no leftover-tunnel clean-up under
// the user's own tunnel.
class LateStartup : public Startup, public ::testing::WithParamInterface<bool> {};

TEST_P(LateStartup, LeavesTheUsersOwnSignInAndTunnelAlone) {
    const bool autoSignInWaits = GetParam();
    rememberCredentials();
    if (autoSignInWaits) {
        secure.delay = 3s;
        for (int i = 0; i < 6; ++i) {
            FakeHttpReply slow;
            slow.hang = true;
            http.queue("/api/auth/mlogin", slow);
        }
    } else {
        secure.delay = 5s;
    }
    start();
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !provider->isInitializing(); }, 21s, 1ms));
    EXPECT_TRUE(logged("⚠️ Init timeout (20s) — forcing splash screen end"));
    ASSERT_EQ(provider->isLoggedIn(), !autoSignInWaits) << dump().toStdString();
    if (autoSignInWaits) {
        loginRefused = true;  // when it finally gets an answer
        ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QString::fromStdString(loginReply().dump()))));
    }
    ASSERT_FALSE(logged("🧹 Startup: cleaning up any leftover tunnel..."));
    ASSERT_TRUE(finish(provider->connectVpn()));
    ASSERT_EQ(vpn->state(), VpnState::connected) << dump().toStdString();
    const int stops = host.count("disconnect");
    const QStringList servers = [&] {
        QStringList ids;
        for (const VpnServer& server : provider->servers()) ids << server.id;
        return ids;
    }();

    settle(3min);
    EXPECT_EQ(host.count("disconnect"), stops) << dump().toStdString();
    EXPECT_TRUE(host.state.up);
    EXPECT_EQ(vpn->state(), VpnState::connected);
    EXPECT_EQ(provider->vpnState(), VpnState::connected);
    EXPECT_TRUE(provider->isLoggedIn());
    EXPECT_FALSE(logged("🧹 Startup: cleaning up any leftover tunnel..."));
    EXPECT_EQ(logged("✅ Fast auto-login OK — finishing full init before showing main screen"), !autoSignInWaits);
    QStringList after;
    for (const VpnServer& server : provider->servers()) after << server.id;
    EXPECT_EQ(after, servers);
}

INSTANTIATE_TEST_SUITE_P(AutomaticSignIn, LateStartup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "StillWaiting" : "Done");
                         });

TEST_F(Startup, ReadsStoredSettingsAndMovesOldSecretsOutOfThePreferences) {
    prefs.setString("language_code", "ja");
    prefs.setBool("save_selected_server", true);
    prefs.setBool("auto_connect", true);
    prefs.setString("auth_token", "old-token");
    prefs.setString("saved_password", "old-pw");
    prefs.setString("refresh_token", "old-refresh");
    // The refresh token is in both places with different values, while the other two secrets are
    // only in the preferences. This separates moving a secret from overwriting a newer one.
    secure.items["refresh_token"] = "newer-refresh";
    start();
    scheduler.advance(30s);

    EXPECT_EQ(provider->languageCode(), QString("ja"));
    EXPECT_TRUE(provider->saveSelectedServer());
    EXPECT_TRUE(provider->autoConnect());
    EXPECT_EQ(secure.items.value("auth_token"), QString("old-token"));
    EXPECT_EQ(secure.items.value("saved_password"), QString("old-pw"));
    EXPECT_EQ(secure.items.value("refresh_token"), QString("newer-refresh"));  // the secure copy wins
    // The old copy is removed in either case, also for the refresh token, whose value was not
    // taken over.
    for (const char* key : {"auth_token", "saved_password", "refresh_token", "cached_vpn_config"})
        EXPECT_FALSE(prefs.contains(key)) << key;
    EXPECT_TRUE(logged("   saved auth_token present: true"));
    // The password is read after the move, so the same start-up already has it.
    EXPECT_EQ(provider->savedPassword(), QString("old-pw"));
}

TEST_F(Startup, AFailingSecretStoreKeepsOldSecretsWhereTheyAreAndStartUpGoesOn) {
    prefs.setString("auth_token", "old-token");
    // The store fails before start-up tries the move, so the copy in the preferences is the only
    // one and has to stay.
    secure.failing = true;
    start();
    scheduler.advance(30s);
    EXPECT_TRUE(prefs.contains("auth_token"));
    EXPECT_FALSE(provider->isInitializing());
    // The token left in the preferences is not used in place of the store: start-up reports none.
    EXPECT_TRUE(logged("   saved auth_token present: false"));
    EXPECT_TRUE(logged("✅ VpnProvider._initInternal() done"));
}

TEST_F(Startup, DamagedCachedConfigurationIsLoggedAndIgnored) {
    secure.items["cached_vpn_config"] = "{not json";
    start();
    scheduler.advance(30s);
    EXPECT_FALSE(provider->vpnConfig().has_value());
    EXPECT_TRUE(
        logged("⚠️ Failed to load cached VPN config: Exception: the cached configuration is not valid JSON"));
}

TEST_F(Startup, EmptyStoredLanguageCountsAsAbsent) {
    // The key is present but holds no language, so the choice falls to the locale: ko_KR gives
    // "ko".
    prefs.setString("language_code", "");
    locale = QStringLiteral("ko_KR");
    start();
    scheduler.advance(1s);
    EXPECT_EQ(provider->languageCode(), QString("ko"));
    EXPECT_TRUE(logged("   language: ko"));
}

}  // namespace
