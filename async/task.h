#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <QCoroTask>

#include "async/scheduler.h"

namespace async {

template <typename T = void>
using Task = QCoro::Task<T>;

// The error of our own code whose text form is "Exception: " + message; what()
// is the bare message, which screens show after stripping nothing.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string toString() const { return std::string("Exception: ") + what(); }
};

// Runs a coroutine lambda, keeping the closure (and so its captures) alive for
// as long as the coroutine runs. Calling a capturing coroutine lambda directly
// leaves the coroutine with dangling captures once the temporary closure dies.
template <typename F>
auto run(F f) -> decltype(f()) {
    co_return co_await f();
}

// Awaits every task, in turn and to its end, so that none is left running on
// its own (a task that fails ends the wait with its error).
inline Task<> awaitEvery(std::vector<Task<>> tasks) {
    for (Task<>& t : tasks) co_await std::move(t);
}

// Awaitable pause on a scheduler.
class SleepAwaiter {
public:
    SleepAwaiter(Scheduler& s, Duration d) : _scheduler(s), _delay(d) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        _timer = _scheduler.singleShot(_delay, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}

private:
    Scheduler& _scheduler;
    Duration _delay;
    Timer _timer;
};

inline SleepAwaiter sleep(Scheduler& s, Duration d) { return SleepAwaiter(s, d); }

namespace detail {
template <typename T>
struct CompletionState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish() {
        done = true;
        auto ws = std::move(waiters);
        waiters.clear();
        for (auto h : ws) h.resume();
    }
};
}  // namespace detail

// A result that arrives once, from a callback, and can be awaited by any number
// of coroutines. Later completions are ignored.
template <typename T = void>
class Completion {
    using State = detail::CompletionState<T>;

public:
    Completion() : _state(std::make_shared<State>()) {}

    bool isDone() const { return _state->done; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value) {
        if (_state->done) return false;
        _state->value.emplace(std::move(value));
        _state->finish();
        return true;
    }
    template <typename U = T>
        requires std::is_void_v<U>
    bool complete() {
        if (_state->done) return false;
        _state->value.emplace(true);
        _state->finish();
        return true;
    }
    bool fail(std::exception_ptr error) {
        if (_state->done) return false;
        _state->error = std::move(error);
        _state->finish();
        return true;
    }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() {
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{_state}; }

private:
    std::shared_ptr<State> _state;
};

namespace detail {
template <typename T>
Task<> feed(Task<T> task, Completion<T> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            out.complete();
        } else {
            out.complete(co_await task);
        }
    } catch (...) {
        out.fail(std::current_exception());
    }
}

template <typename T>
Task<> relay(Completion<T> from, Completion<> to) {
    try {
        co_await from;
    } catch (...) {
    }
    to.complete();
}

// Starts the task and waits until it finished or the limit passed; answers
// the task's completion, which may still be pending.
template <typename T>
Task<Completion<T>> raceLimit(Scheduler& s, Task<T> task, Duration limit) {
    Completion<T> result;
    feed(std::move(task), result);
    if (!result.isDone()) {
        Completion<> either;
        Timer timer = s.singleShot(limit, [either]() mutable { either.complete(); });
        relay(result, either);
        co_await either;
    }
    co_return result;
}
}  // namespace detail

// Awaits `task` for at most `limit`. At the limit the answer is empty while the
// task keeps running; its late result, or late exception, is dropped.
template <typename T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> withTimeout(Scheduler& s, Task<T> task, Duration limit) {
    auto result = co_await detail::raceLimit(s, std::move(task), limit);
    if (!result.isDone()) co_return std::nullopt;
    co_return co_await result;
}

// The void form answers whether the task finished within the limit.
inline Task<bool> withTimeout(Scheduler& s, Task<> task, Duration limit) {
    auto result = co_await detail::raceLimit(s, std::move(task), limit);
    if (!result.isDone()) co_return false;
    co_await result;
    co_return true;
}

}  // namespace async
