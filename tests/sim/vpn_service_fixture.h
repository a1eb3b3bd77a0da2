#pragma once

// The engine on virtual time, wired to a fake host and fake facilities.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <vector>

#include "app/platform/client_settings.h"
#include "app/services/vpn_service.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_host.h"
#include "tests/support/fakes.h"

using namespace std::chrono_literals;

class EngineTest : public ::testing::Test, protected FakePlatform {
protected:
    QTemporaryDir logDir;
    std::unique_ptr<VpnService> svc;
    std::vector<QString> lines;  // as sent on logStream
    std::vector<VpnState> states;
    async::Broadcast<QString>::Subscription logSub;
    async::Broadcast<VpnState>::Subscription stateSub;

    void SetUp() override {
        VpnService::_isTearingDown = false;
        VpnService::_forgetLogFileForTesting();
        svc = std::make_unique<VpnService>(facilities(), VpnService::Options{logDir.path(), false});
        logSub = svc->logStream().subscribe([this](const QString& l) { lines.push_back(l); });
        stateSub = svc->stateStream().subscribe([this](VpnState s) { states.push_back(s); });
    }

    // Lets every flow a test left waiting run to its end (calls the host still
    // holds are answered), so no coroutine is left suspended when the fixture
    // goes away — the leak checker of the sanitizer build counts those.
    void TearDown() override {
        host.releaseHeld();
        scheduler.advance(std::chrono::minutes(5));
        if (svc) svc->dispose();
        host.releaseHeld();
        scheduler.advance(std::chrono::minutes(1));
    }

    // The internet works when the first resolver answers on port 80.
    void setInternet(bool up) { net.setReachable(QStringLiteral("127.0.0.1"), 80, up); }

    // Log lines without their time stamp.
    std::vector<QString> messages() const {
        std::vector<QString> out;
        for (const QString& l : lines)
            out.push_back(l.startsWith(QLatin1Char('[')) && l.size() >= 11 && l[9] == QLatin1Char(']') ? l.mid(11) : l);
        return out;
    }
    bool logged(const QString& message) const {
        for (const QString& m : messages())
            if (m == message) return true;
        return false;
    }
    int loggedCount(const QString& message) const {
        int n = 0;
        for (const QString& m : messages())
            if (m == message) ++n;
        return n;
    }
    bool loggedStartingWith(const QString& prefix) const {
        for (const QString& m : messages())
            if (m.startsWith(prefix)) return true;
        return false;
    }
    // Asserts that `expected` appear in this order (other lines may come between).
    void expectInOrder(const std::vector<QString>& expected) const {
        const auto all = messages();
        std::size_t at = 0;
        for (const QString& e : expected) {
            while (at < all.size() && all[at] != e) ++at;
            if (at == all.size()) {
                QString dump;
                for (const QString& m : all) dump += m + QLatin1Char('\n');
                ADD_FAILURE() << "missing in order: " << e.toStdString() << "\nlog:\n" << dump.toStdString();
                return;
            }
            ++at;
        }
    }

    // Runs a task to its end on virtual time; answers its result and records
    // how long it took (virtual).
    template <typename T>
    std::optional<T> finish(async::Task<T> task, async::Duration limit = 10min) {
        auto out = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<std::optional<async::TimePoint>>();
        auto* s = &scheduler;
        auto driver = [](async::Task<T> t, std::shared_ptr<std::optional<T>> o,
                         std::shared_ptr<std::optional<async::TimePoint>> d, async::Scheduler* sc) -> async::Task<> {
            *o = co_await std::move(t);
            *d = sc->now();
        };
        const auto start = scheduler.now();
        (void)driver(std::move(task), out, done, s);
        scheduler.advanceUntil([&] { return done->has_value(); }, limit, 1ms);
        if (done->has_value()) took = **done - start;
        return *out;
    }
    bool finish(async::Task<> task, async::Duration limit = 10min) {
        auto done = std::make_shared<std::optional<async::TimePoint>>();
        auto driver = [](async::Task<> t, std::shared_ptr<std::optional<async::TimePoint>> d,
                         async::Scheduler* sc) -> async::Task<> {
            co_await std::move(t);
            *d = sc->now();
        };
        const auto start = scheduler.now();
        (void)driver(std::move(task), done, &scheduler);
        scheduler.advanceUntil([&] { return done->has_value(); }, limit, 1ms);
        if (done->has_value()) took = **done - start;
        return done->has_value();
    }
    async::Duration took{};
};

// A server configuration as the service would deliver it. Addresses are from
// the documentation ranges: nothing is ever sent to them.
inline VpnConfig testConfig(VpnConfig::Fields changes = {}) {
    VpnConfig::Fields f = changes;
    if (f.serverHost.isEmpty()) f.serverHost = QStringLiteral("203.0.113.5");
    if (f.serverPublicKey.isEmpty()) f.serverPublicKey = QStringLiteral("c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk=");
    if (f.clientPrivateKey.isEmpty()) f.clientPrivateKey = QStringLiteral("Y2xpZW50LXByaXZhdGUta2V5LWZvci10ZXN0cy1vbmx5");
    if (f.clientIp.isEmpty()) f.clientIp = QStringLiteral("10.66.0.7/32");
    if (f.serverId.isEmpty()) f.serverId = QString::fromLatin1("kr-1");  // heap text, as from the service
    return VpnConfig(f);
}
