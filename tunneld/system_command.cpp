/*
 * Runs an external program and blocks until it ends or times out, collecting its output, and looks
 * up a tool's path.
 */
#include "tunneld/system_command.h"

#include <QProcess>
#include <QStandardPaths>

namespace koruvpn::tunneld {

CommandResult runCommand(const QString& program, const QStringList& args, const QByteArray& input,
                         int timeoutMs) {
    CommandResult r;
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.start(QIODevice::ReadWrite);
    // Each wait gets the full timeout: 5000 ms allows 5 s to start, 5 s to finish and 1 s after
    // the kill.
    if (!p.waitForStarted(timeoutMs)) {
        r.errorOutput = p.errorString().toUtf8();
        return r;
    }
    if (!input.isEmpty()) p.write(input);
    // Gives the child end of file; one that reads all its input would otherwise wait until the
    // timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        r.errorOutput = "timed out";
        return r;
    }
    r.output = p.readAllStandardOutput();
    r.errorOutput = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

QString findTool(const QString& name) {
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    return path.isEmpty() ? name : path;
}

}  // namespace koruvpn::tunneld
