/*
 * Turns requests from local clients into changes of stored configurations, of one tunnel and of a
 * traffic block that stands while no full tunnel is up. The command line is parsed into options,
 * start() restores the saved lockdown and wish, clears up after an earlier run and then opens the
 * socket, and handle() answers requests by operation name. The block follows from two shared
 * states, a user's wish and the machine's lockdown, and changes of either end in _refreshBlock(),
 * which leaves a full tunnel's own table alone. Starts and stops of the tunnel are posted to the
 * event loop, so their replies go out before the work begins. unlock() is a separate path for root
 * that works with or without a running service.
 */
#include "tunneld/tunnel_service.h"

#include "tunneld/system_command.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDebug>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace koruvpn::tunneld {

using nlohmann::json;

// Reads from index 1, since the first argument is the program's name. Fields are written as
// options are met, so after a failure the object may be half filled and is not meant for use.
bool ServiceOptions::parse(const QStringList& args, QString* error) {
    auto dns = DnsMode::parse("auto");
    QString dnsShown;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the next argument as the option's value and moves the loop past it, so a value is
        // not read again as an option.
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
        } else if (a == "--unlock") {
            unlock = true;
        } else if (a == "--socket") {
            if (!value(&socketPath)) return false;
            // The comma expression stores the message first and then yields false, which is what
            // gets returned; the other checks here use the same form.
            if (!socketPath.startsWith('/')) return *error = "--socket needs an absolute path", false;
        } else if (a == "--state-dir") {
            if (!value(&stateDir)) return false;
            if (!stateDir.startsWith('/')) return *error = "--state-dir needs an absolute path", false;
        } else if (a == "--runtime-dir") {
            if (!value(&runtimeDir)) return false;
            if (!runtimeDir.startsWith('/')) return *error = "--runtime-dir needs an absolute path", false;
        } else if (a == "--interface") {
            if (!value(&interfaceName)) return false;
            // The limit of 15 comes from Linux, whose interface names fit 16 bytes with the
            // terminating zero.
            if (!isValidInterfaceName(interfaceName.toStdString()))
                return *error = "--interface: 1-15 chars of A-Za-z0-9_.-", false;
        } else if (a == "--wish-grace") {
            if (!value(&v)) return false;
            bool ok = false;
            wishGraceSeconds = v.toInt(&ok);
            // A failed toInt() gives 0, but ok is tested as well so that text and a real number
            // out of range end in the same message.
            if (!ok || wishGraceSeconds < 1 || wishGraceSeconds > 3600)
                return *error = "--wish-grace needs 1..3600 seconds", false;
        } else if (a == "--wireguard-go") {
            if (!value(&wireguardGo)) return false;
        } else if (a == "--dns-mode") {
            if (!value(&v)) return false;
            dns = DnsMode::parse(v);
            if (!dns) return *error = "--dns-mode: resolved, resolvconf, file:/PATH or none", false;
        } else if (a == "--dns-shown") {
            if (!value(&dnsShown)) return false;
            if (!dnsShown.startsWith('/')) return *error = "--dns-shown needs an absolute path", false;
        } else if (a == "--allow-uid") {
            if (!value(&v)) return false;
            bool ok = false;
            const uint uid = v.toUInt(&ok);
            if (!ok) return *error = "--allow-uid needs a number", false;
            // Repeating this option adds users, whereas a second --allow-group replaces the first.
            access.uids.push_back(static_cast<uid_t>(uid));
        } else if (a == "--allow-group") {
            if (!value(&v)) return false;
            const group* g = ::getgrnam(v.toLocal8Bit().constData());
            if (!g) return *error = "--allow-group: no group " + v, false;
            access.group = g->gr_gid;
        } else if (a == "--help" || a == "-h") {
            *error =
                "usage: koruvpn-tunneld [--socket PATH] [--state-dir DIR] [--runtime-dir DIR] [--allow-group NAME] "
                "[--allow-uid N] [--interface NAME] [--dns-mode resolved|resolvconf|file:PATH|none] [--dns-shown PATH] "
                "[--wireguard-go PATH] [--wish-grace SECONDS] [--foreground]\n"
                "       koruvpn-tunneld --unlock [--socket PATH] [--state-dir DIR] [--runtime-dir DIR] "
                "[--interface NAME]";
            // Help leaves by the failure path, with the usage text in place of an error, so the
            // caller must print the message and end.
            return false;
        } else {
            *error = "unknown option " + a;
            return false;
        }
    }
    // Applied after the loop so that --dns-shown and --dns-mode work in either order; assigning
    // the mode later would wipe the shown path.
    this->dns = *dns;
    if (!dnsShown.isEmpty()) this->dns.shown = dnsShown;
    // A bare name, the default included, is looked up by findTool(); a value with a slash is taken
    // as a path and kept.
    if (!wireguardGo.contains('/')) wireguardGo = findTool(wireguardGo);
    return true;
}

