// WebApiService: the shared transport — one exchange, the retry loop, the
// logging helpers and the classification of failures.

#include "app/services/web_api_service.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

#include "async/task.h"

using namespace std::chrono_literals;
using Json = WebApiService::Json;

namespace {

// With the replace handler, invalid UTF-8 turns into the replacement character. The library's
// default would throw, and a log line could then fail the request it describes.
QString dumpJson(const Json& v) {
    return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Whole seconds are shortened: 8000 ms gives "8 s", while 1500 ms stays "1500 ms".
QString durationText(async::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return QString::number(ms / 1000) + QStringLiteral(" s");
    return QString::number(ms) + QStringLiteral(" ms");
}

// Both halves matter to _retrying: the timeout kind makes _isSocketError reset the client, and the
// word "timeout" in the text makes _isTransientError allow another attempt.
HttpError limitExpired(async::Duration limit) {
    return HttpError(HttpError::Kind::timeout,
                     "TimeoutException: no answer within " + durationText(limit).toStdString() + " (timeout)");
}

QString lowerErrorText(const std::exception_ptr& e) {
    return WebApiService::errorText(e).toLower();
}

// The comparison is case-sensitive and the callers pass lowered text, so the needles have to be
// written in lower case.
bool containsAny(const QString& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.contains(QLatin1String(n))) return true;
    return false;
}

}  // namespace

// Status and stale-login flag are kept apart from the message, because _extractErrorMsg may have
// put a general sentence in place of the server's text.
ApiError::ApiError(const QString& message, int status, bool staleLoginCode)
    : async::Exception(message.toStdString()), _status(status), _staleLoginCode(staleLoginCode) {}

WebApiService::WebApiService(async::Scheduler& scheduler, HttpClientFactory& http, ClientSettings settings, LogFn log)
    : _scheduler(scheduler), _http(http), _settings(std::move(settings)), _log(std::move(log)) {
    // resetHttpClient creates its replacement with the same two values; a change here belongs
    // there as well.
    _apiClient = _http.create(8s, 3s);
}

WebApiService::~WebApiService() {
    if (_apiClient) _apiClient->close();
}

void WebApiService::_logLine(const QString& line) const {
    if (_log) _log(line);
}

// Plain joining with no slash added, so the path brings its own, as "/api/service/servers" does.
QString WebApiService::apiUrl(const QString& path) const {
    return _settings.apiBaseUrl() + path;
}

WebApiService::Headers WebApiService::_jsonHeaders(const QString& token) const {
    Headers h{qMakePair(QByteArray("Accept"), QByteArray("application/json"))};
    // An empty token leaves the header out altogether instead of sending a bare "Bearer ".
    if (!token.isEmpty()) h.append(qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
    return h;
}

// ---- One exchange ----------------------------------------------------------

async::Task<QString> WebApiService::_httpRequestString(Headers headers, QByteArray method, QUrl url,
                                                       std::optional<QString> body) {
    // Sends one request and returns the body text of a 2xx reply. Everything else leaves as an
    // exception, which the callers above it retry or pass on.
    HttpRequest request;
    request.method = method;
    request.url = url;
    // Every request closes its connection: a pooled socket that went stale
    // behind a NAT or a tunnel change is the failure this client suffers most.
    request.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    for (const auto& [name, value] : headers) {
        // Header names are case-insensitive on the wire; any spelling of
        // "Connection" would otherwise undo the rule above.
        if (name.compare("Connection", Qt::CaseInsensitive) == 0) continue;
        // With a body, both headers are set below from the actual bytes, and the caller's versions
        // would be duplicates. Without a body they pass through.
        if (body && (name.compare("Content-Type", Qt::CaseInsensitive) == 0 ||
                     name.compare("Content-Length", Qt::CaseInsensitive) == 0))
            continue;
        request.headers.append(qMakePair(name, value));
    }
    if (body) {
        // The length is counted on the UTF-8 bytes, not on the QString: "é" is one character there
        // but two bytes on the wire.
        const QByteArray bytes = body->toUtf8();
        request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=UTF-8")));
        request.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(bytes.size())));
        request.body = bytes;
    }
    // These limit the separate phases. The limit on a whole attempt is set by withTimeout in
    // _retrying and _singleJson.
    request.headTimeout = 8s;
    request.bodyTimeout = 8s;

    // Read afresh for each exchange, so an attempt made after resetHttpClient goes out on the new
    // client.
    HttpClient* client = _apiClient.get();
    const HttpResponse response = co_await client->send(std::move(request));

    // Stateless makes a character cut off at the end of the body an error instead of something
    // held back for a next call.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString does the work. With auto here,
    // hasError() would be asked before anything was decoded.
    QString text = decoder.decode(response.body);
    if (decoder.hasError())
        throw ApiFormatError("FormatException: the response body is not valid UTF-8 (HTTP " +
                             std::to_string(response.status) + ")");
    // The marker is searched for in the raw text, since _extractErrorMsg may drop it. The UTF-8
    // check comes first, so an undecodable error page is reported as a format error that carries
    // the status in its text.
    if (response.status < 200 || response.status > 299)
        throw ApiError(_extractErrorMsg(text), response.status, text.contains(QLatin1String("STALE_LOGIN_TOKEN")));
    co_return text;
}

