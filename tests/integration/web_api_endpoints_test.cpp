// Account, billing and support endpoints against the sandbox service.

#include <gtest/gtest.h>

#include <QUrlQuery>

#include "app/platform/qt_http_client.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "tests/support/sandbox_service.h"

using Json = WebApiService::Json;

namespace {

// Gives each test a new HTTP factory, API client and log, all talking to the sandbox service.
// Tests check three sides of a call: the outcome, the requests the sandbox recorded and the lines
// the client logged. They index recorded requests from 0, which counts on the clear() in SetUp.
class WebApiEndpoints : public SandboxSuiteTest {
protected:
    void SetUp() override {
        // Fatal on purpose: without a sandbox the lines below would use a null pointer, and a
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_NE(sandbox, nullptr) << startError.toStdString();
        sandbox->clear();
        // The settings must be those of the sandbox before the factory and the client are built
        // from them.
        settings = sandbox->settings();
        factory = std::make_unique<QtHttpClientFactory>(scheduler, settings);
        api = std::make_unique<WebApiService>(scheduler, *factory, settings, [this](const QString& m) { log << m; });
    }

    // Returns the access token, or an empty string after a non-fatal failure, so a caller goes on
    // with an empty token and its later calls add failures of their own.
    QString login(const QString& user, const QString& password) {
        auto r = awaitTask(api->directLogin(user, password));
        EXPECT_TRUE(r) << WebApiService::errorText(r.error).toStdString();
        return r ? QString::fromStdString((*r.value)["access_token"].get<std::string>()) : QString();
    }
    template <typename T>
    static QString err(const AwaitOutcome<T>& r) {
        return WebApiService::errorText(r.error);
    }
    static QString uniqueEmail(const char* tag) {
        static int n = 0;
        return QStringLiteral("%1-%2-%3@koruvpn.test").arg(tag).arg(QCoreApplication::applicationPid()).arg(++n);
    }

    // Declared ahead of the factory and the client, which are built on the scheduler, so it is
    // destroyed after them.
    async::QtScheduler scheduler;
    ClientSettings settings;
    std::unique_ptr<QtHttpClientFactory> factory;
    std::unique_ptr<WebApiService> api;
    QStringList log;
};

}  // namespace

TEST_F(WebApiEndpoints, LoginSucceedsOrCarriesTheRefusal) {
    auto ok = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")));
    ASSERT_TRUE(ok) << err(ok).toStdString();
    // An exact match, so it fixes the order and number of the keys as well as their names.
    EXPECT_TRUE(log.contains(QStringLiteral(
        "✓ [API] Login response keys: [access_token, refresh_token, token_type, user, vpn_list, message]")));
    EXPECT_TRUE(log.contains(QStringLiteral("   vpn_list: 3 items")));

    auto bad = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("wrong")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(err(bad), QStringLiteral("Exception: Invalid user ID or password"));
    EXPECT_EQ(log.last(), QStringLiteral("✗ [API] Login failed: Exception: Invalid user ID or password"));
    // One request from the good login and one from the refused one; a retry would make three.
    EXPECT_EQ(sandbox->requestsTo("/api/auth/mlogin").size(), 2u);  // a refusal is not retried

    // The token is there, but vpn_list is an object where a list is expected. The whole login then
    // fails, rather than succeeding with no servers.
    sandbox->inject({{"path", "/api/auth/mlogin"}, {"body", R"({"access_token":"x","vpn_list":{"kr":[]}})"}});
    auto odd = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")));
    ASSERT_FALSE(odd);
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("✗ [API] Login failed: TypeError"))) << log.last().toStdString();
}

