// One call, one exchange: against a TLS server of the test's own that drops
// connections on cue and keeps every request it read, byte for byte.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

#include "app/platform/qt_http_client.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/exchange_server.h"
#include "tests/support/fake_platform.h"
#include "tests/support/sandbox_service.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = WebApiService::Json;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

namespace {

// Runs a nested event loop for about that many milliseconds, so that Qt sockets and timers on this
// thread keep working while the test waits; a blocking sleep would hold their events back.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Polls in 5 ms slices, so pred must be cheap and repeatable. The limit adds up requested slices,
// not elapsed time, so a busy loop can stretch the wait beyond ms.
template <typename Pred>
bool spinUntil(Pred pred, int ms = 5000) {
    for (int waited = 0; waited < ms && !pred(); waited += 5) spin(5);
    // Asks once more after the loop, so a condition that came true during the last slice still
    // counts.
    return pred();
}

// Each test gets a fresh server, client factory, settings and log, while the certificates are
// shared by the whole suite. Members are initialised in declaration order, which matters here: the
// factory takes the scheduler declared above it.
class HttpExchange : public ::testing::Test {
protected:
    // Must run before a fixture object exists, because the initialisers of server and factory read
    // pki; gtest calls it once, ahead of the first test.
    static void SetUpTestSuite() { pki = new Pki({"IP:127.0.0.1"}); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    void SetUp() override {
        // All three hosts point at the one test server, so sign-in, checkout and web calls all
        // land in the same server.seen.
        settings.apiHost = settings.paymentHost = settings.accountWebHost = server.host();
        api = std::make_unique<WebApiService>(scheduler, factory, settings, [this](const QString& m) { log << m; });
    }

    template <typename T>
    static QString err(const AwaitOutcome<T>& r) {
        // Success gives an empty string, so a check that the text starts with some exception name
        // also fails when the call unexpectedly succeeds.
        return r ? QString() : WebApiService::errorText(r.error);
    }
    // Counts whole lines equal to the argument, not lines containing it; for partial matches the
    // tests use log.filter.
    qsizetype logged(const QString& line) const { return log.count(line); }

    static inline Pki* pki = nullptr;
    async::QtScheduler scheduler;
    ExchangeServer server{pki};
    QtHttpClientFactory factory{scheduler, QList<QSslCertificate>{pki->ca}};
    ClientSettings settings = ClientSettings::builtInDefaults();
    std::unique_ptr<WebApiService> api;
    QStringList log;
};

using Drop = ExchangeServer::Drop;
// Compared as a full log line, so any change to the client's wording, emoji included, makes the
// counts below wrong.
const QString kReset = QStringLiteral("🔄 HTTP client reset (socket pool cleared)");

struct DropCase {
    const char* name;
    Drop how;
    // Only the start of the expected error. For a reset just the exception name is fixed, and the
    // rest of the text is left open.
    const char* errorStart;
};
const DropCase kDrops[] = {
    {"closed after the request", Drop::afterRequest,
     "SocketException: Connection closed by the server before any answer"},
    {"reset after the request", Drop::resetAfterRequest, "SocketException: "},
    {"closed in the middle of the body", Drop::midBody,
     "SocketException: Connection closed by the server in the middle of the body"},
};

}  // namespace

TEST_F(HttpExchange, SignInMakesAtMostTwoAttemptsWhateverTheConnectionDoes) {
    for (const auto& c : kDrops) {
        SCOPED_TRACE(c.name);
        server.seen.clear();
        log.clear();
        // Four drops are more than the two attempts allowed, so a wrongly added third attempt
        // would be dropped and counted too, not answered.
        server.drop("/api/auth/mlogin", c.how, 4);
        auto r = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")));
        ASSERT_FALSE(r);
        const QString error = err(r);
        EXPECT_TRUE(error.startsWith(QLatin1String(c.errorStart))) << error.toStdString();

        const auto sent = server.to("/api/auth/mlogin");
        ASSERT_EQ(sent.size(), 2u);
        // The loop's own pause (300 ms, less a coarse timer's slack), nothing sooner.
        EXPECT_GE(sent[1].at - sent[0].at, 250ms);
        // The line for attempt 1 is built from the final error, so both attempts have to fail with
        // the same text.
        EXPECT_EQ(logged(QStringLiteral("   ⚠️ HTTP attempt 1 failed: %1. Retrying...").arg(error)), 1);
        // One reset per failed attempt, the last included, although only the first failure
        // announces a retry.
        EXPECT_EQ(logged(kReset), 2);
        EXPECT_EQ(log.last(), QStringLiteral("✗ [API] Login failed: ") + error);
        // The password travels in the request body but must not reach the log, on failure paths
        // either.
        for (const QString& line : log) EXPECT_FALSE(line.contains(QLatin1String("alice-pass-1")));
        // Two of the four drops are still unused here and would otherwise hit the next sign-in
        // request.
        server.clearDrops();
    }
    // One drop: the second attempt gets through.
    server.seen.clear();
    server.drop("/api/auth/mlogin", Drop::afterRequest, 1);
    auto ok = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")));
    EXPECT_TRUE(ok) << err(ok).toStdString();
    EXPECT_EQ(server.to("/api/auth/mlogin").size(), 2u);
}

// Connect info gets up to three attempts with growing pauses. The table covers giving up after the
// third, and success on the third and on the second.
TEST_F(HttpExchange, ConnectInfoFollowsTheRetryScheduleExactly) {
    struct Case {
        const char* name;
        Drop how;
        int drops;
        bool succeeds;
    };
    const Case cases[] = {
        {"every attempt dropped", Drop::afterRequest, 3, false},
        {"two bodies cut off, the third arrives", Drop::midBody, 2, true},
        {"one reset", Drop::resetAfterRequest, 1, true},
    };
    const QByteArray path = "/api/service/server-connect-info";
    server.answer = [](const ExchangeServer::Seen&) {
        return ExchangeServer::Answer{200,
                                      R"({"wg_config": {"server_public_key": "c2VydmVy", "peer_private_key": "Y2xpZW50",
            "address": "10.7.0.2/32"}, "server": {"server_id": "kr-1", "server_ip": "127.0.0.1"}})"};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.seen.clear();
        log.clear();
        // Each case uses up its drops: three drops meet three attempts, and two or one are spent
        // before the attempt that succeeds. Nothing is left over for the next case.
        server.drop(path, c.how, c.drops);
        auto r = awaitTask(api->getServerConnectInfo(QStringLiteral("tok"), QStringLiteral("kr-1")));
        EXPECT_EQ(bool(r), c.succeeds) << err(r).toStdString();

