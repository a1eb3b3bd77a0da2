// The account side of the main screen: the "My Information" card, the
// subscription and support pages, the guarding dialogs, sign-out, the
// language picker and the hidden debug panel.

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/components/info_card.h"
#include "app/components/keyboard_focus.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/platform/client_settings.h"
#include "app/screens/main/debug_log_panel.h"
#include "app/screens/main/main_texts.h"
#include "app/screens/main/vpn_screen.h"
#include "app/services/vpn_service.h"
#include "app/theme.h"

using namespace std::chrono_literals;
using namespace vpnscreen;

namespace {

// Drops the alpha and gives the form that style sheets read: 0xFF4FC3F7 becomes "#4fc3f7". A
// colour that needs transparency has to be written another way, as the border of the unlock field
// is.
QString rgb(QRgb c) {
    return QColor::fromRgba(c).name(QColor::HexRgb);
}

// The page dimmed with black at 54 % and a card on top; a tap beside the card
// dismisses. The card is centred 40 from each side, or, for a sheet, along
// the bottom.
//
// It is modal to the keyboard as well: it takes the focus when it opens,
// keeps Tab inside its card, closes on Escape, and gives the focus back to
// the control that opened it.
class DimOverlay : public QWidget {
public:
    DimOverlay(QWidget* parent, bool sheet, std::function<void()> onDismiss)
        : QWidget(parent), _sheet(sheet), _onDismiss(std::move(onDismiss)) {
        setAccessibleRole(this, QAccessible::Dialog);
        card = new QWidget(this);
        card->setObjectName(QStringLiteral("overlayCard"));
        card->setAttribute(Qt::WA_StyledBackground);
        // The rule is tied to the card's object name so that the background and the rounded
        // corners don't cascade to the labels and buttons inside the card.
        card->setStyleSheet(
            QStringLiteral("#overlayCard { background: %1; border-radius: 16px; }").arg(rgb(VpnScreen::kCard)));
        // Hidden explicitly, because a child created before its parent is shown would otherwise
        // appear together with it. _rebuildOverlays() also relies on this state: it recognises an
        // opening overlay by isHidden().
        hide();
    }
    QWidget* card;
    // Where the focus goes back to when what had it on opening is not on
    // this screen (an entry of the top bar's menu).
    QPointer<QWidget> fallbackOpener;
    // The control that takes the focus on opening; unset: the first one.
    QPointer<QWidget> initialFocus;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 138));
    }
    void mousePressEvent(QMouseEvent* event) override {
        // A press on an empty spot of the card is passed up to this handler too, so the position
        // has to be tested. The base handler isn't called: it would ignore the event and let the
        // press travel on to the screen under the dimmed page.
        if (!card->geometry().contains(event->position().toPoint()) && _onDismiss) _onDismiss();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && _onDismiss) {
            // Escape ends here. Other keys go to the base class, which leaves them unaccepted for
            // the parent.
            _onDismiss();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    bool focusNextPrevChild(bool next) override { return keyboard::cycleFocus(card, next); }
    void resizeEvent(QResizeEvent*) override { place(); }
    // Places the card before moving the focus, then remembers the opener for hideEvent(). If the
    // focus is already inside the overlay, nothing is moved and the earlier opener stays. A focus
    // widget outside the screen, or none at all, makes fallbackOpener the opener. The focus then
    // goes to initialFocus, else to the first control in the card, else to the overlay itself, so
    // that Escape still reaches keyPressEvent().
    void showEvent(QShowEvent*) override {
        place();
        QWidget* focus = QApplication::focusWidget();
        if (focus && isAncestorOf(focus)) return;
        const bool onScreen = focus && parentWidget()->isAncestorOf(focus);
        _opener = onScreen ? focus : fallbackOpener.data();
        if (initialFocus && initialFocus->isVisible())
            initialFocus->setFocus(Qt::OtherFocusReason);
        else if (!keyboard::focusFirstIn(card))
            setFocus(Qt::OtherFocusReason);
    }
    // Gives the focus back only if the overlay still had it or nobody has it; a control elsewhere
    // that has taken it meanwhile keeps it. An opener that is gone, hidden or disabled can't take
    // the focus, so the screen itself gets it then.
    void hideEvent(QHideEvent*) override {
        QWidget* focus = QApplication::focusWidget();
        if (focus && focus != this && !isAncestorOf(focus)) return;
        if (_opener && _opener->isVisible() && _opener->isEnabled())
            _opener->setFocus(Qt::OtherFocusReason);
        else
            parentWidget()->setFocus(Qt::OtherFocusReason);
    }

private:
    void place() {
        // QWidget::heightForWidth() is -1 when the content's height doesn't depend on its width;
        // the size hint stands in for it then.
        const int h = card->heightForWidth(width()) > 0 ? card->heightForWidth(width()) : card->sizeHint().height();
        if (_sheet) {
            card->setGeometry(0, height() - h, width(), h);
        } else {
            // The centred card is 80 narrower than the overlay, so its text may wrap into more
            // lines than at full width, and the height is asked again for that width. In an
            // overlay of 480 x 800 the width is 400; with a height of 200 the card lies at x 40, y
            // (800 - 200) / 2 = 300.
            const int w = width() - 80;
            const int ch = card->layout() ? card->layout()->heightForWidth(w) : h;
            const int cardHeight = ch > 0 ? ch : h;
            card->setGeometry(40, (height() - cardHeight) / 2, w, cardHeight);
        }
    }
    bool _sheet;
    std::function<void()> _onDismiss;
    QPointer<QWidget> _opener;
};

