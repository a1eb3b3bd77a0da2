#include "app/screens/account/email_code_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/screens/account/native_login_screen.h"

using namespace std::chrono_literals;

namespace {

QLabel* textLabel(const QString& text, const QString& style, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(style);
    l->setWordWrap(true);
    l->setAccessibleName(text);
    return l;
}

QLabel* heading(const QString& text, QWidget* parent) {
    auto* l = textLabel(text, QStringLiteral("color: #1F2937; font-size: 20px; font-weight: 700;"), parent);
    setAccessibleRole(l, QAccessible::Heading);
    return l;
}

QLabel* errorLine(QWidget* parent) {
    auto* l = textLabel(QString(), QStringLiteral("color: #E53935; font-size: 12px;"), parent);
    l->hide();
    return l;
}

// Text and visibility follow the optional together, so an empty one clears and hides the line. The
// accessible name has to be set as well: textLabel gave it a fixed value that setText does not
// change.
void showError(QLabel* label, const std::optional<QString>& error) {
    label->setText(error.value_or(QString()));
    label->setAccessibleName(error.value_or(QString()));
    label->setVisible(error.has_value());
}

}  // namespace

EmailCodeScreen::EmailCodeScreen(AccountScreenContext context, Texts texts, QWidget* parent)
    : QWidget(parent), _ctx(std::move(context)), _texts(std::move(texts)) {
    setAccessibleName(_texts.title);
}

EmailCodeScreen::~EmailCodeScreen() {
    // Ends the periodic tick together with the page.
    _cooldownTimer.cancel();
}

void EmailCodeScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(kAuthPageBackground));
}

// ---- Layout ------------------------------------------------------------------------------------

