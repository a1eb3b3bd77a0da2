#include "app/screens/account/signup_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/services/web_api_service.h"

namespace {

const QString kBlue = QStringLiteral("#0288D1");
const QString kGrey = QStringLiteral("#6B7280");
constexpr int kDotSide = 28;

EmailCodeScreen::Texts signupTexts() {
    EmailCodeScreen::Texts t;
    t.title = QStringLiteral("회원가입");
    t.step1Heading = QStringLiteral("이메일 인증");
    t.step1Line = QStringLiteral("가입에 사용할 이메일 주소를 입력하고 인증코드를 확인해 주세요.");
    t.verifyLabel = QStringLiteral("인증 확인");
    t.sendControlHeight = 42;
    t.step2Heading = QStringLiteral("비밀번호 설정");
    t.step2Line = QStringLiteral("사용하실 비밀번호를 입력해 주세요.");
    t.passwordLabel = QStringLiteral("비밀번호");
    t.confirmationLabel = QStringLiteral("비밀번호 확인");
    t.submitLabel = QStringLiteral("가입하기");
    t.showVerifiedEmail = true;
    return t;
}

}  // namespace

SignupScreen::SignupScreen(AccountScreenContext context, QWidget* parent)
    : EmailCodeScreen(std::move(context), signupTexts(), parent) {
    setObjectName(QStringLiteral("signupScreen"));
    // The indicator has to be made in the constructor body: _stepDot and _stepLine append to _dots
    // and _lines, and those members do not exist until the base constructor has returned.
    _build(_buildStepIndicator());
    _redraw();
}

QWidget* SignupScreen::_buildStepIndicator() {
    auto* w = new QWidget;
    w->setAccessibleName(QStringLiteral("가입 단계"));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 8, 0, 8);
    row->setSpacing(4);
    const QString labels[] = {QStringLiteral("이메일 인증"), QStringLiteral("비밀번호 설정"), QStringLiteral("완료")};
    for (int n = 1; n <= 3; ++n) {
        QWidget* dot = _stepDot(n, labels[n - 1]);
        dot->setParent(w);
        row->addWidget(dot);
        if (n < 3) {
            // The line runs level with the middle of the dots, whatever the
            // labels under them make of the row's height.
            auto* slot = new QWidget(w);
            auto* v = new QVBoxLayout(slot);
            v->setContentsMargins(0, kDotSide / 2 - 1, 0, 0);
            QWidget* line = _stepLine();
            line->setParent(slot);
            v->addWidget(line);
            v->addStretch(1);
            row->addWidget(slot, 1);
        }
    }
    return w;
}

QWidget* SignupScreen::_stepDot(int number, const QString& label) {
    auto* w = new QWidget;
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);
    auto* circle = new QLabel(QString::number(number), w);
    circle->setObjectName(QStringLiteral("circle"));
    circle->setFixedSize(kDotSide, kDotSide);
    circle->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(label, w);
    text->setObjectName(QStringLiteral("label"));
    text->setAlignment(Qt::AlignCenter);
    v->addWidget(circle, 0, Qt::AlignHCenter);
    v->addWidget(text, 0, Qt::AlignHCenter);
    w->setProperty("stepNumber", number);
    w->setAccessibleName(label);
    setAccessibleRole(w, QAccessible::StaticText);
    _dots.append(w);
    return w;
}

QWidget* SignupScreen::_stepLine() {
    auto* line = new QWidget;
    line->setFixedHeight(2);
    line->setAttribute(Qt::WA_StyledBackground);
    _lines.append(line);
    return line;
}

// Dot n is filled once _step has reached n, while the line after dot n needs _step to be past n.
// With _step 2, dots 1 and 2 are filled, the first line is blue (2 > 1) and the second stays grey
// (2 > 2 is false).
void SignupScreen::_redrawExtra() {
    for (QWidget* dot : _dots) {
        const int n = dot->property("stepNumber").toInt();
        const bool filled = n <= _step;
        dot->setProperty("filled", filled);
        auto* circle = dot->findChild<QLabel*>(QStringLiteral("circle"));
        auto* text = dot->findChild<QLabel*>(QStringLiteral("label"));
        if (filled) {
            // A QLabel holds either text or a pixmap, and setting one drops the other. The wanted
            // content is therefore set last in both branches: the check mark here, the number
            // below.
            circle->setText(QString());
            circle->setPixmap(authIcon(AuthIcon::check, Qt::white, 18).pixmap(18, 18));
            // The radius is half of the circle's fixed 28 pixels, which makes the square label
            // round.
            circle->setStyleSheet(QStringLiteral("background: %1; border-radius: 14px;").arg(kBlue));
            text->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 600;").arg(kBlue));
        } else {
            circle->setPixmap(QPixmap());
            circle->setText(QString::number(n));
            circle->setStyleSheet(
                QStringLiteral("background: #FFFFFF; border: 1px solid #DCE1EA; border-radius: 14px; color: %1;"
                               " font-size: 12px;")
                    .arg(kGrey));
            text->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(kGrey));
        }
        dot->setAccessibleDescription(filled ? QStringLiteral("완료됨") : QString());
    }
    for (int i = 0; i < _lines.size(); ++i) {
        const bool blue = _step > i + 1;
        _lines[i]->setProperty("filled", blue);
        _lines[i]->setStyleSheet(QStringLiteral("background: %1;").arg(blue ? kBlue : QStringLiteral("#DCE1EA")));
    }
}

// Passes on the service's own task instead of awaiting it, so the screen is not used after the
// call returns.
async::Task<bool> SignupScreen::_requestCode(QString email) {
    return _ctx.api->signupSendCode(std::move(email));
}

async::Task<bool> SignupScreen::_requestVerification(QString email, QString code) {
    return _ctx.api->signupVerifyCode(std::move(email), std::move(code));
}

async::Task<> SignupScreen::_submitSignup() {
    if (_submitting) co_return;
    if (!_validateForm()) co_return;
    QPointer<SignupScreen> self = this;
    _formError.reset();
    _submitting = true;
    _redraw();
    const QString email = emailField()->text().trimmed();
    const QString password = passwordField()->text();
    // The copy lives in the coroutine, so the sign-in after signupComplete can still reach the
    // service when the screen, and _ctx with it, has been destroyed meanwhile.
    AccountScreenContext ctx = _ctx;
    try {
        co_await ctx.api->signupComplete(email, password);
        const WebApiService::Json response = co_await ctx.api->directLogin(email, password);
        // The login is handed over only while the screen still exists. The handler is awaited too,
        // so self is tested once more before navigating.
        if (self && ctx.handleWebLoginSuccess)
            co_await ctx.handleWebLoginSuccess(QString::fromStdString(response.dump()), true);
        if (self) {
            PageNavigator* nav = PageNavigator::of(this);
            // Without a subscription page factory or an enclosing navigator the screen just
            // closes.
            if (ctx.subscriptionScreen && nav) {
                nav->pushReplacement(ctx.subscriptionScreen(nav));
            } else {
                _close();
            }
            // The page is on its way out; what is left is only the busy state.
            _submitting = false;
            co_return;
        }
    } catch (...) {
        // Reached by a failure in registration, sign-in or the login handler alike; the form stays
        // open with the message.
        if (self) _formError = _safeErrorMessage(std::current_exception());
    }
    if (!self) co_return;
    _submitting = false;
    _redraw();
}
