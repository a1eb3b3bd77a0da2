// The sign-up page: the code step with its resend cooldown, the password
// rules, and the completed sign-up that signs in and opens the subscription
// screen.

#include <unistd.h>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "app/screens/account/signup_screen.h"
#include "tests/ui/account_fixture.h"

namespace {

// Each path is used both to set a stubbed reply and to look up what was sent there, so the two
// uses cannot drift apart.
const QString kSendPath = QStringLiteral("/api/auth/signup-code");
const QString kVerifyPath = QStringLiteral("/api/auth/verify-code");

}  // namespace

TEST(SignupRules, CooldownTextAndPasswordRules) {
    // Minutes and seconds are each padded to two digits: 61 is one minute and one second, 01:01,
    // and 9 stays below a minute, 00:09.
    EXPECT_EQ(EmailCodeScreen::_formatCooldown(300), "05:00");
    EXPECT_EQ(EmailCodeScreen::_formatCooldown(61), "01:01");
    EXPECT_EQ(EmailCodeScreen::_formatCooldown(9), "00:09");

    struct Case {
        const char* password;
        const char* error;  // nullptr: passes
    };
    // The rules apply in order: empty, then length, then the mix of letters and digits. The Hangul
    // case has twelve characters and digits, so it gets past the length rule and fails for want of
    // an ASCII letter. The last case reaches eight characters through its six spaces.
    const Case cases[] = {
        {"", "비밀번호를 입력해 주세요."},
        {"abc1234", "비밀번호는 8자 이상이어야 합니다."},     // seven characters
        {"abcdefgh", "영문과 숫자를 모두 포함해야 합니다."},  // eight letters, no digit
        {"12345678", "영문과 숫자를 모두 포함해야 합니다."},
        {"비밀번호비밀번호1234", "영문과 숫자를 모두 포함해야 합니다."},  // Hangul letters are not ASCII letters
        {"abcd1234", nullptr},
        {"  a1    ", nullptr},  // taken as typed, spaces count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // The literals are decoded as UTF-8 so that the length rule counts characters; a Hangul
        // syllable takes three bytes.
        const auto error = EmailCodeScreen::_validatePassword(QString::fromUtf8(c.password));
        // A missing error is turned into an empty string, so a password that wrongly passes fails
        // the comparison instead of reading an empty optional.
        if (c.error)
            EXPECT_EQ(error.value_or(QString()).toStdString(), c.error);
        else
            EXPECT_FALSE(error.has_value()) << error->toStdString();
    }
    // An empty confirmation also differs from the password, yet it gets its own message, so the
    // empty check has to come before the comparison.
    EXPECT_EQ(EmailCodeScreen::_validateConfirmation("", "abcd1234")->toStdString(), "비밀번호를 다시 입력해 주세요.");
    EXPECT_EQ(EmailCodeScreen::_validateConfirmation("abcd1235", "abcd1234")->toStdString(),
              "비밀번호가 일치하지 않습니다.");
    EXPECT_FALSE(EmailCodeScreen::_validateConfirmation("abcd1234", "abcd1234").has_value());
}

// A test calls open() first, since it sets the pointer that sendCode() and sendLabel() use. The
// pointer is not cleared when the page goes away, so neither helper may be called after the page
// has been left.
class SignupScreenTest : public FakeAccountTest {
protected:
    SignupScreen* open() {
        win.put(new QWidget);  // the screen it is pushed over
        screen = new SignupScreen(context());
        win.navigator()->push(screen);
        run();
        return screen;
    }
    // This types and clicks but does not run the scheduler. The caller does that, which lets a
    // test look at the page while the request is still under way.
    void sendCode(const QString& email) {
        typeInto(screen->emailField()->lineEdit(), email);
        screen->sendButton()->click();
    }
    QString sendLabel() const { return screen->sendButton()->text(); }

    SignupScreen* screen = nullptr;
};

