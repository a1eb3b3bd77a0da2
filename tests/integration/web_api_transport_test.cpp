// The transport over real TLS against the sandbox service on loopback.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include "app/platform/qt_http_client.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "tests/support/sandbox_service.h"

using Json = WebApiService::Json;

namespace {

// Waits while this thread's event loop keeps turning, so that sockets, timers and queued calls of
// the client are still served. A plain thread sleep would hold up the very request a test is
// waiting for.
void spin(int ms) {
    QEventLoop loop;
    // Armed before exec() but delivered only from inside it, so quit cannot come too early, even
    // with ms = 0.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Gives each test its own scheduler, client factory and API service, all pointed at the suite's
// shared sandbox. The API's log callback appends to `log`, so a test can check what the client
// wrote as well as what the sandbox received.
class WebApiTls : public SandboxSuiteTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use
        // `sandbox` without checking it again.
        ASSERT_NE(sandbox, nullptr) << startError.toStdString();
        // The tests count recorded requests exactly, so leftovers from an earlier test would spoil
        // them.
        sandbox->clear();
        settings = sandbox->settings();
        factory = std::make_unique<QtHttpClientFactory>(scheduler, settings);
        ASSERT_TRUE(factory->caProblem().isEmpty()) << factory->caProblem().toStdString();
        api = std::make_unique<WebApiService>(scheduler, *factory, settings, [this](const QString& m) { log << m; });
    }

    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // login the caller gets an empty token and its own requests then fail as well.
    QString login() {
        auto r = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")));
        EXPECT_TRUE(r) << WebApiService::errorText(r.error).toStdString();
        return r ? QString::fromStdString((*r.value)["access_token"].get<std::string>()) : QString();
    }

    // The order of these members matters: they are destroyed in reverse, so `api` goes before the
    // factory it was built from, and the factory before the scheduler.
    async::QtScheduler scheduler;
    ClientSettings settings;
    std::unique_ptr<QtHttpClientFactory> factory;
    std::unique_ptr<WebApiService> api;
    QStringList log;
};

}  // namespace

// The caller passes two Connection headers of its own, and the service must still see exactly one,
// saying "close", while the unrelated X-Probe header arrives untouched.
TEST_F(WebApiTls, EveryRequestAsksToCloseItsConnection) {
    // The two names differ in case only. An override that compared names exactly would replace one
    // and leave the other.
    const WebApiService::Headers headers{{"Connection", "keep-alive"}, {"connection", "Upgrade"}, {"X-Probe", "1"}};
    auto r = awaitTask(api->_httpRequestString(headers, "GET", QUrl(api->apiUrl("/static/china_ip_list.txt"))));
    ASSERT_TRUE(r) << WebApiService::errorText(r.error).toStdString();
    EXPECT_TRUE(r.value->contains(QStringLiteral("203.0.113.0/24")));

    const auto seen = sandbox->requestsTo("/static/china_ip_list.txt");
    ASSERT_EQ(seen.size(), 1u);
    int connectionHeaders = 0;
    for (const auto& [name, value] : seen[0]["headers"].items()) {
        // HTTP header names ignore case, so every spelling is counted; looking up one spelling
        // could miss a duplicate.
        if (QString::fromStdString(name).compare("connection", Qt::CaseInsensitive) == 0) {
            ++connectionHeaders;
            EXPECT_EQ(value, "close");
        }
    }
    EXPECT_EQ(connectionHeaders, 1);
    EXPECT_EQ(seen[0]["headers"]["X-Probe"], "1");
}

