// Session and account state: sign-in variants, the selection made at
// sign-in, renewal, sign-out, account patches, language and the cached
// configuration's freshness.

#include "tests/sim/vpn_provider_fixture.h"

namespace {

class Session : public ProviderTest {
protected:
    // Builds the provider without its start-up run, so each test begins signed out and sets by
    // hand what start-up would have read.
    void SetUp() override {
        ProviderTest::SetUp();
        make(false);
    }
    // Hands the reply over as text, the form handleWebLoginSuccess() takes, and waits for the
    // sign-in to end. A refused sign-in also ends normally, so callers check isLoggedIn() or
    // errorMessage() themselves.
    void login(const Json& reply) {
        ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QString::fromStdString(reply.dump()))));
    }
};

TEST_F(Session, SignInVariants) {
    struct Case {
        const char* name;
        Json reply;
        bool signedIn;
        std::optional<QString> error;
        QString token;
    };
    const Json user = {{"user_id", "ana@example.test"}};
    const Json expired = {{"user_id", "ana@example.test"}, {"subscription_expired", true}};
    // The second case fixes the order of the two keys: a "token" that is present decides even when
    // empty, so "acc-9" in access_token is not used and the sign-in fails. Only a missing "token"
    // lets access_token in, as in the first case.
    const std::vector<Case> cases{
        {"access_token without token", {{"access_token", "acc-9"}, {"user", user}}, true, std::nullopt, "acc-9"},
        {"token present but empty", {{"token", ""}, {"access_token", "acc-9"}}, false, "Login failed: No token received", ""},
        {"no token at all", {{"user", user}}, false, "Login failed: No token received", ""},
        {"expired account", {{"token", "acc-1"}, {"user", expired}}, false, "Subscription expired / Renewal needed.", ""},
        {"user is not an object", {{"token", "acc-1"}, {"user", "ana"}}, false, "Login failed. Please try again.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old provider goes before the next is built, so no case inherits its session or its
        // error message.
        provider.reset();
        make(false);
        login(c.reply);
        EXPECT_EQ(provider->isLoggedIn(), c.signedIn);
        EXPECT_EQ(provider->errorMessage(), c.error);
        // The token and the stored values are compared for successful cases only; the empty token
        // in the other rows is a filler.
        if (c.signedIn) {
            EXPECT_EQ(provider->accessToken(), std::optional<QString>(c.token));
            EXPECT_EQ(secure.items.value("auth_token"), c.token);
            EXPECT_EQ(prefs.getString("auth_username"), std::optional<QString>("ana@example.test"));
        }
    }
}

TEST_F(Session, LoginReplyThatIsNotJsonKeepsItsTextOutOfTheLog) {
    // The JSON is cut off inside the token, so a parser's own error text could quote the secret.
    ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QStringLiteral("{\"token\":\"secret-tok"))));
    EXPECT_EQ(provider->errorMessage(), std::optional<QString>("Login failed. Please try again."));
    // The logged reason is a fixed sentence, which is how the reply stays out of it.
    EXPECT_TRUE(logged("✗ Failed to parse login response: Exception: the login response is not valid JSON"));
    for (const QString& m : messages()) EXPECT_FALSE(m.contains("secret-tok")) << m.toStdString();
}

TEST_F(Session, SignInWithoutServerListFetchesTheCatalogue) {
    // Makes loginReply() leave the server list out, which forces the separate catalogue request.
    loginWithServers = false;
    login(loginReply());
    EXPECT_TRUE(logged("📋 No server list in login response, fetching from API..."));
    EXPECT_TRUE(logged("✓ Fetched 2 servers (2 regions)"));
    EXPECT_TRUE(logged("   📍 kr: 1 servers"));
    EXPECT_EQ(provider->servers().size(), 2);
    EXPECT_FALSE(http.sentTo("/api/service/servers").empty());
    EXPECT_FALSE(storage->loadServersNow().servers.isEmpty());  // cached on disk
}

