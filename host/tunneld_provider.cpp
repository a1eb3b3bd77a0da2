/*
 * Implements the tunnel provider by exchanging JSON frames with koruvpn-tunneld over one local
 * socket. Managers and connections turn their calls into Core::request, which numbers the request,
 * keeps its callback in pending and queues the frame until the connection is up; handleFrame finds
 * the callback again by the id in the reply. Status events update the statuses map, which status()
 * reads. Core belongs to the main thread, and sendProviderMessage crosses over from other threads
 * by a queued call. Managers and connections hold Core weakly, and destroying the provider drops
 * the callbacks of outstanding requests.
 */
#include "host/tunneld_provider.h"

#include <sys/socket.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/host_log.h"
#include "tunneld/protocol.h"

namespace host {

namespace {

using json = nlohmann::json;

// Descends into lists and maps. A UInt fits into a signed 64-bit number, a ULongLong may not and
// therefore stays unsigned.
json toJson(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return v.toLongLong();
        case QMetaType::ULongLong:
            return v.toULongLong();
        case QMetaType::Double:
            return v.toDouble();
        case QMetaType::QStringList: {
            json a = json::array();
            for (const auto& s : v.toStringList()) a.push_back(s.toStdString());
            return a;
        }
        case QMetaType::QVariantList: {
            json a = json::array();
            for (const auto& e : v.toList()) a.push_back(toJson(e));
            return a;
        }
        case QMetaType::QVariantMap: {
            json o = json::object();
            const auto m = v.toMap();
            for (auto it = m.begin(); it != m.end(); ++it) o[it.key().toStdString()] = toJson(it.value());
            return o;
        }
        // Other types travel as their text form, and a null value becomes JSON null.
        default:
            return v.isNull() ? json() : json(v.toString().toStdString());
    }
}

// The way back from toJson. JSON does not keep Qt's integer types, so the size of the number
// decides: 51820 becomes an int, 3000000000 a qint64. JSON null gives an invalid QVariant.
QVariant fromJson(const json& j) {
    if (j.is_string()) return QString::fromStdString(j.get<std::string>());
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number_unsigned() || j.is_number_integer()) {
        const auto n = j.is_number_unsigned() ? static_cast<qint64>(j.get<std::uint64_t>()) : j.get<std::int64_t>();
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
        return n;
    }
    if (j.is_number_float()) return j.get<double>();
    if (j.is_array()) {
        // all_of holds for an empty range, so an empty array comes back as an empty QStringList
        // even if it was saved from a QVariantList.
        const bool allText = std::all_of(j.begin(), j.end(), [](const json& e) { return e.is_string(); });
        if (allText) {
            QStringList l;
            for (const auto& e : j) l << QString::fromStdString(e.get<std::string>());
            return l;
        }
        QVariantList l;
        for (const auto& e : j) l << fromJson(e);
        return l;
    }
    if (j.is_object()) {
        QVariantMap m;
        for (auto it = j.begin(); it != j.end(); ++it) m.insert(QString::fromStdString(it.key()), fromJson(it.value()));
        return m;
    }
    return {};
}

// A missing key and a value that is not text both give an empty string, so callers cover the two
// cases with one isEmpty() test.
QString text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// The configuration id of a manager; read by the statistics queue too.
struct IdCell {
    // Returns a copy made under the lock, so the caller's id stays the same while a save stores a
    // new one.
    QString get() const {
        std::lock_guard lock(mutex);
        return id;
    }
    void set(const QString& value) {
        std::lock_guard lock(mutex);
        id = value;
    }

private:
    mutable std::mutex mutex;
    QString id;
};

}  // namespace

// Owned by the provider. The owner field is a plain pointer back to it, so work posted for later
// has to check alive before using it.
struct TunneldProvider::Core : std::enable_shared_from_this<TunneldProvider::Core> {
    using Callback = std::function<void(const json* result, const QString& error)>;

    Core(QString path, async::Scheduler& s, TunneldProvider* o, std::optional<uid_t> trusted)
        : socketPath(std::move(path)), alsoTrusted(trusted), scheduler(s), owner(o) {}

