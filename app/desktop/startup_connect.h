#pragma once

#include <QObject>

#include "app/providers/vpn_provider.h"

class Preferences;

// "connect_on_start": once start-up has signed in with the remembered
// credentials, connects as the main screen's button would, under the same
// rules (an active plan, a server with room). Start-up that ends signed out,
// or a connect the user already started, leaves it at that.
class StartupConnect : public QObject {
    Q_OBJECT
public:
    StartupConnect(VpnProvider& provider, Preferences& preferences, async::Scheduler& scheduler,
                   QObject* parent = nullptr);

    bool done() const { return _done; }

private:
    void _check();

    VpnProvider& _provider;
    Preferences& _prefs;
    async::Scheduler& _scheduler;
    VpnProvider::Subscription _listening;
    bool _done = false;
    bool _posted = false;
};
