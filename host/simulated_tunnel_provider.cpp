/*
 * Simulates the system's VPN facility with configurations and tunnels kept in memory and outcomes
 * set by scripts. Managers and connections share one Core with the provider, which may be
 * destroyed before them; they then find a null owner or responder. Completions and status
 * notifications are posted through the scheduler, while provider messages are answered on a
 * separate serial queue. The core's state is split accordingly: saved records and tunnels belong
 * to the main thread, and counters, script and held replies are guarded by statsMutex. A
 * configuration has id 0 until its first save.
 */
#include "host/simulated_tunnel_provider.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <map>

namespace host {

namespace {
struct Tunnel {
    TunnelStatus status = TunnelStatus::disconnected;
    async::Timer step;
};

// What the provider message reads; shared with the threads that send it.
struct Counters {
    // Follows the tunnel's status under statsMutex, so that message senders need not read the
    // main-thread tunnel map; it stays set while the tunnel is reasserting.
    bool connected = false;
    quint64 rx = 0;
    quint64 tx = 0;
    quint64 handshake = 0;
};
}  // namespace

struct SimulatedTunnelProvider::Core {
    explicit Core(async::Scheduler& s) : scheduler(s) {}

    async::Scheduler& scheduler;
    SimulatedTunnelProvider* owner = nullptr;  // none once the provider is gone

    // Main thread only.
    std::vector<Saved> saved;
    std::map<int, Tunnel> tunnels;
    int nextId = 1;

    // Any thread, under statsMutex.
    mutable std::mutex statsMutex;
    StatsScript stats;
    std::map<int, Counters> counters;
    std::vector<std::pair<TunnelProviderSession::ReplyHandler, std::optional<QByteArray>>> held;
    int messagesSent = 0;
    // Owned by the provider, whose destructor takes it out under statsMutex; null means that no
    // more replies can be sent.
    SerialQueue* responder = nullptr;

    // The pointer goes into the saved vector and is valid only until a record is added. Ids start
    // at 1, so id 0 finds nothing.
    Saved* find(int id) {
        for (auto& s : saved)
            if (s.id == id) return &s;
        return nullptr;
    }

    void notify() {
        // Posted, as the OS delivers its notifications later on the main queue.
        scheduler.post([this, alive = std::weak_ptr<bool>(ownerAlive)] {
            // The token is tested first because this core may be gone too; it expires with the
            // core or when the provider's destructor resets it.
            if (alive.lock() && owner) owner->postStatusDidChange(nullptr);
        });
    }

    void setStatus(int id, TunnelStatus status) {
        tunnels[id].status = status;
        {
            std::lock_guard lock(statsMutex);
            auto& c = counters[id];
            // Counting starts afresh only on a change from not connected to connected. Connected,
            // reasserting, connected continues with the same totals, while connected,
            // disconnecting, disconnected, connected starts at zero with a new handshake time.
            if (status == TunnelStatus::connected && !c.connected) {
                c = Counters{};
                c.connected = true;
                c.handshake = static_cast<quint64>(
                    std::chrono::duration_cast<std::chrono::seconds>(scheduler.wallNow().time_since_epoch()).count());
            } else if (status != TunnelStatus::connected && status != TunnelStatus::reasserting) {
                c.connected = false;
            }
        }
        notify();
    }

    std::shared_ptr<bool> ownerAlive = std::make_shared<bool>(true);
};

// The id is shared with the manager, so a connection obtained before the first save becomes valid
// once the save assigns an id. It is atomic because sendProviderMessage() may read it on other
// threads.
class SimulatedConnection final : public TunnelProviderSession {
public:
    SimulatedConnection(std::shared_ptr<SimulatedTunnelProvider::Core> core, std::shared_ptr<std::atomic<int>> id)
        : _core(std::move(core)), _id(std::move(id)) {}