    const QString socketPath;
    const std::optional<uid_t> alsoTrusted;
    async::Scheduler& scheduler;
    TunneldProvider* owner;
    std::unique_ptr<QLocalSocket> socket;
    koruvpn::tunneld::FrameDecoder decoder;
    std::vector<QByteArray> outbox;  // frames written once the connection is up
    // The timer lives in the entry, so that answering a request drops its time limit along with
    // it.
    struct Pending {
        Callback callback;
        async::Timer limit;
    };
    std::map<std::int64_t, Pending> pending;
    std::int64_t nextId = 1;
    // An id without an entry reads as invalid. Loading the list, saving and status events create
    // entries.
    std::map<QString, int> statuses;  // by configuration id
    // Shared with the connections, so that another thread can read it without locking Core.
    std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
    // Reset by the provider's destructor; posted work holds a weak copy and gives up once that has
    // expired.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // The user's wish for a full tunnel, while it holds: told again on every
    // new connection, since the service lets it lapse once no connection of
    // this user is left.
    std::optional<json> wish;
    bool wishSpoken = false;
    async::Timer reassert;

    // The callback gets either a result and an empty error, or null and the reason. The pending
    // entry and the frame are stored before ensureConnected because a local connect can succeed or
    // fail inside that call: success then finds the frame to write, failure the entry to fail.
    void request(json body, Callback callback) {
        const std::int64_t id = nextId++;
        body["id"] = id;
        QByteArray frame;
        try {
            frame = koruvpn::tunneld::encodeFrame(body);
        } catch (const std::exception&) {
            post(std::move(callback), QStringLiteral("the request is too large for koruvpn-tunneld"));
            return;
        }
        Pending p;
        p.callback = std::move(callback);
        p.limit = scheduler.singleShot(kRequestLimit, [this, id] {
            auto it = pending.find(id);
            if (it == pending.end()) return;
            // Moved out and erased before the call: the callback may send requests and so change
            // the map, and a late reply with this id must find no entry.
            auto cb = std::move(it->second.callback);
            pending.erase(it);
            cb(nullptr, QStringLiteral("koruvpn-tunneld did not answer in time"));
        });
        pending.emplace(id, std::move(p));
        outbox.push_back(frame);
        ensureConnected();
    }

    // Hands the failure to the scheduler instead of calling back directly, so that a caller does
    // not get its answer in the middle of its own call. Nothing is called once the provider is
    // gone.
    void post(Callback callback, const QString& error) {
        std::weak_ptr<bool> weak = alive;
        scheduler.post([weak, callback = std::move(callback), error] {
            if (weak.lock()) callback(nullptr, error);
        });
    }

    // Creates the socket on first use or after onConnected gave the last one up, then goes by its
    // state: connected writes now, unconnected starts an attempt, and in between the frame waits
    // in the outbox.
    void ensureConnected() {
        if (!socket) {
            socket = std::make_unique<QLocalSocket>();
            QLocalSocket* s = socket.get();
            QObject::connect(s, &QLocalSocket::connected, s, [this] { onConnected(); });
            QObject::connect(s, &QLocalSocket::readyRead, s, [this] { onReadyRead(); });
            QObject::connect(s, &QLocalSocket::errorOccurred, s, [this, s](QLocalSocket::LocalSocketError) {
                lost(QStringLiteral("koruvpn-tunneld is not reachable at %1: %2").arg(socketPath, s->errorString()));
            });
            QObject::connect(s, &QLocalSocket::disconnected, s,
                             [this] { lost(QStringLiteral("the connection to koruvpn-tunneld was lost")); });
        }
        switch (socket->state()) {
            case QLocalSocket::ConnectedState:
                flushOutbox();
                break;
            case QLocalSocket::UnconnectedState:
                // Part of a frame cut off with the last connection must not be joined to the first
                // bytes of the new one.
                decoder = koruvpn::tunneld::FrameDecoder();
                socket->connectToServer(socketPath);
                break;
            default:
                break;
        }
    }

    void onConnected() {
        // The far end's uid is checked before the first frame is written, since frames can carry a
        // whole tunnel configuration.
        ucred peer{};
        socklen_t len = sizeof peer;
        const bool known =
            ::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
        if (!known || (peer.uid != 0 && peer.uid != alsoTrusted)) {
            // Whatever it may already have sent is not read either.
            QLocalSocket* s = socket.release();
            // Signals are cut first, so that abort() does not lead into lost(). This runs inside a
            // signal of the same socket, hence deleteLater instead of a direct delete. As socket
            // is now empty, the next request makes a new one.
            s->disconnect();
            s->abort();
            s->deleteLater();
            // These requests are about to be reported as failed, so their frames must not go out
            // on a later connection.
            outbox.clear();
            failAll(QStringLiteral("%1 is not served by root's koruvpn-tunneld (owner uid %2); nothing was sent to it")
                        .arg(socketPath)
                        .arg(known ? QString::number(peer.uid) : QStringLiteral("unknown")));
            return;
        }
        // From here on sendProviderMessage accepts messages.
        online->store(true);
        flushOutbox();
    }

