// The App library's entry point: the host calls it once, on the main thread,
// after it has made the window and its content widget.

#include <execinfo.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdio>
#include <type_traits>

#include "app/components/keyboard_focus.h"
#include "app/desktop/client_bus.h"
#include "app/desktop/desktop_notifier.h"
#include "app/desktop/hidden_start.h"
#include "app/desktop/startup_connect.h"
#include "app/koru_vpn_app.h"
#include "app/platform/application_platform.h"
#include "app/platform/client_settings.h"
#include "app/platform/facilities.h"
#include "app/screens/account/account_context.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_provider_holder.h"
#include "app/screens/settings/settings_screen.h"
#include "app/screens/subscription/subscription_screen.h"
#include "app/screens/support/support_screen.h"
#include "app/services/web_api_service.h"
#include "app/theme.h"
#include "async/scheduler.h"
#include "channels/engine_entry.h"

namespace {

constexpr int kWindowWidth = 400;
constexpr int kWindowHeight = 700;

QtMessageHandler previousHandler = nullptr;

// Errors the UI framework reports are printed with the stack that led to
// them, on the developer console only (never the debug log), then handed on to
// the framework's own output; its warnings, mostly harmless platform notes,
// only take the framework's own output. They do not end the process; a fatal message
// still does, as the framework decides.
void uiErrorHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) {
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

VpnProvider& providerOf(KoruVpnApp& app) {
    return static_cast<VpnProviderHolder&>(app.provider()).provider();
}

// The face beside Roboto for CJK text follows the UI language, from the
// saved one at start on.
class ScriptFaces : public QObject {
public:
    ScriptFaces(VpnProvider& provider, QObject* parent)
        : QObject(parent),
          _provider(provider),
          _listening(provider.addListener([this] { theme::useLanguage(_provider.languageCode()); })) {
        theme::useLanguage(provider.languageCode());
    }

private:
    VpnProvider& _provider;
    VpnProvider::Subscription _listening;
};

// Shown and raised, also from minimised (a second start, `koruvpn show`).
void showWindow(QWidget* window) {
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
}

// Fixed 400 × 700, centred, not maximisable, then shown and focused unless
// the start is a hidden one. The title is left to the host.
void prepareWindow(QWidget* window, bool show) {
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
    if (show) showWindow(window);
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
    if (!messenger) {
        std::fprintf(stderr, "App: entry called without a messenger\n");
        return 1;
    }

    // One client per desktop session: a second start hands over to the first
    // before anything here could touch the tunnel. Claimed once per process.
    static bool claimed = false;
    if (!claimed) {
        if (ClientBus::claimName() == ClientBus::Claim::handedOver) return kKoruAppHandedOver;
        claimed = true;
    }

    installUiErrorHandler();

    QString title;
    try {
        title = ClientSettings::current().productWebSite;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "App: %s\n", e.what());
        return 1;
    }
    theme::apply(*app, title);
    keyboard::install();
    // The application's icon on every window (the desktop entry's, else the built-in logo).
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("koruvpn"), QIcon(QStringLiteral(":/assets/images/logo.jpg"))));

    // The real platform, and on it the process-wide engine, API client and
    // cache, built once per process.
    static ApplicationPlatform* platform = nullptr;
    if (!platform) platform = new ApplicationPlatform(*scheduler, *messenger, ClientSettings::current());
    const Facilities f = platform->facilities();

    KoruVpnApp::Screens screens;
    VpnScreenEnvironment environment;
    environment.scheduler = scheduler;
    environment.preferences = f.preferences;
    environment.startsHidden = HiddenStart::requested();
    // The pages the main screen pushes reach the provider through the root.
    auto rootRef = std::make_shared<QPointer<KoruVpnApp>>();
    environment.subscriptionScreen = [rootRef, scheduler](QWidget* parent) -> QWidget* {
        return new SubscriptionScreen(providerOf(**rootRef), *scheduler, parent);
    };
    environment.supportScreen = [rootRef, scheduler](QWidget* parent) -> QWidget* {
        return new SupportScreen(providerOf(**rootRef), *scheduler, &WebApiService::instance(), parent);
    };
    environment.settingsScreen = [rootRef, scheduler, f](QWidget* parent) -> QWidget* {
        return new SettingsScreen(providerOf(**rootRef), *f.preferences, AutostartEntry::forCurrentUser(), *scheduler,
                                  parent);
    };
    screens.vpn = vpnScreenRoute(environment);
    screens.login = [f, subscription = environment.subscriptionScreen](KoruVpnApp& app, QWidget* parent) -> QWidget* {
        AccountScreenContext context = AccountScreenContext::forProvider(providerOf(app), f);
        // A new account goes straight on to buying a plan.
        context.subscriptionScreen = subscription;
        return new NativeLoginScreen(std::move(context), parent);
    };
    auto* root = new KoruVpnApp(
        *scheduler,
        [f] {
            return std::make_unique<VpnProviderHolder>(
                std::make_unique<VpnProvider>(VpnProvider::applicationDependencies(f)));
        },
        std::move(screens), content);
    *rootRef = root;
    new StartupConnect(providerOf(*root), *f.preferences, *scheduler, root);
    if (!content->layout()) {
        auto* layout = new QVBoxLayout(content);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    content->layout()->addWidget(root);

    // The desktop's faces of the state holder: the session bus and the
    // notifications. They go with the root.
    QPointer<QWidget> window = content->window();
    VpnProvider& provider = providerOf(*root);
    new ScriptFaces(provider, root);
    new ClientBus(
        provider, *scheduler,
        [window] {
            if (window) showWindow(window);
        },
        QDBusConnection::sessionBus(), root);
    new DesktopNotifier(
        provider, *scheduler, *f.preferences,
        [window] { return window && window->isVisible() && !window->isMinimized(); }, QDBusConnection::sessionBus(),
        root);

    // The window is prepared once the event loop runs, as the host's window
    // becomes ready; start-up does not wait for it.
    const bool hidden = HiddenStart::requested();
    scheduler->post([window, hidden] {
        if (window) prepareWindow(window, !hidden);
    });
    if (hidden)
        new HiddenStart(
            providerOf(*root), [] { return TrayController::shared().isTrayAvailable(); },
            [window] {
                if (window) showWindow(window);
            },
            root);
    return 0;
}
