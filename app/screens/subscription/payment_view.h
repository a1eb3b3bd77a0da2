#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

// The embedded browser of the payment screen. Its engine is a whole browser
// with processes of its own that it ends only with the process that runs it,
// so it runs in the payment helper (koruvpn-payment, beside libApp.so), one
// per view: the client never maps the engine, and every process of it ends
// when the view goes.
class PaymentView : public QWidget {
public:
    struct Setup {
        // Navigations starting with this address end the payment and never load.
        QString returnUrl;
        // PEM file of an extra CA whose certificates the pages may use; empty:
        // only the system's CAs.
        QString extraCaFile;
        std::function<void()> onReturn;
        // A message the pages posted on their "AppPay" channel.
        std::function<void(const QString&)> onMessage;
        std::function<void()> onLoadStarted;
        std::function<void(bool ok)> onLoadFinished;
    };

    using QWidget::QWidget;
    ~PaymentView() override = default;

    virtual void load(const QUrl& url) = 0;
    virtual QUrl url() const = 0;
    virtual void runJavaScript(const QString& script) = 0;

    // A view whose page runs in a new payment helper. Throws async::Exception
    // when there is no helper to start; a helper that fails later ends the
    // first load with a failure.
    static PaymentView* create(const Setup& setup);
};
