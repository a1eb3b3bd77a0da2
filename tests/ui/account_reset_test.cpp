// The password-reset page: the code step, the local password rules, and the
// completed reset that returns to the sign-in screen as it was.

#include <unistd.h>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/screens/account/native_login_screen.h"
#include "app/screens/account/reset_password_screen.h"
#include "tests/ui/account_fixture.h"

class ResetScreenTest : public FakeAccountTest {};

// One page object is driven through both steps, so each block starts from the state the block
// before it left. The stubbed replies are set just before the click that uses them, and moving a
// block changes which answer the page gets.
TEST_F(ResetScreenTest, WrongCodeKeepsStepOneAndShortPasswordSendsNothing) {
    win.put(new QWidget);
    auto* screen = new ResetPasswordScreen(context());
    win.navigator()->push(screen);
    run();
    EXPECT_EQ(screen->sendButton()->text(), "인증요청");
    EXPECT_EQ(screen->verifyButton()->label(), "다음");
    EXPECT_EQ(screen->sendButton()->height(), 48);

    reply("/api/auth/reset-password/send-code", R"({"success":true})");
    typeInto(screen->emailField()->lineEdit(), QStringLiteral("alice@koru.test"));
    screen->sendButton()->click();
    run();
    // The full cooldown of 300 seconds shows as 05:00, so no whole second may have ticked away by
    // this point.
    EXPECT_EQ(screen->sendButton()->text(), "재전송 05:00");

    reply("/api/auth/reset-password/verify-code", R"({"detail":"Invalid or expired verification code"})", 400);
    typeInto(screen->codeField()->lineEdit(), QStringLiteral("000000"));
    screen->verifyButton()->click();
    run();
    EXPECT_EQ(screen->codeError(), "Invalid or expired verification code");
    EXPECT_EQ(screen->step(), 1);

    // The typed code is left as it was and just the reply differs, so the move to step 2 depends
    // on the service's answer and not on the input.
    reply("/api/auth/reset-password/verify-code", R"({"success":true})");
    screen->verifyButton()->click();
    run();
    ASSERT_EQ(screen->step(), 2);
    // The code was confirmed for this address. An edit now would pair the new password with an
    // address that was not verified.
    EXPECT_FALSE(screen->emailField()->lineEdit()->isEnabled());

    // Letters and digits are both there, but seven characters are one short of the minimum of
    // eight, so the length rule is what refuses it.
    typeInto(screen->passwordField()->lineEdit(), QStringLiteral("abc1234"));
    typeInto(screen->confirmationField()->lineEdit(), QStringLiteral("abc1234"));
    screen->submitButton()->click();
    run();
    EXPECT_EQ(screen->passwordField()->errorText(), "비밀번호는 8자 이상이어야 합니다.");
    EXPECT_TRUE(http.sentTo("/api/auth/reset-password/confirm").empty());

    // A refused new password leaves the page on step 2 with the reason.
    reply("/api/auth/reset-password/confirm", R"({"success":false,"message":"Verification required"})");
    // Eight characters with letters and digits pass the local rules, so this time the request goes
    // out and the refusal comes from success:false in the body.
    typeInto(screen->passwordField()->lineEdit(), QStringLiteral("abcd1234"));
    typeInto(screen->confirmationField()->lineEdit(), QStringLiteral("abcd1234"));
    screen->submitButton()->click();
    run();
    EXPECT_EQ(screen->formError(), "Verification required");
    EXPECT_EQ(screen->step(), 2);
    EXPECT_EQ(screen->completionDialog(), nullptr);
    const auto body = lastBody("/api/auth/reset-password/confirm");
    EXPECT_EQ(body["email"], "alice@koru.test");
    EXPECT_EQ(body["new_password"], "abcd1234");
    EXPECT_FALSE(body.contains("code"));
    saveScreenshot(win.window.get(), QStringLiteral("account_reset_step2_error"));
}

class ResetSandboxTest : public SandboxAccountTest {};