    // Sends the wish as it stands now. A failed hold is just logged here; when the connection was
    // the cause, lost() arms the retry.
    void sendWish() {
        if (wish) {
            request({{"op", "hold"}, {"allow", *wish}}, [](const json*, const QString& error) {
                if (!error.isEmpty()) hostlog::plain(QStringLiteral("the block could not be kept: ") + error);
            });
        } else {
            request({{"op", "release"}}, [](const json*, const QString&) {});
        }
    }

    // What is written leaves before this returns, as far as the socket takes
    // it: at termination the process may be gone before the event loop runs.
    void flushNow() {
        // Frames still waiting for a connection are not covered. With one, the caller may block
        // for up to 500 ms while bytes remain.
        if (!socket || socket->state() != QLocalSocket::ConnectedState) return;
        socket->flush();
        if (socket->bytesToWrite() > 0) socket->waitForBytesWritten(500);
    }

    void flushOutbox() {
        // The frames are written from a local list. A moved-from vector has unspecified content,
        // so outbox is cleared before new frames are added.
        auto frames = std::move(outbox);
        outbox.clear();
        for (const auto& f : frames) socket->write(f);
    }

    // Runs on errorOccurred, on disconnected and after an oversized frame, so one break can lead
    // here twice. The second pass then finds pending empty and the statuses down, and it keeps a
    // retry that is already armed.
    void lost(const QString& why) {
        // A refusal arrives as a last frame right before the close: read it
        // first, so that its reason is the one reported.
        if (socket && socket->bytesAvailable() > 0) onReadyRead();
        // The old value tells the break of a working connection, retried after 100 ms, from an
        // attempt that did not get through, retried after 1000 ms.
        const bool wasOnline = online->exchange(false);
        outbox.clear();
        failAll(why);
        // Back as soon as the service is (its restart, an idle close): the
        // wish must reach it again before its grace runs out. Once a second
        // while it cannot be reached.
        if (wish && !reassert.isActive()) {
            std::weak_ptr<bool> weak = alive;
            reassert = scheduler.singleShot(
                wasOnline ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000), [this, weak] {
                    // The wish may have been released since the timer was set.
                    if (!weak.lock() || !wish) return;
                    // Emptied before sendWish: a connect that fails at once comes back into lost()
                    // from there, which arms the next try only when no timer is active.
                    reassert = async::Timer();
                    sendWish();
                });
        }
        // Without the service no tunnel of ours runs any longer.
        bool changed = false;
        // Entries that are invalid or already disconnected stay untouched, so observers are
        // notified only when some status did change.
        for (auto& [id, status] : statuses) {
            if (status != static_cast<int>(TunnelStatus::invalid) &&
                status != static_cast<int>(TunnelStatus::disconnected)) {
                status = static_cast<int>(TunnelStatus::disconnected);
                changed = true;
            }
        }
        if (changed) {
            std::weak_ptr<bool> weak = alive;
            scheduler.post([this, weak] {
                if (weak.lock()) owner->postStatusDidChange(nullptr);
            });
        }
    }

    // Takes the whole map first, so that requests made afterwards go into an empty one and are not
    // failed with the old reason.
    void failAll(const QString& why) {
        auto all = std::move(pending);
        pending.clear();
        for (auto& [id, p] : all) post(std::move(p.callback), why);
    }

    // One read may bring several frames or part of one. Whole frames are handled in order, and a
    // remainder stays in the decoder until more bytes arrive.
    void onReadyRead() {
        decoder.feed(socket->readAll());
        QByteArray payload;
        for (;;) {
            const auto r = decoder.next(payload);
            if (r == koruvpn::tunneld::FrameDecoder::Result::NeedMore) break;
            if (r == koruvpn::tunneld::FrameDecoder::Result::TooLarge) {
                socket->abort();
                lost(QStringLiteral("koruvpn-tunneld sent an oversized frame"));
                return;
            }
            if (r == koruvpn::tunneld::FrameDecoder::Result::Frame) handleFrame(payload);
        }
    }

    // Makes the error text that callers receive. Busy gets a sentence meant for the user; other
    // codes keep a technical form. Code "denied" with message "no entry" gives "koruvpn-tunneld:
    // denied: no entry", and an error that is not an object gives "koruvpn-tunneld: internal".
    static QString describe(const json& error) {
        const QString code = error.is_object() ? text(error, "code") : QString();
        const QString message = error.is_object() ? text(error, "message") : QString();
        if (code == QLatin1String(koruvpn::tunneld::code::kBusy))
            return QStringLiteral(
                "Another user of this computer is connected through the VPN. "
                "You can connect once they disconnect.");
        return QStringLiteral("koruvpn-tunneld: %1%2")
            .arg(code.isEmpty() ? QStringLiteral("internal") : code,
                 message.isEmpty() ? QString() : QStringLiteral(": ") + message);
    }

    // Sorts a frame into event, refusal of the connection or reply. Parsing runs with exceptions
    // off, so broken JSON yields a discarded value, which is not an object and is ignored.
    void handleFrame(const QByteArray& payload) {
        const json j = json::parse(payload.cbegin(), payload.cend(), nullptr, false);
        if (!j.is_object()) return;
        if (j.contains("event")) {
            const auto st = j.find("status");
            if (text(j, "event") == QLatin1String("status") && st != j.end() && st->is_number_integer())
                onStatusEvent(text(j, "configId"), st->get<int>());
            return;
        }
        const auto id = j.find("id");
        const bool ok = j.value("ok", false);
        if (id == j.end() || !id->is_number_integer()) {
            // Not about one request: a refusal of the whole connection.
            if (!ok) failAll(describe(j.value("error", json())));
            return;
        }
        auto it = pending.find(id->get<std::int64_t>());
        // A reply that comes after its time limit finds no entry and is dropped.
        if (it == pending.end()) return;
        auto cb = std::move(it->second.callback);
        pending.erase(it);
        if (ok) {
            const json result = j.value("result", json::object());
            cb(&result, QString());
        } else {
            cb(nullptr, describe(j.value("error", json())));
        }
    }

    // Reads the configurations from `from` on into `managers`, page by page.
    void loadAllFrom(std::uint64_t from, std::shared_ptr<TunnelManagerList> managers, std::shared_ptr<QStringList> ids,
                     std::function<void(TunnelManagerList, TunnelError)> completion);

    // If A is connected and the event says connected for B, A is set to disconnected before B's
    // status is stored. Entries that are invalid stay so, and one notification covers the whole
    // change.
    void onStatusEvent(const QString& configId, int status) {
        // One tunnel runs at a time: a status of one configuration means the
        // others are down.
        for (auto& [id, s] : statuses)
            if (id != configId && s != static_cast<int>(TunnelStatus::invalid))
                s = static_cast<int>(TunnelStatus::disconnected);
        statuses[configId] = status;
        owner->postStatusDidChange(nullptr);
    }
};

