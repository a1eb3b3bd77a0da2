/*
 * Simulates time: nothing runs until a caller moves the clock. Timers and posts become queue
 * entries keyed by due time plus a sequence number, so entries due together run in the order they
 * were scheduled. advance(), runUntilIdle() and advanceUntil() all drain the queue through
 * runDue(), which runs callbacks on the caller's stack.
 */
#include "async/virtual_scheduler.h"

namespace async {

VirtualScheduler::VirtualScheduler()
    // Far from zero so that code subtracting durations from now() never wraps.
    : _start(TimePoint{} + std::chrono::hours(1000)),
      _now(_start),
      _wall(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + std::chrono::hours(9)) {}

VirtualScheduler::~VirtualScheduler() {
    // Break callback -> handle cycles; handles still held elsewhere see "cancelled".
    for (auto& [key, entry] : _queue) entry.state->cancelled = true;
}

// Stores the wall time that matches _start, so that adding the elapsed time gives the requested
// value: five minutes in, setting 10:00 stores 09:55.
void VirtualScheduler::setWallNow(WallTime wall) { _wall = wall - (_now - _start); }

Timer VirtualScheduler::schedule(TimePoint due, Duration interval, bool periodic,
                                 std::function<void()> callback) {
    auto state = std::make_shared<detail::TimerState>();
    state->callback = std::move(callback);
    state->periodic = periodic;
    _queue.emplace(Key{due, _seq++}, Entry{state, interval});
    return Timer(state);
}

Timer VirtualScheduler::singleShot(Duration delay, std::function<void()> callback) {
    if (delay < Duration::zero()) delay = Duration::zero();
    return schedule(_now + delay, {}, false, std::move(callback));
}

Timer VirtualScheduler::periodic(Duration interval, std::function<void()> callback) {
    // A zero interval would be requeued at the same instant, and runDue() would never finish.
    if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
    return schedule(_now + interval, interval, true, std::move(callback));
}

void VirtualScheduler::post(std::function<void()> callback) {
    // Without detach() the temporary handle would cancel the entry at the end of this statement.
    schedule(_now, {}, false, std::move(callback)).detach();
}

void VirtualScheduler::runDue(TimePoint limit) {
    while (!_queue.empty()) {
        auto it = _queue.begin();
        if (it->first.first > limit) break;
        // The clock jumps to the entry's due time before its callback, so timers started there
        // count from that moment. Those due within the limit run in this same loop.
        if (it->first.first > _now) _now = it->first.first;
        Entry entry = std::move(it->second);
        _queue.erase(it);
        if (entry.state->cancelled) continue;
        if (entry.state->periodic) {
            // Requeued before the callback, sharing its state, so a cancel from inside also stops
            // the next round. With a 10 ms interval, advancing 35 ms runs it at 10, 20 and 30 and
            // leaves it queued for 40.
            _queue.emplace(Key{_now + entry.interval, _seq++}, entry);
        } else {
            entry.state->cancelled = true;  // fired: the handle is no longer active
        }
        auto keepAlive = entry.state;
        keepAlive->callback();
    }
}

void VirtualScheduler::advance(Duration d) {
    if (d < Duration::zero()) d = Duration::zero();
    const TimePoint target = _now + d;
    runDue(target);
    _now = target;
}

void VirtualScheduler::runUntilIdle() { runDue(_now); }

// The condition is tested after due work has run, then after each step, including the last. The
// final step is shortened to end on the limit: 25 ms in steps of 10 goes 10, 10, 5. The step must
// be positive, or the clock would stand still.
bool VirtualScheduler::advanceUntil(const std::function<bool()>& pred, Duration limit, Duration step) {
    runUntilIdle();
    const TimePoint end = _now + limit;
    while (!pred()) {
        if (_now >= end) return false;
        advance(std::min(step, end - _now));
    }
    return true;
}

// Cancelled entries stay queued until their due time is reached, so they are skipped here and in
// nextDue(). A periodic timer counts once.
std::size_t VirtualScheduler::pendingCount() const {
    std::size_t n = 0;
    for (const auto& [key, entry] : _queue)
        if (!entry.state->cancelled) ++n;
    return n;
}

std::optional<TimePoint> VirtualScheduler::nextDue() const {
    for (const auto& [key, entry] : _queue)
        if (!entry.state->cancelled) return key.first;
    return std::nullopt;
}

}  // namespace async