        const auto sent = server.to(path);
        // A success takes one attempt more than there were drops, so one reset means 2 requests
        // and two cut bodies mean 3. A failure stops at 3.
        ASSERT_EQ(sent.size(), size_t(c.succeeds ? c.drops + 1 : 3));
        // The least pause grows with the attempt: 250 ms before the second, 500 ms before the
        // third. Only lower bounds are checked, so a slow machine does not fail the test.
        for (size_t i = 1; i < sent.size(); ++i)
            EXPECT_GE(sent[i].at - sent[i - 1].at, i * 250ms) << "before attempt " << i + 1;
        EXPECT_EQ(logged(kReset), c.drops);
        for (int i = 1; i <= std::min(c.drops, 2); ++i)
            EXPECT_EQ(log.filter(QStringLiteral("   ⚠️ HTTP attempt %1 failed: SocketException: ").arg(i)).size(),
                      1)
                << log.join('\n').toStdString();
        EXPECT_TRUE(log.filter(QStringLiteral("HTTP attempt 3")).isEmpty());
    }
}

// These calls must not be repeated by the client: after a lost connection it cannot tell whether
// the server already acted on a subscription or an inquiry.
TEST_F(HttpExchange, BillingAndSupportMakeExactlyOneExchange) {
    struct Call {
        const char* path;
        std::function<QString()> run;  // the failure's text
    };
    const QString t = QStringLiteral("tok");
    const Call calls[] = {
        {"/api/billing/plans", [&] { return err(awaitTask(api->getSubscriptionPlans(t, QStringLiteral("ko")))); }},
        {"/api/billing/subscribe", [&] { return err(awaitTask(api->subscribePlan(1, 3, t))); }},
        {"/api/billing/subscribe/confirm",
         [&] { return err(awaitTask(api->confirmSubscription(1, QStringLiteral("uid-1"), 3, t))); }},
        {"/api/checkout/prepare",
         [&] {
             return err(awaitTask(api->prepareCheckout(9.99, settings.paymentBaseUrl(), {}, {}, {}, QStringLiteral("p"),
                                                       QStringLiteral("Plan"), 0, QStringLiteral("7"))));
         }},
        {"/api/support/inquiries", [&] { return err(awaitTask(api->getInquiryList(t))); }},
        {"/api/support/inquiries",
         [&] { return err(awaitTask(api->submitInquiry(t, QStringLiteral("m"), QStringLiteral("s")))); }},
    };
    // Both ways of closing produce the common error prefix checked below; a reset promises only
    // the exception name.
    for (const auto& how : {Drop::afterRequest, Drop::midBody}) {
        for (const auto& c : calls) {
            SCOPED_TRACE(c.path);
            server.seen.clear();
            log.clear();
            // Three drops are armed though one is expected to be used, so a retry would fail as
            // well and show up as a second request.
            server.drop(c.path, how, 3);
            const QString error = c.run();
            EXPECT_TRUE(error.startsWith(QLatin1String("SocketException: Connection closed by the server")))
                << error.toStdString();
            // Counts requests to every path, so a follow-up call to some other endpoint would fail
            // the test too.
            EXPECT_EQ(server.seen.size(), 1u);
            EXPECT_EQ(logged(kReset), 0);
            server.clearDrops();
        }
    }
}

