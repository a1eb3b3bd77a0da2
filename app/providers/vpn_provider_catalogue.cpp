// VpnProvider: the server catalogue (fetch, cache, periodic refresh, health
// probe), its grouping into regions, and the user's choice of server.

#include <algorithm>
#include <array>
#include <initializer_list>

#include "app/platform/net_probe.h"
#include "app/platform/preferences.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kServerRefreshInterval = 1800s;
// Given both to the lookup itself and to the timeout around it, so a lookup that overruns its own
// limit still cannot hold up a batch.
constexpr auto kLookupLimit = 3s;
// Part of every successful probe, so the logged time is never below 200 ms.
constexpr auto kDatagramWait = 200ms;
// Probes run this many at a time: 12 servers make batches of 5, 5 and 2.
constexpr qsizetype kProbeBatch = 5;

// A row matches when the lower-cased server id contains one of the needles or begins with the
// prefix, so both must be written in lower case.
struct RegionRule {
    const char* name;
    std::initializer_list<const char*> contains;
    const char* prefix;  // nullptr: none
};

// Tried from top to bottom; the first row with any match wins.
const std::array<RegionRule, 12> kRegionRules{{
    {"Korea", {"korea", "kr-", "_kr"}, "kr"},
    {"Japan", {"japan", "jp-", "_jp"}, "jp"},
    {"USA", {"usa", "us-", "_us", "america"}, "us"},
    {"Singapore", {"singapore", "sg-", "_sg"}, "sg"},
    {"Hong Kong", {"hong", "hk-", "_hk"}, "hk"},
    {"Taiwan", {"taiwan", "tw-", "_tw"}, "tw"},
    {"China", {"china", "cn-", "_cn"}, "cn"},
    {"Germany", {"germany", "de-", "_de"}, "de"},
    {"UK", {"uk", "britain", "england"}, nullptr},
    {"France", {"france", "fr-", "_fr"}, "fr"},
    {"Asia", {"asia"}, nullptr},
    {"Europe", {"europe", "eu-"}, nullptr},
}};

// For work nobody waits for: the wrapper owns the task until it finishes and swallows whatever it
// throws.
async::Task<> ignoreErrors(async::Task<> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

}  // namespace

// A region or country given by the server is returned as it stands, with its own spelling and
// case; the id is consulted only when both are absent or empty. Row order matters there:
// "sg-asia-2" meets the Singapore row through "sg-" before the Asia row is reached.
QString resolveRegion(const VpnServer& server) {
    if (server.region && !server.region->isEmpty()) return *server.region;
    if (server.country && !server.country->isEmpty()) return *server.country;
    const QString id = server.id.toLower();
    for (const RegionRule& rule : kRegionRules) {
        for (const char* needle : rule.contains)
            if (id.contains(QLatin1String(needle))) return QString::fromLatin1(rule.name);
        // Catches ids without a separator: "KR1" becomes "kr1", which holds none of Korea's
        // needles but begins with "kr".
        if (rule.prefix && id.startsWith(QLatin1String(rule.prefix))) return QString::fromLatin1(rule.name);
    }
    return QStringLiteral("Other");
}

// Servers with regions A, B, A give two entries: A with the first and third server, then B with
// the second. Keys are compared exactly, so "Japan" and "japan" form two groups.
ServersByRegion buildServersByRegion(const QList<VpnServer>& list) {
    ServersByRegion out;
    // Few regions, many servers: remember where the last region went so that
    // runs of one region do not rescan the map.
    qsizetype last = -1;
    for (const VpnServer& server : list) {
        const QString key = resolveRegion(server);
        // The test for a negative index must come first, since -1 means that no group is known
        // yet. An index is kept rather than a pointer because adding a group may move the existing
        // ones.
        if (last < 0 || out[std::size_t(last)].first != key) {
            last = -1;
            for (std::size_t i = 0; i < out.size(); ++i)
                if (out[i].first == key) {
                    last = qsizetype(i);
                    break;
                }
            if (last < 0) {
                out.emplace_back(key, QList<VpnServer>{});
                last = qsizetype(out.size()) - 1;
            }
        }
        out[std::size_t(last)].second.append(server);
    }
    return out;
}

