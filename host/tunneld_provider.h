#pragma once

#include <sys/types.h>
#include <QString>
#include <memory>
#include <optional>

#include "async/scheduler.h"
#include "host/tunnel_provider.h"

namespace host {

// The VPN facility on Linux: a client of koruvpn-tunneld over its Unix socket
// (framed JSON requests, replies and status notifications). One connection is
// kept open so that status changes arrive as they happen; it is opened on the
// first request and again after it was lost. A service that is not running,
// refuses this user or does not answer makes the request fail with a
// description; nothing waits without a limit. Nothing is sent before the
// socket's far end is known to be root's (SO_PEERCRED): configurations carry
// private keys, and whoever got to bind the path first would receive them.
class TunneldProvider final : public TunnelProvider {
public:
    // The longest a request waits for its reply.
    static constexpr std::chrono::seconds kRequestLimit{10};

    // `alsoTrusted`: a uid besides root whose service is believed (a test's own).
    TunneldProvider(QString socketPath, async::Scheduler& scheduler, std::optional<uid_t> alsoTrusted = std::nullopt);
    ~TunneldProvider() override;

    void loadAllFromPreferences(std::function<void(TunnelManagerList, TunnelError)> completion) override;
    std::shared_ptr<TunnelProviderManager> makeManager() override;
    std::optional<TunnelServiceProblem> serviceProblem() const override;
    void setBlockWish(std::optional<BlockAllowance> allowance) override;
    void lockdown(std::optional<bool> enable, LockdownCompletion completion) override;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace host