TEST_F(WebApiEndpoints, RefreshAndAccount) {
    // An injected reply serves one request: the second refresh below gets the service's own 401
    // again. This one has the camel-case key and no refresh token, which comes out as an empty
    // string under "refresh_token" and not as a missing entry.
    sandbox->inject({{"path", "/api/auth/refresh"}, {"body", R"({"accessToken":"only-this"})"}});
    auto camel = awaitTask(api->refreshAuthToken(QStringLiteral("rt")));
    ASSERT_TRUE(camel) << err(camel).toStdString();
    EXPECT_EQ(*camel.value, (QMap<QString, QString>{{"access_token", "only-this"}, {"refresh_token", ""}}));

    auto refused = awaitTask(api->refreshAuthToken(QStringLiteral("rt_unknown")));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(err(refused).contains(QStringLiteral("401")));

    const QString token = login(QStringLiteral("bob@koruvpn.test"), QStringLiteral("bob-pass-2"));
    auto me = awaitTask(api->getUserInfo(token));
    ASSERT_TRUE(me) << err(me).toStdString();
    EXPECT_EQ((*me.value)["email"], "bob@koruvpn.test");

    // An account wrapped in "data" is unwrapped, so the caller finds "email" at the top level in
    // both forms.
    sandbox->inject({{"path", "/api/auth/me"}, {"body", R"({"data":{"email":"inner@koruvpn.test"}})"}});
    auto data = awaitTask(api->getUserInfo(token));
    ASSERT_TRUE(data);
    EXPECT_EQ((*data.value)["email"], "inner@koruvpn.test");
    // A list in place of an object is no error: the call succeeds with an empty value, so callers
    // have to expect missing fields.
    sandbox->inject({{"path", "/api/auth/me"}, {"body", "[1,2]"}});
    auto list = awaitTask(api->getUserInfo(token));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list.value->empty());
}

