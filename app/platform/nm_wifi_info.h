#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>
#include <optional>

#include "app/platform/connectivity.h"

// Wi-Fi name and access-point address from NetworkManager over the system
// bus. Unknown (nullopt) when there is no bus, no NetworkManager, or the
// machine's primary connection is not a Wi-Fi one; never throws.
class NmWifiInfo final : public WifiInfo {
public:
    NmWifiInfo();  // the system bus
    explicit NmWifiInfo(QDBusConnection bus);

    async::Task<std::optional<QString>> wifiName() override;
    async::Task<std::optional<QString>> wifiBssid() override;

    // Each bus call gives up after this long.
    void setCallTimeoutMs(int ms) { _timeoutMs = ms; }

private:
    async::Task<std::optional<QVariant>> property(QString path, QString interface, QString name);
    async::Task<std::optional<QString>> accessPointPath();
    async::Task<std::optional<QVariant>> accessPointProperty(QString name);

    QDBusConnection _bus;
    int _timeoutMs = 2000;
};
