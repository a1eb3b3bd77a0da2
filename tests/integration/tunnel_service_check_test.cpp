// What a fresh install meets when koruvpn-tunneld cannot be used: the check
// on real sockets and files, and the host's answer to "connect" through the
// real channels and the real tunneld client.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>

#include "async/task.h"
#include "async/virtual_scheduler.h"
#include "channels/method_channel.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/tunnel_service_check.h"
#include "host/tunneld_provider.h"
#include "host/vpn_manager.h"

using host::checkTunnelService;
using host::TunnelServiceProblem;

namespace {

// A socket file at `path`; listening, or left behind by a process that ended.
int bindSocket(const QString& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (!listening) {
        ::close(fd);
        return -1;
    }
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// The check as another, unprivileged user runs it: root passes every file
// permission, so a root test asks from a child that gave its rights away.
std::optional<TunnelServiceFault> checkAsNobody(const QString& socketPath) {
    if (::geteuid() != 0) {
        const auto p = checkTunnelService(socketPath, {});
        return p ? std::optional(p->fault) : std::nullopt;
    }
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFd[0]);
        char answer = 'x';
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            const auto p = checkTunnelService(socketPath, {});
            answer = p ? char('0' + int(p->fault)) : '-';
        }
        [[maybe_unused]] const auto n = ::write(pipeFd[1], &answer, 1);
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    char answer = 'x';
    [[maybe_unused]] const auto n = ::read(pipeFd[0], &answer, 1);
    ::close(pipeFd[0]);
    ::waitpid(pid, nullptr, 0);
    if (answer >= '0' && answer <= '2') return static_cast<TunnelServiceFault>(answer - '0');
    return std::nullopt;
}

}  // namespace

TEST(TunnelServiceCheck, TellsMissingFromStoppedFromRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString programs = dir.filePath(QStringLiteral("sbin"));
    ASSERT_TRUE(QDir().mkpath(programs));
    const QString missing = dir.filePath(QStringLiteral("run/tunneld.sock"));

    // Nothing at all: neither the socket nor the program.
    auto p = checkTunnelService(missing, {programs});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fault, TunnelServiceFault::notInstalled);
    EXPECT_EQ(p->error, ENOENT);
    EXPECT_EQ(
        p->description,
        QStringLiteral("koruvpn-tunneld is not installed: connect(%1) failed: errno=2 (No such file or directory)")
            .arg(missing));

    // Installed, never started.
    QFile program(programs + QStringLiteral("/koruvpn-tunneld"));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.close();
    program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    p = checkTunnelService(missing, {programs});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fault, TunnelServiceFault::notRunning);

    // Crashed: its socket is left, nobody listens.
    const QString stale = dir.filePath(QStringLiteral("stale.sock"));
    bindSocket(stale, false);
    p = checkTunnelService(stale, {});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fault, TunnelServiceFault::notRunning);
    EXPECT_EQ(p->error, ECONNREFUSED);
    EXPECT_TRUE(p->description.contains(QStringLiteral("connect(%1) failed: errno=%2").arg(stale).arg(ECONNREFUSED)));

    // Running: nothing to report, for a user the socket lets in.
    const QString live = dir.filePath(QStringLiteral("live.sock"));
    const int fd = bindSocket(live, true);
    EXPECT_FALSE(checkTunnelService(live, {}));

    // Running, but this user is not in the socket's group.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(live).constData(), 0660), 0);
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(live).constData(), 0), 0);
    }
    EXPECT_EQ(checkAsNobody(live), TunnelServiceFault::refused);
    ::close(fd);
}

// "connect" with no service behind the socket fails at once with the fault's
// code, instead of accepting a tunnel that never comes up.
TEST(TunnelServiceCheck, HostAnswersConnectWithTheFault) {
    QTemporaryDir dir;
    const QString socketPath = dir.filePath(QStringLiteral("tunneld.sock"));
    bindSocket(socketPath, false);

    hostlog::Capture log;
    async::VirtualScheduler sched;
    channels::InProcessMessenger messenger{sched};
    channels::MethodChannel vpnChannel{messenger.appSide(), host::kVpnChannel};
    host::VpnManager vpn(std::make_shared<host::TunneldProvider>(socketPath, sched), sched);
    auto platform = std::make_shared<host::PlatformChannels>(vpn);
    platform->setupChannels(messenger.hostSide());

    channels::ValueMap arguments;
    arguments.emplace(channels::Value("config"), channels::Value(std::string("[Interface]\n")));
    std::optional<channels::PlatformException> error;
    bool done = false;
    auto task = async::run([&]() -> async::Task<> {
        try {
            co_await vpnChannel.invokeMethod("connect", channels::Value(arguments));
        } catch (const channels::PlatformException& e) {
            error = e;
        }
        done = true;
    });
    QElapsedTimer t;
    t.start();
    while (!done && t.elapsed() < 5000) {
        QCoreApplication::processEvents();
        sched.runUntilIdle();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), "tunnel_service_not_running");
    const QString expected =
        QStringLiteral("koruvpn-tunneld is not running: connect(%1) failed: errno=%2 (Connection refused)")
            .arg(socketPath)
            .arg(ECONNREFUSED);
    EXPECT_EQ(QString::fromStdString(error->message()), expected);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("VpnManager: ") + expected))
        << log.lines().join('\n').toStdString();
}