// `medium` sets a button apart by its weight: the overlays use it for the confirming button, the
// dialogs for buttons that were given a colour of their own.
QPushButton* textButton(const QString& label, QRgb colour, bool medium, QWidget* parent) {
    auto* b = new QPushButton(parent);
    setShownText(b, label);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(theme::font(14, medium ? QFont::Medium : QFont::Normal));
    b->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 6px 12px; background: transparent; }")
            .arg(rgb(colour)));
    return b;
}

// One row of the "My Information" card: grey label, value, divider below.
class InfoLine : public QWidget {
public:
    InfoLine(QWidget* label, QWidget* value, QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        // The bottom margin is one more than the top one, which leaves the last pixel row free for
        // the divider that paintEvent() draws.
        row->setContentsMargins(0, 6, 0, 7);
        row->setSpacing(12);
        // Adding to the layout makes the row the parent of both widgets, whatever parent they were
        // created with. The stretch of 1 gives the value the width that the label leaves over.
        row->addWidget(label);
        row->addWidget(value, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRectF(0, height() - 1, width(), 0.5), QColor::fromRgba(0xFF263547));
    }
};

QLabel* greyLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(theme::font(13));
    l->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(VpnScreen::kGrey)));
    return l;
}

}  // namespace

// ---- "My Information" card -------------------------------------------------------------

QWidget* VpnScreen::_buildMyInfoContent() {
    // Created without a parent, so the caller has to put it into a widget tree. This also sets the
    // member pointers that _rebuildMyInfoCard() uses without a null check, so it has to run before
    // the first rebuild of the card.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _emailValue = new ElidedLabel(content);
    _emailValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _emailValue->setFont(theme::font(13));
    _emailValue->setStyleSheet(QStringLiteral("color: white;"));
    column->addWidget(new InfoLine(greyLabel(QStringLiteral("Email"), content), _emailValue, content));

    auto* period = new QWidget(content);
    auto* periodRow = new QHBoxLayout(period);
    periodRow->setContentsMargins(0, 0, 0, 0);
    periodRow->setSpacing(8);
    // The stretch comes first and pushes the dates and the button to the right edge, in line with
    // the right-aligned values of the other rows.
    periodRow->addStretch(1);
    _periodValue = new QLabel(period);
    _periodValue->setFont(theme::font(12));
    _periodValue->setStyleSheet(QStringLiteral("color: white;"));
    periodRow->addWidget(_periodValue);
    _extendButton = new QPushButton(QStringLiteral("Extend"), period);
    _extendButton->setFixedHeight(24);
    _extendButton->setFont(theme::font(11));
    _extendButton->setCursor(Qt::PointingHandCursor);
    _extendButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none;"
                                                " border-radius: 6px; padding: 0 10px; }")
                                     .arg(rgb(kAccent)));
    connect(_extendButton, &QPushButton::clicked, this, [this] { (void)_onExtend(); });
    periodRow->addWidget(_extendButton);
    column->addWidget(new InfoLine(greyLabel(QStringLiteral("Period"), content), period, content));

    // A button dressed like the grey labels of the other rows, in the same font size and colour,
    // because _onProductTap() needs its clicks.
    _productLabel = new QPushButton(content);
    _productLabel->setFlat(true);
    _productLabel->setFont(theme::font(13));
    _productLabel->setStyleSheet(
        QStringLiteral(
            "QPushButton { color: %1; border: none; background: transparent; padding: 0; text-align: left; }")
            .arg(rgb(kGrey)));
    connect(_productLabel, &QPushButton::clicked, this, &VpnScreen::_onProductTap);
    _productValue = new ElidedLabel(content);
    _productValue->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _productValue->setFont(theme::font(13));
    _productValue->setStyleSheet(QStringLiteral("color: white;"));
    column->addWidget(new InfoLine(_productLabel, _productValue, content));

    _unlockField = new QLineEdit(content);
    _unlockField->setObjectName(QStringLiteral("unlockField"));
    _unlockField->setEchoMode(QLineEdit::Password);
    _unlockField->setFixedHeight(36);
    _unlockField->setFont(theme::font(13));
    _unlockField->setAccessibleName(QStringLiteral("Code"));
    // The resting border, rgba(79, 195, 247, 128), is kAccent (4F, C3, F7) at about half opacity;
    // with the focus it turns into the full accent colour.
    _unlockField->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: white; border: 1px solid rgba(79, 195, 247, 128);"
                       " border-radius: 6px; padding: 0 8px; lineedit-password-character: 8226; }"
                       "QLineEdit:focus { border: 1px solid %2; }")
            .arg(rgb(kPage), rgb(kAccent)));
    connect(_unlockField, &QLineEdit::returnPressed, this, &VpnScreen::_onDebugPasswordSubmit);
    _unlockField->hide();
    column->addSpacing(4);
    column->addWidget(_unlockField);
    return content;
}

