#pragma once

// The line protocol between the client and its payment helper
// (koruvpn-payment): one compact JSON object per line on the pipes the client
// hands the helper when it starts it. Client to helper: "setup" (first, once),
// "load", "js", "show" (with the window to put the page into, on X11),
// "size", "focus"; end of input ends the helper. Helper to client: "ready",
// "url", "started", "finished", "return", "message", "popups", "escape". Both sides
// bound a line and give up on a peer that sends more.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace payment_channel {

// Scripts go to the helper, so its lines may be longer.
inline constexpr qsizetype kMaxLineToHelper = 1024 * 1024;
// Addresses and page messages come back; what a page posts is cut before this.
inline constexpr qsizetype kMaxLineFromHelper = 64 * 1024;
inline constexpr qsizetype kMaxPageMessage = 16 * 1024;

inline QByteArray encode(const QJsonObject& message) {
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

// Complete lines out of a byte stream, none longer than the bound.
class LineBuffer {
public:
    explicit LineBuffer(qsizetype maxLine) : _max(maxLine) {}

    // False once a line has outgrown the bound: the peer is not speaking this
    // protocol and nothing more of it is read.
    bool append(const QByteArray& bytes) {
        if (_broken) return false;
        _bytes += bytes;
        const qsizetype lastBreak = _bytes.lastIndexOf('\n');
        const qsizetype open = _bytes.size() - (lastBreak + 1);
        if (open > _max) _broken = true;
        return !_broken;
    }

    // The next whole message, skipping lines that are not a JSON object or
    // are too long.
    std::optional<QJsonObject> next() {
        while (!_broken) {
            const qsizetype end = _bytes.indexOf('\n', _start);
            if (end < 0) break;
            const QByteArray line = _bytes.mid(_start, end - _start);
            _start = end + 1;
            if (line.size() > _max) continue;
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject()) return doc.object();
        }
        _bytes.remove(0, _start);
        _start = 0;
        return std::nullopt;
    }

    bool broken() const { return _broken; }

private:
    qsizetype _max;
    QByteArray _bytes;
    qsizetype _start = 0;
    bool _broken = false;
};

}  // namespace payment_channel
