#pragma once

#include <functional>

#include "async/scheduler.h"

// The value of a repeating animation, read from the scheduler's clock so that
// virtual time drives it in tests. Paused, it keeps its value; resumed, it
// goes on from there, so a hidden widget costs nothing and does not jump.
class AnimationClock {
public:
    enum class Mode {
        repeat,   // 0 → 1, then again from 0
        reverse,  // 0 → 1 → 0, one period each way
    };

    AnimationClock(async::Scheduler& scheduler, async::Duration period, Mode mode);

    // Current value in [0, 1].
    double value() const;
    // Periods run through since the start, fractional, never decreasing.
    double phase() const;

    void run();
    void pause();
    // Back to 0 and paused.
    void reset();
    bool isRunning() const { return _running; }

    async::Duration period() const { return _period; }
    // Keeps the current value; the rest runs at the new rate.
    void setPeriod(async::Duration period);

private:
    double _phaseAt(async::TimePoint at) const;

    async::Scheduler& _scheduler;
    async::Duration _period;
    Mode _mode;
    double _basePhase = 0.0;
    async::TimePoint _since{};
    bool _running = false;
};

// Calls onFrame at the animation frame rate while started. Nothing is
// scheduled while stopped, which is what keeps a hidden window idle.
class FrameTicker {
public:
    // 25 frames a second: the ambient animations move slowly, and each frame
    // of a widget repaint has a fixed cost in the toolkit that a higher rate
    // would multiply beyond the CPU budget.
    static constexpr async::Duration kFrameInterval = std::chrono::milliseconds(40);

    FrameTicker(async::Scheduler& scheduler, std::function<void()> onFrame, async::Duration interval = kFrameInterval);

    void start();
    void stop();
    bool isRunning() const { return _timer.isActive(); }
    // Takes effect at once when running.
    void setInterval(async::Duration interval);
    async::Duration interval() const { return _interval; }

private:
    async::Scheduler& _scheduler;
    std::function<void()> _onFrame;
    async::Duration _interval;
    async::Timer _timer;
};