namespace {

using Core = TunneldProvider::Core;

// Shares the id cell with its manager, so a connection handed out before the first save becomes
// usable once that save has stored an id.
class TunneldConnection final : public TunnelProviderSession {
public:
    TunneldConnection(std::weak_ptr<Core> core, std::shared_ptr<IdCell> id, std::shared_ptr<std::atomic<bool>> online)
        : _core(std::move(core)), _id(std::move(id)), _online(std::move(online)) {}

    // Invalid covers three cases: the provider is gone, the configuration is not saved, or its id
    // has no entry. The map is read without a lock, so this belongs on the main thread.
    TunnelStatus status() const override {
        auto core = _core.lock();
        const QString id = _id->get();
        if (!core || id.isEmpty()) return TunnelStatus::invalid;
        auto it = core->statuses.find(id);
        return it == core->statuses.end() ? TunnelStatus::invalid : static_cast<TunnelStatus>(it->second);
    }

    void startVPNTunnel(TunnelCompletion completion) override {
        auto core = _core.lock();
        if (!core) return;
        const QString id = _id->get();
        if (id.isEmpty()) {
            core->post([completion](const json*, const QString& e) { completion(e); },
                       QStringLiteral("the configuration is not saved"));
            return;
        }
        // Success says that the service took the request; whether the tunnel comes up is told by
        // later status events.
        core->request({{"op", "start"}, {"configId", id.toStdString()}},
                      [completion = std::move(completion)](const json* result, const QString& error) {
                          completion(result ? TunnelError() : TunnelError(error));
                      });
    }

