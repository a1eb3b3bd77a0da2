/*
 * Shows the subscription plans for sale and carries a purchase from the choice of plan to its
 * activation. The user's choices and each stage of loading or paying are kept in members, and
 * after changing them the code calls build(), which makes the page anew from that state. Loading
 * and checkout are coroutines that outlive single events, so they hold a shared alive flag and
 * test it after a wait before touching the screen. A paid plan goes through prepare, payment
 * window, confirmation and activation; a free one goes straight to activation.
 */
#include "app/screens/subscription/subscription_screen.h"

#include <QDialog>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"
#include "app/components/clamped_label.h"
#include "app/components/keyboard_focus.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/providers/vpn_provider.h"
#include "app/screens/subscription/payment_web_view_screen.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace sp = subscription_plan;

namespace {

QString u(const char* text) {
    // The literals hold Korean, Chinese and Japanese text in UTF-8, so they are decoded as such; a
    // Latin-1 conversion would garble them.
    return QString::fromUtf8(text);
}

QString css(QRgb c) {
    // HexArgb writes the alpha first, so kPageGrey becomes "#fff3f5f8", a form that style sheets
    // read as alpha, red, green, blue.
    return QColor::fromRgba(c).name(QColor::HexArgb);
}

constexpr QRgb kPageGrey = 0xFFF3F5F8;
constexpr QRgb kEventRed = 0xFFE53935;
constexpr QRgb kGreyText = 0xFF6B7280;
constexpr QRgb kInfoBar = 0xFF323232;

// Looks a member up without throwing: a value that is no object, a missing key and a JSON null all
// give nullptr, so callers have a single "absent" case. The pointer leads into obj and is good
// only while obj lives unchanged.
const Json* present(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return (it == obj.end() || it->is_null()) ? nullptr : &*it;
}

// A text member, or the second spelling, as text; empty when both are absent.
QString textMember(const Json& obj, const char* key, const char* alternative = nullptr) {
    // The second spelling is tried only when the first is absent or null. A first member that
    // holds an empty string counts as present, so the result is then empty even if the alternative
    // has text.
    const Json* v = present(obj, key);
    if (!v && alternative) v = present(obj, alternative);
    return v ? sp::textOf(*v) : QString();
}

// Strict on purpose of type: only a JSON boolean true counts. The number 1 or the string "true"
// gives false, as does a missing member.
bool isTrue(const Json& obj, const char* key) {
    const Json* v = present(obj, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Word wrap is on by default so that translated texts can grow downwards; callers that need a
// single line switch it off afterwards.
QLabel* label(const QString& text, const QString& style, QWidget* parent = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(style);
    l->setWordWrap(true);
    return l;
}

// A number as the log shows it: whole values without a fraction.
QString numberText(double v) {
    // The bound of 1e15 keeps the cast well inside long long and in the range where a double holds
    // whole numbers exactly. So 9900.0 is written "9900", 9.99 stays "9.99", and infinities or NaN
    // fall through to the general format.
    if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15) return QString::number(static_cast<long long>(v));
    return QString::number(v, 'g', 15);
}

// A tappable card: the whole box reacts, its labels pass clicks through.
QPushButton* cardButton(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    return b;
}

}  // namespace

// The API client is the one from the options if given, otherwise the provider's. The choice reads
// _options, since the parameter has been moved from by then. Provider, scheduler and client are
// held by reference and must outlive the screen.
SubscriptionScreen::SubscriptionScreen(VpnProvider& provider, async::Scheduler& scheduler, Options options,
                                       QWidget* parent)
    : QWidget(parent),
      _provider(provider),
      _scheduler(scheduler),
      _options(std::move(options)),
      _api(_options.api ? *_options.api : provider.webApi()) {
    // The object name lets the style rule match this widget alone, so the grey is not inherited as
    // a rule by its children. A plain QWidget subclass paints a style sheet background only with
    // WA_StyledBackground set.
    setObjectName(QStringLiteral("subscriptionScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#subscriptionScreen { background: %1; }").arg(css(kPageGrey)));
    _root = new QVBoxLayout(this);
    _root->setContentsMargins(0, 0, 0, 0);
    _root->setSpacing(0);
    // Must come before build(), because the texts on the page are chosen by _lang.
    _lang = _detectInitialLang();
    build();
    (void)_loadPlans();
}

// Coroutines still waiting keep their own copy of the shared flag. Setting it to false here is how
// they learn, on waking, that the members they would use no longer exist.
SubscriptionScreen::~SubscriptionScreen() {
    *_alive = false;
}

// ---- Session ----------------------------------------------------------------------------

std::optional<AuthUser> SubscriptionScreen::_user() const {
    // Read from the provider on each call and not cached, so a page built after an activation or
    // refresh shows the new account data.
    return _provider.user();
}

QString SubscriptionScreen::_token() const {
    // Signed out gives an empty string, which _handleSubscribe takes as "cannot buy now".
    return _provider.accessToken().value_or(QString());
}

bool SubscriptionScreen::_hasActiveSubscription() const {
    const auto user = _user();
    return user && user->hasActiveSubscription(_scheduler);
}

// ---- Language ---------------------------------------------------------------------------

QString SubscriptionScreen::_detectInitialLang() const {
    // A locale name from the options replaces the system's. An empty system name is passed on as
    // unset, not as an empty name, and an exception from either source ends in English, so the
    // constructor is not stopped by it.
    try {
        std::optional<QString> name;
        if (_options.localeName) {
            name = _options.localeName();
        } else {
            const QString system = QLocale::system().name();
            if (!system.isEmpty()) name = system;
        }
        return sp::detectInitialLang(name);
    } catch (...) {
        return QStringLiteral("en");
    }
}

QString SubscriptionScreen::_tr(const QString& korean, const QString& english) const {
    return sp::tr(_lang, korean, english);
}

QString SubscriptionScreen::_appText(const QString& ko, const QString& zh, const QString& ja, const QString& en) const {
    return sp::appText(_lang, ko, zh, ja, en);
}

// ---- Plans ----------------------------------------------------------------------------------

std::vector<SubscriptionScreen::Plan> SubscriptionScreen::_filterAndSortPlans(const std::vector<Plan>& plans) const {
    return sp::filterAndSortPlans(plans, _isKoreaLocale());
}

double SubscriptionScreen::_planBasePrice(const Plan& plan) const {
    return sp::planBasePrice(plan, _isKoreaLocale());
}

async::Task<> SubscriptionScreen::_loadPlans() {
    // Copied into the coroutine's frame before the first wait: after it, even reading _alive
    // through this could touch a destroyed screen.
    auto alive = _alive;
    // A newer load (retry, language change) supersedes an older one still
    // running; only the newest answer is shown.
    const int generation = ++_loadGeneration;
    // Put the screen into its waiting state first, dropping an earlier error, so that a retry
    // shows the spinner at once instead of the old message.
    _loading = true;
    _errorMessage.reset();
    build();
    // Locale and currency are taken before the wait, so the log lines below describe the request
    // that was sent even if the language changes meanwhile.
    const QString locale = _localeCode();
    const QString currency = _currencyParam();
    WebApiService& api = _api;
    try {
        std::vector<Plan> plans = co_await api.getSubscriptionPlans(_token(), locale);
        if (!*alive) co_return;
        _log(QStringLiteral("💰 [DEBUG] Plans from server (locale=%1, currency=%2):").arg(locale, currency));
        for (const Plan& p : plans) {
            // Returns the first of the given spellings that is present, as text, or the
            // placeholder. A plan with only "months" set to 12 is thus logged with period=12m, and
            // one without a period as period=?m.
            auto shown = [&](std::initializer_list<const char*> keys, const char* missing) {
                for (const char* k : keys)
                    if (const Json* v = present(p, k)) return WebApiService::textForm(*v);
                return QString::fromLatin1(missing);
            };
            Json keys = Json::array();
            for (const auto& [k, v] : p.items()) {
                (void)v;
                keys.push_back(k);
            }
            _log(QStringLiteral("   → %1 (period=%2m) price_krw=%3 price_usd=%4 price=%5 amount=%6 discount_rates=%7")
                     .arg(shown({"name", "plan_name"}, "?"), shown({"period_months", "period", "months"}, "?"),
                          shown({"price_krw", "priceKrw"}, "N/A"), shown({"price_usd", "priceUsd"}, "N/A"),
                          shown({"price"}, "N/A"), shown({"amount"}, "N/A"),
                          shown({"discount_rates", "discountRates"}, "N/A")));
            _log(QStringLiteral("     raw keys: ") + WebApiService::textForm(keys));
        }
        // With load 1 still waiting, a language change starts load 2 and raises the counter to 2;
        // when load 1 answers, 1 differs from 2 and its plans are dropped. The loading flag is
        // left alone on this path because the newer load will clear it.
        if (generation != _loadGeneration) co_return;
        _plans = _filterAndSortPlans(plans);
        // The old device count and plan may not fit the new list, so both start over. The
        // preselection reads _plans and therefore follows its assignment.
        _connections = 1;
        _selectedPlanId = sp::preselectPlanId(_plans, _isKoreaLocale());
        _loading = false;
        build();
    } catch (...) {
        // Any failure of the request or of reading the plans lands here. The alive test comes
        // first, as the generation is a member; a superseded load's failure is dropped as quietly
        // as its answer would be.
        const std::exception_ptr error = std::current_exception();
        if (!*alive || generation != _loadGeneration) co_return;
        _errorMessage = u("상품 정보를 불러올 수 없습니다.") + QLatin1Char('\n') + _extractErrorMessage(error);
        _loading = false;
        build();
    }
}

// ---- Formatting --------------------------------------------------------------------------------

QString SubscriptionScreen::_formatPrice(const QString& currency, double amount) const {
    return sp::formatPrice(_localeCode(), currency, amount);
}

QString SubscriptionScreen::_totalPriceText() const {
    // Computed from the selected plan on each build, so the total follows a change of plan or
    // device count without being stored.
    return sp::totalPriceText(_selectedPlan(), _pricing());
}

QString SubscriptionScreen::_daysRemaining() const {
    const auto user = _user();
    if (!user) return {};
    // The present time comes from the scheduler and not from the system clock directly, so the
    // count follows whatever time the scheduler keeps. Without a user the text is empty, and the
    // badge is then left out.
    return sp::daysRemaining(user->endDate, QDateTime::fromMSecsSinceEpoch(_scheduler.wallMillis()), _lang);
}

QString SubscriptionScreen::_extractErrorMessage(const std::exception_ptr& error) const {
    // The text is lower-cased before the search, so the server's capitals do not matter. Only the
    // one-time rule for free plans gets its own translated wording; other errors go through
    // _safeErrorMessage.
    const QString text = WebApiService::errorText(error).remove(QStringLiteral("Exception: ")).toLower();
    if (text.contains(QLatin1String("free event plan can only be purchased once")))
        return _tr(u("무료 이벤트 상품은 한번만 구매 가능합니다."), u("Free event plan can only be purchased once."));
    return _safeErrorMessage(error);
}

// ---- Actions --------------------------------------------------------------------------------------

bool SubscriptionScreen::_isBlockedFreeEvent(const Plan& plan) const {
    // All the conditions must hold: the plan is free, it is an event plan, and a signed-in user
    // has already used the free trial. Without a user nothing is blocked here.
    const auto user = _user();
    return _isFreePlan(plan) && _isEventPlan(plan) && user && user->hasUsedFreeTrial;
}

// An unknown id or a blocked plan leaves the earlier selection as it was. The id is looked up
// again in _plans, since the card that was pressed holds a number and not a pointer into the list.
void SubscriptionScreen::_selectPlan(long long planId) {
    const Plan* plan = sp::findPlan(_plans, planId);
    if (!plan) return;
    if (_isBlockedFreeEvent(*plan)) {
        // Always in Korean: the service's own wording of the rule.
        _showMessage(u("무료 이벤트 상품은 한번만 구입가능합니다."), true, 4s);
        return;
    }
    _selectedPlanId = planId;
    // A count the new plan does not offer goes back to 1, not down to the plan's maximum: with 5
    // chosen and a plan of at most 3, the result is 1, while a choice of 2 is kept.
    if (_connections > _planMaxConnections(*plan)) _connections = 1;
    build();
}

// Takes n as given: the buttons of _buildConnectionsSelector offer 1 up to the selected plan's
// maximum, which is what keeps it in range.
void SubscriptionScreen::_setConnections(int n) {
    _connections = n;
    build();
}

// Lays a sheet over the whole screen. It is a child of the screen and not of _page, so a rebuild
// of the page while it is open does not destroy it; build() raises it again.
void SubscriptionScreen::_showLanguagePicker() {
    if (_languageSheet) _languageSheet->deleteLater();
    auto* sheet = new QWidget(this);
    sheet->setObjectName(QStringLiteral("languageSheet"));
    sheet->setAttribute(Qt::WA_StyledBackground);
    sheet->setStyleSheet(QStringLiteral("#languageSheet { background: rgba(0, 0, 0, 90); }"));
    sheet->setGeometry(rect());
    // A tap on the dimmed page above the sheet leaves it without a choice.
    sheet->installEventFilter(this);
    auto* outer = new QVBoxLayout(sheet);
    outer->setContentsMargins(0, 0, 0, 0);
    // The stretch takes the free height above the panel and so holds the panel against the lower
    // edge.
    outer->addStretch(1);
    auto* panel = new QFrame(sheet);
    panel->setObjectName(QStringLiteral("languagePanel"));
    panel->setStyleSheet(
        QStringLiteral("#languagePanel { background: white; border-top-left-radius: 16px;"
                       " border-top-right-radius: 16px; }"));
    // Leaves at least a quarter of the screen dimmed and open to the closing tap: at a height of
    // 800 the panel stops at 600 and the list scrolls inside it.
    panel->setMaximumHeight(height() * 3 / 4);
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 16, 0, 8);
    auto* title = label(_appText(u("언어 선택"), u("选择语言"), u("言語選択"), u("Select Language")),
                        QStringLiteral("font-size: 16px; font-weight: 600; color: #1F2937;"), panel);
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    auto* scroll = new QScrollArea(panel);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // White like the sheet: the application's dark palette would show through.
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: white; }"));
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("languageList"));
    list->setStyleSheet(QStringLiteral("#languageList { background: white; }"));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(8, 8, 8, 8);
    rows->setSpacing(0);
    for (const sp::LangOption& o : sp::langOptions()) {
        const bool current = o.code == _lang;
        auto* row = cardButton(list);
        row->setObjectName(QStringLiteral("langOption_") + o.code);
        row->setAccessibleName(o.name);
        row->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; text-align: left; }"
                           "QPushButton:hover { background: #F3F5F8; }"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(16, 8, 16, 8);
        auto* names = new QVBoxLayout();
        names->setSpacing(2);
        names->addWidget(label(o.name, current ? QStringLiteral("color: #0288D1; font-weight: 600; font-size: 14px;")
                                               : QStringLiteral("color: #1F2937; font-size: 14px;")));
        names->addWidget(label(o.englishName, QStringLiteral("color: #98A2B8; font-size: 12px;")));
        line->addLayout(names, 1);
        if (current) line->addWidget(label(u("✓"), QStringLiteral("color: #0288D1; font-size: 16px;")));
        row->setMinimumHeight(52);
        // The click comes long after the loop has ended, so the handler gets its own copy of the
        // code.
        const QString code = o.code;
        connect(row, &QPushButton::clicked, this, [this, code] {
            // Deleted later and not at once, because the row whose click is being handled lives
            // inside the sheet.
            if (_languageSheet) _languageSheet->deleteLater();
            (void)_changeLanguage(code);
        });
        rows->addWidget(row);
    }
    scroll->setWidget(list);
    OverlayScrollBar::attach(scroll, OverlayScrollBar::Look::light);
    col->addWidget(scroll, 1);
    outer->addWidget(panel);
    // A child added to a widget that is already visible stays hidden until shown, and raising it
    // puts it above the page.
    sheet->show();
    sheet->raise();
    _languageSheet = sheet;
}

