/*
 * Turns a Value into tagged bytes and back, and builds method calls and reply envelopes from the
 * same pieces. Writer and Reader mirror each other: a value is one tag byte plus its payload, with
 * lists and maps handled by recursion, so a layout change on one side needs the same change on the
 * other. Padding counts from the start of the buffer, so a value must be decoded at the offset
 * where it was written.
 */
#include "channels/codec.h"

#include <cstring>
#include <limits>

namespace channels::codec {
namespace {

// These numbers are the wire format, so both ends must agree on them. A number not listed, such as
// 5, makes Reader::value throw.
enum Tag : std::uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kList = 12,
    kMap = 13,
};

// Nesting deeper than this is refused so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 64;

class Writer {
public:
    Bytes out;
    void byte(std::uint8_t b) { out.push_back(b); }
    // Copies v as it lies in memory, so numbers go out in the machine's own byte order.
    template <typename T>
    void raw(T v) {
        std::uint8_t buf[sizeof(T)];
        std::memcpy(buf, &v, sizeof(T));
        out.insert(out.end(), buf, buf + sizeof(T));
    }
    // Lengths below 254 take one byte; 254 and 255 are markers for a 16-bit or 32-bit length
    // behind them. So 253 takes one byte, 254 and 65535 take three, and 65536 takes five.
    void size(std::size_t n) {
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            byte(254);
            raw(static_cast<std::uint16_t>(n));
        } else {
            byte(255);
            raw(static_cast<std::uint32_t>(n));
        }
    }
    // A double encoded alone has its tag at 0, seven zero bytes and its data at 8. In a success
    // envelope the kind byte moves the tag to 1, and six zeros follow.
    void align(std::size_t a) {
        while (out.size() % a) byte(0);
    }
    void value(const Value& v) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(kNull);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(x ? kTrue : kFalse);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    byte(kInt32);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    byte(kInt64);
                    raw(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    byte(kFloat64);
                    align(8);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    byte(kString);
                    size(x.size());
                    out.insert(out.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, ByteList>) {
                    byte(kUint8List);
                    size(x.size());
                    out.insert(out.end(), x.begin(), x.end());
                } else if constexpr (std::is_same_v<T, ValueList>) {
                    byte(kList);
                    size(x.size());
                    for (const auto& e : x) value(e);
                } else if constexpr (std::is_same_v<T, ValueMap>) {
                    byte(kMap);
                    size(x.size());
                    for (const auto& [k, e] : x) {
                        value(k);
                        value(e);
                    }
                }
            },
            v.base());
    }
};

// Keeps only a reference, so the bytes must outlive the reader. _pos never passes the end, because
// need is checked before it advances.
class Reader {
public:
    explicit Reader(const Bytes& b) : _b(b) {}
    bool atEnd() const { return _pos == _b.size(); }
    std::size_t remaining() const { return _b.size() - _pos; }

