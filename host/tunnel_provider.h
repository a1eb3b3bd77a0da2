#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/tunnel_service_check.h"

// The host's view of the operating system's VPN facility: saved tunnel
// configurations that name a packet-tunnel provider, their connections with a
// status and change notifications, and provider messages with replies. Every
// completion and every status notification runs on the main thread.

namespace host {

// Raw values are part of the contract: anything else counts as unknown.
enum class TunnelStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

const char* toString(TunnelStatus status);

// An error description, or none on success.
using TunnelError = std::optional<QString>;
using TunnelCompletion = std::function<void(TunnelError error)>;

struct TunnelProviderProtocol {
    QString providerBundleIdentifier;
    QString serverAddress;
    // Text keys to text, list of text or integer values.
    QVariantMap providerConfiguration;
    bool includeAllNetworks = false;
};

class TunnelConnection {
public:
    virtual ~TunnelConnection() = default;
    virtual TunnelStatus status() const = 0;
    // Asks for the tunnel to come up; the outcome arrives as status changes.
    // The completion (main thread) tells whether the request was accepted.
    virtual void startVPNTunnel(TunnelCompletion completion) = 0;
    // Asks for the tunnel to go down; not awaited.
    virtual void stopVPNTunnel() = 0;
};

// The connection of a tunnel-provider configuration, which can also carry
// messages to the running provider.
class TunnelProviderSession : public TunnelConnection {
public:
    // Called at most once, on any thread, with the reply or none.
    using ReplyHandler = std::function<void(std::optional<QByteArray> reply)>;
    // May be called from any thread. Answers an error when the message cannot
    // be sent; the handler is then never called.
    virtual TunnelError sendProviderMessage(const QByteArray& message, ReplyHandler handler) = 0;
};

// One tunnel configuration of this application. The fields are a local copy:
// saveToPreferences writes them, loadFromPreferences reads the saved ones back.
class TunnelProviderManager {
public:
    virtual ~TunnelProviderManager() = default;

    // None when the configuration has no tunnel-provider protocol yet.
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    QString localizedDescription;
    bool isEnabled = false;

    virtual std::shared_ptr<TunnelConnection> connection() = 0;
    virtual void saveToPreferences(TunnelCompletion completion) = 0;
    virtual void loadFromPreferences(TunnelCompletion completion) = 0;
};

using TunnelManagerList = std::vector<std::shared_ptr<TunnelProviderManager>>;

// What the block kept while the user wants a full tunnel lets out while none
// is up, so that the client can still get one: literal addresses only.
struct BlockAllowance {
    struct Target {
        QString address;
        int port = 0;
        bool udp = false;
    };
    std::vector<Target> endpoints;  // the WireGuard endpoints it may try
    QStringList api;                // the service API's addresses (TCP 443)
    std::vector<Target> probes;     // the reachability probes' targets
};

class TunnelProvider {
public:
    virtual ~TunnelProvider() = default;

    // All configurations this application saved, in the order the store keeps them.
    virtual void loadAllFromPreferences(
        std::function<void(TunnelManagerList managers, TunnelError error)> completion) = 0;
    // A new configuration that is not saved yet.
    virtual std::shared_ptr<TunnelProviderManager> makeManager() = 0;
    // Why the tunnel could not be reached right now, when the user can fix it.
    virtual std::optional<TunnelServiceProblem> serviceProblem() const { return std::nullopt; }

    // The user wants a full tunnel (a block is kept from now on, whether a
    // tunnel is up or not), or none any more. A facility without such a block
    // ignores it.
    virtual void setBlockWish(std::optional<BlockAllowance> allowance) { (void)allowance; }
    // The machine-wide lockdown (a block whenever no full tunnel is up): set
    // when `enable` is given, else read. The completion runs once, with the
    // state or an error.
    using LockdownCompletion = std::function<void(std::optional<bool> enabled, TunnelError error)>;
    virtual void lockdown(std::optional<bool> enable, LockdownCompletion completion) {
        (void)enable;
        completion(std::nullopt, QStringLiteral("this tunnel facility has no lockdown"));
    }

    // Status change notifications of any configuration. The registration ends
    // when the returned handle is dropped.
    using StatusObserver = std::function<void(const TunnelConnection* sender)>;
    [[nodiscard]] std::shared_ptr<void> observeStatus(StatusObserver observer);

protected:
    void postStatusDidChange(const TunnelConnection* sender);

private:
    std::shared_ptr<std::map<int, StatusObserver>> _observers = std::make_shared<std::map<int, StatusObserver>>();
    int _nextObserver = 0;
};

}  // namespace host
