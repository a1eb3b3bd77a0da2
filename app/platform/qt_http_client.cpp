/*
 * Turns an HttpRequest into request bytes, runs it on a socket of its own and delivers one
 * response or HttpError to the waiting task. send() checks and encodes the request, starts the
 * lookup and connect, then leaves the rest to socket signals and timers. Received bytes go through
 * consume() into the response reader; success, failure, timeout and close() of a started exchange
 * meet in settle(), where the first outcome wins. Exchanges stay alive through _pending while
 * slots and timers hold weak references. The factory at the end prepares the TLS configuration and
 * the agent text that clients share.
 */
#include "app/platform/qt_http_client.h"

#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QSysInfo>
#include <algorithm>
#include <vector>

#include "app/platform/client_settings.h"
#include "app/platform/host_address_book.h"
#include "app/platform/http1_response_reader.h"
#include "koru_build_settings.h"

namespace {

// Durations for error texts, cut down to milliseconds: 2000 ms reads "2 s", while 1500 ms stays
// "1500 ms" because it is not a whole number of seconds.
std::string seconds(async::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

bool named(const QByteArray& name, const char* what) {
    return name.compare(what, Qt::CaseInsensitive) == 0;
}

// The request as it goes on the wire. Framing and connection headers are
// ours alone: a caller's "Connection" or "Content-Length" could otherwise
// keep a connection open or make the server read past the body.
QByteArray requestBytes(const HttpRequest& r, const QByteArray& userAgent) {
    using K = HttpError::Kind;
    // The method goes into the request line unescaped, so anything but a plain token is refused
    // before text is built from it.
    if (!isHttpToken(r.method)) throw HttpError(K::other, "HttpException: invalid request method");
    QByteArray target = r.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/')) target.prepend('/');
    // Host keeps a port written in the URL, but user info is dropped, so a name or password in the
    // URL does not go out here.
    QByteArray out = r.method + ' ' + target + " HTTP/1.1\r\nHost: " +
                     r.url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
    bool ownAgent = false;
    for (const auto& [name, value] : r.headers) {
        if (named(name, "Host") || named(name, "Connection") || named(name, "Content-Length") ||
            named(name, "Transfer-Encoding"))
            continue;
        // A line break in a value would start a header of the value's
        // choosing; the value itself stays out of the text (it may be a token).
        if (!isHttpToken(name) || value.contains('\r') || value.contains('\n') || value.contains('\0'))
            throw HttpError(K::other, "HttpException: invalid request header " +
                                          (isHttpToken(name) ? name.toStdString() : std::string("name")));
        // A caller's own User-Agent is sent as given and suppresses the default below; without
        // this flag the request would carry two.
        ownAgent = ownAgent || named(name, "User-Agent");
        out += name + ": " + value + "\r\n";
    }
    out += "Connection: close\r\n";
    if (!ownAgent) out += "User-Agent: " + userAgent + "\r\n";
    // A POST, PUT or PATCH without a body announces length 0, so the server does not wait for one.
    // A GET gets the header only when it has a body. The method comparison is case-sensitive.
    if (r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
        out += "Content-Length: " + QByteArray::number(r.body ? r.body->size() : 0) + "\r\n";
    out += "\r\n";
    if (r.body) out += *r.body;
    return out;
}

// Translates Qt's error code into the kind and text that callers see. A close by the peer does not
// get here, since onError() treats it as the possible end of a response.
HttpError socketError(QAbstractSocket::SocketError code, const QString& qtText, const QString& endpoint,
                      const QStringList& sslErrors) {
    using K = HttpError::Kind;
    using S = QAbstractSocket;
    const std::string where = endpoint.toStdString();
    const std::string detail = qtText.toStdString();
    switch (code) {
        case S::ConnectionRefusedError:
            return HttpError(K::socket, "SocketException: Connection refused (" + where + ")");
        case S::HostNotFoundError:
            return HttpError(K::socket, "SocketException: Failed host lookup (" + where + ")");
        case S::SocketTimeoutError:
            return HttpError(K::timeout, "TimeoutException: " + detail + " (timed out)");
        case S::NetworkError:
            return HttpError(K::socket, "SocketException: Network is unreachable (" + where + ": " + detail + ")");
        case S::SslHandshakeFailedError:
        case S::SslInternalError:
        case S::SslInvalidUserDataError: {
            // The certificate errors collected during the handshake say more than Qt's summary, so
            // they win when there are some.
            const std::string why = sslErrors.isEmpty() ? detail : sslErrors.join(QStringLiteral("; ")).toStdString();
            return HttpError(K::tls, "HandshakeException: Handshake error in client (" + why + ")");
        }
        default:
            return HttpError(K::socket, "SocketException: " + detail + " (" + where + ")");
    }
}

// One request on its own connection, from the connect to the last byte.
struct Exchange {
    Exchange(QByteArray method, qint64 maxBody) : reader(std::move(method), maxBody) {}
    // Copied into wait() and into the task posted by settle(), so the code relies on copies
    // sharing one outcome.
    async::Completion<HttpResponse> done;
    // Created without a parent; settle() is what clears this pointer and schedules the deletion.
    QPointer<QSslSocket> socket;
    Http1ResponseReader reader;
    // The encoded request, kept from send() until the connection is ready and emptied once handed
    // to the socket.
    QByteArray wire;
    QString endpoint;
    // These run one after another: connect until the connection is ready, head until the response
    // head is complete, body until the last byte.
    async::Timer connectTimer, headTimer, bodyTimer;
    async::Duration headTimeout{}, bodyTimeout{};
    QStringList sslErrors;
    // Set once, by settle(). Signals and timers that still fire afterwards find it true and change
    // nothing.
    bool settled = false;
};

// A client may run several exchanges at once, each with its own socket and timers. It holds the
// scheduler by reference, so the scheduler must outlive it.
class QtHttpClient final : public HttpClient {
public:
    QtHttpClient(async::Scheduler& s, QSslConfiguration tls, async::Duration connectTimeout, QByteArray userAgent)
        : _scheduler(s), _tls(std::move(tls)), _connectTimeout(connectTimeout), _userAgent(std::move(userAgent)) {}
    ~QtHttpClient() override { close(); }

    // Not a coroutine itself: the checks, timers and connect start during the call, and only
    // wait() suspends. Bad requests are reported through the returned task, not thrown at the
    // caller.
    async::Task<HttpResponse> send(HttpRequest request) override {
        auto x = std::make_shared<Exchange>(request.method, request.maxBodyBytes);
        if (_closed) {
            // No socket, timer or _pending entry exists yet, so the completion is failed directly
            // instead of through settle().
            x->done.fail(std::make_exception_ptr(
                HttpError(HttpError::Kind::aborted, "SocketException: Connection closed (HTTP client is closed)")));
            return wait(x->done);
        }
        const QString scheme = request.url.scheme();
        const bool tls = scheme == QLatin1String("https");
        const QString host = request.url.host(QUrl::FullyEncoded);
        try {
            if (!tls && scheme != QLatin1String("http"))
                throw HttpError(HttpError::Kind::other, "HttpException: unsupported URL scheme");
            if (host.isEmpty()) throw HttpError(HttpError::Kind::other, "HttpException: URL without a host");
            x->wire = requestBytes(request, _userAgent);
        } catch (const HttpError&) {
            x->done.fail(std::current_exception());
            return wait(x->done);
        }
        const quint16 port = static_cast<quint16>(request.url.port(tls ? 443 : 80));
        x->endpoint = host + QLatin1Char(':') + QString::number(port);
        x->headTimeout = request.headTimeout;
        x->bodyTimeout = request.bodyTimeout;
        // The owning reference for the whole exchange. The slots and timers below hold weak ones,
        // so without this entry the exchange would vanish when send() returns.
        _pending.push_back(x);

        auto* socket = new QSslSocket();
        x->socket = socket;
        const std::weak_ptr<Exchange> weak = x;
        // Wraps a member function as a slot that does nothing once the exchange is gone or
        // settled. The locked pointer keeps the exchange alive while the handler runs, even if
        // settle() removes it from _pending meanwhile.
        auto on = [this, weak](auto handler) {
            return [this, weak, handler](auto&&... args) {
                if (auto p = weak.lock(); p && !p->settled) (this->*handler)(p, args...);
            };
        };
        // For https the request waits for the finished handshake; writing on the plain connect
        // would be too early, as the peer is not verified yet.
        QObject::connect(socket, tls ? &QSslSocket::encrypted : &QSslSocket::connected, socket,
                         on(&QtHttpClient::onConnected));
        QObject::connect(socket, &QSslSocket::readyRead, socket, on(&QtHttpClient::onReadable));
        QObject::connect(socket, &QSslSocket::disconnected, socket, on(&QtHttpClient::onClosed));
        QObject::connect(socket, &QSslSocket::errorOccurred, socket, on(&QtHttpClient::onError));
        QObject::connect(socket, &QSslSocket::sslErrors, socket, [weak](const QList<QSslError>& errors) {
            // Kept for the error text only; the handshake is never let through.
            if (auto p = weak.lock())
                for (const auto& e : errors) p->sslErrors << e.errorString();
        });

        // Started before the lookup, so this one limit covers name lookup, TCP connect and, for
        // https, the TLS handshake.
        x->connectTimer = _scheduler.singleShot(_connectTimeout, [this, weak, limit = _connectTimeout] {
            if (auto p = weak.lock())
                fail(p, HttpError(HttpError::Kind::timeout, "TimeoutException: connection to " +
                                                                p->endpoint.toStdString() + " not established within " +
                                                                seconds(limit) + " (timed out)"));
        });
        // Has to be set before connecting, because the handshake uses the trust list and verify
        // mode in force when it starts.
        if (tls) socket->setSslConfiguration(_tls);
        // The peer's certificate must name the host of the URL, whatever
        // address is used to reach it.
        const auto connectTo = [socket, tls, host, port](const QString& where) {
            if (tls)
                socket->connectToHostEncrypted(where, port, host);
            else
                socket->connectToHost(where, port);
        };
        // A literal address needs no lookup and is not entered in the address book.
        if (!QHostAddress(host).isNull()) {
            connectTo(host);
        } else {
            // Looked up here so that the addresses are remembered, and used
            // when a lookup cannot get out (the block while a tunnel comes back).
            QHostInfo::lookupHost(host, socket, [connectTo, host](const QHostInfo& info) {
                if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty()) {
                    HostAddressBook::remember(host, info.addresses());
                    connectTo(host);
                    return;
                }
                // A failed or empty lookup falls back to the first remembered address only. With
                // none remembered, the name itself is tried, so that Qt's own lookup failure
                // arrives in onError() like other connect errors.
                const QList<QHostAddress> known = HostAddressBook::addresses(host);
                connectTo(known.isEmpty() ? host : known.first().toString());
            });
        }
        return wait(x->done);
    }

    void close() override {
        if (_closed) return;
        // Set before the exchanges are failed, so that any later send() is refused. A second
        // close(), such as the destructor's, returns at once.
        _closed = true;
        // settle() erases from _pending, which would invalidate the loop if it ran over the member
        // itself.
        auto pending = std::move(_pending);
        _pending.clear();
        for (auto& p : pending)
            fail(p, HttpError(HttpError::Kind::aborted, "SocketException: Connection closed (client reset)"));
    }

private:
    // Free of the client: the client may be gone when the exchange ends.
    static async::Task<HttpResponse> wait(async::Completion<HttpResponse> done) { co_return co_await done; }

    void onConnected(const std::shared_ptr<Exchange>& x) {
        x->connectTimer.cancel();
        // The head's limit starts with the request, not with the connect: a
        // slow connect has its own limit and must not eat into this one.
        const std::weak_ptr<Exchange> weak = x;
        // Runs from before the write, so the time to send a large request body counts against the
        // head limit too.
        x->headTimer = _scheduler.singleShot(x->headTimeout, [this, weak, limit = x->headTimeout] {
            if (auto p = weak.lock())
                fail(p, HttpError(HttpError::Kind::timeout,
                                  "TimeoutException: no response head within " + seconds(limit) + " (timed out)"));
        });
        x->socket->write(x->wire);
        x->wire.clear();
    }

    void onReadable(const std::shared_ptr<Exchange>& x) { consume(x, x->socket->readAll()); }

    void onClosed(const std::shared_ptr<Exchange>& x) {
        // What arrived with the close still counts; a body that runs to the
        // end of the connection ends here.
        consume(x, x->socket->readAll());
        // The bytes just read may have completed or failed the exchange, and settle() has then
        // already given up the socket.
        if (x->settled) return;
        // Tells the reader that no more bytes will come; the empty feed that follows picks up the
        // state this leads to.
        x->reader.finish();
        consume(x, {});
    }

    void onError(const std::shared_ptr<Exchange>& x, QAbstractSocket::SocketError code) {
        // With "Connection: close" the peer closing is the normal end of an answer, so the reader
        // decides whether the response was whole.
        if (code == QAbstractSocket::RemoteHostClosedError) return onClosed(x);
        fail(x, socketError(code, x->socket->errorString(), x->endpoint, x->sslErrors));
    }

    // The one place where bytes reach the reader. It moves the exchange from the head limit to the
    // body limit and settles it when the reader is complete or has failed.
    void consume(const std::shared_ptr<Exchange>& x, const QByteArray& bytes) {
        // Sampled before feeding, so that the change from no head to head is noticed exactly once.
        const bool hadHead = x->reader.headComplete();
        const auto state = x->reader.feed(bytes);
        if (state == Http1ResponseReader::State::failed) return fail(x, *x->reader.error());
        if (!hadHead && x->reader.headComplete()) {
            x->headTimer.cancel();
            // A response that arrives whole in one read needs no body timer. Otherwise the limit
            // covers the entire body: later reads do not restart it.
            if (state != Http1ResponseReader::State::complete) {
                const std::weak_ptr<Exchange> weak = x;
                x->bodyTimer = _scheduler.singleShot(x->bodyTimeout, [this, weak, limit = x->bodyTimeout] {
                    if (auto p = weak.lock())
                        fail(p, HttpError(HttpError::Kind::timeout,
                                          "TimeoutException: response body not complete within " + seconds(limit) +
                                              " (timed out)"));
                });
            }
        }
        if (state == Http1ResponseReader::State::complete) settle(x, x->reader.takeResponse());
    }

    void fail(const std::shared_ptr<Exchange>& x, const HttpError& e) { settle(x, std::make_exception_ptr(e)); }

    // Ends the exchange once: stops its timers, drops the connection and
    // hands the outcome to the waiter on a later turn of the loop, so a waiter
    // that reacts by closing this client never runs inside the client's code.
    template <typename Outcome>
    void settle(const std::shared_ptr<Exchange>& x, Outcome outcome) {
        // Several endings can compete, such as a timeout and a socket error; the first one is
        // kept. x must not refer to an element of _pending itself, because the erase below would
        // destroy or shift it.
        if (x->settled) return;
        x->settled = true;
        x->connectTimer.cancel();
        x->headTimer.cancel();
        x->bodyTimer.cancel();
        std::erase(_pending, x);
        if (QSslSocket* socket = x->socket) {
            x->socket = nullptr;
            // Disconnected first because abort() can emit signals at once. The deletion is
            // deferred since this often runs inside one of the socket's own signals.
            QObject::disconnect(socket, nullptr, nullptr, nullptr);
            socket->abort();
            socket->deleteLater();
        }
        // The posted task holds only this copy, so the result is still delivered after the
        // exchange and the client are gone.
        auto done = x->done;
        if constexpr (std::is_same_v<Outcome, std::exception_ptr>)
            _scheduler.post([done, outcome]() mutable { done.fail(outcome); });
        else
            _scheduler.post([done, r = std::move(outcome)]() mutable { done.complete(std::move(r)); });
    }

    async::Scheduler& _scheduler;
    QSslConfiguration _tls;
    async::Duration _connectTimeout;
    QByteArray _userAgent;
    // Exchanges started but not yet settled; close() fails whatever is left here.
    std::vector<std::shared_ptr<Exchange>> _pending;
    bool _closed = false;
};

// No path means no extra certificates and no problem. An unreadable file, or one without a PEM
// certificate, gives an empty list and a text in problem rather than an exception.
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

// The list is taken as it is and no file is read, so caProblem() stays empty.
QtHttpClientFactory::QtHttpClientFactory(async::Scheduler& scheduler, QList<QSslCertificate> extraCas)
    : _scheduler(scheduler), _extraCas(std::move(extraCas)) {}

QByteArray QtHttpClientFactory::userAgent() {
    // The kernel and the distribution with its release, no more: enough to
    // tell platforms apart in the service's logs, too little to single out a
    // machine.
    auto clean = [](QString s) {
        // Only plain ASCII remains, so the conversion to Latin-1 loses nothing and no line break
        // or parenthesis can upset the header.
        s.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9._ -]")));
        return s.simplified();
    };
    QString system = clean(QSysInfo::kernelType());
    if (!system.isEmpty()) system[0] = system[0].toUpper();
    const QString product = clean(QSysInfo::productType() + QLatin1Char(' ') + QSysInfo::productVersion());
    // With kernel "linux", product "ubuntu" and version "24.04" the result is "Linux; ubuntu
    // 24.04". A product equal to the kernel name is not repeated.
    if (!product.isEmpty() && product.compare(system, Qt::CaseInsensitive) != 0)
        system += QStringLiteral("; ") + product;
    return QByteArray("KORUvpn/" KORU_VERSION " (") + system.toLatin1() + ')';
}

std::unique_ptr<HttpClient> QtHttpClientFactory::create(async::Duration connectTimeout, async::Duration) {
    // The idle limit has nothing to act on: every connection carries one
    // exchange and is closed after it.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!_extraCas.isEmpty()) {
        // Read once per process, so later changes to the system store show only after a restart.
        // setCaCertificates() replaces the whole list, which is why the system's certificates are
        // joined with the extra ones.
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        QList<QSslCertificate> cas = system;
        cas += _extraCas;
        tls.setCaCertificates(cas);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    static const QByteArray agent = userAgent();
    return std::make_unique<QtHttpClient>(_scheduler, tls, connectTimeout, agent);
}
