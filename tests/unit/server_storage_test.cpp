/*
 * Exercises ServerStorageService against a real temporary directory: what it writes, what it reads
 * back and what it logs. The fixture supplies a virtual clock, so the timestamp is known to the
 * microsecond, and collects the log lines, which are the only sign of a failure because a failed
 * load merely returns an empty CachedServers. Some tests save and then load, others put file text
 * in place by hand and load that. The process runs in a fixed time zone, which must be set before
 * a time is converted.
 */
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <sys/resource.h>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "app/services/server_storage_service.h"
#include "async/virtual_scheduler.h"

namespace {

using nlohmann::json;

// Nine hours ahead of UTC, no daylight-saving time: the saved time is local.
const bool kZoneSet = [] {
    // POSIX zone strings count westward, so "KST-9" lies east of UTC. tzset() makes the C library
    // take up the new value, and the initializer runs before main(), so before any test.
    setenv("TZ", "KST-9", 1);
    tzset();
    return true;
}();

// googletest builds a new fixture for each test, so directory, clock and log lines are not shared
// between tests. The directory is deleted with the fixture.
class ServerStorage : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes googletest skip the test body, so no test runs without
        // a directory.
        ASSERT_TRUE(dir.isValid());
        // 2030-01-31 00:15:02.123456 UTC
        scheduler.setWallNow(async::WallTime(std::chrono::microseconds(1896048902123456LL)));
    }

    // The log callback captures this, so the service must not outlive the fixture. A test may call
    // make() several times: the services then share nothing but the directory and the list of
    // lines.
    ServerStorageService make(const QString& where) {
        return ServerStorageService(scheduler, where, [this](const QString& line) { lines << line; });
    }
    QString path() const { return dir.path() + "/vpn_servers.json"; }
    // Opening with WriteOnly truncates, so a table test can call this once per case. The ASSERT
    // leaves only this helper; the calling test goes on with the failure recorded.
    void writeFile(const QByteArray& bytes) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // As text, so that a mismatch prints readably.
    std::string readFile() const {
        // A missing file and an empty one both give an empty string, so a test that relies on
        // content has to check for that first.
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

    QTemporaryDir dir;
    async::VirtualScheduler scheduler;
    QStringList lines;
};

// Builds a server with more data than the file keeps. City, IPv6 address and the three counters
// are set so that a test can see them vanish on reading; the defaults 0 and 9999 are the values a
// loaded server has. The ports text "443 80" becomes the list 51820, 443, 80, with the server's
// own port in front.
VpnServer server(const char* id, const char* region, int users = 0, int rank = 9999) {
    VpnServer s = VpnServer::fromJson(json{{"id", id},
                                           {"ipv4", "192.0.2.1"},
                                           {"port", 51820},
                                           {"region", region},
                                           {"city", "Seoul"},
                                           {"ipv6", "2001:db8::1"},
                                           {"ports", "443 80"},
                                           {"latency", 21}});
    s.userCount = users;
    s.bestRank = rank;
    s.deviceCount = 4;
    return s;
}

