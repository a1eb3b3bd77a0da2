#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>
#include <stdexcept>

// A configuration map that cannot be read: a required key is missing or a
// text key holds something other than a text. The message names the key and
// never the value (values include the private key).
class ConfigFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection configuration of one server: addresses, ports, keys, routes
// and the transport variant. An immutable value: replace it, never change it;
// copyWith makes a changed copy. It holds the client's private key, so whoever
// stores it stores a secret.
class VpnConfig {
public:
    // Every field, with the defaults of a map that names none of them. Used
    // to build a configuration directly (tests, copyWith).
    struct Fields {
        QString serverHost;
        QString serverDomain;
        QString serverIp;
        QString serverIpv6;
        int serverPort = 51820;
        QString serverPublicKey;
        QString clientPrivateKey;
        QString clientPublicKey;
        QString clientIp;
        QStringList dns{QStringLiteral("8.8.8.8")};
        QStringList allowedIPs{QStringLiteral("0.0.0.0/0")};
        int keepalive = 5;
        QString serverId;
        std::optional<QString> internalIp;
        QList<int> fallbackPorts;
        bool useTcp = false;
        int tcpPort = 65201;
        bool useWs = false;
        QString wsHost;
        int wsPort = 443;
        QString wsPath = QStringLiteral("/ws-vpn");
        bool useDirectUdp = false;
        int userCount = 0;
    };

    // The arguments of copyWith: each one given replaces its field. Use with
    // designated initialisers in this order, e.g.
    //   cfg.copyWith({.serverHost = host, .useTcp = true})
    struct Changes {
        std::optional<QStringList> allowedIPs;
        std::optional<QString> serverHost;
        std::optional<int> serverPort;
        std::optional<int> tcpPort;
        std::optional<bool> useDirectUdp;
        std::optional<bool> useTcp;
        std::optional<bool> useWs;
        std::optional<QString> wsHost;
        std::optional<QString> wsPath;
        std::optional<int> wsPort;
    };

    VpnConfig() = default;
    explicit VpnConfig(Fields fields);

    // Reads the service's map (connect-info reply, login reply or the cached
    // copy). Throws ConfigFormatError when the map is not an object, when the
    // server public key or the client private key is missing, or when a text
    // key holds a non-text value. The fallback ports are shuffled with a
    // fresh random order, or with `rng` when one is given.
    static VpnConfig fromJson(const nlohmann::json& map);
    static VpnConfig fromJson(const nlohmann::json& map, std::mt19937& rng);
    static VpnConfig fromJson(const nlohmann::ordered_json& map);

    // The 18 cached keys, in their fixed order.
    nlohmann::ordered_json toJson() const;

    VpnConfig copyWith(const Changes& changes) const;

    // The wg-quick text handed to the host with "connect".
    QString toWireGuardConf() const;

    // The host the Endpoint line names: an IPv6 serverHost, else serverIp
    // when set, else serverHost.
    QString endpointHost() const;
    // tcpPort when it is 1 or more, else serverPort.
    int effectiveTcpPort() const;

    // "[host]:port" when host contains ":", else "host:port". Brackets are
    // added without looking whether host already has them.
    static QString formatEndpoint(const QString& host, int port);
    static bool isIPv6(const QString& host);

    // An integer unchanged, a text holding a decimal integer (optional sign,
    // no blanks), anything else none. Values outside int are none as well.
    static std::optional<int> _parseInt(const nlohmann::json& value);
    static std::optional<int> _parseInt(const QString& text);

    static QString _normalizeClientIp(const QString& text);

    // The candidate UDP ports: well-known ports (shuffled), the primary port,
    // the other ports (shuffled).
    static QList<int> _parseFallbackPorts(const nlohmann::json& map, int primaryPort);
    static QList<int> _parseFallbackPorts(const nlohmann::json& map, int primaryPort, std::mt19937& rng);

    // Routes covering all of IPv4 except `host`, so that the carrier traffic
    // to the server bypasses the tunnel. allowedIPs unchanged for an IPv6
    // host; ["0.0.0.0/0"] for a host that is not a dotted IPv4 address.
    QStringList _excludeServerIpFromAllowedIPs(const QString& host) const;

    const QString& serverHost() const { return f_.serverHost; }
    const QString& serverDomain() const { return f_.serverDomain; }
    const QString& serverIp() const { return f_.serverIp; }
    const QString& serverIpv6() const { return f_.serverIpv6; }
    int serverPort() const { return f_.serverPort; }
    const QString& serverPublicKey() const { return f_.serverPublicKey; }
    const QString& clientPrivateKey() const { return f_.clientPrivateKey; }
    const QString& clientPublicKey() const { return f_.clientPublicKey; }
    const QString& clientIp() const { return f_.clientIp; }
    const QStringList& dns() const { return f_.dns; }
    const QStringList& allowedIPs() const { return f_.allowedIPs; }
    int keepalive() const { return f_.keepalive; }
    const QString& serverId() const { return f_.serverId; }
    const std::optional<QString>& internalIp() const { return f_.internalIp; }
    const QList<int>& fallbackPorts() const { return f_.fallbackPorts; }
    bool useTcp() const { return f_.useTcp; }
    int tcpPort() const { return f_.tcpPort; }
    bool useWs() const { return f_.useWs; }
    const QString& wsHost() const { return f_.wsHost; }
    int wsPort() const { return f_.wsPort; }
    const QString& wsPath() const { return f_.wsPath; }
    bool useDirectUdp() const { return f_.useDirectUdp; }
    int userCount() const { return f_.userCount; }

    const Fields& fields() const { return f_; }

private:
    static VpnConfig read(const nlohmann::json& map, std::mt19937* rng);
    Fields f_;
};
