#pragma once

#include "tunneld/config_store.h"
#include "tunneld/host_network.h"
#include "tunneld/protocol.h"
#include "tunneld/resolver_watch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

#include <nlohmann/json.hpp>

class QProcess;

namespace koruvpn::tunneld {

// One WireGuard device driven by a wireguard-go process, with everything the
// tunnel changed on the host recorded so it can always be undone.
class Tunnel : public QObject {
    Q_OBJECT
public:
    Tunnel(QString interfaceName, DnsMode dns, QString wireguardGo, ConfigStore& store, QObject* parent = nullptr);
    ~Tunnel() override;

    // Undoes what a previous run left behind (after a crash or kill); false
    // when nothing was left.
    bool recover();

    void start(const std::string& configId, TunnelSettings settings);
    void stop();

    TunnelStatus status() const { return _status; }
    const std::string& configId() const { return _configId; }

    // The first peer's counters; empty when no device answers.
    std::optional<nlohmann::json> stats() const;
    bool hasDevice() const { return _process != nullptr; }
    // The full tunnel's block is in place (from its making until teardown).
    bool hasFullBlock() const { return _record.is_object() && _record.contains("leakGuard"); }

    // What becomes of the table when a tunnel is undone (its record given):
    // the service keeps a block while one is wanted. Removes it by default.
    std::function<void(const nlohmann::json& record)> settleBlock;
    // Whether that block is in place now, for the tunnel's table to replace.
    std::function<bool()> blockInPlace = [] { return false; };
    // Packets the leak protection has dropped; empty when the tunnel has none.
    std::optional<std::uint64_t> blockedPackets() const;

signals:
    void statusChanged(const QString& configId, int status);

private:
    void _setStatus(TunnelStatus s);
    void _spawn();
    void _pollDevice(unsigned generation);
    void _configure();
    void _fail(const QString& reason);
    void _teardown();
    void _onProcessEnded(unsigned generation);
    void _watchResolver();
    void _persist(const nlohmann::json& record) const { _store.writeRuntime(record); }

    QString _if;
    DnsMode _dns;
    QString _wireguardGo;
    ConfigStore& _store;

    TunnelStatus _status = TunnelStatus::Disconnected;
    std::string _configId;
    TunnelSettings _settings;
    nlohmann::json _record;
    int _table = 0;
    QProcess* _process = nullptr;
    unsigned _generation = 0;
    QTimer _pollTimer;
    QElapsedTimer _waitClock;
    // While the tunnel's DNS is up: another program's rewrite is undone.
    std::unique_ptr<ResolverWatch> _resolverWatch;
};

}  // namespace koruvpn::tunneld
