/*
 * Frames and parses the messages exchanged with the service and checks the tunnel configurations
 * they carry. A message is JSON behind a four-byte length: encodeFrame() writes it, FrameDecoder
 * cuts a byte stream back into payloads, and exchange() uses both for one request and its reply.
 * For configurations, normaliseConfiguration() calls parseTunnelSettings(), which calls
 * parseWgConfig(), and values are rewritten in canonical text on the way. Mind the two meanings of
 * an empty optional: the functions that check a whole configuration return an error text, so empty
 * is success, while those that parse one value return empty on failure.
 */
#include "tunneld/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

namespace koruvpn::tunneld {

using nlohmann::json;

QByteArray encodeFrame(const json& message) {
    // Invalid UTF-8 is replaced in the output; the default handler would throw instead.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // Throws rather than cutting the text short. The limit counts the payload without its prefix,
    // just as FrameDecoder counts it, so what is encoded here can also be decoded.
    if (text.size() > kMaxFrameSize) throw std::length_error("frame too large");
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size() + 4));
    // The length goes out with its highest byte first: 300 is written as 00 00 01 2c.
    const auto n = static_cast<std::uint32_t>(text.size());
    out.append(static_cast<char>((n >> 24) & 0xff));
    out.append(static_cast<char>((n >> 16) & 0xff));
    out.append(static_cast<char>((n >> 8) & 0xff));
    out.append(static_cast<char>(n & 0xff));
    out.append(text.data(), static_cast<qsizetype>(text.size()));
    return out;
}

void FrameDecoder::feed(const char* data, std::size_t size) {
    // Once the stream is broken its bytes are ignored, so the buffer cannot grow any further.
    if (_broken || size == 0) return;
    _buffer.append(data, static_cast<qsizetype>(size));
}

