/*
 * Talks to a WireGuard device over its Unix control socket, with one connection per exchange.
 * set() and get() build a request ending in an empty line, _exchange() sends it and collects the
 * answer until it is complete, and the errno in that answer decides the result. The answer is
 * awaited in the calling thread, up to the given timeout.
 */
#include "tunneld/uapi_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>

#include <cerrno>
#include <cstring>

namespace koruvpn::tunneld {

namespace {

int connectUnix(const QByteArray& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte must stay for the closing zero: a 108-byte sun_path takes at most 107 characters.
    if (path.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

QString UapiClient::socketPathFor(const QString& interfaceName) {
    return QStringLiteral("/var/run/wireguard/%1.sock").arg(interfaceName);
}

bool UapiClient::isReady() const {
    const int fd = connectUnix(_path.toLocal8Bit());
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::string> UapiClient::_exchange(const std::string& request, int timeoutMs) const {
    const int fd = connectUnix(_path.toLocal8Bit());
    if (fd < 0) return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send() may take only part of the request, and MSG_NOSIGNAL turns a closed peer into an
        // error instead of a SIGPIPE that would end the service.
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Every answer ends with "errno=N\n\n".
    std::string reply;
    char buf[4096];
    for (;;) {
        // The timeout counts from the start of the exchange, so each wait gets only what is left
        // of it.
        const auto left = timeoutMs - static_cast<int>(clock.elapsed());
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, left);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        // An empty line alone is not enough; a line starting with errno= must be there too, since
        // the answer may arrive in pieces.
        if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0 &&
            (reply.rfind("errno=", 0) == 0 || reply.find("\nerrno=") != std::string::npos)) {
            ::close(fd);
            return reply;
        }
        if (reply.size() > (8u << 20)) break;
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<int> UapiClient::set(const std::string& body, int timeoutMs) const {
    std::string request = "set=1\n" + body;
    // "fwmark=5" becomes "set=1\nfwmark=5\n\n", whether or not the body ended in a newline.
    if (!request.empty() && request.back() != '\n') request += '\n';
    request += '\n';
    const auto reply = _exchange(request, timeoutMs);
    if (!reply) return std::nullopt;
    const auto pos = reply->rfind("errno=");
    if (pos == std::string::npos) return std::nullopt;
    return std::atoi(reply->c_str() + pos + 6);
}

std::optional<std::string> UapiClient::get(int timeoutMs) const {
    auto reply = _exchange("get=1\n\n", timeoutMs);
    if (!reply) return std::nullopt;
    const auto pos = reply->rfind("errno=");
    // A non-zero errno is a failure here, while set() hands it to the caller.
    if (pos == std::string::npos || std::atoi(reply->c_str() + pos + 6) != 0) return std::nullopt;
    return reply;
}

}  // namespace koruvpn::tunneld
