#pragma once

// Fakes of the platform facilities, all on virtual time.

#include <QMap>
#include <QVariant>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/platform/connectivity.h"
#include "app/platform/http_client.h"
#include "app/platform/net_probe.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_store.h"
#include "app/platform/sleep_monitor.h"
#include "async/virtual_scheduler.h"

class FakePreferences final : public Preferences {
public:
    std::optional<bool> getBool(const QString& key) const override;
    std::optional<qint64> getInt(const QString& key) const override;
    std::optional<QString> getString(const QString& key) const override;
    std::optional<QStringList> getStringList(const QString& key) const override;
    void setBool(const QString& key, bool value) override { values[key] = value; }
    void setInt(const QString& key, qint64 value) override { values[key] = value; }
    void setString(const QString& key, const QString& value) override { values[key] = value; }
    void setStringList(const QString& key, const QStringList& value) override { values[key] = value; }
    void remove(const QString& key) override { values.remove(key); }
    bool contains(const QString& key) const override { return values.contains(key); }
    QStringList keys() const override { return values.keys(); }

    QMap<QString, QVariant> values;
};

// Without a scheduler every operation is done before it returns; with one it
// completes on the scheduler after `delay` (zero: at the next turn), as a real
// store does, so that every co_await on it really suspends.
class FakeSecureStore final : public SecureStore {
public:
    FakeSecureStore() = default;
    explicit FakeSecureStore(async::Scheduler& s) : scheduler(&s) {}

    async::Task<std::optional<QString>> read(const QString& key) override;
    async::Task<> write(const QString& key, const QString& value) override;
    async::Task<> remove(const QString& key) override;

    async::Scheduler* scheduler = nullptr;
    async::Duration delay{0};
    QMap<QString, QString> items;
    bool failing = false;        // every operation throws SecureStoreError
    bool refusesWrites = false;  // reads and removals work, writes throw
    int operations = 0;

private:
    async::Task<> turn();
};

// Scripted HTTP: `handler` answers each request. A reply arrives after its
// delay; a delay beyond the request's head limit is a time-out; close()
// aborts what is still running.
struct FakeHttpReply {
    int status = 200;
    QByteArray body;
    async::Duration delay = std::chrono::milliseconds(10);
    std::optional<HttpError> error;  // raised instead of a response
    bool hang = false;               // never answers (until the limit or close)

    static FakeHttpReply json(const QByteArray& body, int status = 200) {
        FakeHttpReply r;
        r.status = status;
        r.body = body;
        return r;
    }
    static FakeHttpReply fail(HttpError::Kind kind, const std::string& text) {
        FakeHttpReply r;
        r.error = HttpError(kind, text);
        return r;
    }
    static FakeHttpReply connectionReset() {
        return fail(HttpError::Kind::socket, "SocketException: Connection reset by peer");
    }
};

class FakeHttpClientFactory final : public HttpClientFactory {
public:
    explicit FakeHttpClientFactory(async::Scheduler& s) : scheduler(s) {}
    std::unique_ptr<HttpClient> create(async::Duration connectTimeout, async::Duration idleTimeout) override;

    struct Sent {
        HttpRequest request;
        int client;  // index of the client that sent it
        async::TimePoint at;
    };

    async::Scheduler& scheduler;
    std::function<FakeHttpReply(const HttpRequest&)> handler = [](const HttpRequest&) {
        return FakeHttpReply::json("{}");
    };
    std::vector<Sent> sent;
    int clientsCreated = 0;
    int clientsClosed = 0;

    // Replies in order for requests whose URL path is `path` (then the handler).
    void queue(const QString& path, FakeHttpReply reply) { queued[path].push_back(std::move(reply)); }
    std::map<QString, std::deque<FakeHttpReply>> queued;
    std::vector<const Sent*> sentTo(const QString& path) const;
};

// Scripted sockets and names. Reachability is given per "host:port": a delay
// to connect, or unreachable (fails at the limit, like a dropped SYN).
class FakeNetProbe final : public NetProbe {
public:
    explicit FakeNetProbe(async::Scheduler& s) : scheduler(s) {}

    async::Task<> tcpConnect(const QString& host, quint16 port, async::Duration limit) override;
    async::Task<QList<QHostAddress>> lookup(const QString& host, async::Duration limit) override;
    async::Task<QList<QHostAddress>> lookupIpv6(const QString& host, async::Duration limit) override;
    QList<NetInterface> interfaces() override;
    bool sendUdp(const QHostAddress& address, quint16 port, const QByteArray& payload) override;

    struct Endpoint {
        bool reachable = false;
        async::Duration delay = std::chrono::milliseconds(5);
        bool refused = false;  // fails at once instead of at the limit
    };
    struct Lookup {
        QList<QHostAddress> addresses;
        async::Duration delay = std::chrono::milliseconds(5);
        std::optional<std::string> error;
    };

    void setReachable(const QString& host, quint16 port, bool reachable = true) {
        endpoints[key(host, port)].reachable = reachable;
    }
    static QString key(const QString& host, quint16 port) { return host + ":" + QString::number(port); }

    async::Scheduler& scheduler;
    QMap<QString, Endpoint> endpoints;  // missing: unreachable
    QMap<QString, Lookup> lookups;      // any family; missing: no records
    QMap<QString, Lookup> lookupsIpv6;
    QList<NetInterface> interfaceList;
    std::optional<std::string> interfacesError;
    std::vector<QString> attempts;  // "tcp host:port", "lookup host", "lookup6 host", "udp host:port"
};

class FakeConnectivity final : public Connectivity {
public:
    async::Task<ConnectivityKinds> checkConnectivity() override;
    async::Broadcast<ConnectivityKinds>& changes() override { return stream; }
    // Sets the current kinds and reports them.
    void report(const ConnectivityKinds& kinds) {
        current = kinds;
        stream.add(kinds);
    }

    ConnectivityKinds current{ConnectivityKind::wifi};
    bool failing = false;
    async::Broadcast<ConnectivityKinds> stream;
};

// The machine's sleep, announced by the test: sleep() then wake().
class FakeSleepMonitor final : public SleepMonitor {
public:
    async::Broadcast<bool>& sleepChanges() override { return stream; }
    void sleep() { stream.add(true); }
    void wake() { stream.add(false); }
    async::Broadcast<bool> stream;
};

class FakeWifiInfo final : public WifiInfo {
public:
    async::Task<std::optional<QString>> wifiName() override;
    async::Task<std::optional<QString>> wifiBssid() override;
    std::optional<QString> name;
    std::optional<QString> bssid;
    bool failing = false;
};
