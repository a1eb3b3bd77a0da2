#pragma once

#include <QPointer>

#include "app/screens/account/email_code_screen.h"

#include <QDialog>

// Sets a new password for a user who cannot sign in: a code goes to the
// account's address, is verified, and the new password is stored. Returns to
// the sign-in screen when done; nothing is stored on the device and the
// sign-in screen's remembered credentials are not touched.
class ResetPasswordScreen : public EmailCodeScreen {
    Q_OBJECT
public:
    explicit ResetPasswordScreen(AccountScreenContext context, QWidget* parent = nullptr);

    async::Task<> _submitNewPassword();

    // The completion dialog while it is open.
    QDialog* completionDialog() const { return _completionDialog; }

protected:
    async::Task<bool> _requestCode(QString email) override;
    async::Task<bool> _requestVerification(QString email, QString code) override;
    void _submit() override { (void)_submitNewPassword(); }

private:
    async::Task<> _showCompletionDialog();

    QPointer<QDialog> _completionDialog;
};
