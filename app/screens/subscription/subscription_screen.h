#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/models/auth_user.h"
#include "app/models/subscription_plan.h"
#include "async/scheduler.h"
#include "async/task.h"

#include <QDialog>
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class VpnProvider;
class WebApiService;

// The purchase and renewal screen: the plan catalogue of the user's market,
// the current subscription, plan and device choice with the plan's volume
// discount, and the checkout — a free plan is granted at once, a paid one is
// paid in the payment view and then confirmed with the service.
//
// It has its own display language, started from the platform's locale and
// switchable from its top bar; prices, currency, market and texts follow it.
// The choice is not stored.
//
// As elsewhere, members whose names begin with "_" are internals, public so
// that tests can read a field or drive one step.
class SubscriptionScreen : public QWidget {
    Q_OBJECT
public:
    using Plan = subscription_plan::Plan;
    enum class _ConfirmResult { success, failed, pending };
    // Shows the payment pages for `payUrl` and answers true when a finished
    // payment was seen, none when the user left.
    using PaymentOpener = std::function<async::Task<std::optional<bool>>(QString payUrl, QString returnUrl)>;

    static constexpr const char* kReturnUrl = "koruvpn://pay/result";
    static constexpr int kConfirmAttempts = 15;
    static constexpr async::Duration kConfirmInterval = std::chrono::seconds(2);

    struct Options {
        // The platform's locale name ("ko_KR", "pt-BR"); unset: the system locale.
        std::function<std::optional<QString>()> localeName;
        // Unset: the payment view pushed on this screen's navigator.
        PaymentOpener openPayment;
        // Unset: the provider's API client.
        WebApiService* api = nullptr;
    };

    SubscriptionScreen(VpnProvider& provider, async::Scheduler& scheduler, Options options, QWidget* parent = nullptr);
    SubscriptionScreen(VpnProvider& provider, async::Scheduler& scheduler, QWidget* parent = nullptr)
        : SubscriptionScreen(provider, scheduler, Options{}, parent) {}
    ~SubscriptionScreen() override;

    // ---- State ----------------------------------------------------------------------
    std::vector<Plan> _plans;
    bool _loading = true;
    std::optional<QString> _errorMessage;
    std::optional<long long> _selectedPlanId;
    int _connections = 1;
    bool _processing = false;
    bool _hadActive = false;
    QString _newEndDate;
    QString _lang = QStringLiteral("en");
    // While a confirmation waits between two attempts.
    bool _confirmWaiting = false;

    // ---- Session ------------------------------------------------------------------------
    std::optional<AuthUser> _user() const;
    QString _token() const;
    bool _hasActiveSubscription() const;

    // ---- Language -----------------------------------------------------------------------
    QString _detectInitialLang() const;
    QString _localeCode() const { return subscription_plan::localeCode(_lang); }
    bool _isKoreaLocale() const { return _lang == QLatin1String("ko"); }
    QString _currencyParam() const { return _pricing().currency(); }
    QString _planCurrency() const { return _currencyParam(); }
    QString _langParam() const { return _pricing().langParam(); }
    QString _tr(const QString& korean, const QString& english) const;
    QString _appText(const QString& ko, const QString& zh, const QString& ja, const QString& en) const;

    // ---- Plans ----------------------------------------------------------------------------
    async::Task<> _loadPlans();
    std::vector<Plan> _filterAndSortPlans(const std::vector<Plan>& plans) const;
    QString _planRegion(const Plan& plan) const { return subscription_plan::planRegion(plan); }
    QString _planName(const Plan& plan) const { return subscription_plan::planName(plan); }
    QString _planDescription(const Plan& plan) const { return subscription_plan::planDescription(plan); }
    int _planDays(const Plan& plan) const { return subscription_plan::planDays(plan); }
    int _planMonths(const Plan& plan) const { return subscription_plan::planMonths(plan); }
    double _planBasePrice(const Plan& plan) const;
    double _planPriceNum(const Plan& plan) const { return subscription_plan::planPriceNum(plan, _pricing()); }
    QString _planPrice(const Plan& plan) const { return subscription_plan::planPrice(plan, _pricing()); }
    QString _planMonthlyPrice(const Plan& plan) const { return subscription_plan::planMonthlyPrice(plan, _pricing()); }
    QString _planPeriodLabel(const Plan& plan) const { return subscription_plan::planPeriodLabel(plan, _lang); }
    int _planMaxConnections(const Plan& plan) const { return subscription_plan::planMaxConnections(plan); }
    bool _isEventPlan(const Plan& plan) const { return subscription_plan::isEventPlan(plan); }
    bool _isFreePlan(const Plan& plan) const { return subscription_plan::isFreePlan(plan); }
    bool _isRecurring(const Plan& plan) const { return subscription_plan::isRecurring(plan); }
    int _recurringParam(const Plan& plan) const { return subscription_plan::recurringParam(plan); }
    double _discountRate(const Plan& plan) const { return subscription_plan::discountRate(plan, _connections); }
    static std::optional<long long> _parseInt(const Plan& value) { return subscription_plan::parseInt(value); }
    const Plan* _selectedPlan() const { return subscription_plan::findPlan(_plans, _selectedPlanId); }

    // ---- Formatting -----------------------------------------------------------------------
    QString _formatPrice(const QString& currency, double amount) const;
    QString _totalPriceText() const;
    QString _daysRemaining() const;
    QString _extractErrorMessage(const std::exception_ptr& error) const;

    // ---- Actions ----------------------------------------------------------------------------
    void _selectPlan(long long planId);
    void _setConnections(int n);
    void _showLanguagePicker();
    async::Task<> _changeLanguage(QString code);
    async::Task<> _handleSubscribe();

    // ---- Checkout ----------------------------------------------------------------------------
    // The base address of the payment service for `plan`; empty when no
    // payment host is configured.
    QString _paymentBaseUrl(const Plan& plan) const;
    // The pay address moved onto the payment host (scheme included), with
    // "mobile=1"; empty when it cannot be, and then nothing is loaded.
    QString _payAddressOnPaymentHost(const QString& payUrl) const;
    async::Task<_ConfirmResult> _confirmAndActivate(QString merchantUid, QString token, Plan plan);
    async::Task<> _applyActivation(nlohmann::ordered_json response, bool freePlan, Plan plan);
    void _showPaymentSuccessDialog();
    static QString _formatPeriod(const QString& text) { return subscription_plan::formatPeriod(text); }

    // ---- Views -------------------------------------------------------------------------------
    void build();
    QWidget* _buildContent();
    QWidget* _buildCurrentSubscription();
    QWidget* _buildPlanListWithDivider();
    QWidget* _buildPlanCard(const Plan& plan);
    QWidget* _buildConnectionsSelector();
    QWidget* _buildError();
    QWidget* _buildBottomBar();

    // What tests look at.
    QDialog* successDialog() const { return _successDialog; }
    QWidget* languageSheet() const { return _languageSheet; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    subscription_plan::Pricing _pricing() const { return {_lang, _connections}; }
    void _log(const QString& line) const;
    void _showMessage(const QString& text, bool error, async::Duration duration);
    bool _isBlockedFreeEvent(const Plan& plan) const;

    VpnProvider& _provider;
    async::Scheduler& _scheduler;
    Options _options;
    WebApiService& _api;
    // Cleared when the screen goes away; asynchronous work checks it after
    // every wait before touching the screen.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    int _loadGeneration = 0;

    QVBoxLayout* _root = nullptr;
    QWidget* _page = nullptr;
    QScrollArea* _scroll = nullptr;
    QPointer<QDialog> _successDialog;
    QPointer<QWidget> _languageSheet;
};
