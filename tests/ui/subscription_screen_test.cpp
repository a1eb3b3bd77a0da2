// The subscription screen against the sandbox service: catalogue, pricing,
// free plans, and the checkout's confirmation on virtual time (the payment
// view itself is replaced here; payment_web_view_test drives the real one).

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/components/auth_common.h"
#include "app/components/clamped_label.h"
#include "app/screens/subscription/subscription_screen.h"
#include "tests/support/test_paths.h"
#include "tests/ui/subscription_fixture.h"

namespace {

// Needed for literals with Hangul or the won sign, which a Latin-1 conversion would garble.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

// Two clocks run side by side here: the service answers in real time through the fixture's event
// loop, while the screen's own waits pass only when a test advances screenTime. The screen is a
// child of the fixture's window, so TearDown deletes it with the window, before the provider it
// refers to is disposed.
class SubscriptionScreenTest : public BillingScreenTest {
protected:
    async::VirtualScheduler screenTime;
    SubscriptionScreen* screen = nullptr;
    // Collects each address the screen asks the payment view to load, in order.
    QStringList openedPayAddresses;
    // The answer of the replaced payment view. It is read when the view is opened, so a test may
    // change it after open(). An empty optional stands for a user who left the view.
    std::optional<bool> paymentResult = true;

    // Sign in and set up injected answers before calling this, since creating the screen starts
    // loading the plans. It returns once loading has ended, whether with plans or with an error.
    void open(const char* locale = "en_US") {
        SubscriptionScreen::Options o;
        const QString name = QString::fromLatin1(locale);
        // The name is captured by value because the screen keeps calling this after open() has
        // returned.
        o.localeName = [name] { return std::optional<QString>(name); };
        // Takes the place of the payment view: it notes the address and answers at once, with no
        // web page involved.
        o.openPayment = [this](QString url, QString) -> async::Task<std::optional<bool>> {
            openedPayAddresses << url;
            co_return paymentResult;
        };
        screen = new SubscriptionScreen(*provider, screenTime, o, makeWindow());
        screen->resize(400, 700);
        window->show();
        ASSERT_TRUE(spinUntil([&] { return !screen->_loading; })) << "plans never arrived";
    }

    // Runs the purchase to its end: real time for the service's answers,
    // virtual time for the waits between confirmation attempts.
    void purchase() {
        (void)screen->_handleSubscribe();
        // The condition does work as well as testing: each time it finds the screen waiting
        // between attempts, it advances virtual time by exactly one interval. The total on
        // screenTime is thus the number of waits times the interval, however slow the real answers
        // are.
        ASSERT_TRUE(spinUntil(
            [&] {
                if (screen->_confirmWaiting) screenTime.advance(SubscriptionScreen::kConfirmInterval);
                return !screen->_processing;
            },
            30000))
            << "the purchase never finished";
    }

    QString total() const { return screen->findChild<QLabel*>(QStringLiteral("totalPrice"))->text(); }
    // With no bar on show this gives a null string, which compares equal to an empty one.
    QString messageBar() const {
        MessageBar* bar = MessageBar::current(screen);
        return bar ? bar->text() : QString();
    }
    // A missing dialog gives a marker text and a missing label an empty one. A test that expects
    // an empty label therefore still fails when the dialog never opened.
    QString dialogText(const char* name) const {
        if (!screen->successDialog()) return QStringLiteral("<no dialog>");
        auto* l = screen->successDialog()->findChild<QLabel*>(QString::fromLatin1(name));
        return l ? l->text() : QString();
    }
    // The ASSERT leaves only this helper, so after a missing button the calling test records the
    // failure and goes on.
    void click(const QString& objectName) {
        auto* b = screen->findChild<QPushButton*>(objectName);
        ASSERT_NE(b, nullptr) << objectName.toStdString();
        b->click();
    }
    // The ids come in the order in which the screen holds its plans, so comparing them also checks
    // the sorting.
    std::vector<long long> planIds() const {
        std::vector<long long> ids;
        for (const auto& p : screen->_plans) ids.push_back(*subscription_plan::planId(p));
        return ids;
    }
};

}  // namespace

