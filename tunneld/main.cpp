// koruvpn-tunneld: keeps the saved tunnel configurations and runs the
// WireGuard tunnel for the desktop client. See PROTOCOL.md.

#include "tunneld/tunnel_service.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>

using namespace koruvpn::tunneld;

namespace {
void logLine(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    const char* level = "";
    if (type == QtWarningMsg) level = "warning: ";
    else if (type == QtCriticalMsg || type == QtFatalMsg) level = "error: ";
    std::fprintf(stderr, "koruvpn-tunneld: %s%s\n", level, msg.toLocal8Bit().constData());
    std::fflush(stderr);
}
}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(logLine);
    // Signals are read from a descriptor so shutdown runs on the event loop.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    // Done before the service exists, because threads inherit the mask of the thread that starts
    // them. An unblocked signal would end the process at once instead of reaching the descriptor.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    ServiceOptions options;
    QString error;
    if (!options.parse(app.arguments(), &error)) {
        std::fprintf(stderr, "%s\n", error.toLocal8Bit().constData());
        return 2;
    }
    // Comes before the root check and the fork, so unlocking runs in the foreground and its result
    // is the exit code.
    if (options.unlock) return TunnelService::unlock(options);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "koruvpn-tunneld: must run as root\n");
        return 1;
    }
    // Changes to the root directory but keeps the standard streams open, so logLine() still
    // reaches stderr. The fork precedes the service because a child keeps only the calling thread.
    if (!options.foreground && ::daemon(0, 1) != 0) {
        std::perror("daemon");
        return 1;
    }
    TunnelService service(options);
    if (!service.start(&error)) {
        qCritical().noquote() << error;
        return 1;
    }
    const int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier notifier(sfd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        signalfd_siginfo info{};
        // Several signals may be pending; the non-blocking read empties the descriptor, so they
        // lead to one shutdown.
        while (::read(sfd, &info, sizeof info) == sizeof info) {
        }
        qInfo() << "stopping";
        service.shutdown();
        app.quit();
    });
    return app.exec();
}
