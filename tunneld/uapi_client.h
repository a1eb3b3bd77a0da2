#pragma once

#include <QString>

#include <optional>
#include <string>

namespace koruvpn::tunneld {

// The WireGuard userspace configuration socket of one device.
class UapiClient {
public:
    explicit UapiClient(QString socketPath) : _path(std::move(socketPath)) {}

    static QString socketPathFor(const QString& interfaceName);

    // True when a device process accepts connections on the socket.
    bool isReady() const;

    // Sends "set=1" with `body` (lines without the operation line and the
    // closing empty line). Returns the errno the device answered (0 = ok), or
    // empty when it did not answer.
    std::optional<int> set(const std::string& body, int timeoutMs = 2000) const;

    // The raw answer of "get=1", or empty on failure.
    std::optional<std::string> get(int timeoutMs = 1000) const;

private:
    std::optional<std::string> _exchange(const std::string& request, int timeoutMs) const;
    QString _path;
};

}  // namespace koruvpn::tunneld
