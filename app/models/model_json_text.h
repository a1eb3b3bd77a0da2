#pragma once

// A JSON text read as a stream of tokens, for readers that want a few keys of
// a large reply without building a document of it first: the document parser
// spends most of a big reply's time on nodes that are thrown away at once.

#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace model_json {

// Walks one JSON text and hands each token to a handler, in text order:
//   null(), boolean(bool), number_integer(std::int64_t) for negative integers,
//   number_unsigned(std::uint64_t) for the others, number_float(double) for
//   reals and for integers beyond 64 bits, string(std::string_view),
//   key(std::string_view), start_object(), end_object(), start_array(),
//   end_array().
// It accepts what the document parser accepts (strict RFC 8259, white space
// around one value, a byte-order mark at the very start, UTF-8 checked as
// strictly, the text ending at a NUL byte after the value) and answers false
// at the first fault without saying which: the document parser's error, with
// its position, is the one a caller reports, so a caller runs it on a false
// answer. The handler may have seen tokens before the fault. Texts handed to
// the handler stay valid as long as the reader.
class TextReader {
public:
    explicit TextReader(std::string_view text) : _p(text.data()), _end(text.data() + text.size()) {}

    template <class Handler>
    bool read(Handler& h);

private:
    void skipSpace() {
        while (_p != _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
    }
    bool literal(std::string_view word) {
        if (std::size_t(_end - _p) < word.size() || std::string_view(_p, word.size()) != word) return false;
        _p += word.size();
        return true;
    }
    bool readString(std::string_view& out);
    bool readEscaped(const char* start, std::string_view& out);
    bool checkUtf8();
    static bool nearestReal(const char* begin, const char* end, double& value);
    template <class Handler>
    bool readNumber(Handler& h);

    const char* _p;
    const char* _end;
    std::vector<char> _open;           // '{' or '[' for each container still open
    std::deque<std::string> _decoded;  // texts that held escapes; a deque keeps each in place
};

template <class Handler>
bool TextReader::read(Handler& h) {
    if (_p != _end && static_cast<unsigned char>(*_p) == 0xEF && !literal("\xEF\xBB\xBF")) return false;
    bool wantKey = false;
    while (true) {
        skipSpace();
        if (_p == _end) return false;
        if (wantKey) {
            std::string_view name;
            if (*_p != '"' || !readString(name)) return false;
            h.key(name);
            skipSpace();
            if (_p == _end || *_p != ':') return false;
            ++_p;
            skipSpace();
            if (_p == _end) return false;
            wantKey = false;
        }
        // One value, or the opening of a container.
        switch (*_p) {
            case '{':
                ++_p;
                h.start_object();
                skipSpace();
                if (_p != _end && *_p == '}') {
                    ++_p;
                    h.end_object();
                    break;
                }
                _open.push_back('{');
                wantKey = true;
                continue;
            case '[':
                ++_p;
                h.start_array();
                skipSpace();
                if (_p != _end && *_p == ']') {
                    ++_p;
                    h.end_array();
                    break;
                }
                _open.push_back('[');
                continue;
            case '"': {
                std::string_view s;
                if (!readString(s)) return false;
                h.string(s);
                break;
            }
            case 't':
                if (!literal("true")) return false;
                h.boolean(true);
                break;
            case 'f':
                if (!literal("false")) return false;
                h.boolean(false);
                break;
            case 'n':
                if (!literal("null")) return false;
                h.null();
                break;
            default:
                if (!readNumber(h)) return false;
        }
        // After a value: the next one, the end of containers, or the end of the text.
        while (true) {
            skipSpace();
            // As in the document parser, a NUL byte where a token may start ends the text.
            if (_open.empty()) return _p == _end || *_p == '\0';
            if (_p == _end) return false;
            const char close = _open.back() == '{' ? '}' : ']';
            if (*_p == ',') {
                ++_p;
                wantKey = _open.back() == '{';
                break;
            }
            if (*_p != close) return false;
            ++_p;
            _open.pop_back();
            if (close == '}')
                h.end_object();
            else
                h.end_array();
        }
    }
}

template <class Handler>
bool TextReader::readNumber(Handler& h) {
    const char* start = _p;
    const bool negative = *_p == '-';
    if (negative) ++_p;
    auto digit = [&] { return _p != _end && *_p >= '0' && *_p <= '9'; };
    if (!digit()) return false;
    if (*_p == '0') {
        ++_p;
    } else {
        while (digit()) ++_p;
    }
    bool integral = true;
    if (_p != _end && *_p == '.') {
        ++_p;
        if (!digit()) return false;
        while (digit()) ++_p;
        integral = false;
    }
    if (_p != _end && (*_p == 'e' || *_p == 'E')) {
        ++_p;
        if (_p != _end && (*_p == '+' || *_p == '-')) ++_p;
        if (!digit()) return false;
        while (digit()) ++_p;
        integral = false;
    }
    if (integral) {
        // As the document parser does: a 64-bit integer where one fits, a real otherwise.
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(start + (negative ? 1 : 0), _p, magnitude);
        if (ec == std::errc() && end == _p) {
            if (!negative) {
                h.number_unsigned(magnitude);
                return true;
            }
            if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) {
                h.number_integer(std::int64_t(0 - magnitude));
                return true;
            }
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(start, _p, value);
    if (ec == std::errc::result_out_of_range) {
        // The document parser keeps what strtod makes of a real too small
        // for a double (zero or a subnormal) and rejects one too large.
        if (!nearestReal(start, _p, value)) return false;
    } else if (ec != std::errc() || end != _p) {
        return false;
    }
    h.number_float(value);
    return true;
}

}  // namespace model_json
