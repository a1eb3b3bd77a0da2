/*
 * Answers the engine's platform calls from tables and flags that a test fills in, spending virtual
 * time where a real facility would wait. Calls that take time record themselves first, then sleep
 * on the scheduler, then return or throw, so a test sees the attempt even when it fails. HTTP
 * clients share their factory's queues, handler and log, and each keeps its own list of replies
 * still due. The connectivity and wifi fakes answer without a delay.
 */
#include "tests/support/fakes.h"

#include <QUrl>

// Gives a value only when the stored type is exactly T, where QVariant alone would convert. After
// `values["n"] = 5` the variant holds an int, so getInt("n") finds nothing; setInt stores a
// qint64, which it does find.
template <typename T>
static std::optional<T> typed(const QMap<QString, QVariant>& values, const QString& key) {
    auto it = values.find(key);
    if (it == values.end() || it->metaType() != QMetaType::fromType<T>()) return std::nullopt;
    return it->value<T>();
}

std::optional<bool> FakePreferences::getBool(const QString& key) const {
    return typed<bool>(values, key);
}
std::optional<qint64> FakePreferences::getInt(const QString& key) const {
    return typed<qint64>(values, key);
}
std::optional<QString> FakePreferences::getString(const QString& key) const {
    return typed<QString>(values, key);
}
std::optional<QStringList> FakePreferences::getStringList(const QString& key) const {
    return typed<QStringList>(values, key);
}

async::Task<> FakeSecureStore::turn() {
    // Counted before the wait, so operations that go on to fail are counted too.
    ++operations;
    if (scheduler) co_await async::sleep(*scheduler, delay);
}

async::Task<std::optional<QString>> FakeSecureStore::read(const QString& key) {
    const QString k = key;  // the caller's text may be gone when the store answers
    co_await turn();
    // Checked after the wait, as is the lookup below: what counts is the state when the store
    // answers, so a test can change `failing` or `items` while a read is under way.
    if (failing) throw SecureStoreError("secure store unavailable");
    auto it = items.find(k);
    co_return it == items.end() ? std::nullopt : std::optional<QString>(*it);
}

async::Task<> FakeSecureStore::write(const QString& key, const QString& value) {
    const QString k = key;
    const QString v = value;
    co_await turn();
    if (failing || refusesWrites) throw SecureStoreError("secure store refused the write");
    items[k] = v;
}

async::Task<> FakeSecureStore::remove(const QString& key) {
    const QString k = key;
    co_await turn();
    if (failing) throw SecureStoreError("secure store unavailable");
    items.remove(k);
}

namespace {

class FakeHttpClient final : public HttpClient {
public:
    FakeHttpClient(FakeHttpClientFactory& f, int index) : _factory(f), _index(index) {}
    ~FakeHttpClient() override { close(); }

    async::Task<HttpResponse> send(HttpRequest request) override {
        // A closed client throws before the request is logged, so `sent` holds only requests made
        // while the client was open.
        if (_closed) throw HttpError(HttpError::Kind::aborted, "SocketException: HTTP client is closed");
        _factory.sent.push_back({request, _index, _factory.scheduler.now()});
        FakeHttpReply reply;
        // Matched on the path alone, so the query plays no part. Once a path's queue is used up,
        // its requests go to the handler.
        auto q = _factory.queued.find(request.url.path());
        if (q != _factory.queued.end() && !q->second.empty()) {
            reply = std::move(q->second.front());
            q->second.pop_front();
        } else {
            reply = _factory.handler(request);
        }

        async::Completion<HttpResponse> done;
        // The list, the timer's callback and this coroutine hold copies of one completion, so
        // either the timer or close() can end the wait below.
        _pending.push_back(done);
        // A reply due exactly at the limit still arrives. With a limit of 50 ms, a delay of 50 ms
        // gives the reply at 50 ms, while 51 ms or `hang` gives a time-out at 50 ms.
        const bool late = reply.hang || reply.delay > request.headTimeout;
        const auto wait = late ? request.headTimeout : reply.delay;
        async::Timer timer = _factory.scheduler.singleShot(wait, [done, reply, late]() mutable {
            if (late) {
                done.fail(std::make_exception_ptr(HttpError(
                    HttpError::Kind::timeout, "TimeoutException: no response head within the limit (timed out)")));
            } else if (reply.error) {
                done.fail(std::make_exception_ptr(*reply.error));
            } else {
                done.complete(HttpResponse{reply.status, {}, reply.body});
            }
        });
        // No member is used after this wait, because the client may be destroyed while the request
        // is pending: its destructor calls close().
        co_return co_await done;
    }

