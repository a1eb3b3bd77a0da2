#pragma once

#include <variant>

#include "app/services/user_intent.h"

// Sets a guard flag for as long as the enclosing coroutine runs and clears it
// on every way out, an exception included.
//
// A flag that guards a flow of a wish belongs to that wish
// (`FlagGuard(flag, intent)`): superseding the wish clears it at once, so the
// next wish is not turned away by a flow that was stopped but has not resumed
// yet. A flag that only keeps a synchronous step from re-entering belongs to
// its owner's life (`FlagGuard(flag, owner.lifetime())`): left alone once the
// owner is gone.
class FlagGuard {
public:
    // `owner`: the life of the flag's owner when the wish outlives it.
    FlagGuard(bool& flag, UserIntent& wish, std::optional<UserIntent::Ticket> owner = std::nullopt)
        : _hold(std::in_place_type<UserIntent::Hold>, wish, flag, std::move(owner)) {}
    FlagGuard(bool& flag, UserIntent::Ticket owner) : _hold(std::in_place_type<Life>, flag, std::move(owner)) {}
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    struct Life {
        Life(bool& f, UserIntent::Ticket o) : flag(f), owner(std::move(o)) { flag = true; }
        ~Life() {
            if (owner) flag = false;
        }
        bool& flag;
        UserIntent::Ticket owner;
    };
    std::variant<UserIntent::Hold, Life> _hold;
};
