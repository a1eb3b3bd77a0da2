#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "app/screens/subscription/payment_view.h"

class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

// The object behind the pages' "AppPay" JavaScript channel.
class PaymentChannelBridge : public QObject {
    Q_OBJECT
public:
    explicit PaymentChannelBridge(std::function<void(const QString&)> onMessage, QObject* parent = nullptr)
        : QObject(parent), _onMessage(std::move(onMessage)) {}
    Q_INVOKABLE void postMessage(const QString& message) {
        if (_onMessage) _onMessage(message);
    }

private:
    std::function<void(const QString&)> _onMessage;
};

// The payment view on Qt WebEngine: one page on a profile of its own that
// ends with it, the AppPay channel injected into every document, the return
// address caught before it loads, only https loaded, pop-ups in windows of
// their own, and certificates of the configured extra CA accepted after a
// full verification.
class WebEnginePaymentView final : public PaymentView {
public:
    explicit WebEnginePaymentView(PaymentView::Setup setup);
    ~WebEnginePaymentView() override;

    void load(const QUrl& url) override;
    QUrl url() const override;
    void runJavaScript(const QString& script) override;

private:
    QWebEnginePage* _makePage(QObject* parent);
    QWebEnginePage* _openPopup();

    PaymentView::Setup _setup;
    QWebEngineProfile* _profile = nullptr;
    QWebEngineView* _view = nullptr;
};
