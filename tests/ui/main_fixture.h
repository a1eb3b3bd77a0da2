/*
 * Prepares each main-screen test and offers helpers to change the state and read the result.
 * SetUp() builds the services and then the provider that points to them; a test then normally
 * calls signIn() and makeScreen(). Changes reach the screen through notifyListeners(), and queued
 * work runs when settle() turns the scheduler and the Qt event loop. Console lines and exit codes
 * from the screen end up in members that a test can inspect.
 */
#pragma once

// The main screen on a real provider and engine, built on fakes and virtual
// time: the tests set the provider's fields as the engine and the service
// would, then look at the widgets.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/components/info_card.h"
#include "app/platform/client_settings.h"
#include "app/providers/vpn_provider.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_screen.h"
#include "app/screens/settings/settings_screen.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fakes.h"
#include "tests/support/test_paths.h"

using namespace std::chrono_literals;

// An empty region leaves the default of VpnServer in place instead of overwriting it.
inline VpnServer server(const QString& id, const QString& region = {}, int users = 0) {
    VpnServer s;
    s.id = id;
    s.host = QStringLiteral("127.0.0.1");
    if (!region.isEmpty()) s.region = region;
    s.userCount = users;
    return s;
}

// Members are destroyed in reverse order and before the FakePlatform base. So the provider goes
// before the services it points to, and those go before the scheduler and settings they were
// given.
class MainScreenTest : public ::testing::Test, protected FakePlatform {
protected:
    QTemporaryDir dir;
    std::unique_ptr<VpnService> vpn;
    std::unique_ptr<WebApiService> api;
    std::unique_ptr<ServerStorageService> storage;
    std::unique_ptr<VpnProvider> provider;
    VpnProvider* prov = nullptr;  // stays valid when a test hands `provider` over
    // The screen gets a pointer to it, so it is declared before `window` and outlives it.
    TrayController tray;
    std::unique_ptr<QWidget> window;
    // Owned by `window` as its child: null until makeScreen() and dangling once the window is
    // reset.
    VpnScreen* screen = nullptr;

    std::vector<QString> console;
    // Exit codes the screen asked for. They are recorded here, so the test process keeps running.
    std::vector<int> exits;
    bool trayAvailable = true;
    // The tray as the session bus has it, not `trayAvailable`.
    bool realTray = false;
    QString autostartProgram = QStringLiteral("/usr/bin/koruvpn");
    // Lies inside the temporary folder, so the tests leave the user's own autostart entries alone.
    QString autostartDir() const { return dir.filePath(QStringLiteral("autostart")); }
    int subscriptionPages = 0;
    int supportPages = 0;

    void SetUp() override {
        // Both are static state of VpnService, which would otherwise carry over from the test
        // before.
        VpnService::_isTearingDown = false;
        VpnService::_forgetLogFileForTesting();
        vpn = std::make_unique<VpnService>(facilities(), VpnService::Options{dir.path(), false});
        api = std::make_unique<WebApiService>(scheduler, http, settings, [](const QString&) {});
        storage = std::make_unique<ServerStorageService>(scheduler, dir.path());
        VpnProvider::Dependencies d;
        d.facilities = facilities();
        d.vpn = vpn.get();
        d.api = api.get();
        d.storage = storage.get();
        // A fixed locale keeps the results independent of the machine's language.
        d.localeName = [] { return std::optional<QString>(QStringLiteral("en_US")); };
        d.runStartup = false;
        provider = std::make_unique<VpnProvider>(d);
        // signIn() and the settings page go through `prov`, but makeScreen() and setState() use
        // `provider` itself and must run before a test hands it over.
        prov = provider.get();
        // Noon, 1 June 2026 (UTC), so that subscription dates are fixed.
        scheduler.setWallNow(async::WallTime(std::chrono::milliseconds(1780315200000LL)));
    }

