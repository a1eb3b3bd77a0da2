/*
 * Tracks the user's present wish and the flows and guard flags that serve it. Tickets, flows and
 * holds share one state block with the scope, so they can outlive it. Superseding raises the
 * generation, which makes older wish tickets stale; ending closes the state for good.
 */
#include "app/services/user_intent.h"

#include <algorithm>

bool UserIntent::Ticket::valid() const {
    if (!_state || _state->ended) return false;
    return !_followsIntent || _state->generation == _generation;
}

// In an ended scope the flow is not listed and its id stays 0, which leave() takes as nothing to
// remove.
UserIntent::Flow::Flow(UserIntent& scope, QString name, std::optional<Ticket> bound)
    : _ticket(scope.ticket()), _bound(std::move(bound)) {
    State& s = *scope._state;
    if (s.ended) return;
    _id = s.nextFlowId++;
    s.running.push_back({_id, s.generation, std::move(name)});
}

void UserIntent::Flow::leave() {
    if (_id == 0) return;
    auto& running = _ticket._state->running;
    running.erase(std::remove_if(running.begin(), running.end(), [this](const Running& r) { return r.id == _id; }),
                  running.end());
    _id = 0;
}

UserIntent::Hold::Hold(UserIntent& scope, bool& flag, std::optional<Ticket> owner) : _state(scope._state) {
    flag = true;
    if (_state->ended) return;
    _id = _state->nextFlowId++;
    _state->held.push_back({_id, &flag, std::move(owner)});
}

UserIntent::Hold::~Hold() {
    auto& held = _state->held;
    // Searched by id, not by flag: a supersede has already removed the entry, so a flag set again
    // by the next holder stays set.
    const auto it = std::find_if(held.begin(), held.end(), [this](const Held& h) { return h.id == _id; });
    if (it == held.end()) return;
    it->release();
    held.erase(it);
}

UserIntent::UserIntent(std::function<void(const QString&)> log) : _log(std::move(log)) {}

void UserIntent::supersede(const QString& reason) {
    State& s = *_state;
    if (s.ended) return;
    // Only flows of the present wish are stopped now; older ones were
    // reported when their own wish was replaced.
    const auto stopped = std::find_if(s.running.begin(), s.running.end(),
                                      [&](const Running& r) { return r.generation == s.generation; });
    // Must follow the search above: going from 1 to 2 first would leave no running flow matching.
    ++s.generation;
    // What the stopped flows guarded is free for the next wish now, not when
    // they next resume.
    for (const Held& h : s.held) h.release();
    s.held.clear();
    if (stopped != s.running.end() && !reason.isEmpty() && _log)
        _log(QStringLiteral("🛑 %1 cancelled — %2").arg(stopped->name, reason));
}

void UserIntent::end() {
    _state->ended = true;
    _state->running.clear();
    // Dropped without release, so the flags keep their values and are not touched again.
    _state->held.clear();
}

// A stopped flow that has not returned is ignored here, though runningCount() still includes it.
bool UserIntent::idle() const {
    return std::none_of(_state->running.begin(), _state->running.end(),
                        [&](const Running& r) { return r.generation == _state->generation; });
}
