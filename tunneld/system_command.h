#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace koruvpn::tunneld {

struct CommandResult {
    int exitCode = -1;
    QByteArray output;
    QByteArray errorOutput;
    bool ok() const { return exitCode == 0; }
};

// Runs a program with an argument vector (never through a shell) and waits,
// bounded, for it to end. `input` is written to its standard input.
CommandResult runCommand(const QString& program, const QStringList& args, const QByteArray& input = {},
                         int timeoutMs = 5000);

// Absolute path of a system tool, looked up in PATH and the sbin directories.
QString findTool(const QString& name);

}  // namespace koruvpn::tunneld
