/*
 * Drives one VPN tunnel for the app: it turns a wg-quick text into a provider configuration,
 * starts and stops the tunnel through a TunnelProvider, and passes state names and traffic
 * counters to a delegate. A connect runs as a chain of callbacks (load, save, reload, start), and
 * a call counter ends the chain once a later connect or disconnect has come. States reach the
 * delegate from the provider's status notices and from failed connects, with repeats dropped.
 * Counters come from a query that blocks on a separate serial queue and hands its result back
 * through the main queue. Callbacks hold a weak reference to the manager's self pointer, so those
 * that arrive after destruction do nothing.
 */
#include "host/vpn_manager.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QStringList>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/platform/client_settings.h"
#include "async/qt_scheduler.h"
#include "host/host_log.h"
#include "host/simulated_tunnel_provider.h"
#include "host/tunneld_provider.h"
#include "host/wg_quick.h"

namespace host {

namespace {

// Reads a counter from a reply without throwing on an odd value: a missing key, a negative number
// or a non-number gives 0. For example -5 gives 0 and 12.7 gives 12.
quint64 readCounter(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return 0;
    // Tested before the signed case because is_number_integer() is true for unsigned values too,
    // and one above the int64 range would come out negative there.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<quint64>(v);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // The bound lies just under 2^64 (about 1.845e19), since casting a double outside the
        // target's range is undefined. NaN fails the first comparison and also gives 0.
        return d >= 0 && d < 1.8e19 ? static_cast<quint64>(d) : 0;
    }
    return 0;
}

// One query's exchange between the reply handler (any thread) and the
// statistics queue, which waits for it.
struct StatsExchange {
    // Guards the fields below, which the reply handler writes while the statistics queue may be
    // reading them.
    std::mutex mutex;
    std::condition_variable replied;
    // Set together with the values under the mutex, so a reply that arrives before the wait begins
    // is still seen.
    bool signalled = false;
    quint64 rx = 0;
    quint64 tx = 0;
    quint64 hs = 0;
    bool leakProtection = false;
    QString raw = QStringLiteral("nil");

    // Stores a reply and wakes the waiting query. No reply at all, or one that isn't a JSON
    // object, still counts as an answer and leaves the counters at zero; the text kept for the log
    // tells these cases apart.
    void take(const std::optional<QByteArray>& reply) {
        quint64 r = 0, t = 0, h = 0;
        bool leak = false;
        QString text = QStringLiteral("nil");
        if (reply) {
            QStringDecoder decoder(QStringDecoder::Utf8);
            text = decoder(*reply);
            if (decoder.hasError()) text = QStringLiteral("undecodable");
            // With exceptions turned off, malformed input yields a discarded value, which the
            // is_object() test below rejects.
            const auto json = nlohmann::json::parse(reply->cbegin(), reply->cend(), nullptr, false);
            if (json.is_object()) {
                r = readCounter(json, "rx");
                t = readCounter(json, "tx");
                h = readCounter(json, "latest_handshake");
                leak = json.value("leak_protection", false) == true;
            }
        }
        {
            // Decoding and parsing are done by now, so the lock covers only the copying.
            std::lock_guard lock(mutex);
            rx = r;
            tx = t;
            hs = h;
            leakProtection = leak;
            raw = text;
            signalled = true;
        }
        replied.notify_all();
    }
};

}  // namespace

// The self pointer must exist before the body runs, because both calls there take weak references
// to it. The first load has an empty completion: its purpose is to set the manager field, and
// until that is set, status notices are ignored.
VpnManager::VpnManager(std::shared_ptr<TunnelProvider> provider, async::Scheduler& scheduler, Options options)
    : _provider(std::move(provider)),
      _scheduler(scheduler),
      _options(options),
      _self(std::make_shared<VpnManager*>(this)),
      statsQueue(std::make_unique<SerialQueue>(kStatsQueueLabel)) {
    observeStatus();
    loadOrCreateManager([](std::shared_ptr<TunnelProviderManager>) {});
}

