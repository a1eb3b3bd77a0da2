#pragma once

#include <QPointer>
#include <QProcess>
#include <QUrl>

#include "app/screens/subscription/payment_channel.h"
#include "app/screens/subscription/payment_view.h"

// The payment view whose page runs in a payment helper process of its own,
// started with the view and ended with it, talked to over the pipes it was
// started with. On X11 the helper puts its window into this one; elsewhere it
// shows a window of its own.
class HelperPaymentView final : public PaymentView {
public:
    HelperPaymentView(Setup setup, const QString& program);
    ~HelperPaymentView() override;

    void load(const QUrl& url) override;
    QUrl url() const override { return _url; }
    void runJavaScript(const QString& script) override;

    // The helper's process id while it runs; 0 before and after.
    qint64 helperPid() const { return _process ? _process->processId() : 0; }
    // Pop-up windows the page has open.
    int popups() const { return _popups; }
    // The helper beside libApp.so, wherever that was loaded from; empty when
    // there is none.
    static QString program();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void _read();
    void _handle(const QJsonObject& message);
    void _helperReady();
    void _ended(const QString& why);
    void _send(const QJsonObject& message);
    void _endHelper();

    Setup _setup;
    QProcess* _process = nullptr;
    payment_channel::LineBuffer _lines{payment_channel::kMaxLineFromHelper};
    QUrl _url;
    int _popups = 0;
    bool _loadEnded = false;
    bool _shown = false;
    QWidget* _host = nullptr;
};