    TunnelStatus status() const override {
        const int id = *_id;
        if (id == 0 || !_core->owner || !_core->find(id)) return TunnelStatus::invalid;
        return _core->tunnels[id].status;
    }

    void startVPNTunnel(TunnelCompletion completion) override {
        auto error = start();
        // The result is posted even when it is already known. No error means that the start was
        // accepted, not that the tunnel is connected.
        _core->scheduler.post([completion = std::move(completion), error] { completion(error); });
    }

    TunnelError start() {
        auto* owner = _core->owner;
        if (!owner) return QStringLiteral("the VPN facility is gone");
        // Counted before the checks, so refused starts are included.
        ++owner->_startCalls;
        const int id = *_id;
        auto* saved = id ? _core->find(id) : nullptr;
        if (!saved) return QStringLiteral("the configuration is invalid");
        if (!saved->isEnabled) return QStringLiteral("the configuration is disabled");
        if (owner->script.startError) return owner->script.startError;
        auto& tunnel = _core->tunnels[id];
        if (tunnel.status == TunnelStatus::connecting || tunnel.status == TunnelStatus::connected) return std::nullopt;
        _core->setStatus(id, TunnelStatus::connecting);
        // A strong pointer in the timer's callback would keep the core alive while the delay runs.
        std::weak_ptr<SimulatedTunnelProvider::Core> weak = _core;
        tunnel.step = _core->scheduler.singleShot(owner->script.connectDelay, [weak, id] {
            if (auto core = weak.lock()) core->setStatus(id, TunnelStatus::connected);
        });
        return std::nullopt;
    }

    void stopVPNTunnel() override {
        auto* owner = _core->owner;
        if (!owner) return;
        ++owner->_stopCalls;
        const int id = *_id;
        if (!id || !_core->find(id)) return;
        auto& tunnel = _core->tunnels[id];
        if (tunnel.status == TunnelStatus::disconnected || tunnel.status == TunnelStatus::invalid ||
            tunnel.status == TunnelStatus::disconnecting)
            return;
        _core->setStatus(id, TunnelStatus::disconnecting);
        std::weak_ptr<SimulatedTunnelProvider::Core> weak = _core;
        tunnel.step = _core->scheduler.singleShot(owner->script.disconnectDelay, [weak, id] {
            if (auto core = weak.lock()) core->setStatus(id, TunnelStatus::disconnected);
        });
    }

    TunnelError sendProviderMessage(const QByteArray& message, ReplyHandler handler) override {
        // Other threads may call this, so it touches only the fields under statsMutex and the
        // atomic id, not the saved records or the tunnels.
        std::lock_guard lock(_core->statsMutex);
        ++_core->messagesSent;
        const auto& script = _core->stats;
        if (script.sendError) return script.sendError;
        if (!_core->responder) return QStringLiteral("the VPN facility is gone");
        // Like the real provider, a tunnel that does not run answers nothing.
        std::optional<QByteArray> reply;
        auto& c = _core->counters[*_id];
        if (script.reply) {
            reply = *script.reply;
        } else if (message == "getStats" && c.connected) {
            // The step is added before the reply is built: with an rxStep of 100 the first reply
            // after connecting says 100 and the second 200.
            c.rx += script.rxStep;
            c.tx += script.txStep;
            QJsonObject o;
            o.insert(QStringLiteral("rx"), static_cast<qint64>(c.rx));
            o.insert(QStringLiteral("tx"), static_cast<qint64>(c.tx));
            o.insert(QStringLiteral("latest_handshake"), static_cast<qint64>(c.handshake));
            reply = QJsonDocument(o).toJson(QJsonDocument::Compact);
        }
        // Checked after the counters have moved, so a dropped reply still counts as traffic. The
        // sender gets no error and the handler is not called.
        if (script.dropReplies) return std::nullopt;
        if (script.holdReplies) {
            _core->held.emplace_back(std::move(handler), reply);
            return std::nullopt;
        }
        // The handler runs on the responder's thread and not under this lock, so it may send the
        // next message itself.
        _core->responder->dispatch([handler = std::move(handler), reply] { handler(reply); });
        return std::nullopt;
    }

private:
    std::shared_ptr<SimulatedTunnelProvider::Core> _core;
    std::shared_ptr<std::atomic<int>> _id;
};

class SimulatedManager final : public TunnelProviderManager {
public:
    SimulatedManager(std::shared_ptr<SimulatedTunnelProvider::Core> core, int id)
        : _core(std::move(core)), _id(std::make_shared<std::atomic<int>>(id)) {}

