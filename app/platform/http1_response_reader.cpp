/*
 * Parses one HTTP/1.x response from bytes that arrive in pieces of arbitrary size. feed() collects
 * them in _buffer and runs the head or body reader according to _state; when the head ends,
 * startBody() chooses the framing and continues with what is already buffered. A helper returning
 * false either needs more input or has called fail(), and _state tells which. finish() must be
 * called when the connection ends, because a body without a declared length is complete only then.
 * After completion or failure, further input is ignored.
 */
#include "app/platform/http1_response_reader.h"

#include <QList>

namespace {

// Limits the chunk size line, extensions included, and the line end after a chunk's data.
constexpr qsizetype kMaxChunkLine = 1024;

// The comma-separated entries of every header named `name`, trimmed and in
// lower case, empty entries dropped.
QList<QByteArray> listValues(const HttpResponse& r, QByteArrayView name) {
    QList<QByteArray> out;
    for (const auto& [n, v] : r.headers) {
        if (n.compare(name, Qt::CaseInsensitive) != 0) continue;
        for (const QByteArray& part : v.split(',')) {
            const QByteArray entry = part.trimmed().toLower();
            if (!entry.isEmpty()) out << entry;
        }
    }
    return out;
}

// listValues() returns nothing both for an absent header and for one with an empty value; this
// tells the two apart.
bool hasHeader(const HttpResponse& r, QByteArrayView name) {
    for (const auto& h : r.headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

std::optional<qint64> decimal(QByteArrayView s) {
    // Eighteen digits always fit in a qint64, so the loop cannot overflow. Signs and spaces fail
    // as non-digits.
    if (s.isEmpty() || s.size() > 18) return std::nullopt;
    qint64 n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<qint64> hex(QByteArrayView s) {
    // Fifteen hex digits are 60 bits, so the result cannot overflow or turn negative.
    if (s.isEmpty() || s.size() > 15) return std::nullopt;
    qint64 n = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        n = n * 16 + d;
    }
    return n;
}

std::optional<int> statusOf(QByteArrayView line) {
    // "HTTP/1.1 200 OK"; the reason phrase may be empty or missing.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || line[7] < '0' || line[7] > '9' || line[8] != ' ')
        return std::nullopt;
    // "HTTP/1.1 200" is exactly 12 characters, with the code at 9 to 11; a thirteenth must be a
    // space, so "2000" is refused.
    if (line.size() > 12 && line[12] != ' ') return std::nullopt;
    const auto code = decimal(line.sliced(9, 3));
    if (!code || *code < 100 || *code > 599) return std::nullopt;
    return static_cast<int>(*code);
}

std::string tooLargeText(qint64 max) {
    return "HttpException: response body larger than " + std::to_string(max) + " bytes";
}

}  // namespace

bool isHttpToken(QByteArrayView s) {
    if (s.isEmpty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              QByteArrayView("!#$%&'*+-.^_`|~").contains(c)))
            return false;
    return true;
}

Http1ResponseReader::Http1ResponseReader(QByteArray method, qint64 maxBodyBytes)
    : _method(std::move(method)), _maxBody(maxBodyBytes) {}

Http1ResponseReader::State Http1ResponseReader::feed(QByteArrayView bytes) {
    if (_state == State::complete || _state == State::failed) return _state;
    // Only affects the wording in finish(): a connection closed without an answer reads
    // differently from one cut off inside the head.
    if (!bytes.isEmpty()) _anyByte = true;
    _buffer.append(bytes);
    if (_state == State::head)
        readHead();
    else
        readBody();
    return _state;
}

Http1ResponseReader::State Http1ResponseReader::finish() {
    switch (_state) {
        case State::head:
            fail(HttpError::Kind::socket,
                 _anyByte ? "SocketException: Connection closed by the server in the middle of the response head"
                          : "SocketException: Connection closed by the server before any answer");
            break;
        case State::body:
            // The other framings complete by themselves when their last byte arrives, so still
            // being here means data is missing, for example 4 bytes received of a declared 10.
            if (_framing == Framing::untilClose)
                complete();
            else
                fail(HttpError::Kind::socket,
                     "SocketException: Connection closed by the server in the middle of the body");
            break;
        default:
            break;
    }
    return _state;
}

bool Http1ResponseReader::takeLine(QByteArray& line, qsizetype limit) {
    // Searching from where the last search stopped keeps a peer that sends
    // its head a byte at a time from costing quadratic time.
    const qsizetype nl = _buffer.indexOf('\n', _scanned);
    if (nl < 0) {
        _scanned = _buffer.size();
        // Without a newline the buffer could grow without end, so the limit applies to the
        // unfinished line as well.
        if (_buffer.size() > limit) fail(HttpError::Kind::protocol, "HttpException: response line too long");
        return false;
    }
    // The line is about to leave the buffer, so the remembered offset would no longer fit its
    // contents.
    _scanned = 0;
    if (nl > limit) return fail(HttpError::Kind::protocol, "HttpException: response line too long");
    line = _buffer.left(nl);
    if (line.endsWith('\r')) line.chop(1);
    _buffer.remove(0, nl + 1);
    return true;
}

bool Http1ResponseReader::readHead() {
    QByteArray line;
    while (true) {
        // The size difference counts the consumed bytes with their line end. The limit therefore
        // covers the head as a whole: after 100 bytes, the next line may use kMaxHeadBytes - 100.
        const qsizetype before = _buffer.size();
        if (!takeLine(line, kMaxHeadBytes - _headBytes)) return false;
        _headBytes += before - _buffer.size();
        // Status 0 means the status line is still to come; statusOf() accepts only 100 to 599, so
        // a parsed status is never 0.
        if (_response.status == 0) {
            const auto status = statusOf(line);
            if (!status) return fail(HttpError::Kind::protocol, "HttpException: malformed status line");
            _response.status = *status;
            continue;
        }
        if (line.isEmpty()) {
            // Has to precede the test for interim answers, which would discard a 101 and wait for
            // another status line.
            if (_response.status == 101)
                return fail(HttpError::Kind::protocol, "HttpException: unexpected protocol switch");
            if (_response.status < 200) {
                // An interim answer (100 Continue and the like): the real one
                // follows on the same connection, within the same head limit.
                _response = HttpResponse();
                continue;
            }
            return startBody();
        }
        if (line.front() == ' ' || line.front() == '\t')
            return fail(HttpError::Kind::protocol, "HttpException: folded header line");
        const qsizetype colon = line.indexOf(':');
        // The name is checked untrimmed, so a space before the colon fails, as do a missing colon
        // and an empty name.
        if (colon <= 0 || !isHttpToken(QByteArrayView(line).first(colon)))
            return fail(HttpError::Kind::protocol, "HttpException: malformed header line");
        _response.headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
    }
}

bool Http1ResponseReader::startBody() {
    // Tested before the length headers, because an answer to HEAD may carry Content-Length: 500
    // with no body behind it.
    const bool noBody = _method == "HEAD" || _response.status == 204 || _response.status == 304;
    if (noBody) {
        complete();
        return true;
    }
    // The request never offers a compression, so an encoded body is one we
    // cannot read; failing here beats handing garbage to the JSON reader.
    for (const QByteArray& coding : listValues(_response, "Content-Encoding"))
        if (coding != "identity")
            return fail(HttpError::Kind::protocol, "HttpException: response body encoded as '" + coding.toStdString() +
                                                       "', which was not asked for");

    const QList<QByteArray> transfer = listValues(_response, "Transfer-Encoding");
    // An empty Transfer-Encoding header also enters this branch and fails, instead of falling
    // through to Content-Length. So does a list such as "gzip, chunked".
    if (!transfer.isEmpty() || hasHeader(_response, "Transfer-Encoding")) {
        if (transfer != QList<QByteArray>{"chunked"})
            return fail(HttpError::Kind::protocol, "HttpException: unsupported transfer coding");
        _framing = Framing::chunked;  // overrides any Content-Length
    } else if (hasHeader(_response, "Content-Length")) {
        std::optional<qint64> length;
        for (const QByteArray& v : listValues(_response, "Content-Length")) {
            const auto n = decimal(v);
            // Repeated lengths must agree: "5, 5" is read as 5, while "5, 6" fails.
            if (!n || (length && *length != *n))
                return fail(HttpError::Kind::protocol, "HttpException: invalid Content-Length");
            length = n;
        }
        // Reached when the header is present but has no entries.
        if (!length) return fail(HttpError::Kind::protocol, "HttpException: invalid Content-Length");
        if (*length > _maxBody) return fail(HttpError::Kind::tooLarge, tooLargeText(_maxBody));
        if (*length == 0) {
            complete();
            return true;
        }
        _framing = Framing::length;
        _remaining = *length;
    } else {
        _framing = Framing::untilClose;
    }
    _state = State::body;
    // Body bytes may have come in the same piece as the head; without this call they would wait
    // for another feed().
    return readBody();
}

bool Http1ResponseReader::readBody() {
    switch (_framing) {
        case Framing::length: {
            // Takes no more than the declared length; surplus bytes are dropped when complete()
            // clears the buffer.
            const qsizetype n = std::min<qint64>(_remaining, _buffer.size());
            if (!appendBody(QByteArrayView(_buffer).first(n))) return false;
            _buffer.remove(0, n);
            _remaining -= n;
            if (_remaining == 0) complete();
            return true;
        }
        case Framing::untilClose: {
            // No length was announced, so the limit in appendBody() is what bounds this body.
            if (!appendBody(_buffer)) return false;
            _buffer.clear();
            return true;
        }
        case Framing::chunked:
            return readChunked();
        case Framing::none:
            break;
    }
    return true;
}

// _chunk and _remaining keep the position between calls, so input may break off anywhere. The
// lines "4", "Wiki", "0" and an empty one pass through size, data, dataEnd, size and trailers,
// then complete.
bool Http1ResponseReader::readChunked() {
    QByteArray line;
    while (true) {
        switch (_chunk) {
            case Chunk::size: {
                if (!takeLine(line, kMaxChunkLine)) return false;
                const qsizetype ext = line.indexOf(';');
                // An extension after the semicolon is ignored: "1a;name=x" gives 26.
                const auto size = hex(QByteArrayView(line).first(ext < 0 ? line.size() : ext).trimmed());
                if (!size) return fail(HttpError::Kind::protocol, "HttpException: malformed chunk size");
                if (*size == 0) {
                    _chunk = Chunk::trailers;
                } else {
                    // Checked against the announced size before its data is taken: with a limit of
                    // 1000 and 900 bytes held, a chunk of 101 fails.
                    if (*size > _maxBody - _response.body.size())
                        return fail(HttpError::Kind::tooLarge, tooLargeText(_maxBody));
                    _remaining = *size;
                    _chunk = Chunk::data;
                }
                break;
            }
            case Chunk::data: {
                if (_buffer.isEmpty()) return false;
                // With 10 bytes outstanding and 4 buffered, 4 are moved and 6 remain; the next
                // round finds the buffer empty and returns for more.
                const qsizetype n = std::min<qint64>(_remaining, _buffer.size());
                if (!appendBody(QByteArrayView(_buffer).first(n))) return false;
                _buffer.remove(0, n);
                _remaining -= n;
                if (_remaining == 0) _chunk = Chunk::dataEnd;
                break;
            }
            case Chunk::dataEnd:
                if (!takeLine(line, kMaxChunkLine)) return false;
                // Anything before the line end means the chunk held more data than its size line
                // said.
                if (!line.isEmpty()) return fail(HttpError::Kind::protocol, "HttpException: malformed chunk end");
                _chunk = Chunk::size;
                break;
            case Chunk::trailers: {
                // Trailer fields are not used; they only count against the head limit.
                const qsizetype before = _buffer.size();
                if (!takeLine(line, kMaxHeadBytes - _headBytes)) return false;
                _headBytes += before - _buffer.size();
                if (line.isEmpty()) {
                    complete();
                    return true;
                }
                break;
            }
        }
    }
}

bool Http1ResponseReader::appendBody(QByteArrayView bytes) {
    // A body of exactly _maxBody bytes still passes. The test comes before the append, so the
    // stored body never exceeds the limit.
    if (bytes.size() > _maxBody - _response.body.size()) return fail(HttpError::Kind::tooLarge, tooLargeText(_maxBody));
    _response.body.append(bytes);
    return true;
}

// Always returns false so that callers can fail and return in one statement. What was parsed so
// far stays in _response, so check the state before using it. Views into _buffer must not be used
// after this call.
bool Http1ResponseReader::fail(HttpError::Kind kind, const std::string& text) {
    _state = State::failed;
    _error.emplace(kind, text);
    _buffer.clear();
    return false;
}

void Http1ResponseReader::complete() {
    _state = State::complete;
    // Bytes beyond the end of the response are discarded here, so a following response in the same
    // input is not kept.
    _buffer.clear();
}
