#include "app/platform/linux_connectivity.h"

#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

int openRouteSocket(unsigned groups, bool nonBlocking) {
    int flags = SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    int fd = ::socket(AF_NETLINK, flags, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        ::close(fd);
        return -1;
    }
    if (!nonBlocking) {
        // A kernel that never answers a dump must not hang the UI thread.
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (groups != 0) {
        // Bursts (many addresses at once) should not overrun the queue; an
        // overrun is survivable anyway because every event triggers a full read.
        int size = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return fd;
}

// Sends one dump request and hands every answered message to `onMessage`.
// Answers false when the dump failed or was cut short.
template <typename Fn>
bool dump(int fd, unsigned seq, int type, unsigned char family, Fn onMessage) {
    struct {
        nlmsghdr hdr;
        union {
            ifinfomsg link;
            ifaddrmsg addr;
        } body;
    } req{};
    const bool isLink = type == RTM_GETLINK;
    req.hdr.nlmsg_len = NLMSG_LENGTH(isLink ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    req.hdr.nlmsg_type = static_cast<unsigned short>(type);
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = seq;
    if (isLink)
        req.body.link.ifi_family = family;
    else
        req.body.addr.ifa_family = family;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (static_cast<size_t>(n) > buf.size()) {
            // Truncated datagram: grow and ask again (the rest is lost).
            buf.resize(static_cast<size_t>(n));
            return false;
        }
        int len = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier dump
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;
            onMessage(h);
        }
    }
}

bool isWireless(const QString& name, int index) {
    const QString base = QStringLiteral("/sys/class/net/") + name;
    // sysfs may belong to another network namespace than our sockets (a test
    // that entered a namespace without remounting /sys): trust it only when
    // it describes the same device.
    QFile ifindex(base + QStringLiteral("/ifindex"));
    if (!ifindex.open(QIODevice::ReadOnly)) return false;
    if (ifindex.readAll().trimmed().toInt() != index) return false;
    if (QFile::exists(base + QStringLiteral("/wireless")) || QFile::exists(base + QStringLiteral("/phy80211")))
        return true;
    QFile uevent(base + QStringLiteral("/uevent"));
    if (uevent.open(QIODevice::ReadOnly)) return uevent.readAll().contains("DEVTYPE=wlan");
    return false;
}

QString attrString(const rtattr* a) {
    const int len = static_cast<int>(RTA_PAYLOAD(a));
    const char* p = static_cast<const char*>(RTA_DATA(a));
    return QString::fromUtf8(p, static_cast<int>(strnlen(p, static_cast<size_t>(len))));
}

int kindOrder(ConnectivityKind k) {
    switch (k) {
        case ConnectivityKind::wifi:
            return 0;
        case ConnectivityKind::mobile:
            return 1;
        case ConnectivityKind::ethernet:
            return 2;
        case ConnectivityKind::vpn:
            return 3;
        case ConnectivityKind::bluetooth:
            return 4;
        case ConnectivityKind::other:
            return 5;
        case ConnectivityKind::none:
            return 6;
    }
    return 7;
}

}  // namespace

LinuxConnectivity::LinuxConnectivity(async::Scheduler& scheduler) : LinuxConnectivity(scheduler, Options{}) {}

LinuxConnectivity::LinuxConnectivity(async::Scheduler& scheduler, Options options)
    : _scheduler(scheduler), _options(std::move(options)) {
    _queryFd = openRouteSocket(0, false);
    _eventFd = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, true);
    if (_eventFd >= 0) {
        _notifier = std::make_unique<QSocketNotifier>(_eventFd, QSocketNotifier::Read);
        QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    }
    // Only changes are reported: remember what the machine looks like now.
    _lastSignature = signatureOf(links());
}

LinuxConnectivity::~LinuxConnectivity() {
    _settleTimer.cancel();
    _notifier.reset();
    if (_eventFd >= 0) ::close(_eventFd);
    if (_queryFd >= 0) ::close(_queryFd);
    _changes.close();
}

async::Task<ConnectivityKinds> LinuxConnectivity::checkConnectivity() {
    auto current = query();
    // A failed read says nothing about the network; retry once before
    // answering, and never answer "none" for it.
    if (!current) current = query();
    if (!current) throw std::runtime_error("rtnetlink query failed");
    co_return kindsOf(*current);
}

QList<LinuxConnectivity::Link> LinuxConnectivity::links() const {
    return query().value_or(QList<Link>{});
}

