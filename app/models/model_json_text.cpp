/*
 * Does the byte-level work of TextReader: checking UTF-8, reading texts with their escapes, and
 * converting reals that from_chars reports as out of range. A text without escapes is handed out
 * as a view into the input; at the first backslash readString passes over to readEscaped, which
 * copies what was read so far and decodes the rest. All of them move the shared position _p
 * forward, and a false answer leaves it somewhere inside the faulty token, so reading cannot go on
 * after one.
 */
#include "app/models/model_json_text.h"

#include <clocale>
#include <cmath>
#include <cstdlib>

namespace model_json {

namespace {

bool inRange(const char* p, unsigned char low, unsigned char high) {
    const auto c = static_cast<unsigned char>(*p);
    return c >= low && c <= high;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// strtod in the "C" locale: the process's own may use another decimal mark.
bool TextReader::nearestReal(const char* begin, const char* end, double& value) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    // strtod_l needs a terminating NUL, which the number inside the input does not have, hence the
    // copy.
    const std::string token(begin, end);
    value = strtod_l(token.c_str(), nullptr, c);
    // "1e-400" comes out as zero and is kept; "1e999" becomes infinity and is refused.
    return std::isfinite(value);
}

// One UTF-8 sequence at _p, well-formed as Unicode defines it (no overlong
// forms, no surrogates, nothing beyond U+10FFFF); _p moves past it.
bool TextReader::checkUtf8() {
    const auto lead = static_cast<unsigned char>(*_p);
    int follow = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
    // them may lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        // E0 followed by less than A0 would encode something below U+0800, and ED followed by more
        // than 9F a surrogate. The limits for F0 and F4 likewise keep the result within U+10000 to
        // U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        follow = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    // The lead byte counts as well: a three-byte sequence has follow 2 and needs at least 3 bytes
    // left.
    if (_end - _p <= follow) return false;
    if (!inRange(_p + 1, low, high)) return false;
    for (int i = 2; i <= follow; ++i)
        if (!inRange(_p + i, 0x80, 0xBF)) return false;
    _p += follow + 1;
    return true;
}

bool TextReader::readString(std::string_view& out) {
    // The caller has made sure that _p stands on a quote. A view returned from here points into
    // the input, which must therefore outlive it.
    const char* start = ++_p;  // past the opening quote
    while (_p != _end) {
        const auto c = static_cast<unsigned char>(*_p);
        if (c == '"') {
            out = std::string_view(start, std::size_t(_p - start));
            ++_p;
            return true;
        }
        if (c == '\\') return readEscaped(start, out);
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++_p;
        } else if (!checkUtf8()) {
            return false;
        }
    }
    return false;
}

// The rest of a text from its first escape on, decoded into storage of the
// reader's own.
bool TextReader::readEscaped(const char* start, std::string_view& out) {
    // Views into earlier entries must survive this insertion. A growing vector could move short
    // strings, whose characters lie inside the string object.
    std::string& text = _decoded.emplace_back(start, std::size_t(_p - start));
    auto hex4 = [&](char32_t& unit) {
        if (_end - _p < 4) return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hexValue(_p[i]);
            if (v < 0) return false;
            unit = unit * 16 + char32_t(v);
        }
        _p += 4;
        return true;
    };
    while (_p != _end) {
        const auto c = static_cast<unsigned char>(*_p);
        if (c == '"') {
            // The view is taken at the closing quote, since appending before that may reallocate
            // the text.
            out = text;
            ++_p;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const char* from = _p;
            if (!checkUtf8()) return false;
            text.append(from, std::size_t(_p - from));
            continue;
        }
        if (c != '\\') {
            text += char(c);
            ++_p;
            continue;
        }
        if (++_p == _end) return false;
        const char e = *_p++;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                text += e;
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u': {
                char32_t unit = 0;
                if (!hex4(unit)) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a second half alone
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    char32_t low = 0;
                    if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u') return false;
                    _p += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200,
                    // which is U+1F600.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(text, unit);
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

}  // namespace model_json
