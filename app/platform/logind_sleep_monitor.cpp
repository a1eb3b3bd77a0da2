#include "app/platform/logind_sleep_monitor.h"

LogindSleepMonitor::LogindSleepMonitor() : LogindSleepMonitor(QDBusConnection::systemBus()) {}

LogindSleepMonitor::LogindSleepMonitor(QDBusConnection bus) : _bus(std::move(bus)) {
    // Only logind's own announcements count: the match names its well-known
    // name, which the bus grants to logind alone, so no other program on the
    // bus can make the client believe the machine slept.
    _listening = _bus.isConnected() &&
                 _bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                              QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                              SLOT(onPrepareForSleep(bool)));
}

void LogindSleepMonitor::onPrepareForSleep(bool sleeping) {
    _changes.add(sleeping);
}