// The remembered id is matched against what the selection offers after sign-in, and the language
// decides when there is no usable choice.
TEST_F(Session, SignInSelectionFollowsTheRememberedIdOrTheLanguage) {
    struct Case {
        const char* name;
        std::optional<QString> saved;
        QString locale;
        QString expected;
    };
    // With ko_KR both "best" and the region of the language are possible results: a remembered
    // "best" turns into "kr", while the remembered server id "us-1" gives "best" and neither
    // "us-1" nor "kr". A remembered region wins over the language, as "kr" does under en_US.
    const std::vector<Case> cases{
        {"remembered best becomes the language's region", "best", "ko_KR", "kr"},
        {"nothing remembered", std::nullopt, "en_US", "us"},
        {"remembered region", "kr", "en_US", "kr"},
        {"remembered server id restores best", "us-1", "ko_KR", "best"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider.reset();
        // The preferences belong to the fixture and outlive the provider, so the id remembered by
        // the previous case has to go.
        prefs.values.clear();
        prefs.setBool("save_selected_server", true);
        if (c.saved) prefs.setString("selected_server_id", *c.saved);
        locale = c.locale;
        make(false);
        // Start-up would read this setting from the preferences; make(false) skips it, so the
        // field is set directly.
        provider->_f.saveSelectedServer = true;
        login(loginReply());
        EXPECT_EQ(provider->selection().id, c.expected);
        EXPECT_EQ(provider->serverCandidates().isEmpty(), false);
    }
}

TEST_F(Session, LogoutKeepsRememberedCredentialsOnlyWhenAskedTo) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "remembered" : "not remembered");
        provider.reset();
        // Both stores outlive the provider; credentials kept by the first pass would otherwise
        // show up in the second.
        prefs.values.clear();
        secure.items.clear();
        make(false);
        signIn();
        if (keep) {
            ASSERT_TRUE(finish(provider->setSaveCredentials("ana@example.test", "pw-1")));
        }
        ASSERT_TRUE(finish(provider->logout()));

        EXPECT_FALSE(provider->isLoggedIn());
        EXPECT_FALSE(provider->accessToken().has_value());
        EXPECT_TRUE(provider->servers().isEmpty());
        EXPECT_FALSE(provider->hasTokenRefreshTimer());
        // The session tokens and the account name go in both passes; only the remembered
        // credentials below depend on the choice.
        EXPECT_FALSE(secure.items.contains("auth_token"));
        EXPECT_FALSE(secure.items.contains("refresh_token"));
        EXPECT_FALSE(prefs.contains("auth_username"));
        EXPECT_EQ(prefs.contains("saved_username"), keep);
        EXPECT_EQ(secure.items.contains("saved_password"), keep);
        // The setting is written in both passes: after a sign-out without remembering it is stored
        // as false, not absent.
        EXPECT_EQ(prefs.getBool("save_credentials"), std::optional<bool>(keep));
        EXPECT_EQ(provider->savedPassword().isEmpty(), !keep);
    }
}

TEST_F(Session, LogoutEndsTheSessionEvenWhenTheSecretStoreRefuses) {
    signIn();
    // Switched on only after the sign-in, so the tokens are stored normally and it is the removal
    // that fails.
    secure.failing = true;
    ASSERT_TRUE(finish(provider->logout()));
    EXPECT_FALSE(provider->isLoggedIn());
    EXPECT_TRUE(loggedStartingWith("⚠️ Secure store remove failed (auth_token): "));
}

