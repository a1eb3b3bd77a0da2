#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/models/vpn_server.h"
#include "async/scheduler.h"
#include "async/task.h"

// What the cache held: the list (empty when nothing usable is cached), the
// region map when the file had one, and the save time when it was readable.
struct CachedServers {
    QList<VpnServer> servers;
    std::optional<ServersByRegion> serversByRegion;
    std::optional<QDateTime> savedAt;
};

// Keeps the last server catalogue on disk so that servers can be shown and
// used at start-up before the service has answered. It never fails towards
// its callers: problems are printed to the console and a load that cannot
// use the file answers as if nothing were cached. Freshness is the caller's
// call, made from the save time.
class ServerStorageService {
public:
    using PrintFn = std::function<void(const QString& line)>;
    static constexpr const char* kFileName = "vpn_servers.json";

    // `directory` empty: the application's own data directory, looked up at
    // each save and load. `print` receives the console lines (qInfo when
    // empty).
    explicit ServerStorageService(async::Scheduler& scheduler, QString directory = {}, PrintFn print = {});

    // The process-wide instance: made by init() at start-up, reached through
    // instance() afterwards. instance() before init() throws std::logic_error.
    static ServerStorageService& init(async::Scheduler& scheduler);
    static ServerStorageService& instance();

    // Writes the catalogue; completes once the file is on disk or the write
    // failed. The new file replaces the old one in a single rename, so a
    // failed or interrupted save leaves the previous cache as it was.
    async::Task<> saveServers(QList<VpnServer> servers, ServersByRegion serversByRegion);
    async::Task<CachedServers> loadServers();

    void saveServersNow(const QList<VpnServer>& servers, const ServersByRegion& serversByRegion);
    CachedServers loadServersNow() const;

    // The file form: compact JSON, "timestamp" (local time, no zone),
    // "servers", "serversByRegion", in this order.
    static QByteArray encode(const QList<VpnServer>& servers, const ServersByRegion& serversByRegion,
                             async::WallTime savedAt);
    // Reads the file form; throws on anything it cannot use (invalid JSON, a
    // member of the wrong type, a server entry VpnServer::fromJson rejects).
    static CachedServers decode(const QByteArray& bytes);
    // decode() as a load answers it: failures print their line and answer
    // "nothing cached".
    static CachedServers loadFromBytes(const QByteArray& bytes, const PrintFn& print);

    // Empty when the data directory cannot be determined.
    QString directory() const;
    QString filePath() const;

private:
    void print(const QString& line) const;

    async::Scheduler& _scheduler;
    QString _directory;
    PrintFn _print;

    static std::unique_ptr<ServerStorageService> _instance;
};