TEST_F(ServerStorage, SavesTheFileFormAndReadsBackTheStoredSubset) {
    ServerStorageService storage = make(dir.path());
    // The second server is marked unhealthy with a ping of 80, so a reader that ignored the stored
    // values and used defaults would be noticed.
    const QList<VpnServer> servers{server("kr-1", "KR", 120, 3), server("jp-1", "JP").copyWith(false, 80)};
    // Deliberately not in alphabetical order: the file keeps the map's order.
    const ServersByRegion byRegion{{"Korea", {servers[0]}}, {"Japan", {servers[1]}}};
    // waitFor() blocks until the coroutine has finished, so the file is complete when it is read
    // below.
    QCoro::waitFor(storage.saveServers(servers, byRegion));

    const std::string kr = R"({"id":"kr-1","flag":"🇰🇷","host":"192.0.2.1","port":51820,"pingMs":21,"region":"KR",)"
                           R"("fallbackPorts":[51820,443,80],"isHealthy":true})";
    const std::string jp = R"({"id":"jp-1","flag":"🇯🇵","host":"192.0.2.1","port":51820,"pingMs":80,"region":"JP",)"
                           R"("fallbackPorts":[51820,443,80],"isHealthy":false})";
    // Compared byte for byte, which also fixes the key order. 00:15 UTC appears as 09:15 because
    // the text is local time, written without a zone.
    EXPECT_EQ(readFile(), std::string(R"({"timestamp":"2030-01-31T09:15:02.123456","servers":[)") + kr + "," + jp +
                              R"(],"serversByRegion":{"Korea":[)" + kr + R"(],"Japan":[)" + jp + "]}}");

    const CachedServers cached = QCoro::waitFor(storage.loadServers());
    ASSERT_EQ(cached.servers.size(), 2);
    const VpnServer& back = cached.servers[0];
    EXPECT_EQ(back.id, "kr-1");
    EXPECT_EQ(back.host, "192.0.2.1");
    EXPECT_EQ(back.pingMs, 21);
    EXPECT_EQ(back.fallbackPorts, QList<int>({51820, 443, 80}));
    EXPECT_EQ(back.region, "KR");
    EXPECT_EQ(back.country, "KR");  // the region stands in for the unstored country
    EXPECT_EQ(back.city, std::nullopt);
    EXPECT_EQ(back.ipv6, std::nullopt);
    EXPECT_EQ(back.userCount, 0);
    EXPECT_EQ(back.bestRank, 9999);
    EXPECT_EQ(back.deviceCount, 0);
    EXPECT_FALSE(cached.servers[1].isHealthy);
    EXPECT_EQ(cached.servers[1].pingMs, 80);

    // The map is optional and is dereferenced below, so its absence has to end the test here.
    ASSERT_TRUE(cached.serversByRegion);
    ASSERT_EQ(cached.serversByRegion->size(), 2u);
    EXPECT_EQ(cached.serversByRegion->at(0).first, "Korea");
    EXPECT_EQ(cached.serversByRegion->at(1).first, "Japan");
    EXPECT_EQ(cached.serversByRegion->at(1).second.front().id, "jp-1");

    ASSERT_TRUE(cached.savedAt);
    // The zoneless text is read as local time again and gives the same instant. Of the fraction
    // .123456 only 123 ms remain, since QDateTime holds milliseconds.
    EXPECT_EQ(cached.savedAt->toMSecsSinceEpoch(), 1896048902123LL);
    EXPECT_EQ(lines, QStringList({"✓ Saved 2 servers to local storage", "✓ Loaded 2 servers from local storage"}));
}

TEST_F(ServerStorage, StoredFlagIsNotReadButRecomputed) {
    // The stored flag contradicts the region on purpose. The lower-case "hk" also shows that case
    // does not matter when the flag is derived.
    writeFile(R"({"servers":[{"id":"x","flag":"🇫🇷","region":"hk"}]})");
    const CachedServers cached = make(dir.path()).loadServersNow();
    ASSERT_EQ(cached.servers.size(), 1);
    EXPECT_EQ(cached.servers[0].flag, "🇭🇰");
}

TEST_F(ServerStorage, EmptyCatalogueIsSavedAsEmptyLists) {
    ServerStorageService storage = make(dir.path());
    storage.saveServersNow({}, {});
    EXPECT_EQ(readFile(), R"({"timestamp":"2030-01-31T09:15:02.123456","servers":[],"serversByRegion":{}})");
    EXPECT_EQ(lines, QStringList({"✓ Saved 0 servers to local storage"}));
}

TEST_F(ServerStorage, MissingFileIsNothingCached) {
    const CachedServers cached = make(dir.path()).loadServersNow();
    EXPECT_TRUE(cached.servers.isEmpty());
    // No map differs from an empty map: here the optional itself has no value, and the log line is
    // the plain one, not a failure.
    EXPECT_FALSE(cached.serversByRegion);
    EXPECT_FALSE(cached.savedAt);
    EXPECT_EQ(lines, QStringList({"No saved servers found"}));
}

