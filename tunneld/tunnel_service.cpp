/*
 * Turns the command line into options and answers client requests against the configuration store
 * and the machine's one tunnel. Startup opens the store, undoes leftovers of an earlier run, hooks
 * up status broadcasts and only then listens. The caller's uid decides which configurations a
 * request may see or change and whether it may act on the tunnel. The "start" and "stop" requests
 * queue their work on the event loop, so the reply goes out first and the outcome follows as a
 * status event; _tunnelOwner and _startQueued hold the claim in the meantime.
 */
#include "tunneld/tunnel_service.h"

#include "tunneld/system_command.h"

#include <grp.h>

#include <QDebug>

#include <charconv>

namespace koruvpn::tunneld {

using nlohmann::json;

// Walks the arguments after the program name. value() moves the index on to the option's value:
// for "--socket /run/a.sock" it goes from 1 to 2 and the loop continues at 3. The first bad option
// ends the parse, with members set by earlier ones left as they are.
bool ServiceOptions::parse(const QStringList& args, QString* error) {
    auto dns = DnsMode::parse("auto");
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto value = [&](QString* out) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        QString v;
        if (a == "--foreground") {
            foreground = true;
        } else if (a == "--socket") {
            if (!value(&socketPath)) return false;
            if (!socketPath.startsWith('/')) return *error = "--socket needs an absolute path", false;
        } else if (a == "--state-dir") {
            if (!value(&stateDir)) return false;
            if (!stateDir.startsWith('/')) return *error = "--state-dir needs an absolute path", false;
        } else if (a == "--runtime-dir") {
            if (!value(&runtimeDir)) return false;
            if (!runtimeDir.startsWith('/')) return *error = "--runtime-dir needs an absolute path", false;
        } else if (a == "--interface") {
            if (!value(&interfaceName)) return false;
            if (!isValidInterfaceName(interfaceName.toStdString()))
                return *error = "--interface: 1-15 chars of A-Za-z0-9_.-", false;
        } else if (a == "--wireguard-go") {
            if (!value(&wireguardGo)) return false;
        } else if (a == "--dns-mode") {
            if (!value(&v)) return false;
            dns = DnsMode::parse(v);
            if (!dns) return *error = "--dns-mode: resolved, resolvconf, file:/PATH or none", false;
        } else if (a == "--allow-uid") {
            if (!value(&v)) return false;
            bool ok = false;
            const uint uid = v.toUInt(&ok);
            if (!ok) return *error = "--allow-uid needs a number", false;
            // May be given repeatedly, each adding a uid, while a later --allow-group replaces an
            // earlier one.
            access.uids.push_back(static_cast<uid_t>(uid));
        } else if (a == "--allow-group") {
            if (!value(&v)) return false;
            const group* g = ::getgrnam(v.toLocal8Bit().constData());
            if (!g) return *error = "--allow-group: no group " + v, false;
            access.group = g->gr_gid;
        } else if (a == "--help" || a == "-h") {
            *error =
                "usage: koruvpn-tunneld [--socket PATH] [--state-dir DIR] [--runtime-dir DIR] [--allow-group NAME] "
                "[--allow-uid N] [--interface NAME] [--dns-mode resolved|resolvconf|file:PATH|none] "
                "[--wireguard-go PATH] [--foreground]";
            return false;
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    this->dns = *dns;
    // Done after the loop, so the default name is looked up as well; a value with a slash is taken
    // as a path.
    if (!wireguardGo.contains('/')) wireguardGo = findTool(wireguardGo);
    return true;
}

// _store is built from _options, not from the moved-from parameter, so _options has to be declared
// before it.
TunnelService::TunnelService(ServiceOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _store(_options.stateDir, _options.runtimeDir) {}

TunnelService::~TunnelService() {
    shutdown();
}

// Recovery comes before listening, so no client can start a tunnel on top of old leftovers. On
// failure the objects built so far stay until shutdown().
bool TunnelService::start(QString* error) {
    if (!_store.open(error)) return false;
    _tunnel = std::make_unique<Tunnel>(_options.interfaceName, _options.dns, _options.wireguardGo, _store);
    _tunnel->recover();
    _server = std::make_unique<SocketServer>(
        _options.access, [this](const Request& r, const ucred& peer) { return handle(r, peer.uid); });
    connect(_tunnel.get(), &Tunnel::statusChanged, this, [this](const QString& id, int status) {
        if (!_server) return;
        const json event = makeStatusEvent(id.toStdString(), static_cast<TunnelStatus>(status));
        // Others learn that the machine's one tunnel changed, not whose or where to.
        json anonymous = event;
        anonymous["configId"] = nullptr;
        _server->broadcast([&](uid_t uid) { return _ownsTunnel(uid) ? event : anonymous; });
    });
    if (!_server->listen(_options.socketPath, error)) return false;
    qInfo().noquote() << "serving" << _options.socketPath << "for device" << _options.interfaceName << "dns"
                      << _options.dns.describe();
    return true;
}

// Stopping comes first, while the server is still there to broadcast the final status. The tunnel
// is destroyed after the server, whose handler uses it. A second call, as from the destructor,
// finds null pointers and does nothing.
void TunnelService::shutdown() {
    if (_tunnel) _tunnel->stop();
    _server.reset();
    _tunnel.reset();
}

namespace {

// Has three outcomes: the id, nothing with `error` set, or nothing with `error` still null when an
// optional id is absent or null. Callers that pass required = false must therefore test `error`,
// not the result. The length is counted in bytes: 64 pass, 65 do not.
std::optional<std::string> configIdMember(const json& body, bool required, json& error,
                                          const std::optional<std::int64_t>& id) {
    const auto it = body.find("configId");
    if (it == body.end() || it->is_null()) {
        if (required) error = makeError(id, code::kBadRequest, "configId missing");
        return std::nullopt;
    }
    if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
        it->get_ref<const std::string&>().size() > 64) {
        error = makeError(id, code::kBadRequest, "configId must be a string of 1-64 chars");
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

// _startQueued covers the time between the reply and the queued bring-up. The status covers a
// tunnel whose process died while its leak block stays: it has no device but still belongs to its
// user.
bool TunnelService::_tunnelClaimed() const {
    return _startQueued || _tunnel->hasDevice() ||
           (_tunnel->status() != TunnelStatus::Disconnected && _tunnel->status() != TunnelStatus::Invalid);
}

json TunnelService::handle(const Request& req, uid_t uid) {
    const auto& id = req.id;
    const json& body = req.body;
    json error;
    // Root may see every entry, but own() makes no exception for it: it can load another user's
    // configuration, not change, remove or start it. A missing entry and a foreign one give the
    // same answer, so ids of others are not revealed.
    const auto visible = [&](const ConfigStore::Entry* e) { return e && (uid == 0 || e->owner == uid); };
    const auto own = [&](const ConfigStore::Entry* e) { return e && e->owner == uid; };
    // A port below 1024 is root's to give, even when wireguard-go binds it.
    const auto portAllowed = [](const TunnelSettings& s, uid_t owner) {
        return owner == 0 || s.listenPort == 0 || s.listenPort >= kFirstUnprivilegedPort;
    };
    constexpr const char* kLowPort = "wgConfig: listen_port below 1024 needs root";

    if (req.op == "loadAll") {
        json list = json::array();
        for (const auto& e : _store.entries())
            if (visible(&e)) list.push_back({{"configId", e.configId}, {"configuration", e.configuration}});
        return makeResult(id, {{"configurations", list}});
    }
    if (req.op == "save") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        const auto cfg = body.find("configuration");
        if (cfg == body.end()) return makeError(id, code::kBadRequest, "configuration missing");
        if (cfgId && !own(_store.find(*cfgId))) return makeError(id, code::kNotFound, "no such configuration");
        // The quota counts for new entries only; a user at the limit can still update one.
        if (!cfgId && _store.countOwnedBy(uid) >= kMaxConfigurationsPerUid)
            return makeError(id, code::kQuota, "at most 8 saved configurations per user; remove one first");
        json normalised;
        if (auto err = normaliseConfiguration(*cfg, normalised)) return makeError(id, code::kInvalidConfig, *err);
        if (normalised.dump().size() > kMaxConfigurationBytes)
            return makeError(id, code::kInvalidConfig, "configuration: larger than 65536 bytes");
        // parseTunnelSettings() returns an error or nothing, so the negation means it parsed.
        // Settings that do not parse are still saved here; "start" parses again and refuses them.
        if (TunnelSettings s; !normalised["providerConfiguration"].empty() &&
                              !parseTunnelSettings(normalised["providerConfiguration"], s) && !portAllowed(s, uid))
            return makeError(id, code::kInvalidConfig, kLowPort);
        QString storeError;
        const auto saved = _store.save(cfgId, uid, std::move(normalised), &storeError);
        if (!saved) return makeError(id, code::kNotFound, "no such configuration");
        if (saved->empty()) return makeError(id, code::kInternal, storeError.toStdString());
        qInfo().noquote() << "saved configuration" << QString::fromStdString(*saved) << "of uid" << uid;
        return makeResult(id, {{"configId", *saved}});
    }
    if (req.op == "load" || req.op == "remove" || req.op == "start") {
        const auto cfgId = configIdMember(body, true, error, id);
        if (!cfgId) return error;
        const auto* entry = _store.find(*cfgId);
        if (req.op == "load" ? !visible(entry) : !own(entry))
            return makeError(id, code::kNotFound, "no such configuration");
        if (req.op == "load")
            return makeResult(id, {{"configId", entry->configId}, {"configuration", entry->configuration}});
        if (req.op == "remove") {
            // Stopped right here, not queued, so the tunnel is down before its configuration
            // disappears.
            if (_tunnel->configId() == *cfgId) _tunnel->stop();
            QString storeError;
            if (!_store.remove(*cfgId, &storeError)) return makeError(id, code::kInternal, storeError.toStdString());
            return makeResult(id, json::object());
        }
        if (!entry->configuration.value("enabled", false))
            return makeError(id, code::kNotEnabled, "configuration not enabled");
        // Root gets no exemption here: it has to stop another user's tunnel before starting its
        // own. The same user may start over a running tunnel, which Tunnel::start() tears down
        // first.
        if (_tunnelClaimed() && _tunnelOwner != uid)
            return makeError(id, code::kBusy, "another user's tunnel is running");
        TunnelSettings settings;
        if (auto err =
                parseTunnelSettings(entry->configuration.value("providerConfiguration", json::object()), settings))
            return makeError(id, code::kInvalidConfig, *err);
        if (!portAllowed(settings, entry->owner)) return makeError(id, code::kInvalidConfig, kLowPort);
        qInfo().noquote() << "starting configuration" << QString::fromStdString(*cfgId) << "of uid" << uid;
        const std::string startId = *cfgId;
        // Claimed before the reply, so a request to start from another user in between gets kBusy
        // and the bring-up's events name the configuration to the right user.
        _tunnelOwner = uid;
        _startQueued = true;
        // Reply first; the bring-up reports itself through notifications.
        QMetaObject::invokeMethod(
            this,
            [this, startId, settings = std::move(settings)]() mutable {
                // From here the tunnel's own status carries the claim; if the start fails, the
                // claim ends with it.
                _startQueued = false;
                _tunnel->start(startId, std::move(settings));
            },
            Qt::QueuedConnection);
        return makeResult(id, json::object());
    }
    if (req.op == "stop") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        json result = json::object();
        if (_ownsTunnel(uid) && (!cfgId || *cfgId == _tunnel->configId())) {
            // Read now, as the queued stop clears the record the count is looked up through.
            if (const auto blocked = _tunnel->blockedPackets()) result["blocked"] = *blocked;
            QMetaObject::invokeMethod(this, [this] { _tunnel->stop(); }, Qt::QueuedConnection);
        }
        return makeResult(id, result);
    }
    if (req.op == "status") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        if (!cfgId) {
            if (_tunnel->configId().empty()) return makeResult(id, {{"status", 1}, {"configId", nullptr}});
            const json running = _ownsTunnel(uid) ? json(_tunnel->configId()) : json(nullptr);
            return makeResult(id, {{"status", static_cast<int>(_tunnel->status())}, {"configId", running}});
        }
        // 0 stands for an id the caller cannot see, existing or not, and 1 for a visible one the
        // tunnel was not last started with. If the tunnel runs A, asking for B gives 1 and asking
        // for A gives the live status.
        int status = 0;
        if (visible(_store.find(*cfgId)))
            status = *cfgId == _tunnel->configId() ? static_cast<int>(_tunnel->status()) : 1;
        return makeResult(id, {{"status", status}, {"configId", *cfgId}});
    }
    if (req.op == "sendProviderMessage") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        const auto msg = body.find("message");
        // The limit is on the encoded text and applies before decoding: for 65536 bytes, 65536 / 3
        // + 1 = 21846 groups of 4, or 87384 characters.
        if (msg == body.end() || !msg->is_string() ||
            msg->get_ref<const std::string&>().size() > (kMaxProviderMessageBytes / 3 + 1) * 4)
            return makeError(id, code::kBadRequest, "message must be base64 of at most 65536 bytes");
        // Without the abort flag, invalid characters would be skipped and the rest decoded.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(msg->get<std::string>()),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return makeError(id, code::kBadRequest, "message is not base64");
        // hasDevice() is false once the process has ended, so a tunnel held only by its leak block
        // counts as not running.
        const bool running = _tunnel->hasDevice() && _ownsTunnel(uid) && (!cfgId || *cfgId == _tunnel->configId());
        if (!running) return makeError(id, code::kNotRunning, "no tunnel is running");
        if (*decoded != "getStats") return makeResult(id, {{"reply", nullptr}});
        const auto stats = _tunnel->stats();
        if (!stats) return makeError(id, code::kDeviceError, "the device did not answer");
        return makeResult(id, {{"reply", QByteArray::fromStdString(statsReplyText(*stats)).toBase64().toStdString()}});
    }
    return makeError(id, code::kUnknownOp, "unknown op");
}

}  // namespace koruvpn::tunneld
