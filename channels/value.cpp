/*
 * Orders, searches and prints Value, a variant whose lists and maps hold further Values. Ordering,
 * equality and map lookup rest on compare(), so a change there also changes which map keys count
 * as the same. Both compare() and write() visit the variant and recurse into the elements, so
 * their depth follows the nesting.
 */
#include "channels/value.h"

#include <sstream>

namespace channels {

const Value& Value::operator[](const std::string& key) const {
    // Misses return a reference, so the null they refer to must outlive the call.
    static const Value null;
    const auto* m = getIf<ValueMap>();
    if (!m) return null;
    auto it = m->find(Value(key));
    return it == m->end() ? null : it->second;
}

bool Value::contains(const std::string& key) const {
    const auto* m = getIf<ValueMap>();
    // Unlike operator[], this tells a key stored with a null value from an absent one.
    return m && m->count(Value(key)) != 0;
}

// Written out by hand: the variant's own operators cannot be used on a type
// that contains itself.
int compare(const Value& a, const Value& b) {
    // Kinds rank by their position in the variant before any content is looked at, so a 32-bit 1
    // sorts before a 64-bit 0 and does not equal a 64-bit 1. Past this line both hold the same
    // alternative, which std::get below relies on.
    if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
    return std::visit(
        [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, std::monostate>) {
                return 0;
            } else if constexpr (std::is_same_v<T, ValueList>) {
                // The first differing element decides, then the length: [1, 2] sorts before [1, 2,
                // 0], and that before [1, 3].
                for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
                    if (int c = compare(x[i], y[i])) return c;
                return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                auto i = x.begin();
                auto j = y.begin();
                for (; i != x.end() && j != y.end(); ++i, ++j) {
                    if (int c = compare(i->first, j->first)) return c;
                    if (int c = compare(i->second, j->second)) return c;
                }
                return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
            } else {
                return x < y ? -1 : (y < x ? 1 : 0);
            }
        },
        a.base());
}

bool ValueLess::operator()(const Value& a, const Value& b) const { return compare(a, b) < 0; }
bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }

namespace {
// Strings go out unquoted and byte lists only as a count, so the text 1 and the number 1 look
// alike.
void write(std::ostringstream& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) out << "null";
            else if constexpr (std::is_same_v<T, bool>) out << (x ? "true" : "false");
            else if constexpr (std::is_same_v<T, std::string>) out << x;
            else if constexpr (std::is_same_v<T, ByteList>) out << "[" << x.size() << " bytes]";
            else if constexpr (std::is_same_v<T, ValueList>) {
                out << "[";
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (i) out << ", ";
                    write(out, x[i]);
                }
                out << "]";
            } else if constexpr (std::is_same_v<T, ValueMap>) {
                out << "{";
                bool first = true;
                for (const auto& [k, val] : x) {
                    if (!first) out << ", ";
                    first = false;
                    write(out, k);
                    out << ": ";
                    write(out, val);
                }
                out << "}";
            } else out << x;
        },
        v.base());
}
}  // namespace

std::string toDebugString(const Value& v) {
    std::ostringstream out;
    write(out, v);
    return out.str();
}

}  // namespace channels