TEST_F(SubscriptionScreenTest, CatalogueOrderDiscountsAndDeviceChoiceInDollars) {
    signInBob();
    // A hyphenated British locale is reduced to its language, and the request then goes out as
    // en_US, as the log line below shows.
    open("en-GB");
    EXPECT_EQ(screen->_lang, QStringLiteral("en"));
    EXPECT_EQ(planIds(), (std::vector<long long>{10, 11, 12, 13}));  // event plan first, then by name
    EXPECT_EQ(screen->_selectedPlanId, 10);                          // the only event plan, free
    EXPECT_EQ(total(), QStringLiteral("$0.00"));
    ASSERT_EQ(sandbox->requestsTo("/api/billing/plans").size(), 1u);
    EXPECT_TRUE(logged(QStringLiteral("💰 [DEBUG] Plans from server (locale=en_US, currency=USD):")));
    // Log lines must match in full. The fixture has already cut the bracketed prefix from each, so
    // only the message itself is compared.
    EXPECT_TRUE(
        logged(QStringLiteral("   → Premium (period=1m) price_krw=9900 price_usd=7.99 price=N/A amount=N/A "
                              "discount_rates={2: 10, 3: 15, 5: 25}")));

    // The device choice is in view without scrolling, under the whole catalogue.
    QApplication::processEvents();
    auto* scroll = screen->findChild<QScrollArea*>(QStringLiteral("planScroll"));
    auto* selector = screen->findChild<QWidget*>(QStringLiteral("connectionsSelector"));
    ASSERT_TRUE(scroll && selector);
    // The selector's rectangle is moved into the viewport's coordinates, because its own position
    // is relative to its parent.
    const QRect inView(selector->mapTo(scroll->viewport(), QPoint(0, 0)), selector->size());
    screen->grab().save(testArtifactDir() + QStringLiteral("/subscription_en.png"));
    // The bar must still be at the top, otherwise being in view would not prove that no scrolling
    // was needed.
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(scroll->viewport()->rect().contains(inView))
        << inView.top() << ".." << inView.bottom() << " of " << scroll->viewport()->height();
    // A plan's third line keeps to two lines, cut with an ellipsis.
    for (auto* note : screen->findChildren<ClampedLabel*>(QStringLiteral("planNote"))) EXPECT_EQ(note->maxLines(), 2);
    // The loop above would also pass with no notes at all, so this makes sure that there are some.
    EXPECT_FALSE(screen->findChildren<ClampedLabel*>(QStringLiteral("planNote")).isEmpty());

    click(QStringLiteral("planCard_11"));
    EXPECT_EQ(screen->findChildren<QPushButton*>(QRegularExpression(QStringLiteral("^connectionsButton_"))).size(), 5);
    // One device costs 7.99. Two cost 15.98 less 10%, which is 14.382 and shows as $14.38. Three
    // cost 23.97 less 15%, or 20.3745. Four have no rate of their own and pay the full 31.96,
    // since the rate for three does not carry over. Five cost 39.95 less 25%, or 29.9625, and so
    // come out cheaper than four.
    struct Step {
        int devices;
        const char* total;
    } steps[] = {{1, "$7.99"}, {2, "$14.38"}, {3, "$20.37"}, {4, "$31.96"}, {5, "$29.96"}};
    for (const Step& s : steps) {
        // The steps run on one screen, so each total must follow from the newly chosen count and
        // not from the discount before it.
        click(QStringLiteral("connectionsButton_%1").arg(s.devices));
        EXPECT_EQ(total(), QLatin1String(s.total)) << s.devices << " devices";
    }
    // Five devices stay on a plan that allows five, and fall back to one on a plan of three.
    click(QStringLiteral("planCard_13"));
    EXPECT_EQ(screen->_connections, 5);
    click(QStringLiteral("planCard_12"));
    EXPECT_EQ(screen->_connections, 1);
    // Bob is offered a purchase, where an account with a running subscription is offered a
    // renewal.
    EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("subscribeButton"))->text(), QStringLiteral("Purchase"));
}