// Scheduler time adds up over the run() calls, so the expected labels depend on their order and
// lengths. Changing one duration shifts each label after it.
TEST_F(SignupScreenTest, ResendCooldownCountsDownFromFiveMinutes) {
    reply(kSendPath, R"({"success":true})");
    open();
    EXPECT_EQ(sendLabel(), "인증요청");
    EXPECT_EQ(screen->sendButton()->height(), 42);
    EXPECT_FALSE(screen->codeField()->lineEdit()->isEnabled());
    EXPECT_FALSE(screen->verifyButton()->isEnabled());

    // The blanks around the address are deliberate: the request checked below must carry it
    // trimmed.
    sendCode(QStringLiteral(" new@koru.test "));
    // This has to be checked before run(), as the sending box belongs to the time between the
    // click and the reply.
    EXPECT_TRUE(screen->sendingBox()->isVisible());
    // Ten milliseconds let the reply arrive but are less than one tick, so the label still shows
    // the full time.
    run(10ms);
    EXPECT_EQ(lastBody(kSendPath)["email"], "new@koru.test");
    EXPECT_EQ(sendLabel(), "재전송 05:00");
    EXPECT_EQ(screen->sendButton()->accessibleName(), "재전송 05:00");
    EXPECT_FALSE(screen->sendButton()->isEnabled());
    EXPECT_TRUE(screen->codeField()->lineEdit()->isEnabled());
    ASSERT_NE(MessageBar::current(screen), nullptr);
    EXPECT_EQ(MessageBar::current(screen)->text(), "인증코드가 이메일로 전송되었습니다.");
    saveScreenshot(win.window.get(), QStringLiteral("account_signup_code_sent"));

    run(1s);
    EXPECT_EQ(sendLabel(), "재전송 04:59");
    run(3s);
    EXPECT_EQ(MessageBar::current(screen), nullptr);  // the bar stays 3 s
    // With the 1 s and 3 s before it this makes 299 of the 300 seconds, so one second is left and
    // the button is still locked.
    run(295s);
    EXPECT_EQ(sendLabel(), "재전송 00:01");
    EXPECT_FALSE(screen->sendButton()->isEnabled());
    run(1s);
    EXPECT_EQ(screen->cooldown(), 0);
    // The label has three forms: the first request, the running countdown, and this resend wording
    // once a code has been sent and the countdown is over.
    EXPECT_EQ(sendLabel(), "인증코드 재전송");
    EXPECT_TRUE(screen->sendButton()->isEnabled());
    EXPECT_FALSE(screen->hasCooldownTimer());

    // A resend starts the full countdown again.
    reply(kSendPath, R"({"success":true})");
    screen->sendButton()->click();
    run(10ms);
    EXPECT_EQ(sendLabel(), "재전송 05:00");
    EXPECT_EQ(http.sentTo(kSendPath).size(), 2u);

    // Leaving the page stops the timer.
    const auto before = sched.pendingCount();
    screen->findChild<QToolButton*>("backButton")->click();
    // The page is destroyed by a deferred delete, which needs its posted event handled. Without
    // this flush its timer could still be counted below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(win.navigator()->depth(), 0);
    EXPECT_LT(sched.pendingCount(), before);
    run(2s);  // nothing ticks into a page that is gone
}

