// State, counters, debug log and counter polling of the engine.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <thread>

#include "channels/event_channel.h"
#include "tests/sim/vpn_service_fixture.h"

using channels::Value;
using channels::ValueMap;

namespace {
// Checks the engine's own machinery without a full connect: the state stream, the debug log and
// its file, the native log channel, number conversion and the polling of counters. The log tests
// work on real files in a temporary folder, the polling tests on virtual time and queued host
// replies. What the engine remembers about its log file is shared by the whole process, so a test
// that plays a second run must make it forget first. The map built here is a getStats reply, in
// which an absent out value leaves its key out altogether.
Value statsMap(Value in, std::optional<Value> out, Value hs) {
    ValueMap m;
    m[Value("bytesIn")] = std::move(in);
    if (out) m[Value("bytesOut")] = std::move(*out);
    m[Value("latestHandshakeEpochSeconds")] = std::move(hs);
    return Value(std::move(m));
}

// Gives an empty string both for an empty file and for one that cannot be opened.
QString readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}
}  // namespace

using CoreTest = EngineTest;

// Disconnected and error are the two inactive states; disconnecting still counts as active,
// because a tunnel may be up until it ends.
TEST(VpnTypes, ActiveStatesAndTextForm) {
    const std::vector<std::pair<VpnState, bool>> table{{VpnState::disconnected, false}, {VpnState::authPending, true},
                                                       {VpnState::connecting, true},    {VpnState::verifying, true},
                                                       {VpnState::connected, true},     {VpnState::disconnecting, true},
                                                       {VpnState::error, false}};
    for (auto [s, active] : table) EXPECT_EQ(isActive(s), active) << vpnStateName(s).toStdString();
    EXPECT_EQ(toString(VpnState::authPending), QStringLiteral("VpnState.authPending"));
    EXPECT_EQ(vpnStateName(VpnState::connected), QStringLiteral("connected"));

    const auto t0 = std::chrono::system_clock::now();
    // Without a connection time the duration is zero, whatever the current time.
    EXPECT_EQ(VpnStats::zero.duration(t0), 0ms);
    VpnStats s{t0, 5, 6};
    EXPECT_EQ(s.duration(t0 + 90s), 90000ms);
    EXPECT_EQ(s.copyWith(), s);
}

// The late subscriber sees just the second event, so a listener that needs the current state must
// ask for it. The first listener gets connecting twice, because equal states are not merged.
TEST_F(CoreTest, EveryStateChangeIsSentRepeatsIncludedAndNothingIsReplayed) {
    svc->_setState(VpnState::connecting);
    std::vector<VpnState> late;
    auto sub = svc->stateStream().subscribe([&](VpnState s) { late.push_back(s); });
    svc->_setState(VpnState::connecting);
    EXPECT_EQ(states, (std::vector<VpnState>{VpnState::connecting, VpnState::connecting}));
    EXPECT_EQ(late, (std::vector<VpnState>{VpnState::connecting}));
}

TEST_F(CoreTest, LogLineHasTheLocalStampAndGoesToStreamConsoleAndFile) {
    // Built from local time, so the expected stamp 09:05:03 holds in any time zone.
    const QDateTime local(QDate(2026, 3, 1), QTime(9, 5, 3, 250));
    scheduler.setWallNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch())));

    // Static because the message handler must be a plain function pointer: a lambda with captures
    // would not convert, while a static can be used without capturing it.
    static QStringList console;
    console.clear();
    auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { console << m; });
    VpnService withConsole(facilities(), VpnService::Options{logDir.path(), true});
    std::vector<QString> seen;
    auto sub = withConsole.logStream().subscribe([&](const QString& l) { seen.push_back(l); });
    withConsole.log(QStringLiteral("✅ Ready to use"));
    // The previous handler is put back before the checks, so that later Qt messages are no longer
    // collected here.
    qInstallMessageHandler(previous);

    EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("[09:05:03] ✅ Ready to use")}));
    EXPECT_EQ(console, QStringList{QStringLiteral("[KORUvpn] [09:05:03] ✅ Ready to use")});
    // The header carries the fraction of a second, the lines themselves do not.
    EXPECT_EQ(readFile(logDir.filePath("koruvpn_debug.log")),
              QStringLiteral("=== KORUvpn log start 2026-03-01 09:05:03.250 ===\n[09:05:03] ✅ Ready to use\n"));
}

