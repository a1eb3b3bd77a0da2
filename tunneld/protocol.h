#pragma once

// Wire format of the tunnel service's Unix socket (see PROTOCOL.md) and the
// validators for everything a client may send. Shared by the service and by
// clients; depends only on Qt Core, nlohmann/json and the standard library.

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace koruvpn::tunneld {

inline constexpr std::size_t kMaxFrameSize = 1u << 20;
inline constexpr std::size_t kMaxWgConfigBytes = 512u * 1024u;
inline constexpr std::size_t kMaxWgConfigLines = 16384;
inline constexpr std::size_t kMaxProviderMessageBytes = 65536;
// What one uid may keep saved: the count and the size of each (its compact
// JSON text). Their product stays well below a frame, so a user's own
// `loadAll` always fits one.
inline constexpr std::size_t kMaxConfigurationsPerUid = 8;
inline constexpr std::size_t kMaxConfigurationBytes = 64u * 1024u;
// Ports below this one are bound only for root's configurations.
inline constexpr int kFirstUnprivilegedPort = 1024;
inline constexpr int kMinMtu = 576;
inline constexpr int kMaxMtu = 9000;

// Raw values of the tunnel status as a VPN framework reports them.
enum class TunnelStatus : int {
    Invalid = 0,
    Disconnected = 1,
    Connecting = 2,
    Connected = 3,
    Reasserting = 4,
    Disconnecting = 5,
};

namespace code {
inline constexpr const char* kForbidden = "forbidden";
inline constexpr const char* kBadFrame = "bad_frame";
inline constexpr const char* kTooLarge = "too_large";
inline constexpr const char* kTruncated = "truncated";
inline constexpr const char* kBadJson = "bad_json";
inline constexpr const char* kBadRequest = "bad_request";
inline constexpr const char* kUnknownOp = "unknown_op";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kNotEnabled = "not_enabled";
inline constexpr const char* kInvalidConfig = "invalid_config";
inline constexpr const char* kNotRunning = "not_running";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kQuota = "quota";
inline constexpr const char* kRateLimited = "rate_limited";
inline constexpr const char* kTooManyConnections = "too_many_connections";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kDeviceError = "device_error";
inline constexpr const char* kInternal = "internal";
}  // namespace code

// Length-prefixed frame around the compact JSON text of `message`.
// Throws std::length_error when the payload would exceed kMaxFrameSize.
QByteArray encodeFrame(const nlohmann::json& message);

// Incremental decoder for one direction of a connection: feed whatever the
// socket delivered, then take frames until it answers NeedMore.
class FrameDecoder {
public:
    enum class Result { NeedMore, Frame, Empty, TooLarge };

    void feed(const char* data, std::size_t size);
    void feed(const QByteArray& data) { feed(data.constData(), static_cast<std::size_t>(data.size())); }

    // On Frame, `payload` holds the frame's bytes. After TooLarge the stream
    // cannot be resynchronised and the decoder stays in that state.
    Result next(QByteArray& payload);

    // True when bytes of an incomplete frame are buffered.
    bool midFrame() const { return !_buffer.isEmpty(); }
    std::size_t buffered() const { return static_cast<std::size_t>(_buffer.size()); }

private:
    QByteArray _buffer;
    bool _broken = false;
};

struct Request {
    std::optional<std::int64_t> id;  // empty when missing or not a usable integer
    std::string op;
    nlohmann::json body;  // the whole request object
};

struct ProtocolError {
    std::string code;
    std::string message;
};

// Parses one frame payload as a request. On failure `error` is set and the
// reply goes to `request.id` (which may be empty).
bool parseRequest(const QByteArray& payload, Request& request, ProtocolError& error);

// Sends `request` on the connected stream socket `fd` and returns its reply,
// skipping notifications; empty when the peer closes, sends what is no frame,
// or `timeoutMs` pass. For a short exchange outside an event loop.
std::optional<nlohmann::json> exchange(int fd, const nlohmann::json& request, int timeoutMs);

nlohmann::json makeResult(std::optional<std::int64_t> id, nlohmann::json result);
nlohmann::json makeError(std::optional<std::int64_t> id, const std::string& code, const std::string& message);
nlohmann::json makeStatusEvent(const std::string& configId, TunnelStatus status);

// --- validation ---------------------------------------------------------

struct Cidr {
    int family = 0;       // AF_INET or AF_INET6
    std::string address;  // canonical text of the address as given (host bits kept)
    int prefix = 0;
    std::string text() const { return address + "/" + std::to_string(prefix); }
    // The network: host bits cleared, as routes need it.
    std::string network() const;
};

bool isValidInterfaceName(const std::string& name);
std::optional<Cidr> parseCidr(const std::string& text);
// Canonical text of a literal IPv4/IPv6 address, or empty.
std::optional<std::string> parseIpAddress(const std::string& text);
// Whether `ranges` together hold every address of `family` (AF_INET or
// AF_INET6): 0.0.0.0/1 with 128.0.0.0/1 routes as much as 0.0.0.0/0.
bool coversFamily(const std::vector<Cidr>& ranges, int family);

// What the service needs from a provider configuration to bring a tunnel up.
struct TunnelSettings {
    std::vector<std::string> wgLines;  // checked userspace-configuration lines
    std::vector<Cidr> allowedIps;      // of all peers, duplicates removed, networks
    std::vector<Cidr> addresses;
    std::vector<std::string> dns;
    int mtu = 1280;
    std::string remote;
    int listenPort = 0;  // 0: any
};

// Checks a provider configuration map. Errors name the member, never a value.
std::optional<std::string> parseTunnelSettings(const nlohmann::json& providerConfiguration, TunnelSettings& settings);

// Checks a saved configuration object and yields the form that is stored
// (known members only). An empty providerConfiguration is accepted here.
std::optional<std::string> normaliseConfiguration(const nlohmann::json& configuration, nlohmann::json& normalised);

// The getStats reply body from a UAPI get=1 answer (first peer's counters).
nlohmann::json statsFromUapi(const std::string& uapiGetReply);
// Its reply text, members in the order rx, tx, latest_handshake, and
// leak_protection when it is on.
std::string statsReplyText(const nlohmann::json& stats);

}  // namespace koruvpn::tunneld