TEST_F(SignupScreenTest, InputErrorsStayLocalAndRefusalsShowTheServerText) {
    open();
    sendCode(QStringLiteral("user@koru"));
    run();
    EXPECT_EQ(screen->emailError(), "올바른 이메일 주소를 입력해 주세요.");
    EXPECT_EQ(screen->emailField()->errorText(), "올바른 이메일 주소를 입력해 주세요.");
    EXPECT_TRUE(http.sent.empty());
    // Typing clears the message.
    QTest::keyClicks(screen->emailField()->lineEdit(), QStringLiteral(".test"));
    EXPECT_FALSE(screen->emailError().has_value());

    reply(kSendPath, R"({"detail":"Email already registered"})", 400);
    screen->sendButton()->click();
    run();
    EXPECT_EQ(screen->emailError(), "Email already registered");
    EXPECT_FALSE(screen->codeSent());
    // A refused send must not start the cooldown, so the user can correct the address and try
    // again at once.
    EXPECT_EQ(screen->cooldown(), 0);
    EXPECT_EQ(sendLabel(), "인증요청");

    reply(kSendPath, R"({"success":true})");
    screen->sendButton()->click();
    run();
    ASSERT_TRUE(screen->codeSent());

    // A three-character code is refused without a request; four are sent.
    typeInto(screen->codeField()->lineEdit(), QStringLiteral(" 123 "));
    // The field holds five characters, but the blanks around the code do not count, which leaves
    // three, one below the minimum.
    screen->verifyButton()->click();
    run();
    EXPECT_EQ(screen->codeError(), "인증코드를 입력해 주세요.");
    EXPECT_TRUE(screen->codeErrorLabel()->isVisible());
    EXPECT_TRUE(http.sentTo(kVerifyPath).empty());

    reply(kVerifyPath, R"({"detail":"Invalid or expired verification code"})", 400);
    typeInto(screen->codeField()->lineEdit(), QStringLiteral("1234"));
    // Return in the code field has to do the same as the verify button, and the request body below
    // proves that it was sent.
    QTest::keyClick(screen->codeField()->lineEdit(), Qt::Key_Return);
    run();
    EXPECT_EQ(lastBody(kVerifyPath)["code"], "1234");
    EXPECT_EQ(screen->codeError(), "Invalid or expired verification code");
    EXPECT_EQ(screen->step(), 1);
    saveScreenshot(win.window.get(), QStringLiteral("account_signup_code_error"));

    // A technical failure text is not shown as it is.
    reply(kVerifyPath, R"({"detail":"Traceback (most recent call last): File \"app.py\", line 12"})", 400);
    // The code 1234 is still in the field. The refusal before this one was shown word for word,
    // while this text looks like a Python traceback and is replaced by a general message.
    screen->verifyButton()->click();
    run();
    EXPECT_EQ(screen->codeError(), "Please try again later.");
}

TEST_F(SignupScreenTest, VerifiedAddressIsLockedAndPasswordRulesRunOnSubmit) {
    reply(kSendPath, R"({"success":true})");
    // The reset test gets success here and sign-up gets verified; the page has to take this form
    // as a pass too.
    reply(kVerifyPath, R"({"verified":true})");
    open();
    sendCode(QStringLiteral("new@koru.test"));
    run();
    typeInto(screen->codeField()->lineEdit(), QStringLiteral("123456"));
    screen->verifyButton()->click();
    run();
    ASSERT_EQ(screen->step(), 2);
    EXPECT_FALSE(screen->emailField()->lineEdit()->isEnabled());
    EXPECT_FALSE(screen->sendButton()->isEnabled());
    // Three dots are joined by two lines. On step 2 the first two dots and the line between them
    // are filled, and the rest waits for completion.
    auto dots = screen->stepDots();
    ASSERT_EQ(dots.size(), 3);
    EXPECT_TRUE(dots[0]->property("filled").toBool());
    EXPECT_TRUE(dots[1]->property("filled").toBool());
    EXPECT_FALSE(dots[2]->property("filled").toBool());
    EXPECT_TRUE(screen->stepLines()[0]->property("filled").toBool());
    EXPECT_FALSE(screen->stepLines()[1]->property("filled").toBool());

    // Eight letters satisfy the length rule, so the missing digit is what stops the submit before
    // a request is made.
    typeInto(screen->passwordField()->lineEdit(), QStringLiteral("abcdefgh"));
    typeInto(screen->confirmationField()->lineEdit(), QStringLiteral("abcdefgh"));
    screen->submitButton()->click();
    run();
    EXPECT_EQ(screen->passwordField()->errorText(), "영문과 숫자를 모두 포함해야 합니다.");
    EXPECT_TRUE(http.sentTo("/api/auth/register").empty());
    EXPECT_TRUE(screen->passwordField()->isObscured());
    screen->passwordField()->obscureToggle()->click();
    EXPECT_FALSE(screen->passwordField()->isObscured());
    EXPECT_TRUE(screen->confirmationField()->isObscured());  // each field has its own toggle
    // The password is hidden again so that the screenshot shows the field in its normal state.
    screen->passwordField()->obscureToggle()->click();
    saveScreenshot(win.window.get(), QStringLiteral("account_signup_step2"));

    // Registered, but the sign-in after it fails: the message shows and the
    // page stays.
    reply("/api/auth/register", R"({"id":17})");
    reply("/api/auth/mlogin", R"({"detail":"Service temporarily unavailable"})", 503);
    typeInto(screen->passwordField()->lineEdit(), QStringLiteral("abcd1234"));
    typeInto(screen->confirmationField()->lineEdit(), QStringLiteral("abcd1234"));
    screen->submitButton()->click();
    // The flag is set within the click itself, so it can be seen before the scheduler delivers any
    // reply.
    EXPECT_TRUE(screen->isSubmitting());
    run(30s);
    EXPECT_FALSE(screen->isSubmitting());
    ASSERT_TRUE(screen->formError().has_value());
    EXPECT_TRUE(screen->formErrorBox()->isVisible());
    EXPECT_EQ(screen->formErrorBox()->message(), *screen->formError());
    // The account exists by now, but a failed sign-in must not hand anything to the session.
    EXPECT_TRUE(session.loginJsons.empty());
    EXPECT_EQ(win.navigator()->top(), screen);
    const auto body = lastBody("/api/auth/register");
    EXPECT_EQ(body["email"], "new@koru.test");
    EXPECT_EQ(body["password"], "abcd1234");
}