    std::uint8_t byte() {
        need(1);
        return _b[_pos++];
    }
    template <typename T>
    T raw() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, _b.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return v;
    }
    std::size_t size() {
        std::uint8_t b = byte();
        if (b < 254) return b;
        if (b == 254) return raw<std::uint16_t>();
        return raw<std::uint32_t>();
    }
    // With _pos at 1 and a at 8 this skips 7 bytes; at 8 it skips none. The content of the padding
    // is not looked at.
    void align(std::size_t a) {
        std::size_t pad = (a - _pos % a) % a;
        need(pad);
        _pos += pad;
    }
    // The outermost value has depth 0, so a value at depth 64 is still read and one at depth 65
    // throws.
    Value value(int depth = 0) {
        if (depth > kMaxDepth) throw CodecError("nesting too deep");
        const std::uint8_t tag = byte();
        switch (tag) {
            case kNull: return Value();
            case kTrue: return Value(true);
            case kFalse: return Value(false);
            case kInt32: return Value(raw<std::int32_t>());
            case kInt64: return Value(raw<std::int64_t>());
            case kFloat64: align(8); return Value(raw<double>());
            case kString: {
                std::size_t n = size();
                need(n);
                std::string s(reinterpret_cast<const char*>(_b.data() + _pos), n);
                _pos += n;
                return Value(std::move(s));
            }
            case kUint8List: {
                std::size_t n = size();
                need(n);
                ByteList l(_b.begin() + static_cast<std::ptrdiff_t>(_pos),
                           _b.begin() + static_cast<std::ptrdiff_t>(_pos + n));
                _pos += n;
                return Value(std::move(l));
            }
            case kList: {
                std::size_t n = size();
                need(n);  // every element takes at least one byte
                ValueList l;
                // The check above also bounds this reservation: a huge length in a short message
                // throws before memory is asked for.
                l.reserve(n);
                for (std::size_t i = 0; i < n; ++i) l.push_back(value(depth + 1));
                return Value(std::move(l));
            }
            case kMap: {
                std::size_t n = size();
                // An entry takes at least two bytes, one for the key and one for the value: with 5
                // bytes left, 3 entries are refused.
                if (n > remaining() / 2) throw CodecError("truncated message");
                ValueMap m;
                for (std::size_t i = 0; i < n; ++i) {
                    // Key and value are read in separate statements because C++ does not fix the
                    // order in which function arguments are evaluated.
                    Value k = value(depth + 1);
                    Value v = value(depth + 1);
                    // When a key is repeated, the last value read wins.
                    m.insert_or_assign(std::move(k), std::move(v));
                }
                return Value(std::move(m));
            }
            default: throw CodecError("unknown type tag " + std::to_string(tag));
        }
    }

private:
    // Compares with what is left instead of adding n to _pos, so a huge n cannot wrap round.
    void need(std::size_t n) const {
        if (n > remaining()) throw CodecError("truncated message");
    }
    const Bytes& _b;
    std::size_t _pos = 0;
};

}  // namespace

Bytes encode(const Value& v) {
    Writer w;
    w.value(v);
    return std::move(w.out);
}

Value decode(const Bytes& bytes) {
    Reader r(bytes);
    Value v = r.value();
    if (!r.atEnd()) throw CodecError("trailing bytes after value");
    return v;
}

Bytes encodeMethodCall(const MethodCall& call) {
    Writer w;
    w.value(Value(call.method));
    w.value(call.arguments);
    return std::move(w.out);
}

MethodCall decodeMethodCall(const Bytes& bytes) {
    Reader r(bytes);
    Value name = r.value();
    if (!name.is<std::string>()) throw CodecError("method name is not a string");
    // A call that ends after the name is accepted and gets null arguments.
    Value args = r.atEnd() ? Value() : r.value();
    if (!r.atEnd()) throw CodecError("trailing bytes after method call");
    return MethodCall{name.as<std::string>(), std::move(args)};
}

Bytes encodeSuccessEnvelope(const Value& result) {
    Writer w;
    w.byte(0);
    w.value(result);
    return std::move(w.out);
}

Bytes encodeErrorEnvelope(const std::string& code, const std::string& message, const Value& details) {
    Writer w;
    w.byte(1);
    w.value(Value(code));
    w.value(Value(message));
    w.value(details);
    return std::move(w.out);
}

// Empty input throws at the first byte, so callers must test for the empty reply before they come
// here.
Envelope decodeEnvelope(const Bytes& bytes) {
    Reader r(bytes);
    Envelope e;
    const std::uint8_t kind = r.byte();
    if (kind == 0) {
        e.success = true;
        e.result = r.value();
    } else if (kind == 1) {
        e.success = false;
        Value code = r.value();
        if (!code.is<std::string>()) throw CodecError("error code is not a string");
        e.code = code.as<std::string>();
        e.message = r.value();
        if (!e.message.isNull() && !e.message.is<std::string>()) throw CodecError("error message is not a string");
        e.details = r.value();
    } else {
        throw CodecError("unknown envelope kind");
    }
    if (!r.atEnd()) throw CodecError("trailing bytes after envelope");
    return e;
}

}  // namespace channels::codec
