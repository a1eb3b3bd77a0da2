#pragma once

#include <QString>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace intent_detail {
template <typename Alive, typename A>
class CheckedAwait;
}

// What the user last asked for, as a generation number.
//
// Every co_await is a place where the user may have pressed Disconnect,
// signed out, pressed Connect again or quit. A long flow therefore takes a
// Ticket (or declares a Flow) when it starts and waits through it:
// `co_await alive(task)` resumes as usual while the ticket is valid and
// otherwise throws Stopped, which only the flow's boundary catches — so once
// a newer wish has superseded the intent the ticket was taken for (or the
// owner is gone), no line after the await runs: no host call, no state
// change, no store write, no callback. Cleaning up what the stopped flow left
// on the host is the business of the flow that replaced it.
//
// Tickets share the generation with their scope and stay safe to test after
// the scope itself is destroyed.
class UserIntent {
    struct State;

public:
    // How a superseded flow ends at its await. Deliberately not a
    // std::exception: a flow's `catch (const std::exception&)` lets it pass to
    // the flow's boundary (`catch (const UserIntent::Stopped&)`), which
    // returns what the flow returns when it is stopped and logs nothing — the
    // supersede has said so already. A `catch (...)` between the await and
    // the boundary would swallow it, and the flow would go on.
    struct Stopped {};

    class Ticket {
    public:
        Ticket() = default;  // never valid
        bool valid() const;
        explicit operator bool() const { return valid(); }

        // Awaits `awaitable`, then throws Stopped if the ticket went stale
        // meanwhile (or was already stale when it was ready at once).
        template <typename A>
        intent_detail::CheckedAwait<Ticket, A> operator()(A&& awaitable) const& {
            return {*this, std::forward<A>(awaitable)};
        }
        // A temporary ticket would die before the await resumes.
        template <typename A>
        void operator()(A&&) const&& = delete;

    private:
        friend class UserIntent;
        Ticket(std::shared_ptr<State> state, std::uint64_t generation, bool followsIntent)
            : _state(std::move(state)), _generation(generation), _followsIntent(followsIntent) {}
        std::shared_ptr<State> _state;
        std::uint64_t _generation = 0;
        bool _followsIntent = true;
    };

    // A long flow in progress: its ticket, and the name under which the wish
    // that stops it reports it ("🛑 <name> cancelled — <reason>"). Lives in
    // the flow's coroutine frame; leave() ends it early, before a flow hands
    // over to another flow of its own. `bound`: a ticket of another scope
    // whose staleness stops the flow as well (the life of the flow's owner
    // when the scope outlives it).
    class Flow {
    public:
        Flow(UserIntent& scope, QString name, std::optional<Ticket> bound = std::nullopt);
        ~Flow() { leave(); }
        Flow(const Flow&) = delete;
        Flow& operator=(const Flow&) = delete;

        const Ticket& ticket() const { return _ticket; }
        explicit operator bool() const { return _ticket.valid() && (!_bound || _bound->valid()); }
        void leave();

        // As Ticket's: throws Stopped after the await once the flow is stale.
        template <typename A>
        intent_detail::CheckedAwait<Flow, A> operator()(A&& awaitable) const {
            return {*this, std::forward<A>(awaitable)};
        }

    private:
        Ticket _ticket;
        std::optional<Ticket> _bound;
        std::uint64_t _id = 0;
    };

    // A guard flag held for the present wish: set now, and cleared when the
    // holder ends or the wish is superseded, whichever comes first — so a
    // stopped flow that has not yet resumed holds nothing. A newer holder of
    // the same flag is never cleared by an older one. Once the scope has
    // ended, or `owner` (the life of the flag's owner, when that is not the
    // scope's) has gone stale, the flag is not touched again.
    class Hold {
    public:
        Hold(UserIntent& scope, bool& flag, std::optional<Ticket> owner = std::nullopt);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::shared_ptr<State> _state;
        std::uint64_t _id = 0;
    };

