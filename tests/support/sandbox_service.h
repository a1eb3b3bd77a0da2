#pragma once

// The sandbox service (sandbox/service) from C++ tests: starts it on a free
// loopback port with its own state directory, and talks to its control
// endpoint.
//
//   SandboxService sandbox;
//   ASSERT_TRUE(sandbox.start(&error)) << error;
//   ClientSettings s = sandbox.settings();       // API, payment and account hosts + CA
//   sandbox.inject({{"path", "/api/auth/me"}, {"status", 500}});
//   auto seen = sandbox.requests();              // what it received, secrets masked

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include <nlohmann/json.hpp>

#include "app/platform/client_settings.h"

class QProcess;

class SandboxService {
public:
    using json = nlohmann::ordered_json;

    SandboxService();
    ~SandboxService();  // stops it
    SandboxService(const SandboxService&) = delete;
    SandboxService& operator=(const SandboxService&) = delete;

    static QString programPath();

    // Starts the service bound to `bind` (loopback by default); `extraArgs`
    // go to the program as they are (e.g. {"--testbed", prefix}).
    bool start(QString* error, const QString& bind = QStringLiteral("127.0.0.1"), const QStringList& extraArgs = {});
    void stop();
    bool isRunning() const;

    QString apiHost() const { return _apiHost; }  // "127.0.0.1:PORT"
    QString baseUrl() const { return QStringLiteral("https://") + _apiHost; }
    QString caFile() const { return _caFile; }
    QString settingsFile() const { return _settingsFile; }
    // The settings file it wrote, read the way the client reads it.
    ClientSettings settings() const;

    // ---- Control endpoint (plain HTTP on loopback) -----------------------
    // Answers the decoded reply; throws std::runtime_error when unreachable.
    json control(const QByteArray& method, const QString& path, const json& body = nullptr) const;
    void inject(const json& injection) const { control("POST", "/_control/inject", injection); }
    void configure(const json& config) const { control("POST", "/_control/config", config); }
    void clear() const { control("POST", "/_control/clear", json::object()); }
    json requests() const { return control("GET", "/_control/requests"); }
    // The requests it saw for one path, in order.
    json requestsTo(const QString& path) const;
    // The last code mailed to `email` ("signup" or "reset"), empty if none.
    QString lastCode(const QString& email, const QString& kind) const;

    // What the program printed (stdout and stderr), for failure messages.
    QByteArray output() const;

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QProcess> _process;
    QString _apiHost, _caFile, _settingsFile;
    int _controlPort = 0;
};

// ---- One sandbox per test suite --------------------------------------------------

#include <gtest/gtest.h>

// Starts one sandbox service for all tests of a suite; a test checks
// `sandbox` (null when it could not start, with the reason in startError).
class SandboxSuiteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sandbox = new SandboxService();
        QString error;
        if (!sandbox->start(&error)) {
            startError = error;
            delete sandbox;
            sandbox = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete sandbox;
        sandbox = nullptr;
    }

    static inline SandboxService* sandbox = nullptr;
    static inline QString startError;
};

// ---- Running a client call against it ----------------------------------------

#include <QCoroTask>
#include <exception>
#include <optional>

template <typename T>
struct AwaitOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    explicit operator bool() const { return value.has_value(); }
};

// Runs the task to its end on the real event loop. (QCoro::waitFor on its
// own never returns when the task fails: the failure must be caught inside.)
template <typename T>
AwaitOutcome<T> awaitTask(QCoro::Task<T> task) {
    AwaitOutcome<T> out;
    auto settle = [](QCoro::Task<T> t, AwaitOutcome<T>* o) -> QCoro::Task<bool> {
        try {
            o->value.emplace(co_await std::move(t));
        } catch (...) {
            o->error = std::current_exception();
        }
        co_return true;
    };
    QCoro::waitFor(settle(std::move(task), &out));
    return out;
}