// Collects the secrets of a login and a renewal (both access tokens, both refresh tokens, the
// password) and searches each line of the client log for each of them, then looks into the
// service's own record.
TEST_F(WebApiTls, SecretsAreMaskedInBothLogs) {
    auto login = awaitTask(api->directLogin(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")));
    ASSERT_TRUE(login) << WebApiService::errorText(login.error).toStdString();
    const std::string refresh = (*login.value)["refresh_token"];
    auto renewed = awaitTask(api->refreshAuthToken(QString::fromStdString(refresh)));
    ASSERT_TRUE(renewed) << WebApiService::errorText(renewed.error).toStdString();
    const QString newAccess = renewed.value->value("access_token");
    const QString newRefresh = renewed.value->value("refresh_token");
    EXPECT_TRUE(newAccess.startsWith("at_"));
    EXPECT_NE(newRefresh.toStdString(), refresh);  // the service rotates it

    // Shows that the request was logged and masked. Without this, the search below would also pass
    // if nothing had been logged at all.
    EXPECT_TRUE(log.contains(QStringLiteral("   Request: {\"refresh_token\":\"***\"}"))) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("   access_token: present")));
    for (const auto& line : log) {
        for (const QString& secret : {QString::fromStdString(refresh), newAccess, newRefresh,
                                      QString::fromStdString((*login.value)["access_token"].get<std::string>()),
                                      QStringLiteral("alice-pass-1")})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
    // The service's own request log masks them too.
    const auto seen = sandbox->requests().dump();
    // The search runs over the serialized record of all requests, so a secret in a header, a body
    // or any other recorded field is found.
    EXPECT_EQ(seen.find("alice-pass-1"), std::string::npos);
    EXPECT_EQ(seen.find(refresh), std::string::npos);

    // An authenticated call is logged by the service with the token masked.
    auto me = awaitTask(api->getUserInfo(newAccess));
    ASSERT_TRUE(me) << WebApiService::errorText(me.error).toStdString();
    EXPECT_EQ((*me.value)["email"], "alice@koruvpn.test");
    EXPECT_EQ(sandbox->requestsTo("/api/auth/me")[0]["headers"]["Authorization"], "Bearer ***");
}

TEST_F(WebApiTls, AServerFromAnUntrustedAuthorityIsRefused) {
    // This factory gets an empty certificate list instead of the settings. Service, scheduler and
    // address stay as in the tests that succeed, so trust is the only difference.
    QtHttpClientFactory systemOnly(scheduler, QList<QSslCertificate>{});
    WebApiService strict(scheduler, systemOnly, settings, [this](const QString& m) { log << m; });
    auto r = awaitTask(strict.getUserInfo(QStringLiteral("whatever")));
    ASSERT_FALSE(r);
    const QString text = WebApiService::errorText(r.error);
    EXPECT_TRUE(text.startsWith(QStringLiteral("HandshakeException: "))) << text.toStdString();
    // Pins the classification too: a failed handshake counts as transient.
    EXPECT_TRUE(WebApiService::_isTransientError(r.error));
    EXPECT_TRUE(sandbox->requestsTo("/api/auth/me").empty());  // nothing got through
}

TEST_F(WebApiTls, BadBodiesAreErrorsNotCrashes) {
    const QString token = login();
    struct Case {
        const char* name;
        Json injection;
        const char* expectedStart;
    };
    // The first body is 16777226 bytes, ten more than 16 MiB (16777216). The third case has status
    // 500 yet expects a FormatException: undecodable bytes are reported as such before the status
    // is turned into a server error.
    const Case cases[] = {
        {"larger than the body limit", {{"path", "/api/auth/me"}, {"oversized_bytes", 16 * 1024 * 1024 + 10}},
         "HttpException: response body larger than"},
        {"invalid UTF-8", {{"path", "/api/auth/me"}, {"invalid_utf8", true}}, "FormatException: "},
        {"invalid UTF-8 in an error", {{"path", "/api/auth/me"}, {"invalid_utf8", true}, {"status", 500}},
         "FormatException: "},
        {"not JSON", {{"path", "/api/auth/me"}, {"body", "{\"user\": "}}, "FormatException: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An injection without a "count" serves one request. That is why the call after the loop
        // reaches the normal answer without a clear().
        sandbox->inject(c.injection);
        auto r = awaitTask(api->getUserInfo(token));
        ASSERT_FALSE(r);
        const QString text = WebApiService::errorText(r.error);
        EXPECT_TRUE(text.startsWith(QLatin1String(c.expectedStart))) << text.toStdString();
    }
    // The client is still usable afterwards.
    auto ok = awaitTask(api->getUserInfo(token));
    EXPECT_TRUE(ok) << WebApiService::errorText(ok.error).toStdString();
}

TEST_F(WebApiTls, ConnectionResetsAreRetriedOnFreshClients) {
    const QString token = login();
    // Three resets use up all three attempts. With two, the last attempt would succeed and there
    // would be no error to check.
    sandbox->inject({{"path", "/api/service/servers"}, {"reset", true}, {"count", 3}});
    auto r = awaitTask(api->_apiGetHttp(token));
    ASSERT_FALSE(r);
    const QString text = WebApiService::errorText(r.error);
    EXPECT_TRUE(text.startsWith(QStringLiteral("SocketException: Connection closed by the server"))) << text.toStdString();
    // Three attempts, each on its own connection and followed by a fresh client.
    EXPECT_EQ(sandbox->requestsTo("/api/service/servers").size(), 3u);
    EXPECT_EQ(log.count(QStringLiteral("🔄 HTTP client reset (socket pool cleared)")), 3);
    // Only attempts 1 and 2 announce a retry, as the third ends the call. `text` is the final
    // error, so these lines match only if the earlier attempts failed in the same way.
    EXPECT_TRUE(log.contains(QStringLiteral("   ⚠️ HTTP GET attempt 1 failed: %1. Retrying...").arg(text)));
    EXPECT_TRUE(log.contains(QStringLiteral("   ⚠️ HTTP GET attempt 2 failed: %1. Retrying...").arg(text)));

    sandbox->clear();
    auto ok = awaitTask(api->getServerList(token));
    ASSERT_TRUE(ok) << WebApiService::errorText(ok.error).toStdString();
    // This 3 counts servers in the catalogue, not attempts.
    EXPECT_EQ(ok.value->size(), 3);
}

TEST_F(WebApiTls, ResetAbortsARequestInFlight) {
    const QString token = login();
    sandbox->inject({{"path", "/api/auth/me"}, {"delay_ms", 4000}});
    // Shared with the coroutine, which may still write to them after a failed ASSERT has left the
    // test; plain locals would be gone by then.
    auto outcome = std::make_shared<AwaitOutcome<Json>>();
    auto done = std::make_shared<bool>(false);
    // Started by hand because awaitTask returns only once the call has ended, and here the reset
    // must come in the middle.
    auto task = async::run([this, token, outcome, done]() -> async::Task<> {
        try {
            outcome->value = co_await api->getUserInfo(token);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        *done = true;
    });
    // Time for the request to get under way; the check after it proves that it is still pending.
    spin(300);
    ASSERT_FALSE(*done);
    api->resetHttpClient();
    // Waits at most about 100 x 10 ms. With the 300 ms before, that is some 1.3 s, well short of
    // the 4 s delay, so only the abort can have ended the request.
    for (int i = 0; i < 100 && !*done; ++i) spin(10);
    ASSERT_TRUE(*done) << "the request was not aborted by the reset";
    EXPECT_FALSE(outcome->value);
    EXPECT_TRUE(WebApiService::_isSocketError(outcome->error)) << WebApiService::errorText(outcome->error).toStdString();
    // The new client works at once.
    auto again = awaitTask(api->getUserInfo(token));
    EXPECT_TRUE(again) << WebApiService::errorText(again.error).toStdString();
}

TEST_F(WebApiTls, ServerErrorsCarryTheServiceText) {
    struct Case {
        Json injection;
        QString expected;
    };
    // A JSON "detail" is shown to the user as it stands, while an HTML error page is replaced by a
    // general sentence, so no markup reaches the user.
    const Case cases[] = {
        {{{"path", "/api/auth/me"}, {"status", 503}, {"body", R"({"detail":"maintenance until 10:00"})"}},
         "Exception: maintenance until 10:00"},
        {{{"path", "/api/auth/me"}, {"status", 500}, {"body", "<html><body>Internal Server Error</body></html>"},
          {"content_type", "text/html"}},
         "Exception: Please try again later."},
    };
    for (const auto& c : cases) {
        sandbox->inject(c.injection);
        auto r = awaitTask(api->getUserInfo(QStringLiteral("t")));
        ASSERT_FALSE(r);
        EXPECT_EQ(WebApiService::errorText(r.error), c.expected);
    }
    // Both injections are used up, so here the service itself judges the token and its 401 must
    // show in the text.
    auto r = awaitTask(api->getUserInfo(QStringLiteral("not-a-token")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(WebApiService::errorText(r.error).contains(QStringLiteral("401")));
}