TEST_F(SubscriptionScreenTest, KoreanPricesInWonAndTheLanguagePickerReloads) {
    signInAlice();
    open("ko_KR");
    // Checks what was really sent, since the screen's own fields would not show a wrong query.
    EXPECT_EQ(sandbox->requestsTo("/api/billing/plans")[0]["query"]["locale"], "ko_KR");
    click(QStringLiteral("planCard_11"));
    click(QStringLiteral("connectionsButton_3"));
    // 9900 won times three is 29,700, and 15% off leaves 25,245, shown with a thousands separator
    // and no decimals.
    EXPECT_EQ(total(), u("₩25,245"));
    // Alice's subscription runs to 2030: renewing, with the note and the badge.
    EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("subscribeButton"))->text(), u("기간연장 결제"));
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("renewNote")), nullptr);
    // Only the prefix is compared, because the number of days left changes with the date of the
    // run.
    EXPECT_TRUE(screen->findChild<QLabel*>(QStringLiteral("daysBadge"))->text().startsWith(QStringLiteral("D-")));

    // The picker on white can be left by a tap above it, choosing nothing.
    screen->_showLanguagePicker();
    ASSERT_NE(screen->languageSheet(), nullptr);
    QApplication::processEvents();
    auto* list = screen->languageSheet()->findChild<QWidget*>(QStringLiteral("languageList"));
    ASSERT_NE(list, nullptr);
    const QImage sheet = list->grab().toImage();
    // Sampled 4 px in from the bottom right corner, where the list's own background shows.
    EXPECT_EQ(sheet.pixelColor(sheet.width() - 4, sheet.height() - 4), QColor(Qt::white));
    // The point lies near the top of the sheet, above the list, so the tap lands on the empty area
    // and not on a language.
    QTest::mouseClick(screen->languageSheet(), Qt::LeftButton, {}, QPoint(200, 20));
    QApplication::processEvents();
    EXPECT_EQ(screen->languageSheet(), nullptr);
    EXPECT_EQ(screen->_lang, QStringLiteral("ko"));
    // Closing the sheet without a choice must not load the plans again, so the count stays at one.
    EXPECT_EQ(sandbox->requestsTo("/api/billing/plans").size(), 1u);

    screen->_showLanguagePicker();
    ASSERT_NE(screen->languageSheet(), nullptr);
    screen->languageSheet()->findChild<QPushButton*>(QStringLiteral("langOption_ja"))->click();
    // Both conditions are needed. The old load has already ended, so _loading alone could be false
    // too early, and the second request is seen before its answer has been handled.
    ASSERT_TRUE(spinUntil([&] { return sandbox->requestsTo("/api/billing/plans").size() == 2 && !screen->_loading; }));
    EXPECT_EQ(sandbox->requestsTo("/api/billing/plans")[1]["query"]["locale"], "ja_JP");
    EXPECT_EQ(screen->_connections, 1);  // a reload starts over
    // The switch to Japanese also leaves won behind: this language is priced in dollars.
    EXPECT_EQ(screen->_currencyParam(), QStringLiteral("USD"));
    EXPECT_EQ(screen->findChild<QPushButton*>(QStringLiteral("subscribeButton"))->text(),
              QStringLiteral("Renew subscription"));  // only four-language texts have Japanese forms
}

TEST_F(SubscriptionScreenTest, LoadFailureShowsTheCleanedErrorAndRetryRecovers) {
    signInBob();
    // Must be set before open(), which triggers the request. The detail is 250 characters long, so
    // that showing it raw would be noticed.
    sandbox->inject({{"path", "/api/billing/plans"}, {"status", 500}, {"body", {{"detail", std::string(250, 'x')}}}});
    open();
    auto* error = screen->findChild<QLabel*>(QStringLiteral("errorText"));
    ASSERT_NE(error, nullptr);
    // The long detail is replaced by a general sentence, while the first line is Korean even
    // though the screen runs in English.
    EXPECT_EQ(error->text(), u("상품 정보를 불러올 수 없습니다.\nPlease try again later."));
    click(QStringLiteral("retryButton"));
    // The injected failure is used up by the first load, so the retry gets the real catalogue.
    ASSERT_TRUE(spinUntil([&] { return !screen->_loading; }));
    EXPECT_FALSE(screen->_errorMessage);
    EXPECT_EQ(screen->_plans.size(), 4u);
}

