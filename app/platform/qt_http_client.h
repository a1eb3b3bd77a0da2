#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

#include "app/platform/http_client.h"

struct ClientSettings;

// HttpClient on QNetworkAccessManager over TLS. Trusts the system store plus
// the extra CA named by the settings; certificate and host-name checks are
// always on (an untrusted server fails with a HandshakeException).
class QtHttpClientFactory final : public HttpClientFactory {
public:
    QtHttpClientFactory(async::Scheduler& scheduler, const ClientSettings& settings);
    // For callers that already hold the certificates to trust besides the system store.
    QtHttpClientFactory(async::Scheduler& scheduler, QList<QSslCertificate> extraCas);

    std::unique_ptr<HttpClient> create(async::Duration connectTimeout, async::Duration idleTimeout) override;

    const QList<QSslCertificate>& extraCas() const { return _extraCas; }
    // Why the extra CA file could not be used, empty when it was fine or none was set.
    const QString& caProblem() const { return _caProblem; }

private:
    async::Scheduler& _scheduler;
    QList<QSslCertificate> _extraCas;
    QString _caProblem;
};