namespace {
constexpr const char* kLockdownFile = "lockdown.json";  // in the state directory: it outlives a boot
constexpr const char* kWishFile = "wish.json";          // in the runtime directory: it does not
}  // namespace

// _options is declared before _store and so is initialised first, which the store's arguments rely
// on. Nothing is read or opened until start().
TunnelService::TunnelService(ServiceOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _store(_options.stateDir, _options.runtimeDir) {
    _graceTimer.setSingleShot(true);
    _graceTimer.setInterval(std::chrono::seconds(_options.wishGraceSeconds));
    // A reconnect does not stop this timer, so the owner's connections are counted again when it
    // fires. With one open the wish stays; with none, or no server, it is lifted.
    connect(&_graceTimer, &QTimer::timeout, this, [this] {
        if (!_wish || (_server && _server->connectionsOf(_wish->owner) > 0)) return;
        qInfo().noquote() << "the client of uid" << _wish->owner << "that asked for the block is gone; lifting it";
        _setWish(std::nullopt);
    });
    // Applies the newest list held back by _setWish(). The callback reads _wish when it fires, so
    // lists replaced in the meantime are skipped.
    _changeTimer.setSingleShot(true);
    connect(&_changeTimer, &QTimer::timeout, this, [this] { _refreshBlock(); });
}

// After an earlier shutdown() this second pass finds neither tunnel nor server and just flushes
// the store.
TunnelService::~TunnelService() {
    shutdown();
}

// The order matters: saved state is read before the tunnel is recovered, because it decides
// whether a leftover block is kept, and listening comes last so that no request meets a half-built
// service. False comes with a message in error.
bool TunnelService::start(QString* error) {
    if (!_store.open(error)) return false;
    std::string ignored;
    if (const json lock = _store.readDocument(kLockdownFile, false); lock.is_object()) {
        _lockdown = lock.value("enabled", false);
        const uid_t owner = lock.value("owner", 0u);
        // If the saved list does not parse, the lockdown still holds, with the default allowance.
        if (auto a = LeakGuard::Allowance::parse(lock.value("allow", json()), owner, &ignored)) _lastAllowance = *a;
    }
    if (const json wish = _store.readDocument(kWishFile, true); wish.is_object()) {
        const uid_t owner = wish.value("owner", 0u);
        // A list that does not parse leaves _wish empty, so the block is then kept up by the
        // lockdown alone, if that is on.
        _wish = LeakGuard::Allowance::parse(wish.value("allow", json()), owner, &ignored);
    }
    if (_lockdown) qInfo().noquote() << "lockdown is on: traffic is blocked whenever no full tunnel is up";
    if (_wish) qInfo().noquote() << "keeping the block that uid" << _wish->owner << "asked for";
    _tunnel = std::make_unique<Tunnel>(_options.interfaceName, _options.dns, _options.wireguardGo, _store);
    // Both hooks are set before recover() runs, since undoing an old tunnel must already go by the
    // restored wish and lockdown.
    _tunnel->settleBlock = [this](const json& record) { _settleBlock(record); };
    _tunnel->blockInPlace = [this] { return _idleBlockUp; };
    // The table left by a killed run stays until it is replaced by the block
    // still wanted, or removed, in one step.
    if (!_tunnel->recover()) _settleBlock(json());
    _server = std::make_unique<SocketServer>(
        _options.access,
        [this](const Request& r, const ucred& peer, SocketServer::Respond respond) -> std::optional<json> {
            // Comparing the store's change counter around handle() shows whether this request
            // altered anything, so operations need not say so themselves. An unchanged counter
            // means the reply can go at once.
            const auto before = _store.changes();
            json reply = handle(r, peer.uid);
            if (_store.changes() == before) return reply;
            // A change is acknowledged once the state file holds it, so no
            // reply a client has seen is lost to a crash; the batching of
            // writes delays the reply a little instead of weakening it.
            _store.whenWritten([reply = std::move(reply), respond = std::move(respond), id = r.id](const QString& e) {
                // If the write failed, the client gets an error in place of the success already
                // prepared.
                respond(e.isEmpty() ? reply : makeError(id, code::kInternal, e.toStdString()));
            });
            // An empty result tells the server that the answer will come later through respond.
            return std::nullopt;
        });
    _server->onClosed = [this](uid_t uid) { _onConnectionClosed(uid); };
    // Its client has this long to come back.
    if (_wish) _graceTimer.start();
    connect(_tunnel.get(), &Tunnel::statusChanged, this, [this](const QString& id, int status) {
        // shutdown() drops the server before the tunnel, so a status change during the tunnel's
        // destruction may find no server.
        if (!_server) return;
        const json event = makeStatusEvent(id.toStdString(), static_cast<TunnelStatus>(status));
        // Others learn that the machine's one tunnel changed, not whose or where to.
        json anonymous = event;
        anonymous["configId"] = nullptr;
        // Root and the tunnel's owner get the real configId, other users a null one.
        _server->broadcast([&](uid_t uid) { return _ownsTunnel(uid) ? event : anonymous; });
    });
    // On failure the tunnel and server objects stay until shutdown(), which the destructor calls.
    if (!_server->listen(_options.socketPath, error)) return false;
    qInfo().noquote() << "serving" << _options.socketPath << "for device" << _options.interfaceName << "dns"
                      << _options.dns.describe();
    return true;
}

void TunnelService::shutdown() {
    // A block still wanted stays in place through the stop: the next start
    // takes it over (an upgrade's restart must not open the machine).
    if (_tunnel) _tunnel->stop();
    // Saves still on their way to the disk are written and answered.
    _store.flush();
    // Goes after the flush, because the delayed replies need a live server, and before the tunnel,
    // because request handling uses the tunnel.
    _server.reset();
    _tunnel.reset();
}

// Brings the table in line with what is wanted now. If a block is wanted, the idle one is
// installed with the wish's allowance, or the last known one under a lockdown without a wish;
// otherwise the table is taken away. A null record means that no tunnel is being undone.
void TunnelService::_settleBlock(const json& record) {
    if (_idleBlockWanted()) {
        // On failure _idleBlockUp keeps its former value, so it is set to true here just after a
        // successful install.
        if (const auto failure = LeakGuard::installIdle(_options.interfaceName, _wish ? *_wish : _lastAllowance))
            qWarning().noquote() << *failure;
        else
            _idleBlockUp = true;
        return;
    }
    LeakGuard::undo(record);
    // Covers a block that no tunnel record mentions. On a first start with no wish, no lockdown
    // and nothing to recover, the record is null and _idleBlockUp is still true, so a table left
    // by a killed run is removed here.
    if (_idleBlockUp && !record.contains("leakGuard")) LeakGuard::remove(_options.interfaceName);
    _idleBlockUp = false;
}

// Applies the current wish and lockdown at once, which also settles a delayed change, hence the
// stopped timer. While a full tunnel holds its own block nothing is done: its teardown calls
// _settleBlock() with the values of that moment.
void TunnelService::_refreshBlock() {
    _changeTimer.stop();
    // A full tunnel's own table holds until its teardown settles it.
    if (!_tunnel || _tunnel->hasFullBlock()) return;
    // Starts the clock that _setWish() measures its interval from; it must restart with each
    // application of the block here.
    _lastChange.start();
    _settleBlock(json());
}

// Stores the wish on disk before touching the block, so a restart in between still finds it.
// Passing nullopt releases it; passing an equal wish does nothing.
void TunnelService::_setWish(std::optional<LeakGuard::Allowance> wish) {
    if (wish == _wish) return;
    const bool was = _wish.has_value();
    _wish = std::move(wish);
    if (_wish) {
        _store.writeDocument(kWishFile, {{"owner", _wish->owner}, {"allow", _wish->toJson()}}, true);
        // The lockdown goes on letting out the last wish's addresses after that wish is gone, so a
        // new list is saved with the lockdown even while it is off.
        if (!(_lastAllowance == *_wish)) {
            _lastAllowance = *_wish;
            _persistLockdown();
        }
        if (!was) qInfo().noquote() << "blocking for uid" << _wish->owner << "until its tunnel is up";
        qInfo().noquote() << "while no tunnel is up the block lets out" << _wish->endpoints.size() << "endpoints,"
                          << _wish->api.size() << "API addresses and" << _wish->probes.size() << "probe targets";
    } else {
        _graceTimer.stop();
        _store.removeDocument(kWishFile, true);
        qInfo().noquote() << "the block for a full tunnel is no longer wanted";
    }
    // Only a new list of a wish that holds may wait: a peer changing it in a
    // loop gets one nft run per interval, and the block it has stays meanwhile.
    if (was && _wish && _lastChange.isValid() && _lastChange.elapsed() < kBlockChangeInterval.count()) {
        // With the last change 50 ms ago the timer gets 200 - 50 = 150 ms. A timer already running
        // is not restarted, or a steady stream of lists would put the change off without end.
        if (!_changeTimer.isActive()) _changeTimer.start(int(kBlockChangeInterval.count() - _lastChange.elapsed()));
        return;
    }
    _refreshBlock();
}

// A repeated value ends here, with no write and no broadcast. Turning the lockdown off does not
// open the machine while a wish still holds, since _refreshBlock() weighs both.
void TunnelService::_setLockdown(bool on) {
    if (on == _lockdown) return;
    _lockdown = on;
    _persistLockdown();
    qInfo().noquote() << (on ? "lockdown on" : "lockdown off");
    if (_server) _server->broadcast([&](uid_t) { return json{{"event", "lockdown"}, {"enabled", on}}; });
    _refreshBlock();
}

void TunnelService::_persistLockdown() const {
    _store.writeDocument(kLockdownFile,
                         {{"enabled", _lockdown}, {"owner", _lastAllowance.owner}, {"allow", _lastAllowance.toJson()}},
                         false);
}

// Closing one of several connections does not start the countdown; the owner's last one must be
// gone.
void TunnelService::_onConnectionClosed(uid_t uid) {
    if (_wish && _wish->owner == uid && _server && _server->connectionsOf(uid) == 0) _graceTimer.start();
}

// Tries the running service first and edits the files only if that fails, because a live service
// would keep its own copy of the state and could put the block back. Returns 0 once the lockdown
// is off, otherwise 1.
int TunnelService::unlock(const ServiceOptions& options) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "koruvpn-tunneld: --unlock must be run as root\n");
        return 1;
    }
    // The running service is told, so that its state and its table agree.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = options.socketPath.toLocal8Bit();
    bool told = false;
    // Strictly less leaves room for the terminating zero, which the zeroed address supplies. A
    // longer path is handled as if no service answered.
    if (fd >= 0 && std::size_t(path.size()) < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == 0) {
            // Sent only when the listening end belongs to root; an ok from another user's process
            // would say nothing about the lockdown. By this route a client's wish stays in force.
            const auto reply = exchange(fd, {{"id", 1}, {"op", "lockdown"}, {"enabled", false}}, 5000);
            told = reply && reply->value("ok", false);
        }
    }
    if (fd >= 0) ::close(fd);
    if (told) {
        std::printf("lockdown is off\n");
        return 0;
    }
    // No service answers: its state is changed for its next start, and the
    // block it left (the lockdown's, or a wish of a client that is gone) goes.
    ConfigStore store(options.stateDir, options.runtimeDir);
    QString error;
    if (!store.open(&error)) {
        std::fprintf(stderr, "koruvpn-tunneld: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    // The saved owner and allow-list are kept and just the flag changes, so a later lockdown still
    // knows what to let out.
    json lock = store.readDocument(kLockdownFile, false);
    if (!lock.is_object()) lock = json::object();
    lock["enabled"] = false;
    // A failed write ends before the block is removed, so the saved state and the table do not
    // drift apart.
    if (!store.writeDocument(kLockdownFile, lock, false)) return 1;
    // Left in place, the wish would be read by the next start and bring the block back.
    store.removeDocument(kWishFile, true);
    LeakGuard::remove(options.interfaceName);
    std::printf("lockdown is off (koruvpn-tunneld is not running; its block was removed)\n");
    return 0;
}

namespace {

// A page of `loadAll` leaves room in the frame for the reply around it.
constexpr std::size_t kLoadAllPageBytes = kMaxFrameSize - 4096;
constexpr std::size_t kLoadAllItemOverhead = 64;  // {"configId":…,"configuration":…}, and a comma
// The numbers repeat those given to _changesOf in the class, 20 and 2, and must change with them.
constexpr const char* kRateLimitedText = "at most 20 saves or removals in a row and 2 a second per user; try again";

// An empty result has two meanings: with error still null the member was absent and optional, with
// error set it was missing or malformed. Callers that pass required as false must therefore test
// error, not the result.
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

// The device is checked besides the status because its process can still exist while the status is
// already at rest.
bool TunnelService::_tunnelClaimed() const {
    return _startQueued || _tunnel->hasDevice() ||
           (_tunnel->status() != TunnelStatus::Disconnected && _tunnel->status() != TunnelStatus::Invalid);
}

// Root is not exempt here, unlike in _ownsTunnel(): while user 1000 holds a wish, a start by user
// 1001 or by root is refused as busy.
bool TunnelService::_claimedByOther(uid_t uid) const {
    return (_tunnelClaimed() && _tunnelOwner != uid) || (_wish && _wish->owner != uid);
}

// A call already posted to the event loop is not withdrawn; raising the ticket makes it find a
// mismatch and return without starting.
void TunnelService::_cancelQueuedStart() {
    if (!_startQueued) return;
    ++_startTicket;
    _startQueued = false;
    _queuedStartId.clear();
}

// Checks the request and answers it, with uid taken from the socket's peer credentials and not
// from the body. A configuration of another user gets the same "no such configuration" as one that
// does not exist, so its existence is not given away.
json TunnelService::handle(const Request& req, uid_t uid) {
    const auto& id = req.id;
    const json& body = req.body;
    json error;
    const auto visible = [&](const ConfigStore::Entry* e) { return e && (uid == 0 || e->owner == uid); };
    // Root gets no exception here: it may list and load other users' configurations but not
    // overwrite, remove or start them.
    const auto own = [&](const ConfigStore::Entry* e) { return e && e->owner == uid; };
    // A port below 1024 is root's to give, even when wireguard-go binds it.
    const auto portAllowed = [](const TunnelSettings& s, uid_t owner) {
        // Port 0 passes because in WireGuard it leaves the choice of port open.
        return owner == 0 || s.listenPort == 0 || s.listenPort >= kFirstUnprivilegedPort;
    };
    constexpr const char* kLowPort = "wgConfig: listen_port below 1024 needs root";

    if (req.op == "loadAll") {
        // Root's list may exceed a frame: it comes in pages, each ending
        // where the next `from` starts.
        std::uint64_t from = 0;
        if (const auto it = body.find("from"); it != body.end() && !it->is_null()) {
            // The unsigned test turns away negative and fractional numbers as well as other types.
            if (!it->is_number_unsigned()) return makeError(id, code::kBadRequest, "from must be an integer >= 0");
            from = it->get<std::uint64_t>();
        }
        json list = json::array();
        std::size_t bytes = 0;
        for (const auto& e : _store.entries()) {
            if (e.seq < from || !visible(&e)) continue;
            const std::size_t size = e.text.size() + e.configId.size() + kLoadAllItemOverhead;
            // The first entry is accepted whatever its size, so a page makes progress. With
            // entries 3, 5 and 9 and no room for 9, next is 9, and the request from 9 skips 3 and
            // 5. This relies on entries coming in rising seq order.
            if (!list.empty() && bytes + size > kLoadAllPageBytes)
                return makeResult(id, {{"configurations", list}, {"next", e.seq}});
            bytes += size;
            list.push_back({{"configId", e.configId}, {"configuration", e.configuration}});
        }
        return makeResult(id, {{"configurations", list}});
    }
    // Both rewrite the state file: one user's loop must not keep it busy.
    if ((req.op == "save" || req.op == "remove") && uid != 0 && !_changesOf.take(uid))
        return makeError(id, code::kRateLimited, kRateLimitedText);
    // Without a configId this creates a configuration, with one it replaces the caller's own. The
    // rate limit has been charged by now, so a save rejected below counts too.
    if (req.op == "save") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        const auto cfg = body.find("configuration");
        if (cfg == body.end()) return makeError(id, code::kBadRequest, "configuration missing");
        if (cfgId && !own(_store.find(*cfgId))) return makeError(id, code::kNotFound, "no such configuration");
        // Tested for new configurations only, so a user at the limit can still change an existing
        // one.
        if (!cfgId && _store.countOwnedBy(uid) >= kMaxConfigurationsPerUid)
            return makeError(id, code::kQuota, "at most 8 saved configurations per user; remove one first");
        json normalised;
        if (auto err = normaliseConfiguration(*cfg, normalised)) return makeError(id, code::kInvalidConfig, *err);
        // Measured after normalising, because that is the form handed to the store.
        if (normalised.dump().size() > kMaxConfigurationBytes)
            return makeError(id, code::kInvalidConfig, "configuration: larger than 65536 bytes");
        // parseTunnelSettings() returns an error or nothing, so the port is judged only when
        // parsing succeeded. Settings that do not parse pass this test and are turned away at
        // start.
        if (TunnelSettings s; !normalised["providerConfiguration"].empty() &&
                              !parseTunnelSettings(normalised["providerConfiguration"], s) && !portAllowed(s, uid))
            return makeError(id, code::kInvalidConfig, kLowPort);
        const auto saved = _store.save(cfgId, uid, std::move(normalised));
        if (!saved) return makeError(id, code::kNotFound, "no such configuration");
        qInfo().noquote() << "saved configuration" << QString::fromStdString(*saved) << "of uid" << uid;
        return makeResult(id, {{"configId", *saved}});
    }
    if (req.op == "load" || req.op == "remove" || req.op == "start") {
        const auto cfgId = configIdMember(body, true, error, id);
        if (!cfgId) return error;
        const auto* entry = _store.find(*cfgId);
        // Reading needs visibility, while remove and start need ownership.
        if (req.op == "load" ? !visible(entry) : !own(entry))
            return makeError(id, code::kNotFound, "no such configuration");
        if (req.op == "load")
            return makeResult(id, {{"configId", entry->configId}, {"configuration", entry->configuration}});
        if (req.op == "remove") {
            // A tunnel must not run on a configuration that is gone, nor come
            // up on one: a start of it that is still queued (sent in the same
            // write, say) goes, and so does the tunnel it was to replace.
            if (_startQueued && _queuedStartId == *cfgId) {
                _cancelQueuedStart();
                _tunnel->stop();
            } else if (_tunnel->configId() == *cfgId) {
                _tunnel->stop();
            }
            _store.remove(*cfgId);
            return makeResult(id, json::object());
        }
        // A configuration without the member counts as not enabled.
        if (!entry->configuration.value("enabled", false))
            return makeError(id, code::kNotEnabled, "configuration not enabled");
        if (_claimedByOther(uid)) return makeError(id, code::kBusy, "another user's tunnel is running");
        TunnelSettings settings;
        if (auto err =
                parseTunnelSettings(entry->configuration.value("providerConfiguration", json::object()), settings))
            return makeError(id, code::kInvalidConfig, *err);
        if (!portAllowed(settings, entry->owner)) return makeError(id, code::kInvalidConfig, kLowPort);
        // Tested at start and not at save, since the host's addresses can change between the two.
        if (const auto taken =
                HostNetwork::takenAddress(settings.addresses, LeakGuard::linkAddresses(), _options.interfaceName))
            return makeError(id, code::kInvalidConfig, *taken);
        qInfo().noquote() << "starting configuration" << QString::fromStdString(*cfgId) << "of uid" << uid;
        // The claim is taken now, not when the queued call runs, so another user's start arriving
        // in between is already refused.
        _tunnelOwner = uid;
        _startQueued = true;
        _queuedStartId = *cfgId;
        // Reply first; the bring-up reports itself through notifications.
        QMetaObject::invokeMethod(
            this,
            [this, ticket = ++_startTicket, startId = *cfgId, settings = std::move(settings)]() mutable {
                // If start A takes ticket 1 and start B ticket 2 before the loop runs, A's call
                // sees 1 against 2 and returns, and only B comes up.
                if (ticket != _startTicket) return;
                // Clears the queue marks before the start, so that _claimedConfigId() goes back to
                // the tunnel's own id.
                _cancelQueuedStart();
                _tunnel->start(startId, std::move(settings));
            },
            Qt::QueuedConnection);
        return makeResult(id, json::object());
    }
    if (req.op == "stop") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        json result = json::object();
        // A stop that does not match the caller's tunnel or the named configuration still
        // succeeds, with an empty result, so repeating a stop is no error.
        if (_ownsTunnel(uid) && (!cfgId || *cfgId == _claimedConfigId())) {
            // Read before the stop is posted, as the count belongs to the protection that the
            // teardown undoes.
            if (const auto blocked = _tunnel->blockedPackets()) result["blocked"] = *blocked;
            // A start still queued is no longer wanted either.
            _cancelQueuedStart();
            // Posted calls run in order, so a start sent after this stop comes up after it.
            QMetaObject::invokeMethod(
                this, [this] { _tunnel->stop(); }, Qt::QueuedConnection);
        }
        return makeResult(id, result);
    }
    if (req.op == "status") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        if (!cfgId) {
            // `busy`: the caller's start would be turned away now. A client
            // asks before it starts, so that its user learns at once why.
            const bool busy = _claimedByOther(uid);
            if (_tunnel->configId().empty())
                return makeResult(id, {{"status", 1}, {"configId", nullptr}, {"lockdown", _lockdown}, {"busy", busy}});
            // The status is shown to any caller, but the id only to root and the owner.
            const json running = _ownsTunnel(uid) ? json(_tunnel->configId()) : json(nullptr);
            return makeResult(id, {{"status", static_cast<int>(_tunnel->status())},
                                   {"configId", running},
                                   {"lockdown", _lockdown},
                                   {"busy", busy}});
        }
        // 0 answers both an unknown configuration and another user's, 1 one that the tunnel is not
        // on.
        int status = 0;
        if (visible(_store.find(*cfgId)))
            status = *cfgId == _tunnel->configId() ? static_cast<int>(_tunnel->status()) : 1;
        return makeResult(id, {{"status", status}, {"configId", *cfgId}});
    }
    if (req.op == "sendProviderMessage") {
        const auto cfgId = configIdMember(body, false, error, id);
        if (!error.is_null()) return error;
        const auto msg = body.find("message");
        // Base64 turns 3 bytes into 4 characters. For 65536 bytes this gives (21845 + 1) * 4 =
        // 87384 characters, checked before memory is spent on decoding.
        if (msg == body.end() || !msg->is_string() ||
            msg->get_ref<const std::string&>().size() > (kMaxProviderMessageBytes / 3 + 1) * 4)
            return makeError(id, code::kBadRequest, "message must be base64 of at most 65536 bytes");
        // Without this flag Qt skips invalid characters and would decode a damaged message to
        // something else.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(msg->get<std::string>()),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return makeError(id, code::kBadRequest, "message is not base64");
        const bool running = _tunnel->hasDevice() && _ownsTunnel(uid) && (!cfgId || *cfgId == _tunnel->configId());
        if (!running) return makeError(id, code::kNotRunning, "no tunnel is running");
        // Other messages are answered with a null reply and not an error, though they too need a
        // running tunnel.
        if (*decoded != "getStats") return makeResult(id, {{"reply", nullptr}});
        const auto stats = _tunnel->stats();
        if (!stats) return makeError(id, code::kDeviceError, "the device did not answer");
        return makeResult(id, {{"reply", QByteArray::fromStdString(statsReplyText(*stats)).toBase64().toStdString()}});
    }
    if (req.op == "hold") {
        // The same power as a start: one user's wish at a time, as one tunnel.
        if (_claimedByOther(uid)) return makeError(id, code::kBusy, "another user's tunnel is running");
        std::string why;
        // The caller's uid becomes the owner, so a body cannot make a wish in another user's name.
        // A list that does not parse leaves the earlier wish and its countdown untouched.
        auto allowance = LeakGuard::Allowance::parse(body.value("allow", json()), uid, &why);
        if (!allowance) return makeError(id, code::kBadRequest, why);
        // Stopped even if the list is unchanged: _setWish() returns early for an equal wish and
        // would leave an old countdown running.
        _graceTimer.stop();
        _setWish(std::move(allowance));
        return makeResult(id, json::object());
    }
    if (req.op == "release") {
        // Other users' releases succeed without effect. The block goes at once unless the lockdown
        // is on or a full tunnel holds its own.
        if (_wish && (_wish->owner == uid || uid == 0)) _setWish(std::nullopt);
        return makeResult(id, json::object());
    }
    if (req.op == "lockdown") {
        const auto enabled = body.find("enabled");
        // Numbers and strings are refused, so 0 or "false" cannot be mistaken for a switch.
        if (enabled == body.end() || !enabled->is_boolean())
            return makeError(id, code::kBadRequest, "enabled must be true or false");
        _setLockdown(enabled->get<bool>());
        return makeResult(id, {{"lockdown", _lockdown}});
    }
    return makeError(id, code::kUnknownOp, "unknown op");
}

}  // namespace koruvpn::tunneld
