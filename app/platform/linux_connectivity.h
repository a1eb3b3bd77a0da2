#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

#include "app/platform/connectivity.h"
#include "async/scheduler.h"

class QSocketNotifier;

// The connectivity monitor on Linux: watches links and addresses over
// rtnetlink and reports the kinds of the links that are up and carry a global
// address. Both netlink sockets are opened in the constructor, so the monitor
// stays bound to the network namespace of the thread that made it.
//
// Reports are made on the thread that made it (the main thread), only when
// the picture actually changed, and a burst of netlink events (a link coming
// up brings several) is folded into one report.
class LinuxConnectivity final : public Connectivity {
public:
    struct Options {
        // Quiet time after the last netlink event before the picture is read.
        async::Duration settle = std::chrono::milliseconds(250);
        // A steady stream of events still yields a report this often.
        async::Duration maxDelay = std::chrono::seconds(1);
        // Our own tunnel devices: reported as vpn whatever their link type.
        QStringList tunnelInterfaces;
    };

    struct Link {
        int index = 0;
        QString name;
        QString linkKind;  // rtnetlink IFLA_INFO_KIND ("tun", "wireguard", "veth", …), may be empty
        ConnectivityKind kind = ConnectivityKind::ethernet;
        bool up = false;              // administratively up and with carrier
        QStringList globalAddresses;  // stable global addresses (no temporary IPv6)
        bool counts() const { return up && !globalAddresses.isEmpty(); }
    };

    explicit LinuxConnectivity(async::Scheduler& scheduler);
    LinuxConnectivity(async::Scheduler& scheduler, Options options);
    ~LinuxConnectivity() override;
    LinuxConnectivity(const LinuxConnectivity&) = delete;
    LinuxConnectivity& operator=(const LinuxConnectivity&) = delete;

    async::Task<ConnectivityKinds> checkConnectivity() override;
    async::Broadcast<ConnectivityKinds>& changes() override { return _changes; }

    // False when the change socket could not be opened (then only
    // checkConnectivity() works, and no changes are reported).
    bool isWatching() const { return _eventFd >= 0; }

    // The current links, loopback left out. Empty when the query failed.
    QList<Link> links() const;
    // {none} when no link counts; otherwise each kind once, in a fixed order.
    static ConnectivityKinds kindsOf(const QList<Link>& links);

private:
    std::optional<QList<Link>> query() const;
    void onReadable();
    void refresh();
    QString signatureOf(const QList<Link>& links) const;

    async::Scheduler& _scheduler;
    Options _options;
    int _eventFd = -1;
    int _queryFd = -1;
    mutable unsigned _querySeq = 0;
    std::unique_ptr<QSocketNotifier> _notifier;
    async::Timer _settleTimer;
    async::TimePoint _firstPending{};
    bool _pending = false;
    QString _lastSignature;
    async::Broadcast<ConnectivityKinds> _changes;
};
