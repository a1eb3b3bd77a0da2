/*
 * Shows a payment page in an embedded view and reports through _result whether a payment was
 * detected. Four signs count: the view reaching the return address, a "paid" message from the
 * page, a result address when a load finishes, and the same address check repeated by a poll every
 * two seconds. All of them end in _handleReturn(), which acts once and closes with true, while
 * Back and Cancel close with no value. If the view cannot be set up, or its first load is reported
 * as failed, a panel replaces it and the address is handed to the external browser.
 */
#include "app/screens/subscription/payment_web_view_screen.h"

#include <QDebug>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"

using namespace std::chrono_literals;

namespace {

QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Qt's "offscreen" and "minimal" platforms put nothing on a display, so an embedded browser has no
// window to live in there. This is the default test; _options.webViewAvailable replaces it when
// set.
bool platformHasWindows() {
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Quotes a text as a single-quoted JavaScript literal: it's becomes 'it\'s'. Backslashes and
// single quotes are the only characters escaped, so the text must not contain line breaks.
QString jsString(const QString& text) {
    QString out = QStringLiteral("'");
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\'')) out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('\'');
}

// Rethrows the exception being handled to learn its type, so it may be called only from inside a
// catch block; with none active, a bare throw ends the program.
QString currentErrorText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace

