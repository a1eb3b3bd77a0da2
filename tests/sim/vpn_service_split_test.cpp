// The split-tunnel setting, the address-range list refresh and the pass-through.

#include "tests/sim/vpn_service_fixture.h"

using SplitTest = EngineTest;

namespace {
// 24 * 60 * 60 * 1000: the update time is kept in wall-clock milliseconds.
constexpr qint64 kDay = 86'400'000;
const QString kListPath = QStringLiteral("/static/china_ip_list.txt");

// Reuses the JSON reply factory for a plain text body; the status is 200 unless given.
FakeHttpReply text(const QByteArray& body, int status = 200) { return FakeHttpReply::json(body, status); }
}  // namespace

// Six days is still fresh, while the next test refreshes after eight. The minute of extra time
// goes well past the five-second delay of a background refresh, so an empty request list means
// that none was scheduled.
TEST_F(SplitTest, FreshCacheIsNotRefreshed) {
    prefs.setStringList("china_cidr_list", {"1.0.1.0/24"});
    prefs.setInt("china_cidr_updated_at", scheduler.wallMillis() - 6 * kDay);
    prefs.setBool("split_tunnel_enabled", false);
    ASSERT_TRUE(finish(svc->initSplitTunnel()));
    scheduler.advance(1min);
    EXPECT_TRUE(http.sent.empty());
    EXPECT_EQ(messages(), (std::vector<QString>{"📋 Split tunnel: enabled=false, cidrCount=1"}));
    EXPECT_FALSE(svc->_splitTunnelEnabled);
}

TEST_F(SplitTest, EmptyOrOldCacheIsRefreshedFiveSecondsLaterOrAwaited) {
    // The time stamp is current but no list is stored: an empty list has to trigger the refresh
    // whatever its age.
    prefs.setInt("china_cidr_updated_at", scheduler.wallMillis());
    http.queue(kListPath, text("1.0.1.0/24\n"));
    ASSERT_TRUE(finish(svc->initSplitTunnel()));
    // Without the waiting flag the call only schedules the refresh, so start-up is not held up by
    // the network.
    EXPECT_EQ(took, 0s);
    // One millisecond short of the five seconds; the further second covers both the start of the
    // request and its reply.
    scheduler.advance(4999ms);
    EXPECT_TRUE(http.sent.empty());
    scheduler.advance(1s);
    ASSERT_EQ(http.sent.size(), 1u);
    EXPECT_EQ(http.sent[0].request.url.toString(), QStringLiteral("https://127.0.0.1:18443/static/china_ip_list.txt"));
    EXPECT_EQ(svc->_chinaCidrList, QStringList{"1.0.1.0/24"});

    // Eight days later, with waiting.
    scheduler.advance(std::chrono::hours(24 * 8));
    lines.clear();
    http.queue(kListPath, text("2.0.0.0/8\n"));
    ASSERT_TRUE(finish(svc->initSplitTunnel(true)));
    // The first count is the cached list, the last one the new list. No split_tunnel_enabled value
    // is stored in this test, so enabled=true is the default.
    EXPECT_EQ(messages(), (std::vector<QString>{"📋 Split tunnel: enabled=true, cidrCount=1",
                                                "📋 China CIDR refresh needed — waiting for completion before splash end",
                                                "🔄 Refreshing China CIDR list from server...",
                                                "✅ China CIDR list refreshed: 1 CIDRs"}));
    EXPECT_EQ(*prefs.getStringList("china_cidr_list"), QStringList{"2.0.0.0/8"});
    EXPECT_EQ(*prefs.getInt("china_cidr_updated_at"), scheduler.wallMillis());
}

// One line of the body survives. Comments and blank lines go, spaces around an entry are trimmed,
// an address without a prefix length is dropped, and so is a range behind a #, although it
// contains a slash.
TEST_F(SplitTest, RefreshKeepsOnlyCidrLines) {
    http.queue(kListPath, text("# list of blocks\n\n   1.0.1.0/24  \n10.0.0.1\n#9.9.9.0/24\n"));
    ASSERT_TRUE(finish(svc->_refreshChinaCidrList()));
    EXPECT_EQ(svc->_chinaCidrList, QStringList{"1.0.1.0/24"});
    EXPECT_TRUE(logged("✅ China CIDR list refreshed: 1 CIDRs"));
    EXPECT_EQ(http.clientsClosed, http.clientsCreated);
}

TEST_F(SplitTest, FailedRefreshKeepsTheCachedList) {
    struct Case {
        FakeHttpReply reply;
        QString line;
    };
    FakeHttpReply hang;
    hang.hang = true;
    // A 200 reply without a single usable range counts as a failure, so that it cannot replace a
    // good list with an empty one. A 404 and a connection error have their own wording.
    const std::vector<Case> table{
        {text("# only\n# comments\n"), "⚠️ Failed to refresh China CIDR list: status=200"},
        {text("", 200), "⚠️ Failed to refresh China CIDR list: status=200"},
        {text("nope", 404), "📋 China CIDR list not available on server (404) — using cached/default"},
        {text("oops", 503), "⚠️ Failed to refresh China CIDR list: status=503"},
        {FakeHttpReply::connectionReset(), "📋 China CIDR list refresh skipped: SocketException: Connection reset by peer"},
    };
    // Set on the engine and not in the preferences, so the check at the end can tell that no
    // failed refresh wrote to storage.
    svc->_chinaCidrList = {"1.0.1.0/24"};
    svc->_chinaCidrUpdatedAt = 42;
    for (const auto& c : table) {
        lines.clear();
        http.queue(kListPath, c.reply);
        ASSERT_TRUE(finish(svc->_refreshChinaCidrList()));
        EXPECT_EQ(messages().back(), c.line);
    }
    lines.clear();
    // Kept out of the table because it also checks the duration: nothing ever answers, so the
    // refresh has to end by its own 15 s limit.
    http.queue(kListPath, hang);
    ASSERT_TRUE(finish(svc->_refreshChinaCidrList()));
    EXPECT_EQ(took, 15s);
    EXPECT_TRUE(messages().back().startsWith("📋 China CIDR list refresh skipped: TimeoutException"));
    EXPECT_EQ(svc->_chinaCidrList, QStringList{"1.0.1.0/24"});
    EXPECT_EQ(svc->_chinaCidrUpdatedAt, 42);
    EXPECT_FALSE(prefs.contains("china_cidr_list"));
    // The client has to be closed on the failure paths too, the timeout included.
    EXPECT_EQ(http.clientsClosed, http.clientsCreated);
}

// The routes come back unchanged in both modes and only the log line differs. The first call
// relies on split tunnelling being on in a new engine.
TEST_F(SplitTest, PassThroughLogsTheModeAndReturnsTheRoutes) {
    const QStringList routes{"0.0.0.0/0", "::/0"};
    EXPECT_EQ(svc->_applySplitTunnel(routes), routes);
    svc->_splitTunnelEnabled = false;
    EXPECT_EQ(svc->_applySplitTunnel(routes), routes);
    EXPECT_EQ(messages(), (std::vector<QString>{"📋 Split tunnel mode (2 CIDRs)", "📋 Full tunnel mode (0.0.0.0/0, ::/0)"}));
}
