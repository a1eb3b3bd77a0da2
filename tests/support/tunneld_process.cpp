/*
 * Runs koruvpn-tunneld as a child process and reports success only once its Unix socket takes a
 * connection. start() builds the argument vector, puts the wrapper and, if asked, `ip netns exec`
 * in front, then polls through realtime::waitFor, which keeps Qt events flowing meanwhile. Its
 * failures go through stop(), which drops the process object but leaves the error text in place.
 * The output settings and the wrapper take effect in start(), so later changes do not reach a
 * running child.
 */
#include "tests/support/tunneld_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstring>

namespace realtime {

bool waitFor(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // The condition is tested before the clock, so even a limit of 0 gives `done` one chance.
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace realtime

namespace {

bool accepts(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    // sun_path must keep room for a closing zero: with its 108 bytes on Linux, a path of 107 bytes
    // fits and one of 108 is refused. The zeroed addr supplies that last byte.
    if (std::size_t(p.size()) >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, p.constData(), std::size_t(p.size()));
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

QString TunneldProcess::program() {
    return QStringLiteral(KORU_BINARY_DIR "/tunneld/koruvpn-tunneld");
}

bool TunneldProcess::start(const QString& dirPath, const QString& interface, const QString& resolverFile,
                           const QString& netns, const QStringList& extra) {
    auto fail = [&](const QString& why) {
        _error = why;
        stop();
        return false;
    };
    _error.clear();
    if (!QFile::exists(program())) return fail("build koruvpn-tunneld first: " + program());
    const QDir dir(dirPath);
    _socket = dir.filePath(QStringLiteral("tunneld.sock"));
    QStringList args{"--foreground",        "--socket",          _socket,       "--state-dir", dir.filePath("state"),
                     "--runtime-dir",       dir.filePath("run"), "--interface", interface,     "--dns-mode",
                     "file:" + resolverFile};
    args += extra;
    _process = std::make_unique<QProcess>();
    if (!_logFile.isEmpty()) {
        _process->setProcessChannelMode(QProcess::MergedChannels);
        _process->setStandardOutputFile(_logFile, QIODevice::Append);
    } else if (_quiet) {
        _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process->setStandardOutputFile(QProcess::nullDevice());
    } else {
        _process->setProcessChannelMode(QProcess::ForwardedChannels);
    }
    const QStringList command = _wrapper + QStringList{program()} + args;
    if (netns.isEmpty())
        _process->start(command.first(), command.mid(1));
    else
        _process->start(QStringLiteral("ip"), QStringList{"netns", "exec", netns} + command);
    if (!_process->waitForStarted(5000)) return fail(QStringLiteral("koruvpn-tunneld did not start"));
    const QString socket = _socket;
    // A child that exits early ends the wait at once instead of using up the 5 s; the second
    // running() check turns that exit into a failure.
    if (!realtime::waitFor([&] { return !running() || accepts(socket); }, 5000) || !running())
        return fail(QStringLiteral("koruvpn-tunneld opened no socket"));
    return true;
}

void TunneldProcess::stop() {
    if (!_process) return;
    if (running()) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) _process->kill();
        // Gives a killed child time to be reaped before the QProcess is destroyed; after a normal
        // exit it returns immediately.
        _process->waitForFinished(2000);
    }
    _process.reset();
}

void TunneldProcess::kill() {
    if (!_process) return;
    _process->kill();
    _process->waitForFinished(5000);
    _process.reset();
}

QString TunneldProcess::log() const {
    QFile f(_logFile);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}
