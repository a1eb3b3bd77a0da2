#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

#include "app/platform/http_client.h"

// A header name or method: the token characters of HTTP, at least one.
bool isHttpToken(QByteArrayView s);

// Reads one HTTP/1.1 response from the bytes of a connection that carries
// nothing else (the request asked for "Connection: close"). No sockets and no
// clocks: the caller feeds what arrives and tells it when the peer closed.
class Http1ResponseReader {
public:
    enum class State { head, body, complete, failed };

    // `method` decides whether a body may follow (none after HEAD).
    Http1ResponseReader(QByteArray method, qint64 maxBodyBytes);

    State feed(QByteArrayView bytes);
    // The peer ended the connection: completes a body that runs to the end
    // of the connection, fails every other unfinished response.
    State finish();

    State state() const { return _state; }
    bool headComplete() const { return _state == State::body || _state == State::complete; }
    // Valid once complete; the body is moved out.
    HttpResponse takeResponse() { return std::move(_response); }
    // Set once failed.
    const std::optional<HttpError>& error() const { return _error; }

    // A head longer than this is not a response we can use.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

private:
    enum class Framing { none, length, chunked, untilClose };
    enum class Chunk { size, data, dataEnd, trailers };

    bool readHead();
    bool startBody();
    bool readBody();
    bool readChunked();
    bool takeLine(QByteArray& line, qsizetype limit);
    bool appendBody(QByteArrayView bytes);
    bool fail(HttpError::Kind kind, const std::string& text);
    void complete();

    QByteArray _method;
    qint64 _maxBody;
    State _state = State::head;
    QByteArray _buffer;
    qsizetype _scanned = 0;    // bytes of _buffer known to hold no line end
    qsizetype _headBytes = 0;  // head (and trailer) bytes read so far
    bool _anyByte = false;
    Framing _framing = Framing::none;
    Chunk _chunk = Chunk::size;
    qint64 _remaining = 0;
    HttpResponse _response;
    std::optional<HttpError> _error;
};