// The replacement text also affects retries. The parser's messages often contain "unexpected",
// which _isTransientError looks for; this text has none of its words, so malformed JSON is not
// requested again.
Json WebApiService::_parseJson(const std::string& text) {
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // The parser's own message quotes what it read last, which may be a
        // token or a private key: only the position goes on.
        throw ApiFormatError("FormatException: the response is not valid JSON (at byte " + std::to_string(e.byte) +
                             ")");
    }
}

async::Task<Json> WebApiService::_decodeExchange(Attempt a) {
    // The task is made in its own statement: g++ 12 destroys the argument
    // copies of a coroutine called inside a co_await expression twice.
    auto exchange = _httpRequestString(a.headers, a.method, a.url, a.body);
    const QString text = co_await std::move(exchange);
    Json value = _parseJson(text.toStdString());
    // For callers that go on to look up keys. A reply of [] fails here with "got array", and that
    // text is not one that _isTransientError retries.
    if (a.requireObject && !value.is_object())
        throw ApiTypeError(std::string("TypeError: expected a JSON object, got ") + value.type_name());
    co_return value;
}

// Hands the raw text to _decodeServerList instead of building a Json value first. The attempt's
// requireObject is not read on this path.
async::Task<WebApiService::ServerListReply> WebApiService::_decodeServerListExchange(Attempt a) {
    auto exchange = _httpRequestString(a.headers, a.method, a.url, a.body);
    const QString text = co_await std::move(exchange);
    co_return _decodeServerList(text.toStdString(), bool(_log));
}

// A single attempt: no retry and no client reset, and errors go straight to the caller. As
// requireObject is false, arrays and plain values are accepted too.
async::Task<Json> WebApiService::_singleJson(Headers headers, QByteArray method, QUrl url, std::optional<QString> body,
                                             async::Duration limit) {
    // Named, not a braced temporary: g++ 12 destroys aggregate temporaries
    // handed to a coroutine inside a co_await expression twice.
    Attempt attempt{std::move(headers), std::move(method), std::move(url), std::move(body), false};
    auto exchange = _decodeExchange(std::move(attempt));
    auto result = co_await async::withTimeout(_scheduler, std::move(exchange), limit);
    if (!result) throw limitExpired(limit);
    co_return std::move(*result);
}

// ---- The retry loop ------------------------------------------------------------

template <typename T, typename Exchange>
async::Task<T> WebApiService::_retrying(Exchange exchange, int n, async::Duration limit, QString retryFormat) {
    // Takes a callable and not a task, because each round needs a new exchange. The index i counts
    // the failed attempts so far.
    int i = 0;
    while (i < n) {
        std::exception_ptr error;
        try {
            auto attempt = exchange();
            auto result = co_await async::withTimeout(_scheduler, std::move(attempt), limit);
            if (!result) throw limitExpired(limit);
            co_return std::move(*result);
        } catch (...) {
            // C++ does not allow co_await inside a catch handler, so the exception is stored and
            // the pause takes place after the handler has ended.
            error = std::current_exception();
        }
        // Comes before the retry decision, so the client is replaced even when no attempt is left,
        // and the next call starts on a fresh one.
        if (_isSocketError(error)) resetHttpClient();
        // With n = 3, the first failure is followed by a 300 ms pause and the second by 600 ms,
        // while the third is rethrown. With a limit of 8 s the caller waits at most about 24.9 s.
        if (i < n - 1 && _isTransientError(error)) {
            ++i;
            // The index has already been raised, so the log counts attempts from 1. Passing both
            // values in one arg() call keeps a "%1" inside the error text from being filled in.
            _logLine(retryFormat.arg(QString::number(i), errorText(error)));
            co_await async::sleep(_scheduler, i * 300ms);
            continue;
        }
        // Rethrows the original exception with its type intact, which isSessionRejected and
        // isMessageError depend on.
        std::rethrow_exception(error);
    }
    // Reached only when n is 0 or less: otherwise each round returns, continues with an index
    // still below n, or rethrows.
    throw async::Exception("Failed after " + std::to_string(n) + " attempts");
}

