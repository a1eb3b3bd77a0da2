#pragma once

#include "app/platform/secure_store.h"

// The desktop's secret service through QtKeychain (service "koruvpn"). No
// insecure fallback: without a secret service the operations fail rather than
// writing secrets to a plain file.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("koruvpn"));
    async::Task<std::optional<QString>> read(const QString& key) override;
    async::Task<> write(const QString& key, const QString& value) override;
    async::Task<> remove(const QString& key) override;

private:
    QString _service;
};
