#include "app/platform/qt_http_client.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <algorithm>
#include <vector>

#include "app/platform/client_settings.h"

namespace {

std::string seconds(async::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// One exchange in flight. Shared by the client and the reply's signal
// handlers; the waiter holds only the completion.
struct Pending {
    async::Completion<HttpResponse> done;
    QPointer<QNetworkReply> reply;
    async::Timer headTimer;
    async::Timer bodyTimer;
    QByteArray body;
    qint64 maxBody = 0;
    async::Duration bodyTimeout{};
    bool headSeen = false;
    bool settled = false;
    QStringList sslErrors;
};

HttpError mapReplyError(QNetworkReply::NetworkError code, const QString& qtText, const QStringList& sslErrors) {
    using K = HttpError::Kind;
    const std::string detail = qtText.toStdString();
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        return HttpError(K::socket, "SocketException: Connection refused (" + detail + ")");
    case QNetworkReply::RemoteHostClosedError:
        return HttpError(K::socket, "SocketException: Connection closed by the server (" + detail + ")");
    case QNetworkReply::HostNotFoundError:
        return HttpError(K::socket, "SocketException: Failed host lookup (" + detail + ")");
    case QNetworkReply::TimeoutError:
        return HttpError(K::timeout, "TimeoutException: connection timed out (" + detail + ")");
    case QNetworkReply::OperationCanceledError:
        return HttpError(K::aborted, "SocketException: Connection closed (request aborted)");
    case QNetworkReply::SslHandshakeFailedError: {
        std::string why = sslErrors.isEmpty() ? detail : sslErrors.join(QStringLiteral("; ")).toStdString();
        return HttpError(K::tls, "HandshakeException: Handshake error in client (" + why + ")");
    }
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        return HttpError(K::socket, "SocketException: Network is unreachable (" + detail + ")");
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolUnknownError:
        return HttpError(K::protocol, "HttpException: " + detail);
    default:
        return HttpError(K::other, "HttpException: " + detail);
    }
}

// Errors below HTTP: the reply carries no usable response even if a status
// line arrived (for example a connection that broke in the middle of the
// body). Qt also reports plain HTTP statuses as errors (400 as an invalid
// operation, 404 as content not found, ...): those are responses.
bool isTransportError(QNetworkReply::NetworkError code) {
    const int c = static_cast<int>(code);
    return (c >= 1 && c <= 199) || code == QNetworkReply::ProtocolUnknownError ||
           code == QNetworkReply::ProtocolFailure;
}

class QtHttpClient final : public HttpClient {
public:
    QtHttpClient(async::Scheduler& s, QSslConfiguration tls) : _scheduler(s), _tls(std::move(tls)) {
        _nam = new QNetworkAccessManager();
        _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    ~QtHttpClient() override {
        close();
    }

    async::Task<HttpResponse> send(HttpRequest request) override {
        auto p = std::make_shared<Pending>();
        if (_closed) {
            p->done.fail(std::make_exception_ptr(
                HttpError(HttpError::Kind::aborted, "SocketException: Connection closed (HTTP client is closed)")));
            return wait(p->done);
        }
        QNetworkRequest req(request.url);
        req.setSslConfiguration(_tls);
        // HTTP/2 would drop the per-request "Connection" header that the
        // service contract relies on.
        req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);

        QNetworkReply* reply = request.body ? _nam->sendCustomRequest(req, request.method, *request.body)
                                            : _nam->sendCustomRequest(req, request.method);
        p->reply = reply;
        p->maxBody = request.maxBodyBytes;
        p->bodyTimeout = request.bodyTimeout;
        _pending.push_back(p);

        const std::weak_ptr<Pending> weak = p;
        p->headTimer = _scheduler.singleShot(request.headTimeout, [this, weak, limit = request.headTimeout] {
            if (auto q = weak.lock())
                fail(q, HttpError(HttpError::Kind::timeout,
                                  "TimeoutException: no response head within " + seconds(limit) + " (timed out)"));
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, weak] {
            if (auto q = weak.lock()) onHead(q);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, weak] {
            if (auto q = weak.lock()) onData(q);
        });
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [weak](const QList<QSslError>& errors) {
            // Recorded for the error text only; the handshake is never let through.
            if (auto q = weak.lock())
                for (const auto& e : errors) q->sslErrors << e.errorString();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, weak] {
            if (auto q = weak.lock()) onFinished(q);
        });
        return wait(p->done);
    }

    void close() override {
        if (_closed) return;
        _closed = true;
        auto pending = std::move(_pending);
        _pending.clear();
        for (auto& p : pending)
            settle(p, std::make_exception_ptr(
                          HttpError(HttpError::Kind::aborted, "SocketException: Connection closed (client reset)")));
        if (_nam) {
            _nam->deleteLater();
            _nam = nullptr;
        }
    }

private:
    // Free of the client: the client may be gone when the exchange ends.
    static async::Task<HttpResponse> wait(async::Completion<HttpResponse> done) {
        co_return co_await done;
    }

