#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "app/screens/subscription/payment_view.h"

class QWebEnginePage;
class QWindow;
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

// The payment view on Qt WebEngine, inside the payment helper: one page on a
// profile of its own that ends with it, the AppPay channel injected into
// every document, the return address caught before it loads, only https
// loaded, pop-ups in windows of their own, and certificates of the configured
// extra CA accepted after a full verification.
class WebEnginePaymentView final : public PaymentView {
public:
    // What the helper passes on to the client beside the view's own callbacks.
    struct Events {
        std::function<void(const QUrl&)> onUrlChanged;
        // How many pop-up windows are open.
        std::function<void(int)> onPopups;
    };

    WebEnginePaymentView(PaymentView::Setup setup, Events events);
    ~WebEnginePaymentView() override;

    void load(const QUrl& url) override;
    QUrl url() const override;
    void runJavaScript(const QString& script) override;
    // The window pop-ups stay over (the client's); null: this view's.
    void setPopupParent(QWindow* window) { _popupParent = window; }

private:
    QWebEnginePage* _makePage(QObject* parent);
    QWebEnginePage* _openPopup();
    void _popupsChanged(int delta);

    PaymentView::Setup _setup;
    Events _events;
    int _popups = 0;
    QWindow* _popupParent = nullptr;
    QWebEngineProfile* _profile = nullptr;
    QWebEngineView* _view = nullptr;
};