TEST_F(SubscriptionScreenTest, UsedFreeEventPlanIsBlockedWithoutAskingTheService) {
    signInAlice();  // has used her free trial
    open();
    auto* card = screen->findChild<QPushButton*>(QStringLiteral("planCard_10"));
    ASSERT_NE(card, nullptr);
    // The block is a property and not a disabled button, since a disabled one would ignore the
    // click that has to bring up the message.
    EXPECT_TRUE(card->property("blocked").toBool());
    click(QStringLiteral("planCard_11"));
    click(QStringLiteral("planCard_10"));
    // Plan 11 is chosen first, so that a refused click on plan 10 can be told from one that
    // selected it.
    EXPECT_EQ(screen->_selectedPlanId, 11);
    EXPECT_EQ(messageBar(), u("무료 이벤트 상품은 한번만 구입가능합니다."));

    // Writing the field directly goes around the card's check and reaches the second one, inside
    // the subscribe handler.
    screen->_selectedPlanId = 10;  // preselected before the account changed, say
    (void)screen->_handleSubscribe();
    // No event loop runs between the call and this line, so the refusal has to be shown before the
    // handler first waits. Its English wording tells it from the Korean message of the card.
    EXPECT_EQ(messageBar(), QStringLiteral("Free event plan can only be purchased once."));
    EXPECT_FALSE(screen->_processing);
    // Both refusals are local: not one subscribe request has left the client.
    EXPECT_TRUE(sandbox->requestsTo("/api/billing/subscribe").empty());
}

TEST_F(SubscriptionScreenTest, FreePlanIsGrantedAtOnceAndASecondGrantIsRefusedByTheService) {
    signInBob();
    open();
    // The free event plan is preselected, so the purchase needs no click on a card.
    ASSERT_EQ(screen->_selectedPlanId, 10);
    purchase();
    const auto user = provider->user();
    ASSERT_TRUE(user);
    // The provider's account must already carry the new plan when the purchase ends, without a
    // fresh sign-in.
    EXPECT_EQ(user->productName, QStringLiteral("Free Event 7 days"));
    EXPECT_TRUE(user->hasUsedFreeTrial);
    ASSERT_TRUE(user->endDate);
    EXPECT_EQ(dialogText("successTitle"), QStringLiteral("Subscription completed"));
    {
        // The title stands on one line beside its icon.
        QApplication::processEvents();
        auto* title = screen->successDialog()->findChild<QLabel*>(QStringLiteral("successTitle"));
        // Less than two line spacings in height means that the text did not wrap.
        EXPECT_LT(title->height(), 2 * title->fontMetrics().lineSpacing());
        // At least as wide as the text itself, so the title is not cut off either.
        EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
    }
    EXPECT_EQ(dialogText("successText"), QStringLiteral("Your subscription has been activated."));
    // The dialog shows only the first ten characters of the end date, leaving out whatever follows
    // the day.
    EXPECT_EQ(dialogText("successValidity"), QStringLiteral("Valid until ") + user->endDate->left(10));
    const auto sent = sandbox->requestsTo("/api/billing/subscribe");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["plan_id"], 10);
    EXPECT_EQ(sent[0]["body"]["connections"], 1);

    // Were the local flag lost, the service still refuses the second one.
    provider->_f.user = provider->user()->copyWith({.hasUsedFreeTrial = false});
    // The first dialog has to go before the second purchase, which is expected to end in a message
    // bar.
    screen->successDialog()->close();
    purchase();
    // The prefix shows that this refusal came back from the service. The local check gives the
    // same sentence without it.
    EXPECT_EQ(messageBar(), QStringLiteral("Payment failed: Free event plan can only be purchased once."));
}