async::Task<Json> WebApiService::_retryLoop(Attempt attempt, int n, async::Duration limit, QString retryFormat) {
    // The lambda owns its copy of the attempt and hands out a further copy per round, because
    // _decodeExchange takes its argument by value.
    auto loop = _retrying<Json>([this, attempt] { return _decodeExchange(attempt); }, n, limit, std::move(retryFormat));
    co_return co_await std::move(loop);
}

async::Task<Json> WebApiService::_apiFetchHttp(Json body, QString path, QString token, int maxAttempts,
                                               async::Duration timeout) {
    // dump() without the replace handler throws on invalid UTF-8, so strings in the body have to
    // be valid. The final true makes a reply that is not an object an error.
    Attempt a{_jsonHeaders(token), "POST", QUrl(apiUrl(path)), QString::fromStdString(body.dump()), true};
    co_return co_await _retryLoop(std::move(a), maxAttempts, timeout,
                                  QStringLiteral("   ⚠️ HTTP attempt %1 failed: %2. Retrying..."));
}

async::Task<Json> WebApiService::_apiFetch(Json body, QString path, QString token) {
    _logLine(QStringLiteral("🌐 [API] POST ") + apiUrl(path));
    // Has to run before the body is moved into _apiFetchHttp on the next line. An empty object is
    // not worth a line.
    if (body.is_object() && !body.empty()) _logLine(QStringLiteral("   Request: ") + logText(body));
    Json response = co_await _apiFetchHttp(std::move(body), path, token);
    _logLine(QStringLiteral("   Response (HTTP): ") + logText(response));
    co_return response;
}

async::Task<WebApiService::ServerListReply> WebApiService::_apiGetHttp(QString token) {
    // Three attempts of 8 s each, as in _cdnPost, but through _retrying directly, since the result
    // is a ServerListReply and not a Json.
    const Attempt a{_jsonHeaders(token), "GET", QUrl(apiUrl(QStringLiteral("/api/service/servers"))), std::nullopt,
                    false};
    auto loop = _retrying<ServerListReply>([this, a] { return _decodeServerListExchange(a); }, 3, 8s,
                                           QStringLiteral("   ⚠️ HTTP GET attempt %1 failed: %2. Retrying..."));
    co_return co_await std::move(loop);
}

async::Task<WebApiService::ServerListReply> WebApiService::_apiGet(QString token) {
    _logLine(QStringLiteral("🌐 [API] GET ") + apiUrl(QStringLiteral("/api/service/servers")));
    auto get = _apiGetHttp(token);
    ServerListReply response = co_await std::move(get);
    // The reply brings its own log text from the decoding, so no Json value is needed here for
    // logText to mask.
    _logLine(QStringLiteral("   Response (HTTP): ") + response.logText);
    co_return response;
}

async::Task<Json> WebApiService::_cdnPost(QString path, Json body) {
    _logLine(QStringLiteral("🌐 [CDN API] POST ") + apiUrl(path));
    // Sends no Authorization header: the headers are built here and not by _jsonHeaders.
    Attempt a{Headers{qMakePair(QByteArray("Accept"), QByteArray("application/json"))}, "POST", QUrl(apiUrl(path)),
              QString::fromStdString(body.dump()), true};
    std::exception_ptr error;
    try {
        Json response =
            co_await _retryLoop(std::move(a), 3, 8s, QStringLiteral("   ⚠️  attempt %1 failed: %2. Retrying..."));
        // The content of the reply is not logged, just the fact that it came.
        _logLine(QStringLiteral("   Response: OK"));
        co_return response;
    } catch (...) {
        error = std::current_exception();
    }
    _logLine(QStringLiteral("✗ [Korunet API] %1 failed: %2").arg(path, errorText(error)));
    // The failure is logged once here, after the loop has used up its attempts, and then goes on
    // to the caller with its type unchanged.
    std::rethrow_exception(error);
}

