/*
 * Reads a user from JSON whose key spellings and value types vary, and decides whether the
 * subscription is active. Both JSON flavours run through the one template read, which fills gaps
 * with defaults: an empty id, one device, false flags. Dates are reduced to their day part on the
 * way in, and hasActiveSubscription parses that text again when asked.
 */
#include "app/models/auth_user.h"

#include <QRegularExpression>

using namespace model_json;

namespace {

template <Json J>
bool parseBool(const J& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.template get<bool>();
    // Signed and unsigned integers are each read in their own type, so a large value cannot wrap
    // round to 1. Only 1 is true; 2 and -1 are false.
    if (v.is_number_integer())
        return v.is_number_unsigned() ? v.template get<std::uint64_t>() == 1 : v.template get<std::int64_t>() == 1;
    // Only a text can spell one of the accepted words; the text form of any
    // other JSON value (a real number, a list, an object) never does.
    if (!v.is_string()) return false;
    const QString s = toQString(v.template get_ref<const std::string&>()).toLower();
    return s == u"true" || s == u"1" || s == u"yes" || s == u"y";
}

template <Json J>
int readMaxDevices(const J& map) {
    // Integers under any of these keys win before text is considered: with max_devices "3" and
    // devices 5 the result is 5.
    for (const char* k : {"max_devices", "maxDevices", "devices", "device_count"}) {
        const J* v = member(map, k);
        if (v && v->is_number_integer()) {
            if (auto i = lenientInt(*v)) return *i;
        }
    }
    // Text is the second choice, and device_count is not consulted for it. A value that is neither
    // integer nor text, such as 2.5, or text that does not parse, gives 1.
    auto [v, k] = firstNonNull(map, {"max_devices", "maxDevices", "devices"});
    (void)k;
    if (v && v->is_string()) return parseIntText(toQString(v->template get_ref<const std::string&>())).value_or(1);
    return 1;
}

template <Json J>
AuthUser read(const J& map) {
    AuthUser u;
    u.userId = text(map, {"user_id", "userId", "username"}).value_or(QString());
    u.email = text(map, {"email"});
    u.productName = text(map, {"product_name", "productName"});
    u.maxDevices = readMaxDevices(map);
    u.startDate = AuthUser::_extractDateOnly(text(map, {"start_date", "startDate"}));
    u.endDate = AuthUser::_extractDateOnly(text(map, {"end_date", "endDate"}));
    u.subscriptionExpired = truth(map, {"subscription_expired", "subscriptionExpired"}).value_or(false);
    auto [trial, key] = firstNonNull(map, {"has_used_free_trial", "hasUsedFreeTrial", "free_trial_used",
                                           "freeTrialUsed", "used_free_event", "usedFreeEvent", "is_free_trial_used"});
    (void)key;
    u.hasUsedFreeTrial = trial && parseBool(*trial);
    return u;
}

QString ymd(const QDate& d) {
    return QStringLiteral("%1-%2-%3")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'));
}

}  // namespace

AuthUser AuthUser::fromJson(const nlohmann::json& map) {
    return read(map);
}
AuthUser AuthUser::fromJson(const nlohmann::ordered_json& map) {
    return read(map);
}

bool AuthUser::_parseBool(const nlohmann::json& value) {
    return parseBool(value);
}
bool AuthUser::_parseBool(const nlohmann::ordered_json& value) {
    return parseBool(value);
}

std::optional<QString> AuthUser::_extractDateOnly(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    // A zoned value is already UTC here, so its date is the UTC date; an
    // unzoned one keeps the date as written.
    if (const auto dt = parseIso8601(*text)) return ymd(dt->date());

    // For text that does not parse as a date, the fallbacks run from strict to loose: a date
    // pattern anywhere in it, then whatever precedes a T, then the first ten characters. The
    // pattern checks digits only, so 2024-99-99 would pass it.
    static const QRegularExpression datePattern(QStringLiteral(R"((\d{4}-\d{2}-\d{2}))"));
    if (const auto m = datePattern.match(*text); m.hasMatch()) return m.captured(1);
    if (const qsizetype t = text->indexOf(u'T'); t >= 0) return text->left(t);
    return text->left(10);
}

// An unset change means keep the old value, so this cannot clear a product name or a date back to
// none.
AuthUser AuthUser::copyWith(const Changes& c) const {
    AuthUser u = *this;
    if (c.productName) u.productName = c.productName;
    if (c.startDate) u.startDate = c.startDate;
    if (c.endDate) u.endDate = c.endDate;
    if (c.hasUsedFreeTrial) u.hasUsedFreeTrial = *c.hasUsedFreeTrial;
    return u;
}

bool AuthUser::hasActiveSubscription(async::WallTime now) const {
    if (subscriptionExpired) return false;
    if (!productName || productName->isEmpty()) return false;
    if (!endDate || endDate->isEmpty()) return false;
    const auto end = parseIso8601(*endDate);
    // An end date that is present but unreadable counts as active; only a missing or empty one is
    // refused above.
    if (!end) return true;
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The comparison is strict: an end equal to the current millisecond has already passed.
    return end->toMSecsSinceEpoch() > nowMs;
}
