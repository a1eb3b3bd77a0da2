#include "app/screens/account/native_login_screen.h"

#include <QApplication>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/components/koru_vpn_logo.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_store.h"
#include "app/screens/account/reset_password_screen.h"
#include "app/screens/account/signup_screen.h"
#include "app/services/web_api_service.h"
#include "app/theme.h"

using namespace std::chrono_literals;

namespace {

// The flag and the name go to the preferences, the password to the secure store. Loading and
// sign-in share these keys, so a renamed key would leave earlier saved values unread.
const QString kSaveCredentialsKey = QStringLiteral("save_credentials");
const QString kSavedUsernameKey = QStringLiteral("saved_username");
const QString kSavedPasswordKey = QStringLiteral("saved_password");

// The alpha byte comes first, so 0xFF is opaque. The style sheets take these through
// QColor::name(), which drops the alpha: 0xFF22253F becomes #22253f.
constexpr QRgb kCardColour = 0xFF22253F;
constexpr QRgb kBannerRed = 0xFFD32F2F;
constexpr QRgb kCaptionGrey = 0xFF9AA3B5;

// The accessible name is set once from the first text. Whoever changes the text later must set the
// name too, as _redraw() does for the banner.
QLabel* makeLabel(const QString& text, const QString& style, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(style);
    l->setAccessibleName(text);
    return l;
}

// An icon has no text for a screen reader, so the name serves as both accessible name and tooltip.
QToolButton* iconButton(AuthIcon icon, QColor colour, int size, const QString& name, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setIcon(authIcon(icon, colour, size));
    b->setIconSize(QSize(size, size));
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(name);
    b->setToolTip(name);
    return b;
}

// Completes with the dialog's result when it is closed, or with Rejected when
// it goes away with its parent.
async::Completion<int> whenFinished(QDialog* dialog) {
    // The lambdas hold copies of this completion, which must share one state with the returned
    // one. After a normal close of a delete-on-close dialog both signals fire, finished first and
    // destroyed later, so the first result is the one that has to count.
    async::Completion<int> done;
    QObject::connect(dialog, &QDialog::finished, dialog, [done](int r) mutable { done.complete(r); });
    QObject::connect(dialog, &QObject::destroyed, [done]() mutable { done.complete(QDialog::Rejected); });
    return done;
}

}  // namespace

NativeLoginScreen::NativeLoginScreen(AccountScreenContext context, QWidget* parent)
    : QWidget(parent), _ctx(std::move(context)) {
    // Filled in once here so that _onExit() and onWindowClose() can call it untested; calling an
    // empty std::function throws.
    if (!_ctx.exitProcess) _ctx.exitProcess = [](int status) { QCoreApplication::exit(status); };
    setObjectName(QStringLiteral("nativeLoginScreen"));
    setAccessibleName(QStringLiteral("Sign In"));
    // This comes first because _redraw() and the loading of credentials write to the widgets made
    // here. Nothing waits for the load, so the form can be used before it ends.
    _build();
    _redraw();
    _watchWindow();
    (void)_loadSavedCredentials();
}

NativeLoginScreen::~NativeLoginScreen() {
    // The window can outlive this page, for instance when the routing replaces it, and must then
    // close in its usual way again.
    if (_watchedWindow) _watchedWindow->removeEventFilter(this);
}

// ---- Layout -------------------------------------------------------------------------------

