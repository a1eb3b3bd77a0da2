#pragma once

#include "app/services/user_intent.h"

// Sets a guard flag for as long as the enclosing coroutine runs and clears it
// on every way out, an exception or a superseded wish included — unless the
// flag's owner is gone by then (its ticket is a lifetime ticket of the owner).
class FlagGuard {
public:
    FlagGuard(bool& flag, UserIntent::Ticket owner) : _flag(flag), _owner(std::move(owner)) { _flag = true; }
    ~FlagGuard() {
        if (_owner) _flag = false;
    }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& _flag;
    UserIntent::Ticket _owner;
};
