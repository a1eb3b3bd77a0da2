// The sign-in screen: validators, remembered credentials, the sign-in and its
// two banner messages, the expired-subscription dialog and the account page,
// and leaving the program.

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/components/koru_vpn_logo.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/account/reset_password_screen.h"
#include "app/screens/account/signup_screen.h"
#include "tests/ui/account_fixture.h"

namespace {

// Tests search the log and the preferences for this text, so it must not be one that could turn up
// there by chance.
const char* kPassword = "s3cret-Pass";

// `extra` lands inside the `user` object, right after user_id, so it must begin with a comma:
// `,"subscriptionExpired":true` gives `user` a second member. The closing `}}` ends `user` and
// then the reply.
QByteArray loginReply(const char* extra = "") {
    return QByteArray(R"({"access_token":"at_1","refresh_token":"rt_1","user":{"user_id":"u@koru.test")") + extra +
           "}}";
}

}  // namespace

// ---- Validators -------------------------------------------------------------------------------

TEST(LoginValidators, EmailPatternIsAnchoredAtTheStartOnly) {
    struct Case {
        const char* value;
        const char* error;  // nullptr: passes
    };
    const Case cases[] = {
        {"user.name-1@mail.example.com", nullptr},
        {"user@koru.test extra words", nullptr},  // text after a matching prefix
        {"   user@koru.test  ", nullptr},         // surrounding spaces are trimmed
        {"a@bb.cc.d", nullptr},                   // earlier labels satisfy the pattern
        {"a@b.c", "Please enter a valid email"},  // one character after the only dot
        {"user@localhost", "Please enter a valid email"},
        {" x user@koru.test", "Please enter a valid email"},  // the start is anchored
        {"", "Please enter your email"},
        {"   ", "Please enter your email"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto error = NativeLoginScreen::_validateEmail(QString::fromUtf8(c.value));
        // The streamed text is evaluated only when the expectation fails, which is when `error`
        // holds a value, so dereferencing it there is valid.
        if (c.error)
            EXPECT_EQ(error.value_or(QString()).toStdString(), c.error);
        else
            EXPECT_FALSE(error.has_value()) << error->toStdString();
    }
    EXPECT_EQ(NativeLoginScreen::_validatePassword(QString())->toStdString(), "Please enter your password");
    // Passwords are not trimmed: one space counts as entered, whereas an address of three spaces
    // counts as missing.
    EXPECT_FALSE(NativeLoginScreen::_validatePassword(QStringLiteral(" ")).has_value());
}

// A text needs a recognised mark to count as wrong credentials; one without such a mark falls
// through to the network banner. That is why a general "Please try again later." and a lower-case
// "http 401" both end there, while "INVALID" and "Bad Credentials" do not.
TEST(LoginValidators, FailureTextsMapToTheTwoBanners) {
    const std::string wrong = NativeLoginScreen::kWrongCredentials;
    const std::string network = NativeLoginScreen::kNetworkTrouble;
    const std::pair<const char*, std::string> cases[] = {
        {"Exception: HTTP 401", wrong},
        {"Exception: HTTP 403 Forbidden", wrong},
        {"Exception: INVALID request payload", wrong},  // any case, even if not an authentication failure
        {"Exception: 비밀번호가 틀렸습니다", wrong},
        {"Bad Credentials", wrong},
        {"TimeoutException: no response head within the limit (timed out)", network},
        {"Exception: Please try again later.", network},
        {"http 401", network},  // the status test is case-sensitive
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(NativeLoginScreen::_loginFailureMessage(QString::fromUtf8(text)).toStdString(), expected);
    }
}

// The value inside `user` is looked at before the top-level one, and null counts as absent. So
// false inside `user` beats true outside it, but null inside lets the outer true decide. With no
// value in either place the account is not expired, and a string such as "yes" throws instead of
// being read as a boolean.
TEST(LoginValidators, FirstPresentExpiryValueDecides) {
    using J = nlohmann::ordered_json;
    EXPECT_TRUE(NativeLoginScreen::_isSubscriptionExpired(J::parse(R"({"user":{"subscriptionExpired":true}})")));
    EXPECT_FALSE(NativeLoginScreen::_isSubscriptionExpired(
        J::parse(R"({"user":{"subscription_expired":false},"subscription_expired":true})")));
    EXPECT_TRUE(NativeLoginScreen::_isSubscriptionExpired(
        J::parse(R"({"user":{"subscription_expired":null},"subscription_expired":true})")));
    EXPECT_FALSE(NativeLoginScreen::_isSubscriptionExpired(J::parse(R"({"user":null})")));
    EXPECT_THROW(NativeLoginScreen::_isSubscriptionExpired(J::parse(R"({"user":{"subscription_expired":"yes"}})")),
                 std::exception);
}

// ---- Scripted service ---------------------------------------------------------------------------

class LoginScreenTest : public FakeAccountTest {
protected:
    NativeLoginScreen* open() {
        screen = win.put(new NativeLoginScreen(context()));
        // Lets the screen finish loading stored credentials, so that they cannot overwrite what a
        // test types afterwards.
        run();
        return screen;
    }
    void signIn(const QString& email, const QString& password, bool save) {
        typeInto(screen->emailField()->lineEdit(), email);
        typeInto(screen->passwordField()->lineEdit(), password);
        // click() toggles, so the box is clicked only when it differs from `save`; restored
        // credentials may already have ticked it.
        if (screen->saveCheckBox()->isChecked() != save) screen->saveCheckBox()->click();
        // Returns with the request still pending, so a test can look at the loading state before
        // run() brings the reply.
        screen->signInButton()->click();
    }

    // Set by open(), which must therefore come before signIn(). The window owns the screen.
    NativeLoginScreen* screen = nullptr;
};

TEST_F(LoginScreenTest, ShowsTheFormWithAccessibleLabels) {
    open();
    EXPECT_EQ(screen->emailField()->lineEdit()->accessibleName(), "Email");
    EXPECT_EQ(screen->passwordField()->lineEdit()->accessibleName(), "Password");
    EXPECT_EQ(screen->passwordField()->lineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(screen->saveCheckBox()->accessibleName(), "Save Email / Password (Auto Login)");
    EXPECT_EQ(screen->signInButton()->accessibleName(), "Sign In");
    EXPECT_EQ(screen->resetPasswordButton()->text(), "비밀번호 재설정");
    EXPECT_EQ(screen->signupButton()->text(), "회원가입");
    EXPECT_EQ(screen->closeButton()->accessibleName(), "Close");
    EXPECT_FALSE(screen->errorBanner()->isVisible());
    auto* logo = screen->findChild<KoruVpnLogo*>();
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->logoSize(), 100);
    EXPECT_EQ(logo->speed(), LogoSpeed::slow);
    bool footer = false, caption = false;
    for (auto* l : screen->findChildren<QLabel*>()) {
        // `|=` keeps a hit from an earlier label when later ones do not match, so the position of
        // the labels does not matter.
        footer |= l->text() == "Thank you for using KORUvpn." && l->accessibleName() == l->text();
        caption |= l->text() == settings.productWebSite;
    }
    EXPECT_TRUE(footer);
    EXPECT_TRUE(caption);
    saveScreenshot(win.window.get(), QStringLiteral("account_login"));
}

TEST_F(LoginScreenTest, RestoresSavedCredentialsOnlyWithAnAddress) {
    // The stores are filled before open(), because the screen reads them while it opens.
    prefs.setBool("save_credentials", true);
    prefs.setString("saved_username", "kept@koru.test");
    secure.items["saved_password"] = kPassword;
    open();
    EXPECT_TRUE(screen->saveCheckBox()->isChecked());
    EXPECT_EQ(screen->emailField()->text(), "kept@koru.test");
    EXPECT_EQ(screen->passwordField()->text(), kPassword);

    // The flag without an address leaves the form empty.
    win.layout->removeWidget(screen);
    // Deleted by hand, so that a second screen can load from the changed stores in the same
    // window; open() then replaces the pointer.
    delete screen;
    // The flag and the password stay stored. Only the address is emptied, so the unticked box
    // below shows that the address decides.
    prefs.setString("saved_username", "");
    open();
    // Without this check, an empty form could also mean that loading had not finished.
    EXPECT_TRUE(screen->credentialsLoaded());
    EXPECT_FALSE(screen->saveCheckBox()->isChecked());
    EXPECT_TRUE(screen->emailField()->text().isEmpty());
    EXPECT_TRUE(screen->passwordField()->text().isEmpty());
}

TEST_F(LoginScreenTest, ValidationFailuresSendNothing) {
    open();
    signIn(QStringLiteral("user@localhost"), QString(), false);
    run();
    // Both fields report after a single click, so a bad address does not hide the missing
    // password.
    EXPECT_EQ(screen->emailField()->errorText(), "Please enter a valid email");
    EXPECT_EQ(screen->passwordField()->errorText(), "Please enter your password");
    EXPECT_TRUE(http.sent.empty());
    EXPECT_FALSE(screen->isLoading());
}

TEST_F(LoginScreenTest, SendsTheTrimmedAddressAndThePasswordAsTyped) {
    reply("/api/auth/mlogin", loginReply());
    open();
    signIn(QStringLiteral("  user@koru.test extra  "), QStringLiteral(" "), false);
    // Checked before run(): the click itself must switch to loading, or a quick second click could
    // send the request twice.
    EXPECT_TRUE(screen->isLoading());
    EXPECT_FALSE(screen->signInButton()->isEnabled());
    run();
    const auto body = lastBody("/api/auth/mlogin");
    EXPECT_EQ(body["user_id"], "user@koru.test extra");
    EXPECT_EQ(body["password"], " ");
    ASSERT_EQ(session.loginJsons.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(session.loginJsons[0])["access_token"], "at_1");
    EXPECT_EQ(session.newAccountLogins, std::vector<bool>{false}) << "a sign-in keeps the expiry refusal";
    // The screen waits to be replaced by the routing.
    EXPECT_TRUE(screen->isLoading());
}

TEST_F(LoginScreenTest, SavingStoresThePasswordOnlyInTheSecureStore) {
    reply("/api/auth/mlogin", loginReply());
    open();
    signIn(QStringLiteral(" user@koru.test "), QString::fromUtf8(kPassword), true);
    run();
    EXPECT_EQ(prefs.getBool("save_credentials"), true);
    EXPECT_EQ(prefs.getString("saved_username"), "user@koru.test");
    EXPECT_EQ(secure.items.value("saved_password"), kPassword);
    ASSERT_EQ(session.saveCalls.size(), 1u);
    // The session holder gets the trimmed address, the same one that went into the preferences.
    EXPECT_EQ(session.saveCalls[0], std::make_pair(QStringLiteral("user@koru.test"), QString::fromUtf8(kPassword)));
    // Goes through the whole preference map, so a password stored under some other key would be
    // found too.
    for (auto it = prefs.values.begin(); it != prefs.values.end(); ++it)
        EXPECT_FALSE(it.value().toString().contains(kPassword)) << it.key().toStdString();
    for (const QString& line : log) EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
}

TEST_F(LoginScreenTest, ASecureStoreThatRefusesThePasswordDoesNotRefuseTheSignIn) {
    secure.refusesWrites = true;
    reply("/api/auth/mlogin", loginReply());
    open();
    signIn(QStringLiteral("user@koru.test"), QString::fromUtf8(kPassword), true);
    run();
    ASSERT_EQ(session.loginJsons.size(), 1u) << "the session is handed over";
    EXPECT_EQ(session.saveCalls.size(), 1u) << "the holder tries to remember and reports";
    // Failing to remember the password is not a failed sign-in, so no banner appears.
    EXPECT_FALSE(screen->errorMessage().has_value());
}

TEST_F(LoginScreenTest, ExpiredAccountGetsTheDialogAndNoSessionWhileUntickingForgets) {
    // An older account is stored first, so that the removal checked below has something to remove.
    prefs.setBool("save_credentials", true);
    prefs.setString("saved_username", "old@koru.test");
    secure.items["saved_password"] = "old";
    reply("/api/auth/mlogin", loginReply(R"(,"subscriptionExpired":true)"));
    open();
    ASSERT_TRUE(screen->saveCheckBox()->isChecked());
    signIn(QStringLiteral("user@koru.test"), QString::fromUtf8(kPassword), false);
    run();

    // The reply carries a token, yet no session is handed over. The credentials themselves were
    // accepted, so the unticked box still takes effect and the old address and password are
    // forgotten.
    EXPECT_TRUE(session.loginJsons.empty());
    EXPECT_FALSE(screen->isLoading());
    EXPECT_EQ(prefs.getBool("save_credentials"), false);
    EXPECT_FALSE(prefs.contains("saved_username"));
    EXPECT_FALSE(secure.items.contains("saved_password"));

    QDialog* dialog = screen->expiredDialog();
    // The test gets here while the dialog is open, so the dialog must be modal without a nested
    // exec() loop, which would have kept run() from returning.
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    QStringList texts;
    for (auto* l : dialog->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains("Subscription Expired"));
    EXPECT_TRUE(
        texts.contains("Your subscription has ended.\n\nTo continue using KORUvpn, please extend your subscription."));
    saveScreenshot(dialog, QStringLiteral("account_login_expired_dialog"));

    // Escape does not close it; "Close" does, and nothing is opened.
    QTest::keyClick(dialog, Qt::Key_Escape);
    // A QDialog closes on Escape by default, so staying open is behaviour that the screen has to
    // add.
    EXPECT_TRUE(dialog->isVisible());
    dialog->findChild<QPushButton*>("closeDialogButton")->click();
    // Gives the screen a turn to let go of the closed dialog before the pointer is checked.
    run();
    EXPECT_EQ(screen->expiredDialog(), nullptr);
    EXPECT_TRUE(session.opened.empty());
}

TEST_F(LoginScreenTest, ExtendOpensTheAccountPageOrShowsItsAddress) {
    open();
    // One screen serves both rounds, so the second also shows that a new sign-in works after the
    // dialog of the first has been dealt with.
    for (bool canOpen : {true, false}) {
        SCOPED_TRACE(canOpen);
        session.canOpen = canOpen;
        // The recorder still holds the address from the first round, which would break the empty()
        // check in the second.
        session.opened.clear();
        reply("/api/auth/mlogin", loginReply(R"(,"subscription_expired":true)"));
        signIn(QStringLiteral("user@koru.test"), QString::fromUtf8(kPassword), false);
        run();
        ASSERT_NE(screen->expiredDialog(), nullptr);
        screen->expiredDialog()->findChild<QPushButton*>("extendSubscriptionButton")->click();
        run();
        // The account web host from loopback() followed by the subscription path; the message bar
        // must quote the same address that the browser would have received.
        const QString address = QStringLiteral("https://127.0.0.1:18444/me/subscription");
        if (canOpen) {
            ASSERT_EQ(session.opened.size(), 1u);
            EXPECT_EQ(session.opened[0].toString(), address);
            EXPECT_EQ(MessageBar::current(screen), nullptr);
        } else {
            EXPECT_TRUE(session.opened.empty());
            MessageBar* bar = MessageBar::current(screen);
            ASSERT_NE(bar, nullptr);
            EXPECT_EQ(bar->text(), "Cannot open browser. URL: " + address);
            saveScreenshot(win.window.get(), QStringLiteral("account_login_browser_bar"));
            // The bar disappears on virtual time, so these 5 s cost no real waiting.
            run(5s);
            EXPECT_EQ(MessageBar::current(screen), nullptr);
        }
    }
}

TEST_F(LoginScreenTest, RefusalAndTimeOutGiveTheTwoBanners) {
    open();
    reply("/api/auth/mlogin", R"({"detail":"Invalid user ID or password"})", 401);
    signIn(QStringLiteral("user@koru.test"), QString::fromUtf8(kPassword), false);
    run();
    EXPECT_EQ(screen->errorMessage(), QString::fromUtf8(NativeLoginScreen::kWrongCredentials));
    EXPECT_TRUE(screen->errorBanner()->isVisible());
    EXPECT_EQ(screen->errorBanner()->accessibleName(), QString::fromUtf8(NativeLoginScreen::kWrongCredentials));
    // The password survives a refusal, and so the second click below can submit the same form
    // without typing it again.
    EXPECT_EQ(screen->passwordField()->text(), kPassword);
    saveScreenshot(win.window.get(), QStringLiteral("account_login_banner"));

    // A service that never answers: two attempts, then the network message.
    http.handler = [](const HttpRequest&) {
        FakeHttpReply r;
        // A hanging reply never completes, so only the time limit of the service can end the
        // attempt.
        r.hang = true;
        return r;
    };
    screen->signInButton()->click();
    EXPECT_FALSE(screen->errorMessage().has_value());  // a new attempt clears the banner
    // Long enough in virtual time for both attempts to run into their limit.
    run(40s);
    // One refused request from the first part plus the two attempts that timed out make three.
    EXPECT_EQ(http.sentTo("/api/auth/mlogin").size(), 3u);
    EXPECT_EQ(screen->errorMessage(), QString::fromUtf8(NativeLoginScreen::kNetworkTrouble));
    EXPECT_FALSE(screen->isLoading());

    screen->errorBannerClose()->click();
    EXPECT_FALSE(screen->errorMessage().has_value());
    EXPECT_FALSE(screen->errorBanner()->isVisible());
}

TEST_F(LoginScreenTest, ResponseWithoutTokenBringsTheFormBack) {
    reply("/api/auth/mlogin", R"({"user":{"user_id":"u"}})");
    open();
    signIn(QStringLiteral("user@koru.test"), QString::fromUtf8(kPassword), false);
    run();
    // The JSON is handed over even without a token: the screen leaves that judgement to the
    // session holder. The holder finds neither `access_token` nor `token` and sets an error, which
    // the screen shows in its banner after it stops loading.
    ASSERT_EQ(session.loginJsons.size(), 1u);
    EXPECT_FALSE(screen->isLoading());
    EXPECT_EQ(screen->errorMessage(), "Login failed: No token received");
}

TEST_F(LoginScreenTest, EnterSubmitsAndCloseEndsTheProgram) {
    reply("/api/auth/mlogin", loginReply());
    open();
    typeInto(screen->emailField()->lineEdit(), QStringLiteral("user@koru.test"));
    typeInto(screen->passwordField()->lineEdit(), QString::fromUtf8(kPassword));
    // Return in the password field has to submit the form by itself; the button is not touched
    // here.
    QTest::keyClick(screen->passwordField()->lineEdit(), Qt::Key_Return);
    run();
    EXPECT_EQ(session.loginJsons.size(), 1u);

    screen->closeButton()->click();
    QCloseEvent close;
    // The event goes to the window and not to the screen, so the screen has to watch its window to
    // turn it into an exit request.
    QCoreApplication::sendEvent(win.window.get(), &close);
    // The close button and the window event each ask once for exit status 0, hence two entries.
    EXPECT_EQ(session.exits, (std::vector<int>{0, 0}));
    EXPECT_TRUE(win.window->isVisible());
}

TEST_F(LoginScreenTest, PushesSignupAndResetOverTheScreen) {
    open();
    screen->signupButton()->click();
    // No run() in between: the page is pushed by the click itself, before virtual time moves.
    ASSERT_EQ(win.navigator()->depth(), 1);
    EXPECT_NE(qobject_cast<SignupScreen*>(win.navigator()->top()), nullptr);
    EXPECT_TRUE(win.navigator()->top()->isVisible());
    // Going back first empties the navigator, so the page found on top afterwards can only come
    // from the second click.
    win.navigator()->top()->findChild<QToolButton*>("backButton")->click();
    EXPECT_EQ(win.navigator()->depth(), 0);
    screen->resetPasswordButton()->click();
    EXPECT_NE(qobject_cast<ResetPasswordScreen*>(win.navigator()->top()), nullptr);
}

// ---- Sandbox service over TLS -------------------------------------------------------------------------

class LoginSandboxTest : public SandboxAccountTest {};

// One screen goes through a refusal, an expired account and a success in turn, so each step also
// shows that the outcome before it left the form usable.
TEST_F(LoginSandboxTest, SignsInRefusesWrongPasswordAndStopsAnExpiredAccount) {
    auto* screen = win.put(new NativeLoginScreen(context()));
    // Only starts the sign-in. The answer comes over the network in real time, so each call is
    // followed by a waitUntil().
    auto attempt = [&](const char* email, const char* password) {
        typeInto(screen->emailField()->lineEdit(), QString::fromUtf8(email));
        typeInto(screen->passwordField()->lineEdit(), QString::fromUtf8(password));
        screen->signInButton()->click();
    };

    attempt("alice@koruvpn.test", "wrong-pass");
    // The click has already set the loading state, so this wait cannot end before the request has
    // begun.
    ASSERT_TRUE(waitUntil([&] { return !screen->isLoading(); }));
    EXPECT_EQ(screen->errorMessage(), QString::fromUtf8(NativeLoginScreen::kWrongCredentials));

    // bob has no subscription: the service marks him expired.
    attempt("bob@koruvpn.test", "bob-pass-2");
    ASSERT_TRUE(waitUntil([&] { return screen->expiredDialog() != nullptr; }));
    EXPECT_TRUE(session.loginJsons.empty());
    // Closes the modal dialog, so that it no longer stands in front of the form for the next
    // attempt.
    screen->expiredDialog()->reject();

    attempt("alice@koruvpn.test", "alice-pass-1");
    // Waits on the recorder and not on isLoading(), because the screen keeps loading after a
    // success until the routing replaces it; waiting for that flag would run into the limit.
    ASSERT_TRUE(waitUntil([&] { return !session.loginJsons.empty(); }));
    const auto login = nlohmann::json::parse(session.loginJsons[0]);
    EXPECT_EQ(login["user"]["email"], "alice@koruvpn.test");
    EXPECT_FALSE(login["access_token"].get<std::string>().empty());
    // The log has been collected since SetUp, so this covers what the service wrote during the
    // whole test and not just the last reply.
    for (const QString& line : log) EXPECT_FALSE(line.contains("alice-pass-1")) << line.toStdString();
}
