#pragma once

// koruvpn-tunneld as the end-to-end tests and the benchmarks run it: in the
// foreground, on a socket and a state directory of their own, its resolver
// changes going to a stand-in file, optionally inside a network namespace.
// Also the real-time wait those tests share.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace realtime {

// Spins the event loop until `done` answers true; false once `limitMs` has
// passed. Real processes, real time: the limit only stops a hang.
bool waitFor(const std::function<bool()>& done, int limitMs);

}  // namespace realtime

class TunneldProcess {
public:
    static QString program();

    TunneldProcess() = default;
    ~TunneldProcess() { stop(); }
    TunneldProcess(const TunneldProcess&) = delete;
    TunneldProcess& operator=(const TunneldProcess&) = delete;

    // Starts it and waits (5 s) until its socket accepts a connection; a
    // killed predecessor's socket file does not count. `dir` receives its
    // socket "tunneld.sock", its state "state/" and its runtime files "run/"; `resolverFile` stands in
    // for the machine's resolver settings; an empty `netns` is the caller's
    // own namespace. On failure, error() says why.
    bool start(const QString& dir, const QString& interface, const QString& resolverFile, const QString& netns = {},
               const QStringList& extra = {});
    QString error() const { return _error; }
    // Its standard output dropped (its errors stay); before start().
    void setQuiet(bool quiet) { _quiet = quiet; }
    // Its output goes to `file` (appended), for log(); before start().
    void setLogFile(const QString& file) { _logFile = file; }
    QString log() const;
    // A command that runs the service (program and arguments follow), inside
    // the namespace: setpriv with a reduced capability set, say.
    void setWrapper(const QStringList& wrapper) { _wrapper = wrapper; }
    // SIGTERM, SIGKILL when it has not ended within 5 s.
    void stop();
    // SIGKILL, as a crash would end it.
    void kill();
    bool running() const { return _process && _process->state() != QProcess::NotRunning; }
    qint64 pid() const { return _process ? _process->processId() : 0; }
    QString socketPath() const { return _socket; }

private:
    std::unique_ptr<QProcess> _process;
    QString _socket, _error, _logFile;
    QStringList _wrapper;
    bool _quiet = false;
};
