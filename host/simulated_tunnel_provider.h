#pragma once

#include <QByteArray>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "async/scheduler.h"
#include "host/serial_queue.h"
#include "host/tunnel_provider.h"

namespace host {

// A test double of the OS VPN facility, entirely in-process: configurations
// are kept in memory and a started tunnel walks through a scripted status
// sequence; the provider message "getStats" is answered with a handshake time
// and counters that rise with every query. Used by tests and for running the
// client without root; it moves no packets.
class SimulatedTunnelProvider final : public TunnelProvider {
public:
    struct Script {
        async::Duration connectDelay = std::chrono::milliseconds(300);
        async::Duration disconnectDelay = std::chrono::milliseconds(100);
        TunnelError loadAllError;
        TunnelError saveError;
        TunnelError loadError;
        TunnelError startError;
    };

    // How the provider message is answered; may be changed from any thread.
    struct StatsScript {
        TunnelError sendError;            // the message cannot be sent
        bool holdReplies = false;         // replies wait for releaseHeldReplies()
        bool dropReplies = false;         // never answered
        std::optional<QByteArray> reply;  // a fixed reply instead of the counters
        quint64 rxStep = 1200;
        quint64 txStep = 800;
    };

    explicit SimulatedTunnelProvider(async::Scheduler& scheduler);
    ~SimulatedTunnelProvider() override;

    void loadAllFromPreferences(std::function<void(TunnelManagerList, TunnelError)> completion) override;
    std::shared_ptr<TunnelProviderManager> makeManager() override;

    void setBlockWish(std::optional<BlockAllowance> allowance) override {
        blockWish = std::move(allowance);
        ++blockWishChanges;
    }
    void lockdown(std::optional<bool> enable, LockdownCompletion completion) override {
        if (enable) lockdownEnabled = *enable;
        completion(lockdownEnabled, std::nullopt);
    }

    Script script;
    // The last wish handed over, and how many were.
    std::optional<BlockAllowance> blockWish;
    int blockWishChanges = 0;
    bool lockdownEnabled = false;
    void setStatsScript(const StatsScript& s);
    // Answers every held provider message (from the responder thread).
    void releaseHeldReplies();

    // What was saved, in store order.
    struct Saved {
        int id = 0;
        std::optional<TunnelProviderProtocol> protocolConfiguration;
        QString localizedDescription;
        bool isEnabled = false;
    };
    std::vector<Saved> saved() const;
    // A configuration that exists before the host starts, e.g. of an earlier run.
    int seed(const Saved& configuration, TunnelStatus status = TunnelStatus::disconnected);

    // The status of a saved configuration's tunnel (the first one when id is 0);
    // setStatus posts a change notification even when the status repeats.
    TunnelStatus status(int id = 0) const;
    void setStatus(TunnelStatus status, int id = 0);

    int startCalls() const { return _startCalls; }
    int stopCalls() const { return _stopCalls; }
    int messagesSent() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
    int _startCalls = 0;
    int _stopCalls = 0;
    friend class SimulatedConnection;
    friend class SimulatedManager;
};

}  // namespace host
