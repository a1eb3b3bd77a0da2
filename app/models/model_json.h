#pragma once

// Typed readers shared by the record classes (servers, account, sign-in
// answer). The service sends several alternative keys per field; these walk a
// key list and enforce what each kind of key may hold, so that a wrong type
// fails loudly with the key's name instead of turning into a silent default.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

// A record key holds a JSON type its reader does not accept (a number where a
// text is expected, a text where a truth value is expected, ...). The message
// names the key and the type found, never the value.
class JsonTypeError : public std::runtime_error {
public:
    JsonTypeError(const std::string& key, const char* expected, const char* found);
    const std::string& key() const { return _key; }

private:
    std::string _key;
};

namespace model_json {

template <typename J>
concept Json = std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>;

// The member `key` of an object, or nullptr when absent (or `obj` is no object).
template <Json J>
const J* member(const J& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The first member of `keys` that is present and not null, with its key.
template <Json J>
std::pair<const J*, const char*> firstNonNull(const J& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const J* v = member(obj, k);
        if (v && !v->is_null()) return {v, k};
    }
    return {nullptr, nullptr};
}

const char* typeName(nlohmann::json::value_t t);

inline QString toQString(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// What a text key and a truth key may hold, as their type errors say it.
inline constexpr const char* kTextOrNull = "text or null";
inline constexpr const char* kTruthOrNull = "true, false or null";

// The non-null value `v` of the text key `key`.
template <Json J>
QString textValue(const J& v, const char* key) {
    if (!v.is_string()) throw JsonTypeError(key, kTextOrNull, typeName(v.type()));
    return toQString(v.template get_ref<const std::string&>());
}

// The non-null value `v` of the truth key `key`.
template <Json J>
bool truthValue(const J& v, const char* key) {
    if (!v.is_boolean()) throw JsonTypeError(key, kTruthOrNull, typeName(v.type()));
    return v.template get<bool>();
}

// Text keys: the first non-null must be a text.
template <Json J>
std::optional<QString> text(const J& obj, std::initializer_list<const char*> keys) {
    auto [v, k] = firstNonNull(obj, keys);
    if (!v) return std::nullopt;
    return textValue(*v, k);
}

// Truth keys: the first non-null must be true or false.
template <Json J>
std::optional<bool> truth(const J& obj, std::initializer_list<const char*> keys) {
    auto [v, k] = firstNonNull(obj, keys);
    if (!v) return std::nullopt;
    return truthValue(*v, k);
}

// A decimal integer with an optional sign; surrounding white space is
// allowed. Values beyond int are treated as unparsable rather than wrapped.
std::optional<int> parseIntText(QStringView text);
// The same on UTF-8 text, without a conversion when the text is ASCII.
std::optional<int> parseIntUtf8(std::string_view text);

// An integer, or a text holding one; anything else (a real number such as
// 50.0 included) is absent.
template <Json J>
std::optional<int> lenientInt(const J& v) {
    if (v.is_number_integer()) {
        // Read in place: get<>() converts through a switch over every type.
        if (v.is_number_unsigned()) {
            const std::uint64_t u = *v.template get_ptr<const typename J::number_unsigned_t*>();
            if (u > std::uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
            return int(u);
        }
        const std::int64_t i = *v.template get_ptr<const typename J::number_integer_t*>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return int(i);
    }
    if (v.is_string()) return parseIntUtf8(*v.template get_ptr<const typename J::string_t*>());
    return std::nullopt;
}

// Integer keys of the lenient kind: the first key whose value reads as an
// integer; bad values fall through to the next key.
template <Json J>
std::optional<int> lenientInt(const J& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const J* v = member(obj, k);
        if (!v) continue;
        if (auto i = lenientInt(*v)) return i;
    }
    return std::nullopt;
}

// ISO 8601 date or date-time: "2030-01-31", "2030-01-31T10:20", "…:30.123",
// with "Z" or an offset ("+09:00", "+0900", "+09") or without a zone. A
// space may stand for the "T". Basic form without separators ("20300131")
// is read as well. Out-of-range fields (month 13, 30 February, hour 25) make
// the text unparsable rather than rolling over into another date. A value
// with a zone answers a UTC date-time; one without answers local time.
std::optional<QDateTime> parseIso8601(const QString& text);

}  // namespace model_json
