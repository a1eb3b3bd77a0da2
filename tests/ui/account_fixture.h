#pragma once

// Harnesses of the account screen tests: the real WebApiService either over
// scripted HTTP on virtual time, or over TLS against the sandbox service on
// loopback; the stores are fakes and the state holder's session operations
// are recorded.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/components/auth_common.h"
#include "app/platform/client_settings.h"
#include "app/platform/qt_http_client.h"
#include "app/screens/account/account_context.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "async/virtual_scheduler.h"
#include "tests/support/fakes.h"
#include "tests/support/sandbox_service.h"
#include "tests/support/test_paths.h"

using namespace std::chrono_literals;

// What the screens asked of the state holder.
struct SessionRecorder {
    std::vector<std::string> loginJsons;
    std::vector<bool> newAccountLogins;
    std::vector<std::pair<QString, QString>> saveCalls;
    bool loggedIn = false;
    std::optional<QString> error;
    std::vector<int> exits;
    std::vector<QUrl> opened;
    bool canOpen = true;
    int subscriptionScreensMade = 0;

    void bind(AccountScreenContext& c) {
        // Reproduces only the outcome a screen can observe: JSON with `access_token` or `token`
        // counts as logged in, JSON with neither sets the error that sessionError() then returns.
        c.handleWebLoginSuccess = [this](QString json, bool newAccount) -> async::Task<> {
            loginJsons.push_back(json.toStdString());
            newAccountLogins.push_back(newAccount);
            const auto j = nlohmann::json::parse(json.toStdString());
            loggedIn = j.contains("access_token") || j.contains("token");
            if (!loggedIn) error = QStringLiteral("Login failed: No token received");
            co_return;
        };
        c.setSaveCredentials = [this](QString u, QString p) -> async::Task<> {
            saveCalls.emplace_back(u, p);
            co_return;
        };
        c.isLoggedIn = [this] { return loggedIn; };
        c.sessionError = [this] { return error; };
        // Exit requests are recorded, not obeyed, so the test process lives on and can check the
        // status codes.
        c.exitProcess = [this](int status) { exits.push_back(status); };
        // canOpen is read at call time, so a test may flip it between two attempts on the same
        // screen.
        c.urlOpener.canOpen = [this](const QUrl&) { return canOpen; };
        c.urlOpener.open = [this](const QUrl& u) {
            opened.push_back(u);
            return true;
        };
        c.subscriptionScreen = [this](QWidget* parent) {
            ++subscriptionScreensMade;
            auto* w = new QWidget(parent);
            w->setObjectName(QStringLiteral("subscriptionScreen"));
            return w;
        };
    }
};

// What the account screens are given: these stores, this API client, and a
// recorder standing in for the state holder.
inline AccountScreenContext accountContext(async::Scheduler& scheduler, WebApiService& api,
                                           const ClientSettings& settings, FakePreferences& prefs,
                                           FakeSecureStore& secure, SessionRecorder& session) {
    AccountScreenContext c;
    c.scheduler = &scheduler;
    c.api = &api;
    c.preferences = &prefs;
    c.secureStore = &secure;
    c.accountWebBaseUrl = settings.accountWebBaseUrl();
    c.productWebSite = settings.productWebSite;
    session.bind(c);
    return c;
}

inline void saveScreenshot(QWidget* w, const QString& name) {
    w->grab().save(QDir(testArtifactDir()).filePath(name + QStringLiteral(".png")));
}

inline void typeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    // With everything selected, the typed keys replace the old text. An empty `text` sends no key
    // at all, so it does not clear a filled field.
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// A shown 400 × 700 window with the screen under test as its content.
class AccountWindow {
public:
    AccountWindow() {
        window = std::make_unique<QWidget>();
        window->resize(400, 700);
        layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
    }
    template <typename Screen>
    Screen* put(Screen* screen) {
        // The layout makes the window the parent of the screen, so the window deletes it; the
        // returned pointer owns nothing.
        layout->addWidget(screen);
        window->show();
        // Widgets added to a shown window appear once the loop runs.
        QCoreApplication::processEvents();
        return screen;
    }
    PageNavigator* navigator() { return PageNavigator::of(window.get()); }

    std::unique_ptr<QWidget> window;
    QVBoxLayout* layout = nullptr;
};

// Scripted HTTP on virtual time.
class FakeAccountTest : public ::testing::Test {
protected:
    // Requests end in the fake HTTP factory. The hosts matter where a test checks an address built
    // from them, such as the account page on port 18444.
    static ClientSettings loopback() {
        ClientSettings s;
        s.apiHost = QStringLiteral("127.0.0.1:18443");
        s.accountWebHost = QStringLiteral("127.0.0.1:18444");
        s.productWebSite = QStringLiteral("localhost");
        return s;
    }

    AccountScreenContext context() { return accountContext(sched, api, settings, prefs, secure, session); }

    // Lets the screens' work and the replies due within `d` run.
    void run(async::Duration d = 100ms) {
        // Virtual time moves first, so that due replies and resumed tasks change the widgets; the
        // loop then delivers the Qt events they posted.
        sched.advance(d);
        QCoreApplication::processEvents();
    }

    // The JSON body of the last request to `path`.
    nlohmann::json lastBody(const QString& path) {
        auto sent = http.sentTo(path);
        // back() must not be called on an empty list, so a missing request, like one without a
        // body, yields a JSON null.
        if (sent.empty() || !sent.back()->request.body) return nullptr;
        return nlohmann::json::parse(sent.back()->request.body->toStdString());
    }
    void reply(const QString& path, const QByteArray& json, int status = 200) {
        http.queue(path, FakeHttpReply::json(json, status));
    }

    // The order of these members matters: each is built after the ones it is given and destroyed
    // before them. `win` comes last, so its screens go first, while the service, stores and
    // recorder they use still exist.
    ClientSettings settings = loopback();
    async::VirtualScheduler sched;
    FakeHttpClientFactory http{sched};
    QStringList log;
    WebApiService api{sched, http, settings, [this](const QString& m) { log << m; }};
    FakePreferences prefs;
    FakeSecureStore secure;
    SessionRecorder session;
    AccountWindow win;
};

// The sandbox service over TLS on loopback, in real time.
class SandboxAccountTest : public SandboxSuiteTest {
protected:
    void SetUp() override {
        // Has to come first: without a sandbox it leaves SetUp before the pointer is used, and
        // startError says why.
        ASSERT_NE(sandbox, nullptr) << startError.toStdString();
        settings = sandbox->settings();
        // Made here and not in the member list, because the settings come from the running
        // sandbox. The service is given *factory, so the factory is declared before it and
        // destroyed after it.
        factory = std::make_unique<QtHttpClientFactory>(scheduler, settings);
        api = std::make_unique<WebApiService>(scheduler, *factory, settings, [this](const QString& m) { log << m; });
    }

    AccountScreenContext context() { return accountContext(scheduler, *api, settings, prefs, secure, session); }

    // Runs the event loop until pred() holds (at most `limit`).
    static bool waitUntil(const std::function<bool()>& pred, int limitMs = 15000) {
        QDeadlineTimer deadline(limitMs);
        // Processing events is what lets the network replies arrive; a plain sleep in this loop
        // would wait for nothing.
        while (!pred()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    async::QtScheduler scheduler;
    ClientSettings settings;
    std::unique_ptr<QtHttpClientFactory> factory;
    std::unique_ptr<WebApiService> api;
    QStringList log;
    FakePreferences prefs;
    FakeSecureStore secure;
    SessionRecorder session;
    // Last again, so the screens are gone before the objects their context points to.
    AccountWindow win;
};
