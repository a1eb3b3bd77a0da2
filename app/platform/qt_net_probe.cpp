/*
 * Tests TCP connections, resolves names, lists interfaces and sends datagrams with Qt. In the
 * coroutine methods a Qt callback and a scheduler timer race for one completion: the first to
 * arrive decides, and the coroutine then stops the other. A passed limit is an error for the
 * connect test but an empty list for the lookups. Interface listing and UDP sending answer at
 * once, without a limit.
 */
#include "app/platform/qt_net_probe.h"

#include <QDnsLookup>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QUdpSocket>
#include <memory>
#include <optional>
#include <utility>

#include "async/scheduler.h"

namespace {

// Answers whether the address is one the interface listing leaves out.
bool isLoopbackOrLinkLocal(const QHostAddress& a) { return a.isLoopback() || a.isLinkLocal(); }

// The waiting coroutine resumes inside the object's own signal (a completion
// resumes its waiters at once) and may end there; deleting the object on the
// spot would pull it from under Qt's code that is still emitting. It goes
// once control is back in the event loop.
template <typename T, typename... Args>
std::shared_ptr<T> makeDeferred(Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* o) { o->deleteLater(); });
}

}  // namespace

// Returning normally means the connection was made; a failure or a passed limit throws NetError
// with the reason. The connection is only a test and is dropped at once.
async::Task<> QtNetProbe::tcpConnect(const QString& host, quint16 port, async::Duration limit) {
    auto socket = makeDeferred<QTcpSocket>();
    async::Completion<QString> outcome;  // empty text = connected
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(),
                     [outcome]() mutable { outcome.complete(QString()); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                     [outcome, s = socket.get()](QAbstractSocket::SocketError) mutable {
                         // An empty text stands for success, so an error without a text needs a
                         // substitute or it would count as connected.
                         outcome.complete(s->errorString().isEmpty() ? QStringLiteral("connection failed") : s->errorString());
                     });
    async::Timer limitTimer = _scheduler.singleShot(limit, [outcome, host, port]() mutable {
        outcome.complete(QStringLiteral("Connection to %1:%2 timed out").arg(host).arg(port));
    });
    socket->connectToHost(host, port);
    const QString error = co_await outcome;
    limitTimer.cancel();
    // Handlers are removed before abort(), which can emit signals of its own. The throw comes
    // last, so the socket is closed on both paths.
    socket->disconnect();
    socket->abort();
    if (!error.isEmpty()) throw NetError(error.toStdString());
}

async::Task<QList<QHostAddress>> QtNetProbe::lookup(const QString& host, async::Duration limit) {
    QHostAddress literal;
    // An address given as text is returned as it is, without a lookup or a timer.
    if (literal.setAddress(host)) co_return QList<QHostAddress>{literal};

    async::Completion<std::optional<QHostInfo>> done;  // none = the limit passed
    // Ties the callback to this coroutine: if the coroutine is destroyed while waiting, the
    // context goes too and Qt drops the callback.
    auto context = makeDeferred<QObject>();
    const int id = QHostInfo::lookupHost(host, context.get(),
                                         [done](const QHostInfo& info) mutable { done.complete(info); });
    async::Timer limitTimer = _scheduler.singleShot(limit, [done]() mutable { done.complete(std::nullopt); });
    const std::optional<QHostInfo> result = co_await done;
    limitTimer.cancel();
    // A passed limit looks the same to the caller as an unknown name: an empty list. The lookup is
    // aborted because its result is no longer wanted.
    if (!result) {
        QHostInfo::abortHostLookup(id);
        co_return QList<QHostAddress>{};
    }
    const QHostInfo& info = *result;
    // An unknown name is a valid answer and gives an empty list; other resolver errors throw.
    if (info.error() == QHostInfo::HostNotFound) co_return QList<QHostAddress>{};
    if (info.error() != QHostInfo::NoError) throw NetError(info.errorString().toStdString());
    co_return info.addresses();
}

// Asks DNS for AAAA records itself, while lookup() uses the system's resolver and may return both
// address families. An IPv4 literal gives an empty list.
async::Task<QList<QHostAddress>> QtNetProbe::lookupIpv6(const QString& host, async::Duration limit) {
    QHostAddress literal;
    if (literal.setAddress(host)) {
        if (literal.protocol() == QAbstractSocket::IPv6Protocol) co_return QList<QHostAddress>{literal};
        co_return QList<QHostAddress>{};
    }
    auto dns = makeDeferred<QDnsLookup>(QDnsLookup::AAAA, host);
    async::Completion<bool> done;  // false = the limit passed
    QObject::connect(dns.get(), &QDnsLookup::finished, dns.get(), [done]() mutable { done.complete(true); });
    async::Timer limitTimer = _scheduler.singleShot(limit, [done]() mutable { done.complete(false); });
    dns->lookup();
    const bool finished = co_await done;
    limitTimer.cancel();
    if (!finished) {
        // abort() makes the lookup emit finished, so the handler is removed first.
        dns->disconnect();
        dns->abort();
        co_return QList<QHostAddress>{};
    }
    if (dns->error() == QDnsLookup::NotFoundError) co_return QList<QHostAddress>{};
    if (dns->error() != QDnsLookup::NoError) throw NetError(dns->errorString().toStdString());
    QList<QHostAddress> out;
    for (const QDnsHostAddressRecord& r : dns->hostAddressRecords())
        if (r.value().protocol() == QAbstractSocket::IPv6Protocol) out << r.value();
    co_return out;
}

QList<NetInterface> QtNetProbe::interfaces() {
    QList<NetInterface> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (!iface.isValid()) continue;
        NetInterface n;
        n.name = iface.humanReadableName();
        for (const QNetworkAddressEntry& e : iface.addressEntries()) {
            const QHostAddress a = e.ip();
            if (a.isNull() || isLoopbackOrLinkLocal(a)) continue;
            // A scope id would appear in the text as a suffix such as "%eth0"; clearing it leaves
            // the bare address.
            QHostAddress plain = a;
            plain.setScopeId(QString());
            n.addresses << plain.toString();
        }
        // An interface with only filtered addresses, such as the loopback one, is left out
        // altogether.
        if (!n.addresses.isEmpty()) out << n;
    }
    return out;
}

// True means the system took the whole datagram, not that it arrived. A failed write returns -1,
// which matches no size. The socket closes on return, so no reply can be received through it.
bool QtNetProbe::sendUdp(const QHostAddress& address, quint16 port, const QByteArray& payload) {
    QUdpSocket socket;
    return socket.writeDatagram(payload, address, port) == payload.size();
}