void VpnScreen::_rebuildMyInfoCard() {
    const std::optional<AuthUser>& user = _provider.user();
    // What doesn't depend on the account, namely the product label and the unlock field, is
    // updated before the return for a missing user. Without a user the value rows keep their last
    // texts, but the card around them is hidden.
    _myInfoCard->setVisible(user.has_value());
    const QString lang = _provider.languageCode();
    const QString product = textProduct(lang);
    // This runs again and again as the provider notifies, so texts are compared first and an
    // unchanged one isn't set anew. The accessible name is set together with the text, or the two
    // would drift apart.
    if (_productLabel->text() != product) {
        _productLabel->setText(product);
        _productLabel->setAccessibleName(product);
    }
    _unlockField->setVisible(showDebugPassword);
    if (!user) return;
    const QString email = emailValue(*user);
    if (_emailValue->text() != email) {
        _emailValue->setText(email);
        _emailValue->setAccessibleName(email);
    }
    const QString period = _formatPeriod(user->startDate, user->endDate);
    if (_periodValue->text() != period) _periodValue->setText(period);
    const QString value = productValue(lang, user);
    if (_productValue->text() != value) {
        _productValue->setText(value);
        _productValue->setAccessibleName(value);
    }
}

// ---- Pages ---------------------------------------------------------------------------------

async::Task<> VpnScreen::_pushPage(std::function<QWidget*(QWidget*)> factory) {
    // An unset hook, or a factory that answers null, ends the task at once. To a waiting caller
    // that looks like a page closed immediately: _onExtend() goes on to refresh the account.
    if (!factory) co_return;
    PageNavigator* navigator = PageNavigator::of(this);
    QWidget* page = factory(navigator);
    if (!page) co_return;
    // On the window's one page stack, where the back arrow and Escape find it.
    navigator->push(page);
    // A QPointer, so it turns null by itself when the page is deleted.
    _page = page;
    async::Completion<> closed;
    // Connected without the screen as context, so the wait also ends when the screen is destroyed
    // before the page. The lambda holds its own copy of the completion. After such a wait the
    // screen may be gone, which is why callers that go on test their `alive` pointer first.
    connect(page, &QObject::destroyed, [closed]() mutable { closed.complete(); });
    co_await closed;
}

async::Task<> VpnScreen::_onExtend() {
    // Taken before the first wait and kept in the coroutine's own frame, so testing it later
    // doesn't touch the screen. It expires together with the screen's _alive member.
    std::weak_ptr<bool> alive = _alive;
    co_await _pushPage(_env.subscriptionScreen);
    if (alive.expired()) co_return;
    // A refresh that fails keeps the record shown.
    (void)co_await _provider.refreshUserInfo();
}

void VpnScreen::_openSupportScreen() {
    (void)_pushPage(_env.supportScreen);
}

