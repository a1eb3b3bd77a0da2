#pragma once

#include <QList>

#include "app/screens/account/email_code_screen.h"

class QLabel;

// Creates an account in two steps: the address is proven with a mailed code,
// then a password is chosen. Completing registers the account, signs in at
// once and replaces this page with the subscription screen, so that a new
// user goes straight to choosing a plan. Nothing is stored on the device.
class SignupScreen : public EmailCodeScreen {
    Q_OBJECT
public:
    explicit SignupScreen(AccountScreenContext context, QWidget* parent = nullptr);

    async::Task<> _submitSignup();

    // The three dots of the step indicator and the two lines between them.
    QList<QWidget*> stepDots() const { return _dots; }
    QList<QWidget*> stepLines() const { return _lines; }

protected:
    async::Task<bool> _requestCode(QString email) override;
    async::Task<bool> _requestVerification(QString email, QString code) override;
    void _submit() override { (void)_submitSignup(); }
    void _redrawExtra() override;

private:
    QWidget* _buildStepIndicator();
    QWidget* _stepDot(int number, const QString& label);
    QWidget* _stepLine();

    QList<QWidget*> _dots;
    QList<QWidget*> _lines;
};
