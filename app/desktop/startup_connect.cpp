#include "app/desktop/startup_connect.h"

#include <QPointer>

#include "app/platform/preferences.h"
#include "app/screens/main/connect_control.h"

StartupConnect::StartupConnect(VpnProvider& provider, Preferences& preferences, async::Scheduler& scheduler,
                               QObject* parent)
    : QObject(parent), _provider(provider), _prefs(preferences), _scheduler(scheduler) {
    _listening = _provider.addListener([this] { _check(); });
    _check();
}

void StartupConnect::_check() {
    if (_done || _provider.isInitializing() || _posted) return;
    // Outside the notification that told us: a connect started from inside a
    // listener would run while the provider is still notifying.
    _posted = true;
    QPointer<StartupConnect> self = this;
    _scheduler.post([self] {
        if (!self) return;
        self->_done = true;
        self->_listening = {};
        VpnProvider& p = self->_provider;
        if (!self->_prefs.getBool(QStringLiteral("connect_on_start")).value_or(false)) return;
        if (p.isConnectInProgress()) return;
        // The connect control's own rules: signed in, idle, a plan, a server with room.
        if (connectPressOutcome(p, self->_scheduler) == ConnectPress::connect) pressConnectControl(p, self->_scheduler);
    });
}