// Three addresses keep the checks apart: the account whose password changes, typed@ in the sign-in
// field and kept@ in the stored settings. If the reset wrote into the form or the stored
// credentials, a check at the end would see the wrong value.
TEST_F(ResetSandboxTest, CompletedResetReturnsToTheSignInScreenAsItWas) {
    // An account of its own, so the shared fixture's passwords stay.
    const QString email = QStringLiteral("reset-%1@koruvpn.test").arg(getpid());
    auto signupCode = awaitTask(api->signupSendCode(email));
    ASSERT_TRUE(signupCode) << WebApiService::errorText(signupCode.error).toStdString();
    ASSERT_TRUE(awaitTask(api->signupVerifyCode(email, sandbox->lastCode(email, QStringLiteral("signup")))));
    ASSERT_TRUE(awaitTask(api->signupComplete(email, QStringLiteral("oldpass123"))));

    // The stored values must be in place before the sign-in screen is made, because it loads them
    // by itself.
    prefs.setBool("save_credentials", true);
    prefs.setString("saved_username", "kept@koruvpn.test");
    secure.items["saved_password"] = "kept-pass-1";
    auto* login = win.put(new NativeLoginScreen(context()));
    // Loading takes a while. Typing before it ends could let the stored username land on top of
    // the typed one.
    ASSERT_TRUE(waitUntil([&] { return login->credentialsLoaded(); }));
    typeInto(login->emailField()->lineEdit(), QStringLiteral("typed@koruvpn.test"));
    login->resetPasswordButton()->click();
    auto* screen = qobject_cast<ResetPasswordScreen*>(win.navigator()->top());
    ASSERT_NE(screen, nullptr);
    saveScreenshot(win.window.get(), QStringLiteral("account_reset"));

    typeInto(screen->emailField()->lineEdit(), email);
    screen->sendButton()->click();
    // Both conditions are needed: a code has to exist before it is read from the sandbox, and the
    // request has to be over before the next button is pressed.
    ASSERT_TRUE(waitUntil([&] { return screen->codeSent() && !screen->isSending(); }));
    typeInto(screen->codeField()->lineEdit(), sandbox->lastCode(email, QStringLiteral("reset")));
    screen->verifyButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->step() == 2; }));
    typeInto(screen->passwordField()->lineEdit(), QStringLiteral("newpass456"));
    typeInto(screen->confirmationField()->lineEdit(), QStringLiteral("newpass456"));
    screen->submitButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screen->completionDialog() != nullptr; }));

    QDialog* dialog = screen->completionDialog();
    EXPECT_TRUE(dialog->isModal());
    QStringList texts;
    for (auto* l : dialog->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains("비밀번호 변경 완료"));
    EXPECT_TRUE(texts.contains("비밀번호가 성공적으로 변경되었습니다.\n새 비밀번호로 로그인해 주세요."));
    saveScreenshot(dialog, QStringLiteral("account_reset_done_dialog"));
    // Escape rejects a plain QDialog. This one has to stay open until its confirm button is
    // pressed.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    dialog->findChild<QPushButton*>("confirmButton")->click();

    // Depth counts the pushed pages and not the screen put underneath, so 0 means the sign-in
    // screen is on top again.
    ASSERT_TRUE(waitUntil([&] { return win.navigator()->depth() == 0; }));
    EXPECT_TRUE(login->isVisible());
    // The typed address beside the loaded password shows that the same screen came back. One built
    // anew would have loaded kept@ here.
    EXPECT_EQ(login->emailField()->text(), "typed@koruvpn.test");
    EXPECT_EQ(login->passwordField()->text(), "kept-pass-1");
    EXPECT_TRUE(login->saveCheckBox()->isChecked());
    EXPECT_EQ(prefs.getString("saved_username"), "kept@koruvpn.test");
    EXPECT_EQ(secure.items.value("saved_password"), "kept-pass-1");

    // The service took the new password.
    auto relogin = awaitTask(api->directLogin(email, QStringLiteral("newpass456")));
    EXPECT_TRUE(relogin) << WebApiService::errorText(relogin.error).toStdString();
}
