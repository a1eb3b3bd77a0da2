#pragma once

// An HTTP/1.1 server of the test's own on loopback, over TLS with a throw-away
// certificate authority, that answers what the test says (a well-formed reply
// or any bytes at all), drops connections on cue and keeps every request it
// read, byte for byte.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/pem.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/service/test_ca.h"

// A throw-away CA and a server certificate for the given names.
struct Pki {
    template <typename Write>
    static QByteArray pem(Write write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        QByteArray out(data, n);
        BIO_free(bio);
        return out;
    }

    explicit Pki(const std::vector<std::string>& names) {
        const auto pki = sandbox::TestPki::make("koruvpn exchange test", names);
        ca = QSslCertificate(QByteArray::fromStdString(pki.caPem()), QSsl::Pem);
        cert = QSslCertificate(pem([&](BIO* b) { PEM_write_bio_X509(b, pki.serverCert.get()); }), QSsl::Pem);
        key = QSslKey(pem([&](BIO* b) {
                          PEM_write_bio_PrivateKey(b, pki.serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
                      }),
                      QSsl::Ec);
    }
    QSslCertificate ca, cert;
    QSslKey key;
};

// HTTP/1.1 on loopback, TLS unless made without a certificate. Every request
// it reads in full is kept; the next N requests to a path can be dropped.
class ExchangeServer {
public:
    enum class Drop {
        afterRequest,       // the request is read, the connection closed, no answer
        resetAfterRequest,  // the same with a TCP reset
        midBody,            // a head promising 200 bytes, a few of them, then the close
        silent,             // read and never answered
        headOnly,           // a head promising a body that never comes
    };
    struct Seen {
        QByteArray method, target, path, body;
        QList<QPair<QByteArray, QByteArray>> headers;  // as they came, in order
        std::chrono::steady_clock::time_point at;
    };
    struct Answer {
        int status = 200;
        QByteArray body = "{}";
        QByteArray contentType = "application/json";
    };

    explicit ExchangeServer(const Pki* pki) {
        if (pki) {
            auto* tls = new QSslServer();
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(pki->cert);
            config.setPrivateKey(pki->key);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->setSslConfiguration(config);
            _server.reset(tls);
        } else {
            _server = std::make_unique<QTcpServer>();
        }
        QObject::connect(_server.get(), &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* s = _server->nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] { onData(s, *buffer); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        _server->listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return _server->serverPort(); }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }
    void drop(const QByteArray& path, Drop how, int times) {
        for (int i = 0; i < times; ++i) _drops[path].push_back(how);
    }
    void clearDrops() { _drops.clear(); }
    std::vector<Seen> to(const QByteArray& path) const {
        std::vector<Seen> out;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(out), [&](const Seen& s) { return s.path == path; });
        return out;
    }

    std::function<Answer(const Seen&)> answer = [](const Seen&) { return Answer{}; };
    // When set, the bytes it gives are the whole answer, whatever they are.
    std::function<QByteArray(const Seen&)> verbatim;
    std::vector<Seen> seen;

private:
    void onData(QTcpSocket* s, QByteArray& buffer) {
        buffer += s->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        Seen r;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> requestLine = lines[0].trimmed().split(' ');
        r.method = requestLine.value(0);
        r.target = requestLine.value(1);
        r.path = r.target.left(r.target.indexOf('?') < 0 ? r.target.size() : r.target.indexOf('?'));
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            r.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            if (line.left(colon).compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        if (buffer.size() < end + 4 + length) return;
        r.body = buffer.mid(end + 4, length);
        r.at = std::chrono::steady_clock::now();
        buffer.clear();
        seen.push_back(r);

        auto& drops = _drops[r.path];
        if (drops.empty() && verbatim) {
            s->write(verbatim(r));
            s->disconnectFromHost();
            return;
        }
        if (drops.empty()) return respond(s, answer(r));
        const Drop how = drops.front();
        drops.pop_front();
        switch (how) {
            case Drop::afterRequest:
                s->disconnectFromHost();
                break;
            case Drop::resetAfterRequest: {
                const linger hard{1, 0};
                ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                s->abort();
                break;
            }
            case Drop::midBody:
                s->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"wg_config\": "
                    "{");
                s->flush();
                s->disconnectFromHost();
                break;
            case Drop::silent:
                break;
            case Drop::headOnly:
                s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n");
                s->flush();
                break;
        }
    }

    static void respond(QTcpSocket* s, const Answer& a) {
        s->write("HTTP/1.1 " + QByteArray::number(a.status) + " X\r\nContent-Type: " + a.contentType +
                 "\r\nContent-Length: " + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body);
        s->disconnectFromHost();
    }

    std::unique_ptr<QTcpServer> _server;
    std::map<QByteArray, std::deque<Drop>> _drops;
};
