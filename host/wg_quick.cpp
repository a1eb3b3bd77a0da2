#include "host/wg_quick.h"

#include <QTextBoundaryFinder>

#include <array>
#include <limits>

#include "host/host_log.h"

namespace wgquick {
namespace {

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

QString trimBlanks(const QString& s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    return s.mid(begin, end - begin);
}

// A decimal integer with an optional sign and nothing else; none when it
// does not fit an int.
std::optional<int> decimal(const QString& s) {
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9') return std::nullopt;
        v = v * 10 + (s[i].unicode() - u'0');
        if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

struct Entry {
    QString key;  // lower case
    QString value;
};

qsizetype characterCount(const QString& s) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1) ++n;
    return n;
}

int base64Value(char16_t c) {
    if (c >= u'A' && c <= u'Z') return c - u'A';
    if (c >= u'a' && c <= u'z') return c - u'a' + 26;
    if (c >= u'0' && c <= u'9') return c - u'0' + 52;
    if (c == u'+') return 62;
    if (c == u'/') return 63;
    return -1;
}

// Strict standard base64 of a length that is a multiple of 4: only the
// alphabet, and at most two "=" at the very end.
std::optional<QByteArray> decodeBase64(const QString& s) {
    if (s.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    while (padding < s.size() && padding < 3 && s[s.size() - 1 - padding] == u'=') ++padding;
    if (padding > 2) return std::nullopt;
    QByteArray out;
    out.reserve(s.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < s.size() - padding; ++i) {
        const int v = base64Value(s[i].unicode());
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

Settings parseWgQuickConfig(const QString& text) {
    // Pass 1: sort the key=value lines into the interface and peer sections.
    QList<Entry> interfaceEntries, peerEntries;
    QList<Entry>* section = &interfaceEntries;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') ++end;
        const QString line = trimBlanks(text.mid(start, end - start));
        start = end + 1;
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            section = line.contains(QStringLiteral("Peer")) ? &peerEntries : &interfaceEntries;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) continue;
        section->append({trimBlanks(line.left(eq)).toLower(), trimBlanks(line.mid(eq + 1))});
    }

    // Pass 2a: the interface.
    Settings s;
    for (const Entry& e : std::as_const(interfaceEntries)) {
        const QString value = e.value.trimmed();
        if (e.key == u"privatekey") {
            s.privateKey = value;
        } else if (e.key == u"address") {
            for (const QString& part : value.split(u',')) {
                const QString p = part.trimmed();
                (p.contains(u':') ? s.addressV6 : s.address) = p;
            }
        } else if (e.key == u"dns") {
            s.dns.clear();
            for (const QString& part : value.split(u',')) {
                const QString p = part.trimmed();
                if (!p.isEmpty()) s.dns.append(p);
            }
        } else if (e.key == u"mtu") {
            s.mtu = decimal(value).value_or(1280);
        }
    }

    // Pass 2b: the peers; a peer begins at its PublicKey line.
    std::optional<Peer> current;
    for (const Entry& e : std::as_const(peerEntries)) {
        const QString value = e.value.trimmed();
        if (e.key == u"publickey") {
            if (current && !current->publicKey.isEmpty()) s.peers.append(*current);
            current = Peer{};
            current->publicKey = value;
        } else if (!current) {
            continue;
        } else if (e.key == u"presharedkey") {
            current->presharedKey = value;
        } else if (e.key == u"endpoint") {
            current->endpoint = value;
        } else if (e.key == u"allowedips") {
            current->allowedIPs.clear();
            for (const QString& part : value.split(u',')) current->allowedIPs.append(part.trimmed());
        } else if (e.key == u"persistentkeepalive") {
            current->keepalive = decimal(value);
        }
    }
    if (current && !current->publicKey.isEmpty()) s.peers.append(*current);
    return s;
}

QString buildWgConfig(const Settings& settings) {
    QStringList lines;
    lines.append(QStringLiteral("private_key=") + base64ToHex(settings.privateKey));
    lines.append(QStringLiteral("replace_peers=true"));
    for (const Peer& peer : settings.peers) {
        lines.append(QStringLiteral("public_key=") + base64ToHex(peer.publicKey));
        if (peer.presharedKey) lines.append(QStringLiteral("preshared_key=") + base64ToHex(*peer.presharedKey));
        if (peer.endpoint) lines.append(QStringLiteral("endpoint=") + *peer.endpoint);
        for (const QString& ip : peer.allowedIPs) lines.append(QStringLiteral("allowed_ip=") + ip);
        if (peer.keepalive) lines.append(QStringLiteral("persistent_keepalive_interval=") + QString::number(*peer.keepalive));
    }
    hostlog::plain(QStringLiteral("IPC config lines=%1").arg(lines.size()));
    return lines.join(u'\n');
}

QString base64ToHex(const QString& text) {
    QString s = text.trimmed();
    s.replace(u'-', u'+').replace(u'_', u'/').remove(u' ');
    while (s.size() % 4 != 0) s.append(u'=');
    const auto bytes = decodeBase64(s);
    if (bytes && bytes->size() == 32) return QString::fromLatin1(bytes->toHex());
    hostlog::plain(QStringLiteral("key decode failed (raw len=%1)").arg(characterCount(text)));
    return QString();
}

QString sanitizeRemoteAddress(const std::optional<QString>& endpoint) {
    static const QString kLoopback = QStringLiteral("127.0.0.1");
    if (!endpoint) return kLoopback;
    const QString t = endpoint->trimmed();
    if (t.isEmpty()) return kLoopback;

    QString host;
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        if (close < 0) return kLoopback;
        host = t.mid(1, close - 1);
    } else if (t.count(u':') == 1) {
        const QStringList pieces = t.split(u':', Qt::SkipEmptyParts);
        host = pieces.isEmpty() ? QString() : pieces.first();
    } else {
        host = t;
    }

    // Four parts of one to three digits each, 0-255. An empty part ("1..2.3.4")
    // makes it no address.
    const QStringList parts = host.split(u'.');
    const bool isV4 = parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const QString& p) {
        if (p.isEmpty() || p.size() > 3) return false;
        for (QChar c : p)
            if (c < u'0' || c > u'9') return false;
        return p.toInt() <= 255;
    });
    if (isV4) return host;

    const bool isV6 = host.contains(u':') && std::all_of(host.begin(), host.end(), [](QChar c) {
        return c == u':' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
    return isV6 ? host : kLoopback;
}

}  // namespace wgquick