// The keys have to match those of the menu's entries; an unknown key does nothing. "sign_out"
// merely opens the overlay, and the sign-out itself starts from its confirm button in _onLogout().
void VpnScreen::_onMenuSelected(const QString& key) {
    if (key == QLatin1String("my_info")) {
        _scrollToMyInfo();
    } else if (key == QLatin1String("extend")) {
        (void)_onExtend();
    } else if (key == QLatin1String("language")) {
        _showLanguagePicker();
    } else if (key == QLatin1String("support")) {
        _openSupportScreen();
    } else if (key == QLatin1String("settings")) {
        (void)_pushPage(_env.settingsScreen);
    } else if (key == QLatin1String("sign_out")) {
        _setShowLogoutDialog(true);
    }
}

// ---- Dialogs -------------------------------------------------------------------------------

async::Task<QString> VpnScreen::_askDialog(QString title, QString text, QStringList details,
                                           QList<std::pair<QString, QString>> buttons,
                                           QMap<QString, QRgb> buttonColours) {
    // The parameters are taken by value, so they live in the coroutine and the references handed
    // to _openDialog() stay valid. The dialog is on show before the wait begins.
    async::Completion<QString> done = _openDialog(title, text, details, buttons, buttonColours);
    const QString chosen = co_await done;
    co_return chosen;
}

async::Completion<QString> VpnScreen::_openDialog(const QString& title, const QString& text, const QStringList& details,
                                                  const QList<std::pair<QString, QString>>& buttons,
                                                  const QMap<QString, QRgb>& buttonColours) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("dialog"));
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog deletes itself on closing, and _dialog, a QPointer, turns null with it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(rgb(kCard)));
    dialog->setMinimumWidth(300);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 12);
    column->setSpacing(12);
    auto* titleLabel = new QLabel(title, dialog);
    titleLabel->setFont(theme::font(18, QFont::Bold));
    titleLabel->setStyleSheet(QStringLiteral("color: white;"));
    column->addWidget(titleLabel);
    auto* textLabel = new QLabel(text, dialog);
    textLabel->setObjectName(QStringLiteral("dialogText"));
    textLabel->setWordWrap(true);
    textLabel->setFont(theme::font(14));
    textLabel->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(kGrey)));
    column->addWidget(textLabel);
    for (const QString& d : details) {
        auto* l = new QLabel(d, dialog);
        l->setFont(theme::font(12));
        l->setStyleSheet(QStringLiteral("color: #90A4AE;"));
        column->addWidget(l);
    }
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // Starts empty and is overwritten by a button's handler alone, so Escape or closing the window
    // answers "". It is shared because the posted answer may be read after the dialog has been
    // deleted.
    auto answer = std::make_shared<QString>();
    async::Completion<QString> done;
    for (const auto& [label, result] : buttons) {
        // Colours are looked up by result, not by label. With {"true", kSignOutRed}, the button
        // answering "true" is red and of medium weight, while one answering "false" falls back to
        // the accent colour and normal weight.
        auto* b = textButton(label, buttonColours.value(result, kAccent), buttonColours.contains(result), dialog);
        const QString r = result;
        // The answer has to be stored before done(), because done() emits finished(), whose
        // handler passes the answer on.
        connect(b, &QPushButton::clicked, dialog, [dialog, answer, r] {
            *answer = r;
            dialog->done(QDialog::Accepted);
        });
        row->addWidget(b);
    }
    column->addLayout(row);
    // Answered once the dialog has gone, and never inside its own handlers.
    connect(dialog, &QDialog::finished, this,
            [this, answer, done]() mutable { _scheduler.post([answer, done]() mutable { done.complete(*answer); }); });
    _dialog = dialog;
    // open() returns at once, unlike exec(), so no nested event loop runs; the caller waits on the
    // completion instead.
    dialog->open();
    return done;
}

void VpnScreen::_showExpiredDialog(const AuthUser& user) {
    // The texts are worked out from `user` here and copied into the coroutine, which therefore
    // doesn't depend on the reference after this method has returned.
    const ExpiredDialogTexts t = expiredDialogTexts(user, _scheduler.wallNow());
    std::weak_ptr<bool> alive = _alive;
    // Texts are made outside the coroutine: g++ 12 cannot build string
    // literals of Qt inside a coroutine lambda.
    const QList<std::pair<QString, QString>> buttons{{QStringLiteral("Cancel"), QStringLiteral("cancel")},
                                                     {t.mainButton, QStringLiteral("main")}};
    const QString main = QStringLiteral("main");
    (void)async::run([this, t, alive, buttons, main]() -> async::Task<> {
        const QString answer = co_await _askDialog(t.title, t.text, t.details, buttons);
        // "cancel" and the empty answer of a dismissed dialog both end here; "main" alone leads on
        // to the subscription page. Unlike _onExtend(), this path doesn't refresh the account
        // afterwards.
        if (alive.expired() || answer != main) co_return;
        co_await _pushPage(_env.subscriptionScreen);
    });
}