void NativeLoginScreen::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    OverlayScrollBar::attach(scroll, OverlayScrollBar::Look::dark);
    outer->addWidget(scroll);

    auto* page = new QWidget;
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(24, 8, 24, 16);
    auto* columnWidget = new QWidget(page);
    columnWidget->setMaximumWidth(400);
    centre->addStretch();
    centre->addWidget(columnWidget, 1);
    centre->addStretch();
    scroll->setWidget(page);

    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // 1. Close icon at the right edge.
    auto* topRow = new QHBoxLayout;
    topRow->addStretch();
    _closeButton = iconButton(AuthIcon::close, QColor(0xB0, 0xB8, 0xC8), 22, QStringLiteral("Close"), columnWidget);
    _closeButton->setObjectName(QStringLiteral("closeButton"));
    connect(_closeButton, &QToolButton::clicked, this, [this] { _onExit(); });
    topRow->addWidget(_closeButton);
    column->addLayout(topRow);

    // 2-3. Logo and the product web site.
    _logo = new KoruVpnLogo(*_ctx.scheduler, 100, LogoSpeed::slow, columnWidget);
    column->addWidget(_logo, 0, Qt::AlignHCenter);
    auto* caption = makeLabel(_ctx.productWebSite,
                              QStringLiteral("color: %1; font-size: 12px;").arg(QColor::fromRgba(kCaptionGrey).name()),
                              columnWidget);
    caption->setAlignment(Qt::AlignCenter);
    column->addWidget(caption);

    // 4. The error banner.
    _banner = new QWidget(columnWidget);
    _banner->setObjectName(QStringLiteral("errorBanner"));
    _banner->setAttribute(Qt::WA_StyledBackground);
    _banner->setStyleSheet(QStringLiteral("#errorBanner { background: %1; border-radius: 10px; }")
                               .arg(QColor::fromRgba(kBannerRed).name()));
    setAccessibleRole(_banner, QAccessible::AlertMessage);
    auto* bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(12, 12, 12, 12);
    bannerRow->setSpacing(8);
    auto* bannerIcon = new QLabel(_banner);
    bannerIcon->setPixmap(authIcon(AuthIcon::error, Qt::white, 20).pixmap(20, 20));
    _bannerText = makeLabel(QString(), QStringLiteral("color: #FFFFFF; font-size: 13px;"), _banner);
    _bannerText->setWordWrap(true);
    _bannerText->setTextFormat(Qt::PlainText);
    _bannerClose = iconButton(AuthIcon::close, Qt::white, 16, QStringLiteral("Dismiss"), _banner);
    connect(_bannerClose, &QToolButton::clicked, this, [this] {
        _errorMessage.reset();
        _redraw();
    });
    bannerRow->addWidget(bannerIcon, 0, Qt::AlignTop);
    bannerRow->addWidget(_bannerText, 1);
    bannerRow->addWidget(_bannerClose, 0, Qt::AlignTop);
    column->addWidget(_banner);

    // 5. The form card.
    auto* card = new QWidget(columnWidget);
    card->setObjectName(QStringLiteral("loginCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#loginCard { background: %1; border-radius: 16px; }")
                            .arg(QColor::fromRgba(kCardColour).name()));
    auto* form = new QVBoxLayout(card);
    form->setContentsMargins(24, 24, 24, 24);
    form->setSpacing(14);

    _email = new AuthTextField(kInputDecoration(QString(), QStringLiteral("Email"), AuthIcon::email), card,
                               AuthTextField::Look::dark);
    _email->lineEdit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    connect(_email, &AuthTextField::submitted, this, [this] { (void)_handleLogin(); });
    form->addWidget(_email);

    _password = new AuthTextField(kInputDecoration(QString(), QStringLiteral("Password"), AuthIcon::lock), card,
                                  AuthTextField::Look::dark);
    _password->makePasswordField(false);
    _password->lineEdit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    connect(_password, &AuthTextField::submitted, this, [this] { (void)_handleLogin(); });
    form->addWidget(_password);

    _saveBox = new QCheckBox(QStringLiteral("Save Email / Password (Auto Login)"), card);
    _saveBox->setAccessibleName(_saveBox->text());
    _saveBox->setStyleSheet(QStringLiteral("QCheckBox { color: #D0D6E2; font-size: 13px; }"));
    _saveBox->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    connect(_saveBox, &QCheckBox::toggled, this, [this](bool on) { _saveCredentials = on; });
    form->addWidget(_saveBox);

    _signIn = buildLoadingButton(
        *_ctx.scheduler, false, [this] { (void)_handleLogin(); }, QStringLiteral("Sign In"), card,
        LoadingButton::Look::dark);
    _signIn->setObjectName(QStringLiteral("signInButton"));
    form->addWidget(_signIn);

    _resetButton = buildStyledButton(
        QStringLiteral("비밀번호 재설정"),
        QString(kTextButtonStyle).replace(QStringLiteral("#0288D1"), QStringLiteral("#4FC3F7")), card);
    connect(_resetButton, &QPushButton::clicked, this, [this] { _openResetPassword(); });
    form->addWidget(_resetButton, 0, Qt::AlignHCenter);

    auto* signupRow = new QHBoxLayout;
    signupRow->setSpacing(0);
    signupRow->addStretch();
    signupRow->addWidget(
        makeLabel(QStringLiteral("계정이 없으신가요?  "), QStringLiteral("color: #B0B8C8; font-size: 13px;"), card));
    _signupButton = buildStyledButton(
        QStringLiteral("회원가입"),
        QString(kTextButtonStyle).replace(QStringLiteral("#0288D1"), QStringLiteral("#4FC3F7")), card);
    connect(_signupButton, &QPushButton::clicked, this, [this] { _openSignup(); });
    signupRow->addWidget(_signupButton);
    signupRow->addStretch();
    form->addLayout(signupRow);
    column->addWidget(card);

    // 6. Footer at the bottom.
    column->addStretch(1);
    auto* footer = makeLabel(QStringLiteral("Thank you for using KORUvpn."),
                             QStringLiteral("color: %1; font-size: 12px;").arg(QColor::fromRgba(kCaptionGrey).name()),
                             columnWidget);
    footer->setAlignment(Qt::AlignCenter);
    column->addWidget(footer);

    // Until a sign-in is attempted the fields show no errors; typing keeps
    // the messages of the last attempt until the next one.
    setTabOrder(_email->lineEdit(), _password->lineEdit());
    setTabOrder(_password->lineEdit(), _saveBox);
    setTabOrder(_saveBox, _signIn);
}