TEST_F(SubscriptionScreenTest, PaidPlanConfirmedAfterFivePendingAnswersInAboutTenSeconds) {
    signInBob();
    // The service answers pending five times before it reports the payment as settled.
    sandbox->configure({{"payment_polls", 5}});
    open();
    click(QStringLiteral("planCard_11"));
    click(QStringLiteral("connectionsButton_3"));
    purchase();

    // Checkout prepared on the payment host under the plan's checkout path, with the plan code
    // and the discounted amount.
    const auto prepared = sandbox->requestsTo("/checkout/api/checkout/prepare");
    ASSERT_EQ(prepared.size(), 1u);
    // The code joins the plan's name and the number of devices, here three.
    EXPECT_EQ(prepared[0]["query"]["plan_id"], "Premium_3PC");
    EXPECT_EQ(prepared[0]["query"]["product_name"], "Premium 1 month");
    // The same 20.37 that the catalogue shows for three devices, so the amount sent matches the
    // price the user saw.
    EXPECT_EQ(prepared[0]["query"]["amount"], "20.37");
    EXPECT_EQ(prepared[0]["query"]["currency"], "USD");
    EXPECT_EQ(prepared[0]["query"]["user_id"], "bob@koruvpn.test");
    ASSERT_EQ(openedPayAddresses.size(), 1);
    EXPECT_TRUE(openedPayAddresses[0].startsWith(sandbox->baseUrl() + QStringLiteral("/pay/")));
    // The mobile flag is added to the address that the service returned.
    EXPECT_TRUE(openedPayAddresses[0].endsWith(QStringLiteral("?mobile=1")));
    EXPECT_TRUE(logged(QStringLiteral("   plan_name=Premium, planCode=Premium_3PC")));
    EXPECT_TRUE(logged(QStringLiteral("   connections=3, basePrice=7.99, discount=15%")));

    // Five pending answers and then the final one make six.
    EXPECT_EQ(sandbox->requestsTo("/api/billing/subscribe/confirm").size(), 6u);
    // Each pending answer is followed by a wait of two seconds, and five of them make ten. No wait
    // follows the final answer.
    EXPECT_EQ(screenTime.elapsed(), 10s);
    EXPECT_EQ(dialogText("successTitle"), QStringLiteral("Subscription completed"));
    EXPECT_EQ(provider->user()->productName, QStringLiteral("Premium 1 month"));
    // The title check above has shown that the dialog exists, so this text is the label's and not
    // the marker for a missing dialog.
    EXPECT_FALSE(dialogText("successValidity").isEmpty());
}

