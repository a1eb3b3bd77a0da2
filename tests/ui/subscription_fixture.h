#pragma once

// The billing and support screens against the sandbox service on loopback:
// a real API client over TLS, a state holder with a signed-in account, and
// the engine on fakes (its log is what the screens write to).

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <memory>
#include <ostream>

#include "app/models/auth_user.h"
#include "app/platform/qt_http_client.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fakes.h"
#include "tests/support/sandbox_service.h"

using namespace std::chrono_literals;

// Texts in failure messages as text, not as a list of code units.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

class BillingScreenTest : public SandboxSuiteTest {
protected:
    using Json = WebApiService::Json;

    void SetUp() override {
        ASSERT_NE(sandbox, nullptr) << startError.toStdString();
        sandbox->clear();
        sandbox->configure({{"payment_polls", 0}, {"payment_outcome", "paid"}, {"pay_page_mode", "redirect"}});
        settings = sandbox->settings();
        factory = std::make_unique<QtHttpClientFactory>(network, settings);
        ASSERT_TRUE(factory->caProblem().isEmpty()) << factory->caProblem().toStdString();
        api = std::make_unique<WebApiService>(network, *factory, settings, [](const QString&) {});

        VpnService::_isTearingDown = false;
        VpnService::_forgetLogFileForTesting();
        Facilities f;
        f.scheduler = &engineTime;
        f.messenger = &messenger.appSide();
        f.preferences = &prefs;
        f.secureStore = &secure;
        f.http = &fakeHttp;
        f.net = &net;
        f.connectivity = &connectivity;
        f.wifi = &wifi;
        f.settings = &settings;
        vpn = std::make_unique<VpnService>(f, VpnService::Options{logDir.path(), false});
        logSub =
            vpn->logStream().subscribe([this](const QString& l) { log << l.mid(l.indexOf(QLatin1Char(']')) + 2); });
        storage = std::make_unique<ServerStorageService>(engineTime, logDir.path());
        VpnProvider::Dependencies d;
        d.facilities = f;
        d.vpn = vpn.get();
        d.api = api.get();
        d.storage = storage.get();
        d.runStartup = false;
        provider = std::make_unique<VpnProvider>(d);
    }

    void TearDown() override {
        delete window;
        window = nullptr;
        QApplication::processEvents();
        if (provider) provider->dispose();
        provider.reset();
    }

    // Signs in through the service and hands the session to the state holder.
    void signIn(const QString& email, const QString& password) {
        auto login = awaitTask(api->directLogin(email, password));
        ASSERT_TRUE(login) << WebApiService::errorText(login.error).toStdString();
        const QString token = QString::fromStdString((*login.value)["access_token"].get<std::string>());
        auto info = awaitTask(api->getUserInfo(token));
        ASSERT_TRUE(info) << WebApiService::errorText(info.error).toStdString();
        provider->_f.accessToken = token;
        provider->_f.user = AuthUser::fromJson(*info.value);
        provider->_f.isLoggedIn = true;
    }
    void signInAlice() { signIn(QStringLiteral("alice@koruvpn.test"), QStringLiteral("alice-pass-1")); }
    void signInBob() { signIn(QStringLiteral("bob@koruvpn.test"), QStringLiteral("bob-pass-2")); }

    // A window of the application's size that holds the screen under test.
    QWidget* makeWindow() {
        window = new QWidget();
        window->resize(400, 700);
        return window;
    }

    // Runs the real event loop until pred() holds (network answers arrive in
    // real time); answers whether it did.
    static bool spinUntil(const std::function<bool()>& pred, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!pred()) {
            if (t.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    bool logged(const QString& line) const { return log.contains(line); }

    async::QtScheduler network;          // the API client's time: real
    async::VirtualScheduler engineTime;  // the engine's, which never runs here
    channels::InProcessMessenger messenger{engineTime};
    FakePreferences prefs;
    FakeSecureStore secure;
    FakeHttpClientFactory fakeHttp{engineTime};
    FakeNetProbe net{engineTime};
    FakeConnectivity connectivity;
    FakeWifiInfo wifi;
    ClientSettings settings;
    QTemporaryDir logDir;
    std::unique_ptr<QtHttpClientFactory> factory;
    std::unique_ptr<WebApiService> api;
    std::unique_ptr<VpnService> vpn;
    std::unique_ptr<ServerStorageService> storage;
    std::unique_ptr<VpnProvider> provider;
    async::Broadcast<QString>::Subscription logSub;
    QStringList log;
    QWidget* window = nullptr;
};