void EmailCodeScreen::_build(QWidget* aboveSteps) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(buildAuthAppBar(this, _texts.title, {}, this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    OverlayScrollBar::attach(scroll, OverlayScrollBar::Look::light);
    outer->addWidget(scroll, 1);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(16);
    if (aboveSteps) {
        aboveSteps->setParent(content);
        column->addWidget(aboveSteps);
    }
    _steps = new QStackedWidget(content);
    _steps->addWidget(_buildStep1(_steps));
    _steps->addWidget(_buildStep2(_steps));
    column->addWidget(_steps);
    column->addStretch(1);
    scroll->setWidget(content);
}

QWidget* EmailCodeScreen::_buildStep1(QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    v->addWidget(heading(_texts.step1Heading, w));
    v->addWidget(textLabel(_texts.step1Line, QStringLiteral("color: #6B7280; font-size: 14px;"), w));
    v->addSpacing(8);

    _email = new AuthTextField(
        kInputDecoration(QStringLiteral("example@email.com"), QStringLiteral("이메일 주소"), AuthIcon::email), w);
    _email->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    // textEdited reports typing and not setText, so only the user's own change clears the error.
    // The early return spares a redraw per key while no error is shown.
    connect(_email->lineEdit(), &QLineEdit::textEdited, this, [this] {
        if (!_emailError) return;
        _emailError.reset();
        _redraw();
    });
    v->addWidget(_email);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    _code = new AuthTextField(kInputDecoration(QStringLiteral("6자리 입력"), QStringLiteral("인증코드")), w);
    _code->lineEdit()->setInputMethodHints(Qt::ImhDigitsOnly);
    connect(_code->lineEdit(), &QLineEdit::textEdited, this, [this] {
        if (!_codeError) return;
        _codeError.reset();
        _redraw();
    });
    // Enter obeys the same condition that _redraw uses to enable the verify button.
    connect(_code, &AuthTextField::submitted, this, [this] {
        if (_codeSent && !_verified) (void)_verifyCode();
    });
    row->addWidget(_code, 2, Qt::AlignBottom);

    // The button and the progress box share this slot, and _redraw shows one of the two. Both come
    // out at sendControlHeight, so the row keeps its height when they swap: for 48 the style sheet
    // asks for 44, and the outline adds 2 above and 2 below.
    auto* sendSlot = new QWidget(w);
    auto* sendStack = new QVBoxLayout(sendSlot);
    sendStack->setContentsMargins(0, 0, 0, 0);
    _sendButton = buildStyledButton(QStringLiteral("인증요청"), kOutlineButtonStyle, sendSlot);
    _sendButton->setObjectName(QStringLiteral("sendCodeButton"));
    // Style sheet heights count without the outline (2 px a side).
    _sendButton->setStyleSheet(
        kOutlineButtonStyle +
        QStringLiteral("QPushButton { min-height: %1px; max-height: %1px; }").arg(_texts.sendControlHeight - 4));
    connect(_sendButton, &QPushButton::clicked, this, [this] { (void)_sendCode(); });
    _sendingBox = new QWidget(sendSlot);
    _sendingBox->setObjectName(QStringLiteral("sendingBox"));
    _sendingBox->setAttribute(Qt::WA_StyledBackground);
    _sendingBox->setStyleSheet(QStringLiteral("#sendingBox { border: 1px solid #DCE1EA; border-radius: 10px; }"));
    _sendingBox->setFixedHeight(_texts.sendControlHeight);
    auto* boxRow = new QHBoxLayout(_sendingBox);
    boxRow->setContentsMargins(0, 0, 0, 0);
    boxRow->addWidget(new CircularProgress(*_ctx.scheduler, 18, 2.0, QColor::fromRgba(kAuthAccent), _sendingBox), 0,
                      Qt::AlignCenter);
    _sendingBox->hide();
    sendStack->addWidget(_sendButton);
    sendStack->addWidget(_sendingBox);
    row->addWidget(sendSlot, 1, Qt::AlignBottom);
    v->addLayout(row);

    _codeErrorLabel = errorLine(w);
    v->addWidget(_codeErrorLabel);

    _verifyButton = buildLoadingButton(
        *_ctx.scheduler, false, [this] { (void)_verifyCode(); }, _texts.verifyLabel, w);
    _verifyButton->setObjectName(QStringLiteral("verifyButton"));
    v->addSpacing(8);
    v->addWidget(_verifyButton);
    v->addStretch(1);
    return w;
}

QWidget* EmailCodeScreen::_buildStep2(QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);
    v->addWidget(heading(_texts.step2Heading, w));
    v->addWidget(textLabel(_texts.step2Line, QStringLiteral("color: #6B7280; font-size: 14px;"), w));
    v->addSpacing(8);

    if (_texts.showVerifiedEmail) {
        auto* box = new QWidget(w);
        box->setObjectName(QStringLiteral("verifiedEmailBox"));
        box->setAttribute(Qt::WA_StyledBackground);
        box->setStyleSheet(QStringLiteral(
            "#verifiedEmailBox { background: #FFFFFF; border: 1px solid #DCE1EA; border-radius: 10px; }"));
        auto* r = new QHBoxLayout(box);
        r->setContentsMargins(14, 12, 14, 12);
        auto* icon = new QLabel(box);
        icon->setPixmap(authIcon(AuthIcon::email, QColor::fromRgba(kAuthIcon), 20).pixmap(20, 20));
        _verifiedEmail = textLabel(QString(), QStringLiteral("color: #1F2937; font-size: 14px;"), box);
        _verifiedEmail->setWordWrap(false);
        auto* badge = textLabel(QStringLiteral("인증 완료"),
                                QStringLiteral("color: #FFFFFF; background: %1; border-radius: 8px;"
                                               " padding: 2px 8px; font-size: 11px; font-weight: 600;")
                                    .arg(QColor::fromRgba(kAuthSuccess).name()),
                                box);
        badge->setWordWrap(false);
        r->addWidget(icon);
        r->addWidget(_verifiedEmail, 1);
        r->addWidget(badge);
        v->addWidget(box);
    }

    _password = new AuthTextField(kInputDecoration(QStringLiteral("8자 이상, 영문+숫자"), _texts.passwordLabel), w);
    _password->makePasswordField(true);
    connect(_password, &AuthTextField::submitted, this, [this] { _submit(); });
    v->addWidget(_password);
    _confirmation =
        new AuthTextField(kInputDecoration(QStringLiteral("비밀번호를 다시 입력"), _texts.confirmationLabel), w);
    _confirmation->makePasswordField(true);
    connect(_confirmation, &AuthTextField::submitted, this, [this] { _submit(); });
    v->addWidget(_confirmation);

    _formErrorBox = buildMessageBox(QString(), w);
    _formErrorBox->hide();
    v->addWidget(_formErrorBox);

    _submitButton = buildLoadingButton(
        *_ctx.scheduler, false, [this] { _submit(); }, _texts.submitLabel, w);
    _submitButton->setObjectName(QStringLiteral("submitButton"));
    v->addSpacing(8);
    v->addWidget(_submitButton);
    v->addStretch(1);
    return w;
}

