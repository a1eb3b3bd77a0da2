#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/screens/account/account_context.h"
#include "async/scheduler.h"
#include "async/task.h"

class AuthTextField;
class LoadingButton;
class MessageBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;
class CircularProgress;

// What sign-up and password reset have in common: a pushed light page whose
// first step proves the e-mail address with a mailed code (with a 300-s
// resend cooldown) and whose second step sets a password. The endpoints, the
// texts and what completing the second step does are the subclass's.
class EmailCodeScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCooldownSeconds = 300;

    struct Texts {
        QString title;
        QString step1Heading, step1Line;
        QString verifyLabel;
        int sendControlHeight = 42;
        QString step2Heading, step2Line;
        QString passwordLabel, confirmationLabel;
        QString submitLabel;
        bool showVerifiedEmail = false;
    };

    ~EmailCodeScreen() override;

    // Minutes and seconds, two digits each: 300 gives "05:00".
    static QString _formatCooldown(int seconds);
    // The step-2 validators: the message, or none when the value passes.
    static std::optional<QString> _validatePassword(const QString& value);
    static std::optional<QString> _validateConfirmation(const QString& value, const QString& password);

    async::Task<> _sendCode();
    async::Task<> _verifyCode();
    void _startCooldown();

    // ---- State, as the tests read it ----------------------------------------------
    int step() const { return _step; }
    bool codeSent() const { return _codeSent; }
    bool verified() const { return _verified; }
    bool isSending() const { return _sending; }
    bool isVerifying() const { return _verifying; }
    bool isSubmitting() const { return _submitting; }
    int cooldown() const { return _cooldown; }
    bool hasCooldownTimer() const { return _cooldownTimer.isActive(); }
    const std::optional<QString>& emailError() const { return _emailError; }
    const std::optional<QString>& codeError() const { return _codeError; }
    const std::optional<QString>& formError() const { return _formError; }

    AuthTextField* emailField() const { return _email; }
    AuthTextField* codeField() const { return _code; }
    QPushButton* sendButton() const { return _sendButton; }
    QWidget* sendingBox() const { return _sendingBox; }
    QLabel* codeErrorLabel() const { return _codeErrorLabel; }
    LoadingButton* verifyButton() const { return _verifyButton; }
    AuthTextField* passwordField() const { return _password; }
    AuthTextField* confirmationField() const { return _confirmation; }
    LoadingButton* submitButton() const { return _submitButton; }
    MessageBox* formErrorBox() const { return _formErrorBox; }

protected:
    EmailCodeScreen(AccountScreenContext context, Texts texts, QWidget* parent);

    // The endpoints of the two code steps.
    virtual async::Task<bool> _requestCode(QString email) = 0;
    virtual async::Task<bool> _requestVerification(QString email, QString code) = 0;
    // The step-2 button.
    virtual void _submit() = 0;
    // After the common state was drawn.
    virtual void _redrawExtra() {}

    // Builds the page; a subclass may put its own widget above the steps.
    void _build(QWidget* aboveSteps = nullptr);
    void _redraw();
    // Runs the step-2 validators and shows their messages under the fields.
    bool _validateForm();
    // Leaves the page (its navigator pops it).
    void _close();

    void paintEvent(QPaintEvent* event) override;

    AccountScreenContext _ctx;
    Texts _texts;

    int _step = 1;
    bool _codeSent = false;
    bool _verified = false;
    bool _sending = false;
    bool _verifying = false;
    bool _submitting = false;
    int _cooldown = 0;
    async::Timer _cooldownTimer;
    std::optional<QString> _emailError, _codeError, _formError;

private:
    QWidget* _buildStep1(QWidget* parent);
    QWidget* _buildStep2(QWidget* parent);

    QStackedWidget* _steps = nullptr;
    AuthTextField* _email = nullptr;
    AuthTextField* _code = nullptr;
    QPushButton* _sendButton = nullptr;
    QWidget* _sendingBox = nullptr;
    QLabel* _codeErrorLabel = nullptr;
    LoadingButton* _verifyButton = nullptr;
    QLabel* _verifiedEmail = nullptr;
    AuthTextField* _password = nullptr;
    AuthTextField* _confirmation = nullptr;
    MessageBox* _formErrorBox = nullptr;
    LoadingButton* _submitButton = nullptr;
};