TEST_F(WebApiEndpoints, SignUpWithAMailedCodeCreatesAnAccountThatSignsIn) {
    const QString email = uniqueEmail("new");
    auto sent = awaitTask(api->signupSendCode(email));
    ASSERT_TRUE(sent) << err(sent).toStdString();
    // Takes the code from the sandbox, in place of reading the mail.
    const QString code = sandbox->lastCode(email, QStringLiteral("signup"));
    ASSERT_EQ(code.size(), 6);

    // The guess has to be wrong whatever the code is, so "111111" steps in when the real code
    // happens to be "000000".
    auto wrong = awaitTask(api->signupVerifyCode(email, QStringLiteral("000000") == code ? "111111" : "000000"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(err(wrong), QStringLiteral("Exception: Invalid or expired verification code"));
    // The service answers {"verified": true} without "success".
    auto verified = awaitTask(api->signupVerifyCode(email, code));
    ASSERT_TRUE(verified) << err(verified).toStdString();
    // ... and the account with {"id": …} without "success".
    auto created = awaitTask(api->signupComplete(email, QStringLiteral("fresh-pass-9")));
    ASSERT_TRUE(created) << err(created).toStdString();
    const auto reg = sandbox->requestsTo("/api/auth/register");
    // The client derives the user name from the part before the "@".
    EXPECT_EQ(reg[0]["body"]["user_name"], email.section('@', 0, 0).toStdString());
    // The recorded copy shows the password masked. That the real one was sent follows from the
    // login below, which succeeds with it.
    EXPECT_EQ(reg[0]["body"]["password"], "***");
    EXPECT_FALSE(login(email, QStringLiteral("fresh-pass-9")).isEmpty());

    auto again = awaitTask(api->signupSendCode(email));
    ASSERT_FALSE(again);
    EXPECT_EQ(err(again), QStringLiteral("Exception: Email already registered"));

    // An address without "@" goes out whole as the user name.
    auto bare = awaitTask(api->signupComplete(QStringLiteral("nobody"), QStringLiteral("whatever1")));
    ASSERT_FALSE(bare);
    // The refusal does not matter here: the request was recorded all the same, and back() picks
    // the latest one.
    EXPECT_EQ(sandbox->requestsTo("/api/auth/register").back()["body"]["user_name"], "nobody");

    // A "success" of false makes the call fail, and "detail" supplies the error text.
    sandbox->inject({{"path", "/api/auth/register"}, {"body", R"({"success":false,"detail":"exists"})"}});
    auto exists = awaitTask(api->signupComplete(email, QStringLiteral("fresh-pass-9")));
    ASSERT_FALSE(exists);
    EXPECT_EQ(err(exists), QStringLiteral("Exception: exists"));
    // Here "success" is the text "true" and not the boolean, which counts as failure. With no
    // "detail" in the body the client falls back on its own message. A body without any "success",
    // as in the verification above, passes.
    sandbox->inject({{"path", "/api/auth/signup-code"}, {"body", R"({"success":"true"})"}});
    auto textTrue = awaitTask(api->signupSendCode(uniqueEmail("t")));
    ASSERT_FALSE(textTrue);
    EXPECT_EQ(err(textTrue), QStringLiteral("Exception: Failed to send code"));
}

TEST_F(WebApiEndpoints, PasswordResetReplacesThePassword) {
    const QString email = uniqueEmail("reset");
    // Sets up the account in the order the service needs: send the code, verify it, complete the
    // sign-up.
    ASSERT_TRUE(awaitTask(api->signupSendCode(email)));
    ASSERT_TRUE(awaitTask(api->signupVerifyCode(email, sandbox->lastCode(email, QStringLiteral("signup")))));
    ASSERT_TRUE(awaitTask(api->signupComplete(email, QStringLiteral("old-pass-1"))));

    ASSERT_TRUE(awaitTask(api->resetPasswordSendCode(email)));
    // An address that has verified no reset code cannot set a password. Using another address
    // leaves the pending reset of the first one alone.
    auto early = awaitTask(api->resetPasswordSetNew(uniqueEmail("other"), QStringLiteral("x-new-pass")));
    EXPECT_FALSE(early);
    ASSERT_TRUE(awaitTask(api->resetPasswordVerifyCode(email, sandbox->lastCode(email, QStringLiteral("reset")))));
    auto set = awaitTask(api->resetPasswordSetNew(email, QStringLiteral("new-pass-2")));
    ASSERT_TRUE(set) << err(set).toStdString();
    // Both halves are needed: the new password signs in and the old one no longer does.
    EXPECT_FALSE(login(email, QStringLiteral("new-pass-2")).isEmpty());
    EXPECT_FALSE(awaitTask(api->directLogin(email, QStringLiteral("old-pass-1"))));

    auto unknown = awaitTask(api->resetPasswordSendCode(uniqueEmail("ghost")));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(err(unknown), QStringLiteral("Exception: Email not found"));
    // The log has collected every message since SetUp, including those of the calls that carried
    // these passwords, so this covers the sign-up, the reset and the logins.
    for (const auto& line : log) {
        EXPECT_FALSE(line.contains(QStringLiteral("new-pass-2"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("old-pass-1"))) << line.toStdString();
    }
}

TEST_F(WebApiEndpoints, PlansWithAndWithoutLocale) {
    const QString token = login(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1"));
    auto ko = awaitTask(api->getSubscriptionPlans(token, QStringLiteral("ko_KR")));
    ASSERT_TRUE(ko) << err(ko).toStdString();
    ASSERT_EQ(ko.value->size(), 4u);
    EXPECT_EQ((*ko.value)[1]["price_krw"], 9900);
    EXPECT_TRUE((*ko.value)[1]["discount_rates"].is_object());
    auto seen = sandbox->requestsTo("/api/billing/plans");
    // The locale travels twice, as a query parameter and as the Accept-Language header.
    EXPECT_EQ(seen[0]["target"], "/api/billing/plans?locale=ko_KR");
    EXPECT_EQ(seen[0]["headers"]["Accept-Language"], "ko_KR");
    EXPECT_TRUE(log.contains(
        QStringLiteral("🌐 [CDN API] GET https://%1/api/billing/plans?locale=ko_KR").arg(sandbox->apiHost())));

    // A null locale leaves out the query altogether, with no empty "locale=" behind.
    auto none = awaitTask(api->getSubscriptionPlans(token, QString()));
    ASSERT_TRUE(none);
    seen = sandbox->requestsTo("/api/billing/plans");
    EXPECT_EQ(seen[1]["target"], "/api/billing/plans");
    // Qt's HTTP stack adds its own system-locale Accept-Language when a
    // request has none; the caller's locale must not be there.
    EXPECT_NE(seen[1]["headers"].value("Accept-Language", ""), "ko_KR");

    // The plans may also come under "data".
    sandbox->inject({{"path", "/api/billing/plans"}, {"body", R"({"data":[{"id":1},{"id":2}]})"}});
    auto data = awaitTask(api->getSubscriptionPlans(token, QString()));
    ASSERT_TRUE(data);
    EXPECT_EQ(data.value->size(), 2u);
    // An object where the list belongs is an error, not an empty list, so a malformed reply cannot
    // pass for "no plans".
    sandbox->inject({{"path", "/api/billing/plans"}, {"body", R"({"plans":{"id":1}})"}});
    EXPECT_FALSE(awaitTask(api->getSubscriptionPlans(token, QString())));
}

TEST_F(WebApiEndpoints, FreePlanOnceThenCheckoutAndConfirmation) {
    // The free plan can be bought once per account, so the test needs a buyer who has not used it.
    const QString email = uniqueEmail("buyer");
    ASSERT_TRUE(awaitTask(api->signupSendCode(email)));
    ASSERT_TRUE(awaitTask(api->signupVerifyCode(email, sandbox->lastCode(email, QStringLiteral("signup")))));
    ASSERT_TRUE(awaitTask(api->signupComplete(email, QStringLiteral("buyer-pass-1"))));
    const QString token = login(email, QStringLiteral("buyer-pass-1"));

    auto free = awaitTask(api->subscribePlan(1, 10, token));
    ASSERT_TRUE(free) << err(free).toStdString();
    // Kept for the comparison after the purchase. That compares text, which follows date order as
    // long as both values share one fixed-width format with the year first.
    const std::string freeEnd = (*free.value)["end_date"];
    auto twice = awaitTask(api->subscribePlan(1, 10, token));
    ASSERT_FALSE(twice);
    EXPECT_EQ(err(twice), QStringLiteral("Exception: free event plan can only be purchased once"));

    // Two polls stay pending before the payment settles, which matches the two rounds of the loop
    // further down; the third confirmation is the paid one.
    sandbox->configure({{"payment_polls", 2}, {"payment_outcome", "paid"}, {"pay_page_mode", "completed"}});
    // The three null strings stand where the next test passes currency, email and language. They
    // must leave no trace in the query, which the exact list of names below confirms.
    auto prep = awaitTask(api->prepareCheckout(9900, sandbox->baseUrl(), QString(), QString(), QString(),
                                               QStringLiteral("Premium_3PC"), QStringLiteral("Premium 1 month"), 0, email));
    ASSERT_TRUE(prep) << err(prep).toStdString();
    const auto target = sandbox->requestsTo("/api/checkout/prepare")[0]["target"].get<std::string>();
    // Takes everything after the first "?", then cuts each "name=value" part down to its name. The
    // list comparison also fixes the order of the parameters.
    const QString query = QString::fromStdString(target).section('?', 1);
    QStringList names;
    for (const auto& part : query.split('&')) names << part.section('=', 0, 0);
    EXPECT_EQ(names, (QStringList{"store", "plan_id", "product_name", "amount", "user_id", "return_url", "product",
                                  "recurring"}));
    // Spaces are sent as "+" and reserved characters as percent codes, so ":" and "/" in the
    // return address become %3A and %2F.
    EXPECT_TRUE(query.contains(QStringLiteral("product_name=Premium+1+month"))) << query.toStdString();
    // The "&" closes the match, so 9900 must go out without a decimal part; "9900.0" would fail.
    EXPECT_TRUE(query.contains(QStringLiteral("amount=9900&")));
    EXPECT_TRUE(query.contains(QStringLiteral("return_url=koruvpn%3A%2F%2Fpay%2Fresult")));
    EXPECT_TRUE(query.endsWith(QStringLiteral("recurring=0")));
    const QString uid = QString::fromStdString((*prep.value)["merchant_uid"].get<std::string>());
    ASSERT_TRUE((*prep.value)["success"].get<bool>());

    // The pay page and its end ("Payment completed" in this mode).
    const QUrl payUrl(QString::fromStdString((*prep.value)["pay_url"].get<std::string>()));
    auto page = awaitTask(api->_httpRequestString({}, "GET", payUrl));
    ASSERT_TRUE(page) << err(page).toStdString();
    EXPECT_TRUE(page.value->contains(QStringLiteral("<button id=\"pay\"")));
    auto done = awaitTask(api->_httpRequestString({}, "POST", QUrl(payUrl.toString() + "/submit"), QString()));
    ASSERT_TRUE(done) << err(done).toStdString();
    EXPECT_TRUE(done.value->contains(QStringLiteral("Payment completed")));

    // A pending payment is a successful call with the status "PENDING", so a caller polls on the
    // status and not on errors.
    for (int i = 0; i < 2; ++i) {
        auto pending = awaitTask(api->confirmSubscription(3, uid, 11, token));
        ASSERT_TRUE(pending) << err(pending).toStdString();
        EXPECT_EQ((*pending.value)["status"], "PENDING");
    }
    auto paid = awaitTask(api->confirmSubscription(3, uid, 11, token));
    ASSERT_TRUE(paid) << err(paid).toStdString();
    EXPECT_TRUE((*paid.value)["paid"].get<bool>());
    EXPECT_GT((*paid.value)["end_date"].get<std::string>(), freeEnd);  // the purchase extends the subscription
    auto me = awaitTask(api->getUserInfo(token));
    // The account must show the same end date as the payment reply.
    EXPECT_EQ((*me.value)["end_date"], (*paid.value)["end_date"]);
}

TEST_F(WebApiEndpoints, CancelledPaymentAndRedirectingPayPage) {
    const QString token = login(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1"));
    // With no pending polls the first confirmation already carries the final outcome.
    sandbox->configure({{"payment_polls", 0}, {"payment_outcome", "cancelled"}, {"pay_page_mode", "redirect"}});
    auto prep = awaitTask(api->prepareCheckout(7.99, sandbox->baseUrl(), QStringLiteral("USD"), QStringLiteral("alice@koruvpn.test"),
                                               QStringLiteral("en"), QStringLiteral("Premium Auto_1PC"),
                                               QStringLiteral("Premium monthly subscription"), 1, "alice@koruvpn.test"));
    ASSERT_TRUE(prep) << err(prep).toStdString();
    const auto target = QString::fromStdString(sandbox->requestsTo("/api/checkout/prepare")[0]["target"].get<std::string>());
    EXPECT_TRUE(target.contains(QStringLiteral("amount=7.99&")));
    // The optional parameters follow "recurring" in this order, and "@" is encoded as %40.
    EXPECT_TRUE(target.endsWith(QStringLiteral("recurring=1&email=alice%40koruvpn.test&lang=en&currency=USD")))
        << target.toStdString();
    const QString uid = QString::fromStdString((*prep.value)["merchant_uid"].get<std::string>());

    // Built by hand and sent through the client from the factory, because the test needs the
    // status and the headers, while the string call used in the checkout test yields the body
    // text.
    HttpRequest submit;
    submit.method = "POST";
    submit.url = QUrl(QString::fromStdString((*prep.value)["pay_url"].get<std::string>()) + "/submit");
    submit.body = QByteArray();
    auto client = factory->create(std::chrono::seconds(8), std::chrono::seconds(3));
    auto redirect = awaitTask(client->send(submit));
    ASSERT_TRUE(redirect) << err(redirect).toStdString();
    // The redirect comes back as it is and is not followed; its target has the app's own scheme,
    // which HTTP cannot fetch.
    EXPECT_EQ(redirect.value->status, 302);
    // HTTP header names ignore case, so the lookup does too.
    QByteArray location;
    for (const auto& [k, v] : redirect.value->headers)
        if (k.compare("Location", Qt::CaseInsensitive) == 0) location = v;
    EXPECT_TRUE(location.startsWith("koruvpn://pay/result")) << location.toStdString();

    auto cancelled = awaitTask(api->confirmSubscription(1, uid, 12, token));
    ASSERT_TRUE(cancelled) << err(cancelled).toStdString();
    // A cancelled payment is a successful call with its own status, while an unknown payment id
    // below is an error.
    EXPECT_EQ((*cancelled.value)["status"], "Cancelled");
    auto unknown = awaitTask(api->confirmSubscription(1, QStringLiteral("koru_nope"), 12, token));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(err(unknown), QStringLiteral("Exception: Payment not found"));
}

TEST_F(WebApiEndpoints, InquiriesWithReplies) {
    const QString token = login(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1"));
    auto before = awaitTask(api->getInquiryList(token));
    ASSERT_TRUE(before) << err(before).toStdString();
    // The account already has inquiries, so the test counts from this number instead of assuming
    // an empty list.
    const size_t n = before.value->size();
    ASSERT_GE(n, 1u);
    EXPECT_EQ((*before.value)[0]["status"], "answered");

    auto sent = awaitTask(api->submitInquiry(token, QStringLiteral("It does not connect."), QStringLiteral("Help")));
    ASSERT_TRUE(sent) << err(sent).toStdString();
    const int id = (*sent.value)["id"];
    // Plays the support side: the sandbox attaches an answer to the inquiry just sent, found by
    // its id.
    sandbox->control("POST", "/_control/inquiry-reply", {{"id", id}, {"answer", "Try the TCP option."}});
    auto after = awaitTask(api->getInquiryList(token));
    ASSERT_TRUE(after);
    ASSERT_EQ(after.value->size(), n + 1);
    // The new inquiry is expected at the end of the list, now carrying the answer.
    EXPECT_EQ(after.value->back()["answer"], "Try the TCP option.");

    auto empty = awaitTask(api->submitInquiry(token, QString(), QStringLiteral("Help")));
    ASSERT_FALSE(empty);
    EXPECT_EQ(err(empty), QStringLiteral("Exception: field required"));

    // Null under both keys reads as an empty list and not as a failure.
    sandbox->inject({{"path", "/api/support/inquiries"}, {"body", R"({"inquiries":null,"data":null})"}});
    auto nulls = awaitTask(api->getInquiryList(token));
    ASSERT_TRUE(nulls);
    EXPECT_TRUE(nulls.value->empty());
}

TEST_F(WebApiEndpoints, ConnectInfoAndTheSplitTunnelList) {
    const QString token = login(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1"));
    auto cfg = awaitTask(api->getServerConnectInfo(token, QStringLiteral("jp-tokyo-1")));
    ASSERT_TRUE(cfg) << err(cfg).toStdString();
    EXPECT_EQ(cfg.value->serverId(), QStringLiteral("jp-tokyo-1"));
    EXPECT_EQ(cfg.value->keepalive(), 15);
    EXPECT_EQ(cfg.value->clientPrivateKey().size(), 44);  // base64 of 32 bytes
    // Fetching a configuration must leave no private key in any log line since SetUp.
    for (const auto& line : log) EXPECT_FALSE(line.contains(cfg.value->clientPrivateKey()));

    auto list = awaitTask(api->_httpRequestString({}, "GET", QUrl(api->apiUrl("/static/china_ip_list.txt"))));
    ASSERT_TRUE(list);
    // Empty parts are skipped, so a line break at the end of the file does not count as a fourth
    // entry.
    EXPECT_EQ(list.value->split('\n', Qt::SkipEmptyParts).size(), 3);
}