// Copies the state to the widgets and changes none of it, so it can be called at any time once
// _build() has run. Code that changes _errorMessage, _loading or _saveCredentials calls it
// afterwards, or the screen keeps showing the old values.
void NativeLoginScreen::_redraw() {
    _banner->setVisible(_errorMessage.has_value());
    const QString message = _errorMessage.value_or(QString());
    _bannerText->setText(message);
    _bannerText->setAccessibleName(message);
    _banner->setAccessibleName(message);
    _signIn->setBusy(_loading);
    if (_saveBox->isChecked() != _saveCredentials) {
        // Without the blocker setChecked() would emit toggled, whose slot writes _saveCredentials.
        // Drawing goes one way, from the member to the box.
        const QSignalBlocker block(_saveBox);
        _saveBox->setChecked(_saveCredentials);
    }
}

void NativeLoginScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(theme::kPageBackground));
}

// ---- Validators ---------------------------------------------------------------------------------

bool NativeLoginScreen::_matchesEmailPattern(const QString& trimmed) {
    // Anchored at the start only: text after a matching prefix is accepted.
    static const QRegularExpression kPattern(QStringLiteral("^[\\w\\-.]+@([\\w-]+\\.)+[\\w-]{2,}"));
    // The host needs at least one dot and a last part of two or more characters: mail.example.com
    // matches as "mail." and "example." followed by "com", while localhost and host.c fail. Before
    // the @ only word characters, hyphens and dots pass, so a plus sign there fails.
    return kPattern.match(trimmed).hasMatch();
}

// Judges the trimmed text, the same form that _handleLogin() sends. Spaces around an address do no
// harm, and a field of spaces counts as empty.
std::optional<QString> NativeLoginScreen::_validateEmail(const QString& value) {
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("Please enter your email");
    if (!_matchesEmailPattern(trimmed)) return QStringLiteral("Please enter a valid email");
    return std::nullopt;
}

// Not trimmed, because spaces can belong to a password; it is also sent as typed.
std::optional<QString> NativeLoginScreen::_validatePassword(const QString& value) {
    if (value.isEmpty()) return QStringLiteral("Please enter your password");
    return std::nullopt;
}

// Runs both validators before deciding, so two bad fields show their messages together. A field
// that passes gets an empty text, which replaces the message of the last attempt.
bool NativeLoginScreen::_validateForm() {
    const auto emailError = _validateEmail(_email->text());
    const auto passwordError = _validatePassword(_password->text());
    _email->setErrorText(emailError.value_or(QString()));
    _password->setErrorText(passwordError.value_or(QString()));
    return !emailError && !passwordError;
}

