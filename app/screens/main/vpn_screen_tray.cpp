// Tray icon, window close button and the three ways to end the process.

#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <cstdio>

#include "app/screens/main/main_texts.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_screen.h"
#include "app/screens/main/window_controller.h"

using namespace std::chrono_literals;
using namespace vpnscreen;

namespace {
// Each limit bounds a single awaited step. _handleExit can wait 3 s and then 2 s, so about 5 s in
// all, while the paths through _runExitCleanup wait up to 25 s for the whole shutdown.
constexpr auto kDisconnectLimit = 3s;
constexpr auto kCloseWindowLimit = 2s;
constexpr auto kShutdownLimit = 25s;

// The exit paths outlive the screen when the window goes first: they print
// and end the process through copies of the hooks.
using Console = std::function<void(const QString&)>;
using ExitFn = std::function<void(int)>;

void printLine(const Console& console, const QString& line) {
    if (console)
        console(line);
    else
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

// Without a hook, QCoreApplication::exit only tells the event loop to return with this status, so
// code after the call still runs. Callers make it their last step.
void exitWith(const ExitFn& exitProcess, int status) {
    if (exitProcess)
        exitProcess(status);
    else
        QCoreApplication::exit(status);
}
}  // namespace

bool VpnScreen::_trayAvailable() const {
    return _env.trayAvailable ? _env.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

async::Task<> VpnScreen::_initTrayAndWindow() {
    // A controller that already exists is kept. A window given by the environment takes precedence
    // over the widget's own top-level window.
    if (!_window) _window = std::make_unique<WindowController>(_env.window ? _env.window : window());
    _window->setPreventClose(true);
    // The close button no longer ends the application; the exit paths do.
    // The previous rule comes back with the screen's end.
    _quitOnLastWindowClosed = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    _window->onCloseRequested = [this] { (void)onWindowClose(); };

    TrayController::Listener listener;
    listener.leftMouseDown = [this] { onTrayIconMouseDown(); };
    listener.rightMouseDown = [this] { onTrayIconRightMouseDown(); };
    listener.menuItemClick = [this](const QString& key) { onTrayMenuItemClick(key); };
    _trayListenerId = _tray->addListener(std::move(listener));

    // An icon that was set earlier stays; the logo only fills the gap.
    if (!_tray->hasIcon()) _tray->setIconFile(QStringLiteral(":/assets/images/logo.jpg"));
    co_await _updateTrayMenu();
}

// Menu and tooltip are both derived from one reading of the state, so they agree. Every state
// other than connected, including one still being set up, gets the disconnected variants. Until
// the provider listener is attached the provider is not asked and the state counts as
// disconnected.
async::Task<> VpnScreen::_updateTrayMenu() {
    const VpnState state = providerListenerAttached ? _provider.vpnState() : VpnState::disconnected;
    const bool connected = state == VpnState::connected;
    _tray->setContextMenu(trayMenu(connected));
    _tray->setToolTip(trayToolTip(connected));
    co_return;
}

void VpnScreen::onTrayIconMouseDown() {
    if (_window) _window->show();
}

void VpnScreen::onTrayIconRightMouseDown() {
    _tray->popUpContextMenu();
}

// The keys must match those trayMenu gives its items; an unknown key does nothing.
void VpnScreen::onTrayMenuItemClick(const QString& key) {
    if (key == QLatin1String("show_window")) {
        if (_window) _window->show();
    } else if (key == QLatin1String("disconnect")) {
        (void)_provider.disconnectVpn();
    } else if (key == QLatin1String("quit")) {
        (void)_handleQuit();
    }
}

async::Task<> VpnScreen::onWindowClose() {
    if (!providerListenerAttached) co_return;
    // The screen can be destroyed while the dialog is open. The weak pointer lives in the
    // coroutine, so it can be tested afterwards before any member is touched.
    std::weak_ptr<bool> alive = _alive;
    // The state is read once, before the dialog, and picks its text and buttons. An answer that
    // none of the branches below knows leaves the window open.
    const bool connected = _provider.vpnState() == VpnState::connected;
    const CloseDialogSpec spec = closeDialogFor(connected);
    const QString answer = co_await _askDialog(QString::fromUtf8("Exit KORUvpn"), spec.text, {}, spec.buttons);
    if (alive.expired()) co_return;
    if (answer == QLatin1String("tray")) {
        // Without a tray there would be no way back to a hidden window.
        if (_trayAvailable())
            _window->hide();
        else
            _window->minimize();
    } else if (answer == QLatin1String("disconnect") || answer == QLatin1String("exit")) {
        const ExitFn exitProcess = _env.exitProcess;
        // Changing the taskbar flag can re-create and show the window again, so minimising comes
        // second.
        _window->setSkipTaskbar(true);
        _window->minimize();
        co_await _runExitCleanup();
        exitWith(exitProcess, 0);
    }
}

// Ends the process in two separate steps, disconnect and closeWindow, instead of the single
// shutdown used by _runExitCleanup. A timeout or exception in either is printed and the next step
// still runs.
async::Task<> VpnScreen::_handleExit() {
    _setShowExitDialog(false);
    _window->setSkipTaskbar(true);
    _window->minimize();
    // Everything needed after the first suspension is held in locals, because the screen may be
    // gone by then. Provider and scheduler are only references, so both must outlive this
    // coroutine.
    auto& provider = _provider;
    auto& scheduler = _scheduler;
    const bool attached = _exitProviderAttached;
    const Console console = _env.console;
    const ExitFn exitProcess = _env.exitProcess;
    // With no active tunnel the disconnect and its wait are skipped.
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
            const std::optional<bool> closed =
                co_await async::withTimeout(scheduler, provider.closeWindow(), kCloseWindowLimit);
            // Only an empty optional means a timeout. If closeWindow finished with false, the
            // optional holds a value and nothing is printed.
            if (!closed) printLine(console, QString::fromUtf8("closeWindow timed out during exit"));
        } catch (...) {
            printLine(console, QString::fromUtf8("closeWindow during exit: ") +
                                   VpnProvider::_errorText(std::current_exception()));
        }
    }
    exitWith(exitProcess, 0);
}

// Quits from the tray menu without asking. The attached flag has to be set before _runExitCleanup,
// which otherwise returns without shutting anything down.
async::Task<> VpnScreen::_handleQuit() {
    _window->setSkipTaskbar(true);
    _window->minimize();
    // The menu may be used before the first frame: the screen's provider is the application's.
    _exitProviderAttached = true;
    const ExitFn exitProcess = _env.exitProcess;
    co_await _runExitCleanup();
    exitWith(exitProcess, 0);
}

// Failures end here as printed lines, so the callers always get on to exitWith with status 0. A
// shutdown that hangs delays the exit by about 25 s.
async::Task<> VpnScreen::_runExitCleanup() {
    if (!_exitProviderAttached) co_return;
    // Copied before the wait, since the lines below may be printed after the screen and its
    // environment are gone.
    const Console console = _env.console;
    try {
        const bool done = co_await async::withTimeout(_scheduler, _provider.shutdownVpn(), kShutdownLimit);
        if (!done) printLine(console, QString::fromUtf8("shutdown timed out during exit"));
    } catch (...) {
        printLine(console,
                  QString::fromUtf8("shutdown during exit: ") + VpnProvider::_errorText(std::current_exception()));
    }
}
