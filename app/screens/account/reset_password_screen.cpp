/*
 * Fills in the password reset's wording, web calls and last step for the two-step form that
 * EmailCodeScreen provides. The overrides _requestCode and _requestVerification pass the address
 * and code to the web service, and _submit starts _submitNewPassword. That coroutine stores the
 * password and, only on success, waits for _showCompletionDialog, whose button closes the screen.
 * The screen can be destroyed during a wait, so both coroutines hold a QPointer to it and test
 * that before touching members again.
 */
#include "app/screens/account/reset_password_screen.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/services/web_api_service.h"

namespace {

EmailCodeScreen::Texts resetTexts() {
    EmailCodeScreen::Texts t;
    t.title = QStringLiteral("비밀번호 재설정");
    t.step1Heading = QStringLiteral("비밀번호 재설정");
    t.step1Line = QStringLiteral("가입하신 이메일 주소로 인증코드를 보내드립니다.");
    t.verifyLabel = QStringLiteral("다음");
    t.sendControlHeight = 48;
    t.step2Heading = QStringLiteral("새 비밀번호");
    t.step2Line = QStringLiteral("새로 사용하실 비밀번호를 입력해 주세요.");
    t.passwordLabel = QStringLiteral("새 비밀번호");
    t.confirmationLabel = QStringLiteral("새 비밀번호 확인");
    t.submitLabel = QStringLiteral("비밀번호 변경");
    t.showVerifiedEmail = false;
    return t;
}

// Escape would close the dialog; only its button does.
class NoEscapeDialog : public QDialog {
public:
    using QDialog::QDialog;

protected:
    // Swallowing the key here keeps QDialog from rejecting the dialog. Other keys still reach the
    // base class, so its usual keyboard handling stays.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) return;
        QDialog::keyPressEvent(event);
    }
};

}  // namespace

ResetPasswordScreen::ResetPasswordScreen(AccountScreenContext context, QWidget* parent)
    : EmailCodeScreen(std::move(context), resetTexts(), parent) {
    setObjectName(QStringLiteral("resetPasswordScreen"));
    _build();
    _redraw();
}

// Not a coroutine itself: it hands on the service's task, so nothing here touches the screen once
// the call has returned. _requestVerification works the same way.
async::Task<bool> ResetPasswordScreen::_requestCode(QString email) {
    return _ctx.api->resetPasswordSendCode(std::move(email));
}

async::Task<bool> ResetPasswordScreen::_requestVerification(QString email, QString code) {
    return _ctx.api->resetPasswordVerifyCode(std::move(email), std::move(code));
}

// _submit drops the returned task, so a failed request is caught in here and shown through
// _formError. The _submitting test comes first, which makes a second press during a running
// request do nothing.
async::Task<> ResetPasswordScreen::_submitNewPassword() {
    if (_submitting) co_return;
    if (!_validateForm()) co_return;
    QPointer<ResetPasswordScreen> self = this;
    _formError.reset();
    _submitting = true;
    _redraw();
    // Both fields are read before the wait, so later edits cannot change what is sent. The address
    // is trimmed, but the password is not: spaces in it count.
    const QString email = emailField()->text().trimmed();
    const QString password = passwordField()->text();
    // Lets the dialog open after the try block, when the busy state has already been cleared and
    // drawn.
    bool done = false;
    try {
        co_await _ctx.api->resetPasswordSetNew(email, password);
        done = true;
    } catch (...) {
        if (self) _formError = _safeErrorMessage(std::current_exception());
    }
    if (!self) co_return;
    _submitting = false;
    _redraw();
    if (done) co_await _showCompletionDialog();
}

async::Task<> ResetPasswordScreen::_showCompletionDialog() {
    QPointer<ResetPasswordScreen> self = this;
    // These flags give the window a title bar without asking for a close button, in line with the
    // ignored Escape key.
    auto* dialog = new NoEscapeDialog(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setObjectName(QStringLiteral("passwordChangedDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(QStringLiteral("비밀번호 변경 완료"));
    dialog->setAccessibleName(QStringLiteral("비밀번호 변경 완료"));
    dialog->setStyleSheet(QStringLiteral("QDialog { background: #FFFFFF; } QLabel { color: #1F2937; }"));
    dialog->setMinimumWidth(300);
    auto* v = new QVBoxLayout(dialog);
    v->setContentsMargins(24, 24, 24, 16);
    v->setSpacing(14);
    auto* titleRow = new QHBoxLayout;
    auto* icon = new QLabel(dialog);
    icon->setPixmap(authIcon(AuthIcon::checkCircle, QColor::fromRgba(kAuthSuccess), 26).pixmap(26, 26));
    auto* title = new QLabel(QStringLiteral("비밀번호 변경 완료"), dialog);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    title->setAccessibleName(title->text());
    setAccessibleRole(title, QAccessible::Heading);
    titleRow->addWidget(icon);
    titleRow->addSpacing(6);
    titleRow->addWidget(title, 1);
    v->addLayout(titleRow);
    const QString body = QStringLiteral("비밀번호가 성공적으로 변경되었습니다.\n새 비밀번호로 로그인해 주세요.");
    auto* content = new QLabel(body, dialog);
    content->setWordWrap(true);
    content->setStyleSheet(QStringLiteral("font-size: 14px;"));
    content->setAccessibleName(body);
    v->addWidget(content);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = buildStyledButton(QStringLiteral("확인"), kTextButtonStyle, dialog);
    ok->setObjectName(QStringLiteral("confirmButton"));
    row->addWidget(ok);
    v->addLayout(row);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);

    // Two signals can end the wait. finished carries the button's result; destroyed covers a
    // dialog deleted together with its parent screen, which would otherwise leave this coroutine
    // waiting for good. After a normal finish, WA_DeleteOnClose makes destroyed fire as well, so
    // the first result has to stand.
    async::Completion<int> finished;
    QObject::connect(dialog, &QDialog::finished, dialog, [finished](int r) mutable { finished.complete(r); });
    QObject::connect(dialog, &QObject::destroyed, [finished]() mutable { finished.complete(QDialog::Rejected); });
    _completionDialog = dialog;
    dialog->open();
    const int result = co_await finished;
    if (!self) co_return;
    if (result == QDialog::Accepted) _close();
}