// Sorts an error by its wording into one of two messages. The HTTP codes are sought in the text as
// it stands, the words in a lower-case copy: "Invalid login" matches "invalid" and gives the
// wrong-credentials message, while "HTTP 500" alone matches nothing and gives the network one.
QString NativeLoginScreen::_loginFailureMessage(const QString& errorText) {
    const QString lower = errorText.toLower();
    const bool refused = errorText.contains(QStringLiteral("HTTP 401")) ||
                         errorText.contains(QStringLiteral("HTTP 403")) || lower.contains(QStringLiteral("invalid")) ||
                         lower.contains(QStringLiteral("password")) || lower.contains(QStringLiteral("credential")) ||
                         lower.contains(QStringLiteral("인증")) || lower.contains(QStringLiteral("비밀번호"));
    return QString::fromUtf8(refused ? kWrongCredentials : kNetworkTrouble);
}

QString NativeLoginScreen::_loginFailureMessage(const std::exception_ptr& error) {
    if (!WebApiService::isMessageError(error)) return QString::fromUtf8(kNetworkTrouble);
    return _loginFailureMessage(WebApiService::errorText(error));
}

// Takes the first flag that is present and not null: user.subscription_expired, then
// user.subscriptionExpired, then subscription_expired at the top level. A false inside user
// therefore wins over a true at the top, while a null there lets the search go on. With no flag at
// all the subscription counts as running.
bool NativeLoginScreen::_isSubscriptionExpired(const nlohmann::ordered_json& response) {
    auto decide = [](const nlohmann::ordered_json& v) {
        // A flag of another type, such as the text "true" or the number 1, throws and is not
        // guessed at. In a sign-in the exception ends in the catch block of _handleLogin().
        if (!v.is_boolean()) throw std::runtime_error("subscription expiry is not a truth value");
        return v.get<bool>();
    };
    if (!response.is_object()) throw std::runtime_error("login response is not an object");
    if (auto user = response.find("user"); user != response.end() && !user->is_null()) {
        if (!user->is_object()) throw std::runtime_error("login response user is not an object");
        for (const char* key : {"subscription_expired", "subscriptionExpired"})
            if (auto v = user->find(key); v != user->end() && !v->is_null()) return decide(*v);
    }
    if (auto v = response.find("subscription_expired"); v != response.end() && !v->is_null()) return decide(*v);
    return false;
}

// ---- Saved credentials -------------------------------------------------------------------------

async::Task<> NativeLoginScreen::_loadSavedCredentials() {
    QPointer<NativeLoginScreen> self = this;
    // The preferences are read before the wait, while the page certainly exists. After it, no
    // member may be touched until self has been tested.
    const bool flag = _ctx.preferences->getBool(kSaveCredentialsKey).value_or(false);
    const QString savedEmail = _ctx.preferences->getString(kSavedUsernameKey).value_or(QString());
    QString savedPassword;
    try {
        savedPassword = (co_await _ctx.secureStore->read(kSavedPasswordKey)).value_or(QString());
    } catch (...) {
        // An unreadable store counts as nothing saved.
    }
    if (!self) co_return;
    // Fills the form only when saving was switched on and a name is stored. If just the password
    // could not be read, the email still appears and the password field stays empty.
    if (flag && !savedEmail.isEmpty()) {
        _saveCredentials = true;
        _email->setText(savedEmail);
        _password->setText(savedPassword);
    }
    // Set whether or not anything was found: it says that the attempt has ended, not that the form
    // was filled.
    _credentialsLoaded = true;
    _redraw();
}

// ---- Sign-in ------------------------------------------------------------------------------------

