// How often koruvpn-tunneld puts the tunnel's DNS back over another
// program's: the window of rewrites and the back-off after it, at given
// moments.

#include <gtest/gtest.h>

#include "tunneld/resolver_watch.h"

using koruvpn::tunneld::RewriteBudget;
using namespace std::chrono_literals;

namespace {

TEST(TunneldRewriteBudget, AFighterGetsItsRewritesThenABackOffAndASlowWriterNever) {
    const auto t0 = RewriteBudget::Clock::time_point{} + 1000s;
    const struct {
        const char* name;
        std::vector<std::chrono::milliseconds> at;  // moments of the changes
        std::vector<bool> granted;
    } cases[] = {
        {"every 100 ms: five, then the back-off",
         {0ms, 100ms, 200ms, 300ms, 400ms, 500ms, 600ms},
         {true, true, true, true, true, false, false}},
        {"the back-off ends after its 60 s",
         {0ms, 1ms, 2ms, 3ms, 4ms, 5ms, 60004ms, 60005ms},
         {true, true, true, true, true, false, false, true}},
        {"a rewrite leaves the window after 60 s",
         {0ms, 1s, 2s, 3s, 4s, 60s, 61s},
         {true, true, true, true, true, true, true}},
        {"a DHCP renewal every 12 s",
         {0s, 12s, 24s, 36s, 48s, 60s, 72s, 84s},
         {true, true, true, true, true, true, true, true}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RewriteBudget budget;
        std::vector<bool> granted;
        for (const auto at : tc.at) granted.push_back(budget.take(t0 + at));
        EXPECT_EQ(granted, tc.granted);
    }
}

}  // namespace
