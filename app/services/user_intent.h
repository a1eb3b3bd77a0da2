#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What the user last asked for, as a generation number.
//
// Every co_await is a place where the user may have pressed Disconnect,
// signed out, pressed Connect again or quit. A long flow therefore takes a
// Ticket when it starts and tests it after each co_await; once a newer wish
// has superseded the intent the ticket was taken for (or the owner is gone),
// the ticket is stale for good and the flow returns at once — no host call,
// no state change, no store write, no callback. Cleaning up what the stopped
// flow left on the host is the business of the flow that replaced it.
//
// Tickets share the generation with their scope and stay safe to test after
// the scope itself is destroyed.
class UserIntent {
    struct State;

public:
    class Ticket {
    public:
        Ticket() = default;  // never valid
        bool valid() const;
        explicit operator bool() const { return valid(); }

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