TEST_F(HttpExchange, EveryRequestCarriesExactlyTheContractsHeaders) {
    // Gives each endpoint a reply of a fitting shape: plain text for the address list, arrays for
    // the list calls, an object for the rest. The inquiries path serves both, so the method
    // decides there.
    server.answer = [](const ExchangeServer::Seen& r) -> ExchangeServer::Answer {
        if (r.path == "/static/china_ip_list.txt") return {200, "1.0.1.0/24\n", "text/plain"};
        if (r.path == "/api/service/servers" || r.path == "/api/billing/plans" ||
            (r.path == "/api/support/inquiries" && r.method == "GET"))
            return {200, "[]"};
        if (r.path == "/api/auth/refresh") return {200, R"({"access_token":"a2","refresh_token":"r2"})"};
        return {200, R"({"success":true,"verified":true})"};
    };
    const QString t = QStringLiteral("tok");
    using H = std::vector<std::pair<std::string, std::string>>;
    const H json{{"accept", "application/json"}};
    const H auth{{"authorization", "Bearer tok"}};
    // Content-Length is the byte length of the expected text: {"refresh_token":"r1"} gives 22. The
    // text has to match what the client serialises exactly, key order and spacing included.
    auto body = [](const char* text) {
        return H{{"content-type", "application/json; charset=UTF-8"}, {"content-length", std::to_string(strlen(text))}};
    };
    // Takes the first list by value, so the shared json and auth lists stay unchanged when a case
    // extends them.
    auto plus = [](H a, const H& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::function<void()> run;
        QByteArray method, target;
        H headers;  // besides Host, Connection and User-Agent
        // Cases without a body leave this out, and the server must then have read an empty one.
        const char* body = "";
    };
    const char* loginBody = R"({"user_id":"u@koruvpn.test","password":"pw"})";
    const char* emailBody = R"({"email":"u@koruvpn.test"})";
    // Argument order and wire order differ in places: subscribePlan(2, 3, t) must send plan_id 3
    // and connections 2, and submitInquiry takes the message before the subject.
    const Case cases[] = {
        {"sign-in", [&] { awaitTask(api->directLogin(QStringLiteral("u@koruvpn.test"), QStringLiteral("pw"))); },
         "POST", "/api/auth/mlogin", plus(json, body(loginBody)), loginBody},
        {"token refresh", [&] { awaitTask(api->refreshAuthToken(QStringLiteral("r1"))); }, "POST", "/api/auth/refresh",
         plus(json, body(R"({"refresh_token":"r1"})")), R"({"refresh_token":"r1"})"},
        {"account", [&] { awaitTask(api->getUserInfo(t)); }, "GET", "/api/auth/me", plus(json, auth)},
        {"account without a token", [&] { awaitTask(api->getUserInfo({})); }, "GET", "/api/auth/me", json},
        {"sign-up code", [&] { awaitTask(api->signupSendCode(QStringLiteral("u@koruvpn.test"))); }, "POST",
         "/api/auth/signup-code", plus(json, body(emailBody)), emailBody},
        {"reset code", [&] { awaitTask(api->resetPasswordSendCode(QStringLiteral("u@koruvpn.test"))); }, "POST",
         "/api/auth/reset-password/send-code", plus(json, body(emailBody)), emailBody},
        {"server list", [&] { awaitTask(api->getServerList(t)); }, "GET", "/api/service/servers", plus(json, auth)},
        {"connect info", [&] { awaitTask(api->getServerConnectInfo(t, QStringLiteral("kr-1"))); }, "POST",
         "/api/service/server-connect-info", plus(plus(json, auth), body(R"({"server_id":"kr-1"})")),
         R"({"server_id":"kr-1"})"},
        {"plans with a locale", [&] { awaitTask(api->getSubscriptionPlans(t, QStringLiteral("ko"))); }, "GET",
         "/api/billing/plans?locale=ko", plus(plus(json, auth), H{{"accept-language", "ko"}})},
        {"plans without a locale", [&] { awaitTask(api->getSubscriptionPlans(t, {})); }, "GET", "/api/billing/plans",
         plus(json, auth)},
        {"subscribe", [&] { awaitTask(api->subscribePlan(2, 3, t)); }, "POST", "/api/billing/subscribe",
         plus(plus(json, auth), body(R"({"plan_id":3,"connections":2,"payment_method":"stripe"})")),
         R"({"plan_id":3,"connections":2,"payment_method":"stripe"})"},
        {"checkout",
         [&] {
             // The query is compared in its encoded form: the space in "Two words" becomes a plus,
             // :// becomes %3A%2F%2F, and the amount 5 is written without decimals.
             awaitTask(api->prepareCheckout(5, settings.paymentBaseUrl(), {}, {}, {}, QStringLiteral("p1"),
                                            QStringLiteral("Two words"), 1, QStringLiteral("7")));
         },
         "GET",
         "/api/checkout/"
         "prepare?store=koruvpn&plan_id=p1&product_name=Two+words&amount=5&user_id=7&return_url=koruvpn%3A%2F%2Fpay%"
         "2Fresult&product=vpn&recurring=1",
         json},
        {"inquiries", [&] { awaitTask(api->getInquiryList(t)); }, "GET", "/api/support/inquiries", plus(json, auth)},
        {"new inquiry", [&] { awaitTask(api->submitInquiry(t, QStringLiteral("m"), QStringLiteral("s"))); }, "POST",
         "/api/support/inquiries", plus(plus(json, auth), body(R"({"subject":"s","message":"m"})")),
         R"({"subject":"s","message":"m"})"},
    };
    const std::string agent = QtHttpClientFactory::userAgent().toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.seen.clear();
        // The outcome is ignored; this test looks only at what was sent.
        c.run();
        ASSERT_EQ(server.seen.size(), 1u);
        const auto& r = server.seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body.toStdString(), c.body);
        H expected =
            plus(c.headers, H{{"host", server.host().toStdString()}, {"connection", "close"}, {"user-agent", agent}});
        H got;
        // Header names are case-insensitive in HTTP, so they are lowered to match the tables;
        // values keep their case.
        for (const auto& [name, value] : r.headers) got.emplace_back(name.toLower().toStdString(), value.toStdString());
        // Sorting both sides makes header order irrelevant, while a missing, extra or doubled
        // header still breaks the equality.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^KORUvpn/\d+\.\d+\.\d+ \([A-Za-z0-9._ ;-]+\)$)"))
                    .match(QString::fromStdString(agent))
                    .hasMatch())
        << agent;

    // The address-range list, fetched by the engine.
    server.seen.clear();
    FakeFacilities fakes(scheduler);
    channels::InProcessMessenger messenger(scheduler);
    Facilities facilities = fakes.facilitiesOn(scheduler, messenger.appSide());
    // The fakes stay in place for everything but HTTP and settings, so the engine's download
    // really goes to the test server.
    facilities.http = &factory;
    facilities.settings = &settings;
    VpnService engine(facilities);
    awaitTask(async::run([&]() -> async::Task<bool> {
        co_await engine.initSplitTunnel(true);
        co_return true;
    }));
    ASSERT_EQ(server.seen.size(), 1u);
    H got;
    for (const auto& [name, value] : server.seen[0].headers)
        got.emplace_back(name.toLower().toStdString(), value.toStdString());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (H{{"accept", "text/plain"},
                      {"connection", "close"},
                      {"host", server.host().toStdString()},
                      {"user-agent", agent}}));
    // The newline that ends the served list must not produce an empty second entry.
    EXPECT_EQ(fakes.prefs.getStringList(QStringLiteral("china_cidr_list")), QStringList{"1.0.1.0/24"});
}