PaymentWebViewScreen::PaymentWebViewScreen(async::Scheduler& scheduler, QString paymentUrl, QString returnUrl,
                                           Options options, QWidget* parent)
    : QWidget(parent),
      _scheduler(scheduler),
      _paymentUrl(std::move(paymentUrl)),
      _returnUrl(std::move(returnUrl)),
      _options(std::move(options)) {
    setObjectName(QStringLiteral("paymentWebViewScreen"));
    // Its title when it has a window of its own.
    setWindowTitle(QStringLiteral("Payment"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#paymentWebViewScreen { background: #F7F8FA; }"));
    // Comes before _init(), which puts the view into _body and shows or hides _progressLine.
    build();
    (void)_init();
}

PaymentWebViewScreen::~PaymentWebViewScreen() {
    _pollTimer.cancel();
    // Leaving by any way but a detected payment answers none. Gone without
    // leaving (its window torn down with the pages under it), the answer
    // waits for the scheduler: those waiting for it may be going too.
    if (!_result.isDone()) {
        // The closure carries its own copy of _result, because the member is gone by the time it
        // runs. After a normal _close() the result is already done and nothing is posted.
        _scheduler.post([result = _result]() mutable { result.complete(std::nullopt); });
    }
}

// ---- Detection ------------------------------------------------------------------------------

bool PaymentWebViewScreen::_isResultPage(const QString& address) {
    // The address is lowered before the search, so markers must be written in lower case. They
    // match anywhere in it, the query included: "...?Status=PAID" contains "status=paid".
    static const char* const markers[] = {"pay_result",  "payment_result",  "payment/complete",
                                          "status=paid", "payment/success", "pay_complete",
                                          "pay_success", "result/pay",      "__koru_close__"};
    const QString lower = address.toLower();
    for (const char* m : markers)
        if (lower.contains(QLatin1String(m))) return true;
    return false;
}

const QStringList& PaymentWebViewScreen::loadPhrases() {
    // Must be lower case, as the script lowers the page's text before it searches.
    static const QStringList phrases{u("payment completed"), u("결제가 완료"),  u("payment successful"),
                                     u("결제 성공"),         u("pay complete"), u("paid successfully")};
    return phrases;
}

const QStringList& PaymentWebViewScreen::pollPhrases() {
    // The poll looks for everything the load check does and for two more phrases.
    static const QStringList phrases = loadPhrases() + QStringList{u("payment is complete"), u("결제완료")};
    return phrases;
}

QString PaymentWebViewScreen::layoutScript() {
    return QStringLiteral(
        "(function(){ var head = document.head || document.getElementsByTagName('head')[0]; if (!head) return;"
        " var s = document.createElement('style');"
        " s.textContent = 'html, body { margin: 0 !important; padding-left: 10px !important;"
        " padding-right: 10px !important; width: 100% !important; max-width: 100% !important;"
        " box-sizing: border-box !important; }"
        " * { box-sizing: border-box !important; }"
        " .container, .wrap, .wrapper, .content, .main, .page, #container, #wrap, #content, #main {"
        " width: 100% !important; max-width: 100% !important; padding-left: 10px !important;"
        " padding-right: 10px !important; margin-left: 0 !important; margin-right: 0 !important; }';"
        " head.appendChild(s); })();");
}

// Builds a script that searches the page's visible text and posts `message` at the first phrase
// found, so one run posts at most once. It does nothing when the page has no body or text yet, or
// no AppPay channel. `message` must be "paid" or begin with "paid|", or onMessage ignores it.
QString PaymentWebViewScreen::detectionScript(const QStringList& phrases, const QString& message) {
    QStringList quoted;
    for (const QString& p : phrases) quoted << jsString(p);
    return QStringLiteral(
               "(function(){ var b = document.body; if (!b) return; var t = b.innerText || '';"
               " if (!t) return; t = t.toLowerCase(); var phrases = [%1];"
               " for (var i = 0; i < phrases.length; i++) { if (t.indexOf(phrases[i]) !== -1) {"
               " if (window.AppPay) window.AppPay.postMessage(%2); return; } } })();")
        .arg(quoted.join(QStringLiteral(", ")), jsString(message));
}

// ---- Start-up --------------------------------------------------------------------------------

async::Task<> PaymentWebViewScreen::_init() {
    co_await _initMobileWebView();
}

// Creates the view, starts the load and the poll, and puts the view behind the spinner. Every
// failure is thrown inside the try, so all of them take the one way out, to the external browser.
async::Task<> PaymentWebViewScreen::_initMobileWebView() {
    try {
        const bool available = _options.webViewAvailable ? _options.webViewAvailable() : platformHasWindows();
        if (!available) throw async::Exception("WebView platform not available");
        // A payment in clear text, or an address that could not be put on the
        // payment host (empty), is never loaded.
        if (QUrl(_paymentUrl, QUrl::StrictMode).scheme() != QLatin1String("https"))
            throw async::Exception("the payment address is not an https address");
        QPointer<PaymentWebViewScreen> self = this;
        PaymentView::Setup setup;
        setup.returnUrl = _returnUrl;
        setup.extraCaFile = _options.extraCaFile;
        setup.onReturn = [self] {
            if (self) self->_handleReturn();
        };
        setup.onMessage = [self](const QString& message) {
            // The separator is part of the test: "paid" and "paid|dom_detected" count, "paidout"
            // does not.
            if (self && (message == QLatin1String("paid") || message.startsWith(QLatin1String("paid|"))))
                self->_handleReturn();
        };
        setup.onLoadStarted = [this] {
            _loading = true;
            if (_progressLine) _progressLine->show();
        };
        setup.onLoadFinished = [this](bool ok) { _onLoadFinished(ok); };
        PaymentView* view = PaymentView::create(setup);
        // Holds the view, which has no parent yet, until _controller takes over, so the catch
        // block can delete it if a step in between throws.
        _pendingView = view;

        view->load(QUrl(_paymentUrl));
        _startPolling(view);
        _controller = view;
        _pendingView = nullptr;
        // The view is blank until its first page has come: the spinner and
        // the line stay until then (its page-finished clears the loading flag).
        _body->addWidget(_buildWebView());
        if (_progressLine) _progressLine->setVisible(_loading);
    } catch (...) {
        qInfo().noquote() << QStringLiteral("WebView init failed: ") + currentErrorText();
        // Null when create() itself threw or _controller already had the view; deleting null does
        // nothing, and the fallback takes care of _controller.
        delete _pendingView;
        _pendingView = nullptr;
        _fallbackToExternalBrowser();
    }
    co_return;
}

void PaymentWebViewScreen::_onLoadFinished(bool ok) {
    _loading = false;
    if (_progressLine) _progressLine->hide();
    // Read before the flag is set, since the rest of the method treats the first load differently
    // from later ones.
    const bool first = !_firstLoadDone;
    _firstLoadDone = true;
    // No view remains after the fallback, and after a detected payment the screen is already
    // closing.
    if (!_controller || _returned) return;
    // Replaces the spinner. Later loads leave the view where it is and show only the progress
    // line.
    if (first && ok) _body->setCurrentWidget(_controller);
    if (!ok) {
        // A payment page that never came up goes to the browser instead;
        // later failures (a blocked return navigation among them) do not.
        if (first) {
            qInfo().noquote() << QStringLiteral("WebView init failed: the payment page did not load");
            _pollTimer.cancel();
            _fallbackToExternalBrowser();
        }
        return;
    }
    const QString address = _controller->url().toString();
    // Checked before the scripts, as a page that counts by its address needs no search.
    if (_isResultPage(address)) {
        qInfo().noquote() << QStringLiteral("[Payment] Result page detected by URL: ") + address;
        _handleReturn();
        return;
    }
    // Injected after every successful load, because a new document does not keep the style or the
    // script of the last one. A phrase found comes back through onMessage.
    _controller->runJavaScript(layoutScript());
    _controller->runJavaScript(detectionScript(loadPhrases(), QStringLiteral("paid|dom_detected")));
}

void PaymentWebViewScreen::_startPolling(PaymentView* controller) {
    // Keeps a single poll running, however often this is called.
    _pollTimer.cancel();
    QPointer<PaymentView> view = controller;
    // The closure uses `this`, so the timer must not outlive the screen; the destructor cancels
    // it.
    _pollTimer = _scheduler.periodic(2s, [this, view] {
        (void)view;
        _pollTick();
    });
}

// Catches what a finished load does not show: a page that changes its text or address in place.
// The address is checked here, while the text is searched by a script whose answer arrives later
// through onMessage.
void PaymentWebViewScreen::_pollTick() {
    if (_returned || !_controller) {
        _pollTimer.cancel();
        return;
    }
    const QUrl url = _controller->url();
    if (url.isValid() && !url.isEmpty() && _isResultPage(url.toString())) {
        qInfo().noquote() << QStringLiteral("[Payment] Polling detected result page: ") + url.toString();
        _handleReturn();
        _pollTimer.cancel();
        return;
    }
    _controller->runJavaScript(detectionScript(pollPhrases(), QStringLiteral("paid|poll_detected")));
}

// Several signs often report the same payment, such as a result address and a phrase on that page.
// _returned lets the first one through and turns the rest away, so the page is popped once.
void PaymentWebViewScreen::_handleReturn() {
    if (_returned) return;
    _returned = true;
    _pollTimer.cancel();
    qInfo().noquote() << QStringLiteral("[Payment] _handleReturn called, popping with result=true");
    _close(true);
}

// Leaves without a detected payment. The result is then empty and not false: nothing is known
// about the payment, and no caller here passes false.
void PaymentWebViewScreen::_leave() {
    _pollTimer.cancel();
    _close(std::nullopt);
}

// Works both for a page on a navigator's stack and for a screen in a window of its own.
void PaymentWebViewScreen::_close(std::optional<bool> result) {
    // Off the stack first: the route's owner may react to the result at once.
    if (PageNavigator* nav = PageNavigator::of(this); nav && nav->pages().contains(this)) {
        nav->popPage(this);
    } else {
        hide();
        // Deletion waits for the event loop, so _result can still be completed below.
        deleteLater();
    }
    _result.complete(result);
}

// Gives up on the view and opens the payment address in the external browser at once.
void PaymentWebViewScreen::_fallbackToExternalBrowser() {
    _fallback = true;
    _loading = false;
    if (_progressLine) _progressLine->hide();
    if (_controller) {
        _controller->hide();
        // Not deleted directly, because this can be reached from the view's own load-finished
        // callback, which still has to return into it. With _controller null, _pollTick() and
        // _onLoadFinished() leave the view alone.
        _controller->deleteLater();
        _controller = nullptr;
    }
    // The panel is built once and found again through _fallbackPanel.
    if (!_fallbackPanel) _body->addWidget(_buildExternalBrowserFallback());
    _body->setCurrentWidget(_fallbackPanel);
    _openInExternalBrowser();
}

void PaymentWebViewScreen::_openInExternalBrowser() {
    const QUrl url(_paymentUrl, QUrl::StrictMode);
    // What the view would not load goes to no browser either.
    if (url.scheme() != QLatin1String("https")) return;
    // An opener from the options replaces both functions of the default pair.
    UrlOpener opener = _options.urlOpener.value_or(
        UrlOpener{[](const QUrl& u) { return u.isValid() && u.scheme() == QLatin1String("https"); },
                  [](const QUrl& u) { return QDesktopServices::openUrl(u); }});
    // Either function may be empty, and then nothing is opened; calling an empty std::function
    // would throw.
    if (opener.canOpen && opener.canOpen(url) && opener.open) opener.open(url);
}

// ---- Views --------------------------------------------------------------------------------------

void PaymentWebViewScreen::build() {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("paymentBar"));
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 0, 12, 0);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("paymentBack"));
    back->setIcon(authIcon(AuthIcon::back, QColor::fromRgba(kAuthText), 22));
    back->setIconSize(QSize(22, 22));
    back->setAutoRaise(true);
    back->setAccessibleName(QStringLiteral("Back"));
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QToolButton::clicked, this, [this] { _leave(); });
    row->addWidget(back);
    auto* title = new QLabel(QStringLiteral("Payment"), bar);
    title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600; color: #1F2937;"));
    row->addWidget(title, 1);
    col->addWidget(bar);

    _progressLine = new QWidget(this);
    _progressLine->setObjectName(QStringLiteral("paymentProgress"));
    _progressLine->setFixedHeight(2);
    _progressLine->setAttribute(Qt::WA_StyledBackground);
    _progressLine->setStyleSheet(QStringLiteral("background: #0288D1;"));
    col->addWidget(_progressLine);

    auto* bodyHost = new QWidget(this);
    _body = new QStackedLayout(bodyHost);
    _spinnerPane = new QWidget(bodyHost);
    _spinnerPane->setObjectName(QStringLiteral("paymentSpinner"));
    auto* c = new QVBoxLayout(_spinnerPane);
    c->addStretch(1);
    c->addWidget(new CircularProgress(_scheduler, 32, 3.0, QColor::fromRgba(kAuthAccent), _spinnerPane), 0,
                 Qt::AlignCenter);
    c->addStretch(1);
    // The first widget added to a QStackedLayout becomes the current one, and adding others does
    // not change that. So the spinner stays until setCurrentWidget() is called.
    _body->addWidget(_spinnerPane);
    col->addWidget(bodyHost, 1);
}

