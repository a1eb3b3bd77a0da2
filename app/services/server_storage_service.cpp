/*
 * Keeps a copy of the server list on disk as one JSON file, so that it can be read back later.
 * Saving runs from saveServers through saveServersNow and encode to an atomic file write; loading
 * runs from loadServers through loadServersNow and loadFromBytes to decode. Disk and format
 * failures end as a printed line, and a failed load gives an empty result. The shared instance
 * exists only after init has been called.
 */
#include "app/services/server_storage_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

#include "app/models/model_json.h"

using nlohmann::ordered_json;
using namespace model_json;

std::unique_ptr<ServerStorageService> ServerStorageService::_instance;

namespace {

void defaultPrint(const QString& line) {
    // Without noquote, qInfo would wrap the line in quotation marks and escape some of its
    // characters.
    qInfo().noquote() << line;
}

ordered_json serverList(const QList<VpnServer>& servers) {
    ordered_json list = ordered_json::array();
    for (const VpnServer& s : servers) list.push_back(s.toJson());
    return list;
}

// Local date and time with microseconds and no zone designator, e.g.
// "2030-01-31T09:15:02.123456".
QString localIsoTimestamp(async::WallTime t) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = micros / 1'000'000;
    long long frac = micros % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1
    // microsecond, secs is 0 and frac is -1; this turns them into -1 and 999999, the same instant
    // with a fraction that can be printed.
    if (frac < 0) {
        frac += 1'000'000;
        secs -= 1;
    }
    const QDateTime local = QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime);
    // The fraction is padded to six digits: 1234 microseconds must read ".001234", as ".1234"
    // would mean 123400.
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'.' +
           QStringLiteral("%1").arg(frac, 6, 10, QLatin1Char('0'));
}

// One element that isn't an object rejects the whole list. The key serves only to name the place
// in the error.
QList<VpnServer> readServerList(const ordered_json& list, const std::string& key) {
    QList<VpnServer> out;
    out.reserve(qsizetype(list.size()));
    for (const ordered_json& e : list) {
        if (!e.is_object()) throw JsonTypeError(key, "a list of objects", typeName(e.type()));
        out.append(VpnServer::fromJson(e));
    }
    return out;
}

}  // namespace

ServerStorageService::ServerStorageService(async::Scheduler& scheduler, QString directory, PrintFn print)
    : _scheduler(scheduler), _directory(std::move(directory)), _print(std::move(print)) {}

ServerStorageService& ServerStorageService::init(async::Scheduler& scheduler) {
    // Later calls return the existing instance and ignore the scheduler they pass.
    if (!_instance) _instance = std::make_unique<ServerStorageService>(scheduler);
    return *_instance;
}

ServerStorageService& ServerStorageService::instance() {
    if (!_instance) throw std::logic_error("ServerStorageService::instance() used before init()");
    return *_instance;
}