VpnManager::~VpnManager() {
    // A query still waiting on the queue ends (within its limit) before the
    // provider and the session it uses go away.
    statsQueue.reset();
    // From here on the weak references held by pending callbacks no longer lock, so a late notice,
    // timer or reply can't reach the destroyed object.
    _self.reset();
}

VpnManager& VpnManager::shared() {
    // Never destroyed: the instance is in use until the process ends.
    static VpnManager* instance = [] {
        auto* scheduler = new async::QtScheduler();
        // The provider kind and socket are read once, on the first call; a later change of these
        // settings doesn't affect the instance.
        const ClientSettings& settings = ClientSettings::current();
        return new VpnManager(makeTunnelProvider(settings.tunnelProvider, settings.tunnelSocket, *scheduler),
                              *scheduler);
    }();
    return *instance;
}

void VpnManager::observeStatus() {
    std::weak_ptr<VpnManager*> weak = _self;
    statusObserver = _provider->observeStatus([weak](const TunnelConnection*) {
        if (auto self = weak.lock()) (*self)->onStatusChange();
    });
}

// Translates the connection's current status into one of the state names the delegate knows.
// Polling starts on connected and ends on disconnected or invalid; the states in between leave a
// running timer alone.
void VpnManager::onStatusChange() {
    if (!manager) return;
    const auto connection = manager->connection();
    if (!connection) return;
    // The own connection is read, whichever configuration the notice was about.
    switch (static_cast<int>(connection->status())) {
        case static_cast<int>(TunnelStatus::invalid):
        case static_cast<int>(TunnelStatus::disconnected):
            // Replacing the timer with an empty one drops the periodic query.
            statsTimer = async::Timer();
            notifyState(QStringLiteral("disconnected"));
            break;
        case static_cast<int>(TunnelStatus::connecting):
        case static_cast<int>(TunnelStatus::reasserting):
            notifyState(QStringLiteral("connecting"));
            break;
        case static_cast<int>(TunnelStatus::connected):
            notifyState(QStringLiteral("connected"));
            startStatsPolling();
            break;
        case static_cast<int>(TunnelStatus::disconnecting):
            notifyState(QStringLiteral("disconnecting"));
            break;
        default:
            notifyState(QStringLiteral("disconnected"));
            break;
    }
}

// Reports a state once per change: connecting followed by reasserting gives a single "connecting".
// The delegate is called from a posted task, not from inside the caller, and is looked up only
// when that task runs.
void VpnManager::notifyState(const QString& state) {
    if (state == lastEmittedState) return;
    lastEmittedState = state;
    hostlog::plain(QStringLiteral("state -> ") + state);
    hostlog::unified(QStringLiteral("KORUvpnState -> ") + state);
    std::weak_ptr<VpnManager*> weak = _self;
    _scheduler.post([weak, state] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = (*self)->delegate.lock()) d->vpnStateDidChange(state);
    });
}

// Assigning the timer replaces an earlier one, so a repeated connected notice restarts the
// interval and doesn't add a second poll.
void VpnManager::startStatsPolling() {
    std::weak_ptr<VpnManager*> weak = _self;
    statsTimer = _scheduler.periodic(_options.statsInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->getStatsAsync([weak](quint64 rx, quint64 tx, quint64 hs) {
            auto me = weak.lock();
            if (!me) return;
            if (auto d = (*me)->delegate.lock()) d->vpnStatsDidUpdate(rx, tx, hs);
        });
    });
}

