// The session against a hostile or failing world: replies that carry secrets
// into the parser's error text, a secure store that refuses writes, and
// work of the session that lands after sign-out.

#include <QtGlobal>

#include "tests/sim/vpn_provider_fixture.h"

namespace {

// What reached the console while an instance lives.
class ConsoleCapture {
public:
    // Empties the shared text left by an earlier instance, then installs the handler and keeps the
    // one it replaces. Qt takes a plain function pointer here, so the lambda can capture nothing
    // and has to write into the static text.
    ConsoleCapture() {
        captured().clear();
        _previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& m) { captured() += m + QLatin1Char('\n'); });
    }
    // Puts the earlier handler back even when a failed ASSERT leaves the test early, because
    // leaving the scope still runs this destructor.
    ~ConsoleCapture() { qInstallMessageHandler(_previous); }
    // A function-local static, so the text outlives the instance and stays readable until the next
    // ConsoleCapture clears it.
    static QString& captured() {
        static QString text;
        return text;
    }

private:
    QtMessageHandler _previous = nullptr;
};

class SessionSafety : public ProviderTest {
protected:
    // Reads the log from disk, separately from the lines the fixture collects. A file that cannot
    // be opened reads as an empty string.
    QString debugLogFile() const {
        QFile f(vpn->_logFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

TEST_F(SessionSafety, NoExcerptOfAMalformedReplyReachesAnErrorTheLogOrTheConsole) {
    vpn->_options.console = true;
    // Created before signIn so that whatever the sign-in prints is captured too.
    ConsoleCapture console;
    signIn();
    // Secret-looking values cut off or followed by garbage, on every endpoint.
    const std::vector<QByteArray> bodies{
        R"({"token":"SECRETTOKENabc123","refresh_token":"SECRETREFRESHxyz)",
        R"({"access_token":"SECRETTOKENabc123" "refresh_token":"SECRETREFRESHxyz"})",
        R"({"wg_config":{"peer_private_key":"PRIVATEKEYqwerty0987)",
        R"([{"id":"kr-1","host":"SECRETTOKENabc123.test"},)",
    };
    const QString paths[] = {"/api/auth/mlogin",
                             "/api/auth/refresh",
                             "/api/auth/me",
                             "/api/service/servers",
                             "/api/service/server-connect-info",
                             "/api/billing/plans",
                             "/api/support/inquiries"};
    for (const QByteArray& body : bodies) {
        // Each endpoint is asked by a direct API call and may be asked again through the provider,
        // so one copy of the body per path would not be enough.
        for (const QString& path : paths)
            for (int i = 0; i < 6; ++i) http.queue(path, FakeHttpReply::json(body));
        std::vector<QString> errors;
        // Works for a task of any result type: the result is dropped and only a thrown error is
        // kept, as text. The inner lambda takes the task and the output pointer as parameters,
        // because a coroutine keeps its parameters in its own frame but not the captures of its
        // lambda.
        auto collect = [&](auto task) {
            auto run = [](decltype(task) t, std::vector<QString>* out) -> async::Task<> {
                try {
                    co_await std::move(t);
                } catch (...) {
                    out->push_back(WebApiService::errorText(std::current_exception()));
                }
            };
            EXPECT_TRUE(finish(run(std::move(task), &errors)));
        };
        collect(api->directLogin("ana@example.test", "pw-1"));
        collect(api->refreshAuthToken("ref-1"));
        collect(api->getUserInfo("acc-1"));
        collect(api->getServerList("acc-1"));
        collect(api->getServerConnectInfo("acc-1", "kr-1"));
        collect(api->getSubscriptionPlans("acc-1", "en"));
        collect(api->getInquiryList("acc-1"));
        // And through the state holder, which logs what fails.
        EXPECT_TRUE(finish(provider->debugDirectLogin("ana@example.test", "pw-1")));
        EXPECT_TRUE(finish(provider->_tryRefreshToken()));
        EXPECT_TRUE(finish(provider->refreshUserInfo()));
        EXPECT_TRUE(finish(provider->refreshServerList(false)));
        EXPECT_TRUE(finish(provider->connectVpn(), 5min));
        settle();
        // Without this the loop below would pass on an empty list, having checked nothing.
        EXPECT_FALSE(errors.empty());
        for (const QString& e : errors) {
            // Only the two parsing error kinds count, so a call that failed for another reason,
            // such as the connection, does not pass as a malformed reply.
            EXPECT_TRUE(e.startsWith("FormatException: ") || e.startsWith("TypeError: ")) << e.toStdString();
            EXPECT_FALSE(e.contains("SECRET") || e.contains("PRIVATEKEY")) << e.toStdString();
        }
        // Drops the unused copies, which could otherwise answer requests of the next round in
        // place of its own body.
        http.queued.clear();
    }
    EXPECT_TRUE(loggedStartingWith("⚠️ Failed to fetch config: FormatException: ")) << dump().toStdString();
    for (const QString& where : {dump(), debugLogFile(), ConsoleCapture::captured()}) {
        EXPECT_FALSE(where.contains("SECRET")) << where.toStdString();
        EXPECT_FALSE(where.contains("PRIVATEKEY")) << where.toStdString();
    }
}

TEST_F(SessionSafety, RefusingSecureStoreAtSignInKeepsTheSessionForThisRun) {
    secure.refusesWrites = true;
    make(false);
    ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QString::fromStdString(loginReply().dump()))));
    EXPECT_TRUE(provider->isLoggedIn());
    EXPECT_EQ(provider->errorMessage(), std::nullopt);
    EXPECT_TRUE(provider->hasTokenRefreshTimer());
    // Exactly one line for the whole sign-in; a line for each refused write would fail here.
    EXPECT_EQ(loggedCount("⚠️ Secure store refused the session tokens — signed in for this run only"), 1);
    EXPECT_TRUE(secure.items.isEmpty());

    ASSERT_TRUE(finish(provider->setSaveCredentials("ana@example.test", "pw-1")));
    EXPECT_EQ(provider->credentialsSaveError(),
              std::optional<QString>("Your login details could not be saved on this computer."));
    // With the password refused, the choice itself is undone: the provider and the stored
    // preference both say false, and no user name is left behind without its password.
    EXPECT_FALSE(provider->saveCredentials());
    EXPECT_EQ(prefs.getBool("save_credentials"), std::optional<bool>(false));
    EXPECT_FALSE(prefs.contains("saved_username"));
    EXPECT_TRUE(logged("⚠️ Secure store refused the password — credentials not remembered"));

    // The store still refuses writes here, so this connect has to work from the session held in
    // memory.
    ASSERT_TRUE(finish(provider->connectVpn(), 5min));
    EXPECT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();

    // A store that takes writes again clears the report.
    secure.refusesWrites = false;
    ASSERT_TRUE(finish(provider->setSaveCredentials("ana@example.test", "pw-1")));
    EXPECT_EQ(provider->credentialsSaveError(), std::nullopt);
    EXPECT_TRUE(provider->saveCredentials());
}