// One feed() may complete several frames or none, so callers repeat this until it returns
// NeedMore. `payload` is written only when the result is Frame.
FrameDecoder::Result FrameDecoder::next(QByteArray& payload) {
    if (_broken) return Result::TooLarge;
    if (_buffer.size() < 4) return Result::NeedMore;
    // Read as unsigned bytes, since a plain char of 0x80 or more could be sign-extended and spoil
    // the length.
    const auto* p = reinterpret_cast<const unsigned char*>(_buffer.constData());
    const std::uint32_t n =
        (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    // The prefix is consumed, so the stream stays in step and the next call starts at the
    // following frame.
    if (n == 0) {
        _buffer.remove(0, 4);
        return Result::Empty;
    }
    // Tested before waiting for the payload, so an absurd length never causes buffering. The state
    // is final: without a usable length there is no telling where the next frame begins.
    if (n > kMaxFrameSize) {
        _broken = true;
        _buffer.clear();
        return Result::TooLarge;
    }
    // The prefix stays in the buffer until the whole frame has arrived and is simply read again on
    // the next call.
    if (static_cast<std::size_t>(_buffer.size()) < 4 + std::size_t(n)) return Result::NeedMore;
    payload = _buffer.mid(4, static_cast<qsizetype>(n));
    _buffer.remove(0, static_cast<qsizetype>(4 + std::size_t(n)));
    return Result::Frame;
}

bool parseRequest(const QByteArray& payload, Request& request, ProtocolError& error) {
    // The id is stored before the operation is looked at, so a request refused for its `op` can
    // still be answered under its own id. If the id itself is bad it stays empty, and makeError()
    // then writes null.
    request = Request{};
    json parsed = json::parse(payload.constData(), payload.constData() + payload.size(), nullptr,
                              /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = {code::kBadJson, "payload is not a JSON object"};
        return false;
    }
    // Up to this value every integer is exact in a double, which is how many JSON readers hold
    // numbers.
    constexpr std::int64_t kMaxId = (std::int64_t(1) << 53) - 1;
    const auto idIt = parsed.find("id");
    if (idIt != parsed.end() && idIt->is_number_integer()) {
        // The parser keeps non-negative integers as unsigned. Comparing them in that type means a
        // huge value is refused without first being converted.
        if (idIt->is_number_unsigned()) {
            const auto v = idIt->get<std::uint64_t>();
            if (v <= std::uint64_t(kMaxId)) request.id = static_cast<std::int64_t>(v);
        } else {
            const auto v = idIt->get<std::int64_t>();
            if (v >= 0 && v <= kMaxId) request.id = v;
        }
    }
    if (!request.id) {
        error = {code::kBadRequest, "id must be an integer 0..2^53-1"};
        return false;
    }
    const auto opIt = parsed.find("op");
    if (opIt == parsed.end() || !opIt->is_string()) {
        error = {code::kBadRequest, "op must be a string"};
        return false;
    }
    request.op = opIt->get<std::string>();
    // The move comes last, because both iterators point into `parsed`.
    request.body = std::move(parsed);
    return true;
}

std::optional<json> exchange(int fd, const json& request, int timeoutMs) {
    // A single deadline covers sending and receiving together, so a peer that trickles bytes
    // cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto wait = [&](short events) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        // False once the deadline has passed. A poll cut short by a signal also counts as a
        // failure, as does a hang-up without the requested event.
        return left.count() > 0 && ::poll(&p, 1, int(left.count())) == 1 && (p.revents & events);
    };
    const QByteArray frame = encodeFrame(request);
    for (qsizetype sent = 0; sent < frame.size();) {
        if (!wait(POLLOUT)) return std::nullopt;
        // A send may take only part of the frame, so the loop goes on from `sent`; a full socket
        // buffer leads back to poll. MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE.
        const auto n =
            ::send(fd, frame.constData() + sent, std::size_t(frame.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        if (n > 0) sent += n;
    }
    FrameDecoder decoder;
    QByteArray payload;
    char buf[4096];
    for (;;) {
        switch (decoder.next(payload)) {
            case FrameDecoder::Result::Frame: {
                json reply = json::parse(payload.constData(), payload.constData() + payload.size(), nullptr, false);
                // Status events may arrive ahead of the reply and are skipped. The id is not
                // compared: the first object without an `event` member is taken as the reply, so
                // only one request may be outstanding on the descriptor.
                if (reply.is_object() && reply.contains("event")) continue;
                if (!reply.is_object()) return std::nullopt;
                return reply;
            }
            case FrameDecoder::Result::NeedMore:
                // Leaves only the switch, going on to the read below.
                break;
            default:
                return std::nullopt;
        }
        if (!wait(POLLIN)) return std::nullopt;
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero bytes means that the peer closed the connection before a whole reply came.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
        if (n > 0) decoder.feed(buf, std::size_t(n));
    }
}

json makeResult(std::optional<std::int64_t> id, json result) {
    json out = json::object();
    out["id"] = id ? json(*id) : json(nullptr);
    out["ok"] = true;
    // A null result becomes an empty object, so a successful reply always has an object or another
    // real value there.
    out["result"] = result.is_null() ? json::object() : std::move(result);
    return out;
}

json makeError(std::optional<std::int64_t> id, const std::string& code, const std::string& message) {
    json out = json::object();
    out["id"] = id ? json(*id) : json(nullptr);
    out["ok"] = false;
    out["error"] = {{"code", code}, {"message", message}};
    return out;
}

json makeStatusEvent(const std::string& configId, TunnelStatus status) {
    // Has no id, as it answers no request; the `event` member is how exchange() tells it from a
    // reply.
    return json{{"event", "status"}, {"configId", configId}, {"status", static_cast<int>(status)}};
}

// --- validation ---------------------------------------------------------

namespace {

bool allOf(std::string_view s, bool (*pred)(unsigned char)) {
    // True for empty input, so callers that need content must test the length themselves. The cast
    // keeps bytes from 0x80 up out of the negative range.
    return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

bool isPrintable(unsigned char c) {
    // Bytes from 0x80 up pass, which lets UTF-8 text through. A space passes too, so
    // parseWgConfig() tests for it separately.
    return c >= 0x20 && c != 0x7f;
}

bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Digits only, no sign and no leading zero: what the device reads is then the
// number that was checked ("-0" is a number to some parsers and not to others).
bool isDecimal(std::string_view s, long long min, long long max, long long* out = nullptr) {
    // Ten digits always fit in a long long, so the conversion cannot overflow. "0" is accepted,
    // "007" and an empty string are not.
    if (s.empty() || s.size() > 10 || !allOf(s, isDigit) || (s.size() > 1 && s[0] == '0')) return false;
    long long v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v < min || v > max) return false;
    if (out) *out = v;
    return true;
}

bool isKeyHex(std::string_view v) {
    return v.size() == 64 && allOf(v, isHex);
}

// A literal endpoint: "a.b.c.d:port" or "[v6]:port", in its canonical text.
// Names are refused, so a configuration can never make the service resolve
// anything.
std::optional<std::string> literalEndpoint(std::string_view v) {
    std::string host;
    std::string_view port;
    const bool v6 = !v.empty() && v.front() == '[';
    if (v6) {
        const auto close = v.find(']');
        // In "[::1]:51820" the bracket closes at index 4, the colon must be at 5 and the port
        // starts at 6.
        if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return std::nullopt;
        host = std::string(v.substr(1, close - 1));
        port = v.substr(close + 2);
    } else {
        const auto colon = v.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(v.substr(0, colon));
        port = v.substr(colon + 1);
    }
    const auto address = parseIpAddress(host);
    // The address family must agree with the brackets. "::1:80" splits into "::1" and "80", both
    // valid alone, but is refused because an IPv6 address needs brackets here.
    if (!address || (address->find(':') != std::string::npos) != v6 || !isDecimal(port, 1, 65535)) return std::nullopt;
    return (v6 ? "[" + *address + "]:" : *address + ":") + std::string(port);
}

// Changes ASCII letters only and ignores the locale. Keys pass through it, so one key written in
// two cases is recognised as the same.
std::string lowercase(std::string_view v) {
    std::string out(v);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return out;
}

// The pointer refers into `obj` and is valid only while that member is unchanged. A missing member
// and one of another type both give null.
const std::string* stringMember(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

bool isValidInterfaceName(const std::string& name) {
    // Linux allows 16 bytes for an interface name including the final zero, hence 15. The dot
    // names are refused because interface names also serve as directory names under /sys.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    return allOf(name, [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

std::optional<std::string> parseIpAddress(const std::string& text) {
    // The longest written form of an IPv6 address, one with an embedded IPv4 part, has 45
    // characters.
    if (text.empty() || text.size() > 45) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        inet_ntop(AF_INET, &a4, buf, sizeof buf);
        return std::string(buf);
    }
    in6_addr a6{};
    // An address with a zone such as "fe80::1%eth0" is refused. The others come back as
    // inet_ntop() writes them, so "2001:DB8:0::1" gives "2001:db8::1" and equal addresses are
    // equal strings.
    if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        inet_ntop(AF_INET6, &a6, buf, sizeof buf);
        return std::string(buf);
    }
    return std::nullopt;
}

std::optional<Cidr> parseCidr(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto addr = parseIpAddress(text.substr(0, slash));
    if (!addr) return std::nullopt;
    Cidr c;
    c.family = addr->find(':') == std::string::npos ? AF_INET : AF_INET6;
    c.address = *addr;
    long long prefix = 0;
    // The family has to be known by now, as it sets the upper bound. An empty prefix or one like
    // "08" fails in isDecimal().
    if (!isDecimal(std::string_view(text).substr(slash + 1), 0, c.family == AF_INET ? 32 : 128, &prefix))
        return std::nullopt;
    c.prefix = static_cast<int>(prefix);
    return c;
}

std::string Cidr::network() const {
    unsigned char bytes[16] = {};
    const int len = family == AF_INET ? 4 : 16;
    inet_pton(family, address.c_str(), bytes);
    for (int i = 0; i < len; ++i) {
        const int keep = std::clamp(prefix - i * 8, 0, 8);
        bytes[i] &= static_cast<unsigned char>(0xff00 >> keep);
    }
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(prefix);
}

bool coversFamily(const std::vector<Cidr>& ranges, int family) {
    // Each range as [first, last] of the address read as a 128-bit number.
    __extension__ typedef unsigned __int128 U;
    const int bits = family == AF_INET ? 32 : 128;
    std::vector<std::pair<U, U>> spans;
    for (const auto& r : ranges) {
        if (r.family != family) continue;
        unsigned char bytes[16] = {};
        if (inet_pton(family, r.address.c_str(), bytes) != 1) continue;
        U value = 0;
        for (int i = 0; i < bits / 8; ++i) value = (value << 8) | bytes[i];
        const int host = bits - r.prefix;
        // The offset of the last address, one less than the number of addresses. A full 128-bit
        // range is handled apart, because shifting by the width of the type is undefined.
        const U size = host >= 128 ? ~U(0) : (U(1) << host) - 1;
        const U first = host >= 128 ? 0 : value & ~size;
        spans.emplace_back(first, first + size);
    }
    // Sorting by first address lets a single pass find gaps, whatever the order or overlap of the
    // ranges.
    std::sort(spans.begin(), spans.end());
    const U last = bits == 128 ? ~U(0) : (U(1) << bits) - 1;
    U next = 0;  // the first address not covered yet
    for (const auto& [first, end] : spans) {
        if (first > next) return false;
        // Returning here also keeps `end + 1` from wrapping to 0 at the highest IPv6 address.
        if (end >= last) return true;
        next = std::max(next, end + 1);
    }
    // Reached when the ranges stop short of the last address, and also when there are none of this
    // family.
    return false;
}

namespace {

// Every line is kept in its canonical form, so that the device applies
// exactly what was checked. Where the device takes one value per key (the
// interface's keys, and each peer's but its allowed IPs) a second line would
// override the checked one: it is refused, as is a peer named twice.
std::optional<std::string> parseWgConfig(const std::string& body, TunnelSettings& s) {
    if (body.size() > kMaxWgConfigBytes) return "wgConfig: larger than 524288 bytes";
    if (body.find('\0') != std::string::npos || body.find('\r') != std::string::npos)
        return "wgConfig: control characters";
    // Counted before the loop, so an oversized text is refused before anything is stored for it.
    const auto lineCount = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
    if (lineCount > kMaxWgConfigLines) return "wgConfig: more than 16384 lines";

    bool inPeer = false;
    int peers = 0;
    std::set<std::string> seenRoutes;
    std::set<std::string> seenPeers;
    std::set<std::string, std::less<>> interfaceKeys, peerKeys;  // of the current section
    std::size_t lineNo = 0;
    std::size_t pos = 0;
    // A text that is empty or ends in a line break has one last empty line, which is skipped;
    // `pos` then lies past the end and the loop stops.
    while (pos <= body.size()) {
        const auto end = std::min(body.find('\n', pos), body.size());
        const std::string_view line(body.data() + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (line.empty()) continue;
        const auto where = "wgConfig line " + std::to_string(lineNo) + ": ";
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) return where + "not key=value";
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (!allOf(value, isPrintable) || value.find(' ') != std::string_view::npos)
            return where + "bad characters in value";
        // A key may appear once in each section. allowed_ip is exempt because it may repeat, and
        // public_key because it opens a section and has its own check for duplicates.
        if (key != "allowed_ip" && key != "public_key" && !(inPeer ? peerKeys : interfaceKeys).emplace(key).second)
            return where + std::string(key) + " given twice";
        std::string canonical;
        if (key == "private_key") {
            if (inPeer) return where + "private_key must appear once, before the peers";
            if (!isKeyHex(value)) return where + "private_key must be 64 hex digits";
            canonical = lowercase(value);
        } else if (key == "listen_port") {
            long long port = 0;
            if (inPeer || !isDecimal(value, 0, 65535, &port)) return where + "bad listen_port";
            s.listenPort = static_cast<int>(port);
            canonical = value;
        } else if (key == "replace_peers") {
            if (inPeer || value != "true") return where + "replace_peers must be true, before the peers";
            canonical = value;
        } else if (key == "public_key") {
            if (!isKeyHex(value)) return where + "public_key must be 64 hex digits";
            canonical = lowercase(value);
            if (!seenPeers.insert(canonical).second) return where + "public_key names a peer twice";
            // Never goes back to false, so an interface key after the first peer is refused.
            // Clearing the set lets each peer have its own endpoint and other single keys.
            inPeer = true;
            peerKeys.clear();
            ++peers;
        } else if (key == "preshared_key") {
            if (!inPeer || !isKeyHex(value)) return where + "preshared_key must be 64 hex digits in a peer";
            canonical = lowercase(value);
        } else if (key == "endpoint") {
            const auto endpoint = inPeer ? literalEndpoint(value) : std::nullopt;
            if (!endpoint) return where + "endpoint must be a literal address:port";
            canonical = *endpoint;
        } else if (key == "allowed_ip") {
            if (!inPeer) return where + "allowed_ip outside a peer";
            if (value.empty()) continue;  // a trailing comma in the wg-quick text; harmless
            const auto cidr = parseCidr(std::string(value));
            if (!cidr) return where + "allowed_ip is not a CIDR range";
            canonical = cidr->network();
            // The set spans all peers, so a range is entered once in `allowedIps`, while each
            // peer's line is still written out below.
            if (seenRoutes.insert(canonical).second) {
                Cidr net = *cidr;
                net.address = canonical.substr(0, canonical.find('/'));
                s.allowedIps.push_back(net);
            }
        } else if (key == "persistent_keepalive_interval") {
            if (!inPeer || !isDecimal(value, 0, 65535)) return where + "bad persistent_keepalive_interval";
            canonical = value;
        } else if (key == "replace_allowed_ips") {
            if (!inPeer || value != "true") return where + "replace_allowed_ips must be true, in a peer";
            canonical = value;
        } else {
            return where + "key not allowed";
        }
        // Lines are added in input order, because the keys after a public_key belong to that peer.
        s.wgLines.push_back(std::string(key) + "=" + canonical);
    }
    if (!interfaceKeys.count("private_key")) return "wgConfig: no private_key";
    if (peers == 0) return "wgConfig: no peer";
    return std::nullopt;
}

// What a tunnel address may not be, whatever the machine's interfaces: it
// would answer for the machine itself or for a whole group of hosts.
std::optional<std::string> reservedAddressKind(const Cidr& a) {
    // The texts include their article, since the caller places them between "is" and "address".
    if (a.family == AF_INET) {
        unsigned char b[4] = {};
        inet_pton(AF_INET, a.address.c_str(), b);
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "the unspecified";
        if (b[0] == 127) return "a loopback";
        if (b[0] == 169 && b[1] == 254) return "a link-local";
        if (b[0] >= 224 && b[0] <= 239) return "a multicast";
        if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return "the broadcast";
        return std::nullopt;
    }
    in6_addr v6{};
    inet_pton(AF_INET6, a.address.c_str(), &v6);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "the unspecified";
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return "a loopback";
    if (IN6_IS_ADDR_LINKLOCAL(&v6)) return "a link-local";
    if (IN6_IS_ADDR_MULTICAST(&v6)) return "a multicast";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parseTunnelSettings(const json& pc, TunnelSettings& s) {
    // Optional members that are absent keep the defaults of the struct. After an error `s` may be
    // partly filled and must not be used.
    s = TunnelSettings{};
    if (!pc.is_object()) return "providerConfiguration: not an object";
    const auto* wg = stringMember(pc, "wgConfig");
    if (!wg) return "wgConfig: missing or not a string";
    if (auto err = parseWgConfig(*wg, s)) return err;

    const auto addrs = pc.find("addresses");
    if (addrs != pc.end()) {
        if (!addrs->is_array() || addrs->size() > 2) return "addresses: 0 to 2 strings";
        for (const auto& a : *addrs) {
            const auto cidr = a.is_string() ? parseCidr(a.get<std::string>()) : std::nullopt;
            if (!cidr) return "addresses: not a CIDR address";
            if (const auto kind = reservedAddressKind(*cidr))
                return "addresses: " + cidr->address + " is " + *kind + " address";
            for (const auto& other : s.addresses)
                if (other.address == cidr->address) return "addresses: " + cidr->address + " given twice";
            s.addresses.push_back(*cidr);
        }
    }
    const auto dns = pc.find("dns");
    if (dns != pc.end()) {
        if (!dns->is_array() || dns->size() > 16) return "dns: 0 to 16 strings";
        for (const auto& d : *dns) {
            const auto ip = d.is_string() ? parseIpAddress(d.get<std::string>()) : std::nullopt;
            if (!ip) return "dns: not an IP address";
            s.dns.push_back(*ip);
        }
    }
    const auto mtu = pc.find("mtu");
    if (mtu != pc.end()) {
        if (!mtu->is_number_integer()) return "mtu: not an integer";
        const auto v = mtu->get<long long>();
        if (v < kMinMtu || v > kMaxMtu) return "mtu: must be 576..9000";
        s.mtu = static_cast<int>(v);
    }
    const bool hasV6 =
        std::any_of(s.addresses.begin(), s.addresses.end(), [](const Cidr& c) { return c.family == AF_INET6; });
    // IPv6 requires links to carry packets of 1280 bytes. The check comes after both members are
    // read and also applies when the MTU is the default.
    if (hasV6 && s.mtu < 1280) return "mtu: at least 1280 with an IPv6 address";
    const auto remote = pc.find("remote");
    if (remote != pc.end()) {
        const auto ip = remote->is_string() ? parseIpAddress(remote->get<std::string>()) : std::nullopt;
        if (!ip) return "remote: not an IP address";
        s.remote = *ip;
    }
    return std::nullopt;
}

std::optional<std::string> normaliseConfiguration(const json& in, json& out) {
    if (!in.is_object()) return "configuration: not an object";
    // Built afresh from known members, so unknown ones are not carried over. `in` and `out` must
    // be different objects, as this line would otherwise empty the input.
    out = json::object();
    const auto* bundle = stringMember(in, "providerBundleIdentifier");
    if (!bundle || bundle->empty() || bundle->size() > 255 || !allOf(*bundle, [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == '_';
        }))
        return "providerBundleIdentifier: 1-255 chars of A-Za-z0-9.-_";
    out["providerBundleIdentifier"] = *bundle;
    for (const char* key : {"serverAddress", "localizedDescription"}) {
        const auto it = in.find(key);
        if (it == in.end()) {
            // An absent text is stored as an empty string, but a null is refused as not being a
            // string.
            out[key] = "";
            continue;
        }
        if (!it->is_string() || it->get_ref<const std::string&>().size() > 255 ||
            !allOf(it->get_ref<const std::string&>(), isPrintable))
            return std::string(key) + ": 0-255 printable chars";
        out[key] = *it;
    }
    for (const char* key : {"includeAllNetworks", "enabled"}) {
        const auto it = in.find(key);
        if (it != in.end() && !it->is_boolean()) return std::string(key) + ": not a bool";
        // The first test guards the second: an absent flag is stored as false without reading past
        // the end.
        out[key] = it != in.end() && it->get<bool>();
    }
    const auto pcIt = in.find("providerConfiguration");
    // A configuration without tunnel settings is valid and stored with an empty object. Any other
    // value that is not an object is refused by parseTunnelSettings().
    if (pcIt == in.end() || (pcIt->is_object() && pcIt->empty())) {
        out["providerConfiguration"] = json::object();
        return std::nullopt;
    }
    TunnelSettings s;
    if (auto err = parseTunnelSettings(*pcIt, s)) return err;
    // What is stored is what was checked, in the form it was checked in: a
    // later start reads the same values whatever the parser's leniency.
    std::string wg;
    for (const auto& line : s.wgLines) wg += (wg.empty() ? "" : "\n") + line;
    json pc = {{"wgConfig", wg}};
    // Optional members are written only if they were given, so an absent one stays absent instead
    // of being fixed at the default of this run.
    if (pcIt->contains("addresses")) {
        pc["addresses"] = json::array();
        for (const auto& a : s.addresses) pc["addresses"].push_back(a.text());
    }
    if (pcIt->contains("dns")) pc["dns"] = s.dns;
    if (pcIt->contains("mtu")) pc["mtu"] = s.mtu;
    if (pcIt->contains("remote")) pc["remote"] = s.remote;
    out["providerConfiguration"] = std::move(pc);
    return std::nullopt;
}

// Reports the first peer only: lines before its public_key are skipped, and a second public_key
// ends the loop. A reply without peers gives zeros.
json statsFromUapi(const std::string& reply) {
    std::uint64_t rx = 0, tx = 0, hs = 0;
    bool inFirstPeer = false;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        const auto end = std::min(reply.find('\n', pos), reply.size());
        const std::string_view line(reply.data() + pos, end - pos);
        pos = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "public_key") {
            if (inFirstPeer) break;
            inFirstPeer = true;
            continue;
        }
        if (!inFirstPeer) continue;
        std::uint64_t v = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // Every value of the peer is tried as a number before its key is looked at, so text is
        // expected here. A partial match such as "12x" is also reset to 0.
        if (ec != std::errc() || p != value.data() + value.size()) v = 0;
        if (key == "rx_bytes")
            rx = v;
        else if (key == "tx_bytes")
            tx = v;
        else if (key == "last_handshake_time_sec")
            hs = v;
    }
    return json{{"rx", rx}, {"tx", tx}, {"latest_handshake", hs}};
}

std::string statsReplyText(const json& stats) {
    // The ordered type keeps the members in the order they are added; the plain one would sort
    // them and put latest_handshake first.
    nlohmann::ordered_json out;
    for (const char* key : {"rx", "tx", "latest_handshake"}) out[key] = stats.value(key, std::uint64_t(0));
    // Written only when true, so without leak protection the reply has just the three counters.
    if (stats.value("leak_protection", false)) out["leak_protection"] = true;
    return out.dump();
}

}  // namespace koruvpn::tunneld
