#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "async/scheduler.h"
#include "host/main_queue.h"
#include "host/serial_queue.h"
#include "host/tunnel_provider.h"

namespace host {

// How the tunnel manager reports to the main window. Both calls come on the
// main thread.
class VpnManagerDelegate {
public:
    virtual ~VpnManagerDelegate() = default;
    virtual void vpnStateDidChange(const QString& state) = 0;
    virtual void vpnStatsDidUpdate(quint64 bytesIn, quint64 bytesOut, quint64 latestHandshakeEpochSeconds) = 0;
};

// The host's single tunnel manager: turns wg-quick text into a saved, enabled
// tunnel configuration and a started tunnel, turns the facility's status
// changes into the state strings "connecting", "connected", "disconnecting"
// and "disconnected", polls the running provider's counters, and stops the
// tunnel when the application ends.
//
// Everything but the statistics wait runs on the thread that made the manager
// (the main thread); a statistics query waits for the provider's reply on its
// own serial queue and hands the counters back to the main thread.
class VpnManager {
public:
    struct Options {
        async::Duration statsInterval = std::chrono::seconds(1);
        // The longest the statistics queue waits for a provider reply.
        std::chrono::milliseconds statsReplyLimit = std::chrono::milliseconds(2000);
        // A pause before a connect's chain begins, so that tests can send
        // calls into it; none in normal use.
        async::Duration connectChainDelay = async::Duration::zero();
    };
    using StatsCompletion = std::function<void(quint64 bytesIn, quint64 bytesOut, quint64 latestHandshakeEpochSeconds)>;

    static constexpr const char* kProviderBundleIdentifier = "der.ozovori.koruvpnApp.tunnel";
    static constexpr const char* kStatsQueueLabel = "der.ozovori.stats";

    // Observes status changes at once and loads the saved configuration so that
    // "disconnect" and statistics have an object to address early.
    VpnManager(std::shared_ptr<TunnelProvider> provider, async::Scheduler& scheduler, Options options);
    VpnManager(std::shared_ptr<TunnelProvider> provider, async::Scheduler& scheduler)
        : VpnManager(std::move(provider), scheduler, Options()) {}
    ~VpnManager();
    VpnManager(const VpnManager&) = delete;
    VpnManager& operator=(const VpnManager&) = delete;

    // The process-wide instance, made on first use on the main thread with the
    // provider the settings name ("tunneld" or "simulated").
    static VpnManager& shared();

    void setDelegate(std::weak_ptr<VpnManagerDelegate> delegate) { this->delegate = std::move(delegate); }

    // Returns at once; the outcome arrives as state changes. A later connect
    // or disconnect ends the part of the chain that has not run yet.
    void connect(const QString& config);
    // Stops the tunnel, and a connect whose chain is still on its way to
    // starting one gives up before it does.
    void disconnect();
    // Asked before each connect: a service that cannot be reached at all is
    // reported to the caller instead of as a tunnel that never comes up.
    std::optional<TunnelServiceProblem> tunnelServiceProblem() const { return _provider->serviceProblem(); }
    // The completion runs exactly once: before this returns, or later on the
    // main thread.
    void getStatsAsync(StatsCompletion completion);
    // The user's wish for a full tunnel, handed to the facility's block.
    void setBlockWish(std::optional<BlockAllowance> allowance) { _provider->setBlockWish(std::move(allowance)); }
    void lockdown(std::optional<bool> enable, TunnelProvider::LockdownCompletion completion) {
        _provider->lockdown(enable, std::move(completion));
    }
    void cleanupForTermination();

    // The configuration object in use, once loaded or created.
    const std::shared_ptr<TunnelProviderManager>& currentManager() const { return manager; }
    const QString& lastState() const { return lastEmittedState; }
    bool isPollingStats() const { return statsTimer.isActive(); }
    // A statistics query is waiting for the provider on its queue.
    bool isQueryingStats() const { return statsInFlight; }
    // Whether the last statistics reply said the tunnel's leak protection is on.
    bool isLeakProtected() const { return leakProtection; }

    void loadOrCreateManager(std::function<void(std::shared_ptr<TunnelProviderManager>)> completion);

private:
    void observeStatus();
    void onStatusChange();
    void notifyState(const QString& state);
    void startStatsPolling();
    void runConnectChain(const QVariantMap& providerConfiguration, const QString& serverAddress, const QString& remote,
                         std::uint64_t chain);

    std::weak_ptr<VpnManagerDelegate> delegate;
    const QString providerBundleIdentifier = QString::fromLatin1(kProviderBundleIdentifier);
    std::shared_ptr<TunnelProviderManager> manager;
    std::shared_ptr<void> statusObserver;
    async::Timer statsTimer;
    QString lastEmittedState = QStringLiteral("disconnected");
    bool statsInFlight = false;
    quint64 lastRx = 0;
    quint64 lastTx = 0;
    quint64 lastHs = 0;
    bool leakProtection = false;
    // Calls are ordered: each connect and disconnect starts a new number, and
    // a connect chain goes on only while its own number is the latest.
    std::uint64_t _lastCall = 0;
    // The slowed start of the latest connect's chain; an earlier one is dropped.
    async::Timer _chainDelay;

    std::shared_ptr<TunnelProvider> _provider;
    async::Scheduler& _scheduler;
    const Options _options;
    // Liveness of this manager for callbacks that may outlive it.
    std::shared_ptr<VpnManager*> _self;
    // Where a statistics query hands its counters back.
    std::unique_ptr<MainQueue> _mainQueue = std::make_unique<MainQueue>();
    // Last, so that it is joined first: a running query ends before the rest goes.
    std::unique_ptr<SerialQueue> statsQueue;
};

// The provider the settings name: "simulated" gives the in-process test
// double, anything else the client of koruvpn-tunneld on the settings' socket.
std::shared_ptr<TunnelProvider> makeTunnelProvider(const QString& kind, const QString& tunnelSocket,
                                                   async::Scheduler& scheduler);

}  // namespace host
