#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>
#include <stdexcept>

#include "async/scheduler.h"
#include "async/task.h"

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    // Sent in this order. Host, Connection ("close"), Content-Length and
    // Transfer-Encoding are the client's alone; the client adds its own
    // User-Agent unless one is given here, and nothing else.
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;
    async::Duration headTimeout = std::chrono::seconds(8);  // until the response head
    async::Duration bodyTimeout = std::chrono::seconds(8);  // until the whole body
    qint64 maxBodyBytes = 16 * 1024 * 1024;  // a longer body is an error
};

struct HttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// A failure below HTTP: no usable response. The text form (what()) names the
// kind in the words the retry rules look for ("SocketException: …",
// "TimeoutException: … timed out", "HandshakeException: …").
class HttpError : public std::runtime_error {
public:
    enum class Kind { socket, timeout, tls, protocol, aborted, tooLarge, other };
    HttpError(Kind kind, const std::string& text) : std::runtime_error(text), _kind(kind) {}
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// An HTTP client. Every send is one exchange: a failure before or during the
// answer fails the send, and only the caller decides whether to try again.
// close() aborts every request still running on it (they fail with
// Kind::aborted).
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual async::Task<HttpResponse> send(HttpRequest request) = 0;
    virtual void close() = 0;
};

class HttpClientFactory {
public:
    virtual ~HttpClientFactory() = default;
    virtual std::unique_ptr<HttpClient> create(async::Duration connectTimeout, async::Duration idleTimeout) = 0;
};
