#pragma once

// The state holder on virtual time: the real engine over a fake host, the
// real API client over scripted HTTP, the real server cache in a temporary
// directory, fake preferences and secure store. The scripted service answers
// sign-in, catalogue, connect-info, renewal and account requests from the
// members below; queue() on `http` overrides single replies.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/platform/client_settings.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_host.h"
#include "tests/support/fakes.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// One catalogue entry as the service sends it. Hosts end in ".test" and are
// resolved only by the fake name lookup.
inline Json serverEntry(const QString& id, std::optional<QString> region, int rank = 1, int users = 0, int ping = 50) {
    Json s = {{"id", id.toStdString()},
              {"host", (id + ".test").toStdString()},
              {"port", 51820},
              {"bestRank", rank},
              {"userCount", users},
              {"pingMs", ping}};
    if (region) s["region"] = region->toStdString();
    return s;
}

class ProviderTest : public ::testing::Test, protected FakePlatform {
protected:
    QTemporaryDir dir;
    std::unique_ptr<VpnService> vpn;
    std::unique_ptr<WebApiService> api;
    std::unique_ptr<ServerStorageService> storage;
    std::vector<QString> lines;
    async::Broadcast<QString>::Subscription logSub;
    std::optional<QString> locale = QStringLiteral("en_US");

    // The scripted service.
    Json catalogue = Json::array();  // "/api/service/servers"
    Json loginExtra = Json::object();  // merged into the sign-in reply
    bool loginWithServers = true;
    bool loginRefused = false;
    int connectUserCount = 10;
    QString refreshAccess = QStringLiteral("acc-2");
    QString refreshRefresh = QStringLiteral("ref-2");

    std::unique_ptr<VpnProvider> provider;
    int notifications = 0;
    VpnProvider::Subscription listener;

    void SetUp() override {
        VpnService::_isTearingDown = false;
        VpnService::_forgetLogFileForTesting();
        vpn = std::make_unique<VpnService>(facilities(), VpnService::Options{dir.path(), false});
        logSub = vpn->logStream().subscribe([this](const QString& l) { lines.push_back(l); });
        api = std::make_unique<WebApiService>(scheduler, http, settings, [this](const QString& m) { vpn->log(m); });
        storage = std::make_unique<ServerStorageService>(scheduler, dir.path(), [](const QString&) {});
        setInternet(true);
        host.script = healthyTunnel();
        catalogue = Json::array({serverEntry("kr-1", "kr", 1, 5), serverEntry("us-1", "us", 2, 3)});
        resolveAll();
        http.handler = [this](const HttpRequest& r) { return serve(r); };
    }

    // Lets running work end before the provider goes, so no coroutine is
    // left suspended on a timer that will never fire.
    void TearDown() override {
        if (provider) {
            // Down first: a tunnel left up would keep the engine's health
            // checks and recovery going for the whole wait.
            (void)finish(provider->disconnectVpn(), 1min);
            provider->_f.autoConnect = false;
            provider->_f.serverUpdateTimer.cancel();
            provider->_f.tokenRefreshTimer.cancel();
            scheduler.advance(10min);
        }
        provider.reset();
        host.releaseHeld();
        scheduler.advance(1min);
    }

    // Makes the provider. Without the start-up driver, it starts signed out
    // with the defaults of a fresh installation.
    void make(bool runStartup = true) {
        VpnProvider::Dependencies d;
        d.facilities = facilities();
        d.vpn = vpn.get();
        d.api = api.get();
        d.storage = storage.get();
        d.localeName = [this] { return locale; };
        d.runStartup = runStartup;
        provider = std::make_unique<VpnProvider>(std::move(d));
        listener = provider->addListener([this] { ++notifications; });
    }

    // A tunnel that shakes hands at once and keeps receiving: the engine's
    // own monitoring never finds a reason to recover it.
    static FakeHost::Script healthyTunnel() {
        return [](FakeHost::Tunnel& t, async::Duration sinceUp, FakeHost& h) {
            t.handshakeEpochSeconds = h.wallSeconds();
            t.rx = 4096 + std::chrono::duration_cast<std::chrono::milliseconds>(sinceUp).count() * 64;
            t.tx = t.rx / 4;
        };
    }

    // The internet answers when the first probe resolver takes port 80.
    void setInternet(bool up) { net.setReachable(QStringLiteral("127.0.0.1"), 80, up); }
    // Every catalogue host resolves (to loopback; only the fake ever sees it).
    void resolveAll() {
        for (const auto& s : catalogue) resolve(QString::fromStdString(s["host"].get<std::string>()));
    }
    void resolve(const QString& hostName, bool ok = true) {
        if (ok)
        {
            FakeNetProbe::Lookup l;
            l.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
            net.lookups[hostName] = l;
        }
        else
            net.lookups.remove(hostName);
    }