TEST_F(Session, UpdateSubscriptionInfoNormalisesItsInputs) {
    signIn();
    struct Case {
        const char* name;
        QString end;
        nlohmann::json trial;
        QString expectedEnd;
        bool expectedTrial;
    };
    // The cases share one user record and build on each other, so their order matters. The second
    // sets the end to 2033-03-03, and the later ones with an empty end expect that date and no
    // longer 2031-01-01. The flag alternates, so each accepted form is seen to change it.
    const std::vector<Case> cases{
        {"empty end keeps the old end, none keeps the flag", "", nullptr, "2031-01-01", false},
        {"text YES", "2033-03-03", "YES", "2033-03-03", true},
        {"integer 0", "", 0, "2033-03-03", false},
        {"integer 1", "", 1, "2033-03-03", true},
        {"true", "", true, "2033-03-03", true},
        {"text no", "", "no", "2033-03-03", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = notifications;
        // The empty second argument stays the same throughout; the end date and the trial flag are
        // what vary.
        provider->updateSubscriptionInfo("Max", "", c.end, c.trial);
        ASSERT_TRUE(provider->user().has_value());
        EXPECT_EQ(provider->user()->endDate, std::optional<QString>(c.expectedEnd));
        EXPECT_EQ(provider->user()->hasUsedFreeTrial, c.expectedTrial);
        EXPECT_EQ(provider->user()->productName, std::optional<QString>("Max"));
        EXPECT_EQ(provider->user()->userId, QString("ana@example.test"));
        // One notification per call, even for the first case, where the end and the flag keep
        // their values.
        EXPECT_EQ(notifications, before + 1);
    }
    EXPECT_TRUE(logged("🔔 Subscription info updated: product=Max, end=2033-03-03"));
}

TEST_F(Session, SystemLanguageFromTheLocaleName) {
    // The part before "-" or "_" counts, in lower case: "PT_br" gives "pt". A code that is not
    // supported, such as "xx" or "C", and a missing name both fall back to "en".
    const std::vector<std::pair<std::optional<QString>, QString>> cases{
        {"pt-BR", "pt"}, {"PT_br", "pt"}, {"zh_CN", "zh"}, {"ko", "ko"}, {"xx_YY", "en"}, {"C", "en"}, {std::nullopt, "en"},
    };
    for (const auto& [name, code] : cases) {
        locale = name;
        EXPECT_EQ(provider->_detectSystemLanguage(), code) << name.value_or("none").toStdString();
    }
    // The size and both ends of the list are fixed here, so adding or reordering languages means
    // changing these lines.
    EXPECT_EQ(supportedLanguages.size(), 22);
    EXPECT_EQ(supportedLanguages.first().code, QString("ko"));
    EXPECT_EQ(supportedLanguages.last().nativeName, QString("Tiếng Việt"));
}

TEST_F(Session, ChangeLanguageWritesAndNotifiesOnlyOnAChange) {
    // The language is already "en", so nothing is written and no listener is called.
    ASSERT_TRUE(finish(provider->changeLanguage("en")));
    EXPECT_EQ(notifications, 0);
    EXPECT_FALSE(prefs.contains("language_code"));
    ASSERT_TRUE(finish(provider->changeLanguage("ja")));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(prefs.getString("language_code"), std::optional<QString>("ja"));
}

TEST_F(Session, CachedConfigurationIsFreshForUnderTenMinutes) {
    signIn();
    provider->_setVpnConfig(VpnConfig::fromJson(Json{{"serverPublicKey", "k"}, {"clientPrivateKey", "p"}, {"serverHost", "203.0.113.5"}}));
    scheduler.advance(1s);  // the store write runs
    ASSERT_TRUE(secure.items.contains("cached_vpn_config"));
    EXPECT_FALSE(prefs.values.value("cached_vpn_config").isValid());  // the key stays out of the preferences
    // The star takes off the optional that finish() adds; what is left is the optional of the read
    // itself, empty when there is no usable configuration.
    const std::optional<VpnConfig> read = *finish(provider->_readCachedVpnConfig());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->serverHost(), QString("203.0.113.5"));
    // The JSON above has no server id, and a missing one reads back as an empty string.
    EXPECT_TRUE(read->serverId().isEmpty());

    // The age is set by moving the stored timestamp back from the simulated clock. Each change is
    // followed by a read, which is what brings the new timestamp into the provider before
    // freshness is asked.
    const qint64 now = scheduler.wallMillis();
    prefs.setInt("cached_vpn_config_ts", now - 599'000);
    (void)finish(provider->_readCachedVpnConfig());
    EXPECT_TRUE(provider->_cachedConfigIsFresh());
    // Ten minutes are 600,000 ms. An age of 599,000 ms is still fresh and exactly 600,000 ms is
    // not, so the limit itself is excluded.
    prefs.setInt("cached_vpn_config_ts", now - 600'000);
    (void)finish(provider->_readCachedVpnConfig());
    EXPECT_FALSE(provider->_cachedConfigIsFresh());
}

TEST_F(Session, TokenRenewalEveryDay) {
    signIn();
    const auto before = http.sentTo("/api/auth/refresh").size();
    // 30 s plus 24 h less 31 s is one second short of a day, so no renewal is due yet; the 2 s
    // further down cross the mark.
    scheduler.advance(24h - 31s);  // signIn() already let 30 s pass
    EXPECT_EQ(http.sentTo("/api/auth/refresh").size(), before);
    scheduler.advance(2s);
    EXPECT_EQ(http.sentTo("/api/auth/refresh").size(), before + 1);
    EXPECT_EQ(provider->accessToken(), std::optional<QString>("acc-2"));
    EXPECT_EQ(provider->refreshToken(), std::optional<QString>("ref-2"));
    EXPECT_EQ(secure.items.value("auth_token"), QString("acc-2"));
    EXPECT_TRUE(logged("🔑 Token refresh successful"));

    // An empty new access token changes nothing.
    refreshAccess.clear();
    // The renewal ends normally and answers false; the tokens of the last good renewal stay in
    // use.
    EXPECT_EQ(finish(provider->_tryRefreshToken()), std::optional<bool>(false));
    EXPECT_EQ(provider->accessToken(), std::optional<QString>("acc-2"));

    // Taken from the fields directly, because a signed-in provider holds a refresh token.
    provider->_f.refreshToken.reset();
    const auto sent = http.sent.size();
    EXPECT_EQ(finish(provider->_tryRefreshToken()), std::optional<bool>(false));
    EXPECT_EQ(http.sent.size(), sent);  // no network call without a refresh token
}

TEST_F(Session, RefreshUserInfoReplacesTheRecordAndKeepsItOnFailure) {
    signIn();
    EXPECT_EQ(finish(provider->refreshUserInfo()), std::optional<bool>(true));
    // The product name now comes from the fresh reply; the same value after the 503 below shows
    // that a failure leaves the record alone.
    EXPECT_EQ(provider->user()->productName, std::optional<QString>("Max"));
    EXPECT_TRUE(logged("🔄 User info refreshed: ana@example.test, product=Max"));
    http.queue("/api/auth/me", FakeHttpReply::json(R"({"detail":"Unavailable"})", 503));
    EXPECT_EQ(finish(provider->refreshUserInfo()), std::optional<bool>(false));
    EXPECT_EQ(provider->user()->productName, std::optional<QString>("Max"));
    EXPECT_TRUE(loggedStartingWith("⚠️ Failed to refresh user info: "));
}

TEST_F(Session, AutoLoginHonoursTheExpiryFlagOfTheRawReply) {
    rememberCredentials();
    // rememberCredentials() fills the stores, but without a start-up run nothing reads them, so
    // the fields are filled by hand.
    provider->_f.saveCredentials = true;
    provider->_f.savedUsername = "ana@example.test";
    provider->_f.savedPassword = "pw-1";
    // The flag is neither true nor false, so the sign-in must fail instead of guessing a meaning
    // for "yes".
    loginExtra = {{"subscription_expired", "yes"}};  // not a truth value
    ASSERT_TRUE(finish(provider->_tryAutoLogin()));
    EXPECT_FALSE(provider->isLoggedIn());
    EXPECT_TRUE(loggedStartingWith("⚠️ Auto-login failed: "));
    // A failed automatic sign-in is only logged; the user asked for nothing and sees no error.
    EXPECT_FALSE(provider->errorMessage().has_value());

    loginExtra = Json::object();
    loginRefused = true;
    ASSERT_TRUE(finish(provider->debugDirectLogin("ana@example.test", "pw-1")));
    // Unlike the automatic attempt above, a direct sign-in that fails does leave a message for the
    // user.
    EXPECT_EQ(provider->errorMessage(),
              std::optional<QString>("Internet connection is not responding. Please check your network and try again."));
    for (const QString& m : messages()) EXPECT_FALSE(m.contains("pw-1")) << m.toStdString();
}

}  // namespace
