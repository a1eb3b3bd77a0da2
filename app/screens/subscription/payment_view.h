#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

// The embedded browser of the payment screen. Its engine is a whole browser
// (tens of megabytes once its library is mapped), so it lives in its own
// library, libAppPayment.so beside libApp.so, which is loaded the first time
// a view is made; a client that never opens a payment never maps it.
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

    // Loads the engine's library on first use and makes a view. Throws
    // async::Exception with the reason when the library or the engine cannot
    // be had; a failed load is not retried.
    static PaymentView* create(const Setup& setup);
};

// The engine library's one entry point: a new view, or null with the reason in
// *error. Exceptions never cross it.
extern "C" {
using KoruCreatePaymentView = PaymentView* (*)(const PaymentView::Setup* setup, QString* error);
}
inline constexpr const char kCreatePaymentViewSymbol[] = "koru_create_payment_view";
inline constexpr const char kPaymentLibraryName[] = "AppPayment";