    Json loginReply() const {
        Json r = {{"token", "acc-1"},
                  {"refresh_token", "ref-1"},
                  {"user", {{"user_id", "ana@example.test"}, {"product_name", "Pro"}, {"end_date", "2031-01-01"}}}};
        if (loginWithServers) r["servers"] = catalogue;
        for (auto it = loginExtra.begin(); it != loginExtra.end(); ++it) r[it.key()] = it.value();
        return r;
    }
    Json connectInfo(const QString& serverId) const {
        return {{"wg_config",
                 {{"server_public_key", "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk="},
                  {"peer_private_key", "Y2xpZW50LXByaXZhdGUta2V5LWZvci10ZXN0cy1vbmx5"},
                  {"address", "10.66.0.7/32"},
                  {"host", "203.0.113.5"},
                  {"port", 51820},
                  {"user_count", connectUserCount}}},
                {"server", {{"server_id", serverId.toStdString()}, {"server_ip", "203.0.113.5"}}}};
    }

    FakeHttpReply serve(const HttpRequest& r) {
        const QString path = r.url.path();
        auto reply = [](const Json& j, int status = 200) { return FakeHttpReply::json(QByteArray::fromStdString(j.dump()), status); };
        Json body = Json::object();
        if (r.body && !r.body->isEmpty()) body = Json::parse(r.body->toStdString(), nullptr, false);
        if (path == u"/api/auth/mlogin")
            return loginRefused ? reply({{"detail", "Invalid password"}}, 401) : reply(loginReply());
        if (path == u"/api/service/servers") return reply(catalogue);
        if (path == u"/api/service/server-connect-info") {
            const QString id = body.contains("server_id") ? QString::fromStdString(body["server_id"].get<std::string>()) : QString();
            return reply(connectInfo(id));
        }
        if (path == u"/api/auth/refresh")
            return reply({{"access_token", refreshAccess.toStdString()}, {"refresh_token", refreshRefresh.toStdString()}});
        if (path == u"/api/auth/me")
            return reply({{"user_id", "ana@example.test"}, {"product_name", "Max"}, {"end_date", "2032-02-02"}});
        return reply(Json::object(), 404);
    }

    // Remembered credentials of an earlier run.
    void rememberCredentials() {
        prefs.setBool("save_credentials", true);
        prefs.setString("saved_username", "ana@example.test");
        secure.items["saved_password"] = "pw-1";
    }

    // Signs in through the sign-in path (provider made without start-up).
    void signIn() {
        if (!provider) make(false);
        ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QString::fromStdString(loginReply().dump()))));
        ASSERT_TRUE(provider->isLoggedIn());
        settle();
    }

    // Lets background work run out (the refresh after sign-in and the like).
    void settle(async::Duration d = 30s) { scheduler.advance(d); }

    // Log lines without their time stamp.
    std::vector<QString> messages() const {
        std::vector<QString> out;
        for (const QString& l : lines)
            out.push_back(l.startsWith(QLatin1Char('[')) && l.size() >= 11 && l[9] == QLatin1Char(']') ? l.mid(11) : l);
        return out;
    }
    int loggedCount(const QString& message) const {
        int n = 0;
        for (const QString& m : messages())
            if (m == message) ++n;
        return n;
    }
    bool logged(const QString& message) const { return loggedCount(message) > 0; }
    bool loggedStartingWith(const QString& prefix) const {
        for (const QString& m : messages())
            if (m.startsWith(prefix)) return true;
        return false;
    }
    QString dump() const {
        QString d;
        for (const QString& m : messages()) d += m + QLatin1Char('\n');
        return d;
    }
    void expectInOrder(const std::vector<QString>& expected) const {
        const auto all = messages();
        std::size_t at = 0;
        for (const QString& e : expected) {
            while (at < all.size() && all[at] != e) ++at;
            if (at == all.size()) {
                ADD_FAILURE() << "missing in order: " << e.toStdString() << "\nlog:\n" << dump().toStdString();
                return;
            }
            ++at;
        }
    }
    void clearLog() { lines.clear(); }

    template <typename T>
    std::optional<T> finish(async::Task<T> task, async::Duration limit = 10min) {
        auto out = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<bool>(false);
        auto driver = [](async::Task<T> t, std::shared_ptr<std::optional<T>> o, std::shared_ptr<bool> d) -> async::Task<> {
            *o = co_await std::move(t);
            *d = true;
        };
        (void)driver(std::move(task), out, done);
        scheduler.advanceUntil([&] { return *done; }, limit, 1ms);
        return *out;
    }
    bool finish(async::Task<> task, async::Duration limit = 10min) {
        auto done = std::make_shared<bool>(false);
        auto driver = [](async::Task<> t, std::shared_ptr<bool> d) -> async::Task<> {
            co_await std::move(t);
            *d = true;
        };
        (void)driver(std::move(task), done);
        scheduler.advanceUntil([&] { return *done; }, limit, 1ms);
        return *done;
    }

    std::vector<QString> serverIds(const QList<VpnServer>& list) const {
        std::vector<QString> ids;
        for (const VpnServer& s : list) ids.push_back(s.id);
        return ids;
    }
    static VpnServer server(const QString& id, std::optional<QString> region, int rank = 1, int users = 0,
                            bool healthy = true, int ping = 50) {
        VpnServer s;
        s.id = id;
        s.host = id + ".test";
        s.region = std::move(region);
        s.bestRank = rank;
        s.userCount = users;
        s.isHealthy = healthy;
        s.pingMs = ping;
        return s;
    }
};
