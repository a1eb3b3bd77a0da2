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

std::optional<TunnelServiceProblem> checkTunnelService(const QString& socketPath, const QStringList& programDirs) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= qsizetype(sizeof addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);

    std::optional<TunnelServiceFault> fault;
    QString what;
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            if (QStandardPaths::findExecutable(QStringLiteral("koruvpn-tunneld"), programDirs).isEmpty()) {
                fault = TunnelServiceFault::notInstalled;
                what = QStringLiteral("koruvpn-tunneld is not installed");
            } else {
                fault = TunnelServiceFault::notRunning;
                what = QStringLiteral("koruvpn-tunneld is not running");
            }
            break;
        case ECONNREFUSED:
            fault = TunnelServiceFault::notRunning;
            what = QStringLiteral("koruvpn-tunneld is not running");
            break;
        case EACCES:
        case EPERM:
            fault = TunnelServiceFault::refused;
            what = QStringLiteral("koruvpn-tunneld refuses this user (not in the group koruvpn?)");
            break;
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
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= qsizetype(sizeof addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    std::optional<nlohmann::json> reply;
    ucred peer{};
    socklen_t len = sizeof peer;
    // Asked only of the service itself: its answer decides what the user reads.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && (peer.uid == 0 || peer.uid == alsoTrusted))
        reply = koruvpn::tunneld::exchange(fd, {{"id", 1}, {"op", "status"}}, int(limit.count()));
    ::close(fd);
    if (!reply || !reply->value("ok", false) || !reply->value("result", nlohmann::json::object()).value("busy", false))
        return std::nullopt;
    return TunnelServiceProblem{
        TunnelServiceFault::otherUser, 0,
        QStringLiteral("koruvpn-tunneld: another user's tunnel holds the machine (%1 answers busy)").arg(socketPath)};
}

}  // namespace host