    void close() override {
        if (_closed) return;
        // Set before any waiter is failed: code that resumes from it and calls close() again
        // returns at once, and send() refuses. It also keeps `clientsClosed` at one per client
        // when the destructor follows an explicit close().
        _closed = true;
        ++_factory.clientsClosed;
        // Moved out first, so the loop runs over a list that resumed code cannot reach.
        auto pending = std::move(_pending);
        for (auto& p : pending)
            p.fail(std::make_exception_ptr(
                HttpError(HttpError::Kind::aborted, "SocketException: Connection closed (client reset)")));
    }

private:
    FakeHttpClientFactory& _factory;
    int _index;
    bool _closed = false;
    std::vector<async::Completion<HttpResponse>> _pending;
};

}  // namespace

std::unique_ptr<HttpClient> FakeHttpClientFactory::create(async::Duration, async::Duration) {
    // The index is the count before the increment: the first client gets 0 and leaves
    // `clientsCreated` at 1. The client keeps a reference to the factory, which must outlive it.
    return std::make_unique<FakeHttpClient>(*this, clientsCreated++);
}

// The pointers lead into `sent`, so a later send() can leave them dangling when the vector grows;
// use them before more requests go out.
std::vector<const FakeHttpClientFactory::Sent*> FakeHttpClientFactory::sentTo(const QString& path) const {
    std::vector<const Sent*> out;
    for (const auto& s : sent)
        if (s.request.url.path() == path) out.push_back(&s);
    return out;
}

async::Task<> FakeNetProbe::tcpConnect(const QString& host, quint16 port, async::Duration limit) {
    attempts.push_back("tcp " + key(host, port));
    // A copy, so changes to the table during the wait don't affect this attempt. A missing key
    // gives the default Endpoint, which is unreachable and fails after the whole limit.
    const Endpoint e = endpoints.value(key(host, port));
    // Tested first, so `refused` wins over `reachable`.
    if (e.refused) {
        co_await async::sleep(scheduler, std::chrono::milliseconds(1));
        throw NetError("Connection refused");
    }
    if (!e.reachable || e.delay > limit) {
        co_await async::sleep(scheduler, limit);
        throw NetError("Connection timed out");
    }
    co_await async::sleep(scheduler, e.delay);
}

// The host is taken by value, so the coroutine owns its text. The table is a reference, read only
// before the first wait.
static async::Task<QList<QHostAddress>> fakeLookup(async::Scheduler& s,
                                                   const QMap<QString, FakeNetProbe::Lookup>& table, QString host,
                                                   async::Duration limit) {
    const auto it = table.find(host);
    if (it == table.end()) {
        co_await async::sleep(s, std::chrono::milliseconds(5));
        co_return QList<QHostAddress>{};
    }
    const FakeNetProbe::Lookup l = *it;
    // A slow lookup ends as an empty list at the limit, even when its row has an error: only an
    // error that arrives in time is thrown.
    if (l.delay > limit) {
        co_await async::sleep(s, limit);
        co_return QList<QHostAddress>{};
    }
    co_await async::sleep(s, l.delay);
    if (l.error) throw NetError(*l.error);
    co_return l.addresses;
}

// Not a coroutine itself, so the attempt is recorded at the call, whether or not the task is
// awaited.
async::Task<QList<QHostAddress>> FakeNetProbe::lookup(const QString& host, async::Duration limit) {
    attempts.push_back("lookup " + host);
    return fakeLookup(scheduler, lookups, host, limit);
}

async::Task<QList<QHostAddress>> FakeNetProbe::lookupIpv6(const QString& host, async::Duration limit) {
    attempts.push_back("lookup6 " + host);
    return fakeLookup(scheduler, lookupsIpv6, host, limit);
}

QList<NetInterface> FakeNetProbe::interfaces() {
    if (interfacesError) throw NetError(*interfacesError);
    return interfaceList;
}

bool FakeNetProbe::sendUdp(const QHostAddress& address, quint16 port, const QByteArray&) {
    attempts.push_back("udp " + key(address.toString(), port));
    return true;
}

async::Task<ConnectivityKinds> FakeConnectivity::checkConnectivity() {
    if (failing) throw NetError("connectivity monitor unavailable");
    co_return ConnectivityKinds(current);  // a copy: QCoro moves from a co_returned lvalue
}

async::Task<std::optional<QString>> FakeWifiInfo::wifiName() {
    if (failing) throw NetError("wifi information unavailable");
    // Built as a copy for the same reason as in checkConnectivity(): the next call must still find
    // the name.
    co_return std::optional<QString>(name);
}

async::Task<std::optional<QString>> FakeWifiInfo::wifiBssid() {
    if (failing) throw NetError("wifi information unavailable");
    co_return std::optional<QString>(bssid);
}
