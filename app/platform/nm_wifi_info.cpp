/*
 * Finds the access point in use by walking NetworkManager's D-Bus objects, then reads its name or
 * hardware address. The public calls go through accessPointProperty, which has accessPointPath
 * pick an active Wi-Fi connection and then reads one property of its access point. Every bus read
 * passes through property, where a failure becomes nullopt and so reaches the caller as "unknown".
 * The reads run one after another, each with its own time limit, so a full lookup can take several
 * times _timeoutMs.
 */
#include "app/platform/nm_wifi_info.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QList>

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kWireless = QStringLiteral("802-11-wireless");

// NetworkManager answers "/" where a property refers to no object, so that path counts as absent
// just like an empty one.
bool isObject(const QString& path) {
    return !path.isEmpty() && path != QLatin1String("/");
}

QString objectPath(const QVariant& v) {
    if (v.canConvert<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
    return v.toString();
}

QList<QString> objectPaths(const QVariant& v) {
    QList<QString> out;
    // An array of paths usually arrives still marshalled as a QDBusArgument and has to be streamed
    // out; an already converted list is taken as it is. Other types give an empty list.
    if (v.canConvert<QDBusArgument>()) {
        const auto arg = v.value<QDBusArgument>();
        QList<QDBusObjectPath> paths;
        arg >> paths;
        for (const auto& p : paths) out << p.path();
    } else if (v.canConvert<QList<QDBusObjectPath>>()) {
        for (const auto& p : v.value<QList<QDBusObjectPath>>()) out << p.path();
    }
    return out;
}

}  // namespace

NmWifiInfo::NmWifiInfo() : NmWifiInfo(QDBusConnection::systemBus()) {}

NmWifiInfo::NmWifiInfo(QDBusConnection bus) : _bus(std::move(bus)) {}

// The strings are taken by value so that they live in the coroutine frame while the call is
// pending.
async::Task<std::optional<QVariant>> NmWifiInfo::property(QString path, QString interface, QString name) {
    if (!_bus.isConnected()) co_return std::nullopt;
    auto msg = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("Get"));
    msg << interface << name;
    async::Completion<QDBusMessage> done;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(msg, _timeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done](QDBusPendingCallWatcher* w) mutable {
        done.complete(w->reply());
        // The watcher is emitting this signal, so it may only be deleted later, from the event
        // loop.
        w->deleteLater();
    });
    const QDBusMessage reply = co_await done;
    // A timeout or a D-Bus error arrives as a message of another type and ends here.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return std::nullopt;
    // Properties.Get wraps its result in a variant; callers get the inner value.
    co_return reply.arguments().first().value<QDBusVariant>().variant();
}

async::Task<std::optional<QString>> NmWifiInfo::accessPointPath() {
    // The connection that carries the default route first; any active Wi-Fi
    // connection after it (a machine on Ethernet with Wi-Fi up as well).
    QList<QString> candidates;
    if (auto primary = co_await property(kRoot, kService, QStringLiteral("PrimaryConnection")))
        candidates << objectPath(*primary);
    if (auto all = co_await property(kRoot, kService, QStringLiteral("ActiveConnections")))
        for (const auto& p : objectPaths(*all))
            if (!candidates.contains(p)) candidates << p;
    // For example, with Ethernet A as primary and A and Wi-Fi B active, the candidates are A, B: A
    // fails the type check and B's access point is returned.
    for (const auto& active : candidates) {
        if (!isObject(active)) continue;
        auto type = co_await property(active, kActive, QStringLiteral("Type"));
        if (!type || type->toString() != kWireless) continue;
        auto ap = co_await property(active, kActive, QStringLiteral("SpecificObject"));
        if (ap && isObject(objectPath(*ap))) co_return objectPath(*ap);
    }
    co_return std::nullopt;
}

async::Task<std::optional<QVariant>> NmWifiInfo::accessPointProperty(QString name) {
    // The path is looked up again on each call, so a change of network or access point is picked
    // up.
    auto ap = co_await accessPointPath();
    if (!ap) co_return std::nullopt;
    co_return co_await property(*ap, kAccessPoint, name);
}

async::Task<std::optional<QString>> NmWifiInfo::wifiName() {
    auto ssid = co_await accessPointProperty(QStringLiteral("Ssid"));
    if (!ssid) co_return std::nullopt;
    const QByteArray bytes = ssid->toByteArray();
    if (bytes.isEmpty()) co_return std::nullopt;  // hidden network
    co_return QString::fromUtf8(bytes);
}

async::Task<std::optional<QString>> NmWifiInfo::wifiBssid() {
    auto hw = co_await accessPointProperty(QStringLiteral("HwAddress"));
    if (!hw || hw->toString().isEmpty()) co_return std::nullopt;
    co_return hw->toString();
}
