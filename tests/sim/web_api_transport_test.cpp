/*
 * Drives WebApiService through a fake HTTP client in virtual time and checks the requests sent,
 * their spacing, the client resets and the exact log text. A test first scripts the replies,
 * either queued by path or from one handler, then runs the call to its end and compares its
 * outcome with what the fake recorded. The scheduler, the fake, the log and the service belong to
 * the fixture, so each test starts with new ones, while a test that loops over cases shares them
 * and must clear what it counts.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/models/region_names.h"
#include "app/services/web_api_service.h"
#include "tests/support/fakes.h"

using namespace std::chrono_literals;
using Json = WebApiService::Json;

namespace {

// Once done is true, either value or error is set. value stays empty when the call threw, so a
// test checks error before it dereferences value.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QString errorText() const { return WebApiService::errorText(error); }
};

class WebApiSim : public ::testing::Test {
protected:
    static ClientSettings loopback() {
        ClientSettings s;
        // The host and port reappear in the expected request lines of the log, so a change here
        // must be made there as well.
        s.apiHost = QStringLiteral("127.0.0.1:18443");
        return s;
    }

    // Declaration order matters: http is built on sched, and api on both, with a logger that
    // writes to log. Members are destroyed in reverse, so api goes first while everything it was
    // given still exists.
    async::VirtualScheduler sched;
    FakeHttpClientFactory http{sched};
    QStringList log;
    WebApiService api{sched, http, loopback(), [this](const QString& m) { log << m; }};

    // Runs the call to its end in virtual time.
    template <typename F>
    auto drive(F call) {
        using T = typename decltype(call())::value_type;
        // Shared with the coroutine, so that a call that has not ended when drive() gives up does
        // not write into a dead stack frame.
        auto out = std::make_shared<Outcome<T>>();
        auto task = async::run([out, call]() -> async::Task<> {
            // The exception is caught here and kept, so a failing call becomes data that the test
            // can inspect.
            try {
                out->value = co_await call();
            } catch (...) {
                out->error = std::current_exception();
            }
            out->done = true;
        });
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // If the call is not done within 300 virtual seconds, the test is marked failed and the
        // outcome comes back with neither value nor error.
        EXPECT_TRUE(sched.advanceUntil([&] { return out->done; }, 300s, 1ms));
        return *out;
    }

    // Takes the reply time out of the measurement: with a delay of zero, the gap between two sends
    // is the retry pause alone.
    static FakeHttpReply immediate(FakeHttpReply r) {
        r.delay = 0ms;
        return r;
    }

    int countLog(const QString& line) const { return int(log.count(line)); }
};

// The id and the first part of the host share %1, so the first arg() fills both places and the
// second one fills the rank.
const char* kServer = R"({"id":"%1","host":"%1.test","port":51820,"region":"Korea","bestRank":%2})";

// Ids count from 0 and ranks from 1: servers(2) holds s0 with rank 1 and s1 with rank 2. For n = 0
// the result is the valid empty list [].
QByteArray servers(int n) {
    QByteArray out = "[";
    for (int i = 0; i < n; ++i) {
        if (i) out += ',';
        out += QString::fromLatin1(kServer).arg(QStringLiteral("s%1").arg(i)).arg(i + 1).toUtf8();
    }
    return out + "]";
}

}  // namespace

TEST_F(WebApiSim, ListGetRetriesTwiceAfterResetsWithGrowingPauses) {
    http.queue("/api/service/servers", immediate(FakeHttpReply::connectionReset()));
    http.queue("/api/service/servers", immediate(FakeHttpReply::connectionReset()));
    // The third reply succeeds, so the call must use up exactly the three queued replies to return
    // a list.
    http.queue("/api/service/servers", immediate(FakeHttpReply::json(servers(2))));

    auto r = drive([&] { return api.getServerList(QStringLiteral("tok")); });
    ASSERT_FALSE(r.error) << r.errorText().toStdString();
    EXPECT_EQ(r.value->size(), 2);

    const auto sent = http.sentTo("/api/service/servers");
    ASSERT_EQ(sent.size(), 3u);
    // The pause grows by 300 ms per failed attempt: 300 ms after the first and 600 ms after the
    // second.
    EXPECT_EQ(sent[1]->at - sent[0]->at, 300ms);
    EXPECT_EQ(sent[2]->at - sent[1]->at, 600ms);
    // Each retry goes out on the fresh client of the reset before it.
    EXPECT_EQ(sent[0]->client, 0);
    EXPECT_EQ(sent[1]->client, 1);
    EXPECT_EQ(sent[2]->client, 2);
    // One client at the start plus one for each of the two resets makes three; the two that were
    // reset are closed and the last stays open.
    EXPECT_EQ(http.clientsCreated, 3);
    EXPECT_EQ(http.clientsClosed, 2);
    EXPECT_EQ(countLog(QStringLiteral("🔄 HTTP client reset (socket pool cleared)")), 2);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "   ⚠️ HTTP GET attempt 1 failed: SocketException: Connection reset by peer. Retrying...")));
    EXPECT_TRUE(log.contains(QStringLiteral(
        "   ⚠️ HTTP GET attempt 2 failed: SocketException: Connection reset by peer. Retrying...")));
    // A list that arrives on a retry counts as success, so the fallback route must stay untouched.
    EXPECT_TRUE(http.sentTo("/api/service/server-connect-info").empty());
    // The GET carries the token and no body.
    EXPECT_FALSE(sent[0]->request.body.has_value());
    EXPECT_TRUE(sent[0]->request.headers.contains(qMakePair(QByteArray("Authorization"), QByteArray("Bearer tok"))));
}

TEST_F(WebApiSim, PostWithTwoAttemptsTimesOutAfterTheSecond) {
    // A handler, unlike a queue, answers however many requests come, so the number of attempts is
    // set by the service and not by the script.
    http.handler = [](const HttpRequest&) {
        FakeHttpReply r;
        r.hang = true;
        return r;
    };
    const auto start = sched.now();
    auto r = drive([&] {
        return api._apiFetchHttp(Json{{"a", 1}}, QStringLiteral("/api/anything"), QString(), 2, 5s);
    });
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.errorText().contains(QStringLiteral("timeout"))) << r.errorText().toStdString();
    EXPECT_EQ(http.sent.size(), 2u);
    // Two time limits with one pause between them, 10.3 s in all. A pause after the last attempt
    // would make the sum larger.
    EXPECT_EQ(sched.now() - start, 5s + 300ms + 5s);
    // Two closed clients for two attempts means that the last failure resets the client too,
    // although no retry follows it.
    EXPECT_EQ(http.clientsClosed, 2);  // a time-out is a socket-class failure
    EXPECT_EQ(countLog(QStringLiteral("   ⚠️ HTTP attempt 1 failed: %1. Retrying...").arg(r.errorText())), 1);
    // No token: no Authorization header; the JSON body goes out with its type and length.
    const auto& h = http.sent[0].request.headers;
    EXPECT_FALSE(std::any_of(h.begin(), h.end(), [](const auto& p) { return p.first == "Authorization"; }));
    EXPECT_TRUE(h.contains(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=UTF-8"))));
    // The body is {"a":1} in compact form, which is 7 bytes; added spaces would change the length.
    EXPECT_TRUE(h.contains(qMakePair(QByteArray("Content-Length"), QByteArray("7"))));
}

TEST_F(WebApiSim, LoginThatNeverAnswersMakesTwoAttemptsWithOnePause) {
    http.handler = [](const HttpRequest&) {
        FakeHttpReply r;
        r.hang = true;
        return r;
    };
    auto r = drive([&] { return api.directLogin(QStringLiteral("a@b.test"), QStringLiteral("s3cret-pw")); });
    ASSERT_TRUE(r.error);
    const auto sent = http.sentTo("/api/auth/mlogin");
    ASSERT_EQ(sent.size(), 2u);
    // No response head: each attempt ends at the 8-s head limit, then one 300-ms pause.
    EXPECT_EQ(sent[1]->at - sent[0]->at, 8s + 300ms);
    // The failure is logged once for the whole login, not once per attempt.
    EXPECT_EQ(log.count(QStringLiteral("✗ [API] Login failed: ") + r.errorText()), 1);
    EXPECT_EQ(log.first(), QStringLiteral("🌐 [API] POST https://127.0.0.1:18443/api/auth/mlogin (user_id: a@b.test)"));
    // The user id may appear in the log, but the password must not, in the request line or in the
    // failure lines.
    for (const auto& line : log) EXPECT_FALSE(line.contains(QStringLiteral("s3cret-pw"))) << line.toStdString();
}

TEST_F(WebApiSim, ErrorsThatAreNotTransientAreNotRetried) {
    http.queue("/api/auth/refresh", FakeHttpReply::json(R"({"detail":"Refresh token expired"})", 401));
    auto r = drive([&] { return api.refreshAuthToken(QStringLiteral("rt")); });
    ASSERT_TRUE(r.error);
    // The text comes from the "detail" member of the error body, behind the prefix "Exception: ".
    EXPECT_EQ(r.errorText(), QStringLiteral("Exception: Refresh token expired"));
    EXPECT_EQ(http.sent.size(), 1u);
    // An HTTP error status does not reset the client, so the first one is still in use.
    EXPECT_EQ(http.clientsCreated, 1);

    // A wrong JSON type where an object is needed is not retried either.
    http.queue("/api/auth/refresh", FakeHttpReply::json("[1,2]"));
    auto t = drive([&] { return api.refreshAuthToken(QStringLiteral("rt")); });
    ASSERT_TRUE(t.error);
    EXPECT_TRUE(t.errorText().startsWith(QStringLiteral("TypeError"))) << t.errorText().toStdString();
    // http.sent still holds the request of the first call, so 2 means that this call sent only
    // one.
    EXPECT_EQ(http.sent.size(), 2u);
}

TEST_F(WebApiSim, CdnPostLogsItsRetriesAndItsFailure) {
    // Three refusals, one for each attempt, so that the call fails for good and its last log line
    // can be checked.
    for (int i = 0; i < 3; ++i)
        http.queue("/api/auth/signup-code",
                   immediate(FakeHttpReply::fail(HttpError::Kind::socket, "SocketException: Connection refused")));
    auto r = drive([&] { return api.signupSendCode(QStringLiteral("new@b.test")); });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(http.sentTo("/api/auth/signup-code").size(), 3u);
    // This route words its retry line differently from the GET and POST ones above: two spaces
    // after the sign and no "HTTP". The match is on the whole line.
    EXPECT_TRUE(log.contains(QStringLiteral("   ⚠️  attempt 2 failed: SocketException: Connection refused. Retrying...")));
    EXPECT_EQ(log.last(), QStringLiteral("✗ [Korunet API] /api/auth/signup-code failed: SocketException: Connection refused"));
    // No authorization on the sign-up calls.
    for (const auto* s : http.sentTo("/api/auth/signup-code"))
        for (const auto& h : s->request.headers) EXPECT_NE(h.first, QByteArray("Authorization"));
}

TEST_F(WebApiSim, ResetAbortsEveryRequestOnTheOldClient) {
    http.handler = [](const HttpRequest&) {
        FakeHttpReply r;
        r.hang = true;
        return r;
    };
    // drive() cannot be used here: it waits for the end of the call, and this request has to be
    // still open when the client is reset.
    auto pending = std::make_shared<Outcome<QString>>();
    auto task = async::run([&, pending]() -> async::Task<> {
        try {
            pending->value = co_await api._httpRequestString({}, "GET", QUrl(api.apiUrl("/api/auth/me")));
        } catch (...) {
            pending->error = std::current_exception();
        }
        pending->done = true;
    });
    // Long enough to get the request out, and short enough that it is still waiting when the reset
    // comes.
    sched.advance(1s);
    ASSERT_FALSE(pending->done);
    api.resetHttpClient();
    // Lets the aborted coroutine resume and store its error before the checks read it.
    sched.runUntilIdle();
    ASSERT_TRUE(pending->done);
    // The abort must fall into the socket class, the same class as the time-outs and connection
    // resets that the tests above see retried.
    EXPECT_TRUE(WebApiService::_isSocketError(pending->error));
    EXPECT_EQ(http.clientsClosed, 1);
    EXPECT_EQ(log.last(), QStringLiteral("🔄 HTTP client reset (socket pool cleared)"));
}

// ---- The server catalogue ---------------------------------------------------------

TEST_F(WebApiSim, FlatServerListLogsThreeEntriesAndTheRest) {
    http.queue("/api/service/servers", FakeHttpReply::json(servers(5)));
    auto r = drive([&] { return api.getServerList(QStringLiteral("tok")); });
    ASSERT_FALSE(r.error) << r.errorText().toStdString();
    ASSERT_EQ(r.value->size(), 5);
    EXPECT_TRUE(log.contains(QStringLiteral("✓ [API] Server list: 5 servers (flat array)")));
    EXPECT_TRUE(log.contains(QStringLiteral("   → s0 Korea s0.test rank=1 v6=N")));
    EXPECT_TRUE(log.contains(QStringLiteral("   → s2 Korea s2.test rank=3 v6=N")));
    EXPECT_FALSE(log.contains(QStringLiteral("   → s3 Korea s3.test rank=4 v6=N")));
    // Five servers less the three listed leaves 2, and the fourth entry, s3, must not have a line
    // of its own.
    EXPECT_TRUE(log.contains(QStringLiteral("   ... and 2 more")));
    // The expected text is built with logText() itself, so this checks that the whole response is
    // logged, not how logText() formats it.
    EXPECT_TRUE(log.contains(QStringLiteral("   Response (HTTP): ") + WebApiService::logText(Json::parse(servers(5)))));
}

TEST_F(WebApiSim, ServerListFallbacks) {
    struct Case {
        const char* name;
        QByteArray primary;
        int primaryStatus;
        QByteArray fallback;
        QStringList expectedIds;
        QString expectedLine;  // a line the log must hold
        // Decides both whether a fallback reply is queued and whether exactly one or no fallback
        // request is expected.
        bool fallbackUsed;
    };
    const QByteArray fallbackBody = R"({"servers":[{"id":"fb1","host":"fb1.test"}]})";
    // An answer that cannot be read as a list leads to the fallback: null, true, an error status,
    // broken JSON, or a flat list with one bad entry. In the broken JSON, byte 29 is the closing
    // bracket after the trailing comma, counted from 1. A map is more forgiving: in the region map
    // "junk" and the text under "jp" are skipped, which leaves k1 and k2. An empty "vpn_list" is a
    // valid answer of 0 servers, so k1 in the region map beside it is not used.
    const Case cases[] = {
        {"null body", "null", 200, fallbackBody, {"fb1"}, "⚠️ [API] Unexpected response type: null", true},
        {"flat list with a bad entry", R"([{"id":"a","host":"a.test"}, 7])", 200, fallbackBody, {"fb1"},
         "✗ [API] GET /api/service/servers failed: TypeError: a server entry must be an object, got number", true},
        {"list that is not JSON", R"([{"id":"a","host":"a.test"},])", 200, fallbackBody, {"fb1"},
         "✗ [API] GET /api/service/servers failed: FormatException: the response is not valid JSON (at byte 29)", true},
        {"HTTP error", R"({"detail":"maintenance"})", 503, fallbackBody, {"fb1"},
         "✗ [API] GET /api/service/servers failed: Exception: maintenance", true},
        {"region map with a non-list member",
         R"({"serversByRegion":{"kr":[{"id":"k1","host":"k1.test"},"junk",{"id":"k2","host":"k2.test","region":"Seoul"}],"jp":"soon"}})",
         200, "", {"k1", "k2"}, "✓ [API] Extracted 2 servers from map", false},
        {"empty named list wins over a region map", R"({"vpn_list":[],"serversByRegion":{"kr":[{"id":"k1"}]}})", 200, "",
         {}, "✓ [API] Extracted 0 servers from map", false},
        {"fallback with an empty answer", "true", 200, "{}", {}, "✓ [API] Fallback server list: 0 servers", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one service and one fake, so leftover replies, requests and log lines
        // would otherwise count for the next case.
        http.queued.clear();
        http.sent.clear();
        log.clear();
        http.queue("/api/service/servers", FakeHttpReply::json(c.primary, c.primaryStatus));
        if (c.fallbackUsed) http.queue("/api/service/server-connect-info", FakeHttpReply::json(c.fallback));
        auto r = drive([&] { return api.getServerList(QStringLiteral("tok")); });
        // A failed first route is visible only in the log; the caller gets the fallback list and
        // no error.
        ASSERT_FALSE(r.error) << r.errorText().toStdString();
        QStringList ids;
        for (const auto& s : *r.value) ids << s.id;
        EXPECT_EQ(ids, c.expectedIds);
        EXPECT_TRUE(log.contains(c.expectedLine)) << log.join('\n').toStdString();
        EXPECT_EQ(http.sentTo("/api/service/server-connect-info").size(), c.fallbackUsed ? 1u : 0u);
        if (QString(c.name).startsWith("region map")) {
            // k1 has no region of its own and takes the name that belongs to its map key "kr".
            EXPECT_EQ(r.value->at(0).region, QStringLiteral("Korea"));
            EXPECT_EQ(r.value->at(1).region, QStringLiteral("Seoul"));  // its own region stays
        }
        if (c.fallbackUsed) {
            EXPECT_TRUE(log.contains(
                QStringLiteral("🌐 [API] POST https://127.0.0.1:18443/api/service/server-connect-info (fallback)")));
            // The fallback is the empty-body POST with the token.
            EXPECT_EQ(http.sentTo("/api/service/server-connect-info")[0]->request.body, QByteArray("{}"));
        }
    }
}

TEST_F(WebApiSim, ServerListFailsOnlyWhenBothRoutesFail) {
    // The reset is the reply on every path, so both routes run through their three attempts, six
    // requests in all.
    http.handler = [](const HttpRequest&) { return immediate(FakeHttpReply::connectionReset()); };
    auto r = drive([&] { return api.getServerList(QStringLiteral("tok")); });
    ASSERT_TRUE(r.error);
    EXPECT_EQ(http.sentTo("/api/service/servers").size(), 3u);
    EXPECT_EQ(http.sentTo("/api/service/server-connect-info").size(), 3u);
    EXPECT_EQ(log.last(),
              QStringLiteral("✗ [API] Fallback server list failed: SocketException: Connection reset by peer"));
}

// ---- Connection information ---------------------------------------------------------

TEST_F(WebApiSim, ConnectInfoMergesTheServerPart) {
    // A fragment without outer braces, so that a row can put it beside its own "server" member.
    // Its key and port are the values that the server part may override.
    const QByteArray config =
        R"("wg_config":{"peer_private_key":"cHJpdmF0ZQ==","server_public_key":"cfgkey","address":"10.7.0.2/32","port":51999,"persistent_keepalive":25})";
    struct Case {
        const char* name;
        QByteArray body;
        QString serverHost, serverIp, domain, serverId, publicKey, ipv6;
        int wgPort, tcpPort;
    };
    // The first row's empty domain gives way to the server IP as host, and its text port "51821"
    // is read as a number that beats 51999. The second has a domain, which becomes the host, and
    // its own server key replaces cfgkey; without a "wg_port" the config's 51999 stays. The third
    // has its config at the top level and no ports, so the defaults 51820 and 443 apply.
    const Case cases[] = {
        {"empty domain, text port", "{" + config + R"(,"server":{"id":"kr-1","domain":"","server_ip":"10.9.0.1","wg_port":"51821"}})",
         "10.9.0.1", "10.9.0.1", "", "kr-1", "cfgkey", "", 51821, 443},
        {"domain preferred", "{" + config + R"(,"server":{"server_id":"kr-2","domain":"kr2.test","server_ip":"10.9.0.2","tcp_port":8443,"server_public_key":"srvkey","ipv6_address":"fd00::2"}})",
         "kr2.test", "10.9.0.2", "kr2.test", "kr-2", "srvkey", "fd00::2", 51999, 8443},
        {"no server part, no ports",
         R"({"peer_private_key":"cHJpdmF0ZQ==","server_public_key":"k","address":"10.7.0.3/32","host":"h.test"})", "h.test",
         "h.test", "", "", "k", "", 51820, 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        http.queue("/api/service/server-connect-info", FakeHttpReply::json(c.body));
        auto r = drive([&] { return api.getServerConnectInfo(QStringLiteral("tok"), QStringLiteral("kr-1")); });
        ASSERT_FALSE(r.error) << r.errorText().toStdString();
        const VpnConfig& cfg = *r.value;
        EXPECT_EQ(cfg.serverHost(), c.serverHost);
        EXPECT_EQ(cfg.serverIp(), c.serverIp);
        EXPECT_EQ(cfg.serverDomain(), c.domain);
        EXPECT_EQ(cfg.serverId(), c.serverId);
        EXPECT_EQ(cfg.serverPublicKey(), c.publicKey);
        EXPECT_EQ(cfg.serverIpv6(), c.ipv6);
        EXPECT_EQ(cfg.serverPort(), c.wgPort);
        EXPECT_EQ(cfg.tcpPort(), c.tcpPort);
        // Two rows send a keepalive of 25 and the third sends none, yet the result is 15 each
        // time: the value in the answer is not used.
        EXPECT_EQ(cfg.keepalive(), 15);
        // The private key of the answer never reaches the log.
        for (const auto& line : log) EXPECT_FALSE(line.contains(QStringLiteral("cHJpdmF0ZQ=="))) << line.toStdString();
    }
    // The requests pile up over the loop, so index 0 is the first case; all cases make the same
    // call.
    EXPECT_EQ(http.sentTo("/api/service/server-connect-info")[0]->request.body, QByteArray(R"({"server_id":"kr-1"})"));
}

TEST_F(WebApiSim, ConnectInfoRefusesAServerPartThatIsNotAnObject) {
    http.queue("/api/service/server-connect-info",
               FakeHttpReply::json(R"({"server":"kr-1","client_private_key":"a","server_public_key":"b"})"));
    auto r = drive([&] { return api.getServerConnectInfo(QStringLiteral("tok")); });
    ASSERT_TRUE(r.error);
    // The message must name the offending member in quotes, so a general parse error would not
    // pass.
    EXPECT_TRUE(r.errorText().contains(QStringLiteral("\"server\""))) << r.errorText().toStdString();
    // The answer did arrive, so a wrong shape is not a reason to send the request again.
    EXPECT_EQ(http.sent.size(), 1u);
}