    std::shared_ptr<TunnelConnection> connection() override {
        if (!_connection) _connection = std::make_shared<SimulatedConnection>(_core, _id);
        return _connection;
    }

    // The fields are read when the posted job runs, so changes made after this call but before
    // then are saved too.
    void saveToPreferences(TunnelCompletion completion) override {
        std::weak_ptr<SimulatedManager> self = std::static_pointer_cast<SimulatedManager>(shared());
        auto core = _core;
        core->scheduler.post([core, self, completion = std::move(completion)] {
            auto me = self.lock();
            if (!core->owner) return completion(QStringLiteral("the VPN facility is gone"));
            if (core->owner->script.saveError) return completion(core->owner->script.saveError);
            if (!me) return completion(std::nullopt);
            SimulatedTunnelProvider::Saved record{*me->_id, me->protocolConfiguration, me->localizedDescription,
                                                  me->isEnabled};
            if (auto* existing = record.id ? core->find(record.id) : nullptr) {
                *existing = record;
            } else {
                // A first save takes the next free id, stores it where the manager's connection
                // sees it, and creates a disconnected tunnel; later saves overwrite the record and
                // leave the tunnel as it is.
                record.id = core->nextId++;
                *me->_id = record.id;
                core->saved.push_back(record);
                core->tunnels[record.id];
            }
            completion(std::nullopt);
        });
    }

    void loadFromPreferences(TunnelCompletion completion) override {
        std::weak_ptr<SimulatedManager> self = std::static_pointer_cast<SimulatedManager>(shared());
        auto core = _core;
        core->scheduler.post([core, self, completion = std::move(completion)] {
            auto me = self.lock();
            if (!core->owner) return completion(QStringLiteral("the VPN facility is gone"));
            if (core->owner->script.loadError) return completion(core->owner->script.loadError);
            if (!me) return completion(std::nullopt);
            // Loading replaces unsaved edits with the stored record; id 0 has none and gives an
            // error.
            const auto* record = core->find(*me->_id);
            if (!record) return completion(QStringLiteral("the configuration is not saved"));
            me->protocolConfiguration = record->protocolConfiguration;
            me->localizedDescription = record->localizedDescription;
            me->isEnabled = record->isEnabled;
            completion(std::nullopt);
        });
    }

    // Has to be set right after construction, as makeSimulatedManager() does: without it the
    // posted save and load find no manager and copy nothing.
    std::weak_ptr<SimulatedManager> weakSelf;

private:
    std::shared_ptr<TunnelProviderManager> shared() { return weakSelf.lock(); }