void VpnScreen::_showOverloadedDialog(const VpnServer& server) {
    (void)_askDialog(QStringLiteral("Server Busy"), overloadedDialogText(server.userCount), {},
                     {{QStringLiteral("OK"), QStringLiteral("ok")}});
}

// ---- Overlays --------------------------------------------------------------------------------

void VpnScreen::_buildOverlays() {
    // Fills the card of both confirmation overlays. The handlers are connected with the screen as
    // context, so they end with it.
    auto overlayCard = [this](DimOverlay* overlay, const QString& title, const QString& text,
                              const QString& confirmLabel, std::function<void()> onCancel,
                              std::function<void()> onConfirm) {
        auto* column = new QVBoxLayout(overlay->card);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(12);
        overlay->setAccessibleName(title);
        // Copies the pointer as it is now, so the top bar has to be built before the overlays. An
        // overlay opened from a menu entry needs it, since that entry can't take the focus back.
        overlay->fallbackOpener = _menuButton;
        auto* t = new QLabel(title, overlay->card);
        setAccessibleRole(t, QAccessible::Heading);
        t->setAccessibleName(title);
        t->setFont(theme::font(18, QFont::Bold));
        t->setStyleSheet(QStringLiteral("color: white;"));
        column->addWidget(t);
        auto* body = new QLabel(text, overlay->card);
        body->setWordWrap(true);
        body->setFont(theme::font(14));
        body->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(kGrey)));
        column->addWidget(body);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* cancel = textButton(QStringLiteral("Cancel"), 0xFF90A4AE, false, overlay->card);
        auto* confirm = textButton(confirmLabel, kSignOutRed, true, overlay->card);
        connect(cancel, &QPushButton::clicked, this, std::move(onCancel));
        connect(confirm, &QPushButton::clicked, this, std::move(onConfirm));
        row->addWidget(cancel);
        row->addWidget(confirm);
        column->addLayout(row);
    };

    // Dismissing and the Cancel button both go through the flag and don't hide the widget
    // directly. Otherwise showExitDialog would stay true and the next _rebuildOverlays() would
    // show the overlay again.
    auto* exitOverlay = new DimOverlay(this, false, [this] { _setShowExitDialog(false); });
    exitOverlay->setObjectName(QStringLiteral("exitOverlay"));
    overlayCard(
        exitOverlay, QStringLiteral("Exit KORUvpn"),
        QStringLiteral("VPN connection will be disconnected. Are you sure you want to exit?"),
        QStringLiteral("Disconnect & Exit"), [this] { _setShowExitDialog(false); }, [this] { (void)_handleExit(); });
    _exitOverlay = exitOverlay;

    auto* logoutOverlay = new DimOverlay(this, false, [this] { _setShowLogoutDialog(false); });
    logoutOverlay->setObjectName(QStringLiteral("logoutOverlay"));
    overlayCard(
        logoutOverlay, QStringLiteral("Sign Out"),
        QStringLiteral("You will need to enter your ID and password again to sign in."), QStringLiteral("Sign Out"),
        [this] { _setShowLogoutDialog(false); }, [this] { (void)_onLogout(); });
    _logoutOverlay = logoutOverlay;

    // A child of the screen and not of an overlay, so that it can be raised above whichever
    // overlay is open.
    _messageBar = new QLabel(this);
    _messageBar->setObjectName(QStringLiteral("messageBar"));
    _messageBar->setWordWrap(true);
    _messageBar->setFont(theme::font(13));
    _messageBar->hide();
}

