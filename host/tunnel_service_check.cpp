/*
 * Finds out, before a tunnel is asked for, whether the koruvpn-tunneld socket can be reached and
 * used by this user. Both checks open a short-lived connection through connectTo and close it
 * again. checkTunnelService turns the connect's errno into a fault, while checkTunnelServiceBusy
 * sends a status request over a connection that was accepted. An empty result means that no such
 * fault was recognised, not that the service works.
 */
#include "host/tunnel_service_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "tunneld/protocol.h"

namespace host {

QStringList tunnelServiceProgramDirs() {
    return {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/libexec/koruvpn"), QStringLiteral("/usr/local/sbin"),
            QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin")};
}

namespace {

// A non-blocking connection to the socket the way the client makes one (a
// local connect answers at once), or -1 with the connect's errno in `error`
// (0 when the path cannot be a socket's or no socket could be made).
int connectTo(const QString& socketPath, int* error) {
    *error = 0;
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The array has 108 bytes on Linux: a path of 107 still leaves the closing zero that the
    // cleared struct provides, one of 108 does not.
    if (path.isEmpty() || path.size() >= qsizetype(sizeof addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    // Being non-blocking, a connect to a full backlog fails with EAGAIN instead of waiting;
    // checkTunnelService reports no fault for that.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // On failure errno is stored before close, which may overwrite it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    *error = errno;
    ::close(fd);
    return -1;
}

}  // namespace

std::optional<TunnelServiceProblem> checkTunnelService(const QString& socketPath, const QStringList& programDirs) {
    int error = 0;
    const int fd = connectTo(socketPath, &error);
    if (fd >= 0) ::close(fd);
    if (fd < 0 && error == 0) return std::nullopt;

    std::optional<TunnelServiceFault> fault;
    QString what;
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            // A missing socket has two causes; whether the program is found in one of the
            // directories tells them apart.
            if (QStandardPaths::findExecutable(QStringLiteral("koruvpn-tunneld"), programDirs).isEmpty()) {
                fault = TunnelServiceFault::notInstalled;
                what = QStringLiteral("koruvpn-tunneld is not installed");
            } else {
                fault = TunnelServiceFault::notRunning;
                what = QStringLiteral("koruvpn-tunneld is not running");
            }
            break;
        // The socket file is there but nobody listens on it.
        case ECONNREFUSED:
            fault = TunnelServiceFault::notRunning;
            what = QStringLiteral("koruvpn-tunneld is not running");
            break;
        case EACCES:
        case EPERM:
            fault = TunnelServiceFault::refused;
            what = QStringLiteral("koruvpn-tunneld refuses this user (not in the group koruvpn?)");
            break;
        // A successful connect ends here too, with error still 0.
        default:
            return std::nullopt;
    }
    return TunnelServiceProblem{*fault, error,
                                QStringLiteral("%1: connect(%2) failed: errno=%3 (%4)")
                                    .arg(what, socketPath)
                                    .arg(error)
                                    .arg(QString::fromLocal8Bit(std::strerror(error)))};
}

std::optional<TunnelServiceProblem> checkTunnelServiceBusy(const QString& socketPath, std::optional<uid_t> alsoTrusted,
                                                           std::chrono::milliseconds limit) {
    int error = 0;
    const int fd = connectTo(socketPath, &error);
    if (fd < 0) return std::nullopt;
    std::optional<nlohmann::json> reply;
    // An empty alsoTrusted equals no uid, so by default root alone is asked. Otherwise nothing is
    // sent and reply stays empty.
    ucred peer{};
    socklen_t len = sizeof peer;
    // Asked only of the service itself: its answer decides what the user reads.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && (peer.uid == 0 || peer.uid == alsoTrusted))
        reply = koruvpn::tunneld::exchange(fd, {{"id", 1}, {"op", "status"}}, int(limit.count()));
    ::close(fd);
    // A missing field counts as not busy.
    if (!reply || !reply->value("ok", false) || !reply->value("result", nlohmann::json::object()).value("busy", false))
        return std::nullopt;
    return TunnelServiceProblem{
        TunnelServiceFault::otherUser, 0,
        QStringLiteral("koruvpn-tunneld: another user's tunnel holds the machine (%1 answers busy)").arg(socketPath)};
}

}  // namespace host