TEST_F(HttpExchange, PlainHttpForTheInTunnelProbe) {
    ExchangeServer plain(nullptr);
    plain.answer = [](const ExchangeServer::Seen&) { return ExchangeServer::Answer{204, {}, "text/plain"}; };
    auto client = factory.create(8s, 1s);
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://%1/internal/vpn-health").arg(plain.host()));
    auto r = awaitTask(client->send(request));
    ASSERT_TRUE(r) << err(r).toStdString();
    EXPECT_EQ(r.value->status, 204);
    ASSERT_EQ(plain.seen.size(), 1u);
    EXPECT_EQ(plain.seen[0].headers.size(), 3);  // Host, Connection, User-Agent
}

TEST_F(HttpExchange, ACertificateForAnotherNameIsRefused) {
    // The factory below trusts this authority, so the issuer is no reason to refuse; what remains
    // is that the certificate names another host than the one in the URL.
    Pki elsewhere({"DNS:elsewhere.koruvpn.test"});
    ExchangeServer other(&elsewhere);
    QtHttpClientFactory trusting(scheduler, QList<QSslCertificate>{elsewhere.ca});
    auto client = trusting.create(8s, 3s);
    HttpRequest request;
    request.url = QUrl(QStringLiteral("https://%1/api/auth/me").arg(other.host()));
    auto r = awaitTask(client->send(request));
    ASSERT_FALSE(r);
    const QString text = err(r);
    EXPECT_TRUE(text.startsWith(QLatin1String("HandshakeException: "))) << text.toStdString();
    // The refusal has to come during the handshake, before any request, and with it a token, could
    // be sent.
    EXPECT_TRUE(other.seen.empty());
}

