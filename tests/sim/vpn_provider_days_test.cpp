// Days connected, on virtual time: the state holder signed in, the engine
// connected to a healthy tunnel, for a week of statistics polls, health
// checks, token renewals and catalogue timer ticks. Whatever runs per hour or
// per day must leave nothing behind: no timer, flow or heap that grows with
// time, and a debug log file that stays bounded.

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <QDir>
#include <QFileInfo>

#include "tests/sim/vpn_provider_fixture.h"

namespace {

class DaysConnected : public ProviderTest {};

struct DayFigures {
    std::size_t timers = 0;
    std::size_t engineFlows = 0;
    std::size_t sessionFlows = 0;
    int statsPolls = 0;
    std::size_t renewals = 0;
};

// Bytes the program holds on the heap (the sanitizer's allocator replaces
// the C library's under AddressSanitizer).
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST_F(DaysConnected, AWeekConnectedLeavesTimersFlowsHeapAndTheLogFileBounded) {
    signIn();
    ASSERT_TRUE(finish(provider->connectVpn(), 5min));
    ASSERT_EQ(provider->vpnState(), VpnState::connected) << dump().toStdString();

    // Lines every day brings: they go to the file; the test keeps none.
    logSub.cancel();
    const auto day = [&] {
        host.calls.clear();
        http.sent.clear();
        for (int h = 0; h < 24; ++h) scheduler.advance(1h);
        DayFigures f;
        f.timers = scheduler.pendingCount();
        f.engineFlows = vpn->intent().runningCount();
        f.sessionFlows = provider->_session.runningCount();
        f.statsPolls = host.count("getStats");
        f.renewals = http.sentTo(QStringLiteral("/api/auth/refresh")).size();
        return f;
    };
    const DayFigures first = day();  // the first day settles what start-up began
    const std::size_t heapAfterFirstDay = heapInUse();
    std::size_t heapLargest = heapAfterFirstDay;
    for (int d = 2; d <= 7; ++d) {
        SCOPED_TRACE(d);
        const DayFigures f = day();
        EXPECT_EQ(f.timers, first.timers);
        EXPECT_EQ(f.engineFlows, first.engineFlows);
        EXPECT_EQ(f.sessionFlows, first.sessionFlows);
        // The same monitoring every day: 8640 counter polls and 2880 traffic
        // polls, and one token renewal.
        EXPECT_NEAR(f.statsPolls, first.statsPolls, 2);
        EXPECT_GE(f.statsPolls, 8640 + 2880);
        EXPECT_EQ(f.renewals, 1u);
        EXPECT_EQ(provider->vpnState(), VpnState::connected);
        heapLargest = std::max(heapLargest, heapInUse());
    }
    const long long growth = static_cast<long long>(heapLargest) - static_cast<long long>(heapAfterFirstDay);
    std::printf("heap in use after day 1: %zu B; largest growth over days 2-7: %lld B\n", heapAfterFirstDay, growth);
    EXPECT_LT(growth, 256 * 1024);

    // Still the same tunnel: no recovery, no reconnect in a week.
    EXPECT_EQ(vpn->_autoReconnectAttempts, 0);
    const QString log = dir.filePath(VpnService::kLogFileName);
    EXPECT_LE(QFileInfo(log).size(), VpnService::kLogFileLimitBytes);
    EXPECT_LE(QFileInfo(log + ".1").size(), VpnService::kLogFileLimitBytes);
}

}  // namespace