    void TearDown() override {
        // The screen goes while the provider, tray and scheduler it uses still exist.
        // deleteLater() only queues an event, so the next line delivers those events before the
        // members go.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Static because signIn() calls it in a default argument, where there is no `this`. With the
    // clock set to 1 June 2026, these dates put today inside the subscription.
    static AuthUser activeUser(const QString& email = QStringLiteral("alice@example.test")) {
        AuthUser u;
        u.userId = QStringLiteral("alice");
        u.email = email;
        u.productName = QStringLiteral("Premium");
        u.maxDevices = 5;
        u.startDate = QStringLiteral("2026-01-01");
        u.endDate = QStringLiteral("2027-01-01");
        return u;
    }

    // Writes the signed-in state straight into the provider, without a request to the API. It does
    // not settle, so call settle() afterwards if the screen already exists. Pass std::nullopt for
    // a session without a user.
    void signIn(std::optional<AuthUser> user = activeUser(), QList<VpnServer> servers = {server("kr-1", "Korea")}) {
        auto& f = prov->_f;
        f.isInitializing = false;
        f.isLoggedIn = true;
        f.accessToken = QStringLiteral("token");
        f.user = user;
        f.servers = servers;
        // Derived from `servers`, so the two must be replaced together or they would disagree.
        f.serversByRegion = buildServersByRegion(servers);
        prov->notifyListeners();
    }

    VpnScreenEnvironment environment() {
        VpnScreenEnvironment env;
        env.scheduler = &scheduler;
        env.preferences = &prefs;
        env.settings = &settings;
        env.appVersion = QStringLiteral("1.0.0+7");
        env.tray = &tray;
        env.console = [this](const QString& l) { console.push_back(l); };
        env.exitProcess = [this](int status) { exits.push_back(status); };
        // `realTray` is read here once, so set it before makeScreen(). `trayAvailable` is read at
        // each call and may change while the screen is up.
        if (!realTray) env.trayAvailable = [this] { return trayAvailable; };
        env.subscriptionScreen = [this](QWidget* parent) -> QWidget* {
            ++subscriptionPages;
            auto* page = new QLabel(QStringLiteral("subscription"), parent);
            page->setObjectName(QStringLiteral("subscriptionPage"));
            return page;
        };
        env.supportScreen = [this](QWidget* parent) -> QWidget* {
            ++supportPages;
            return new QLabel(QStringLiteral("support"), parent);
        };
        env.settingsScreen = [this](QWidget* parent) -> QWidget* {
            // Built when the page is opened, so `autostartProgram` can be changed until then.
            return new SettingsScreen(*prov, prefs, AutostartEntry(autostartDir(), autostartProgram), scheduler,
                                      parent);
        };
        return env;
    }

    // The screen in a shown 400 × 700 window, after its first frame.
    VpnScreen* makeScreen(bool firstFrame = true) {
        // A second call deletes the old window and its screen, so widget pointers taken earlier
        // become invalid.
        window = std::make_unique<QWidget>();
        window->resize(400, 700);
        screen = new VpnScreen(*provider, environment(), window.get());
        screen->setGeometry(0, 0, 400, 700);
        window->show();
        // Pass false to look at the screen before its queued work has run.
        if (firstFrame) settle();
        return screen;
    }

    void settle() {
        // Scheduler tasks can post Qt events, and handling those can schedule new tasks, so the
        // scheduler runs on both sides of the event loop.
        scheduler.runUntilIdle();
        QCoreApplication::processEvents();
        scheduler.runUntilIdle();
    }

    void setState(VpnState s) {
        provider->_f.vpnState = s;
        provider->notifyListeners();
        settle();
    }

    QList<InfoRow> rows(InfoCard* card) const { return card->rows(); }
    QString rowValue(InfoCard* card, const QString& label) const {
        for (const InfoRow& r : card->rows())
            if (r.label == label) return r.value;
        // A marker instead of an empty string, so a missing row is not mistaken for an empty
        // value.
        return QStringLiteral("<missing>");
    }
    bool hasRow(InfoCard* card, const QString& label) const {
        for (const InfoRow& r : card->rows())
            if (r.label == label) return true;
        return false;
    }

    template <typename T = QWidget>
    T* find(const QString& name) const {
        return screen->findChild<T*>(name);
    }

    // A button's text as drawn: "&&" shows as one "&".
    static QString shownText(const QAbstractButton* b) {
        return QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    }

    // The buttons of the open dialog, left to right.
    QStringList dialogButtons() const {
        // findChildren() follows the order of the child list, not positions, so buttons must be
        // created left to right for this order to hold.
        QStringList out;
        if (!screen->currentDialog()) return out;
        for (QPushButton* b : screen->currentDialog()->findChildren<QPushButton*>()) out << shownText(b);
        return out;
    }
    QString dialogText() const {
        auto* l = screen->currentDialog() ? screen->currentDialog()->findChild<QLabel*>(QStringLiteral("dialogText"))
                                          : nullptr;
        return l ? l->text() : QString();
    }
    // ASSERT and FAIL leave only this method; the calling test goes on after a failure.
    void answerDialog(const QString& label) {
        ASSERT_TRUE(screen->currentDialog());
        for (QPushButton* b : screen->currentDialog()->findChildren<QPushButton*>()) {
            if (shownText(b) == label) {
                // The click may close the dialog, so the loop returns instead of touching its
                // buttons again. Sending the deferred deletes removes a dialog closed with
                // deleteLater() before the test continues.
                b->click();
                settle();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return;
            }
        }
        FAIL() << "no button " << label.toStdString();
    }

    void screenshot(const QString& name) {
        QDir().mkpath(testArtifactDir());
        // Handling events can post further layout and paint events, so a few rounds run before the
        // grab.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        screen->grab().save(testArtifactDir() + QStringLiteral("/main_") + name + QStringLiteral(".png"));
    }
};