bool SubscriptionScreen::eventFilter(QObject* watched, QEvent* event) {
    // The sheet also receives presses that its children did not handle, so the watched object
    // alone does not tell where the tap fell. The position and the panel's geometry are both in
    // the sheet's coordinates and can be compared directly; only a tap outside the panel closes
    // the sheet.
    if (watched == _languageSheet && event->type() == QEvent::MouseButtonPress) {
        const auto* panel = _languageSheet->findChild<QWidget*>(QStringLiteral("languagePanel"));
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        if (panel && !panel->geometry().contains(at)) {
            _languageSheet->deleteLater();
            _languageSheet = nullptr;
            // Consumes the press, so nothing else reacts to the tap that closed the sheet.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

async::Task<> SubscriptionScreen::_changeLanguage(QString code) {
    // Choosing the current language neither rebuilds nor fetches. The code is taken by value
    // because the coroutine may still need it after the caller's string has gone.
    if (code == _lang) co_return;
    _lang = code;
    // The labels change at once; the plans are then fetched again, since the request carries the
    // locale and the filtering and prices depend on it too.
    build();
    co_await _loadPlans();
}

// ---- Checkout ---------------------------------------------------------------------------------------

QString SubscriptionScreen::_paymentBaseUrl(const Plan& plan) const {
    // Chooses where the checkout request goes. An empty result means that no payment host is
    // configured, and _handleSubscribe turns it into an error before any request is made.
    const ClientSettings& settings = _api.settings();
    if (settings.paymentHost.isEmpty()) return {};
    const QString origin = settings.paymentBaseUrl();
    // Only the path of a plan's address counts; its host and query never do.
    auto decide = [&](const QString& address) {
        const QUrl url(address);
        // An unreadable address counts as having no path and so yields the bare origin. A plan
        // address with the path /kr/pay and the query a=1 yields the origin followed by /kr/pay.
        const QString path = url.isValid() ? url.path() : QString();
        if (path.isEmpty() || path == QLatin1String("/")) return origin;
        return origin + path;
    };
    // The two specific addresses are tried in this order, and an empty one passes on to the next.
    // The general members follow only if neither has text.
    for (const char* key : {"checkout_url_global", "checkout_url_cn"}) {
        const QString address = textMember(plan, key);
        if (!address.isEmpty()) return decide(address);
    }
    const Json* v = present(plan, "checkout_url");
    if (!v) v = present(plan, "payment_url");
    if (v) {
        const QString address = sp::textOf(*v);
        if (!address.isEmpty()) return decide(address);
    }
    return origin;
}

QString SubscriptionScreen::_payAddressOnPaymentHost(const QString& payUrl) const {
    // The address comes from the service's reply: the view may only ever load
    // it from the payment host itself, over https.
    QUrl url(payUrl, QUrl::StrictMode);
    // The configured origin is checked as strictly as the reply's address. A relative or hostless
    // address, an unreadable one, or an origin that is not https gives an empty result.
    const QUrl paymentOrigin(_api.settings().paymentBaseUrl(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !paymentOrigin.isValid() ||
        paymentOrigin.scheme() != QLatin1String("https"))
        return {};
    // Scheme, host and port are all overwritten from the configured origin, while path and query
    // stay those of the reply. An origin without an explicit port reports -1, which removes a port
    // the reply may have carried.
    url.setScheme(paymentOrigin.scheme());
    url.setHost(paymentOrigin.host());
    url.setPort(paymentOrigin.port());
    if (!url.isValid()) return {};
    QString address = url.toString(QUrl::FullyEncoded);
    // Joins the extra parameter to whatever query is there: /p?id=7 becomes /p?id=7&mobile=1, and
    // /p becomes /p?mobile=1.
    address += address.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?");
    return address + QStringLiteral("mobile=1");
}

// Runs one purchase from press to result. The checks up to the first wait end early without
// changing state; from the moment _processing is set, a surviving screen reaches the reset at the
// end, whether the purchase succeeds, fails or is abandoned.
async::Task<> SubscriptionScreen::_handleSubscribe() {
    if (!_selectedPlanId) co_return;
    if (_token().isEmpty()) {
        _showMessage(QStringLiteral("Please try again later."), true, 3s);
        co_return;
    }
    const Plan* selected = _selectedPlan();
    if (!selected) co_return;
    if (_processing) co_return;  // the button is disabled meanwhile; a second press does nothing
    // A copy, because selected points into _plans, and a reload during the payment would replace
    // that list.
    const Plan plan = *selected;
    if (_isBlockedFreeEvent(plan)) {
        _showMessage(
            _appText(u("무료 이벤트 상품은 한번만 구입가능합니다."), u("免费活动套餐只能购买一次。"),
                     u("無料イベントプランは一度だけ購入可能です。"), u("Free event plan can only be purchased once.")),
            true, 3s);
        co_return;
    }

    auto alive = _alive;
    const QString token = _token();
    WebApiService& api = _api;
    // Recorded before paying: once the activation is applied the user has an active subscription
    // either way, and the dialog could no longer tell a renewal from a first purchase.
    _hadActive = _hasActiveSubscription();
    // Keeps the end date of an earlier purchase in this session from appearing in the new success
    // dialog.
    _newEndDate.clear();
    _processing = true;
    build();

    std::exception_ptr failure;
    try {
        const int planId = int(sp::planId(plan).value_or(0));
        if (_isFreePlan(plan)) {
            // A free plan needs no payment window and no confirmation loop: the reply to this one
            // call is itself the activation data.
            const Json response = co_await api.subscribePlan(_connections, planId, token);
            if (*alive) {
                // Applying the data may wait for a refresh of the account, during which the screen
                // can close, hence the second test before the dialog.
                co_await _applyActivation(response, true, plan);
                if (*alive) _showPaymentSuccessDialog();
            }
        } else {
            const QString baseUrl = _paymentBaseUrl(plan);
            // Thrown into this function's own handler, so it reaches the user by the same route as
            // a failed request.
            if (baseUrl.isEmpty()) throw async::Exception("Payment gateway URL not available");
            const QString name = textMember(plan, "name");
            // Fixed here so that the plan code is built from one value; the buttons can still
            // change _connections during the waits.
            const int connections = _connections;
            // A plan named Premium for 3 devices gives the code Premium_3PC.
            const QString planCode = name + QLatin1Char('_') + QString::number(connections) + QStringLiteral("PC");
            QString productName = textMember(plan, "plan_name");
            if (productName.isEmpty()) productName = name;
            const double amount = _planPriceNum(plan);
            // A missing user or email is sent as an empty string instead of stopping the purchase.
            const auto user = _user();
            const QString userId = user ? user->userId : QString();
            const QString email = user ? user->email.value_or(QString()) : QString();
            const QString currency = _currencyParam();
            const QString lang = _langParam();
            const int recurring = _recurringParam(plan);
            _log(QStringLiteral("💰 [DEBUG] Checkout prepare:"));
            _log(QStringLiteral("   plan_name=%1, planCode=%2").arg(name, planCode));
            _log(QStringLiteral("   connections=%1, basePrice=%2, discount=%3%")
                     .arg(QString::number(connections), numberText(_planBasePrice(plan)),
                          numberText(_discountRate(plan))));
            _log(QStringLiteral("   calculated amount=%1, currency=%2, lang=%3")
                     .arg(numberText(amount), currency, lang));

            const Json prepared = co_await api.prepareCheckout(amount, baseUrl, currency, email, lang, planCode,
                                                               productName, recurring, userId);
            const QString payUrl = textMember(prepared, "pay_url");
            const QString merchantUid = textMember(prepared, "merchant_uid");
            // Both are needed to go on: a success flag that is a real boolean true, and an address
            // to open. The first error text in the reply explains the refusal, with a general one
            // as the last resort.
            if (!(isTrue(prepared, "success") && !payUrl.isEmpty())) {
                QString message = textMember(prepared, "error", "message");
                if (message.isEmpty()) message = QStringLiteral("Payment preparation failed");
                // Logging goes through the provider member, so it needs the screen alive. The
                // reply passes through maskSecrets before it is written out.
                if (*alive) {
                    _log(QStringLiteral("💰 [DEBUG] Prepare FAILED. Full response: ") +
                         WebApiService::textForm(WebApiService::maskSecrets(prepared)));
                    _log(QStringLiteral("   error=") + message);
                }
                throw async::Exception(message.toStdString());
            }
            // Without the screen there is nobody to pay, so no payment window is opened.
            if (!*alive) co_return;
            const QString address = _payAddressOnPaymentHost(payUrl);
            // An opener from the options replaces the built-in window entirely and only has to
            // deliver the same kind of result.
            PaymentOpener opener = _options.openPayment;
            if (!opener) {
                // The captures avoid a bare this: the screen is held by a pointer that becomes
                // null when it is destroyed. The opener itself stays in this coroutine's frame
                // during the wait, which keeps the captures usable by the inner coroutine.
                QPointer<SubscriptionScreen> self = this;
                const QString caFile = api.settings().extraCaFile;
                async::Scheduler* scheduler = &_scheduler;
                opener = [self, caFile, scheduler](QString url, QString returnUrl) -> async::Task<std::optional<bool>> {
                    if (!self) co_return std::nullopt;
                    PaymentWebViewScreen::Options o;
                    o.extraCaFile = caFile;
                    auto* view = new PaymentWebViewScreen(*scheduler, url, returnUrl, o);
                    // Taken before the window is handed over. The wait below uses this handle and
                    // not the view, which may be closed and destroyed before the result is read.
                    const auto result = view->result();
                    // A window of its own: the web engine would switch the main
                    // window to GPU composition for good.
                    if (PageNavigator* nav = PageNavigator::of(self)) {
                        nav->pushWindow(view);
                    } else {
                        // Without a navigator the view becomes a top-level window that is still
                        // owned by the screen, so it is destroyed along with it.
                        view->setParent(self, Qt::Window);
                        view->show();
                    }
                    co_return co_await result;
                };
            }
            // No result means that the user left the payment, which ends the purchase without any
            // message.
            const std::optional<bool> paid = co_await opener(address, QString::fromLatin1(kReturnUrl));
            if (!*alive) co_return;
            if (paid.value_or(false)) {
                // The window only saw signs of a payment in the pages. The service has the last
                // word, so nothing is activated until it confirms this merchant_uid.
                const _ConfirmResult outcome = co_await _confirmAndActivate(merchantUid, token, plan);
                if (*alive) {
                    switch (outcome) {
                        case _ConfirmResult::success:
                            _showPaymentSuccessDialog();
                            break;
                        case _ConfirmResult::failed:
                            _showMessage(_tr(u("결제가 취소되었거나 승인되지 않았습니다."),
                                             u("Payment was cancelled or not approved.")),
                                         true, 4s);
                            break;
                        case _ConfirmResult::pending:
                            // Neither success nor refusal is known, so the message uses the
                            // neutral colour and asks the user to check later instead of calling
                            // the payment failed.
                            _showMessage(
                                _tr(u("결제 승인 결과를 확인하지 못했습니다. 잠시 후 결제 내역을 확인해 주세요."),
                                    u("We could not confirm the payment result. Please check your payment "
                                      "history shortly.")),
                                false, 4s);
                            break;
                    }
                }
            }
        }
    } catch (...) {
        // Kept until after the handler, so that success and failure share the same alive test and
        // the same reset below.
        failure = std::current_exception();
    }
    if (!*alive) co_return;
    if (failure) _showMessage(_tr(u("결제 실패: "), u("Payment failed: ")) + _extractErrorMessage(failure), true, 4s);
    // Clears the busy state after the message is up; until then the button stays disabled and a
    // second purchase cannot start.
    _processing = false;
    build();
}

// Asks the service repeatedly whether the payment went through. It works with local references and
// its own copies, so the asking goes on even if the screen closes in the meantime; only the local
// update of the account then falls away.
async::Task<SubscriptionScreen::_ConfirmResult> SubscriptionScreen::_confirmAndActivate(QString merchantUid,
                                                                                        QString token, Plan plan) {
    auto alive = _alive;
    WebApiService& api = _api;
    async::Scheduler& scheduler = _scheduler;
    int connections = _connections;
    int planId = int(_selectedPlanId.value_or(0));
    std::optional<Json> activated;
    for (int attempt = 1; attempt <= kConfirmAttempts && !activated; ++attempt) {
        // While the screen lives, each attempt sends the device count and plan as they stand at
        // that moment; once it is gone, the values last read are used again.
        if (*alive) {
            connections = _connections;
            planId = int(_selectedPlanId.value_or(planId));
        }
        // The exception is stored because C++ does not allow co_await inside a catch block, and a
        // failure that may pass leads to the pause below.
        std::exception_ptr error;
        Json response;
        try {
            response = co_await api.confirmSubscription(connections, merchantUid, planId, token);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // Errors that another attempt would not cure are passed on to the caller at once,
            // recognised by their lower-cased text: "Order not found" ends the loop, whereas a
            // dropped connection is tried again.
            const QString text = WebApiService::errorText(error).toLower();
            for (const char* final : {"free event plan can only be purchased once", "invalid", "already", "not found"})
                if (text.contains(QLatin1String(final))) std::rethrow_exception(error);
        } else if (isTrue(response, "success") && isTrue(response, "paid")) {
            activated = response;
            break;
        } else {
            // A reply can arrive without being an approval. Only failed and cancelled end the
            // loop; another status, or none, means the decision is still open and is asked for
            // again.
            const QString status = textMember(response, "status").toLower();
            if (status == QLatin1String("failed") || status == QLatin1String("cancelled"))
                co_return _ConfirmResult::failed;
        }
        // True only during the pause between attempts. It is a member, so it is guarded on both
        // sides of the wait, as the screen may close in between.
        if (*alive) _confirmWaiting = true;
        co_await async::sleep(scheduler, kConfirmInterval);
        if (*alive) _confirmWaiting = false;
    }
    // The attempts ran out without a decision. This is kept apart from failed because the payment
    // may still be approved afterwards.
    if (!activated) co_return _ConfirmResult::pending;
    // The result is success even when the screen has gone and the account data was not updated
    // here: the service has already confirmed the payment.
    if (*alive) co_await _applyActivation(*activated, false, plan);
    co_return _ConfirmResult::success;
}

// Brings the account data up to date after a purchase, from the reply itself when it says enough,
// otherwise by fetching the account. The provider is held by a local reference because the screen
// may be destroyed during the waits.
async::Task<> SubscriptionScreen::_applyActivation(Json response, bool freePlan, Plan plan) {
    VpnProvider& provider = _provider;
    // A free plan falls back to the name on its card, but only when the reply has no name member
    // at all. A name that is present but empty stays empty and leads to the refresh instead.
    QString planName = textMember(response, "plan_name", "planName");
    if (planName.isEmpty() && freePlan && !present(response, "plan_name") && !present(response, "planName"))
        planName = _planName(plan);
    const QString endDate = textMember(response, "end_date", "endDate");
    const QString startDate = textMember(response, "start_date", "startDate");
    bool ok = false;
    // Name and end date are the least a local update needs; a missing start date is passed on as
    // an empty string.
    if (!planName.isEmpty() && !endDate.isEmpty()) {
        _newEndDate = endDate;
        try {
            // Stays null when the reply is silent about a paid plan. For a free plan silence
            // counts as true, since activating it uses up the trial, and that is what blocks the
            // card from then on.
            Json trial = nullptr;
            if (const Json* v = present(response, "has_used_free_trial"))
                trial = *v;
            else if (const Json* v2 = present(response, "hasUsedFreeTrial"))
                trial = *v2;
            else if (freePlan)
                trial = true;
            // The reply is an ordered_json while the value passed here is a plain nlohmann::json,
            // so it is converted by writing it out and parsing it again. A failure leaves ok false
            // and leads to the refresh below, without turning the completed purchase into an
            // error.
            provider.updateSubscriptionInfo(planName, startDate, endDate, nlohmann::json::parse(trial.dump()));
            ok = true;
        } catch (...) {
        }
    } else {
        ok = co_await provider.refreshUserInfo();
    }
    // Serves two cases: it is the fallback after a failed local update and the second try after a
    // failed refresh. Its own result is ignored because the purchase stands regardless.
    if (!ok) (void)co_await provider.refreshUserInfo();
}

void SubscriptionScreen::_showPaymentSuccessDialog() {
    if (_successDialog) _successDialog->deleteLater();
    // The parent is the top-level window and not the screen, so the modal dialog belongs to the
    // window as a whole.
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("successDialog"));
    dialog->setModal(true);
    dialog->setStyleSheet(QStringLiteral("QDialog { background: white; }"));
    // Wide enough for the title on one line beside its icon.
    dialog->setMinimumWidth(320);
    const QString title = _hadActive ? _tr(u("기간 연장 완료"), u("Renewal completed"))
                                     : _tr(u("가입 완료"), u("Subscription completed"));
    dialog->setWindowTitle(title);
    auto* col = new QVBoxLayout(dialog);
    col->setContentsMargins(24, 20, 24, 12);
    auto* head = new QHBoxLayout();
    auto* icon = new QLabel(dialog);
    icon->setPixmap(authIcon(AuthIcon::checkCircle, QColor::fromRgba(kAuthSuccess), 24).pixmap(24, 24));
    head->addWidget(icon);
    auto* titleLabel = label(title, QStringLiteral("font-size: 17px; font-weight: 600; color: #1F2937;"), dialog);
    titleLabel->setObjectName(QStringLiteral("successTitle"));
    titleLabel->setWordWrap(false);
    head->addWidget(titleLabel, 1);
    col->addLayout(head);
    auto* text =
        label(_hadActive ? _tr(u("기간이 정상적으로 연장되었습니다."), u("Your subscription has been renewed."))
                         : _tr(u("정상 가입이 완료되었습니다."), u("Your subscription has been activated.")),
              QStringLiteral("font-size: 14px; color: #1F2937;"), dialog);
    text->setObjectName(QStringLiteral("successText"));
    col->addWidget(text);
    // Comes from the end date in the activation reply. When it yields no text the line is left
    // out, and the dialog just reports the success.
    const QString period = _formatPeriod(_newEndDate);
    if (!period.isEmpty()) {
        auto* valid = label(_isKoreaLocale() ? u("이용 기간: ") + period + u(" 까지") : u("Valid until ") + period,
                            QStringLiteral("font-size: 13px; color: #6B7280;"), dialog);
        valid->setObjectName(QStringLiteral("successValidity"));
        col->addWidget(valid);
    }
    auto* ok = buildStyledButton(_tr(u("확인"), u("OK")), kTextButtonStyle, dialog);
    ok->setObjectName(QStringLiteral("successOk"));
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(ok);
    col->addLayout(row);
    // The dialog frees itself when it closes, so nobody has to wait for it or delete it
    // afterwards.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, where exec() would run a nested event loop. The purchase coroutine
    // can therefore go on to clear its busy state while the dialog is still showing.
    dialog->open();
    _successDialog = dialog;
}

// ---- Views -----------------------------------------------------------------------------------------------

void SubscriptionScreen::_log(const QString& line) const {
    _provider.vpnService().log(line);
}

void SubscriptionScreen::_showMessage(const QString& text, bool error, async::Duration duration) {
    MessageBar::show(_scheduler, this, text, QColor::fromRgba(error ? kAuthError : kInfoBar), duration);
}

void SubscriptionScreen::build() {
    // Rebuilt from the state on every change; the scroll position survives.
    int scrollValue = _scroll ? _scroll->verticalScrollBar()->value() : 0;
    // Focus is remembered as a position and not as a widget, because the widgets are about to be
    // replaced; the same position is looked up in the new page at the end.
    const int focusAt = keyboard::focusIndexIn(this);
    // Parked on the screen: a hidden focus would be handed on, and scrolled to.
    if (focusAt >= 0) setFocus(Qt::OtherFocusReason);
    if (_page) {
        // Out of the tree at once (the button being clicked may live in it, so
        // it goes later): a lookup by name must only ever find the page shown.
        _page->hide();
        _root->removeWidget(_page);
        _page->setParent(nullptr);
        _page->deleteLater();
    }
    // The old scroll area goes with the old page. Clearing the pointer also means that a build
    // showing the spinner or an error leaves none behind, so the list after a reload starts at the
    // top.
    _scroll = nullptr;
    _page = new QWidget(this);
    auto* col = new QVBoxLayout(_page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* langButton = new QToolButton(_page);
    langButton->setObjectName(QStringLiteral("languageButton"));
    langButton->setText(_lang.toUpper() + u(" ▾"));
    langButton->setAccessibleName(langButton->text());
    langButton->setCursor(Qt::PointingHandCursor);
    langButton->setStyleSheet(
        QStringLiteral("QToolButton { border: none; background: transparent; color: #0288D1;"
                       " font-size: 13px; font-weight: 600; text-decoration: underline; }"));
    connect(langButton, &QToolButton::clicked, this, [this] { _showLanguagePicker(); });
    col->addWidget(buildAuthAppBar(
        this, _appText(u("상품 구매 / 기간연장"), u("购买 / 续费"), u("購入 / 更新"), u("Subscription / Renew")),
        {langButton}, _page));

    // Loading wins over an error, and an error over the list. The loading flag must therefore be
    // cleared before build() if a new message or list is to appear.
    if (_loading) {
        auto* centre = new QWidget(_page);
        auto* c = new QVBoxLayout(centre);
        auto* spinner = new CircularProgress(_scheduler, 36, 3.0, QColor::fromRgba(kAuthAccent), centre);
        spinner->setObjectName(QStringLiteral("loadingSpinner"));
        c->addStretch(1);
        c->addWidget(spinner, 0, Qt::AlignCenter);
        c->addStretch(1);
        col->addWidget(centre, 1);
    } else if (_errorMessage) {
        col->addWidget(_buildError(), 1);
    } else {
        _scroll = new QScrollArea(_page);
        _scroll->setObjectName(QStringLiteral("planScroll"));
        _scroll->setWidgetResizable(true);
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        _scroll->setWidget(_buildContent());
        OverlayScrollBar::attach(_scroll, OverlayScrollBar::Look::light);
        col->addWidget(_scroll, 1);
        // With no plans there is nothing to total or buy, so the bar is left out.
        if (!_plans.empty()) col->addWidget(_buildBottomBar());
    }
    _root->addWidget(_page);
    _page->show();
    // Set only after the page is laid into the screen and shown: a scroll bar limits its value to
    // its current range, and that range depends on the size of the content.
    if (_scroll) _scroll->verticalScrollBar()->setValue(scrollValue);
    keyboard::restoreFocusIndex(this, focusAt);
    // The new page was created after an open language sheet and would otherwise cover it.
    if (_languageSheet) _languageSheet->raise();
}

// Reads _errorMessage without a test, so it may be called only while one is set, as build() makes
// sure.
QWidget* SubscriptionScreen::_buildError() {
    auto* box = new QWidget(_page);
    box->setObjectName(QStringLiteral("errorView"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(24, 24, 24, 24);
    col->addStretch(1);
    auto* icon = new QLabel(box);
    icon->setPixmap(authIcon(AuthIcon::error, QColor::fromRgba(kAuthError), 56).pixmap(56, 56));
    col->addWidget(icon, 0, Qt::AlignCenter);
    auto* text = label(*_errorMessage, QStringLiteral("font-size: 14px; color: #1F2937;"), box);
    text->setObjectName(QStringLiteral("errorText"));
    text->setAlignment(Qt::AlignCenter);
    col->addWidget(text);
    auto* retry =
        buildStyledButton(_appText(u("다시 시도"), u("重试"), u("再試行"), u("Retry")), kPrimaryButtonStyle, box);
    retry->setObjectName(QStringLiteral("retryButton"));
    retry->setFixedSize(140, 40);
    // The added rule comes after the shared style and overrides its padding, which would take
    // space from the text in a button of fixed size.
    retry->setStyleSheet(kPrimaryButtonStyle + QStringLiteral("QPushButton { padding: 0; }"));
    // The reload rebuilds the page that contains this very button; build() allows for that by
    // detaching the old page and deleting it later.
    connect(retry, &QPushButton::clicked, this, [this] { (void)_loadPlans(); });
    col->addWidget(retry, 0, Qt::AlignCenter);
    col->addStretch(1);
    return box;
}

QWidget* SubscriptionScreen::_buildContent() {
    // Created without a parent because build() passes it to the scroll area, which takes
    // ownership.
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("planContent"));
    content->setStyleSheet(QStringLiteral("#planContent { background: %1; }").arg(css(kPageGrey)));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(16, 12, 16, 120);
    col->setSpacing(8);
    // The card about the current subscription needs an account; signed out, the page begins with
    // the plans.
    if (_user()) col->addWidget(_buildCurrentSubscription());
    const QString heading = QStringLiteral("font-size: 15px; font-weight: 700; color: #1F2937;");
    col->addWidget(label(_appText(u("상품 선택"), u("选择套餐"), u("プラン選択"), u("Select Plan")), heading, content));
    col->addWidget(_buildPlanListWithDivider());
    col->addWidget(label(_appText(u("최대 등록 기기"), u("最大设备数"), u("最大登録デバイス"), u("Max Devices")),
                         heading, content));
    col->addWidget(_buildConnectionsSelector());
    if (_hasActiveSubscription()) {
        auto* note =
            label(_appText(u("기존 플랜과 동일한 상품 구매 시 기간이 연장됩니다.\n등록 기기 수 변경은 현재 기간이 "
                             "만료된 후 적용됩니다."),
                           u("购买相同套餐将延长您的订阅期。\n设备数变更将在当前周期结束后生效。"),
                           u("同じプランを購入すると期間が延長されます。\nデバイス数の変更は現在の期間終了後に適用さ"
                             "れます。"),
                           u("Purchasing the same plan extends your subscription.\nDevice limit changes apply "
                             "after the current period ends.")),
                  QStringLiteral("font-size: 12px; color: #01579B; background: #E1F5FE; border-radius: 8px;"
                                 " padding: 10px;"),
                  content);
        note->setObjectName(QStringLiteral("renewNote"));
        col->addWidget(note);
    }
    col->addStretch(1);
    return content;
}

QWidget* SubscriptionScreen::_buildCurrentSubscription() {
    const auto user = _user();
    // True only when there is a user, so the active branch below can read the user's fields
    // without a further test.
    const bool active = _hasActiveSubscription();
    auto* box = new QFrame();
    box->setObjectName(QStringLiteral("currentSubscription"));
    box->setStyleSheet(
        QStringLiteral("#currentSubscription { background: white; border: 1px solid #E5E7EB;"
                       " border-radius: 12px; }"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(16, 12, 16, 12);
    auto* head = new QHBoxLayout();
    head->addWidget(
        label(_appText(u("현재 구독"), u("当前订阅"), u("現在のサブスクリプション"), u("Current Subscription")),
              QStringLiteral("font-size: 12px; color: #6B7280;")),
        1);
    const QString days = _daysRemaining();
    // Both are tested because an expired subscription can still produce a text about its end date,
    // and the badge belongs only to an active one.
    if (active && !days.isEmpty()) {
        auto* badge = new QLabel(days, box);
        badge->setObjectName(QStringLiteral("daysBadge"));
        badge->setStyleSheet(
            QStringLiteral("background: #E8F5E9; color: #2E7D32; font-size: 11px; font-weight: 600;"
                           " border-radius: 8px; padding: 2px 8px;"));
        head->addWidget(badge);
    }
    col->addLayout(head);
    if (active) {
        const QString product = user->productName.value_or(QString());
        auto* name = label(product.isEmpty() ? QStringLiteral("Basic") : product,
                           QStringLiteral("font-size: 16px; font-weight: 700; color: #1F2937;"), box);
        name->setObjectName(QStringLiteral("currentProduct"));
        col->addWidget(name);
        if (user->endDate) {
            // A missing start date leaves its side empty, while a missing end date drops the whole
            // line.
            auto* range = label(user->startDate.value_or(QString()) + QStringLiteral(" ~ ") + *user->endDate,
                                QStringLiteral("font-size: 12px; color: #6B7280;"), box);
            range->setObjectName(QStringLiteral("currentPeriod"));
            col->addWidget(range);
        }
    } else {
        auto* none = label(_appText(u("구독 중인 플랜이 없습니다"), u("暂无订阅"),
                                    u("アクティブなサブスクリプションはありません"), u("No active subscription")),
                           QStringLiteral("font-size: 14px; color: #98A2B8;"), box);
        none->setObjectName(QStringLiteral("currentProduct"));
        col->addWidget(none);
    }
    return box;
}

QWidget* SubscriptionScreen::_buildPlanListWithDivider() {
    auto* list = new QWidget();
    list->setObjectName(QStringLiteral("planList"));
    auto* col = new QVBoxLayout(list);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    // Empty until the first card is placed, so no divider appears above the list.
    std::optional<bool> previousEvent;
    for (const Plan& plan : _plans) {
        const bool event = _isEventPlan(plan);
        // A line is drawn wherever the kind changes: for the order event, event, normal, normal
        // there is just one, before the third card. A tidy split thus relies on the list arriving
        // grouped by kind.
        if (previousEvent && *previousEvent != event) {
            auto* divider = new QFrame(list);
            divider->setObjectName(QStringLiteral("eventDivider"));
            divider->setFixedHeight(1);
            divider->setStyleSheet(QStringLiteral("background: rgba(209, 213, 219, 153);"));
            col->addWidget(divider);
        }
        previousEvent = event;
        col->addWidget(_buildPlanCard(plan));
    }
    return list;
}

QWidget* SubscriptionScreen::_buildPlanCard(const Plan& plan) {
    const auto id = sp::planId(plan);
    // The test for an id is needed because two empty optionals compare equal: a plan without an id
    // would look selected whenever nothing is selected.
    const bool selected = id && id == _selectedPlanId;
    const bool event = _isEventPlan(plan);
    const bool blocked = _isBlockedFreeEvent(plan);
    // Red for an event plan takes precedence over the selection colour, so on such a card the
    // selection shows by the mark and the thicker border.
    const QString accent = event ? css(kEventRed) : (selected ? css(kAuthAccent) : QStringLiteral("#1F2937"));
    const QString markColour = event ? css(kEventRed) : css(kAuthAccent);

    auto* card = cardButton(nullptr);
    card->setObjectName(QStringLiteral("planCard_") + (id ? QString::number(*id) : QStringLiteral("none")));
    card->setCheckable(false);
    card->setProperty("selected", selected);
    card->setProperty("blocked", blocked);
    card->setAccessibleName(_planName(plan));
    // The rule names this one card, so its border and background do not apply to other buttons.
    card->setStyleSheet(QStringLiteral("QPushButton#%1 { background: white; border: %2px solid %3; border-radius: 12px;"
                                       " text-align: left; }")
                            .arg(card->objectName(), selected ? QStringLiteral("2") : QStringLiteral("1"),
                                 selected ? markColour : QStringLiteral("#E5E7EB")));
    // Compact enough that the device choice under the catalogue is in view at once.
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(12);
    auto* mark = new QLabel(selected ? u("✓") : QString(), card);
    mark->setObjectName(QStringLiteral("selectionMark"));
    mark->setFixedSize(22, 22);
    mark->setAlignment(Qt::AlignCenter);
    mark->setStyleSheet(selected ? QStringLiteral("background: %1; color: white; border-radius: 11px; font-size: 13px;"
                                                  " font-weight: 700;")
                                       .arg(markColour)
                                 : QStringLiteral("border: 2px solid #CBD5E1; border-radius: 11px;"));
    row->addWidget(mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* head = new QHBoxLayout();
    auto* name =
        label(_planName(plan), QStringLiteral("font-size: 15px; font-weight: 700; color: %1;").arg(accent), card);
    name->setObjectName(QStringLiteral("planName"));
    head->addWidget(name, 1);
    const QString monthly = _planMonthlyPrice(plan);
    if (!monthly.isEmpty()) {
        auto* per = new QLabel(monthly, card);
        per->setObjectName(QStringLiteral("planMonthlyPrice"));
        per->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600; color: %1;").arg(accent));
        head->addWidget(per);
    }
    texts->addLayout(head);
    auto* price = label(_planPrice(plan), QStringLiteral("font-size: 13px; color: #6B7280;"), card);
    price->setObjectName(QStringLiteral("planPrice"));
    texts->addWidget(price);
    QString third;
    QString thirdStyle;
    // The reason for blocking takes the place of the description, so it is visible before the card
    // is tapped.
    if (blocked) {
        third =
            _appText(u("무료 이벤트 상품은 한번만 구입가능합니다."), u("免费活动套餐只能购买一次。"),
                     u("無料イベントプランは一度だけ購入可能です。"), u("Free event plan can only be purchased once."));
        thirdStyle = QStringLiteral("font-size: 12px; color: %1;").arg(css(kEventRed));
    } else {
        const QString description = _planDescription(plan);
        const bool recurring = _isRecurring(plan);
        if (!description.isEmpty() || recurring) {
            // The separator appears only between two texts: a plan with both reads "description /
            // Monthly recurring billing.", and one with a single part shows it without a slash.
            third = description;
            if (!description.isEmpty() && recurring) third += QStringLiteral(" / ");
            if (recurring)
                third += _appText(u("월별 정기결제 입니다."), u("每月自动续订。"), u("月額定期課金です。"),
                                  u("Monthly recurring billing."));
            thirdStyle = event ? QStringLiteral("font-size: 12px; font-weight: 700; color: %1;").arg(css(kEventRed))
                               : QStringLiteral("font-size: 12px; color: %1;").arg(css(kGreyText));
        }
    }
    if (!third.isEmpty()) {
        auto* line = new ClampedLabel(third, 2, card);
        line->setStyleSheet(thirdStyle);
        line->setObjectName(QStringLiteral("planNote"));
        texts->addWidget(line);
    }
    row->addLayout(texts, 1);
    // The card is faded but stays enabled, so a tap still reaches _selectPlan, which explains why
    // the plan cannot be bought.
    if (blocked) {
        auto* fade = new QGraphicsOpacityEffect(card);
        fade->setOpacity(0.55);
        card->setGraphicsEffect(fade);
    }
    // A plan without an id is shown, but its card has no handler, as there would be nothing to
    // select it by.
    if (id) {
        const long long planId = *id;
        connect(card, &QPushButton::clicked, this, [this, planId] { _selectPlan(planId); });
    }
    return card;
}

QWidget* SubscriptionScreen::_buildConnectionsSelector() {
    const Plan* plan = _selectedPlan();
    // The number of buttons follows the selected plan, so choosing another plan has to rebuild the
    // page. Without a selection a single device is offered.
    const int n = plan ? _planMaxConnections(*plan) : 1;
    auto* box = new QFrame();
    box->setObjectName(QStringLiteral("connectionsSelector"));
    box->setStyleSheet(
        QStringLiteral("#connectionsSelector { background: white; border: 1px solid #E5E7EB;"
                       " border-radius: 12px; }"));
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(14, 12, 14, 12);
    col->addWidget(label(_appText(u("최대 등록 기기"), u("最大设备数"), u("最大登録デバイス"), u("Max Devices")),
                         QStringLiteral("font-size: 12px; color: #6B7280;"), box));
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    for (int i = 1; i <= n; ++i) {
        const QString number = QString::number(i);
        QString text = _appText(number + u("대"), number + u("台"), number + u("台"), number + u(" device"));
        // Adds the plural ending where the device word is English, giving "1 device" but "2
        // devices"; Korean, Chinese and Japanese use the same counter for every number.
        if (i > 1 && !(_lang == QLatin1String("ko") || _lang == QLatin1String("zh") || _lang == QLatin1String("ja")))
            text += QLatin1Char('s');
        auto* b = new QPushButton(text, box);
        b->setObjectName(QStringLiteral("connectionsButton_") + number);
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setFixedHeight(36);
        // Compares with _connections, which _selectPlan has brought back within the plan's
        // maximum, so the highlight matches the count used for the price and the order.
        const bool chosen = i == _connections;
        b->setProperty("chosen", chosen);
        b->setStyleSheet(chosen ? QStringLiteral("QPushButton { background: #0288D1; color: white; border: none;"
                                                 " border-radius: 8px; font-size: 12px; font-weight: 600; }")
                                : QStringLiteral("QPushButton { background: #F3F5F8; color: #1F2937; border: none;"
                                                 " border-radius: 8px; font-size: 12px; }"));
        connect(b, &QPushButton::clicked, this, [this, i] { _setConnections(i); });
        row->addWidget(b);
    }
    col->addLayout(row);
    return box;
}

QWidget* SubscriptionScreen::_buildBottomBar() {
    auto* bar = new QFrame(_page);
    bar->setObjectName(QStringLiteral("bottomBar"));
    bar->setStyleSheet(QStringLiteral("#bottomBar { background: white; border-top: 1px solid #E5E7EB; }"));
    auto* col = new QVBoxLayout(bar);
    col->setContentsMargins(16, 12, 16, 16);
    auto* totalRow = new QHBoxLayout();
    totalRow->addWidget(label(_appText(u("총 결제 금액"), u("总金额"), u("合計金額"), u("Total Amount")),
                              QStringLiteral("font-size: 14px; color: #1F2937;"), bar),
                        1);
    auto* total = new QLabel(_totalPriceText(), bar);
    total->setObjectName(QStringLiteral("totalPrice"));
    total->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; color: #0288D1;"));
    totalRow->addWidget(total);
    col->addLayout(totalRow);

    // A purchase under way decides the caption first; only then does an existing subscription
    // choose between renewing and buying.
    const QString caption = _processing                ? _tr(u("결제 확인 중..."), u("Checking payment..."))
                            : _hasActiveSubscription() ? _tr(u("기간연장 결제"), u("Renew subscription"))
                                                       : _tr(u("구매하기"), u("Purchase"));
    auto* button = new QPushButton(caption, bar);
    button->setObjectName(QStringLiteral("subscribeButton"));
    button->setAccessibleName(caption);
    button->setFixedHeight(48);
    button->setStyleSheet(kPrimaryButtonStyle + QStringLiteral("QPushButton { padding: 0 16px; }"));
    // Disabled during a purchase and while no plan is selected. _handleSubscribe checks both
    // again, since it does not rely on the button's state.
    button->setEnabled(!_processing && _selectedPlanId.has_value());
    if (_processing) {
        // The spinner and the caption side by side in the middle, on the blue
        // of the busy button.
        button->setStyleSheet(kPrimaryButtonStyle +
                              QStringLiteral("QPushButton { padding: 0 16px; }"
                                             "QPushButton:disabled { background: #0288D1; color: white; }"));
        // The button's own text is removed because the label beside the spinner now carries the
        // caption and both would be drawn over each other. The accessible name set above remains
        // for screen readers.
        button->setText(QString());
        auto* inner = new QHBoxLayout(button);
        inner->setContentsMargins(16, 0, 16, 0);
        inner->setSpacing(10);
        inner->addStretch(1);
        auto* spinner = new CircularProgress(_scheduler, 18, 2.0, Qt::white, button);
        spinner->setObjectName(QStringLiteral("subscribeSpinner"));
        inner->addWidget(spinner, 0, Qt::AlignVCenter);
        auto* text = label(caption, QStringLiteral("color: white; font-size: 15px; font-weight: 600;"), button);
        text->setObjectName(QStringLiteral("subscribeCaption"));
        text->setWordWrap(false);
        inner->addWidget(text, 0, Qt::AlignVCenter);
        inner->addStretch(1);
    }
    // The returned task is dropped: the purchase catches the errors of its requests itself and
    // reports them in the message bar, so there is nothing to wait for here.
    connect(button, &QPushButton::clicked, this, [this] { (void)_handleSubscribe(); });
    col->addWidget(button);
    return bar;
}
