/*
 * Holds the non-template part of the typed JSON readers: the error they throw, the wording of JSON
 * types in it, and the parsing of integers and ISO 8601 dates from text. Integer texts in UTF-16
 * and UTF-8 end in the same digit loop, so both follow the same rules. Unreadable text is answered
 * with nullopt, and it is up to the caller to choose a default or another key.
 */
#include "app/models/model_json.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

JsonTypeError::JsonTypeError(const std::string& key, const char* expected, const char* found)
    : std::runtime_error("type error: \"" + key + "\" holds " + found + " where " + expected + " is expected"),
      _key(key) {}

namespace model_json {

const char* typeName(nlohmann::json::value_t t) {
    using V = nlohmann::json::value_t;
    switch (t) {
        case V::null:
            return "null";
        case V::boolean:
            return "a truth value";
        case V::number_integer:
        case V::number_unsigned:
        case V::number_float:
            return "a number";
        case V::string:
            return "a text";
        case V::array:
            return "a list";
        case V::object:
            return "an object";
        case V::binary:
            return "binary data";
        case V::discarded:
            break;
    }
    return "an unknown value";
}

namespace {

// A sign and decimal digits, nothing else, within int.
template <typename Char>
std::optional<int> parseTrimmedInt(const Char* p, const Char* end) {
    if (p == end) return std::nullopt;
    bool negative = false;
    if (*p == Char('+') || *p == Char('-')) {
        negative = *p == Char('-');
        ++p;
    }
    if (p == end) return std::nullopt;
    long long value = 0;
    for (; p != end; ++p) {
        if (*p < Char('0') || *p > Char('9')) return std::nullopt;
        value = value * 10 + (*p - Char('0'));
        // One past INT_MAX is let through so that "-2147483648" can still be negated below;
        // unsigned "2147483648" passes here and fails the range check after the loop. Leaving
        // early also keeps a long run of digits from overflowing value.
        if (value > 1LL + std::numeric_limits<int>::max()) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return int(value);
}

}  // namespace

std::optional<int> parseIntText(QStringView text) {
    text = text.trimmed();
    return parseTrimmedInt(text.utf16(), text.utf16() + text.size());
}

std::optional<int> parseIntUtf8(std::string_view text) {
    // White space as QChar::isSpace has it within ASCII; any other byte may be
    // part of a wider space, which only the full route knows.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return parseIntText(QString::fromUtf8(text.data(), qsizetype(text.size())));
    return parseTrimmedInt(text.data(), text.data() + text.size());
}

std::optional<QDateTime> parseIso8601(const QString& text) {
    // Groups 1 to 3 are the date, 4 to 7 the time with its fraction, 8 a Z and 9 to 11 an offset.
    // The zone sits inside the optional time part, so "2030-01-31Z" does not match.
    static const QRegularExpression re(QStringLiteral(R"(^(\d{4})-?(\d{2})-?(\d{2}))"
                                                      R"((?:[Tt ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d+))?)?)?)"
                                                      R"((?: ?([zZ])| ?([+-])(\d{2})(?::?(\d{2}))?)?)?$)"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return std::nullopt;
    // A group that took no part reads as 0, so "T10" means 10:00:00.
    auto num = [&](int group) { return m.capturedView(group).isEmpty() ? 0 : m.capturedView(group).toInt(); };

    const QDate date(num(1), num(2), num(3));
    if (!date.isValid() || date.month() != num(2) || date.day() != num(3)) return std::nullopt;

    const int hour = num(4), minute = num(5), second = num(6);
    int millis = 0;
    // The fraction is cut to three digits, not rounded, and padded on the right: ".5" gives 500
    // and ".123987" gives 123.
    if (m.hasCaptured(7)) millis = m.capturedView(7).left(3).toString().leftJustified(3, u'0').toInt();
    const QTime time(hour, minute, second, millis);
    if (!time.isValid()) return std::nullopt;

    if (m.hasCaptured(8)) return QDateTime(date, time, QTimeZone::utc());
    if (m.hasCaptured(9)) {
        const int oh = num(10), om = num(11);
        if (oh > 23 || om > 59) return std::nullopt;
        const int offset = (oh * 3600 + om * 60) * (m.capturedView(9) == u"-" ? -1 : 1);
        // The clock time is first taken as UTC and then moved back by the offset: 10:20+09:00 has
        // an offset of 32400 seconds and becomes 01:20 UTC.
        return QDateTime(date, time, QTimeZone::utc()).addSecs(-offset);
    }
    return QDateTime(date, time);  // local time
}

}  // namespace model_json