void sortByHealthRankPing(QList<VpnServer>& servers) {
    // The sort is stable, so full ties keep their earlier order. A healthy server of rank 2 with
    // 90 ms comes before a healthy one of rank 3 with 20 ms, and an unhealthy one of rank 1 comes
    // after both.
    std::stable_sort(servers.begin(), servers.end(), [](const VpnServer& a, const VpnServer& b) {
        if (a.isHealthy != b.isHealthy) return a.isHealthy;
        if (a.bestRank != b.bestRank) return a.bestRank < b.bestRank;
        return a.pingMs < b.pingMs;
    });
}

QList<VpnServer> serverCandidatesFor(const QList<VpnServer>& servers, const ServerSelection& selection) {
    QList<VpnServer> out;
    if (servers.isEmpty()) return out;
    // A region selection that carries no region is treated like best: all healthy servers qualify.
    const bool byRegion = selection.type == ServerSelectionType::region && selection.region.has_value();
    const QString wanted = byRegion ? selection.region->toLower() : QString();
    for (const VpnServer& s : servers) {
        if (!s.isHealthy) continue;
        // A server without a region field is left out here, even if resolveRegion() would group it
        // by its country or id.
        if (byRegion && (!s.region || s.region->toLower() != wanted)) continue;
        out.append(s);
    }
    // With rank 1 and 40 users, rank 1 and 10 users, and rank 2 and no users, the order is 10, 40,
    // then the rank 2 server: load decides only within one rank.
    std::stable_sort(out.begin(), out.end(), [](const VpnServer& a, const VpnServer& b) {
        if (a.bestRank != b.bestRank) return a.bestRank < b.bestRank;
        return a.userCount < b.userCount;
    });
    return out;
}