    void stopVPNTunnel() override {
        auto core = _core.lock();
        if (!core) return;
        json body = {{"op", "stop"}};
        const QString id = _id->get();
        // A configuration without an id still sends its stop, just without naming one.
        if (!id.isEmpty()) body["configId"] = id.toStdString();
        core->request(std::move(body), [](const json* result, const QString&) {
            if (result && result->contains("blocked"))
                hostlog::plain(QStringLiteral("leak protection dropped %1 packets")
                                   .arg(result->value("blocked", std::uint64_t{0})));
        });
        // The stop is not awaited, but at termination it must leave before the
        // process does.
        core->flushNow();
    }

    // Since this may run on another thread, it uses the shared flag and the id cell but not Core
    // itself. The weak pointer is copied here and locked on the application's thread: a lock taken
    // here could leave this thread to destroy Core together with its socket.
    TunnelError sendProviderMessage(const QByteArray& message, ReplyHandler handler) override {
        if (!_online->load()) return QStringLiteral("koruvpn-tunneld is not connected");
        auto* app = QCoreApplication::instance();
        if (!app) return QStringLiteral("no event loop");
        const QString id = _id->get();
        std::weak_ptr<Core> weak = _core;
        QMetaObject::invokeMethod(
            app,
            [weak, id, message, handler = std::move(handler)] {
                auto core = weak.lock();
                if (!core) return handler(std::nullopt);
                // The message can be arbitrary bytes while JSON strings hold text, hence Base64 in
                // both directions.
                json body = {{"op", "sendProviderMessage"}, {"message", message.toBase64().toStdString()}};
                if (!id.isEmpty()) body["configId"] = id.toStdString();
                core->request(std::move(body), [handler](const json* result, const QString&) {
                    const auto it = result ? result->find("reply") : json::const_iterator();
                    if (result && it != result->end() && it->is_string())
                        handler(QByteArray::fromBase64(QByteArray::fromStdString(it->get<std::string>())));
                    else
                        handler(std::nullopt);
                });
            },
            Qt::QueuedConnection);
        // Says that the message was queued, no more; a failure of the request after this point
        // reaches the handler as an empty reply.
        return std::nullopt;
    }

private:
    std::weak_ptr<Core> _core;
    std::shared_ptr<IdCell> _id;
    std::shared_ptr<std::atomic<bool>> _online;
};

class TunneldManager final : public TunnelProviderManager {
public:
    TunneldManager(std::weak_ptr<Core> core, QString id) : _core(std::move(core)), _id(std::make_shared<IdCell>()) {
        _id->set(id);
    }

    // The connection is made once and then kept, so repeated calls return the same object. When
    // the provider is gone, a first call gives null.
    std::shared_ptr<TunnelConnection> connection() override {
        if (!_connection) {
            auto core = _core.lock();
            if (!core) return nullptr;
            _connection = std::make_shared<TunneldConnection>(_core, _id, core->online);
        }
        return _connection;
    }

    void saveToPreferences(TunnelCompletion completion) override {
        auto core = _core.lock();
        if (!core) return;
        json configuration = {{"localizedDescription", localizedDescription.toStdString()}, {"enabled", isEnabled}};
        const auto p = protocolConfiguration.value_or(TunnelProviderProtocol{});
        configuration["providerBundleIdentifier"] = p.providerBundleIdentifier.toStdString();
        configuration["serverAddress"] = p.serverAddress.toStdString();
        configuration["providerConfiguration"] = toJson(p.providerConfiguration);
        configuration["includeAllNetworks"] = p.includeAllNetworks;
        json body = {{"op", "save"}, {"configuration", configuration}};
        const QString id = _id->get();
        if (!id.isEmpty()) body["configId"] = id.toStdString();
        std::weak_ptr<Core> weak = _core;
        // The callback holds the cell and not the manager, so the new id still reaches the
        // connection if the manager is gone by then.
        auto cell = _id;
        core->request(std::move(body),
                      [weak, cell, completion = std::move(completion)](const json* result, const QString& error) {
                          if (!result) return completion(error);
                          const QString saved = text(*result, "configId");
                          if (saved.isEmpty())
                              return completion(QStringLiteral("koruvpn-tunneld gave no configuration id"));
                          cell->set(saved);
                          // A new configuration starts as disconnected. An existing status is
                          // kept, or saving while the tunnel runs would show it as down.
                          if (auto c = weak.lock(); c && !c->statuses.count(saved))
                              c->statuses[saved] = static_cast<int>(TunnelStatus::disconnected);
                          completion(std::nullopt);
                      });
    }

