#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "async/broadcast.h"
#include "async/task.h"

enum class ConnectivityKind { wifi, mobile, ethernet, vpn, bluetooth, other, none };

QString connectivityKindName(ConnectivityKind k);  // "wifi", "ethernet", …

using ConnectivityKinds = QList<ConnectivityKind>;

// The connectivity monitor: current kinds and a stream of changes, delivered
// on the main thread. "No network" is reported as {none}.
class Connectivity {
public:
    virtual ~Connectivity() = default;
    virtual async::Task<ConnectivityKinds> checkConnectivity() = 0;
    virtual async::Broadcast<ConnectivityKinds>& changes() = 0;
};

// Wi-Fi information; nullopt when unknown.
class WifiInfo {
public:
    virtual ~WifiInfo() = default;
    virtual async::Task<std::optional<QString>> wifiName() = 0;
    virtual async::Task<std::optional<QString>> wifiBssid() = 0;
};