std::optional<QList<LinuxConnectivity::Link>> LinuxConnectivity::query() const {
    if (_queryFd < 0) return std::nullopt;
    QList<Link> result;

    std::map<int, Link> byIndex;
    const bool linksOk = dump(_queryFd, ++_querySeq, RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if (ifi->ifi_flags & IFF_LOOPBACK) return;
        Link link;
        link.index = ifi->ifi_index;
        link.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == IFLA_IFNAME) {
                link.name = attrString(a);
            } else if (a->rta_type == IFLA_LINKINFO) {
                int ilen = static_cast<int>(RTA_PAYLOAD(a));
                for (auto* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, ilen); i = RTA_NEXT(i, ilen))
                    if (i->rta_type == IFLA_INFO_KIND) link.linkKind = attrString(i);
            }
        }
        const bool tunnel = (link.linkKind == QLatin1String("tun") && ifi->ifi_type != ARPHRD_ETHER) ||
                            link.linkKind == QLatin1String("wireguard") || ifi->ifi_type == ARPHRD_NONE ||
                            _options.tunnelInterfaces.contains(link.name);
        if (tunnel)
            link.kind = ConnectivityKind::vpn;
        else if (isWireless(link.name, link.index))
            link.kind = ConnectivityKind::wifi;
        else
            link.kind = ConnectivityKind::ethernet;
        byIndex[link.index] = link;
    });
    if (!linksOk) return std::nullopt;

    const bool addrsOk = dump(_queryFd, ++_querySeq, RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        auto it = byIndex.find(static_cast<int>(ifa->ifa_index));
        if (it == byIndex.end()) return;
        if (ifa->ifa_scope != RT_SCOPE_UNIVERSE) return;
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
        unsigned flags = ifa->ifa_flags;
        const void* local = nullptr;
        const void* address = nullptr;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
            if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
            if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
            if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(unsigned))
                std::memcpy(&flags, RTA_DATA(a), sizeof(unsigned));
        }
        // An address still in duplicate detection, or refused by it, cannot
        // carry traffic; temporary IPv6 addresses rotate and are not news.
        if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_TEMPORARY)) return;
        // On point-to-point links IFA_ADDRESS is the peer; ours is IFA_LOCAL.
        const void* mine = local ? local : address;
        if (!mine) return;
        QHostAddress host;
        if (ifa->ifa_family == AF_INET) {
            quint32 v4;
            std::memcpy(&v4, mine, sizeof v4);
            host.setAddress(ntohl(v4));
            if (host.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16)) return;
        } else {
            host.setAddress(static_cast<const quint8*>(mine));
            if (host.isLinkLocal() || host.isLoopback()) return;
        }
        it->second.globalAddresses << host.toString();
    });
    if (!addrsOk) return std::nullopt;

    for (auto& [index, link] : byIndex) {
        link.globalAddresses.sort();
        result << link;
    }
    return result;
}

ConnectivityKinds LinuxConnectivity::kindsOf(const QList<Link>& links) {
    ConnectivityKinds kinds;
    for (const auto& link : links)
        if (link.counts() && !kinds.contains(link.kind)) kinds << link.kind;
    if (kinds.isEmpty()) return {ConnectivityKind::none};
    std::sort(kinds.begin(), kinds.end(), [](auto a, auto b) { return kindOrder(a) < kindOrder(b); });
    return kinds;
}

QString LinuxConnectivity::signatureOf(const QList<Link>& links) const {
    // What a report is about: which links carry the machine's networks, and
    // with which addresses (a new address on the same link is a new network
    // for the tunnel, e.g. another hotspot on the same Wi-Fi adapter).
    QStringList parts;
    for (const auto& link : links)
        if (link.counts())
            parts << link.name + QLatin1Char('=') + connectivityKindName(link.kind) + QLatin1Char(':') +
                         link.globalAddresses.join(QLatin1Char(','));
    return parts.join(QLatin1Char(';'));
}

void LinuxConnectivity::onReadable() {
    // Drain everything queued; the content does not matter, a full read
    // follows once the burst settles.
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::recv(_eventFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // EAGAIN, or ENOBUFS after an overrun: either way, re-read
    }
    const auto now = _scheduler.now();
    if (!_pending) {
        _pending = true;
        _firstPending = now;
    }
    auto delay = _options.settle;
    const auto deadline = _firstPending + _options.maxDelay;
    if (now + delay > deadline) delay = std::max(async::Duration::zero(), deadline - now);
    _settleTimer = _scheduler.singleShot(delay, [this] { refresh(); });
}

void LinuxConnectivity::refresh() {
    _pending = false;
    const auto current = query();
    if (!current) {
        // Interrupted dump (the links changed while being read): read again.
        _pending = true;
        _firstPending = _scheduler.now();
        _settleTimer = _scheduler.singleShot(_options.settle, [this] { refresh(); });
        return;
    }
    const QString signature = signatureOf(*current);
    if (signature == _lastSignature) return;
    _lastSignature = signature;
    _changes.add(kindsOf(*current));
}
