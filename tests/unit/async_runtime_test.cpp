/*
 * Drives timers, coroutines and a broadcast stream, then checks what ran and in which order. The
 * scheduler and coroutine tests keep time on a VirtualScheduler, whose clock stands still until
 * advance() moves it, so a minute of sleeping costs almost no real time. The pattern is to start
 * work, advance to a chosen instant and compare locals that the callbacks filled in by reference.
 * Those locals therefore have to outlive the advance() calls. The Broadcast tests need no
 * scheduler, because listeners run inside add() and close().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "async/broadcast.h"
#include "async/task.h"
#include "async/virtual_scheduler.h"

using namespace std::chrono_literals;
using async::Task;
using async::VirtualScheduler;

TEST(VirtualScheduler, FiresInDueOrderThenSchedulingOrder) {
    VirtualScheduler s;
    std::vector<std::string> order;
    auto a = s.singleShot(200ms, [&] { order.push_back("a200"); });
    auto b = s.singleShot(100ms, [&] { order.push_back("b100"); });
    auto c = s.singleShot(100ms, [&] { order.push_back("c100"); });
    s.post([&] { order.push_back("post"); });
    // Stops between the two due times: the posted call runs first although it was queued last,
    // then the two 100 ms timers in the order they were made. The 200 ms one has to wait for the
    // next 50 ms.
    s.advance(150ms);
    EXPECT_EQ(order, (std::vector<std::string>{"post", "b100", "c100"}));
    s.advance(50ms);
    EXPECT_EQ(order.back(), "a200");
    EXPECT_EQ(s.elapsed(), 200ms);
}

TEST(VirtualScheduler, WorkScheduledWhileAdvancingRunsInTheSameWindow) {
    VirtualScheduler s;
    std::vector<std::chrono::milliseconds> at;
    async::Timer inner;
    auto outer = s.singleShot(100ms, [&] {
        at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.elapsed()));
        // The handle is stored outside the callback because a local one would be destroyed on
        // return and cancel the timer. It falls due at 100 + 50 = 150 ms, still inside the 1 s
        // window being advanced.
        inner = s.singleShot(50ms, [&] { at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.elapsed())); });
    });
    s.advance(1s);
    EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{100ms, 150ms}));
}

TEST(VirtualScheduler, PeriodicTimerAndCancelFromInsideItsCallback) {
    VirtualScheduler s;
    int ticks = 0;
    // Declared before it is assigned so that the callback can capture it and cancel its own timer.
    // Ticks come at 1, 2 and 3 s, and the rest of the 10 s window stays quiet.
    async::Timer t;
    t = s.periodic(1s, [&] {
        if (++ticks == 3) t.cancel();
    });
    s.advance(10s);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(t.isActive());
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(VirtualScheduler, DestroyedHandleCancelsAndDetachRuns) {
    VirtualScheduler s;
    // The different weights tell the timers apart: 10 means only the detached one ran, 11 would
    // mean both did.
    int fired = 0;
    { auto t = s.singleShot(1s, [&] { ++fired; }); }
    s.singleShot(1s, [&] { fired += 10; }).detach();
    s.advance(2s);
    EXPECT_EQ(fired, 10);
}

TEST(VirtualScheduler, WallClockFollowsVirtualTime) {
    VirtualScheduler s;
    const auto w = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19};
    s.setWallNow(w);
    s.advance(90s);
    EXPECT_EQ(s.wallNow(), w + 90s);
    EXPECT_EQ(s.wallMillis(), std::chrono::duration_cast<std::chrono::milliseconds>((w + 90s).time_since_epoch()).count());
}

namespace {
Task<int> slowValue(async::Scheduler& s, std::chrono::milliseconds d, int v, bool* finished = nullptr) {
    // The flag is set after the sleep, so a caller that has given up on the value can still see
    // that the work ran to its end.
    co_await async::sleep(s, d);
    if (finished) *finished = true;
    co_return v;
}
Task<int> slowThrow(async::Scheduler& s, std::chrono::milliseconds d) {
    // Suspending first makes the exception surface from a resumed coroutine, at virtual time d,
    // and not from the initial call.
    co_await async::sleep(s, d);
    throw async::Exception("late failure");
}
}  // namespace

TEST(AsyncRuntime, SleepResumesAtTheExactVirtualInstant) {
    VirtualScheduler s;
    bool done = false;
    // Captures live in the lambda object, not in the coroutine frame, so this form relies on run()
    // keeping the lambda alive until the last resume.
    auto t = async::run([&]() -> Task<> {
        co_await async::sleep(s, 2500ms);
        done = true;
    });
    s.advance(2499ms);
    EXPECT_FALSE(done);
    s.advance(1ms);
    EXPECT_TRUE(done);
}

TEST(AsyncRuntime, WithTimeoutAnswersTheResultBeforeTheLimit) {
    VirtualScheduler s;
    // The outer optional tells whether the await returned at all; the inner one is withTimeout's
    // answer, empty when the limit came first.
    std::optional<std::optional<int>> got;
    auto t = async::run([&]() -> Task<> { got = co_await async::withTimeout(s, slowValue(s, 100ms, 7), 1s); });
    s.advance(100ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::optional<int>(7));
    EXPECT_EQ(s.pendingCount(), 0u);  // the limit's timer is gone
}

TEST(AsyncRuntime, WithTimeoutAtTheLimitLeavesTheOperationRunning) {
    VirtualScheduler s;
    std::optional<std::optional<int>> got;
    bool finished = false;
    auto t = async::run([&]() -> Task<> { got = co_await async::withTimeout(s, slowValue(s, 5s, 7, &finished), 1s); });
    s.advance(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(finished);
    // The clock stands at 1 s here, so 4 s more reaches the sleep's end at 5 s.
    s.advance(4s);
    EXPECT_TRUE(finished);  // it went on; its result is dropped
}

TEST(AsyncRuntime, WithTimeoutPropagatesEarlyErrorsAndDropsLateOnes) {
    VirtualScheduler s;
    std::string early;
    auto t1 = async::run([&]() -> Task<> {
        try {
            co_await async::withTimeout(s, slowThrow(s, 10ms), 1s);
        } catch (const async::Exception& e) {
            early = e.toString();
        }
    });
    s.advance(10ms);
    EXPECT_EQ(early, "Exception: late failure");

    bool returned = false;
    auto t2 = async::run([&]() -> Task<> {
        // Starts at 10 ms, so the limit falls at 1.01 s and the throw at 5.01 s, both within the
        // 10 s advance below.
        auto r = co_await async::withTimeout(s, slowThrow(s, 5s), 1s);
        returned = !r.has_value();
    });
    s.advance(10s);  // the late throw must not escape anywhere
    EXPECT_TRUE(returned);
}

TEST(AsyncRuntime, VoidWithTimeout) {
    VirtualScheduler s;
    std::vector<bool> got;
    // work is captured by value because this parameter is gone by the time the coroutine resumes.
    auto run = [&](std::chrono::milliseconds work) { return async::run([&, work]() -> Task<> {
        // Without a value to return, the answer is a bool: true when the work finished, false at
        // the limit. The entries arrive at 100 ms and 500 ms, hence the order true, false.
        got.push_back(co_await async::withTimeout(
            s, [](async::Scheduler& sch, std::chrono::milliseconds d) -> Task<> { co_await async::sleep(sch, d); }(s, work),
            500ms));
        });
    };
    auto a = run(100ms);
    auto b = run(900ms);
    s.advance(1s);
    EXPECT_EQ(got, (std::vector<bool>{true, false}));
}

TEST(AsyncRuntime, SixtySecondBudgetRunsInVirtualTime) {
    VirtualScheduler s;
    int polls = 0;
    bool over = false;
    const auto realStart = std::chrono::steady_clock::now();
    auto t = async::run([&]() -> Task<> {
        const auto start = s.now();
        // Polls happen at 0, 1, ... 59 s, which makes 60; at 60 s the condition fails and the loop
        // ends.
        while (s.now() - start < 60s) {
            ++polls;
            co_await async::sleep(s, 1s);
        }
        over = true;
    });
    s.advance(61s);
    const auto real = std::chrono::steady_clock::now() - realStart;
    EXPECT_TRUE(over);
    EXPECT_EQ(polls, 60);
    EXPECT_LT(real, 50ms);  // generous: typically a few microseconds
}

TEST(Broadcast, NoReplayAndSafeSubscribeOrCancelDuringEmit) {
    async::Broadcast<int> b;
    b.add(1);  // nobody listens: dropped
    std::vector<std::string> seen;
    async::Broadcast<int>::Subscription second, late;
    auto first = b.subscribe([&](const int& v) {
        seen.push_back("first" + std::to_string(v));
        if (v == 2) {
            // second is cancelled before its turn in the same emit, so no "second2" appears. The
            // listener added next misses the 2 as well and starts with the 3.
            second.cancel();
            late = b.subscribe([&](const int& w) { seen.push_back("late" + std::to_string(w)); });
        }
    });
    second = b.subscribe([&](const int& v) { seen.push_back("second" + std::to_string(v)); });
    b.add(2);
    b.add(3);
    EXPECT_EQ(seen, (std::vector<std::string>{"first2", "first3", "late3"}));
}

TEST(Broadcast, CloseEndsListenersAndLaterSubscribers) {
    async::Broadcast<std::string> b;
    int done = 0;
    auto s1 = b.subscribe([](const std::string&) {}, [&] { ++done; });
    b.close();
    b.add("x");
    // Subscribing to a closed stream runs the done callback within subscribe() itself, and the
    // value added after the close is not replayed.
    auto s2 = b.subscribe([](const std::string&) { FAIL(); }, [&] { ++done; });
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(s1.isActive());
}