    void loadFromPreferences(TunnelCompletion completion) override {
        auto core = _core.lock();
        if (!core) return;
        const QString id = _id->get();
        if (id.isEmpty()) {
            core->post([completion](const json*, const QString& e) { completion(e); },
                       QStringLiteral("the configuration is not saved"));
            return;
        }
        // Fields are written only while the manager is alive.
        std::weak_ptr<TunnelProviderManager> self = weakSelf;
        core->request({{"op", "load"}, {"configId", id.toStdString()}},
                      [self, completion = std::move(completion)](const json* result, const QString& error) {
                          if (!result) return completion(error);
                          if (auto me = std::static_pointer_cast<TunneldManager>(self.lock()))
                              me->assign(result->value("configuration", json::object()));
                          completion(std::nullopt);
                      });
    }

    // Replaces the local fields with those of the service; a value that is not an object changes
    // nothing. Without a provider identifier the configuration counts as having no protocol.
    void assign(const json& c) {
        if (!c.is_object()) return;
        localizedDescription = text(c, "localizedDescription");
        isEnabled = c.value("enabled", false);
        if (c.contains("providerBundleIdentifier")) {
            TunnelProviderProtocol p;
            p.providerBundleIdentifier = text(c, "providerBundleIdentifier");
            p.serverAddress = text(c, "serverAddress");
            p.providerConfiguration = fromJson(c.value("providerConfiguration", json::object())).toMap();
            p.includeAllNetworks = c.value("includeAllNetworks", false);
            protocolConfiguration = p;
        } else {
            protocolConfiguration.reset();
        }
    }

    std::weak_ptr<TunnelProviderManager> weakSelf;

private:
    std::weak_ptr<Core> _core;
    std::shared_ptr<IdCell> _id;
    std::shared_ptr<TunneldConnection> _connection;
};

// Managers have to be made here and not by the constructor alone: loadFromPreferences fills the
// fields through weakSelf, and with that empty a load would report success and change nothing.
std::shared_ptr<TunneldManager> makeTunneldManager(std::weak_ptr<Core> core, const QString& id) {
    auto m = std::make_shared<TunneldManager>(std::move(core), id);
    m->weakSelf = m;
    return m;
}

}  // namespace

TunneldProvider::TunneldProvider(QString socketPath, async::Scheduler& scheduler, std::optional<uid_t> alsoTrusted)
    : _core(std::make_shared<Core>(std::move(socketPath), scheduler, this, alsoTrusted)) {}

TunneldProvider::~TunneldProvider() {
    // Expires first, so that work already posted does not touch the provider. The pending
    // callbacks are then discarded uncalled, and the socket's signals are cut before abort(),
    // which would otherwise lead into lost().
    _core->alive.reset();
    _core->pending.clear();
    if (_core->socket) {
        _core->socket->disconnect();
        _core->socket->abort();
    }
}

void TunneldProvider::loadAllFromPreferences(std::function<void(TunnelManagerList, TunnelError)> completion) {
    _core->loadAllFrom(0, std::make_shared<TunnelManagerList>(), std::make_shared<QStringList>(),
                       std::move(completion));
}

