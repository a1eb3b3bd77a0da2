/*
 * Reads wg-quick text into settings and writes those settings out as the key=value body of a
 * WireGuard device request. parseWgQuickConfig only splits and trims, so a malformed key or
 * address passes through it unchanged. buildWgConfig later sends the keys through base64ToHex,
 * where a bad one turns into an empty value and a log line. sanitizeRemoteAddress is independent
 * of both and reduces an endpoint to a bare IP. Nothing changeable is kept between calls, and
 * logging is the one side effect.
 */
#include "host/wg_quick.h"

#include <QTextBoundaryFinder>
#include <QVarLengthArray>

#include <algorithm>

#include <array>
#include <limits>

#include "host/host_log.h"

namespace wgquick {
namespace {

// Spaces (of any width) and tabs.
bool isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Every character that ends a line: line feed, vertical tab, form feed,
// carriage return, next line, line and paragraph separators.
bool isNewline(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x0a && u <= 0x0d) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QStringView trimBlanks(QStringView s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    return s.mid(begin, end - begin);
}

// Other stands for any name missing from the table in keyOf. The parser drops such lines without a
// log entry, so wg-quick keys like PostUp or Table have no effect here.
enum class Key {
    Other,
    PrivateKey,
    Address,
    Dns,
    Mtu,
    PublicKey,
    PresharedKey,
    Endpoint,
    AllowedIPs,
    PersistentKeepalive
};

// Keys match whatever their letter case: the key is compared in lower case.
Key keyOf(QStringView raw) {
    // Names must be written in lower case: a key with non-ASCII characters is lowered first and
    // then compared case-sensitively.
    static const std::pair<QStringView, Key> kKeys[] = {
        {u"privatekey", Key::PrivateKey},
        {u"address", Key::Address},
        {u"dns", Key::Dns},
        {u"mtu", Key::Mtu},
        {u"publickey", Key::PublicKey},
        {u"presharedkey", Key::PresharedKey},
        {u"endpoint", Key::Endpoint},
        {u"allowedips", Key::AllowedIPs},
        {u"persistentkeepalive", Key::PersistentKeepalive},
    };
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](QChar c) { return c.unicode() < 0x80; });
    // Outside ASCII, lower-casing can change the length (and the Kelvin sign
    // becomes "k"), so only then is the lowered copy made.
    const QString lowered = ascii ? QString() : raw.toString().toLower();
    // The view does not own its text; lowered has to stay alive as long as key is used.
    const QStringView key = ascii ? raw : QStringView(lowered);
    for (const auto& [name, k] : kKeys)
        if (key.size() == name.size() && key.compare(name, ascii ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0)
            return k;
    return Key::Other;
}

// A decimal integer with an optional sign and nothing else; none when it
// does not fit an int.
std::optional<int> decimal(QStringView s) {
    qsizetype i = 0;
    bool negative = false;
    // A lone sign is consumed here and then rejected by the length check below, so "-" gives none
    // rather than 0.
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9') return std::nullopt;
        v = v * 10 + (s[i].unicode() - u'0');
        // Checked after each digit so that v cannot overflow however long the text is. One more
        // than the int maximum is let through because "-2147483648" needs it; without the minus
        // sign the same digits fail the range check after the loop.
        if (v > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

// Counts what a reader sees as characters, not UTF-16 units: "e" followed by a combining accent
// counts as 1 although the string size is 2. An empty string gives 0.
qsizetype characterCount(const QString& s) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    qsizetype n = 0;
    while (finder.toNextBoundary() != -1) ++n;
    return n;
}

// Gives 0 to 63, or -1 for anything outside the standard alphabet. "=" also gives -1, so padding
// before the end makes the decoding fail. The URL-safe "-" and "_" must be mapped by the caller
// first.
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
bool decodeBase64(const QVarLengthArray<char16_t, 64>& s, QVarLengthArray<unsigned char, 48>& out) {
    // Empty input passes and yields no bytes; the caller's length check is what rejects it.
    if (s.size() % 4 != 0) return false;
    // Counting stops at 3, which is enough to tell that there is too much padding.
    qsizetype padding = 0;
    while (padding < s.size() && padding < 3 && s[s.size() - 1 - padding] == u'=') ++padding;
    if (padding > 2) return false;
    // Six bits enter per character and a byte leaves as soon as eight are waiting. For "TWFu" the
    // first two values are 19 and 22: acc is 19*64+22 = 1238 with 12 bits, so 1238 >> 4 = 0x4d
    // goes out and 4 bits stay. Older bits shifted off the top have already been written.
    std::uint32_t acc = 0;
    int bits = 0;
    for (qsizetype i = 0; i < s.size() - padding; ++i) {
        const int v = base64Value(s[i]);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Bits that do not fill a byte are dropped: 43 characters carry 258 bits, which make 32 bytes
    // and leave 2.
    return true;
}

}  // namespace

Settings parseWgQuickConfig(const QString& text) {
    // The interface keys and the peer keys touch disjoint fields, and each
    // kind is applied in text order, so one pass over the lines gives what
    // sorting them into the two sections first would.
    Settings s;
    // Section headers do not end a peer. It stays open until the next PublicKey line or the end of
    // the text.
    std::optional<Peer> current;  // a peer begins at its PublicKey line
    bool inPeer = false;          // lines before any header are the interface's
    const QStringView all(text);
    qsizetype start = 0;
    // The equal case handles the text after the last newline, which may be empty. Then start moves
    // past the size and the loop ends. A CR LF pair yields an extra empty line, which is skipped.
    while (start <= all.size()) {
        qsizetype end = start;
        while (end < all.size() && !isNewline(all[end])) ++end;
        const QStringView line = trimBlanks(all.mid(start, end - start));
        start = end + 1;
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[')) {
            // The match is case-sensitive, and any header without "Peer" switches back to the
            // interface.
            inPeer = line.contains(u"Peer");
            continue;
        }
        // Splitting at the first "=" keeps base64 padding in the value.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) continue;
        const Key key = keyOf(trimBlanks(line.left(eq)));
        const QStringView value = trimBlanks(line.mid(eq + 1)).trimmed();

        if (!inPeer) {
            switch (key) {
                case Key::PrivateKey:
                    s.privateKey = value.toString();
                    break;
                case Key::Address:
                    // One address per family is kept, told apart by the colon; a later one of the
                    // same family overwrites the earlier.
                    for (QStringView part : value.split(u',')) {
                        part = part.trimmed();
                        (part.contains(u':') ? s.addressV6 : s.address) = part.toString();
                    }
                    break;
                case Key::Dns:
                    // A later DNS line replaces the earlier list.
                    s.dns.clear();
                    for (QStringView part : value.split(u',')) {
                        part = part.trimmed();
                        if (!part.isEmpty()) s.dns.append(part.toString());
                    }
                    break;
                case Key::Mtu:
                    // Text that is no integer gives the default again, even after a valid MTU
                    // line. The range is not checked.
                    s.mtu = decimal(value).value_or(1280);
                    break;
                default:
                    break;
            }
            continue;
        }

        if (key == Key::PublicKey) {
            // The open peer is stored only when the next one starts, because its other keys follow
            // its PublicKey line. One with an empty key is dropped.
            if (current && !current->publicKey.isEmpty()) s.peers.append(std::move(*current));
            current = Peer{};
            current->publicKey = value.toString();
            continue;
        }
        // Peer keys ahead of the first PublicKey line have nothing to attach to.
        if (!current) continue;
        switch (key) {
            case Key::PresharedKey:
                current->presharedKey = value.toString();
                break;
            case Key::Endpoint:
                current->endpoint = value.toString();
                break;
            case Key::AllowedIPs:
                current->allowedIPs.clear();
                for (QStringView part : value.split(u',')) current->allowedIPs.append(part.trimmed().toString());
                break;
            case Key::PersistentKeepalive:
                // An unreadable value such as "off" clears the interval, and buildWgConfig then
                // writes no line for it.
                current->keepalive = decimal(value);
                break;
            default:
                break;
        }
    }
    // The last peer has no following PublicKey line that would store it.
    if (current && !current->publicKey.isEmpty()) s.peers.append(std::move(*current));
    return s;
}

// Order matters to the device: each public_key line opens a peer and the lines after it belong to
// that peer, so the device-wide lines come first. Addresses, DNS servers and MTU have no place in
// this protocol and must be applied by other means.
QString buildWgConfig(const Settings& settings) {
    QString body;
    body.reserve(256 + settings.peers.size() * 128);
    int lines = 0;
    const auto line = [&](QLatin1String name, const QString& value) {
        // The separator goes before each line except the first, so the body ends without one, and
        // the same counter serves the log.
        if (lines++) body += u'\n';
        body += name;
        body += value;
    };
    line(QLatin1String("private_key="), base64ToHex(settings.privateKey));
    // Makes the device drop the peers it already has instead of merging them with these.
    line(QLatin1String("replace_peers="), QStringLiteral("true"));
    for (const Peer& peer : settings.peers) {
        line(QLatin1String("public_key="), base64ToHex(peer.publicKey));
        if (peer.presharedKey) line(QLatin1String("preshared_key="), base64ToHex(*peer.presharedKey));
        if (peer.endpoint) line(QLatin1String("endpoint="), *peer.endpoint);
        for (const QString& ip : peer.allowedIPs) line(QLatin1String("allowed_ip="), ip);
        if (peer.keepalive) line(QLatin1String("persistent_keepalive_interval="), QString::number(*peer.keepalive));
    }
    // Only the count is logged, because the body contains the private key.
    hostlog::plain(QStringLiteral("IPC config lines=") + QString::number(lines));
    return body;
}

QString base64ToHex(const QString& text) {
    // Trimmed; the URL-safe alphabet mapped to the standard one; blanks
    // removed; padded to a multiple of 4.
    QVarLengthArray<char16_t, 64> s;
    for (QChar c : QStringView(text).trimmed()) {
        // Spaces are skipped anywhere; a tab or line break inside the text still makes the
        // decoding fail.
        if (c == u' ') continue;
        s.append(c == u'-' ? u'+' : c == u'_' ? u'/' : c.unicode());
    }
    while (s.size() % 4 != 0) s.append(u'=');
    QVarLengthArray<unsigned char, 48> bytes;
    // A usual 43-character key gets one "=" and decodes to 32 bytes. A length of 4n+1 would need
    // three, which decodeBase64 refuses.
    if (decodeBase64(s, bytes) && bytes.size() == 32) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // Left unfilled at first; the check for 32 bytes guarantees that all 64 places get a
        // digit.
        QString hex(64, Qt::Uninitialized);
        QChar* out = hex.data();
        for (unsigned char b : bytes) {
            *out++ = QLatin1Char(kDigits[b >> 4]);
            *out++ = QLatin1Char(kDigits[b & 0xf]);
        }
        return hex;
    }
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
        // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        host = t.mid(1, close - 1);
    } else if (t.count(u':') == 1) {
        // Exactly one colon means host:port. With the host missing, the port becomes the first
        // piece and fails the address checks below.
        const QStringList pieces = t.split(u':', Qt::SkipEmptyParts);
        host = pieces.isEmpty() ? QString() : pieces.first();
    } else {
        // No colon, or several: the whole text is taken as the host, which covers a bare IPv6
        // address without a port.
        host = t;
    }

    // Four parts of one to three digits each, 0-255. An empty part ("1..2.3.4")
    // makes it no address.
    const QStringList parts = host.split(u'.');
    const bool isV4 = parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const QString& p) {
                          if (p.isEmpty() || p.size() > 3) return false;
                          for (QChar c : p)
                              if (c < u'0' || c > u'9') return false;
                          // At most three digits reach this point, so the conversion cannot
                          // overflow.
                          return p.toInt() <= 255;
                      });
    if (isV4) return host;

    // Only the characters and the presence of a colon are tested. An address with a zone suffix or
    // an embedded dotted IPv4 part falls back to loopback.
    const bool isV6 =
        host.contains(u':') && std::all_of(host.begin(), host.end(), [](QChar c) {
            return c == u':' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        });
    return isV6 ? host : kLoopback;
}

}  // namespace wgquick