// Files the loader accepts, and what it answers.
TEST_F(ServerStorage, LenientForms) {
    // Absent or null lists count as empty, and an unreadable time text only loses the time. Within
    // the map, a region whose value is no list is dropped, while Europe with an empty list stays.
    struct Case {
        const char* name;
        const char* file;
        int servers;
        std::optional<QStringList> regions;  // names in order, none for no map
        bool hasTime;
    } cases[] = {
        {"null_servers_no_map", R"({"timestamp":"2030-01-31T09:15:02.123456","servers":null})", 0, std::nullopt, true},
        {"empty_object", "{}", 0, std::nullopt, false},
        {"non_list_region_skipped",
         R"({"servers":[{"id":"a"}],"serversByRegion":{"Korea":[{"id":"a"}],"Japan":"none","Europe":[]}})", 1,
         QStringList({"Korea", "Europe"}), false},
        {"null_map", R"({"servers":[],"serversByRegion":null})", 0, std::nullopt, false},
        {"unparsable_time", R"({"timestamp":"yesterday","servers":[{"id":"a"}]})", 1, std::nullopt, false},
        {"time_with_zone", R"({"timestamp":"2030-01-31T00:00:00Z"})", 0, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // All cases run in one fixture, so the lines of the previous case must go before the exact
        // comparison below.
        lines.clear();
        writeFile(c.file);
        const CachedServers cached = make(dir.path()).loadServersNow();
        EXPECT_EQ(cached.servers.size(), c.servers) << c.name;
        EXPECT_EQ(cached.savedAt.has_value(), c.hasTime) << c.name;
        if (c.regions) {
            ASSERT_TRUE(cached.serversByRegion) << c.name;
            QStringList names;
            for (const auto& [name, list] : *cached.serversByRegion) names << name;
            EXPECT_EQ(names, *c.regions) << c.name;
        } else {
            EXPECT_FALSE(cached.serversByRegion) << c.name;
        }
        EXPECT_EQ(lines, QStringList({QStringLiteral("✓ Loaded %1 servers from local storage").arg(c.servers)}))
            << c.name;
    }
}

// Files the loader rejects as a whole: nothing cached and one failure line.
TEST_F(ServerStorage, RejectedFormsAnswerNothingCached) {
    // One bad entry anywhere discards the whole file, including the good entries before it. The
    // timestamp shows the limit of leniency: an unparsable text is accepted without a time, a
    // number is rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"not_json", "{\"servers\":[{\"id\":\"a\"}"},
        {"empty_file", ""},
        {"not_an_object", R"([{"id":"a"}])"},
        {"servers_not_a_list", R"({"servers":{"id":"a"}})"},
        {"server_not_an_object", R"({"servers":[{"id":"a"},"b"]})"},
        {"one_bad_entry_spoils_all", R"({"servers":[{"id":"a"},{"id":"b","region":5}]})"},
        {"map_not_an_object", R"({"servers":[{"id":"a"}],"serversByRegion":[]})"},
        {"region_entry_not_an_object", R"({"servers":[{"id":"a"}],"serversByRegion":{"Korea":[1]}})"},
        {"bad_entry_in_region", R"({"servers":[],"serversByRegion":{"Korea":[{"isHealthy":"yes"}]}})"},
        {"timestamp_not_text", R"({"timestamp":1896048902,"servers":[{"id":"a"}]})"},
        {"invalid_utf8", "{\"servers\":[{\"id\":\"\xff\xfe\"}]}"},
    };
    for (const auto& [name, file] : cases) {
        lines.clear();
        writeFile(file);
        const CachedServers cached = make(dir.path()).loadServersNow();
        EXPECT_TRUE(cached.servers.isEmpty()) << name;
        EXPECT_FALSE(cached.serversByRegion) << name;
        EXPECT_FALSE(cached.savedAt) << name;
        // Must be an ASSERT, because lines[0] is read next and would be out of range on an empty
        // list.
        ASSERT_EQ(lines.size(), 1) << name;
        EXPECT_TRUE(lines[0].startsWith("✗ Failed to load servers: ")) << name << ": " << lines[0].toStdString();
    }
}

