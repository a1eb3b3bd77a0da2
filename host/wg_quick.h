#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The host's reading of the wg-quick text it receives with "connect", and the
// WireGuard device configuration built from it. Pure functions that never
// throw: bad input gives empty or default values and a log line, and the
// tunnel manager decides from the result whether a connect can go on.
namespace wgquick {

struct Peer {
    QString publicKey;                    // base64
    std::optional<QString> presharedKey;  // base64
    std::optional<QString> endpoint;      // as written: host:port, [v6]:port
    QStringList allowedIPs;               // as written
    std::optional<int> keepalive;         // seconds

    bool operator==(const Peer&) const = default;
};

// The parsed interface and its peers.
struct Settings {
    QString privateKey;  // base64 as written
    QString address;     // IPv4, prefix length included
    QString addressV6;
    QStringList dns;
    int mtu = 1280;
    QList<Peer> peers;  // in the order they were completed

    bool operator==(const Settings&) const = default;
};

Settings parseWgQuickConfig(const QString& text);

// The body of a userspace configuration "set" request: key=value lines joined
// by a line feed, without the opening operation line and the closing empty
// line, and without a line feed after the last line.
QString buildWgConfig(const Settings& settings);

// 64 lowercase hex characters of a 32-byte base64 key (standard or URL-safe
// alphabet, padding optional), or "" with a log line.
QString base64ToHex(const QString& text);

// The bare IP address of an endpoint, or "127.0.0.1" when it has none (host
// names are never resolved).
QString sanitizeRemoteAddress(const std::optional<QString>& endpoint);

}  // namespace wgquick
