/*
 * Delivers events synchronously, in subscription order, from add() to callbacks held in a shared
 * State. subscribe() stores a Listener and hands back a Subscription sharing it; cancelling just
 * clears the active flag, and the entry is dropped at a later subscribe() or at close(). add() and
 * close() walk a snapshot, so callbacks may change the list meanwhile. Nothing here locks, so a
 * stream and its subscriptions belong on one thread.
 */
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace async {

// A listen-only broadcast stream: events go to the listeners present at the
// time of the emit (no replay). Subscribing or cancelling during an add is
// safe; a listener added during an add first hears the next event.
template <typename T>
class Broadcast {
    struct Listener {
        std::function<void(const T&)> onEvent;
        std::function<void()> onDone;
        bool active = true;
    };
    struct State {
        std::vector<std::shared_ptr<Listener>> listeners;
        bool closed = false;
        void prune() {
            std::erase_if(listeners, [](const auto& l) { return !l->active; });
        }
    };

public:
    class [[nodiscard]] Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<State> s, std::shared_ptr<Listener> l)
            : _state(std::move(s)), _listener(std::move(l)) {}
        // The moved-from handle is left without a listener, so its destructor cancels nothing.
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& o) noexcept {
            if (this != &o) {
                cancel();
                _state = std::move(o._state);
                _listener = std::move(o._listener);
            }
            return *this;
        }
        ~Subscription() { cancel(); }
        // May be called repeatedly, and after the stream is gone, since the handle shares
        // ownership of its listener.
        void cancel() {
            if (_listener) _listener->active = false;
            _listener.reset();
            _state.reset();
        }
        bool isActive() const { return _listener && _listener->active; }

    private:
        std::weak_ptr<State> _state;
        std::shared_ptr<Listener> _listener;
    };

    Broadcast() : _state(std::make_shared<State>()) {}
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    // Destruction counts as the end of the stream: listeners still active get onDone.
    ~Broadcast() { close(); }

    Subscription subscribe(std::function<void(const T&)> onEvent, std::function<void()> onDone = {}) {
        auto l = std::make_shared<Listener>(Listener{std::move(onEvent), std::move(onDone), true});
        // A late subscriber gets onDone before subscribe() returns, and then an inactive handle.
        if (_state->closed) {
            l->active = false;
            if (l->onDone) l->onDone();
            return {};
        }
        _state->prune();
        _state->listeners.push_back(l);
        return Subscription(_state, l);
    }

    void add(const T& value) {
        if (_state->closed) return;
        auto state = _state;  // an event handler may destroy the stream's owner
        // The copied pointers keep a listener alive while its own callback cancels it. The flag is
        // read just before each call, so if A cancels B during an event and B comes later in the
        // list, B misses that same event.
        auto snapshot = state->listeners;
        for (auto& l : snapshot)
            if (l->active && l->onEvent) l->onEvent(value);
    }

    void close() {
        if (_state->closed) return;
        // Set before any onDone runs: a callback that calls add() or close() then returns at once,
        // and one that subscribes is told done immediately.
        _state->closed = true;
        auto snapshot = std::move(_state->listeners);
        _state->listeners.clear();
        for (auto& l : snapshot) {
            if (!l->active) continue;
            l->active = false;
            if (l->onDone) l->onDone();
        }
    }
    bool isClosed() const { return _state->closed; }
    bool hasListener() const {
        // Cancelled entries can linger in the list, so its size would not answer this.
        for (const auto& l : _state->listeners)
            if (l->active) return true;
        return false;
    }

private:
    std::shared_ptr<State> _state;
};

}  // namespace async
