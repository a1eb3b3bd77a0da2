#pragma once

#include <QDBusConnection>
#include <QObject>

#include "app/platform/sleep_monitor.h"

// Sleep and wake as systemd-logind announces them on the system bus (its
// signal PrepareForSleep). Without a bus or logind nothing is ever reported.
class LogindSleepMonitor final : public QObject, public SleepMonitor {
    Q_OBJECT
public:
    LogindSleepMonitor();  // the system bus
    explicit LogindSleepMonitor(QDBusConnection bus);

    async::Broadcast<bool>& sleepChanges() override { return _changes; }
    // Whether the bus took the subscription.
    bool isListening() const { return _listening; }

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    QDBusConnection _bus;
    bool _listening = false;
    async::Broadcast<bool> _changes;
};
