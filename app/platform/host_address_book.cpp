#include "app/platform/host_address_book.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

#include "app/platform/preferences.h"

namespace {

// A few names are ever looked up (the service's hosts); a bound all the same.
constexpr qsizetype kMaxHosts = 16;
constexpr qsizetype kMaxAddressesPerHost = 8;
// One entry a host: "name address address…".
const QString kStoreKey = QStringLiteral("remembered_host_addresses");

struct Book {
    QMutex lock;
    QHash<QString, QList<QHostAddress>> entries;
    Preferences* store = nullptr;
};

Book& book() {
    static Book b;
    return b;
}

void save(Book& b) {
    if (!b.store) return;
    QStringList lines;
    for (auto it = b.entries.cbegin(); it != b.entries.cend(); ++it) {
        QStringList line{it.key()};
        for (const QHostAddress& a : it.value()) line << a.toString();
        lines << line.join(QLatin1Char(' '));
    }
    lines.sort();
    b.store->setStringList(kStoreKey, lines);
}

// What the file says is checked as anything read from disk: a name without
// blanks and parsable addresses, within the bounds.
void load(Book& b) {
    const QStringList lines = b.store->getStringList(kStoreKey).value_or(QStringList());
    for (const QString& line : lines) {
        if (b.entries.size() >= kMaxHosts) break;
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 2 || b.entries.contains(fields[0].toLower())) continue;
        QList<QHostAddress> addresses;
        for (const QString& f : fields.mid(1, kMaxAddressesPerHost)) {
            const QHostAddress a(f);
            if (!a.isNull()) addresses << a;
        }
        if (!addresses.isEmpty()) b.entries.insert(fields[0].toLower(), addresses);
    }
}

}  // namespace

void HostAddressBook::remember(const QString& host, const QList<QHostAddress>& addresses) {
    if (addresses.isEmpty() || host.isEmpty() || host.contains(QLatin1Char(' '))) return;
    const QString key = host.toLower();
    const QList<QHostAddress> kept = addresses.mid(0, kMaxAddressesPerHost);
    Book& b = book();
    QMutexLocker guard(&b.lock);
    if (b.entries.value(key) == kept) return;
    if (!b.entries.contains(key) && b.entries.size() >= kMaxHosts) b.entries.clear();
    b.entries.insert(key, kept);
    // Written only on a change: every request looks its host up again.
    save(b);
}

QList<QHostAddress> HostAddressBook::addresses(const QString& host) {
    Book& b = book();
    QMutexLocker guard(&b.lock);
    return b.entries.value(host.toLower());
}

void HostAddressBook::forgetAll() {
    Book& b = book();
    QMutexLocker guard(&b.lock);
    b.entries.clear();
    save(b);
}

void HostAddressBook::keepIn(Preferences* store) {
    Book& b = book();
    QMutexLocker guard(&b.lock);
    b.store = store;
    if (!store) return;
    load(b);
    save(b);
}
