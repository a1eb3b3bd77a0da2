/*
 * Cancels a timer through its backend hook, at most once, and converts the wall clock to whole
 * milliseconds.
 */
#include "async/scheduler.h"

namespace async {

void Timer::cancel() {
    if (!_state) return;
    // Emptying the handle first makes a repeated cancel, even from inside the hook, do nothing.
    auto state = std::move(_state);
    if (!state->cancelled) {
        state->cancelled = true;
        if (state->onCancel) state->onCancel();
    }
}

long long Scheduler::wallMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
}

}  // namespace async
