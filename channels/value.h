#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace channels {

struct Value;
// Map order; a named comparator because the variant's own ordering cannot be
// instantiated for a type that contains itself.
struct ValueLess {
    bool operator()(const Value& a, const Value& b) const;
};
using ValueList = std::vector<Value>;
using ValueMap = std::map<Value, Value, ValueLess>;
using ByteList = std::vector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

using ValueVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                  ByteList, ValueList, ValueMap>;

// A value the standard codec carries between App and the host.
struct Value : ValueVariant {
    using ValueVariant::ValueVariant;
    using ValueVariant::operator=;

    Value() = default;
    Value(const char* s) : ValueVariant(std::string(s)) {}  // NOLINT: not bool

    bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
    template <typename T>
    bool is() const { return std::holds_alternative<T>(*this); }
    template <typename T>
    const T& as() const { return std::get<T>(*this); }
    template <typename T>
    const T* getIf() const { return std::get_if<T>(this); }

    // Integer of either width; nullopt for other kinds.
    bool isInt() const { return is<std::int32_t>() || is<std::int64_t>(); }
    std::int64_t asInt() const { return is<std::int32_t>() ? as<std::int32_t>() : as<std::int64_t>(); }

    // Member of a map by text key; null when absent or not a map.
    const Value& operator[](const std::string& key) const;
    bool contains(const std::string& key) const;

    const ValueVariant& base() const { return *this; }
};

int compare(const Value& a, const Value& b);
bool operator==(const Value& a, const Value& b);

// Debug form, e.g. {rx: 1, tx: 2}.
std::string toDebugString(const Value& v);

}  // namespace channels
