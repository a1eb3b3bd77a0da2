#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace async {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = SteadyClock::duration;

namespace detail {
// Shared between a Timer handle and the scheduler that will run it. The
// scheduler keeps its own reference while the callback runs, so a callback may
// cancel (or destroy) its own handle safely.
struct TimerState {
    std::function<void()> callback;
    bool cancelled = false;
    bool periodic = false;
    std::function<void()> onCancel;  // backend hook, e.g. stopping a QTimer
};
}  // namespace detail

// Owning handle of a one-shot or periodic timer: destroying it cancels the
// timer. detach() lets a one-shot run without keeping the handle.
class [[nodiscard]] Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : _state(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            _state = std::move(other._state);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel();
    void detach() { _state.reset(); }
    bool isActive() const { return _state && !_state->cancelled; }

private:
    std::shared_ptr<detail::TimerState> _state;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;

    virtual TimePoint now() const = 0;
    virtual WallTime wallNow() const = 0;
    virtual Timer singleShot(Duration delay, std::function<void()> callback) = 0;
    virtual Timer periodic(Duration interval, std::function<void()> callback) = 0;
    // Runs the callback soon, never inside the caller.
    virtual void post(std::function<void()> callback) = 0;

    // Wall clock in milliseconds since the epoch, as stored in preferences.
    long long wallMillis() const;
};

}  // namespace async