// ---- Sandbox service over TLS ---------------------------------------------------------------

class SignupSandboxTest : public SandboxAccountTest {};

TEST_F(SignupSandboxTest, CompletedSignupSignsInAndOpensTheSubscriptionScreen) {
    // The process id gives each run its own address, so an account left by an earlier run is not
    // in the way.
    const QString email = QStringLiteral("new-%1@koruvpn.test").arg(getpid());
    win.put(new QWidget);
    auto* screen = new SignupScreen(context());
    win.navigator()->push(screen);

    typeInto(screen->emailField()->lineEdit(), email);
    screen->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->codeSent() && !screen->isSending(); }));
    const QString code = sandbox->lastCode(email, QStringLiteral("signup"));
    ASSERT_FALSE(code.isEmpty());
    typeInto(screen->codeField()->lineEdit(), code);
    screen->verifyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->step() == 2; }));

    typeInto(screen->passwordField()->lineEdit(), QStringLiteral("newpass123"));
    typeInto(screen->confirmationField()->lineEdit(), QStringLiteral("newpass123"));
    // The guarded pointer is taken while the page is alive. It turns null when the page is
    // deleted, which the raw pointer could not show.
    QPointer<SignupScreen> page = screen;
    screen->submitButton()->click();
    // This one wait covers the whole chain behind the click: registering, signing in, handing the
    // login to the session and making the next screen.
    ASSERT_TRUE(waitUntil([&] { return session.subscriptionScreensMade == 1; }));

    ASSERT_EQ(session.loginJsons.size(), 1u);
    EXPECT_EQ(session.newAccountLogins, std::vector<bool>{true}) << "taken over as a new account";
    const auto login = nlohmann::json::parse(session.loginJsons[0]);
    EXPECT_EQ(login["user"]["email"], email.toStdString());
    EXPECT_FALSE(login["access_token"].get<std::string>().empty());
    // The subscription screen took the sign-up page's place.
    ASSERT_EQ(win.navigator()->depth(), 1);
    EXPECT_EQ(win.navigator()->top()->objectName(), "subscriptionScreen");
    // The replaced page is deleted through a posted event, so that event is handled before the
    // pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull());
    for (const QString& line : log) EXPECT_FALSE(line.contains("newpass123")) << line.toStdString();
}