async::Task<> NativeLoginScreen::_handleLogin() {
    if (!_validateForm()) co_return;
    QPointer<NativeLoginScreen> self = this;
    _loading = true;
    _errorMessage.reset();
    _redraw();

    const QString email = _email->text().trimmed();
    const QString password = _password->text();
    const bool save = _saveCredentials;
    // Kept outside the try so that the failure path can look at them.
    AccountScreenContext& ctx = _ctx;
    Preferences* prefs = ctx.preferences;
    SecureStore* secure = ctx.secureStore;
    try {
        const WebApiService::Json response = co_await ctx.api->directLogin(email, password);
        if (save) {
            prefs->setBool(kSaveCredentialsKey, true);
            prefs->setString(kSavedUsernameKey, email);
            // A store that refuses the password must not refuse the sign-in:
            // the state holder writes it again, and says so when it cannot.
            try {
                co_await secure->write(kSavedPasswordKey, password);
            } catch (const std::exception&) {
            }
            if (!self) co_return;
            co_await _ctx.setSaveCredentials(email, password);
        } else {
            prefs->setBool(kSaveCredentialsKey, false);
            prefs->remove(kSavedUsernameKey);
            co_await secure->remove(kSavedPasswordKey);
        }
        if (!self) co_return;

        const bool expired = _isSubscriptionExpired(response);
        if (expired) {
            _loading = false;
            _redraw();
            co_await _showSubscriptionExpiredDialog();
            co_return;
        }
        co_await _ctx.handleWebLoginSuccess(QString::fromStdString(response.dump()), false);
        if (!self) co_return;
        // The routing replaces this screen once the session exists. When the
        // holder could not take the sign-in over, the form comes back with
        // its message instead of spinning on.
        if (_ctx.isLoggedIn && !_ctx.isLoggedIn()) {
            _loading = false;
            _errorMessage = _ctx.sessionError ? _ctx.sessionError() : std::nullopt;
            _redraw();
        }
        co_return;
    } catch (...) {
        if (!self) co_return;
        _loading = false;
        _errorMessage = _loginFailureMessage(std::current_exception());
    }
    _redraw();
}

// ---- Expired subscription ---------------------------------------------------------------------------

async::Task<> NativeLoginScreen::_showSubscriptionExpiredDialog() {
    QPointer<NativeLoginScreen> self = this;
    // These flags give a title bar without a close button, which leaves the choice to the two
    // buttons below.
    auto* dialog = new QDialog(this, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    dialog->setObjectName(QStringLiteral("subscriptionExpiredDialog"));
    // The dialog deletes itself after closing, so nothing after the wait may use the pointer. The
    // answer travels in the completion as a number.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setWindowTitle(QStringLiteral("Subscription Expired"));
    dialog->setAccessibleName(QStringLiteral("Subscription Expired"));
    dialog->setStyleSheet(QStringLiteral("QDialog { background: #FFFFFF; } QLabel { color: #1F2937; }"));
    dialog->setMinimumWidth(320);

    auto* v = new QVBoxLayout(dialog);
    v->setContentsMargins(24, 24, 24, 16);
    v->setSpacing(16);
    auto* titleRow = new QHBoxLayout;
    auto* badge = new QLabel(dialog);
    badge->setFixedSize(40, 40);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("background: #FFE0B2; border-radius: 20px;"));
    badge->setPixmap(authIcon(AuthIcon::warning, QColor::fromRgba(kAuthWarning), 22).pixmap(22, 22));
    auto* title =
        makeLabel(QStringLiteral("Subscription Expired"), QStringLiteral("font-size: 18px; font-weight: 600;"), dialog);
    setAccessibleRole(title, QAccessible::Heading);
    titleRow->addWidget(badge);
    titleRow->addSpacing(8);
    titleRow->addWidget(title, 1);
    v->addLayout(titleRow);
    const QString body =
        QStringLiteral("Your subscription has ended.\n\nTo continue using KORUvpn, please extend your subscription.");
    auto* content = makeLabel(body, QStringLiteral("font-size: 14px;"), dialog);
    content->setWordWrap(true);
    v->addWidget(content);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    auto* close = buildStyledButton(QStringLiteral("Close"), kTextButtonStyle, dialog);
    close->setObjectName(QStringLiteral("closeDialogButton"));
    auto* extend = buildStyledButton(
        QStringLiteral("Extend Subscription"),
        QStringLiteral("QPushButton { background: %1; color: #FFFFFF; border: none; border-radius: 10px;"
                       " padding: 10px 16px; font-size: 14px; font-weight: 600; }")
            .arg(QColor::fromRgba(kAuthWarning).name()),
        dialog);
    extend->setObjectName(QStringLiteral("extendSubscriptionButton"));
    actions->addWidget(close);
    actions->addWidget(extend);
    v->addLayout(actions);
    // Close ends the dialog with Rejected and the other button with Accepted, the only result that
    // opens the browser.
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(extend, &QPushButton::clicked, dialog, &QDialog::accept);

    // Kept so that eventFilter() can tell this dialog's key presses from other events.
    _expiredDialog = dialog;
    // Connected before the dialog opens, so that no result can be missed. If the page is destroyed
    // first, the dialog goes with it, the wait ends with Rejected and the test of self stops the
    // rest.
    async::Completion<int> done = whenFinished(dialog);
    // Escape would close it like a tap outside; only the two buttons do.
    dialog->installEventFilter(this);
    // open() shows the dialog and returns at once, unlike exec(), so no nested event loop runs and
    // the coroutine does the waiting.
    dialog->open();
    const int result = co_await done;
    if (!self) co_return;
    if (result == QDialog::Accepted) co_await _launchUrl();
}

