#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "async/scheduler.h"
#include "async/task.h"

#include "app/screens/subscription/payment_view.h"

class QLabel;
class QStackedLayout;
class QWidget;

// The payment provider's pages inside the application. Its result is true
// once a finished payment is seen — a navigation to the return address, a
// result-page address, a "paid" message on the AppPay channel, or a
// completion phrase on the page — and none when the user leaves. Only one
// result is ever delivered. When no embedded web view can be made here, or
// the first page cannot be loaded, the payment continues in the user's
// browser and the screen shows a panel instead.
//
// The web engine is heavy (a browser of several processes), so it runs in the
// payment helper, started when this screen opens and ended when it goes; when
// the helper cannot be started the panel is shown.
class PaymentWebViewScreen : public QWidget {
    Q_OBJECT
public:
    struct UrlOpener {
        std::function<bool(const QUrl&)> canOpen;
        std::function<bool(const QUrl&)> open;
    };
    struct Options {
        // PEM file of an extra CA whose certificates the pages may use (the
        // same one the API client trusts); empty: only the system's CAs.
        QString extraCaFile;
        // Unset: the desktop's default browser.
        std::optional<UrlOpener> urlOpener;
        // Unset: a web view can be made unless the display platform has no
        // windows ("offscreen", "minimal").
        std::function<bool()> webViewAvailable;
    };

    PaymentWebViewScreen(async::Scheduler& scheduler, QString paymentUrl, QString returnUrl, Options options,
                         QWidget* parent = nullptr);
    ~PaymentWebViewScreen() override;

    // The route's result; awaitable by any number of coroutines.
    async::Completion<std::optional<bool>> result() const { return _result; }

    static bool _isResultPage(const QString& address);
    static const QStringList& loadPhrases();
    static const QStringList& pollPhrases();
    static QString layoutScript();
    static QString detectionScript(const QStringList& phrases, const QString& message);

    bool isLoading() const { return _loading; }
    bool hasReturned() const { return _returned; }
    bool isFallback() const { return _fallback; }
    bool isPolling() const { return _pollTimer.isActive(); }
    PaymentView* webView() const { return _controller; }
    // What the body shows now: the spinner, the view or the browser panel.
    QWidget* shownBody() const;
    QString paymentUrl() const { return _paymentUrl; }

    // The back arrow and the panel's "Cancel": leave without a result.
    void _leave();

    // The external-browser panel (for tests and screen readers).
    QWidget* fallbackPanel() const { return _fallbackPanel; }

private:
    async::Task<> _init();
    async::Task<> _initMobileWebView();
    void _startPolling(PaymentView* controller);
    void _pollTick();
    void _handleReturn();
    void _fallbackToExternalBrowser();
    void _openInExternalBrowser();
    void _onLoadFinished(bool ok);
    void _close(std::optional<bool> result);
    void build();
    QWidget* _buildWebView();
    QWidget* _buildExternalBrowserFallback();

    async::Scheduler& _scheduler;
    QString _paymentUrl;
    QString _returnUrl;
    Options _options;
    async::Completion<std::optional<bool>> _result;

    bool _loading = true;
    bool _returned = false;
    bool _fallback = false;
    bool _firstLoadDone = false;
    QPointer<PaymentView> _controller;
    async::Timer _pollTimer;

    QWidget* _progressLine = nullptr;
    QStackedLayout* _body = nullptr;
    QWidget* _spinnerPane = nullptr;
    QWidget* _fallbackPanel = nullptr;
    PaymentView* _pendingView = nullptr;
};