// Made when first opened: laying out the native names of every language loads
// fallback fonts for scripts the first screen never shows (several MB).
void VpnScreen::_buildLanguageSheet() {
    auto* sheet = new DimOverlay(this, true, [this] { _closeLanguagePicker(); });
    sheet->setObjectName(QStringLiteral("languageSheet"));
    sheet->fallbackOpener = _menuButton;
    // Replaces the style set by DimOverlay's constructor: the sheet stands on the bottom edge, so
    // only its upper corners are rounded.
    sheet->card->setStyleSheet(QStringLiteral("#overlayCard { background: %1; border-top-left-radius: 16px;"
                                              " border-top-right-radius: 16px; }")
                                   .arg(rgb(kCard)));
    auto* column = new QVBoxLayout(sheet->card);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    _languageTitle = new QLabel(sheet->card);
    _languageTitle->setFont(theme::font(16, QFont::Bold));
    _languageTitle->setStyleSheet(QStringLiteral("color: white;"));
    setAccessibleRole(_languageTitle, QAccessible::Heading);
    column->addWidget(_languageTitle);
    auto* scroll = new QScrollArea(sheet->card);
    // At 44 per row about 6.8 rows fit (300 / 44), so a longer list is reached by scrolling and
    // the sheet's height doesn't grow with the number of languages.
    scroll->setFixedHeight(300);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->verticalScrollBar()->setStyleSheet(darkScrollBarStyle());
    _languageList = new QWidget;
    _languageList->setObjectName(QStringLiteral("languageList"));
    _languageList->setStyleSheet(QStringLiteral("#languageList { background: %1; }").arg(rgb(kCard)));
    auto* list = new QVBoxLayout(_languageList);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (const SupportedLanguage& l : supportedLanguages) {
        auto* entry = new QPushButton(_languageList);
        setShownText(entry, l.nativeName);
        // _showLanguagePicker() finds the entry again by this name, "lang:" plus the code, and the
        // mark inside it by "check"; both names have to change in step there.
        entry->setObjectName(QStringLiteral("lang:") + l.code);
        setAccessibleRole(entry, QAccessible::RadioButton);
        setAccessibleLeaf(entry);
        entry->setFlat(true);
        entry->setCursor(Qt::PointingHandCursor);
        entry->setFont(theme::font(15));
        // Every row of one height: left to their text, the scripts' own
        // faces (Thai, Devanagari, Hangul) would each make theirs taller.
        entry->setFixedHeight(kLanguageRowHeight);
        // The current language's check mark stands at the right of its entry.
        auto* mark = new QLabel(entry);
        mark->setObjectName(QStringLiteral("check"));
        mark->setPixmap(authIcon(AuthIcon::check, QColor::fromRgba(kBlue), 20).pixmap(20, 20));
        mark->hide();
        // The button paints its own text at the left; this layout holds just the mark, and the
        // stretch pushes it to the right edge.
        auto* markRow = new QHBoxLayout(entry);
        markRow->setContentsMargins(4, 0, 4, 0);
        markRow->addStretch(1);
        markRow->addWidget(mark);
        const QString code = l.code;
        connect(entry, &QPushButton::clicked, this, [this, code] { (void)_onLanguageChosen(code); });
        list->addWidget(entry);
    }
    scroll->setWidget(_languageList);
    column->addWidget(scroll);
    _languageSheet = sheet;
}

// Needed whenever the screen's size or the message text changes. A new size makes an overlay place
// its card again through resizeEvent(). The message bar is at least 40 high and grows upwards with
// wrapped text: at a height of 60 in a screen of 800 it starts at y 740.
void VpnScreen::_layoutOverlays() {
    for (QWidget* w : {_exitOverlay, _logoutOverlay, _languageSheet})
        if (w) w->setGeometry(rect());
    if (_messageBar) {
        const int h = std::max(40, _messageBar->heightForWidth(width()));
        _messageBar->setGeometry(0, height() - h, width(), h);
    }
}

void VpnScreen::_rebuildOverlays() {
    // Worked out before setVisible() below changes the answer. isHidden() tells the overlay's own
    // state, whereas isVisible() would also be false for an open overlay while the window is
    // hidden, and each rebuild would then raise it as if it had just opened.
    const bool exitOpens = showExitDialog && _exitOverlay->isHidden();
    const bool logoutOpens = showLogoutDialog && _logoutOverlay->isHidden();
    // What opens comes above what is open (the language sheet included);
    // the exit dialog stays under the sign-out dialog.
    if (exitOpens) _exitOverlay->raise();
    // If the exit dialog opens while the sign-out dialog is up, the raise above has just put it on
    // top; this second raise restores the order.
    if (logoutOpens || (exitOpens && showLogoutDialog)) _logoutOverlay->raise();
    _exitOverlay->setVisible(showExitDialog);
    _logoutOverlay->setVisible(showLogoutDialog);
    if (_messageBar->isVisible()) _messageBar->raise();
}

