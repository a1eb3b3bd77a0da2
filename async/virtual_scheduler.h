#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "async/scheduler.h"

namespace async {

// Virtual time for tests: nothing happens until the test advances the clock.
// Timers fire in due-time order, equal times in the order they were scheduled;
// work scheduled while advancing runs within the same window when it is due.
class VirtualScheduler final : public Scheduler {
public:
    VirtualScheduler();
    ~VirtualScheduler() override;

    TimePoint now() const override { return _now; }
    WallTime wallNow() const override { return _wall + (_now - _start); }
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;
    void post(std::function<void()> callback) override;

    // Sets the wall clock that corresponds to the current virtual instant.
    void setWallNow(WallTime wall);

    // Moves time forward by d, running every timer that falls due on the way.
    void advance(Duration d);
    // Runs everything due at the current instant (posted work included).
    void runUntilIdle();
    // Advances in steps of `step` until pred() holds or `limit` has passed;
    // answers whether pred() held.
    bool advanceUntil(const std::function<bool()>& pred, Duration limit,
                      Duration step = std::chrono::milliseconds(10));

    // Time elapsed since the scheduler was made.
    Duration elapsed() const { return _now - _start; }
    // Scheduled, not cancelled timers (periodic ones included).
    std::size_t pendingCount() const;
    // When the next of them falls due; none when nothing is scheduled.
    std::optional<TimePoint> nextDue() const;

private:
    struct Entry {
        std::shared_ptr<detail::TimerState> state;
        Duration interval{};
    };
    using Key = std::pair<TimePoint, std::uint64_t>;

    Timer schedule(TimePoint due, Duration interval, bool periodic, std::function<void()> callback);
    void runDue(TimePoint limit);

    TimePoint _start;
    TimePoint _now;
    WallTime _wall;
    std::uint64_t _seq = 0;
    std::map<Key, Entry> _queue;
};

}  // namespace async