async::Task<> NativeLoginScreen::_launchUrl() {
    QPointer<NativeLoginScreen> self = this;
    const QString address = _ctx.accountWebBaseUrl + QStringLiteral("/me/subscription");
    const QUrl url(address);
    bool opened = false;
    try {
        if (_ctx.urlOpener.canOpen && _ctx.urlOpener.canOpen(url))
            opened = _ctx.urlOpener.open && _ctx.urlOpener.open(url);
    } catch (...) {
        opened = false;
    }
    if (!opened && self && isVisible()) {
        MessageBar::show(*_ctx.scheduler, this, QStringLiteral("Cannot open browser. URL: ") + address,
                         QColor(0xBF, 0x36, 0x0C), 5s);
    }
    co_return;
}

// ---- Other pages --------------------------------------------------------------------------------------

void NativeLoginScreen::_openSignup() {
    // The screen must be inside a navigator, since the result is used at once. The navigator, not
    // this screen, becomes the parent of the new page.
    PageNavigator* nav = PageNavigator::of(this);
    nav->push(new SignupScreen(_ctx, nav));
}

void NativeLoginScreen::_openResetPassword() {
    PageNavigator* nav = PageNavigator::of(this);
    nav->push(new ResetPasswordScreen(_ctx, nav));
}

// ---- Leaving ---------------------------------------------------------------------------------------------

void NativeLoginScreen::onWindowClose() {
    // Closing the window and the close icon both end the program with status 0, so a sign-in that
    // was given up does not count as an error.
    _ctx.exitProcess(0);
}

void NativeLoginScreen::_onExit() {
    _ctx.exitProcess(0);
}

void NativeLoginScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _watchWindow();
    // The first field still to fill takes the focus, so that typing starts there.
    QWidget* focus = QApplication::focusWidget();
    if (focus && isAncestorOf(focus)) return;
    if (emailField()->text().isEmpty() || !passwordField()->text().isEmpty())
        emailField()->lineEdit()->setFocus(Qt::OtherFocusReason);
    else
        passwordField()->lineEdit()->setFocus(Qt::OtherFocusReason);
}

void NativeLoginScreen::_watchWindow() {
    QWidget* w = window();
    // window() returns the page itself while it has no parent, and there is nothing to watch then.
    // The second test keeps repeated shows from installing the filter again; in a new window the
    // filter is taken off the old one first.
    if (w == this || w == _watchedWindow) return;
    if (_watchedWindow) _watchedWindow->removeEventFilter(this);
    _watchedWindow = w;
    w->installEventFilter(this);
}

bool NativeLoginScreen::eventFilter(QObject* watched, QEvent* event) {
    // Refusing the event keeps the window from closing by itself, and returning true keeps its own
    // close handler from running. The exit call decides what happens next.
    if (watched == _watchedWindow && event->type() == QEvent::Close) {
        // No hiding to the tray from here: closing the window ends the program.
        event->ignore();
        onWindowClose();
        return true;
    }
    // The key press is swallowed before QDialog sees it, as its own handling of Escape would
    // reject the dialog. Other keys go through, so the buttons still work from the keyboard.
    if (watched == _expiredDialog && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        return true;
    return QWidget::eventFilter(watched, event);
}
