#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/screens/account/account_context.h"
#include "async/task.h"

class AuthTextField;
class KoruVpnLogo;
class LoadingButton;
class QCheckBox;
#include <QDialog>
class QLabel;
class QPushButton;
class QToolButton;

// The sign-in screen shown while no session exists, on the dark application
// background. Signs in with e-mail and password, can remember both for the
// automatic sign-in, refuses an account whose subscription has ended (offering
// the account page instead) and leads to sign-up and password reset.
class NativeLoginScreen : public QWidget {
    Q_OBJECT
public:
    explicit NativeLoginScreen(AccountScreenContext context, QWidget* parent = nullptr);
    ~NativeLoginScreen() override;

    // The form's validators: the error text, or none when the value passes.
    static std::optional<QString> _validateEmail(const QString& value);
    static std::optional<QString> _validatePassword(const QString& value);
    // True when the trimmed address has a prefix matching the address pattern.
    static bool _matchesEmailPattern(const QString& trimmed);
    // The banner message for a failed sign-in's text form.
    static QString _loginFailureMessage(const QString& errorText);
    // The same for a failure: only a message of the service or of our own can
    // say the credentials were refused; a lower layer's failure is trouble
    // with the network, whatever words its text holds.
    static QString _loginFailureMessage(const std::exception_ptr& error);
    // The expiry value of a login response: the first present one of
    // user.subscription_expired, user.subscriptionExpired, subscription_expired.
    // Throws when a present value is not a truth value.
    static bool _isSubscriptionExpired(const nlohmann::ordered_json& response);

    async::Task<> _loadSavedCredentials();
    async::Task<> _handleLogin();
    async::Task<> _showSubscriptionExpiredDialog();
    async::Task<> _launchUrl();
    void _openSignup();
    void _openResetPassword();
    void onWindowClose();
    void _onExit();

    // ---- State, as the tests read it ------------------------------------------------
    bool saveCredentials() const { return _saveCredentials; }
    bool isLoading() const { return _loading; }
    const std::optional<QString>& errorMessage() const { return _errorMessage; }
    // Done once the saved credentials were read into the form.
    bool credentialsLoaded() const { return _credentialsLoaded; }

    AuthTextField* emailField() const { return _email; }
    AuthTextField* passwordField() const { return _password; }
    QCheckBox* saveCheckBox() const { return _saveBox; }
    LoadingButton* signInButton() const { return _signIn; }
    QPushButton* resetPasswordButton() const { return _resetButton; }
    QPushButton* signupButton() const { return _signupButton; }
    QToolButton* closeButton() const { return _closeButton; }
    QWidget* errorBanner() const { return _banner; }
    QToolButton* errorBannerClose() const { return _bannerClose; }
    // The expired-subscription dialog while it is open.
    QDialog* expiredDialog() const { return _expiredDialog; }

    static constexpr const char* kWrongCredentials = "아이디 혹은 패스워드가 일치하지 않습니다.";
    static constexpr const char* kNetworkTrouble =
        "인터넷 연결이 원활하지 않습니다. 네트워크 상태를 확인하고 다시 시도해 주세요.";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _build();
    void _redraw();
    // Runs the two validators and shows their messages; answers whether both pass.
    bool _validateForm();
    void _watchWindow();

    AccountScreenContext _ctx;
    bool _saveCredentials = false;
    bool _loading = false;
    bool _credentialsLoaded = false;
    std::optional<QString> _errorMessage;

    AuthTextField* _email = nullptr;
    AuthTextField* _password = nullptr;
    QCheckBox* _saveBox = nullptr;
    LoadingButton* _signIn = nullptr;
    QPushButton* _resetButton = nullptr;
    QPushButton* _signupButton = nullptr;
    QToolButton* _closeButton = nullptr;
    QWidget* _banner = nullptr;
    QLabel* _bannerText = nullptr;
    QToolButton* _bannerClose = nullptr;
    KoruVpnLogo* _logo = nullptr;
    QPointer<QDialog> _expiredDialog;
    QPointer<QWidget> _watchedWindow;
};
