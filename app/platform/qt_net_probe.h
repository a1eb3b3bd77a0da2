#pragma once

#include "app/platform/net_probe.h"

namespace async {
class Scheduler;
}

// NetProbe on Qt sockets and name lookups. Every limit is a scheduler timer,
// so the probe keeps to the application's one clock.
class QtNetProbe final : public NetProbe {
public:
    explicit QtNetProbe(async::Scheduler& scheduler) : _scheduler(scheduler) {}

    async::Task<> tcpConnect(const QString& host, quint16 port, async::Duration limit) override;
    async::Task<QList<QHostAddress>> lookup(const QString& host, async::Duration limit) override;
    async::Task<QList<QHostAddress>> lookupIpv6(const QString& host, async::Duration limit) override;
    QList<NetInterface> interfaces() override;
    bool sendUdp(const QHostAddress& address, quint16 port, const QByteArray& payload) override;

private:
    async::Scheduler& _scheduler;
};
