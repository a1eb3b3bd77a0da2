#include "app/payment_engine/web_engine_payment_view.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>

namespace {

QList<QSslCertificate> readCas(const QString& path) {
    if (path.isEmpty()) return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QSslCertificate::fromData(f.readAll(), QSsl::Pem);
}

// Whether a chain the engine could not trust is sound once the configured
// extra CA is trusted too: a full verification (signatures, dates, host
// name), not a comparison of names.
bool chainTrustedByExtraCa(const QList<QSslCertificate>& chain, const QString& host, const QString& caFile) {
    const QList<QSslCertificate> extra = readCas(caFile);
    if (extra.isEmpty() || chain.isEmpty()) return false;
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration withExtra = saved;
    withExtra.setCaCertificates(saved.caCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(withExtra);
    const QList<QSslError> errors = QSslCertificate::verify(chain, host);
    QSslConfiguration::setDefaultConfiguration(saved);
    return errors.isEmpty();
}

// Navigations to the return address end the payment and never load; every
// other page loads only over https (about:blank stays, as pop-ups and frames
// start there). Pop-ups, a card issuer's verification window among them, open
// through `openPopup`.
class PaymentPage : public QWebEnginePage {
public:
    PaymentPage(QWebEngineProfile* profile, QString returnUrl, std::function<void()> onReturn,
                std::function<QWebEnginePage*()> openPopup, QObject* parent)
        : QWebEnginePage(profile, parent),
          _returnUrl(std::move(returnUrl)),
          _onReturn(std::move(onReturn)),
          _openPopup(std::move(openPopup)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (url.toString().startsWith(_returnUrl)) {
            if (_onReturn) _onReturn();
            return false;
        }
        if (url.scheme() == QLatin1String("https")) return true;
        return url.scheme() == QLatin1String("about") &&
               (url.path() == QLatin1String("blank") || url.path() == QLatin1String("srcdoc"));
    }
    QWebEnginePage* createWindow(WebWindowType) override { return _openPopup ? _openPopup() : nullptr; }

private:
    QString _returnUrl;
    std::function<void()> _onReturn;
    std::function<QWebEnginePage*()> _openPopup;
};

// The engine hands a page's navigations to acceptNavigationRequest, but a
// server's redirect to a scheme it has no handler for fails inside the
// network stack without asking. With a handler for the return address's
// scheme the redirect is asked about too, and blocked there like any other
// navigation to it; a request that still reaches the handler is refused.
class ReturnSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

void catchReturnRedirects(QWebEngineProfile* profile, const QString& returnUrl) {
    const QByteArray scheme = QUrl(returnUrl).scheme().toLatin1();
    if (scheme.isEmpty() || profile->urlSchemeHandler(scheme)) return;
    profile->installUrlSchemeHandler(scheme, new ReturnSchemeHandler(profile));
}

// Makes window.AppPay.postMessage(text) reach the bridge object, for the
// pages' own scripts as much as for ours.
QString channelBootstrap() {
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source;
    if (f.open(QIODevice::ReadOnly)) source = QString::fromUtf8(f.readAll());
    return source + QStringLiteral(
                        "\n(function(){ if (typeof QWebChannel === 'undefined' || !window.qt) return;"
                        " new QWebChannel(qt.webChannelTransport, function(ch) {"
                        "  var bridge = ch.objects.AppPay;"
                        "  window.AppPay = { postMessage: function(m) { bridge.postMessage(String(m)); } };"
                        " }); })();");
}

}  // namespace

WebEnginePaymentView::WebEnginePaymentView(PaymentView::Setup setup, Events events)
    : _setup(std::move(setup)), _events(std::move(events)) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    _view = new QWebEngineView(this);
    col->addWidget(_view);
    setFocusProxy(_view);

    // A profile of this view alone, kept in memory: nothing of the payment
    // (cookies, cache) is left on disk, and its renderer ends with the view.
    _profile = new QWebEngineProfile(this);
    catchReturnRedirects(_profile, _setup.returnUrl);
    QWebEnginePage* page = _makePage(_view);
    _view->setPage(page);

    auto* channel = new QWebChannel(page);
    auto* bridge = new PaymentChannelBridge(
        [this](const QString& message) {
            if (_setup.onMessage) _setup.onMessage(message);
        },
        channel);
    channel->registerObject(QStringLiteral("AppPay"), bridge);
    page->setWebChannel(channel);
    QWebEngineScript boot;
    boot.setName(QStringLiteral("AppPayChannel"));
    boot.setSourceCode(channelBootstrap());
    boot.setInjectionPoint(QWebEngineScript::DocumentCreation);
    boot.setWorldId(QWebEngineScript::MainWorld);
    boot.setRunsOnSubFrames(false);
    page->scripts().insert(boot);

    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        if (_setup.onLoadStarted) _setup.onLoadStarted();
    });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (_setup.onLoadFinished) _setup.onLoadFinished(ok);
    });
    connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        if (_events.onUrlChanged) _events.onUrlChanged(url);
    });
}

WebEnginePaymentView::~WebEnginePaymentView() {
    _setup = {};
    _events = {};
    // The pages go first, while this object and their profile are whole.
    for (QWebEngineView* popup : findChildren<QWebEngineView*>(Qt::FindDirectChildrenOnly))
        if (popup != _view) delete popup;
    delete _view;
    delete _profile;
}

QWebEnginePage* WebEnginePaymentView::_makePage(QObject* parent) {
    // The callbacks are read at call time: the owner clears them by
    // destroying this view, and a page signal during tear-down finds none.
    auto* page = new PaymentPage(
        _profile, _setup.returnUrl,
        [this] {
            if (_setup.onReturn) _setup.onReturn();
        },
        [this] { return _openPopup(); }, parent);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
    const QString caFile = _setup.extraCaFile;
    connect(page, &QWebEnginePage::certificateError, page, [caFile](const QWebEngineCertificateError& e) {
        QWebEngineCertificateError error = e;
        if (error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid &&
            chainTrustedByExtraCa(error.certificateChain(), error.url().host(), caFile)) {
            error.acceptCertificate();
        } else {
            error.rejectCertificate();
        }
    });
    return page;
}

QWebEnginePage* WebEnginePaymentView::_openPopup() {
    // A window of the payment view's own, on its profile and under its rules;
    // it goes when its page closes itself, when the user closes it, or with
    // the view.
    auto* popup = new QWebEngineView(this);
    popup->setWindowFlag(Qt::Window);
    popup->setObjectName(QStringLiteral("paymentPopup"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->resize(size());
    QWebEnginePage* page = _makePage(popup);
    popup->setPage(page);
    connect(page, &QWebEnginePage::windowCloseRequested, popup, &QWidget::close);
    connect(popup, &QObject::destroyed, this, [this] { _popupsChanged(-1); });
    if (_popupParent) {
        // Over the client's window, where the user sees the payment.
        popup->winId();
        popup->windowHandle()->setTransientParent(_popupParent);
    }
    popup->show();
    _popupsChanged(+1);
    return page;
}

void WebEnginePaymentView::_popupsChanged(int delta) {
    _popups += delta;
    if (_events.onPopups) _events.onPopups(_popups);
}

void WebEnginePaymentView::load(const QUrl& url) {
    _view->load(url);
}

QUrl WebEnginePaymentView::url() const {
    return _view->url();
}

void WebEnginePaymentView::runJavaScript(const QString& script) {
    _view->page()->runJavaScript(script);
}
