/*
 * Turns scheduler time into animation values and drives the callbacks that use them.
 * AnimationClock adds the time since its last run() to a base phase, and FrameTicker wraps a
 * periodic timer.
 */
#include "app/components/animation_clock.h"

#include <chrono>
#include <cmath>

AnimationClock::AnimationClock(async::Scheduler& scheduler, async::Duration period, Mode mode)
    : _scheduler(scheduler), _period(period), _mode(mode) {}

double AnimationClock::_phaseAt(async::TimePoint at) const {
    // Also keeps a zero period from being divided by.
    if (!_running || _period <= async::Duration::zero()) return _basePhase;
    const double elapsed = std::chrono::duration<double>(at - _since).count();
    const double period = std::chrono::duration<double>(_period).count();
    return _basePhase + elapsed / period;
}

double AnimationClock::phase() const {
    return _phaseAt(_scheduler.now());
}

double AnimationClock::value() const {
    const double p = phase();
    if (_mode == Mode::repeat) return p - std::floor(p);
    // Two periods make one round trip: phase 1.25 gives 0.75, and phase 2.25 gives 0.25.
    const double q = std::fmod(p, 2.0);
    return q <= 1.0 ? q : 2.0 - q;
}

void AnimationClock::run() {
    if (_running) return;
    _since = _scheduler.now();
    _running = true;
}

void AnimationClock::pause() {
    if (!_running) return;
    _basePhase = _phaseAt(_scheduler.now());
    _running = false;
}

void AnimationClock::reset() {
    _running = false;
    _basePhase = 0.0;
}

void AnimationClock::setPeriod(async::Duration period) {
    const bool wasRunning = _running;
    // Banks the phase at the old rate first; otherwise the time already elapsed would be measured
    // with the new period and the value would jump.
    pause();
    _period = period;
    if (wasRunning) run();
}

FrameTicker::FrameTicker(async::Scheduler& scheduler, std::function<void()> onFrame, async::Duration interval)
    : _scheduler(scheduler), _onFrame(std::move(onFrame)), _interval(interval) {}

void FrameTicker::start() {
    if (_timer.isActive()) return;
    _timer = _scheduler.periodic(_interval, [this] { _onFrame(); });
}

void FrameTicker::stop() {
    _timer.cancel();
}

void FrameTicker::setInterval(async::Duration interval) {
    if (interval == _interval) return;
    _interval = interval;
    if (!_timer.isActive()) return;
    // The running timer keeps the interval it was made with, so it has to be replaced.
    stop();
    start();
}