QString ServerStorageService::directory() const {
    // An empty directory setting selects the platform's application data location, which Qt
    // derives from the application's names; it can itself be empty, so callers check for that.
    if (!_directory.isEmpty()) return _directory;
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString ServerStorageService::filePath() const {
    const QString dir = directory();
    return dir.isEmpty() ? QString() : dir + u'/' + QLatin1String(kFileName);
}

void ServerStorageService::print(const QString& line) const {
    if (_print)
        _print(line);
    else
        defaultPrint(line);
}

QByteArray ServerStorageService::encode(const QList<VpnServer>& servers, const ServersByRegion& serversByRegion,
                                        async::WallTime savedAt) {
    ordered_json root = ordered_json::object();
    root["timestamp"] = localIsoTimestamp(savedAt).toStdString();
    root["servers"] = serverList(servers);
    ordered_json regions = ordered_json::object();
    // A region name that occurs twice keeps only its later list, because the assignment replaces
    // the earlier one.
    for (const auto& [name, list] : serversByRegion) regions[name.toStdString()] = serverList(list);
    root["serversByRegion"] = std::move(regions);
    return QByteArray::fromStdString(root.dump());
}

// Throws on malformed JSON, empty input included, and on wrongly typed lists. A missing or null
// "servers" or "serversByRegion" is accepted and leaves that field at its default.
CachedServers ServerStorageService::decode(const QByteArray& bytes) {
    const ordered_json root = ordered_json::parse(bytes.begin(), bytes.end());
    if (!root.is_object())
        throw std::runtime_error(std::string("the cache holds ") + typeName(root.type()) + ", not an object");
    CachedServers out;
    if (const auto ts = text(root, {"timestamp"})) out.savedAt = parseIso8601(*ts);

    if (const ordered_json* list = member(root, "servers"); list && !list->is_null()) {
        if (!list->is_array()) throw JsonTypeError("servers", "a list or null", typeName(list->type()));
        out.servers = readServerList(*list, "servers");
    }

    if (const ordered_json* regions = member(root, "serversByRegion"); regions && !regions->is_null()) {
        if (!regions->is_object())
            throw JsonTypeError("serversByRegion", "an object or null", typeName(regions->type()));
        ServersByRegion map;
        for (auto it = regions->begin(); it != regions->end(); ++it) {
            // A region whose value isn't an array is skipped, but an array with a bad element
            // still throws and fails the whole load.
            if (!it.value().is_array()) continue;
            map.emplace_back(toQString(it.key()), readServerList(it.value(), "serversByRegion." + it.key()));
        }
        out.serversByRegion = std::move(map);
    }
    return out;
}

// Turns whatever decode throws into a printed line, so a damaged cache reads like an empty one.
// The count covers the flat list, not the regions.
CachedServers ServerStorageService::loadFromBytes(const QByteArray& bytes, const PrintFn& print) {
    try {
        CachedServers out = decode(bytes);
        print(QStringLiteral("✓ Loaded %1 servers from local storage").arg(out.servers.size()));
        return out;
    } catch (const std::exception& e) {
        print(QStringLiteral("✗ Failed to load servers: ") + QString::fromUtf8(e.what()));
        return {};
    }
}

CachedServers ServerStorageService::loadServersNow() const {
    const PrintFn out = [this](const QString& line) { print(line); };
    const QString path = filePath();
    if (path.isEmpty()) {
        out(QStringLiteral("✗ Failed to load servers: no application data directory"));
        return {};
    }
    QFile file(path);
    if (!file.exists()) {
        out(QStringLiteral("No saved servers found"));
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        out(QStringLiteral("✗ Failed to load servers: ") + file.errorString());
        return {};
    }
    const QByteArray bytes = file.readAll();
    // readAll returns what it got before an error, so without this check a partial read would go
    // on to be parsed.
    if (file.error() != QFileDevice::NoError) {
        out(QStringLiteral("✗ Failed to load servers: ") + file.errorString());
        return {};
    }
    return loadFromBytes(bytes, out);
}

void ServerStorageService::saveServersNow(const QList<VpnServer>& servers, const ServersByRegion& serversByRegion) {
    auto fail = [this](const QString& why) { print(QStringLiteral("✗ Failed to save servers: ") + why); };
    const QString dir = directory();
    if (dir.isEmpty()) return fail(QStringLiteral("no application data directory"));
    if (!QDir().mkpath(dir)) return fail(QStringLiteral("cannot create directory ") + dir);

    QByteArray bytes;
    try {
        // The time comes from the scheduler's clock. Encoding can throw, for instance when dump
        // meets text that isn't valid UTF-8, and happens before the file is opened.
        bytes = encode(servers, serversByRegion, _scheduler.wallNow());
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }

    // Written beside the old file and renamed over it on commit, so a crash
    // or a full disk mid-write never costs the last good cache.
    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    if (file.write(bytes) != bytes.size()) {
        // The reason is taken before cancelling, so that cancelWriting can't alter it.
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit()) return fail(file.errorString());
    print(QStringLiteral("✓ Saved %1 servers to local storage").arg(servers.size()));
}

// The lists are taken by value so that they live in the coroutine's frame and don't depend on the
// caller's copies. Nothing is awaited: once the body runs, it blocks its thread until the write
// ends.
async::Task<> ServerStorageService::saveServers(QList<VpnServer> servers, ServersByRegion serversByRegion) {
    saveServersNow(servers, serversByRegion);
    co_return;
}

async::Task<CachedServers> ServerStorageService::loadServers() {
    co_return loadServersNow();
}