void TunneldProvider::Core::loadAllFrom(std::uint64_t from, std::shared_ptr<TunnelManagerList> managers,
                                        std::shared_ptr<QStringList> ids,
                                        std::function<void(TunnelManagerList, TunnelError)> completion) {
    // Fetches one page and continues with the next; the two shared lists grow across the pages in
    // the service's order. If a page fails, the whole load fails with an empty list instead of a
    // partial one.
    json body = {{"op", "loadAll"}};
    if (from > 0) body["from"] = from;
    std::weak_ptr<Core> weak = shared_from_this();
    request(std::move(body), [weak, from, managers, ids, completion = std::move(completion)](const json* result,
                                                                                             const QString& error) {
        auto core = weak.lock();
        if (!core) return;
        if (!result) return completion({}, error);
        const json list = result->value("configurations", json::array());
        for (const auto& entry : list) {
            if (!entry.is_object()) continue;
            const QString id = text(entry, "configId");
            // Without an id no later request could name this configuration.
            if (id.isEmpty()) continue;
            auto m = makeTunneldManager(weak, id);
            m->assign(entry.value("configuration", json::object()));
            managers->push_back(m);
            *ids << id;
        }
        // A list longer than one frame (root's, of every user) comes in pages.
        if (const auto next = result->find("next"); next != result->end()) {
            // Each page must start beyond the one before it, which keeps a faulty reply from
            // looping for ever: after a page from 40, a next of 80 goes on, while 40 or 20 fails
            // the load.
            if (!next->is_number_unsigned() || next->get<std::uint64_t>() <= from)
                return completion({}, QStringLiteral("koruvpn-tunneld: internal: a page of loadAll did not move on"));
            return core->loadAllFrom(next->get<std::uint64_t>(), managers, ids, completion);
        }
        // The status of every configuration is known before anyone asks.
        core->request({{"op", "status"}}, [weak, ids, managers, completion](const json* status, const QString&) {
            auto c = weak.lock();
            if (!c) return;
            // If the reply names B with status 3, B becomes connected and the others disconnected.
            // When the status request fails, running stays empty and matches no id, so the load
            // still succeeds with the listed configurations all disconnected.
            const QString running = status ? text(*status, "configId") : QString();
            const int value = status ? status->value("status", 1) : 1;
            for (const auto& id : *ids)
                c->statuses[id] = id == running ? value : static_cast<int>(TunnelStatus::disconnected);
            completion(*managers, std::nullopt);
        });
    });
}

// A first call with none sends a release, a second one nothing. A new allowance then sends a hold,
// the same one again nothing, and none after it a release.
void TunneldProvider::setBlockWish(std::optional<BlockAllowance> allowance) {
    const auto targets = [](const std::vector<BlockAllowance::Target>& list) {
        json out = json::array();
        for (const auto& t : list)
            out.push_back(
                {{"address", t.address.toStdString()}, {"port", t.port}, {"protocol", t.udp ? "udp" : "tcp"}});
        return out;
    };
    std::optional<json> wish;
    if (allowance) {
        json api = json::array();
        for (const auto& a : allowance->api) api.push_back(a.toStdString());
        wish = json{{"endpoints", targets(allowance->endpoints)}, {"api", api}, {"probes", targets(allowance->probes)}};
    }
    if (wish == _core->wish && wish) return;
    // Until this process has said anything, the service may still hold the
    // wish of a run of this user that was killed: the first release goes out.
    const bool had = _core->wish.has_value() || !_core->wishSpoken;
    _core->wishSpoken = true;
    // Stored before it is sent, because sendWish reads it from here, and so does lost() if the
    // connect fails at once.
    _core->wish = std::move(wish);
    if (_core->wish || had) _core->sendWish();
    if (!_core->wish) {
        _core->reassert = async::Timer();
        // A release may be the last thing this process says (its termination).
        if (had) _core->flushNow();
    }
}

// Setting and reading both take their answer from the reply's lockdown field, so the completion
// gets the state the service reports, not the one asked for. A reply without a boolean there has
// no error text of its own and gets one here.
void TunneldProvider::lockdown(std::optional<bool> enable, LockdownCompletion completion) {
    json body = enable ? json{{"op", "lockdown"}, {"enabled", *enable}} : json{{"op", "status"}};
    _core->request(std::move(body), [completion = std::move(completion)](const json* result, const QString& error) {
        const auto it = result ? result->find("lockdown") : json::const_iterator();
        if (result && it != result->end() && it->is_boolean()) return completion(it->get<bool>(), std::nullopt);
        completion(std::nullopt, error.isEmpty() ? QStringLiteral("koruvpn-tunneld did not say") : error);
    });
}

// The connect is checked first, as a service that cannot be reached cannot be asked whether it is
// busy. The second check waits on the calling thread, with a default limit of 300 ms.
std::optional<TunnelServiceProblem> TunneldProvider::serviceProblem() const {
    if (auto problem = checkTunnelService(_core->socketPath)) return problem;
    return checkTunnelServiceBusy(_core->socketPath, _core->alsoTrusted);
}

// The empty id marks the configuration as unsaved: its status is invalid and a start fails until a
// save brings an id.
std::shared_ptr<TunnelProviderManager> TunneldProvider::makeManager() {
    return makeTunneldManager(_core, QString());
}

}  // namespace host