void EmailCodeScreen::_redraw() {
    // Brings the widgets in line with the state members, so callers change the state first and
    // call this afterwards. _redrawExtra comes last and finds the shared widgets already up to
    // date.
    _steps->setCurrentIndex(_step == 1 ? 0 : 1);

    // Locked once verified: the address shown in the second step is read from this field and must
    // stay the one that was proven.
    _email->lineEdit()->setEnabled(!_verified);
    _email->setErrorText(_emailError.value_or(QString()));
    _code->lineEdit()->setEnabled(_codeSent && !_verified);

    _sendingBox->setVisible(_sending);
    _sendButton->setVisible(!_sending);
    QString sendLabel = QStringLiteral("인증요청");
    // Before the first code the label asks for one. After that it offers a resend, with the time
    // left while the cooldown runs.
    if (_codeSent)
        sendLabel =
            _cooldown == 0 ? QStringLiteral("인증코드 재전송") : QStringLiteral("재전송 ") + _formatCooldown(_cooldown);
    _sendButton->setText(sendLabel);
    _sendButton->setAccessibleName(sendLabel);
    // _sending needs no test here, since the button is hidden while a request runs.
    _sendButton->setEnabled(!_verified && _cooldown == 0);
    showError(_codeErrorLabel, _codeError);
    _verifyButton->setBusy(_verifying);
    _verifyButton->setActionEnabled(_codeSent && !_verified);

    if (_verifiedEmail) {
        const QString email = _email->text().trimmed();
        _verifiedEmail->setText(email);
        _verifiedEmail->setAccessibleName(email);
    }
    _formErrorBox->setVisible(_formError.has_value());
    _formErrorBox->setMessage(_formError.value_or(QString()));
    _submitButton->setBusy(_submitting);
    _redrawExtra();
}

// ---- Step 1 ------------------------------------------------------------------------------------

