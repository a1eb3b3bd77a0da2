#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/providers/vpn_provider.h"

// A start with the hidden flag (the autostart entry's) keeps the window
// hidden only where the tray can bring it back: once start-up is over, a
// session on the main screen and a tray keep it hidden; anything else (signed
// out, no tray) shows the window, as a window nobody can reach is lost.
class HiddenStart : public QObject {
    Q_OBJECT
public:
    HiddenStart(VpnProvider& provider, std::function<bool()> trayAvailable, std::function<void()> showWindow,
                QObject* parent = nullptr);

    static bool requested();

private:
    void _check();

    VpnProvider& _provider;
    std::function<bool()> _trayAvailable;
    std::function<void()> _showWindow;
    VpnProvider::Subscription _listening;
    bool _done = false;
};