void VpnScreen::_setShowLogoutDialog(bool show) {
    showLogoutDialog = show;
    // Geometry first: the overlay then has the screen's current size when _rebuildOverlays() shows
    // it.
    _layoutOverlays();
    _rebuild();
}

void VpnScreen::_setShowExitDialog(bool show) {
    showExitDialog = show;
    _layoutOverlays();
    _rebuild();
}

namespace {
bool tunnelUp(VpnState s) {
    // An attempt still in progress counts as up, so signing out asks first and disconnects in that
    // state too.
    return s == VpnState::connected || s == VpnState::connecting;
}
}  // namespace

// The answers are the strings "true" and "false", or "" on dismissal. The caller compares with
// "true", so anything else counts as a refusal.
async::Task<QString> VpnScreen::_askDisconnectConfirmation() {
    return _askDialog(
        QStringLiteral("Sign Out"), QStringLiteral("VPN is currently connected. Disconnect and sign out?"), {},
        {{QStringLiteral("Cancel"), QStringLiteral("false")}, {QStringLiteral("Confirm"), QStringLiteral("true")}},
        {{QStringLiteral("true"), kSignOutRed}});
}

// The sign-out overlay stays open beneath the question and is closed only after consent, so a
// refusal leaves the user back at the overlay. Without a tunnel there is no question.
async::Task<> VpnScreen::_onLogout() {
    std::weak_ptr<bool> alive = _alive;
    if (tunnelUp(_provider.vpnState())) {
        const QString answer = co_await _askDisconnectConfirmation();
        if (alive.expired() || answer != QLatin1String("true")) co_return;
    }
    _setShowLogoutDialog(false);
    // From here on the sign-out has to finish even if the screen is destroyed during one of the
    // waits. The provider and the scheduler are therefore held as local references, and nothing
    // after the first wait may touch a member; both objects have to outlive the screen.
    VpnProvider& provider = _provider;
    async::Scheduler& scheduler = _scheduler;
    // Asked a second time because the tunnel may have gone down, or come up, while the question
    // was open.
    if (tunnelUp(provider.vpnState())) {
        co_await provider.disconnectVpn();
        co_await async::sleep(scheduler, 500ms);
    }
    (void)provider.logout();
}

// ---- Language picker -------------------------------------------------------------------------

void VpnScreen::_showLanguagePicker() {
    if (!_languageSheet) _buildLanguageSheet();
    const QString current = _provider.languageCode();
    // Title and marks are set at each opening, because the sheet is built once and the language
    // may have changed since.
    _languageTitle->setText(textSelectLanguage(current));
    _languageTitle->setAccessibleName(_languageTitle->text());
    _languageSheet->setAccessibleName(_languageTitle->text());
    for (const SupportedLanguage& l : supportedLanguages) {
        auto* entry = _languageList->findChild<QPushButton*>(QStringLiteral("lang:") + l.code);
        if (!entry) continue;
        const bool chosen = l.code == current;
        entry->findChild<QLabel*>(QStringLiteral("check"))->setVisible(chosen);
        setAccessibleChecked(entry, chosen);
        // Has to be set before show(), whose showEvent() reads it; the focus then starts on the
        // current language. The cast holds because _languageSheet is assigned only in
        // _buildLanguageSheet(), from a DimOverlay.
        if (chosen) static_cast<DimOverlay*>(_languageSheet)->initialFocus = entry;
        entry->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent;"
                                            " text-align: left; padding: 10px 4px; }")
                                 .arg(chosen ? rgb(kBlue) : QStringLiteral("white")));
    }
    _languageSheet->setGeometry(rect());
    _languageSheet->show();
    _languageSheet->raise();
}

void VpnScreen::_closeLanguagePicker() {
    // Null as long as the picker hasn't been opened. Hiding also hands the focus back, through
    // DimOverlay::hideEvent().
    if (_languageSheet) _languageSheet->hide();
}

async::Task<> VpnScreen::_onLanguageChosen(QString code) {
    std::weak_ptr<bool> alive = _alive;
    // The sheet stays open until the change has finished. `code` is a copy of the coroutine's own,
    // so it stays valid throughout the wait.
    co_await _provider.changeLanguage(code);
    if (alive.expired()) co_return;
    _rebuild();
    _closeLanguagePicker();
}