void WebApiService::resetHttpClient() {
    // Swap first: closing fails the requests still running, and their own
    // retry loops may call back in here before close() returns.
    std::unique_ptr<HttpClient> old = std::move(_apiClient);
    _apiClient = _http.create(8s, 3s);
    if (old) {
        // An error from closing the old client is dropped. The new one is already in place, and
        // _retrying still has the original error to deal with.
        try {
            old->close();
        } catch (...) {
        }
    }
    _logLine(QStringLiteral("🔄 HTTP client reset (socket pool cleared)"));
}

// ---- Classification ---------------------------------------------------------

QString WebApiService::errorText(const std::exception_ptr& error) {
    // Handlers are tried in order, so the project's own exception type comes before
    // std::exception; the other way round, what() could be used in place of toString(). A null
    // pointer gives an empty text, which matches no needle.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const async::Exception& e) {
        return QString::fromStdString(e.toString());
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Tells exceptions derived from async::Exception, ApiError among them, from others such as a plain
// std::runtime_error, which gives false.
bool WebApiService::isMessageError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const async::Exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Only an ApiError can qualify; a timeout or a socket failure says nothing about the login.
// Status, flag and text are alternatives, so a reply with status 403 whose message mentions 401
// counts as well.
bool WebApiService::isSessionRejected(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        const QString message = QString::fromStdString(e.what());
        return e.status() == 401 || e.staleLoginCode() || message.contains(QLatin1String("401")) ||
               message.contains(QLatin1String("STALE_LOGIN_TOKEN"));
    } catch (...) {
        return false;
    }
}

// Decides by the text alone, whatever the type of the exception. Changing the wording of an error
// can therefore change whether it is retried.
bool WebApiService::_isTransientError(const std::exception_ptr& error) {
    return containsAny(lowerErrorText(error), {"socket", "connection reset", "connection closed", "connection refused",
                                               "unexpected", "handshake", "timeout", "timed out"});
}

bool WebApiService::_isSocketError(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        // The kinds listed here settle the matter without the text. Other kinds, and other
        // exception types, go on to the word search below.
        switch (e.kind()) {
            case HttpError::Kind::socket:
            case HttpError::Kind::timeout:
            case HttpError::Kind::protocol:
            case HttpError::Kind::aborted:
            case HttpError::Kind::tls:
                return true;
            default:
                break;
        }
    } catch (...) {
    }
    // Not the same list as in _isTransientError. "unreachable" by itself resets the client without
    // a retry, while "unexpected" by itself retries without a reset.
    return containsAny(lowerErrorText(error),
                       {"socket", "timeout", "timed out", "connection reset", "connection refused", "connection closed",
                        "unreachable", "failed host lookup", "handshake error"});
}

// ---- Error messages ----------------------------------------------------------

