/*
 * Runs the sandbox service as a child process and talks to it over HTTP. start() launches it with
 * a fresh state directory, waits for the ready file and takes the hosts, file paths and control
 * port from it; the accessors and control() depend on those values, so start() must have succeeded
 * first. The calls block: process waits hold the thread, and control() spins a local event loop.
 */
#include "tests/support/sandbox_service.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <stdexcept>

// Defined here, like the destructor, because the header only forward-declares QProcess and
// unique_ptr needs the whole type to delete it.
SandboxService::SandboxService() = default;

SandboxService::~SandboxService() { stop(); }

QString SandboxService::programPath() {
    return QStringLiteral(KORU_BINARY_DIR "/sandbox/service/koruvpn-sandbox-service");
}

bool SandboxService::start(QString* error, const QString& bind, const QStringList& extraArgs) {
    // An earlier service must have ended before its state directory is replaced below, which
    // deletes the old one.
    stop();
    if (!QFile::exists(programPath())) {
        if (error) *error = programPath() + QStringLiteral(" is not built (target koruvpn-sandbox-service)");
        return false;
    }
    _dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/koruvpn-sandbox-XXXXXX"));
    _process = std::make_unique<QProcess>();
    // readAll() reads one channel only; merging puts stderr into what output() returns.
    _process->setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("--state-dir"), _dir->path(), QStringLiteral("--bind"), bind,
                     QStringLiteral("--exit-with-parent")};
    args += extraArgs;
    _process->start(programPath(), args);
    if (!_process->waitForStarted(5000)) {
        if (error) *error = QStringLiteral("cannot start the sandbox service: ") + _process->errorString();
        return false;
    }
    // Start-up (keys, certificates, sockets) takes milliseconds; the ready
    // file appears once both servers listen.
    const QString readyPath = _dir->filePath(QStringLiteral("ready.json"));
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(readyPath)) {
        // Gives up early when the program has exited, rather than sitting out the 10 seconds.
        if (_process->state() != QProcess::Running || deadline.hasExpired()) {
            // Leaves a moment for the last output to arrive, so the message can say why start-up
            // failed.
            _process->waitForFinished(100);
            if (error) *error = QStringLiteral("sandbox service did not become ready: ") + QString::fromUtf8(output());
            stop();
            return false;
        }
        // Serves as the pause between checks, at most 20 ms, and takes in what the program prints
        // meanwhile.
        _process->waitForReadyRead(20);
    }
    QFile f(readyPath);
    f.open(QIODevice::ReadOnly);
    const json ready = json::parse(f.readAll().toStdString());
    _apiHost = QString::fromStdString(ready["api_host"].get<std::string>());
    _caFile = QString::fromStdString(ready["ca_file"].get<std::string>());
    _settingsFile = QString::fromStdString(ready["settings_file"].get<std::string>());
    _controlPort = ready["control_port"].get<int>();
    return true;
}

// Asks the program to end, then kills it if it is still there after 5 seconds. The process object
// and the directory stay, so output() still works afterwards. Does nothing when no process runs.
void SandboxService::stop() {
    if (_process && _process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(2000);
        }
    }
}

bool SandboxService::isRunning() const { return _process && _process->state() == QProcess::Running; }

ClientSettings SandboxService::settings() const { return ClientSettings::fromFile(_settingsFile); }

// Reading consumes: each call returns only what was printed since the one before.
QByteArray SandboxService::output() const { return _process ? _process->readAll() : QByteArray(); }

SandboxService::json SandboxService::control(const QByteArray& method, const QString& path, const json& body) const {
    QNetworkAccessManager nam;
    // The path goes in last, so percent escapes in it are not taken for placeholders by a later
    // arg().
    QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(_controlPort).arg(path));
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray data = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
    QNetworkReply* reply = nam.sendCustomRequest(req, method, data);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Bounds the wait: after 10 seconds the loop quits with the reply unfinished, which the check
    // below turns into an exception. HTTP error statuses such as 404 end there too, since Qt
    // reports them as reply errors.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        // Taken before abort(), which sets an error of its own.
        const std::string why = reply->errorString().toStdString();
        reply->abort();
        reply->deleteLater();
        throw std::runtime_error("sandbox control " + path.toStdString() + " failed: " + why);
    }
    const QByteArray text = reply->readAll();
    reply->deleteLater();
    // A body that is not JSON throws json::parse_error, not std::runtime_error.
    return json::parse(text.toStdString());
}

SandboxService::json SandboxService::requestsTo(const QString& path) const {
    json out = json::array();
    for (const auto& r : requests())
        if (r["path"] == path.toStdString()) out.push_back(r);
    return out;
}

QString SandboxService::lastCode(const QString& email, const QString& kind) const {
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("email"), email);
    const json box = control("GET", QStringLiteral("/_control/mailbox?") + q.toString(QUrl::FullyEncoded));
    QString code;
    // No early exit: later messages overwrite earlier ones, so the last match in the list is
    // returned.
    for (const auto& m : box["messages"])
        if (m["kind"] == kind.toStdString()) code = QString::fromStdString(m["code"].get<std::string>());
    return code;
}
