// Tray icon, window close button and the three ways to end the process.

#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <cstdio>

#include "app/components/auth_common.h"
#include "app/screens/main/main_texts.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_screen.h"
#include "app/screens/main/vpn_screen_servers.h"
#include "app/screens/main/window_controller.h"

using namespace std::chrono_literals;
using namespace vpnscreen;

namespace {
// Upper bounds on the waits of the exit paths. _handleExit uses the first two one after the other,
// so it waits at most about 5 seconds; _runExitCleanup uses the third.
constexpr auto kDisconnectLimit = 3s;
constexpr auto kCloseWindowLimit = 2s;
constexpr auto kShutdownLimit = 25s;

// The exit paths outlive the screen when the window goes first: they print
// and end the process through copies of the hooks.
using Console = std::function<void(const QString&)>;
using ExitFn = std::function<void(int)>;

// The hook gets the bare line; the stderr fallback adds the newline and converts to UTF-8.
void printLine(const Console& console, const QString& line) {
    if (console)
        console(line);
    else
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

// Without a hook this just asks Qt's event loop to leave and then returns, so callers make it
// their last step.
void exitWith(const ExitFn& exitProcess, int status) {
    if (exitProcess)
        exitProcess(status);
    else
        QCoreApplication::exit(status);
}
}  // namespace

// A hook in the environment takes precedence over what the tray controller reports.
bool VpnScreen::_trayAvailable() const {
    return _env.trayAvailable ? _env.trayAvailable() : _tray->isTrayAvailable();
}

bool VpnScreen::_trafficBlocked() const {
    // The tunnel service's block while no tunnel runs.
    return !_blockedLine().isEmpty();
}

async::Task<> VpnScreen::_initTrayAndWindow() {
    // A controller that already exists is kept. Without a window from the environment, the
    // top-level window holding this screen is used.
    if (!_window) _window = std::make_unique<WindowController>(_env.window ? _env.window : window());
    _window->setPreventClose(true);
    // The close button no longer ends the application; the exit paths do.
    // The previous rule comes back with the screen's end.
    _quitOnLastWindowClosed = QGuiApplication::quitOnLastWindowClosed();
    // Set after the old value is saved above. With Qt's default rule, hiding the last window to
    // the tray could end the application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    _window->onCloseRequested = [this] { (void)onWindowClose(); };

    TrayController::Listener listener;
    listener.leftMouseDown = [this] { onTrayIconMouseDown(); };
    listener.rightMouseDown = [this] { onTrayIconRightMouseDown(); };
    listener.menuItemClick = [this](const QString& key) { onTrayMenuItemClick(key); };
    listener.trayAvailableChanged = [this](bool available) { _onTrayAvailabilityChanged(available); };
    // The callbacks capture this screen, so the registration must not outlive it; the id is the
    // handle to that registration.
    _trayListenerId = _tray->addListener(std::move(listener));

    co_await _updateTrayMenu();
}

// Icon, menu and tooltip are set together from one reading of the state, so they agree. Nothing
// here suspends; the co_return just makes the function a coroutine.
async::Task<> VpnScreen::_updateTrayMenu() {
    // Until the provider listener is attached the tray shows a disconnected state, whatever the
    // provider holds.
    const VpnState state = providerListenerAttached ? _provider.vpnState() : VpnState::disconnected;
    _tray->setIconState(trayIconStateFor(state, _trafficBlocked()));
    _tray->setContextMenu(_trayMenuEntries(state));
    const QString blocked = _blockedLine();
    _tray->setToolTip(blocked.isEmpty() ? trayToolTip(state == VpnState::connected)
                                        : QStringLiteral("KORUvpn - ") + blocked);
    co_return;
}

// Builds the whole menu anew for the given state. The keys are the contract with
// onTrayMenuItemClick: a key changed here must be changed there and in _onTrayServerChosen.
std::vector<TrayMenuEntry> VpnScreen::_trayMenuEntries(VpnState state) const {
    const QString lang = _provider.languageCode();
    const std::optional<VpnServer> server = _connectServer();
    const QString serverName = server ? _formatServerId(*server) : QString();
    std::vector<TrayMenuEntry> m;
    m.push_back({QStringLiteral("state"), trayStateLine(lang, state, _trafficBlocked(), serverName), false, {}, {}});
    // An entry with no key or label serves as a divider.
    m.push_back({});
    // A connect on its way, or a recovery, is stopped by the same Disconnect.
    const bool stoppable = state == VpnState::connected || state == VpnState::authPending ||
                           state == VpnState::connecting || state == VpnState::verifying;
    // Exactly one of the two entries is present. While disconnecting it is Connect, but disabled,
    // as it is during sign-out and quitting.
    if (stoppable)
        m.push_back({QStringLiteral("disconnect"), QStringLiteral("Disconnect"), true, {}, {}});
    else
        m.push_back({QStringLiteral("connect"),
                     textConnect(lang),
                     state != VpnState::disconnecting && !_provider.isSigningOut() && !_provider.isQuitting(),
                     {},
                     {}});

    // The main screen's choices: the best server, a region's best, a server
    // of a pinned region; as there, only while no tunnel is up or on its way.
    const std::optional<QString>& chosen = _provider.preferredServerId();
    // A chosen server outranks the selection: while one is set, neither "best" nor a region is
    // marked as current, just the entry with that server's id.
    const ServerSelection& selection = _provider.selection();
    const bool free = state == VpnState::disconnected || state == VpnState::error;
    TrayMenuEntry servers{QStringLiteral("server"), textServer(lang), true, {}, {}};
    servers.children.push_back({QStringLiteral("best"), textBestServer(lang), free, !chosen && selection.isBest(), {}});
    for (const ServerSelection& s : _provider.serverSelections())
        if (!s.isBest())
            servers.children.push_back(
                {QStringLiteral("region:") + s.id, _getDisplayName(s.id), free, !chosen && selection == s, {}});
    // The divider is added just before the first pinned server, so with none listed the submenu
    // doesn't end in a stray line.
    bool dividerDone = false;
    for (const auto& [region, list] : _provider.serversByRegion()) {
        if (!isRegionPinned(region, pinnedRegions)) continue;
        for (const VpnServer& s : list) {
            if (!dividerDone) servers.children.push_back({});
            dividerDone = true;
            servers.children.push_back({QStringLiteral("server:") + s.id,
                                        _formatServerId(s),
                                        isSelectEnabled(s, server, state),
                                        chosen && *chosen == s.id,
                                        {}});
        }
    }
    m.push_back(std::move(servers));
    m.push_back({});
    m.push_back({QStringLiteral("show_window"), QStringLiteral("Open KORUvpn"), true, {}, {}});
    m.push_back({QStringLiteral("settings"), textSettings(lang), true, {}, {}});
    m.push_back({});
    m.push_back({QStringLiteral("quit"), QStringLiteral("Quit"), true, {}, {}});
    return m;
}

// Ids are looked up again in the provider's current lists, so an entry whose region or server has
// since gone does nothing.
void VpnScreen::_onTrayServerChosen(const QString& key) {
    // The menu may be older than the state: the same rule as when it was built.
    const VpnState state = _provider.vpnState();
    const bool free = state == VpnState::disconnected || state == VpnState::error;
    // Cuts at the first colon, so "region:us" gives "us" and "server:a:b" gives "a:b". For "best"
    // indexOf returns -1, the start becomes 0 and the key stays whole.
    const QString id = key.mid(key.indexOf(QLatin1Char(':')) + 1);
    if (key == QLatin1String("best")) {
        if (free) _provider.selectServers(ServerSelection::best());
    } else if (key.startsWith(QLatin1String("region:"))) {
        for (const ServerSelection& s : _provider.serverSelections())
            if (free && !s.isBest() && s.id == id) _provider.selectServers(s);
    } else {
        for (const VpnServer& s : _provider.servers())
            if (s.id == id && isSelectEnabled(s, _connectServer(), state)) _onSelectServer(s);
    }
}

void VpnScreen::_onTrayAvailabilityChanged(bool available) {
    // A hidden window would be out of reach with the tray gone.
    if (!available && _window && _window->window() && !_window->window()->isVisible()) _window->show();
    // The icon's menu is the tray's now, or the window's.
    (void)_updateTrayMenu();
}

void VpnScreen::onTrayIconMouseDown() {
    if (_window) _window->show();
}

void VpnScreen::onTrayIconRightMouseDown() {
    _tray->popUpContextMenu();
}

// Maps the menu keys to actions; an unknown key is ignored. Disconnecting and quitting are started
// here and run on without being awaited.
void VpnScreen::onTrayMenuItemClick(const QString& key) {
    if (key == QLatin1String("show_window")) {
        if (_window) _window->show();
    } else if (key == QLatin1String("disconnect")) {
        (void)_provider.disconnectVpn();
    } else if (key == QLatin1String("connect")) {
        _onConnectPressed();
        // A dialog the press opened (an expired plan, a busy server) needs the window.
        if (_dialog && _window) _window->show();
    } else if (key == QLatin1String("settings")) {
        if (_window) _window->show();
        PageNavigator* navigator = PageNavigator::of(this);
        QWidget* top = navigator ? navigator->top() : nullptr;
        // Avoids stacking a second settings page when one is already on top; a settings page
        // further down the stack isn't noticed. Without a navigator the push is still tried.
        if (!top || top->objectName() != QLatin1String("settingsScreen")) (void)_pushPage(_env.settingsScreen);
    } else if (key == QLatin1String("best") || key.startsWith(QLatin1String("region:")) ||
               key.startsWith(QLatin1String("server:"))) {
        _onTrayServerChosen(key);
    } else if (key == QLatin1String("quit")) {
        (void)_handleQuit();
    }
}

// Runs when the window controller has swallowed a close event, so returning early, or getting an
// answer not handled below, leaves the window open.
async::Task<> VpnScreen::onWindowClose() {
    if (!providerListenerAttached) co_return;
    // The dialog can stay open for long and the screen may be destroyed meanwhile; the weak
    // pointer shows that without touching any member.
    std::weak_ptr<bool> alive = _alive;
    const bool connected = _provider.vpnState() == VpnState::connected;
    const CloseDialogSpec spec = closeDialogFor(connected, _trayAvailable(), _provider.languageCode());
    const QString answer = co_await _askDialog(QString::fromUtf8("Exit KORUvpn"), spec.text, {}, spec.buttons);
    if (alive.expired()) co_return;
    // The tray is asked about again, since it may have vanished while the dialog was open.
    if (answer == QLatin1String("tray")) {
        // Without a tray there would be no way back to a hidden window.
        if (_trayAvailable())
            _window->hide();
        else
            _window->minimize();
    } else if (answer == QLatin1String("disconnect") || answer == QLatin1String("exit")) {
        // Copied before the cleanup suspends, because _env belongs to the screen and may be gone
        // afterwards.
        const ExitFn exitProcess = _env.exitProcess;
        // Comes before minimising: where the window flags have to change, setSkipTaskbar
        // re-creates the window and shows it again.
        _window->setSkipTaskbar(true);
        _window->minimize();
        co_await _runExitCleanup();
        exitWith(exitProcess, 0);
    }
}

// Disconnects an active tunnel, then closes the provider's window side, each with its own limit.
// Failures and timeouts are printed and passed over, so the process still ends with status 0.
async::Task<> VpnScreen::_handleExit() {
    _setShowExitDialog(false);
    _window->setSkipTaskbar(true);
    _window->minimize();
    // Everything needed after the first wait is taken into locals here, so the later steps don't
    // go through the screen. Provider and scheduler are references and must outlive this
    // coroutine.
    auto& provider = _provider;
    auto& scheduler = _scheduler;
    const bool attached = _exitProviderAttached;
    const Console console = _env.console;
    const ExitFn exitProcess = _env.exitProcess;
    if (attached && isActive(provider.vpnState())) {
        try {
            const bool done = co_await async::withTimeout(scheduler, provider.disconnectVpn(), kDisconnectLimit);
            if (!done) printLine(console, QString::fromUtf8("disconnectVpn timed out during exit, forcing cleanup"));
        } catch (...) {
            printLine(console, QString::fromUtf8("disconnectVpn during exit: ") +
                                   VpnProvider::_errorText(std::current_exception()));
        }
    }
    if (attached) {
        try {
            // An empty result means the time ran out; a returned false still counts as finished
            // and prints nothing.
            const std::optional<bool> closed =
                co_await async::withTimeout(scheduler, provider.closeWindow(), kCloseWindowLimit);
            if (!closed) printLine(console, QString::fromUtf8("closeWindow timed out during exit"));
        } catch (...) {
            printLine(console, QString::fromUtf8("closeWindow during exit: ") +
                                   VpnProvider::_errorText(std::current_exception()));
        }
    }
    exitWith(exitProcess, 0);
}

// Quits from the tray menu without asking, unlike onWindowClose, but through the same cleanup.
async::Task<> VpnScreen::_handleQuit() {
    _window->setSkipTaskbar(true);
    _window->minimize();
    // The menu may be used before the first frame: the screen's provider is the application's.
    _exitProviderAttached = true;
    const ExitFn exitProcess = _env.exitProcess;
    co_await _runExitCleanup();
    exitWith(exitProcess, 0);
}

// Shared by onWindowClose and _handleQuit. With no provider attached it returns at once and the
// caller goes straight on to exit.
async::Task<> VpnScreen::_runExitCleanup() {
    if (!_exitProviderAttached) co_return;
    const Console console = _env.console;
    try {
        // Members are read before the wait; afterwards just the local console is used. Catching
        // everything below keeps a failed shutdown from stopping the caller's exit.
        const bool done = co_await async::withTimeout(_scheduler, _provider.shutdownVpn(), kShutdownLimit);
        if (!done) printLine(console, QString::fromUtf8("shutdown timed out during exit"));
    } catch (...) {
        printLine(console,
                  QString::fromUtf8("shutdown during exit: ") + VpnProvider::_errorText(std::current_exception()));
    }
}