// ---- Debug panel -------------------------------------------------------------------------------

void VpnScreen::_onProductTap() {
    const qint64 now = _scheduler.wallMillis();
    // The limit applies to the gap between neighbouring taps, not to the whole run: ten taps may
    // take up to 9 x 1.5 = 13.5 s. After nine taps and a pause of 2 s, the next one counts as the
    // first. A gap of exactly 1500 ms still continues the run.
    if (now - lastProductTapMs > 1500) productTapCount = 0;
    productTapCount += 1;
    lastProductTapMs = now;
    if (productTapCount < 10) return;
    productTapCount = 0;
    // Ten taps toggle the field. Ten more put it away again, close the panel and clear what was
    // typed, so the code has to be entered anew next time.
    showDebugPassword = !showDebugPassword;
    if (!showDebugPassword) {
        showDebugPanel = false;
        _unlockField->clear();
    }
    _rebuild();
    // After _rebuild(), which makes the field visible; a hidden field couldn't take the keyboard
    // yet.
    if (showDebugPassword) _unlockField->setFocus();
}

// A wrong code is passed over silently and the typed text stays in the field. The panel opens by
// its flag, which the rebuild then applies.
void VpnScreen::_onDebugPasswordSubmit() {
    const ClientSettings& settings = _env.settings ? *_env.settings : ClientSettings::current();
    // An unset code never opens the panel, whatever is typed.
    if (settings.debugUnlockCode.isEmpty() || _unlockField->text() != settings.debugUnlockCode) return;
    showDebugPanel = true;
    _rebuild();
}

void VpnScreen::_rebuildDebugPanel() {
    _debugPanel->setVisible(showDebugPanel);
    if (!showDebugPanel) {
        // The log box exists only while the panel is open; opening it again makes a new one.
        // Deleting a widget also takes it out of its layout. The pointer has to be cleared, since
        // later rebuilds with the panel closed come through here again.
        delete _logBox;
        _logBox = nullptr;
        return;
    }
    if (!_logBox) {
        _logBox = new DebugLogBox(
            _scheduler, _provider.vpnService().logStream(),
            [this](const QString& text, QRgb background, async::Duration shown) {
                _showMessageBar(text, background, shown);
            },
            _debugPanel);
        _debugPanel->layout()->addWidget(_logBox);
    }
    const ClientSettings& settings = _env.settings ? *_env.settings : ClientSettings::current();
    DebugInfoInput in;
    in.apiServer = settings.apiBaseUrl();
    in.apiDomain = settings.accountWebBaseUrl();
    in.serverCount = static_cast<int>(_provider.servers().size());
    in.connectServer = _connectServer();
    in.state = _provider.vpnState();
    in.config = _provider.vpnConfig();
    in.errorMessage = _provider.errorMessage();
    const QString text = debugInfoText(in);
    // Skips laying out the rich text when nothing shown has changed. This also holds after the
    // panel was closed and reopened, because the label keeps its text while hidden.
    if (_debugInfoText == text) return;
    _debugInfoText = text;
    // One block of lines 1.5 times the font's size apart (18 px at 12): a
    // plain label knows no line height, and a rich text's percentage is of
    // the font's own line spacing, which is larger than its size.
    QString html = text.toHtmlEscaped();
    // One final newline is dropped, or the block would end in an empty line: "a\nb\n" becomes
    // "a<br>b". The line breaks are put in after the escaping, which would otherwise turn the tags
    // into visible text.
    if (html.endsWith(QLatin1Char('\n'))) html.chop(1);
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    _debugInfo->setText(QStringLiteral("<div style=\"line-height: %1px;\">").arg(kDebugInfoLineHeight) + html +
                        QStringLiteral("</div>"));
    // The plain text, so that assistive technology doesn't get the markup.
    _debugInfo->setAccessibleName(text);
}

void VpnScreen::_showMessageBar(const QString& text, QRgb background, async::Duration shown) {
    _messageBar->setText(text);
    _messageBar->setStyleSheet(
        QStringLiteral("QLabel { color: white; background: %1; padding: 10px 16px; }").arg(rgb(background)));
    // After the text and the padding have been set, because the bar's height is computed from
    // both.
    _layoutOverlays();
    _messageBar->show();
    _messageBar->raise();
    // Successive messages share one label and one timer member; each message sets the time for its
    // own hiding.
    _messageTimer = _scheduler.singleShot(shown, [this] { _messageBar->hide(); });
}