QWidget* PaymentWebViewScreen::shownBody() const {
    return _body->currentWidget();
}

// Returns the view that exists already, so _controller must be set first. Adding it to _body gives
// it a parent, and from then on it goes with the screen.
QWidget* PaymentWebViewScreen::_buildWebView() {
    return _controller;
}

// Sets _fallbackPanel as well as returning it. The panel has no parent until the caller adds it to
// _body.
QWidget* PaymentWebViewScreen::_buildExternalBrowserFallback() {
    _fallbackPanel = new QWidget();
    _fallbackPanel->setObjectName(QStringLiteral("paymentFallback"));
    auto* col = new QVBoxLayout(_fallbackPanel);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(10);
    col->addStretch(1);
    auto* icon = new QLabel(_fallbackPanel);
    icon->setObjectName(QStringLiteral("openInBrowserIcon"));
    icon->setPixmap(authIcon(AuthIcon::openInNew, QColor::fromRgba(kAuthAccent), 64).pixmap(64, 64));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    auto* head = new QLabel(QStringLiteral("Payment page opened in your browser"), _fallbackPanel);
    head->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600; color: #1F2937;"));
    head->setAlignment(Qt::AlignCenter);
    head->setWordWrap(true);
    col->addWidget(head);
    auto* text = new QLabel(QStringLiteral("Please complete the payment in the browser window.\nWe will automatically "
                                           "detect when payment is complete."),
                            _fallbackPanel);
    text->setStyleSheet(QStringLiteral("font-size: 13px; color: #6B7280;"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    col->addWidget(text);
    auto* again = buildStyledButton(QStringLiteral("Open Again"), kOutlineButtonStyle, _fallbackPanel);
    again->setObjectName(QStringLiteral("openAgain"));
    again->setIcon(authIcon(AuthIcon::refresh, QColor::fromRgba(kAuthAccent), 18));
    again->setIconSize(QSize(18, 18));
    // The style sheet's heights win over a fixed size whenever it is applied:
    // 36 inside the 2-px outline makes the 40.
    again->setStyleSheet(kOutlineButtonStyle + QStringLiteral("QPushButton { min-height: 36px; max-height: 36px; }"));
    again->setFixedSize(200, 40);
    // Takes the same path as the first opening, with the https test applied again.
    connect(again, &QPushButton::clicked, this, [this] { _openInExternalBrowser(); });
    col->addWidget(again, 0, Qt::AlignCenter);
    auto* cancel = buildStyledButton(QStringLiteral("Cancel"), kTextButtonStyle, _fallbackPanel);
    cancel->setObjectName(QStringLiteral("fallbackCancel"));
    // Does what the bar's back arrow does: the screen closes with an empty result, and the browser
    // page is not affected.
    connect(cancel, &QPushButton::clicked, this, [this] { _leave(); });
    col->addWidget(cancel, 0, Qt::AlignCenter);
    col->addStretch(1);
    return _fallbackPanel;
}