QString EmailCodeScreen::_formatCooldown(int seconds) {
    // A negative value counts as zero. For 125 the result is "02:05": 125 / 60 is 2, 125 % 60 is
    // 5, and each is padded to two digits.
    const int s = std::max(0, seconds);
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

async::Task<> EmailCodeScreen::_sendCode() {
    if (_sending) co_return;
    const QString email = _email->text().trimmed();
    if (!NativeLoginScreen::_matchesEmailPattern(email)) {
        _emailError = QStringLiteral("올바른 이메일 주소를 입력해 주세요.");
        _redraw();
        co_return;
    }
    QPointer<EmailCodeScreen> self = this;
    _emailError.reset();
    _sending = true;
    _redraw();
    try {
        co_await _requestCode(email);
        if (!self) co_return;
        _codeSent = true;
        _cooldown = kCooldownSeconds;
        _startCooldown();
        if (isVisible())
            MessageBar::show(*_ctx.scheduler, this, QStringLiteral("인증코드가 이메일로 전송되었습니다."),
                             QColor::fromRgba(kAuthSuccess), 3s);
    } catch (...) {
        if (!self) co_return;
        _emailError = _safeErrorMessage(std::current_exception());
    }
    _sending = false;
    _redraw();
}

void EmailCodeScreen::_startCooldown() {
    // A timer left over from an earlier code would lower the same _cooldown too, and the display
    // would run twice as fast.
    _cooldownTimer.cancel();
    QPointer<EmailCodeScreen> self = this;
    _cooldownTimer = _ctx.scheduler->periodic(1s, [self] {
        if (!self) return;
        // At 1 this is the last tick: the timer stops, the value drops to 0 and the redraw enables
        // the button again.
        if (self->_cooldown <= 1) self->_cooldownTimer.cancel();
        self->_cooldown = std::max(0, self->_cooldown - 1);
        self->_redraw();
    });
    _redraw();
}

// Success sets _verified and _step together, so a single _redraw locks the first step and turns to
// the second. A failure stays on the first step with its text below the code, and the user can try
// again.
async::Task<> EmailCodeScreen::_verifyCode() {
    if (_verifying) co_return;
    const QString email = _email->text().trimmed();
    const QString code = _code->text().trimmed();
    // A rough test that spares a request for a barely begun entry: "123" stops here, "1234" goes
    // out and is judged by _requestVerification.
    if (code.size() < 4) {
        _codeError = QStringLiteral("인증코드를 입력해 주세요.");
        _redraw();
        co_return;
    }
    QPointer<EmailCodeScreen> self = this;
    _codeError.reset();
    _verifying = true;
    _redraw();
    try {
        co_await _requestVerification(email, code);
        if (!self) co_return;
        _verified = true;
        _step = 2;
    } catch (...) {
        if (!self) co_return;
        _codeError = _safeErrorMessage(std::current_exception());
    }
    _verifying = false;
    _redraw();
    // Comes after _redraw because the password field is not visible until the stack shows the
    // second step.
    if (_step == 2) _password->lineEdit()->setFocus();
}

// ---- Step 2 ------------------------------------------------------------------------------------

std::optional<QString> EmailCodeScreen::_validatePassword(const QString& value) {
    // Static, so that the patterns are built once and shared by later calls.
    static const QRegularExpression kLetter(QStringLiteral("[A-Za-z]"));
    static const QRegularExpression kDigit(QStringLiteral("[0-9]"));
    // The first rule that fails gives the message: "abc" is too short, "abcdefgh" lacks a digit,
    // "abcdefg1" passes. Only the letters A to Z in either case count as letters; other characters
    // are allowed but do not meet that rule.
    if (value.isEmpty()) return QStringLiteral("비밀번호를 입력해 주세요.");
    if (value.size() < 8) return QStringLiteral("비밀번호는 8자 이상이어야 합니다.");
    if (!kLetter.match(value).hasMatch() || !kDigit.match(value).hasMatch())
        return QStringLiteral("영문과 숫자를 모두 포함해야 합니다.");
    return std::nullopt;
}

std::optional<QString> EmailCodeScreen::_validateConfirmation(const QString& value, const QString& password) {
    if (value.isEmpty()) return QStringLiteral("비밀번호를 다시 입력해 주세요.");
    if (value != password) return QStringLiteral("비밀번호가 일치하지 않습니다.");
    return std::nullopt;
}

bool EmailCodeScreen::_validateForm() {
    // Both fields are checked before the result is formed, so both messages are set or cleared in
    // one go and the user sees all that is wrong at once.
    const auto p = _validatePassword(_password->text());
    const auto c = _validateConfirmation(_confirmation->text(), _password->text());
    _password->setErrorText(p.value_or(QString()));
    _confirmation->setErrorText(c.value_or(QString()));
    return !p && !c;
}

void EmailCodeScreen::_close() {
    // Without a surrounding PageNavigator there is nothing to pop, and the call does nothing.
    if (PageNavigator* nav = PageNavigator::of(this)) nav->popPage(this);
}