    std::shared_ptr<SimulatedTunnelProvider::Core> _core;
    std::shared_ptr<std::atomic<int>> _id;
    std::shared_ptr<SimulatedConnection> _connection;
};

namespace {
std::shared_ptr<SimulatedManager> makeSimulatedManager(std::shared_ptr<SimulatedTunnelProvider::Core> core, int id) {
    auto m = std::make_shared<SimulatedManager>(std::move(core), id);
    m->weakSelf = m;
    return m;
}
}  // namespace

SimulatedTunnelProvider::SimulatedTunnelProvider(async::Scheduler& scheduler)
    : _core(std::make_shared<Core>(scheduler)) {
    _core->owner = this;
    _core->responder = new SerialQueue("koruvpn.sim.reply");
}

SimulatedTunnelProvider::~SimulatedTunnelProvider() {
    // The responder is taken out under the lock, so later messages are refused, but deleted
    // outside it: the deletion joins a thread whose running handler may be waiting for statsMutex.
    SerialQueue* responder = nullptr;
    {
        std::lock_guard lock(_core->statsMutex);
        responder = _core->responder;
        _core->responder = nullptr;
        _core->held.clear();
    }
    delete responder;
    _core->owner = nullptr;
    _core->ownerAlive.reset();
    _core->tunnels.clear();
}

void SimulatedTunnelProvider::loadAllFromPreferences(std::function<void(TunnelManagerList, TunnelError)> completion) {
    auto core = _core;
    core->scheduler.post([core, completion = std::move(completion)] {
        if (!core->owner) return completion({}, QStringLiteral("the VPN facility is gone"));
        if (core->owner->script.loadAllError) return completion({}, core->owner->script.loadAllError);
        TunnelManagerList list;
        for (const auto& s : core->saved) {
            // Each load builds new managers with their own field copies, so edits in one do not
            // reach another until they are saved and loaded again.
            auto m = makeSimulatedManager(core, s.id);
            m->protocolConfiguration = s.protocolConfiguration;
            m->localizedDescription = s.localizedDescription;
            m->isEnabled = s.isEnabled;
            list.push_back(m);
        }
        completion(std::move(list), std::nullopt);
    });
}

std::shared_ptr<TunnelProviderManager> SimulatedTunnelProvider::makeManager() {
    return makeSimulatedManager(_core, 0);
}

void SimulatedTunnelProvider::setStatsScript(const StatsScript& s) {
    std::lock_guard lock(_core->statsMutex);
    _core->stats = s;
}

void SimulatedTunnelProvider::releaseHeldReplies() {
    std::lock_guard lock(_core->statsMutex);
    auto held = std::move(_core->held);
    _core->held.clear();
    if (!_core->responder) return;
    for (auto& [handler, reply] : held)
        _core->responder->dispatch([handler = std::move(handler), reply = std::move(reply)] { handler(reply); });
}

std::vector<SimulatedTunnelProvider::Saved> SimulatedTunnelProvider::saved() const {
    return _core->saved;
}

int SimulatedTunnelProvider::seed(const Saved& configuration, TunnelStatus status) {
    Saved record = configuration;
    // The caller's id is ignored; the first configuration of a new provider gets 1.
    record.id = _core->nextId++;
    _core->saved.push_back(record);
    _core->tunnels[record.id].status = status;
    if (status == TunnelStatus::connected) {
        std::lock_guard lock(_core->statsMutex);
        auto& c = _core->counters[record.id];
        c.connected = true;
        c.handshake = static_cast<quint64>(
            std::chrono::duration_cast<std::chrono::seconds>(_core->scheduler.wallNow().time_since_epoch()).count());
    }
    return record.id;
}

TunnelStatus SimulatedTunnelProvider::status(int id) const {
    // Id 0 stands for the first saved configuration; with none saved it matches nothing and the
    // status is invalid.
    if (id == 0 && !_core->saved.empty()) id = _core->saved.front().id;
    auto it = _core->tunnels.find(id);
    return it == _core->tunnels.end() ? TunnelStatus::invalid : it->second.status;
}

void SimulatedTunnelProvider::setStatus(TunnelStatus status, int id) {
    if (id == 0 && !_core->saved.empty()) id = _core->saved.front().id;
    if (!_core->find(id)) return;
    // Otherwise a pending connect or disconnect step would later overwrite the status set here.
    _core->tunnels[id].step.cancel();
    _core->setStatus(id, status);
}

int SimulatedTunnelProvider::messagesSent() const {
    std::lock_guard lock(_core->statsMutex);
    return _core->messagesSent;
}

}  // namespace host
