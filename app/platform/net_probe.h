#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include "async/scheduler.h"
#include "async/task.h"

class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NetInterface {
    QString name;
    QStringList addresses;  // text form; loopback and link-local left out
};

// Sockets and names for the network probes.
class NetProbe {
public:
    virtual ~NetProbe() = default;
    // Connects and closes at once. Throws NetError (text includes "timed out"
    // at the limit) when no connection was made.
    virtual async::Task<> tcpConnect(const QString& host, quint16 port, async::Duration limit) = 0;
    // Name lookup of any family / of IPv6 only. Empty at the limit or when the
    // name has no such records; throws NetError on a lookup failure.
    virtual async::Task<QList<QHostAddress>> lookup(const QString& host, async::Duration limit) = 0;
    virtual async::Task<QList<QHostAddress>> lookupIpv6(const QString& host, async::Duration limit) = 0;
    // Throws NetError when the listing fails.
    virtual QList<NetInterface> interfaces() = 0;
    // Best effort; answers whether the datagram was handed to the system.
    virtual bool sendUdp(const QHostAddress& address, quint16 port, const QByteArray& payload) = 0;
};
