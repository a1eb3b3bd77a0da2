#pragma once

#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/models/model_json.h"
#include "async/scheduler.h"

// The signed-in account: identity, subscribed product, device limit,
// subscription dates and flags. A value; copyWith makes a changed copy.
struct AuthUser {
    QString userId{};
    std::optional<QString> email{};
    std::optional<QString> productName{};  // none or empty: no subscription
    int maxDevices = 1;
    std::optional<QString> startDate{};  // "yyyy-MM-dd" where the service's text allowed it
    std::optional<QString> endDate{};
    bool subscriptionExpired = false;
    bool hasUsedFreeTrial = false;

    // The arguments of copyWith; each one given replaces its field:
    //   user.copyWith({.productName = "Pro", .endDate = "2031-01-01"})
    struct Changes {
        std::optional<QString> productName{};
        std::optional<QString> startDate{};
        std::optional<QString> endDate{};
        std::optional<bool> hasUsedFreeTrial{};
    };

    // Throws JsonTypeError naming the key when a text key holds a non-text or
    // the expiry flag a non-bool. The free-trial flag and the device count
    // never fail.
    static AuthUser fromJson(const nlohmann::json& map);
    static AuthUser fromJson(const nlohmann::ordered_json& map);

    AuthUser copyWith(const Changes& changes) const;

    // Whether the subscription is usable at `now`: not expired, a product,
    // and an end that lies after now (a bare date ends at local midnight at
    // its start). An end date that cannot be read counts as active.
    bool hasActiveSubscription(async::WallTime now) const;
    bool hasActiveSubscription(const async::Scheduler& scheduler) const {
        return hasActiveSubscription(scheduler.wallNow());
    }

    bool operator==(const AuthUser&) const = default;

    static bool _parseBool(const nlohmann::json& value);
    static bool _parseBool(const nlohmann::ordered_json& value);
    static std::optional<QString> _extractDateOnly(const std::optional<QString>& text);
};
