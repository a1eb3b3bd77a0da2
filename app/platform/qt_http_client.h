#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include "app/platform/http_client.h"

struct ClientSettings;

// HttpClient whose every send is exactly one HTTP/1.1 exchange on a fresh
// connection: the request is written once and "Connection: close" ends the
// connection after the answer. A connection that fails fails the call; nothing
// is sent again behind the caller's back (QNetworkAccessManager resends on its
// own, which is why it is not used here). Over TLS it trusts the system store
// plus the extra CA named by the settings; certificate and host-name checks
// are always on (an untrusted server fails with a HandshakeException).
class QtHttpClientFactory final : public HttpClientFactory {
public:
    QtHttpClientFactory(async::Scheduler& scheduler, const ClientSettings& settings);
    // For callers that already hold the certificates to trust besides the system store.
    QtHttpClientFactory(async::Scheduler& scheduler, QList<QSslCertificate> extraCas);

    std::unique_ptr<HttpClient> create(async::Duration connectTimeout, async::Duration idleTimeout) override;

    // "KORUvpn/{version} ({operating system})", sent with every request.
    static QByteArray userAgent();

    const QList<QSslCertificate>& extraCas() const { return _extraCas; }
    // Why the extra CA file could not be used, empty when it was fine or none was set.
    const QString& caProblem() const { return _caProblem; }

private:
    async::Scheduler& _scheduler;
    QList<QSslCertificate> _extraCas;
    QString _caProblem;
};