    // `log` receives the one line a supersede writes about a flow it stopped.
    explicit UserIntent(std::function<void(const QString&)> log = {});
    ~UserIntent() { end(); }
    UserIntent(const UserIntent&) = delete;
    UserIntent& operator=(const UserIntent&) = delete;

    // For work that serves the present wish.
    Ticket ticket() const { return Ticket(_state, _state->generation, true); }
    // For work that serves whatever wish comes next (tearing down, probing,
    // restoring the network): stale only once the scope has ended.
    Ticket lifetime() const { return Ticket(_state, 0, false); }

    // A newer wish: every ticket handed out so far goes stale. With a reason,
    // the oldest flow still running is named in one log line; without one the
    // flows stop silently.
    void supersede(const QString& reason = {});
    // The owner is going: no ticket is valid any more.
    void end();
    // No flow of the present wish is running.
    bool idle() const;
    // Flows running, of any wish (a stopped one until it has returned).
    std::size_t runningCount() const { return _state->running.size(); }

private:
    struct Running {
        std::uint64_t id;
        std::uint64_t generation;
        QString name;
    };
    struct Held {
        std::uint64_t id;
        bool* flag;
        std::optional<Ticket> owner;
        void release() const {
            if (!owner || owner->valid()) *flag = false;
        }
    };
    struct State {
        std::uint64_t generation = 1;
        bool ended = false;
        std::uint64_t nextFlowId = 1;
        std::vector<Running> running;
        std::vector<Held> held;  // all of the present generation
    };

    std::shared_ptr<State> _state = std::make_shared<State>();
    std::function<void(const QString&)> _log;
};

namespace intent_detail {

// The awaitable of `co_await alive(x)`: x's own awaiter, with the ticket
// tested when it resumes. Kept in the awaiting frame (g++ moves it there once,
// before the first call), so the inner awaiter is made only at await_ready.
template <typename Alive, typename A>
class CheckedAwait {
    using Stored = std::conditional_t<std::is_lvalue_reference_v<A>, A, std::remove_cvref_t<A>>;

    struct Self {};  // x is its own awaiter
    template <typename X>
    struct InnerOf {
        using type = Self;
    };
    template <typename X>
    requires requires(X& x) { x.operator co_await(); }
    struct InnerOf<X> {
        using type = std::optional<decltype(std::declval<X&>().operator co_await())>;
    };
    using Inner = typename InnerOf<std::remove_reference_t<Stored>>::type;

public:
    CheckedAwait(const Alive& alive, A&& awaitable) : _alive(alive), _awaitable(std::forward<A>(awaitable)) {}
    CheckedAwait(CheckedAwait&& other) noexcept(std::is_nothrow_move_constructible_v<Stored>)
        : _alive(other._alive), _awaitable(std::forward<Stored>(other._awaitable)) {}
    CheckedAwait(const CheckedAwait&) = delete;
    CheckedAwait& operator=(const CheckedAwait&) = delete;
    CheckedAwait& operator=(CheckedAwait&&) = delete;

    bool await_ready() {
        if constexpr (std::is_same_v<Inner, Self>) {
            return _awaitable.await_ready();
        } else {
            _inner.emplace(_awaitable.operator co_await());
            return _inner->await_ready();
        }
    }
    template <typename Promise>
    decltype(auto) await_suspend(std::coroutine_handle<Promise> h) {
        return inner().await_suspend(h);
    }
    decltype(auto) await_resume() {
        if (!_alive) throw UserIntent::Stopped{};
        return inner().await_resume();
    }

private:
    auto& inner() {
        if constexpr (std::is_same_v<Inner, Self>)
            return _awaitable;
        else
            return *_inner;
    }

    const Alive& _alive;
    Stored _awaitable;
    [[no_unique_address]] Inner _inner;
};

}  // namespace intent_detail
