#pragma once

#include "tunneld/config_store.h"
#include "tunneld/host_network.h"
#include "tunneld/leak_guard.h"
#include "tunneld/protocol.h"
#include "tunneld/socket_server.h"
#include "tunneld/tunnel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

namespace koruvpn::tunneld {

struct ServiceOptions {
    QString socketPath = "/run/koruvpn/tunneld.sock";
    QString stateDir = "/var/lib/koruvpn";
    QString runtimeDir = "/run/koruvpn";
    QString interfaceName = "koruvpn0";
    QString wireguardGo = "wireguard-go";
    DnsMode dns;
    AccessPolicy access;
    bool foreground = false;
    bool unlock = false;  // --unlock: turn the lockdown off and end
    // How long a wish outlives the last connection of the user who made it:
    // long enough for a client to reconnect (after an idle close, or this
    // service's restart), short enough that a crashed client does not keep
    // the machine blocked.
    int wishGraceSeconds = 20;

    // Reads the command line; on failure returns false with a message.
    bool parse(const QStringList& arguments, QString* error);
};

// The configuration store and the tunnel behind the request protocol.
class TunnelService : public QObject {
    Q_OBJECT
public:
    explicit TunnelService(ServiceOptions options, QObject* parent = nullptr);
    ~TunnelService() override;

    bool start(QString* error);
    // Stops the tunnel so the host is left as it was.
    void shutdown();

    // Answers a request of the user `uid`: each user sees and acts on the
    // configurations it saved; root sees all and may stop any tunnel.
    nlohmann::json handle(const Request& request, uid_t uid);

    // Changes of the block's allow-list are applied at most this often.
    static constexpr std::chrono::milliseconds kBlockChangeInterval{200};

    // Turns the lockdown off with the service running (over its socket) or
    // not (in its state, and the table goes). Root only; answers the exit code.
    static int unlock(const ServiceOptions& options);

private:
    // The tunnel is someone's while it runs or a start of it is queued.
    bool _tunnelClaimed() const;
    bool _ownsTunnel(uid_t uid) const { return uid == 0 || uid == _tunnelOwner; }
    // Someone else's tunnel or block wish stands in the way of `uid`.
    bool _claimedByOther(uid_t uid) const;
    // The configuration the tunnel runs, or the one a queued start brings up.
    const std::string& _claimedConfigId() const { return _startQueued ? _queuedStartId : _tunnel->configId(); }
    // Drops a start that has been accepted but not begun.
    void _cancelQueuedStart();

    // The block while no full tunnel is up: wanted while a user's wish for a
    // full tunnel holds or the lockdown is on.
    bool _idleBlockWanted() const { return _wish.has_value() || _lockdown; }
    // What becomes of the table once a tunnel is undone, or at once when
    // none has its own block.
    void _settleBlock(const nlohmann::json& record);
    void _refreshBlock();
    void _setWish(std::optional<LeakGuard::Allowance> wish);
    void _setLockdown(bool on);
    void _persistLockdown() const;
    void _onConnectionClosed(uid_t uid);

    ServiceOptions _options;
    ConfigStore _store;
    uid_t _tunnelOwner = 0;
    bool _startQueued = false;
    std::string _queuedStartId;
    // Each start's number: a queued start runs only while it is the latest.
    unsigned _startTicket = 0;
    std::optional<LeakGuard::Allowance> _wish;  // its owner is whose client asked
    bool _lockdown = false;
    LeakGuard::Allowance _lastAllowance;  // what the lockdown lets out: the last wish's
    bool _idleBlockUp = true;             // unknown at start: a crashed run may have left one
    QTimer _graceTimer;
    QTimer _changeTimer;
    QElapsedTimer _lastChange;
    // Saves and removals of each uid but root's (see PROTOCOL.md, limits).
    RateLimit _changesOf{20, 2};
    std::unique_ptr<Tunnel> _tunnel;
    std::unique_ptr<SocketServer> _server;
};

}  // namespace koruvpn::tunneld