// Finds the configuration that carries this app's provider identifier, or makes a new one. The
// completion gets null on a load error, which leaves the manager field as it was, and isn't called
// if this object has gone by then.
void VpnManager::loadOrCreateManager(std::function<void(std::shared_ptr<TunnelProviderManager>)> completion) {
    std::weak_ptr<VpnManager*> weak = _self;
    _provider->loadAllFromPreferences(
        [weak, completion = std::move(completion)](TunnelManagerList managers, TunnelError error) {
            auto self = weak.lock();
            if (!self) return;
            VpnManager& me = **self;
            if (error) {
                hostlog::plain(QStringLiteral("loadAllFromPreferences error: ") + *error);
                completion(nullptr);
                return;
            }
            // The first match wins; null entries and configurations without a protocol are passed
            // over.
            for (const auto& m : managers) {
                if (m && m->protocolConfiguration &&
                    m->protocolConfiguration->providerBundleIdentifier == me.providerBundleIdentifier) {
                    me.manager = m;
                    completion(m);
                    return;
                }
            }
            // The new manager isn't saved here; the connect chain does that once it has filled in
            // the protocol.
            me.manager = me._provider->makeManager();
            completion(me.manager);
        });
}

// Checks and converts the configuration synchronously, then starts the chain at once or after the
// configured delay.
void VpnManager::connect(const QString& config) {
    // Counted before the checks, so even a configuration refused below ends an earlier chain that
    // is still under way.
    const std::uint64_t chain = ++_lastCall;
    hostlog::unified(QStringLiteral("KORUvpnConnect enter len=%1").arg(config.size()));
    const wgquick::Settings settings = wgquick::parseWgQuickConfig(config);
    const QString wgConfig = wgquick::buildWgConfig(settings);
    if (settings.privateKey.isEmpty() || settings.peers.isEmpty()) {
        hostlog::plain(QStringLiteral("invalid wg-quick config (missing key/peer)"));
        notifyState(QStringLiteral("disconnected"));
        return;
    }
    // The first peer supplies the public key checked here and the endpoint used as remote and
    // server address; the text passed on as wgConfig is built from the whole settings.
    const wgquick::Peer peer = settings.peers.first();
    const QString privateHex = wgquick::base64ToHex(settings.privateKey);
    const QString publicHex = wgquick::base64ToHex(peer.publicKey);
    // A WireGuard key has 32 bytes, hence 64 hex digits; any other length means the base64 text
    // wasn't a valid key. Only the length is logged, never the key.
    if (privateHex.size() != 64 || publicHex.size() != 64) {
        hostlog::plain(QStringLiteral("key hex conversion failed (len=%1)").arg(privateHex.size()));
        notifyState(QStringLiteral("disconnected"));
        return;
    }

    QStringList addresses;
    if (!settings.address.isEmpty()) addresses << settings.address;
    if (!settings.addressV6.isEmpty()) addresses << settings.addressV6;
    const QStringList dns =
        settings.dns.isEmpty() ? QStringList{QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")} : settings.dns;
    const QString remote = wgquick::sanitizeRemoteAddress(peer.endpoint);
    QVariantMap providerConfiguration;
    providerConfiguration.insert(QStringLiteral("wgConfig"), wgConfig);
    providerConfiguration.insert(QStringLiteral("addresses"), addresses);
    providerConfiguration.insert(QStringLiteral("dns"), dns);
    providerConfiguration.insert(QStringLiteral("mtu"), settings.mtu);
    providerConfiguration.insert(QStringLiteral("remote"), remote);
    const QString serverAddress = peer.endpoint.value_or(QStringLiteral("KORUvpn"));

    // Without a delay the chain begins inside this call, with no timer involved.
    if (_options.connectChainDelay <= async::Duration::zero())
        return runConnectChain(providerConfiguration, serverAddress, remote, chain);
    std::weak_ptr<VpnManager*> weak = _self;
    _chainDelay =
        _scheduler.singleShot(_options.connectChainDelay, [weak, providerConfiguration, serverAddress, remote, chain] {
            if (auto self = weak.lock()) (*self)->runConnectChain(providerConfiguration, serverAddress, remote, chain);
        });
}

void VpnManager::runConnectChain(const QVariantMap& providerConfiguration, const QString& serverAddress,
                                 const QString& remote, std::uint64_t chain) {
    std::weak_ptr<VpnManager*> weak = _self;
    // The manager, if it is still there and this chain is still the latest
    // call: a connect or disconnect that came meanwhile has the last word.
    auto current = [weak, chain]() -> VpnManager* {
        // Every step asks again, because each one may complete much later than the one before.
        auto self = weak.lock();
        if (!self) return nullptr;
        if ((*self)->_lastCall != chain) {
            hostlog::plain(QStringLiteral("connect superseded by a later call — not started"));
            return nullptr;
        }
        // This raw pointer is for use within the running callback only; the next step must call
        // current() again.
        return *self;
    };
    if (!current()) return;
    loadOrCreateManager(
        [weak, current, providerConfiguration, serverAddress, remote](std::shared_ptr<TunnelProviderManager> m) {
            VpnManager* me = current();
            if (!me || !m) return;
            // Starts from the stored protocol, so fields not set below keep their values.
            TunnelProviderProtocol protocol = m->protocolConfiguration.value_or(TunnelProviderProtocol{});
            // This identifier is what loadOrCreateManager matches on, so the saved configuration
            // is found again next time.
            protocol.providerBundleIdentifier = me->providerBundleIdentifier;
            protocol.serverAddress = serverAddress;
            protocol.providerConfiguration = providerConfiguration;
            protocol.includeAllNetworks = false;
            m->protocolConfiguration = protocol;
            m->localizedDescription = QStringLiteral("KORUvpn");
            m->isEnabled = true;

            m->saveToPreferences([weak, current, m, remote](TunnelError saveError) {
                if (!current()) return;
                if (saveError) {
                    hostlog::plain(QStringLiteral("saveToPreferences failed: ") + *saveError);
                    hostlog::unified(QStringLiteral("KORUvpnConnect save-failed ") + *saveError);
                }
                m->loadFromPreferences([weak, current, m, remote](TunnelError loadError) {
                    VpnManager* again = current();
                    if (!again) return;
                    if (loadError) {
                        hostlog::plain(QStringLiteral("loadFromPreferences failed: ") + *loadError);
                        again->notifyState(QStringLiteral("disconnected"));
                        return;
                    }
                    // Set before the start, so that status notices and disconnect() act on the
                    // connection being started.
                    again->manager = m;
                    const auto connection = m->connection();
                    auto started = [weak, remote](TunnelError startError) {
                        auto self = weak.lock();
                        if (!self) return;
                        if (startError) {
                            hostlog::plain(QStringLiteral("startVPNTunnel failed: ") + *startError);
                            hostlog::unified(QStringLiteral("KORUvpnConnect startVPNTunnel failed ") + *startError);
                            (*self)->notifyState(QStringLiteral("disconnected"));
                        } else {
                            // Success is only logged here; the connecting and connected states
                            // come through the status notices.
                            hostlog::plain(QStringLiteral("startVPNTunnel called"));
                            hostlog::unified(QStringLiteral("KORUvpnConnect startVPNTunnel ok remote=") + remote);
                        }
                    };
                    if (!connection) return started(QStringLiteral("the configuration has no connection"));
                    // A disconnect from here on goes to the facility after this
                    // start and so stops the tunnel it brings up.
                    connection->startVPNTunnel(std::move(started));
                });
            });
        });
}

void VpnManager::disconnect() {
    // Counted before the manager check, so a chain still waiting or loading is stopped even when
    // there is no tunnel to stop yet.
    ++_lastCall;
    if (!manager) return;
    if (auto connection = manager->connection()) connection->stopVPNTunnel();
}

// Asks the tunnel for its counters without blocking the caller. The completion may run before this
// function returns: with zeros when there is no session, or with the last values while another
// query is out.
void VpnManager::getStatsAsync(StatsCompletion completion) {
    const auto connection = manager ? manager->connection() : nullptr;
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(connection);
    if (!session) {
        hostlog::unified(QStringLiteral("KORUvpnAppStats no-session"));
        completion(0, 0, 0);
        return;
    }
    // One query at a time, so a slow service can't make jobs pile up on the queue.
    if (statsInFlight) {
        completion(lastRx, lastTx, lastHs);
        return;
    }
    statsInFlight = true;
    std::weak_ptr<VpnManager*> weak = _self;
    const auto limit = _options.statsReplyLimit;
    // The main queue outlives every job: statsQueue is joined first.
    MainQueue* mainQueue = _mainQueue.get();
    statsQueue->dispatch(
        [session = std::move(session), weak, limit, mainQueue, completion = std::move(completion)]() mutable {
            // Shared with the reply handler, which may run after this job has ended.
            auto exchange = std::make_shared<StatsExchange>();
            const TunnelError sendError = session->sendProviderMessage(
                QByteArrayLiteral("getStats"), [exchange](std::optional<QByteArray> reply) { exchange->take(reply); });
            quint64 rx = 0, tx = 0, hs = 0;
            bool leak = false;
            int timedOut = 0;
            QString raw;
            if (sendError) {
                hostlog::unified(QStringLiteral("KORUvpnAppStats send-failed ") + *sendError);
                raw = QStringLiteral("error:") + *sendError;
            } else {
                // A reply after the limit still lands in the exchange, but this
                // query has already taken what it reports.
                std::unique_lock lock(exchange->mutex);
                // The predicate covers both an early reply and a spurious wakeup. On a timeout the
                // values copied below are still the initial zeros and "nil".
                if (!exchange->replied.wait_for(lock, limit, [&] { return exchange->signalled; })) timedOut = 1;
                rx = exchange->rx;
                tx = exchange->tx;
                hs = exchange->hs;
                leak = exchange->leakProtection;
                raw = exchange->raw;
            }
            hostlog::unified(QStringLiteral("KORUvpnAppStats rx=%1 tx=%2 hs=%3 timeout=%4 raw=%5")
                                 .arg(rx)
                                 .arg(tx)
                                 .arg(hs)
                                 .arg(timedOut)
                                 .arg(raw));
            // Runs on the main queue, so the cached values aren't written from the statistics
            // thread. If the manager has gone, the completion is dropped.
            auto finish = [weak, rx, tx, hs, leak, completion = std::move(completion)] {
                auto self = weak.lock();
                if (!self) return;
                VpnManager& me = **self;
                // Cleared before the completion runs, so the completion may itself start a new
                // query.
                me.statsInFlight = false;
                me.lastRx = rx;
                me.lastTx = tx;
                me.lastHs = hs;
                me.leakProtection = leak;
                completion(rx, tx, hs);
            };
            mainQueue->post(std::move(finish));
        });
}

void VpnManager::cleanupForTermination() {
    statsTimer = async::Timer();
    // Nothing of this process brings a tunnel back now: its wish ends here,
    // not after the grace the service gives a client that crashed (a lockdown
    // still blocks).
    setBlockWish(std::nullopt);
    if (!manager) return;
    const auto connection = manager->connection();
    if (!connection) return;
    const auto status = connection->status();
    // A tunnel that is still connecting or reasserting is stopped as well, not just a connected
    // one.
    if (status != TunnelStatus::invalid && status != TunnelStatus::disconnected) connection->stopVPNTunnel();
}

// Only the exact kind "simulated" selects the simulation; any other text gives the client of the
// tunnel service.
std::shared_ptr<TunnelProvider> makeTunnelProvider(const QString& kind, const QString& tunnelSocket,
                                                   async::Scheduler& scheduler) {
    if (kind == QLatin1String("simulated")) return std::make_shared<SimulatedTunnelProvider>(scheduler);
    // A test's own service: only a settings file can widen whom the keys go to.
    bool ok = false;
    // A missing or non-numeric value leaves ok false, and then no uid besides root is accepted.
    // With 1000, a service run by uid 1000 is accepted too.
    const uint owner = ClientSettings::current().extra.value(QStringLiteral("x_tunnel_socket_owner_uid")).toUInt(&ok);
    return std::make_shared<TunneldProvider>(tunnelSocket, scheduler,
                                             ok ? std::optional<uid_t>(static_cast<uid_t>(owner)) : std::nullopt);
}

}  // namespace host
