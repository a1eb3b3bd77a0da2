/*
 * Waits until the provider has finished initializing, then decides a single time whether the
 * window may stay hidden or the show callback must run.
 */
#include "app/desktop/hidden_start.h"

#include <QCoreApplication>

#include "app/desktop/autostart_entry.h"

HiddenStart::HiddenStart(VpnProvider& provider, std::function<bool()> trayAvailable, std::function<void()> showWindow,
                         QObject* parent)
    : QObject(parent),
      _provider(provider),
      _trayAvailable(std::move(trayAvailable)),
      _showWindow(std::move(showWindow)) {
    _listening = _provider.addListener([this] { _check(); });
    // Start-up may already be over, with no further notification to wait for.
    _check();
}

bool HiddenStart::requested() {
    return QCoreApplication::arguments().contains(QLatin1String(AutostartEntry::kHiddenFlag));
}

void HiddenStart::_check() {
    if (_done || _provider.isInitializing()) return;
    // Set before the callback, so a notification raised by showing the window cannot decide again.
    _done = true;
    if (!_provider.isLoggedIn() || !_trayAvailable()) _showWindow();
    // Not unsubscribed here: this runs inside the provider's notification.
}