QString WebApiService::textForm(const Json& v) {
    // Strings appear without quotes and keys without escaping, for reading and not for parsing:
    // {"a":[1,"b"]} becomes {a: [1, b]}.
    switch (v.type()) {
        case Json::value_t::string:
            return QString::fromStdString(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            QStringList parts;
            for (const auto& e : v) parts << textForm(e);
            return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        case Json::value_t::object: {
            QStringList parts;
            for (auto it = v.begin(); it != v.end(); ++it)
                parts << QString::fromStdString(it.key()) + QStringLiteral(": ") + textForm(it.value());
            return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
        }
        default:
            return dumpJson(v);
    }
}

// Looks for detail, then message, then error, and takes the first that is present and not null.
// {"detail":[{"msg":"field required"}]} gives "field required".
QString WebApiService::_extractErrorMsg(const QString& body) {
    std::optional<QString> message;
    Json decoded;
    bool ok = true;
    try {
        decoded = Json::parse(body.toStdString());
    } catch (const Json::exception&) {
        ok = false;
    }
    if (ok && decoded.is_object()) {
        // The pointer leads into decoded, so it is valid only while that value lives and is not
        // changed.
        auto present = [&](const char* key) -> const Json* {
            auto it = decoded.find(key);
            return (it == decoded.end() || it->is_null()) ? nullptr : &*it;
        };
        if (const Json* detail = present("detail")) {
            if (detail->is_array()) {
                if (detail->empty()) {
                    // An empty list still counts as present: the text becomes "[]" and message and
                    // error are not consulted.
                    message = textForm(*detail);
                } else {
                    const Json& first = detail->front();
                    // The end() branch gives both sides of the choice the same iterator type. The
                    // condition below tests is_object() again before it uses the iterator.
                    auto msg = first.is_object() ? first.find("msg") : first.end();
                    if (first.is_object() && msg != first.end() && !msg->is_null())
                        message = textForm(*msg);
                    else
                        message = textForm(first);
                }
            } else {
                message = textForm(*detail);
            }
        } else if (const Json* m = present("message")) {
            message = textForm(*m);
        } else if (const Json* e = present("error")) {
            message = textForm(*e);
        }
    }
    // A body that is not JSON, or has none of the three keys, stands as its own message. The check
    // below covers this case too, so an HTML error page turns into the general sentence.
    const QString text = message.value_or(body);
    if (_looksLikeTechnicalError(text)) return QStringLiteral("Please try again later.");
    return text;
}

bool WebApiService::_looksLikeTechnicalError(const QString& text) {
    // Counted in UTF-16 units: a text of exactly 300 is still examined further, one of 301 is
    // rejected at once.
    if (text.size() > 300) return true;
    // Needles and patterns are matched against this lowered copy, so new entries have to be in
    // lower case or they would not match.
    const QString lower = text.toLower();
    static const char* const needles[] = {"<html",          "traceback",       "exception",   "stack",
                                          "request obj",    "internal server", "<!doctype",   "typeerror",
                                          "null check",     "undefined",       "syntaxerror", "valueerror",
                                          "attributeerror", "object at",       "instance at", "has no attribute",
                                          "is not defined", "request object",  "'user'"};
    for (const char* n : needles)
        if (lower.contains(QLatin1String(n))) return true;
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral(R"(line\s+\d+)")),    QRegularExpression(QStringLiteral(R"(file\s+")")),
        QRegularExpression(QStringLiteral(R"(<\w+\s+object)")), QRegularExpression(QStringLiteral(R"('\w+request')")),
        QRegularExpression(QStringLiteral(R"('\w+response')")),
    };
    for (const auto& re : patterns)
        if (re.match(lower).hasMatch()) return true;
    return false;
}

// ---- Logging -----------------------------------------------------------------

QString WebApiService::logText(const Json& value) {
    // Masking works on a copy, so the value that is sent or returned keeps its real content.
    return dumpJson(maskSecrets(value));
}

// Finds the words anywhere in the key and in any case, so "refresh_token" and "PrivateKey" both
// match.
bool WebApiService::isSecretKey(std::string_view key) {
    static constexpr std::string_view kWords[] = {"token", "password", "private"};
    if (key.size() < 5) return false;  // shorter than every word
    char buffer[64];
    // Short ASCII keys are lowered in a buffer on the stack, without allocating. A key of 64 bytes
    // still fits, as no terminator is written; one of 65 takes the Unicode path below.
    if (key.size() <= sizeof buffer &&
        std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::transform(key.begin(), key.end(), buffer,
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        const std::string_view lower(buffer, key.size());
        return std::any_of(std::begin(kWords), std::end(kWords),
                           [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
    }
    // Beyond ASCII, lowering is Unicode's (the Kelvin sign lowers to a "k").
    const QString lower = QString::fromUtf8(key.data(), qsizetype(key.size())).toLower();
    return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) {
        return lower.contains(QLatin1String(w.data(), qsizetype(w.size())));
    });
}

// Goes by key and rebuilds the value on the way down: {"user":{"token":"x"}} keeps its shape and
// only the inner value becomes kMask.
Json WebApiService::maskSecrets(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A matching key has its whole value replaced, even an object or a list, without a
            // look inside.
            if (isSecretKey(it.key()))
                out[it.key()] = kMask;
            else
                out[it.key()] = maskSecrets(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        // Elements have no key of their own, but objects inside a list are reached through this
        // call.
        for (const auto& e : value) out.push_back(maskSecrets(e));
        return out;
    }
    return value;
}