TEST_F(SubscriptionScreenTest, ConfirmationOutcomes) {
    struct Case {
        const char* name;
        SandboxService::json config;
        size_t attempts;
        // Virtual time on the screen's scheduler, not the time that the test takes to run.
        async::Duration waited;
        const char* message;
    } cases[] = {
        {"cancelled at once", {{"payment_outcome", "cancelled"}}, 1, 0s, "Payment was cancelled or not approved."},
        {"never final",
         {{"payment_polls", 100}},
         15,
         30s,
         "We could not confirm the payment result. Please check your payment history shortly."},
    };
    signInBob();
    open();
    click(QStringLiteral("planCard_13"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the requests of the previous case, so that the confirmations are counted per
        // case.
        sandbox->clear();
        sandbox->configure(c.config);
        // The virtual clock runs on through all the cases, so each one is measured from its own
        // start.
        const auto start = screenTime.elapsed();
        purchase();
        EXPECT_EQ(sandbox->requestsTo("/api/billing/subscribe/confirm").size(), c.attempts);
        EXPECT_EQ(screenTime.elapsed() - start, c.waited);
        // The payment view reports success in both cases, so the message has to come from the
        // service's answers.
        EXPECT_EQ(messageBar(), QString::fromUtf8(c.message));
        EXPECT_EQ(screen->successDialog(), nullptr);
    }
}

TEST_F(SubscriptionScreenTest, ActivationWithoutEndDateRereadsTheAccount) {
    signInBob();
    open();
    click(QStringLiteral("planCard_13"));
    // Success with a plan name but no end date, which is what makes the screen turn to the account
    // for the rest.
    sandbox->inject({{"path", "/api/billing/subscribe/confirm"},
                     {"status", 200},
                     {"body", {{"success", true}, {"paid", true}, {"plan_name", "Premium 12 months"}}}});
    // Requests made up to here, sign-in included, are skipped, so only a read caused by the
    // purchase counts.
    const size_t before = sandbox->requests().size();
    purchase();
    bool reread = false;
    const auto seen = sandbox->requests();
    for (size_t i = before; i < seen.size(); ++i)
        if (seen[i]["path"] == "/api/auth/me") reread = true;
    EXPECT_TRUE(reread) << "the account was not read again";
    EXPECT_EQ(dialogText("successTitle"), QStringLiteral("Subscription completed"));
    // An empty text here still means that the dialog is open, with no validity to show.
    EXPECT_EQ(dialogText("successValidity"), QString());
}

TEST_F(SubscriptionScreenTest, LeavingThePaymentViewEndsThePurchaseQuietly) {
    signInBob();
    open();
    click(QStringLiteral("planCard_11"));
    // The view was closed without a result, which is neither a success nor a failure.
    paymentResult = std::nullopt;
    purchase();
    // With no result there is nothing to confirm, so polling never starts.
    EXPECT_TRUE(sandbox->requestsTo("/api/billing/subscribe/confirm").empty());
    // The user left on purpose, so no error is shown.
    EXPECT_EQ(messageBar(), QString());
    EXPECT_EQ(screen->successDialog(), nullptr);
}

TEST_F(SubscriptionScreenTest, CheckoutAddressesStayOnThePaymentHost) {
    signInBob();
    open();
    // Every address the screen builds or accepts below must begin with this origin.
    const QString origin = settings.paymentBaseUrl();
    const Json global =
        Json::parse(R"({"checkout_url_global": "https://elsewhere.test/", "checkout_url_cn": "/cn/pay"})");
    // The foreign host is dropped and its bare root path adds nothing, which leaves the origin.
    // The Chinese path is not used on this English screen.
    EXPECT_EQ(screen->_paymentBaseUrl(global), origin);
    // Of a full address only the path survives: the host gives way to the payment origin and the
    // query is left out.
    EXPECT_EQ(screen->_paymentBaseUrl(Json::parse(R"({"payment_url": "https://x.test/pay/v2?k=1"})")),
              origin + QStringLiteral("/pay/v2"));
    // An empty entry counts as no entry and falls back to the origin.
    EXPECT_EQ(screen->_paymentBaseUrl(Json::parse(R"({"checkout_url": ""})")), origin);

    const struct {
        QString payUrl;
        QString loaded;  // empty: refused, nothing loads
    } addresses[] = {
        {origin + QStringLiteral("/pay/a"), origin + QStringLiteral("/pay/a?mobile=1")},
        {QStringLiteral("https://pay.other.test:9443/pay/a?x=1"), origin + QStringLiteral("/pay/a?x=1&mobile=1")},
        // Clear text is moved onto the payment origin's https too.
        {QStringLiteral("http://pay.other.test/pay/b"), origin + QStringLiteral("/pay/b?mobile=1")},
        // What the strict parse refuses, or what has no host to replace, is never loaded.
        {QStringLiteral("https://evil.test/pay/a b"), {}},
        {QStringLiteral("https://evil.test:99999/pay"), {}},
        {QStringLiteral("/pay/relative"), {}},
        {QStringLiteral("javascript:alert(1)"), {}},
        {QStringLiteral("file:///etc/passwd"), {}},
    };
    // Unlike the base address above, a pay address keeps its query. The second row loses its host
    // and its port 9443 but keeps x=1, so the mobile flag is joined with an ampersand, while rows
    // without a query get a question mark. A port of 99999 is beyond the 65535 limit and makes
    // that row unparsable.
    for (const auto& a : addresses)
        EXPECT_EQ(screen->_payAddressOnPaymentHost(a.payUrl), a.loaded) << a.payUrl.toStdString();
}
