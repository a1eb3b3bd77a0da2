#include "app/platform/host_address_book.h"

#include <QHash>
#include <QMutex>

namespace {

// A few names are ever looked up (the service's hosts); a bound all the same.
constexpr qsizetype kMaxHosts = 16;
constexpr qsizetype kMaxAddressesPerHost = 8;

QMutex& lock() {
    static QMutex m;
    return m;
}
QHash<QString, QList<QHostAddress>>& book() {
    static QHash<QString, QList<QHostAddress>> b;
    return b;
}

}  // namespace

void HostAddressBook::remember(const QString& host, const QList<QHostAddress>& addresses) {
    if (addresses.isEmpty()) return;
    QMutexLocker guard(&lock());
    auto& b = book();
    if (!b.contains(host) && b.size() >= kMaxHosts) b.clear();
    b.insert(host.toLower(), addresses.mid(0, kMaxAddressesPerHost));
}

QList<QHostAddress> HostAddressBook::addresses(const QString& host) {
    QMutexLocker guard(&lock());
    return book().value(host.toLower());
}

void HostAddressBook::forgetAll() {
    QMutexLocker guard(&lock());
    book().clear();
}
