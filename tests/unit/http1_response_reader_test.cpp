/*
 * Feeds raw HTTP/1 responses to an incremental reader and checks the resulting status and body, or
 * the error text. A table holds the inputs, and each row is read twice, once in a single piece and
 * once byte by byte, with the same outcome expected. Bytes go in through feed(), finish() reports
 * that the peer closed the connection, and takeResponse() is called only after the state is
 * complete. A last test covers headers and surplus input.
 */
#include <gtest/gtest.h>

#include "app/platform/http1_response_reader.h"

namespace {

using State = Http1ResponseReader::State;

// One row of the table. The members with defaults come last, so a row names a method or a limit
// only when it differs from GET and 64 bytes.
struct Case {
    const char* name;
    QByteArray bytes;
    bool peerCloses;         // the connection ends after the bytes
    int status;              // 0: the response fails
    QByteArray bodyOrError;  // the body, or the start of the error's text
    QByteArray method = "GET";
    qint64 maxBody = 64;
};

// Rows with peerCloses false must reach their outcome from the bytes alone. Chunk sizes are
// hexadecimal: "A" announces the 10 bytes of ", world!!!", and "40" announces 64, which fills the
// limit exactly so that the next 1-byte chunk exceeds it. A Content-Length of 65 fails on the
// head, before any body arrives. The 18-digit chunk size needs 72 bits and so can't fit a 64-bit
// integer.
const Case kCases[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
    {"bare line feeds, no reason", "HTTP/1.1 404\nContent-Length: 2\n\nno", false, 404, "no"},
    {"chunked with extension and trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nT: 1\r\n\r\n",
     false, 200, "hello, world!!!"},
    {"chunked overrides the length",
     "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200,
     "ok"},
    {"until the close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it"},
    {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false,
     201, ""},
    {"no body after HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, 200, "", "HEAD"},
    {"no body with 204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
    {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, 200, "ok"},

    {"closed before any byte", "", true, 0, "SocketException: Connection closed by the server before any answer"},
    {"closed in the head", "HTTP/1.1 200 OK\r\nContent-", true, 0,
     "SocketException: Connection closed by the server in the middle of the response head"},
    {"closed in a length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", true, 0,
     "SocketException: Connection closed by the server in the middle of the body"},
    {"closed in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhalf", true, 0,
     "SocketException: Connection closed by the server in the middle of the body"},
    {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "HttpException: malformed status line"},
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, 0,
     "HttpException: invalid Content-Length"},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0,
     "HttpException: invalid Content-Length"},
    {"announced length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false, 0,
     "HttpException: response body larger than 64 bytes"},
    {"chunks over the limit",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + QByteArray(64, 'a') + "\r\n1\r\n", false, 0,
     "HttpException: response body larger than 64 bytes"},
    {"unbounded body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'a'), false, 0,
     "HttpException: response body larger than 64 bytes"},
    {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", false, 0,
     "HttpException: malformed chunk size"},
    {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n", false, 0,
     "HttpException: malformed chunk end"},
    {"compressed body nobody asked for", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
     false, 0, "HttpException: response body encoded as 'gzip'"},
    {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, 0,
     "HttpException: unsupported transfer coding"},
    {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", false, 0, "HttpException: folded header line"},
    {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, 0,
     "HttpException: unexpected protocol switch"},
    {"endless head", "HTTP/1.1 200 OK\r\nX: " + QByteArray(Http1ResponseReader::kMaxHeadBytes, 'a'), false, 0,
     "HttpException: response line too long"},
};

// Returns void because the ASSERT macros need that. A failed ASSERT leaves only this helper, so
// the caller goes on with its next reader or row.
void expectOutcome(Http1ResponseReader& reader, const Case& c) {
    if (c.peerCloses) reader.finish();
    if (c.status == 0) {
        // Has to be an ASSERT: the next line dereferences the error, which is expected only in the
        // failed state.
        ASSERT_EQ(reader.state(), State::failed);
        const std::string text = reader.error()->what();
        // Compares just the beginning, so a row can leave out details that follow in the message.
        EXPECT_TRUE(text.starts_with(c.bodyOrError.toStdString())) << text;
        return;
    }
    ASSERT_EQ(reader.state(), State::complete) << (reader.error() ? reader.error()->what() : "");
    const HttpResponse r = reader.takeResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.bodyOrError);
}

}  // namespace

TEST(Http1ResponseReader, ReadsWholeAndByteByByte) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Http1ResponseReader whole(c.method, c.maxBody);
        whole.feed(c.bytes);
        expectOutcome(whole, c);

        Http1ResponseReader trickled(c.method, c.maxBody);
        // Splits the input at every position, including between a carriage return and its line
        // feed or inside a chunk size. The view points at a loop variable that changes each turn,
        // so the reader has to copy whatever it still needs after feed() returns.
        for (char b : c.bytes) trickled.feed(QByteArrayView(&b, 1));
        expectOutcome(trickled, c);
    }
}

TEST(Http1ResponseReader, KeepsHeadersAndIgnoresBytesAfterTheResponse) {
    Http1ResponseReader reader("GET", 64);
    reader.feed("HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nContent-Length: 2\r\n\r\nokHTTP/1.1 500 X\r\n");
    // Closing after a complete response keeps it complete. The 2-byte length ends the body at
    // "ok", and the second status line behind it is neither parsed nor added to the body.
    ASSERT_EQ(reader.finish(), State::complete);
    const HttpResponse r = reader.takeResponse();
    EXPECT_EQ(r.body, "ok");
    ASSERT_EQ(r.headers.size(), 2);
    // Spaces around the value are trimmed, while the name keeps its spelling and the headers their
    // order of arrival.
    EXPECT_EQ(r.headers[0], qMakePair(QByteArray("Content-Type"), QByteArray("text/plain")));
}