TEST_F(SessionSafety, NothingOfTheSessionComesBackAfterSignOut) {
    secure.delay = 200ms;
    signIn();
    // A renewal whose answer and writes land after the sign-out.
    http.queue("/api/auth/refresh", [] {
        auto r = FakeHttpReply::json(R"({"access_token":"acc-9","refresh_token":"ref-9"})");
        r.delay = 300ms;
        return r;
    }());
    (void)provider->_tryRefreshToken();
    (void)provider->refreshUserInfo();
    (void)provider->refreshServerList(false);
    // The sign-out starts 100 ms after the renewal was started, while the renewal's answer needs
    // at least 300 ms, so the answer can only arrive once the sign-out has begun.
    scheduler.advance(100ms);
    ASSERT_TRUE(finish(provider->logout()));
    // Gives the late answers and slow store operations time to land; checks made right after
    // logout could pass before a late write restored a token.
    settle(1min);
    EXPECT_FALSE(provider->isLoggedIn());
    EXPECT_EQ(provider->accessToken(), std::nullopt);
    EXPECT_FALSE(provider->user());
    EXPECT_TRUE(provider->servers().isEmpty());
    for (const char* key : {"auth_token", "refresh_token", "cached_vpn_config"})
        EXPECT_FALSE(secure.items.contains(key)) << key;
    EXPECT_FALSE(loggedStartingWith("🔑 Token refresh successful"));
}

// Connect pressed while a sign-out lets go of the session (the host's
// "disconnect", then the store's removals): from the first moment the press
// is refused, so no tunnel outlives the session and nothing reads its token
// after the sign-out cleared it.
class ConnectDuringSignOut : public SessionSafety, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectDuringSignOut, IsRefusedAndLeavesNoTunnel) {
    host.delay = 3ms;
    secure.delay = 2ms;
    signIn();
    provider->_f.isFirstConnectAfterLogin = false;
    // Removes the sign-in's lines, so the refusal looked for below can only come from what
    // follows.
    clearLog();
    (void)provider->logout();
    scheduler.advance(std::chrono::milliseconds(GetParam()));
    // Had the sign-out already ended, connect would meet a signed-out provider and the case would
    // say nothing about a press during it.
    ASSERT_TRUE(provider->isLoggedIn()) << "the press must fall inside the sign-out";
    EXPECT_TRUE(provider->isSigningOut());
    (void)provider->connectVpn();
    settle(2min);
    EXPECT_TRUE(logged(QStringLiteral("⚠️ Signing out — ignoring connect"))) << dump().toStdString();
    EXPECT_EQ(host.count("connect"), 0) << dump().toStdString();
    EXPECT_FALSE(host.state.up);
    EXPECT_EQ(vpn->state(), VpnState::disconnected);
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
    EXPECT_FALSE(provider->isLoggedIn());
    // This flag must fall again, since connect is refused while a sign-out is running and a later
    // session could not connect.
    EXPECT_FALSE(provider->isSigningOut());
    EXPECT_FALSE(provider->isConnectInProgress());
}

// With the host taking 3 ms, presses at 0, 1 and 2 ms fall in its "disconnect" and the later ones
// in the store's removals, which take 2 ms each. The value becomes part of the test name, for
// example "4ms".
INSTANTIATE_TEST_SUITE_P(PressedAt, ConnectDuringSignOut, ::testing::Values(0, 1, 2, 4, 6, 7, 8, 10),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
