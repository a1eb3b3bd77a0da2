/*
 * Ties the end of the application to a single request to stop the tunnel. Closing the last window,
 * or SIGTERM and SIGINT through a socket pair and an exit of the event loop, leads to aboutToQuit,
 * which runs applicationWillTerminate().
 */
#include "host/app_delegate.h"

#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>

#include "host/vpn_manager.h"

namespace {
int signalPipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed in a signal handler, so it writes one byte and leaves
// the rest to the notifier on the event loop.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}
}  // namespace

AppDelegate::AppDelegate(QApplication& app) : QObject(&app) {
    QApplication::setQuitOnLastWindowClosed(true);
    connect(&app, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    installTerminationSignals();
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationWillTerminate() {
    if (_terminated) return;
    _terminated = true;
    host::VpnManager::shared().cleanupForTermination();
}

void AppDelegate::installTerminationSignals() {
    // Without the pair no handler is installed, and the signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [] {
        char byte;
        [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
        // exit(), not quit(): quit() first asks every window to close, and a
        // window that hides to the tray would refuse it.
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