TEST_F(ServerStorage, UnreadableFileIsNothingCached) {
    // A directory under the file's name makes the open fail even for root, which a permission bit
    // would not.
    ASSERT_TRUE(QDir(dir.path()).mkdir("vpn_servers.json"));  // exists, but cannot be read as a file
    const CachedServers cached = make(dir.path()).loadServersNow();
    EXPECT_TRUE(cached.servers.isEmpty());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("✗ Failed to load servers: ")) << lines[0].toStdString();
}

TEST_F(ServerStorage, CreatesItsDirectoryAndReportsOneItCannotCreate) {
    // Two missing levels, so creating only the last one would not be enough.
    const QString nested = dir.path() + "/a/b";
    make(nested).saveServersNow({server("kr-1", "KR")}, {});
    EXPECT_TRUE(QFile::exists(nested + "/vpn_servers.json"));

    writeFile("{}");  // a file where the directory should be
    lines.clear();
    // The path runs through a regular file, so the directory cannot be made. The save reports this
    // in a log line and does not throw.
    make(path() + "/sub").saveServersNow({server("kr-1", "KR")}, {});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("✗ Failed to save servers: ")) << lines[0].toStdString();
}

// A save that runs out of space part-way must not cost the cache already on
// disk: the new content goes to a temporary file that replaces the old one
// only once it is complete.
TEST_F(ServerStorage, FailedSaveKeepsThePreviousCache) {
    ServerStorageService storage = make(dir.path());
    storage.saveServersNow({server("kr-1", "KR")}, {{"Korea", {server("kr-1", "KR")}}});
    const std::string before = readFile();
    ASSERT_FALSE(before.empty());

    QList<VpnServer> many;
    for (int i = 0; i < 2000; ++i) many << server("jp-many", "JP");
    // Makes sure that the new content is more than four times the limit set below; otherwise the
    // save could succeed and the test would prove nothing.
    ASSERT_GT(ServerStorageService::encode(many, {}, scheduler.wallNow()).size(), 64 * 1024);

    // Files may grow to 16 KiB: the disk is "full" long before the new
    // catalogue is written. Works for root, unlike permission tricks.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write fails with an error instead, which is what the service has to handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    lines.clear();
    storage.saveServersNow(many, {});
    // The limit holds for the whole process, so it is lifted right after the save and before the
    // checks: an ASSERT that returned earlier would leave later tests with it.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("✗ Failed to save servers: ")) << lines[0].toStdString();
    EXPECT_EQ(readFile(), before);
    // Hidden files are listed too, so that a temporary file left behind would show up even under a
    // dotted name.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"vpn_servers.json"}));

    lines.clear();
    const CachedServers cached = storage.loadServersNow();
    ASSERT_EQ(cached.servers.size(), 1);
    EXPECT_EQ(cached.servers[0].id, "kr-1");
}

TEST_F(ServerStorage, LaterSaveReplacesEarlier) {
    ServerStorageService storage = make(dir.path());
    storage.saveServersNow({server("kr-1", "KR"), server("kr-2", "KR")}, {});
    storage.saveServersNow({server("jp-1", "JP")}, {});
    const CachedServers cached = storage.loadServersNow();
    // Two servers were saved first and one afterwards: a single entry proves replacement, not
    // merging.
    ASSERT_EQ(cached.servers.size(), 1);
    EXPECT_EQ(cached.servers[0].id, "jp-1");
}

TEST(ServerStorageLocation, DefaultsToTheApplicationDataDirectory) {
    async::VirtualScheduler scheduler;
    const ServerStorageService storage(scheduler);
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Qt returns an empty path when it cannot determine the location, and the comparison below
    // would then be against a file in the root directory.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(storage.filePath(), expected + "/vpn_servers.json");
}

}  // namespace