// Does nothing while signed out. An empty or failed reply keeps the present list, and errors are
// logged rather than passed to the caller.
async::Task<> VpnProvider::refreshServerList(bool runHealthCheck) try {
    if (!_f.accessToken || !_f.isLoggedIn) co_return;
    // The catalogue belongs to the session: none is filled in after sign-out.
    const UserIntent::Ticket alive = _session.ticket();
    try {
        log(QStringLiteral("🔄 Refreshing server list..."));
        const QList<VpnServer> list = co_await alive(_api.getServerList(*_f.accessToken));
        if (list.isEmpty()) co_return;
        QList<VpnServer> next;
        // A probe run judges health anew, so the reply is taken as it is. Without one, the health
        // and ping already known are carried over by id; otherwise the refresh would discard the
        // last test's results. A server not seen before keeps the values of the reply.
        if (runHealthCheck) {
            next = list;
        } else {
            next.reserve(list.size());
            for (const VpnServer& s : list) {
                auto known = std::find_if(_f.servers.cbegin(), _f.servers.cend(),
                                          [&](const VpnServer& old) { return old.id == s.id; });
                next.append(known == _f.servers.cend() ? s : s.copyWith(known->isHealthy, known->pingMs));
            }
        }
        _f.servers = std::move(next);
        _f.serversByRegion = _buildServersByRegion(_f.servers);
        // Saved before the probes run, so the cache holds the list in the order of the reply and
        // without the new health results.
        co_await alive(_storage.saveServers(_f.servers, _f.serversByRegion));
        if (runHealthCheck) co_await alive(_testAllServerHealth());
        log(QStringLiteral("✓ Server list refreshed (%1 servers)").arg(list.size()));
        // The health test notifies on its own; this call also covers a refresh that ran without
        // it.
        notifyListeners();
    } catch (const std::exception&) {
        log(QStringLiteral("✗ Failed to refresh server list: ") + _errorText(std::current_exception()));
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

// Fills the catalogue from the service and falls back to the cache when the reply is empty or the
// call fails. An empty cache leaves the present list alone. The token is taken by value, so this
// coroutine keeps its own copy while it is suspended.
async::Task<> VpnProvider::_fetchServerList(QString token) try {
    const UserIntent::Ticket alive = _session.ticket();
    std::exception_ptr failure;
    try {
        log(QStringLiteral("🔄 Fetching server list from API..."));
        const QList<VpnServer> list = co_await alive(_api.getServerList(token));
        if (!list.isEmpty()) {
            _f.servers = list;
            _f.serversByRegion = _buildServersByRegion(list);
            co_await alive(_storage.saveServers(_f.servers, _f.serversByRegion));
            co_await alive(_testAllServerHealth());
            log(QStringLiteral("✓ Fetched %1 servers (%2 regions)")
                    .arg(_f.servers.size())
                    .arg(_f.serversByRegion.size()));
            for (const auto& [region, servers] : _f.serversByRegion)
                log(QStringLiteral("   📍 %1: %2 servers").arg(region).arg(servers.size()));
            notifyListeners();
            co_return;
        }
        log(QStringLiteral("⚠️ Server list is empty from API, checking cache..."));
        const CachedServers cached = co_await alive(_storage.loadServers());
        if (!cached.servers.isEmpty()) {
            _f.servers = cached.servers;
            // The grouping is not rebuilt from the list: a cache without one leaves it empty, and
            // serverSelections() then offers only best.
            _f.serversByRegion = cached.serversByRegion.value_or(ServersByRegion{});
            log(QStringLiteral("⚠️ Using cached server list (%1 servers)").arg(cached.servers.size()));
        } else {
            log(QStringLiteral("✗ No servers in cache either"));
        }
        co_return;
    } catch (const std::exception&) {
        // Kept for after the handler, because C++ does not allow co_await inside a catch block and
        // the cache has to be awaited.
        failure = std::current_exception();
    }
    log(QStringLiteral("✗ Failed to fetch server list: ") + _errorText(failure));
    const CachedServers cached = co_await alive(_storage.loadServers());
    if (!cached.servers.isEmpty()) {
        _f.servers = cached.servers;
        _f.serversByRegion = cached.serversByRegion.value_or(ServersByRegion{});
    }
} catch (const UserIntent::Stopped&) {
    co_return;
}

void VpnProvider::_startPeriodicServerUpdate() {
    // Drops a timer already running before a new one is made, so calling this again restarts the
    // interval.
    _f.serverUpdateTimer = async::Timer();
    _f.serverUpdateTimer = _scheduler.periodic(kServerRefreshInterval, [this] {
        // The conditions are tested at every tick. A tick during a connection is skipped, not made
        // up for later, so the list is not reordered under a running tunnel.
        if (_f.isLoggedIn && _f.accessToken && _f.vpnState == VpnState::disconnected) (void)refreshServerList(true);
    });
}

async::Task<> VpnProvider::_testAllServerHealth() try {
    log(QStringLiteral("🔍 Testing all server health..."));
    // Each probe records its own result as soon as it has one.
    auto probe = [](VpnProvider* self, UserIntent::Ticket alive, VpnServer server) -> async::Task<> {
        // The lambda captures nothing and takes all it needs as parameters: those are copied into
        // the coroutine, while captures would stay in the lambda object, which can be gone before
        // a probe resumes.
        const bool ok = co_await self->_testServerConnection(server);
        // The provider may have ended during the probe, so the ticket is tested before its map is
        // written.
        if (alive) self->_f.serverHealth[server.id] = ok;
    };
    const UserIntent::Ticket alive = _session.lifetime();
    // The size is read again in each round, so a list that was replaced by a shorter one ends the
    // loop early.
    for (qsizetype start = 0; start < _f.servers.size(); start += kProbeBatch) {
        // The list may have been replaced while the previous batch ran.
        const QList<VpnServer> batch = _f.servers.mid(start, kProbeBatch);
        std::vector<async::Task<>> running;
        running.reserve(std::size_t(batch.size()));
        for (const VpnServer& s : batch) running.push_back(probe(this, alive, s));
        // Every probe is awaited even once the provider is gone, so none is
        // left running on its own.
        co_await alive(async::awaitEvery(std::move(running)));
    }
    QList<VpnServer> updated;
    updated.reserve(_f.servers.size());
    // Built from the list as it stands now and matched by id, so results for servers that have
    // since gone are not applied. A server without a result keeps its health. The measured time is
    // not passed on; only the health is.
    for (const VpnServer& s : _f.servers) {
        auto it = _f.serverHealth.find(s.id);
        updated.append(s.copyWith(it == _f.serverHealth.end() ? s.isHealthy : it->second));
    }
    sortByHealthRankPing(updated);
    _f.servers = std::move(updated);
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    co_return;
}

// The verdict rests on the name lookup alone: true once the host resolves to an address, whatever
// becomes of the datagram. False stands for a failed, timed-out or empty lookup, and for a
// provider that ended meanwhile.
async::Task<bool> VpnProvider::_testServerConnection(VpnServer server) try {
    const UserIntent::Ticket alive = _session.lifetime();
    NetProbe& net = *_facilities.net;
    async::Scheduler& scheduler = _scheduler;
    const async::TimePoint started = scheduler.now();
    QList<QHostAddress> addresses;
    try {
        const std::optional<QList<QHostAddress>> found =
            co_await alive(async::withTimeout(scheduler, net.lookup(server.host, kLookupLimit), kLookupLimit));
        // A timeout gives no value and ends up as an empty list, so it is reported below like a
        // name without addresses. Only a thrown error is logged with its own text.
        addresses = found.value_or(QList<QHostAddress>{});
    } catch (const std::exception&) {
        log(QStringLiteral("✗ %1 (%2:%3) - %4")
                .arg(server.id, server.host)
                .arg(server.port)
                .arg(_errorText(std::current_exception())));
        co_return false;
    }
    if (addresses.isEmpty()) {
        log(QStringLiteral("✗ %1 - DNS resolve failed").arg(server.id));
        co_return false;
    }
    // Only wakes the path to the server; nothing answers and nothing is judged.
    try {
        (void)net.sendUdp(addresses.first(), quint16(server.port), QByteArray("\x01\x02\x03\x04", 4));
    } catch (...) {
    }
    co_await alive(async::sleep(scheduler, kDatagramWait));
    // Covers the lookup and the fixed wait together: a lookup of 35 ms is logged as about 235 ms.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - started);
    log(QStringLiteral("✓ %1 (%2:%3) - %4ms").arg(server.id, server.host).arg(server.port).arg(elapsed.count()));
    co_return true;
} catch (const UserIntent::Stopped&) {
    co_return false;
}

QList<ServerSelection> VpnProvider::serverSelections() const {
    QList<ServerSelection> out{ServerSelection::best()};
    // Pointers are sorted instead of the groups, which keeps the order of the field and avoids
    // copying the server lists. They hold because nothing changes the field during this call.
    std::vector<const std::pair<QString, QList<VpnServer>>*> regions;
    for (const auto& entry : _f.serversByRegion) regions.push_back(&entry);
    std::sort(regions.begin(), regions.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : regions) {
        const bool anyHealthy =
            std::any_of(entry->second.cbegin(), entry->second.cend(), [](const VpnServer& s) { return s.isHealthy; });
        if (anyHealthy) out.append(ServerSelection::forRegion(entry->first));
    }
    return out;
}

// Only a selection offered right now can be restored, so the catalogue and its health must be
// loaded first. An id that is unknown, or whose region has no healthy server, ends as best.
void VpnProvider::_restoreSelection(const std::optional<QString>& id) {
    if (!id || *id == QLatin1String("best")) {
        _f.selection = ServerSelection::best();
        return;
    }
    for (const ServerSelection& s : serverSelections())
        if (s.id == *id) {
            _f.selection = s;
            return;
        }
    _f.selection = ServerSelection::best();
}

void VpnProvider::_applyServerSelection(const QString& serverId, bool disconnectFirst) {
    _f.preferredServerId = serverId;
    const VpnServer* server = nullptr;
    for (const VpnServer& s : _f.servers)
        if (s.id == serverId) {
            server = &s;
            break;
        }
    // An id not in the list borrows the region of the first server, while the preferred id itself
    // stays as given.
    if (!server && !_f.servers.isEmpty()) server = &_f.servers.first();
    // With an empty catalogue there is no region to take; the preferred id
    // still counts once servers arrive.
    if (server && server->region) {
        // A server without a region field leaves the previous selection and its candidates in
        // place.
        _f.selection = ServerSelection::forRegion(*server->region);
        _f.serverCandidates = _getServerCandidates(_f.selection);
    }
    _f.currentServerIndex = 0;
    // Not awaited: the new choice is already set, and a disconnect that fails must not undo it or
    // reach the caller.
    if (disconnectFirst) (void)ignoreErrors(_vpn.disconnect());
    if (_f.saveSelectedServer) _prefs.setString(QStringLiteral("selected_server_id"), serverId);
    notifyListeners();
}

void VpnProvider::setPreferredServer(const QString& serverId) {
    _applyServerSelection(serverId, false);
}

void VpnProvider::selectIndividualServer(const QString& serverId) {
    _applyServerSelection(serverId, true);
}

void VpnProvider::selectServers(const ServerSelection& selection) {
    // A server chosen individually earlier would otherwise remain the preferred one beside the new
    // selection.
    _f.preferredServerId.reset();
    _f.selection = selection;
    _f.serverCandidates = _getServerCandidates(_f.selection);
    _f.currentServerIndex = 0;
    if (_f.saveSelectedServer) _prefs.setString(QStringLiteral("selected_server_id"), selection.id);
    notifyListeners();
}

async::Task<> VpnProvider::setSaveSelectedServer() {
    _f.saveSelectedServer = true;
    _prefs.setBool(QStringLiteral("save_selected_server"), true);
    _prefs.setString(QStringLiteral("selected_server_id"), _f.selection.id);
    notifyListeners();
    co_return;
}

QString VpnProvider::_getDefaultRegionForLanguage(const QString& language) {
    const QString l = language.toLower();
    // Expects a bare language code, in either case: "KO" gives "kr", but "ko_KR" falls through to
    // "us".
    if (l == QLatin1String("ko")) return QStringLiteral("kr");
    if (l == QLatin1String("ja")) return QStringLiteral("jp");
    if (l == QLatin1String("zh")) return QStringLiteral("asia");
    return QStringLiteral("us");
}

void VpnProvider::_selectDefaultServerByLanguage(const QString& language) {
    const QString key = _getDefaultRegionForLanguage(language);
    QList<VpnServer> group;
    // Looks for a group under the key first, then gathers servers by their own region field: for
    // "ja" the key is "jp", and a server whose region is "JP" is found by the second way.
    if (const QList<VpnServer>* entry = findRegion(_f.serversByRegion, key)) {
        group = *entry;
    } else {
        for (const VpnServer& s : _f.servers)
            if (s.region && s.region->toLower() == key) group.append(s);
    }
    // False for an empty group as well, so a missing region and one with no healthy server both
    // fall back to best.
    const bool anyHealthy = std::any_of(group.cbegin(), group.cend(), [](const VpnServer& s) { return s.isHealthy; });
    if (anyHealthy) {
        _f.selection = ServerSelection::forRegion(key);
        log(QStringLiteral("✅ Selected region by language: ") + key);
    } else {
        _f.selection = ServerSelection::best();
        log(QStringLiteral("⚠️ No servers for region %1, falling back to BEST").arg(key));
    }
    _f.currentServerIndex = 0;
    // Must follow the choice above. The lower-case key still finds servers with region "JP",
    // because the candidate filter ignores case.
    _f.serverCandidates = _getServerCandidates(_f.selection);
}

async::Task<> VpnProvider::_loadCachedServers() try {
    const UserIntent::Ticket alive = _session.lifetime();
    const CachedServers cached = co_await alive(_storage.loadServers());
    // An empty cache changes nothing and notifies nobody, so servers already loaded are not wiped.
    if (cached.servers.isEmpty()) co_return;
    _f.servers = cached.servers;
    _f.serversByRegion = cached.serversByRegion.value_or(ServersByRegion{});
    log(QStringLiteral("✓ Loaded %1 cached servers").arg(cached.servers.size()));
    notifyListeners();
} catch (const UserIntent::Stopped&) {
    co_return;
}