    void onHead(const std::shared_ptr<Pending>& p) {
        if (p->headSeen || !p->reply) return;
        const QVariant status = p->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;
        p->headSeen = true;
        p->headTimer.cancel();
        const QVariant length = p->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > p->maxBody) {
            fail(p, tooLarge(p->maxBody));
            return;
        }
        const std::weak_ptr<Pending> weak = p;
        p->bodyTimer = _scheduler.singleShot(p->bodyTimeout, [this, weak, limit = p->bodyTimeout] {
            if (auto q = weak.lock())
                fail(q, HttpError(HttpError::Kind::timeout,
                                  "TimeoutException: response body not complete within " + seconds(limit) + " (timed out)"));
        });
    }

    void onData(const std::shared_ptr<Pending>& p) {
        if (!p->reply) return;
        if (!p->headSeen) onHead(p);
        if (p->settled) return;
        p->body += p->reply->readAll();
        if (p->body.size() > p->maxBody) fail(p, tooLarge(p->maxBody));
    }

    void onFinished(const std::shared_ptr<Pending>& p) {
        QNetworkReply* reply = p->reply;
        if (!reply || p->settled) return;
        const auto code = reply->error();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A success status with an error means the body was lost on the way
        // (for example a compressed body the decoder refused).
        const bool brokenSuccess = code != QNetworkReply::NoError && status.toInt() >= 200 && status.toInt() <= 299;
        if (isTransportError(code) || !status.isValid() || brokenSuccess) {
            fail(p, mapReplyError(code, reply->errorString(), p->sslErrors));
            return;
        }
        p->body += reply->readAll();
        if (p->body.size() > p->maxBody) {
            fail(p, tooLarge(p->maxBody));
            return;
        }
        HttpResponse r;
        r.status = status.toInt();
        for (const auto& h : reply->rawHeaderPairs()) r.headers.append(h);
        r.body = std::move(p->body);
        settle(p, std::move(r));
    }

    static HttpError tooLarge(qint64 max) {
        return HttpError(HttpError::Kind::tooLarge,
                         "HttpException: response body larger than " + std::to_string(max) + " bytes");
    }

    void fail(const std::shared_ptr<Pending>& p, const HttpError& e) { settle(p, std::make_exception_ptr(e)); }

    // Ends the exchange once: stops its timers, lets go of the reply and
    // hands the outcome to the waiter on a later turn of the loop, so a waiter
    // that reacts by closing this client never runs inside the client's code.
    template <typename Outcome>
    void settle(const std::shared_ptr<Pending>& p, Outcome outcome) {
        if (p->settled) return;
        p->settled = true;
        p->headTimer.cancel();
        p->bodyTimer.cancel();
        std::erase(_pending, p);
        if (QNetworkReply* reply = p->reply) {
            p->reply = nullptr;
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            if (reply->isRunning()) reply->abort();
            reply->deleteLater();
        }
        auto done = p->done;
        if constexpr (std::is_same_v<Outcome, std::exception_ptr>)
            _scheduler.post([done, outcome]() mutable { done.fail(outcome); });
        else
            _scheduler.post([done, r = std::move(outcome)]() mutable { done.complete(std::move(r)); });
    }

    async::Scheduler& _scheduler;
    QSslConfiguration _tls;
    QNetworkAccessManager* _nam = nullptr;
    std::vector<std::shared_ptr<Pending>> _pending;
    bool _closed = false;
};

QList<QSslCertificate> readCas(const QString& path, QString& problem) {
    if (path.isEmpty()) return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("cannot read extra CA file %1: %2").arg(path, f.errorString());
        return {};
    }
    auto certs = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    if (certs.isEmpty()) problem = QStringLiteral("no PEM certificate in extra CA file %1").arg(path);
    return certs;
}

}  // namespace

QtHttpClientFactory::QtHttpClientFactory(async::Scheduler& scheduler, const ClientSettings& settings)
    : _scheduler(scheduler), _extraCas(readCas(settings.extraCaFile, _caProblem)) {}

QtHttpClientFactory::QtHttpClientFactory(async::Scheduler& scheduler, QList<QSslCertificate> extraCas)
    : _scheduler(scheduler), _extraCas(std::move(extraCas)) {}

std::unique_ptr<HttpClient> QtHttpClientFactory::create(async::Duration, async::Duration) {
    // Connection limits come from each request's head limit; with
    // "Connection: close" on every request the pool never keeps idle sockets.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!_extraCas.isEmpty()) {
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        QList<QSslCertificate> cas = system;
        cas += _extraCas;
        tls.setCaCertificates(cas);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return std::make_unique<QtHttpClient>(_scheduler, tls);
}