TEST_F(HttpExchange, HeaderValuesCannotAddHeaders) {
    auto client = factory.create(8s, 3s);
    HttpRequest request;
    request.url = QUrl(api->apiUrl(QStringLiteral("/api/billing/plans")));
    // Written out unchanged, the CR LF would end this header line and start a second header,
    // X-Injected.
    request.headers = {{"Accept-Language", "ko\r\nX-Injected: 1"}};
    auto r = awaitTask(client->send(request));
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r), QStringLiteral("HttpException: invalid request header Accept-Language"));
    // Gives a request sent by mistake time to arrive; without the wait the list could be empty
    // merely because it was read too early.
    spin(50);
    EXPECT_TRUE(server.seen.empty());
}

TEST_F(HttpExchange, HeadAndBodyLimitsRunOnTheClientsClock) {
    struct Case {
        const char* name;
        Drop how;
        const char* error;
        std::chrono::milliseconds opening;  // of the client's clock before the connection is up
    };
    const Case cases[] = {
        {"no head", Drop::silent, "TimeoutException: no response head within 8 s (timed out)", 0ms},
        // The head has its own 8 s after a slow opening, not what is left of one shared limit.
        {"no head after a slow opening", Drop::silent, "TimeoutException: no response head within 8 s (timed out)",
         7000ms},
        {"no body", Drop::headOnly, "TimeoutException: response body not complete within 8 s (timed out)", 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client's time limits run on this clock, which moves only when the test advances it,
        // while the sockets still need the real event loop. Eight-second limits are thus tested in
        // well under that.
        async::VirtualScheduler clock;
        QtHttpClientFactory onClock(clock, QList<QSslCertificate>{pki->ca});
        auto client = onClock.create(8s, 3s);
        server.seen.clear();
        server.drop("/slow", c.how, 1);
        HttpRequest request;
        request.url = QUrl(api->apiUrl(QStringLiteral("/slow")));
        AwaitOutcome<HttpResponse> outcome;
        bool done = false;
        // Started by hand and not through awaitTask, because the test has to move the clock while
        // the request is still pending.
        auto task = async::run([&]() -> async::Task<> {
            try {
                outcome.value = co_await client->send(request);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            done = true;
        });
        // Happens before the event loop has run, so the connection is not up yet. In the 7 s case
        // the clock reads 14.9 s at the check for "not done", which a single 8 s limit for
        // everything would fail.
        clock.advance(c.opening);
        // Wait until the server has read the request, so that the steps below measure the wait for
        // the answer and not the opening.
        ASSERT_TRUE(spinUntil([&] { return !server.seen.empty(); }));
        spin(300);  // lets the head, if any, arrive (the clock stands still meanwhile)
        // Brackets the limit: after 7.9 s the call must still be waiting, and 200 ms later, at 8.1
        // s, it must have timed out.
        clock.advance(7900ms);
        EXPECT_FALSE(done);
        clock.advance(200ms);
        clock.runUntilIdle();
        ASSERT_TRUE(done);
        EXPECT_EQ(err(outcome), QLatin1String(c.error));
    }
}
