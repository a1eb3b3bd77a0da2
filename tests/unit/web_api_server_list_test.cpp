// The server list reply decoded from its text in one pass: the same entries,
// errors and log text as the document route gives for the same text.
#include <gtest/gtest.h>

#include <string>

#include "app/services/web_api_service.h"

using namespace std::string_literals;
using Json = WebApiService::Json;

namespace {

// Turns a thrown error into its text so that errors can be compared as strings; an empty result
// stands for a call that did not throw.
std::string errorOf(const auto& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A list of one object of `n` keys, the last one given twice when `twice`.
std::string manyKeys(int n, bool twice) {
    std::string text = "[{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The loop leaves a trailing comma that this last pair completes. For n = 3 the keys are k0,
    // k1, k2 and then k2 again when twice is set, otherwise k3.
    return text + "\"k" + std::to_string(twice ? n - 1 : n) + "\":\"last\"}]";
}

TEST(ServerListReply, TheLogTextIsTheMaskedDocumentsText) {
    // The integers sit on both sides of the unsigned and signed 64-bit limits, where the parser
    // switches to floating point, and 1e-400 is too small for a double. The row starting with EF
    // BB BF has a byte order mark.
    const std::string texts[] = {
        R"([{"id":"a","access_token":"s3cret","nested":{"Private_Key":["x",{"a":1}],"ok":[1,-7,2.5,-0,-0.0,1e2]}}])",
        R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 0.1, 1e-400])",
        R"(["\u0001\b\f\n\r\t\"\\\/ é \u00e9 \ud83d\ude00 \u007f \u001F", {"\n":"\u0000"}])",
        // The Kelvin sign lowers to "k": the key names a token.
        R"([{"to\u212Aen":"x", "TOKEN":{"a":[1]}, "password":[{"token":1},[2]], "b":3}])",
        R"([{"a":1,"a":2,"token":"x","token":{"y":1}}, {"a":{"b":1,"b":[2]}}])",  // keys given twice
        R"([{"a":{"b":[{"c":1}]}}, {"d":2}, [3, {"e":4}]])",                      // containers closed and opened again
        "\xEF\xBB\xBF [ [] , {} , [ {} ] ] \n"s,
        manyKeys(100, false),
        manyKeys(100, true),
        "[]",
    };
    for (const std::string& text : texts) {
        const auto reply = WebApiService::_decodeServerList(text, true);
        // The expected text is computed through the document route, so a change to masking or
        // number output must reach both routes.
        EXPECT_EQ(reply.logText, WebApiService::logText(Json::parse(text))) << text;
        EXPECT_FALSE(reply.logText.contains("s3cret"));
        EXPECT_TRUE(reply.isList);
        // Counts top-level elements of every kind, not just objects.
        EXPECT_EQ(reply.size, qsizetype(Json::parse(text).size()));
    }
    EXPECT_TRUE(WebApiService::_decodeServerList("[1]", false).logText.isEmpty());  // made only when wanted
}

TEST(ServerListReply, EntriesAndTheFirstBadElement) {
    const auto good = WebApiService::_decodeServerList(R"([{"id":"a","region":"kr"},{"id":"b"}])", false);
    // An ASSERT, since the next line indexes the list.
    ASSERT_EQ(good.servers.size(), 2);
    EXPECT_EQ(good.servers[0], VpnServer::fromJson(Json::parse(R"({"id":"a","region":"kr"})")));
    EXPECT_FALSE(good.error);

    struct Case {
        const char* text;
        qsizetype size;
        const char* error;
    };
    // The earliest bad element decides the error, yet the size is 3 in the first three rows, so
    // counting goes on past it.
    const Case cases[] = {
        {R"([{"id":"a"}, 7, {"id":5}])", 3, "TypeError: a server entry must be an object, got number"},
        {R"([{"id":"a"}, [], 7])", 3, "TypeError: a server entry must be an object, got array"},
        {R"([{"id":"a"}, {"id":5}, 7])", 3, "type error: \"id\" holds a number where text or null is expected"},
        {R"([{"status":true}])", 1, "type error: \"status\" holds a truth value where text or null is expected"},
    };
    for (const auto& c : cases) {
        const auto reply = WebApiService::_decodeServerList(c.text, false);
        EXPECT_EQ(reply.size, c.size) << c.text;
        // The error is stored in the reply instead of thrown, so it is rethrown here to get its
        // text.
        EXPECT_EQ(errorOf([&] { std::rethrow_exception(reply.error); }), c.error) << c.text;
    }
}

TEST(ServerListReply, OtherRepliesAreDocumentsAndBadTextsFailAsTheDocumentParserSays) {
    // The document keeps the token; only the log text shows the mask.
    const auto map = WebApiService::_decodeServerList(R"( {"servers":[{"id":"a"}], "token":"t"})", true);
    EXPECT_FALSE(map.isList);
    EXPECT_EQ(map.document, Json::parse(R"({"servers":[{"id":"a"}], "token":"t"})"));
    EXPECT_EQ(map.logText, R"({"servers":[{"id":"a"}],"token":"***"})");
    EXPECT_TRUE(WebApiService::_decodeServerList("null", false).document.is_null());

    // Covers broken structure, a lone surrogate, a number too large for a double, a raw control
    // character, invalid UTF-8, trailing text and empty input.
    for (const std::string& text : {"["s, "[1,]"s, R"([{"id":"a"} {"id":"b"}])"s, R"(["\uDC00"])"s, "[1e400]"s,
                                    "[\"\x01\"]"s, "[\xC0\xAF]"s, "[] x"s, ""s, "{"s}) {
        const std::string error = errorOf([&] { WebApiService::_decodeServerList(text, true); });
        // Needed because two calls that both succeed would give equal empty texts and pass the
        // next check.
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(error, errorOf([&] { WebApiService::_parseJson(text); })) << text;
    }
    // The text is 12 bytes long, so byte 13 is the position just past its end.
    EXPECT_EQ(errorOf([&] { WebApiService::_decodeServerList("[{\"id\":\"a\"},", false); }),
              "FormatException: the response is not valid JSON (at byte 13)");
}

}  // namespace
