/*
 * Runs the service's helpers for failed requests and for logging on fixed inputs, with no service
 * object and no network. Response bodies go in and the text for the user comes out; exceptions go
 * in as exception_ptr and come out as yes-or-no classes that decide on retrying, resetting
 * connections or ending the session. The last test feeds a JSON document through masking and
 * searches the result for leftovers. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/services/web_api_service.h"

using Json = WebApiService::Json;

namespace {

// One response body and the text a user should see for it; the name only labels a failure.
struct MsgCase {
    const char* name;
    QString body;
    QString expected;
};

}  // namespace

// A detail that is null gives way to message, but an empty list does not and is shown as []. From
// a list the first element decides: its msg if that has a value, otherwise the element itself,
// with an object printed without quotes. A body with none of the known members is shown whole. The
// technical filter then replaces markup, tracebacks and the like with the general text.
TEST(WebApiErrorMessage, PicksTheServerTextOrHidesTechnicalOnes) {
    // One character more than the longest text that is still shown: 300 characters pass unchanged,
    // 301 are replaced.
    const QString long301(301, QLatin1Char('x'));
    const MsgCase cases[] = {
        {"detail list of objects", R"({"detail":[{"loc":["body"],"msg":"field required"},{"msg":"second"}]})",
         "field required"},
        {"detail list without msg", R"({"detail":["first",2]})", "first"},
        {"detail list, first object has null msg", R"({"detail":[{"msg":null,"type":"x"}]})", "{msg: null, type: x}"},
        {"detail empty list", R"({"detail":[]})", "[]"},
        {"detail text", R"({"detail":"Invalid password"})", "Invalid password"},
        {"detail null falls to message", R"({"detail":null,"message":"Code expired"})", "Code expired"},
        {"only message", R"({"message":"Account locked"})", "Account locked"},
        {"only error, a number", R"({"error":404})", "404"},
        {"object without any known member", R"({"status":"bad"})", R"({"status":"bad"})"},
        {"JSON list body", R"(["a"])", R"(["a"])"},
        {"plain text body", "Service unavailable", "Service unavailable"},
        {"empty body", "", ""},
        {"HTML error page", "<html><body><h1>502 Bad Gateway</h1></body></html>", "Please try again later."},
        {"doctype page", "<!DOCTYPE html><p>oops</p>", "Please try again later."},
        {"detail of 301 characters", QStringLiteral(R"({"detail":"%1"})").arg(long301), "Please try again later."},
        {"detail of 300 characters", QStringLiteral(R"({"detail":"%1"})").arg(QString(300, 'y')), QString(300, 'y')},
        {"mentions 'user' in any case", R"({"detail":"KeyError: 'USER'"})", "Please try again later."},
        {"python traceback", R"({"detail":"Traceback (most recent call last): ..."})", "Please try again later."},
        {"file and line", R"({"message":"File \"app.py\", line 12"})", "Please try again later."},
        {"object repr", R"({"error":"<Foo object at 0x7f>"})", "Please try again later."},
        {"quoted request class", R"({"error":"bad 'HTTPRequest'"})", "Please try again later."},
        {"quoted response class", R"({"error":"bad 'jsonresponse'"})", "Please try again later."},
        {"null check", R"({"detail":"Null check operator used"})", "Please try again later."},
    };
    for (const auto& c : cases) EXPECT_EQ(WebApiService::_extractErrorMsg(c.body), c.expected) << c.name;
}

// Ordinary sentences must get through even when they contain a word the filter knows. The word
// user counts as technical only in quotes, as in a KeyError, so "user not found" reaches the user.
TEST(WebApiErrorMessage, TechnicalTextRules) {
    EXPECT_FALSE(WebApiService::_looksLikeTechnicalError(QStringLiteral("Wrong password")));
    EXPECT_FALSE(WebApiService::_looksLikeTechnicalError(QStringLiteral("free event plan can only be purchased once")));
    EXPECT_FALSE(WebApiService::_looksLikeTechnicalError(QStringLiteral("user not found")));  // no quotes
    // The number may follow the word after several spaces.
    EXPECT_TRUE(WebApiService::_looksLikeTechnicalError(QStringLiteral("line   7")));
    EXPECT_TRUE(WebApiService::_looksLikeTechnicalError(QStringLiteral("x is not defined")));
    EXPECT_TRUE(WebApiService::_looksLikeTechnicalError(QStringLiteral("Internal Server Error")));
    EXPECT_TRUE(WebApiService::_looksLikeTechnicalError(QStringLiteral("online 7")));  // searched anywhere
    EXPECT_FALSE(WebApiService::_looksLikeTechnicalError(QStringLiteral("deadline: 7 days")));
}

// The two answers are independent, and the table has all four combinations. For an ApiError the
// status alone does not settle them: the 503 with "host unreachable" is not transient, while the
// 502 whose text speaks of a connection reset is both.
TEST(WebApiErrorClass, TransientAndSocketRules) {
    struct Case {
        // Held as exception_ptr so that unrelated exception types fit in one table and reach the
        // classifiers in the form they take.
        std::exception_ptr error;
        bool transient;
        bool socket;
    };
    const Case cases[] = {
        {std::make_exception_ptr(HttpError(HttpError::Kind::socket, "SocketException: Connection refused")), true,
         true},
        {std::make_exception_ptr(HttpError(HttpError::Kind::timeout, "TimeoutException: no answer (timeout)")), true,
         true},
        {std::make_exception_ptr(HttpError(HttpError::Kind::tls, "HandshakeException: Handshake error in client")),
         true, true},
        // A protocol error of the client resets the pool although its text is not transient.
        {std::make_exception_ptr(HttpError(HttpError::Kind::protocol, "HttpException: bad chunk")), false, true},
        {std::make_exception_ptr(ApiError(QStringLiteral("Invalid password"), 401)), false, false},
        {std::make_exception_ptr(ApiError(QStringLiteral("upstream connection reset"), 502)), true, true},
        {std::make_exception_ptr(ApiError(QStringLiteral("host unreachable"), 503)), false, true},
        {std::make_exception_ptr(ApiTypeError("TypeError: expected a JSON object, got array")), false, false},
        {std::make_exception_ptr(ApiFormatError("FormatException: Unexpected character")), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebApiService::_isTransientError(c.error), c.transient)
            << WebApiService::errorText(c.error).toStdString();
        EXPECT_EQ(WebApiService::_isSocketError(c.error), c.socket) << WebApiService::errorText(c.error).toStdString();
    }
    // The text gets an "Exception: " prefix, and the status code 400 does not appear in it.
    EXPECT_EQ(WebApiService::errorText(std::make_exception_ptr(ApiError(QStringLiteral("Code expired"), 400))),
              QStringLiteral("Exception: Code expired"));
}

// The exception's type is looked at before its text. In an ApiError, STALE_LOGIN_TOKEN or 401 in
// the text is enough even with status 400. The same words in a transport, format or tunnel error
// mean nothing: port 40100, port 4011 and "byte 401" all contain 401 by chance, and taking them
// for a rejection would end a valid session over a network fault.
TEST(WebApiErrors, OnlyTheServicesOwnAnswerRejectsTheSession) {
    const std::pair<std::exception_ptr, bool> cases[] = {
        {std::make_exception_ptr(ApiError(QStringLiteral("Not authenticated"), 401)), true},
        {std::make_exception_ptr(ApiError(QStringLiteral("Your session has expired"), 403, true)), true},
        {std::make_exception_ptr(ApiError(QStringLiteral("STALE_LOGIN_TOKEN"), 400)), true},
        {std::make_exception_ptr(ApiError(QStringLiteral("Token rejected (401)"), 400)), true},
        {std::make_exception_ptr(ApiError(QStringLiteral("Server busy"), 503)), false},
        {std::make_exception_ptr(
             HttpError(HttpError::Kind::socket, "SocketException: Connection refused (127.0.0.1:40100)")),
         false},
        {std::make_exception_ptr(HttpError(HttpError::Kind::timeout, "TimeoutException: 10.0.0.1:4011 timed out")),
         false},
        {std::make_exception_ptr(HttpError(HttpError::Kind::protocol, "HttpException: STALE_LOGIN_TOKEN")), false},
        {std::make_exception_ptr(ApiFormatError("FormatException: the response is not valid JSON (at byte 401)")),
         false},
        {std::make_exception_ptr(async::Exception("the tunnel on port 40100 failed")), false},
    };
    for (const auto& [error, rejected] : cases) {
        SCOPED_TRACE(WebApiService::errorText(error).toStdString());
        EXPECT_EQ(WebApiService::isSessionRejected(error), rejected);
    }
}

// Masking goes by member name, in any letter case and also as part of a longer name: refreshToken,
// Password and token_hint are all hit, while server_public_key is left readable. Values are not
// searched, so the note may mention a token.
TEST(WebApiMasking, SecretsAreMaskedAtAnyDepth) {
    const Json in = Json::parse(R"({
        "access_token": "at-123", "refreshToken": "rt-456", "user": {"email": "a@b.c", "Password": "pw"},
        "wg_config": {"client_private_key": "priv-key", "server_public_key": "pub", "PrivateKey": {"nested": 1}},
        "servers": [{"id": "kr1", "token_hint": ["x"]}, 5],
        "note": "the token text itself is not a key"
    })");
    const Json out = WebApiService::maskSecrets(in);
    // Searching the serialised text finds a secret left at any depth, without naming each path.
    const std::string dumped = out.dump();
    // "nested" and ["x"] sit inside an object and an array under secret names. Their absence shows
    // that such a value is replaced whole, not walked into.
    for (const char* secret : {"at-123", "rt-456", "\"pw\"", "priv-key", "nested", "[\"x\"]"})
        EXPECT_EQ(dumped.find(secret), std::string::npos) << secret << " in " << dumped;
    EXPECT_EQ(out["wg_config"]["server_public_key"], "pub");
    EXPECT_EQ(out["user"]["email"], "a@b.c");
    // List elements that are not objects pass through unchanged.
    EXPECT_EQ(out["servers"][1], 5);
    EXPECT_EQ(out["note"], "the token text itself is not a key");
    EXPECT_EQ(out["access_token"], WebApiService::kMask);
    // Member order is kept so that logged bodies read like the originals.
    EXPECT_EQ(out.begin().key(), "access_token");
    EXPECT_EQ(in["access_token"], "at-123");  // a copy, the input is untouched
}