TEST_F(CoreTest, LogFileGetsOneHeaderPerProcessIsAppendedAndOwnerOnly) {
    const QString path = logDir.filePath("koruvpn_debug.log");
    {
        // Leaves a file from an earlier run, readable by others, to show that its content is kept
        // and its mode is tightened.
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier run\n");
    }
    ::chmod(QFile::encodeName(path).constData(), 0644);
    // The microseconds must come through as .123456 in the header. The hour is left out of the
    // checks below because it depends on the local time zone.
    scheduler.setWallNow(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 9h + 5min + 3s + 123456us);
    svc->log(QStringLiteral("one"));
    svc->log(QStringLiteral("two"));

    // A second process: same file, a new header below the old lines.
    VpnService::_forgetLogFileForTesting();
    // Without the call above, this service would share the remembered file and write no second
    // header.
    VpnService second(facilities(), VpnService::Options{logDir.path(), false});
    second.log(QStringLiteral("three"));

    const QStringList fileLines = readFile(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The earlier line, a header, "one", "two", a second header and "three" make six. The
    // assertion also guards the indexing below.
    ASSERT_EQ(fileLines.size(), 6);
    EXPECT_EQ(fileLines[0], QStringLiteral("earlier run"));
    EXPECT_TRUE(fileLines[1].startsWith(QStringLiteral("=== KORUvpn log start 2026-03-01 ")));
    EXPECT_TRUE(fileLines[1].endsWith(QStringLiteral(":05:03.123456 ===")));
    EXPECT_TRUE(fileLines[2].endsWith(QStringLiteral("] one")));
    EXPECT_TRUE(fileLines[3].endsWith(QStringLiteral("] two")));
    EXPECT_TRUE(fileLines[4].startsWith(QStringLiteral("=== KORUvpn log start ")));
    EXPECT_TRUE(fileLines[5].endsWith(QStringLiteral("] three")));

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // Mode 0644 became 0600 although the file already existed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The file is bounded: past the limit it becomes the one older file kept,
// at a run's start (its header then heads the new file) as in the middle of
// a run (the new file says the run goes on). A planted ".1" link is
// replaced, never followed.
TEST_F(CoreTest, LogFileIsRotatedAtItsLimitKeepingOneOlderFile) {
    const QString path = logDir.filePath("koruvpn_debug.log");
    const QString older = path + ".1";
    QTemporaryDir other;
    const QString victim = other.filePath("victim");
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("untouched\n");
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write(QByteArray(VpnService::kLogFileLimitBytes - 10, 'e'));
    }
    ASSERT_TRUE(QFile::link(victim, older));

    svc->log(QStringLiteral("first"));
    EXPECT_TRUE(readFile(path).startsWith(QStringLiteral("=== KORUvpn log start ")));
    EXPECT_TRUE(readFile(path).endsWith(QStringLiteral("] first\n")));
    EXPECT_FALSE(QFileInfo(older).isSymLink());
    EXPECT_EQ(QFileInfo(older).size(), VpnService::kLogFileLimitBytes - 10);
    EXPECT_EQ(readFile(victim), QStringLiteral("untouched\n"));

    const QString filler(1000, QLatin1Char('x'));
    const auto sizeNow = [&] { return QFileInfo(path).size(); };
    qint64 largest = 0;
    int rotations = 0;
    for (int i = 0; i < 5000 && rotations < 2; ++i) {
        const qint64 before = sizeNow();
        svc->log(filler);
        if (sizeNow() < before) ++rotations;
        largest = std::max(largest, sizeNow());
    }
    ASSERT_EQ(rotations, 2);
    EXPECT_LE(largest, VpnService::kLogFileLimitBytes);
    EXPECT_TRUE(readFile(path).startsWith(QStringLiteral("=== KORUvpn log continued ")));
    // The older file is the run's previous part: the one with its header is gone.
    EXPECT_TRUE(readFile(older).startsWith(QStringLiteral("=== KORUvpn log continued ")));
    EXPECT_LE(QFileInfo(older).size(), VpnService::kLogFileLimitBytes);
    EXPECT_EQ(QDir(logDir.path()).entryList(QDir::Files).size(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoreTest, LogFileIsNewlyCreatedOwnerOnlyAndAPlantedLinkIsNotFollowed) {
    QTemporaryDir other;
    const QString victim = other.filePath("victim");
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    }
    // The link takes the log's name before the first line is written, so the first opening already
    // meets it.
    ASSERT_TRUE(QFile::link(victim, logDir.filePath("koruvpn_debug.log")));
    std::vector<QString> seen;
    svc->log(QStringLiteral("secretless line"));
    // The link's target stays empty: the line is dropped from the file rather than written through
    // the link.
    EXPECT_EQ(readFile(victim), QString());
    EXPECT_EQ(lines.size(), 1u);  // the stream still gets it

    QTemporaryDir fresh;
    // A service in a new folder must not go on with what was remembered about the refused file.
    VpnService::_forgetLogFileForTesting();
    VpnService third(facilities(), VpnService::Options{fresh.path(), false});
    third.log(QStringLiteral("x"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(fresh.filePath("koruvpn_debug.log")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The checked file stays open between lines: a name that no longer leads to
// it is checked again, so neither a removal nor a planted replacement gets
// lines written past it.
TEST_F(CoreTest, LogFileRemovedOrReplacedMeanwhileIsCheckedAgain) {
    const QString path = logDir.filePath("koruvpn_debug.log");
    svc->log(QStringLiteral("one"));

    // Removed: the next line makes it again (no second header in one run).
    ASSERT_TRUE(QFile::remove(path));
    svc->log(QStringLiteral("two"));
    // Everything after the first "]" is " two" and a newline, so "one" went with the removed file
    // and was not written again.
    EXPECT_EQ(readFile(path).section(QLatin1Char(']'), 1), QStringLiteral(" two\n"));

    // Replaced by a link to another file: that file gets nothing.
    QTemporaryDir other;
    const QString victim = other.filePath("victim");
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::remove(path));
    // The engine may still hold the earlier file open, so it must notice that the name now leads
    // elsewhere.
    ASSERT_TRUE(QFile::link(victim, path));
    svc->log(QStringLiteral("three"));
    EXPECT_EQ(readFile(victim), QString());

    // Replaced by a file of our own again: lines go there.
    ASSERT_TRUE(QFile::remove(path));
    {
        // Made by the test itself, so it is a plain file of the same user, which the engine
        // accepts and appends to.
        QFile again(path);
        ASSERT_TRUE(again.open(QIODevice::WriteOnly));
        again.write("fresh\n");
    }
    svc->log(QStringLiteral("four"));
    // The stamped line follows "fresh" directly: a file swapped in during the same run gets no new
    // header.
    EXPECT_TRUE(readFile(path).startsWith(QStringLiteral("fresh\n[")));
    EXPECT_TRUE(readFile(path).endsWith(QStringLiteral("] four\n")));
    // "three" is among them although no file received it.
    EXPECT_EQ(lines.size(), 4u);  // the stream gets every line
}

// Opening a FIFO for writing normally waits for a reader, which would freeze the application at
// its first log line.
TEST_F(CoreTest, LogFilePlantedAsAFifoNeitherBlocksNorGetsTheLines) {
    const QByteArray fifo = QFile::encodeName(logDir.filePath("koruvpn_debug.log"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0666), 0);
    // Without a reader an opening that waits would never return: the line is
    // written on a thread of its own, and a reader released if it hangs.
    std::atomic<bool> returned = false;
    // Until join(), the main thread reads nothing but the atomic flag, so the engine is used by
    // one thread at a time.
    std::thread writer([&] {
        svc->log(QStringLiteral("first line"));
        returned = true;
    });
    // Waits at most 200 × 10 ms = 2 s and stops as soon as the line has been logged.
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken before the reader is opened, since that would release a stuck writer and hide the
    // failure.
    const bool blocked = !returned;
    int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    // Must come before any check that could leave the test: destroying a thread that was not
    // joined ends the process.
    writer.join();
    EXPECT_FALSE(blocked) << "the log blocked on a FIFO without a reader";
    ::close(reader);

    // With a reader the FIFO opens at once, and still nothing goes into it.
    reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    svc->log(QStringLiteral("second line"));
    char buffer[256];
    // 0 means that no writer has the FIFO open, -1 that one has but nothing was written. Both show
    // that no line went in.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    EXPECT_EQ(lines.size(), 2u);  // the stream still gets them
}

TEST_F(CoreTest, NativeLogLinesAreTrimmedTaggedAndOtherEventsIgnored) {
    // Plays the host's end of the log channel. The listen handler keeps the sink, through which
    // the test then sends events.
    channels::EventChannel serving(messenger.hostSide(), VpnService::kLogChannel);
    int listens = 0;
    std::unique_ptr<channels::EventSink> sink;
    serving.setStreamHandler({[&](const Value&, std::unique_ptr<channels::EventSink> s) {
                                  ++listens;
                                  sink = std::move(s);
                                  return std::optional<channels::StreamError>{};
                              },
                              [](const Value&) { return std::optional<channels::StreamError>{}; }});
    svc->startNativeLogListener();
    // The second start must not subscribe again, or each native line would be logged twice.
    svc->startNativeLogListener();
    // Channel messages travel through the scheduler, so the listen call reaches the handler only
    // when it runs.
    scheduler.runUntilIdle();
    ASSERT_TRUE(sink);
    sink->success(Value("  wg: handshake done \n"));
    // An event that is not text, and the error after it, must neither produce a line nor disturb
    // the listener.
    sink->success(Value(std::int64_t{42}));
    sink->error("E", "broken");
    scheduler.runUntilIdle();
    EXPECT_EQ(listens, 1);
    // Native lines carry the tag in place of the time stamp.
    EXPECT_EQ(lines, (std::vector<QString>{QStringLiteral("[NATIVE] wg: handshake done")}));
    EXPECT_TRUE(
        readFile(logDir.filePath("koruvpn_debug.log")).contains(QStringLiteral("\n[NATIVE] wg: handshake done\n")));
}

// Fractions are cut towards zero, so 300.7 gives 300 and -2.9 gives -2. Text must be a number as a
// whole: "12ab" and the empty string give nothing, just like booleans, null and NaN. 5,000,000,000
// does not fit 32 bits and must pass unchanged.
TEST(VpnServiceToInt, AcceptsIntegersNumbersAndDecimalText) {
    const std::vector<std::pair<Value, std::optional<qint64>>> table{
        {Value(std::int32_t{7}), 7}, {Value(std::int64_t{5'000'000'000}), 5'000'000'000},
        {Value(300.7), 300},         {Value(-2.9), -2},
        {Value("1200"), 1200},       {Value("12ab"), std::nullopt},
        {Value(""), std::nullopt},   {Value(true), std::nullopt},
        {Value(), std::nullopt},     {Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
    };
    for (const auto& [v, expected] : table) EXPECT_EQ(VpnService::_toInt(v), expected) << channels::toDebugString(v);
}

TEST_F(CoreTest, StatsReplyWithTextAndFractionalCountersKeepsTheHandshake) {
    svc->_lastHandshakeEpochSeconds = 111;
    // A handshake time of 0 means that none is known, so it must not overwrite the 111 from
    // before. The 999 in the second reply does replace it.
    host.queue("getStats", FakeHost::Answer::with(statsMap(Value("1200"), Value(300.7), Value(std::int64_t{0}))));
    std::vector<VpnStats> sent;
    auto sub = svc->statsStream().subscribe([&](const VpnStats& s) { sent.push_back(s); });
    EXPECT_EQ(finish(svc->_pollNativeStats()), true);
    EXPECT_EQ(svc->stats().bytesIn, 1200);
    EXPECT_EQ(svc->stats().bytesOut, 300);
    EXPECT_EQ(svc->_lastHandshakeEpochSeconds, 111);
    // One usable reply sends one event to the stream.
    ASSERT_EQ(sent.size(), 1u);

    host.queue("getStats", FakeHost::Answer::with(
                               statsMap(Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::int64_t{999}))));
    EXPECT_EQ(finish(svc->_pollNativeStats()), true);
    EXPECT_EQ(svc->_lastHandshakeEpochSeconds, 999);
}

// The replies are used up in this order: a map without bytesOut, a value that is not a map, and a
// host error.
TEST_F(CoreTest, UnusableStatsRepliesAnswerFalseAndKeepTheCounters) {
    svc->_stats = VpnStats{std::nullopt, 10, 20};
    host.queue("getStats",
               FakeHost::Answer::with(statsMap(Value(std::int64_t{1}), std::nullopt, Value(std::int64_t{5}))));
    host.queue("getStats", FakeHost::Answer::with(Value("not a map")));
    host.queue("getStats", FakeHost::Answer::error("E1", "extension gone"));
    EXPECT_EQ(finish(svc->_pollNativeStats()), false);
    EXPECT_EQ(finish(svc->_pollNativeStats()), false);
    EXPECT_EQ(finish(svc->_pollNativeStats()), false);
    EXPECT_EQ(svc->stats(), (VpnStats{std::nullopt, 10, 20}));
    // The first reply did carry a handshake of 5. It is not taken over, because a reply missing a
    // counter is rejected as a whole.
    EXPECT_EQ(svc->_lastHandshakeEpochSeconds, 0);
    // Only the host error is logged; the two malformed replies are passed over silently.
    EXPECT_EQ(messages(), (std::vector<QString>{QStringLiteral(
                              "⚠️ _pollNativeStats failed: PlatformException(E1, extension gone, null)")}));
}

TEST_F(CoreTest, StatsCallThatIsNotAnsweredTimesOutAfterThreeSecondsWithTwoLines) {
    // Set as the standing answer for the method, not queued for one call.
    host.answers["getStats"] = FakeHost::Answer::never();
    EXPECT_EQ(finish(svc->_pollNativeStats()), false);
    // The poll gives up by itself after 3 s, so a host that never replies cannot hold it forever.
    EXPECT_EQ(took, 3s);
    EXPECT_EQ(messages(), (std::vector<QString>{
                              QStringLiteral("⚠️ getStats native call timed out after 3s"),
                              QStringLiteral("⚠️ _pollNativeStats failed: TimeoutException: getStats timeout")}));
}

TEST_F(CoreTest, HandshakeIsFreshUpToEightMinutes) {
    const qint64 now = host.wallSeconds();
    // 480 s is exactly eight minutes and still fresh, 481 s is not. 0 stands for no handshake and
    // is never fresh.
    const std::vector<std::pair<qint64, bool>> table{{0, false}, {now, true}, {now - 480, true}, {now - 481, false}};
    for (auto [hs, fresh] : table) {
        svc->_lastHandshakeEpochSeconds = hs;
        EXPECT_EQ(svc->_isHandshakeFresh(), fresh) << (now - hs);
    }
}

TEST_F(CoreTest, PollersRunWhileConnectedAndSkipDuringHealthChecksAndSwitches) {
    svc->_setState(VpnState::connected);
    svc->_startStatsPolling();
    scheduler.advance(30s);
    // 10-s poller at 10, 20, 30 and the 30-s poller at 30.
    EXPECT_EQ(host.count("getStats"), 4);

    // A running health check pauses both pollers, so the count stays at 4 for another 30 s.
    svc->_isHealthCheckRunning = true;
    scheduler.advance(30s);
    EXPECT_EQ(host.count("getStats"), 4);

    svc->_isHealthCheckRunning = false;
    svc->_isSwitching = true;  // suspends the traffic check only
    scheduler.advance(30s);
    // Only the 10 s poller ran: 4 + 3 = 7.
    EXPECT_EQ(host.count("getStats"), 7);

    svc->_isSwitching = false;
    // The timers go on ticking outside the connected state, but their ticks send nothing.
    svc->_setState(VpnState::connecting);
    scheduler.advance(30s);
    EXPECT_EQ(host.count("getStats"), 7);

    svc->_setState(VpnState::connected);
    svc->_healthTimer = scheduler.periodic(30s, [] {});
    svc->_stopStatsPolling();
    EXPECT_FALSE(svc->_statsTimer.isActive());
    EXPECT_FALSE(svc->_trafficTimer.isActive());
    EXPECT_FALSE(svc->_healthTimer.isActive());
    scheduler.advance(60s);
    EXPECT_EQ(host.count("getStats"), 7);
}
