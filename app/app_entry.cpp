// The App library's entry point: the host calls it once, on the main thread,
// after it has made the window and its content widget.

#include <execinfo.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdio>
#include <type_traits>

#include "app/koru_vpn_app.h"
#include "app/platform/client_settings.h"
#include "app/theme.h"
#include "async/scheduler.h"
#include "channels/engine_entry.h"

namespace {

constexpr int kWindowWidth = 400;
constexpr int kWindowHeight = 700;

QtMessageHandler previousHandler = nullptr;

// Problems the UI framework reports are printed with the stack that led to
// them, on the developer console only (never the debug log), then handed on to
// the framework's own output. They do not end the process; a fatal message
// still does, as the framework decides.
void uiErrorHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "UI error: %s\n", qPrintable(message));
        void* frames[64];
        const int count = backtrace(frames, 64);
        // Skips this handler's own frame.
        if (count > 1) backtrace_symbols_fd(frames + 1, count - 1, STDERR_FILENO);
        std::fflush(stderr);
    }
    if (previousHandler) previousHandler(type, context, message);
}

void installUiErrorHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    previousHandler = qInstallMessageHandler(uiErrorHandler);
}

// Until the state holder exists the shell shows the splash, then the sign-in
// slot.
class StartupStateHolder final : public AppStateHolder {
public:
    bool isInitializing() const override { return true; }
    bool isLoggedIn() const override { return false; }
};

QWidget* emptyPage(KoruVpnApp&, QWidget* parent) {
    return new QWidget(parent);
}

// Fixed 400 × 700, centred, not maximisable, then shown and focused. The
// title is left to the host.
void prepareWindow(QWidget* window) {
    Qt::WindowFlags flags = window->windowFlags();
    flags |= Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
             Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    flags &= ~(Qt::WindowMaximizeButtonHint | Qt::WindowFullscreenButtonHint | Qt::FramelessWindowHint);
    window->setWindowFlags(flags);
    window->setFixedSize(kWindowWidth, kWindowHeight);

    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int koruvpn_app_entry(channels::BinaryMessenger* messenger,
                                                                        QWidget* content, async::Scheduler* scheduler) {
    static_assert(std::is_same_v<decltype(&koruvpn_app_entry), KoruAppEntryFn>);
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || !content || !scheduler) {
        std::fprintf(stderr, "App: entry called without an application, a content widget or a scheduler\n");
        return 1;
    }
    (void)messenger;  // the state holder's engine talks to the host through it

    installUiErrorHandler();

    QString title;
    try {
        title = ClientSettings::current().productWebSite;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "App: %s\n", e.what());
        return 1;
    }
    theme::apply(*app, title);

    KoruVpnApp::Screens screens;
    screens.vpn = emptyPage;
    screens.login = emptyPage;
    auto* root = new KoruVpnApp(
        *scheduler, [] { return std::make_unique<StartupStateHolder>(); }, std::move(screens), content);
    if (!content->layout()) {
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    content->layout()->addWidget(root);

    // The window is prepared once the event loop runs, as the host's window
    // becomes ready; start-up does not wait for it.
    QPointer<QWidget> window = content->window();
    scheduler->post([window] {
        if (window) prepareWindow(window);
    });
    return 0;
}
