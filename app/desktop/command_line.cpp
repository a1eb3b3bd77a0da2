/*
 * Turns the command words of koruvpn into D-Bus calls to the client running in this desktop
 * session, and the replies into text or JSON and an exit status. run() settles help and usage
 * errors before it touches the bus, then looks for the client, starts one for connect and show if
 * there is none, and goes on to the command itself. connect and disconnect subscribe to
 * StateChanged, make their call, seed a StateFollower from the properties and hand it to
 * waitFor(). That wait ends when the state gives a verdict, the client leaves the bus or a time
 * limit passes.
 */
#include "app/desktop/command_line.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/desktop/client_bus_names.h"
#include "async/qt_scheduler.h"
#include "koru_build_settings.h"

using namespace std::chrono_literals;

namespace commandline {
namespace {

const QString kService = QString::fromLatin1(clientbus::kService);
const QString kPath = QString::fromLatin1(clientbus::kPath);
const QString kInterface = QString::fromLatin1(clientbus::kInterface);

// A client started here has this long to appear on the bus.
constexpr auto kStartLimit = 30s;
// A connect's verdict: the engine's own limits plus the holder's retries.
constexpr auto kVerdictLimit = 180s;
// A failure is the verdict once the client has not tried again for this long.
constexpr auto kFailureSettle = 5s;
// Counted from the start of the wait, after the Disconnect call itself has been answered.
constexpr auto kDisconnectLimit = 30s;
// Connect waits in the client until its start-up has signed in.
constexpr int kConnectCallLimitMs = 60000;
// Bounds Servers, Disconnect, Show and the property read; the two connect calls have the longer
// limit above.
constexpr int kCallLimitMs = 10000;

// Has to stay in step with run() and wanted(), which parse these words, and with the statuses they
// lead to.
const char* const kUsageText =
    "Usage: koruvpn [COMMAND]\n"
    "Without a command the KORUvpn window opens.\n"
    "\n"
    "Commands (they talk to the KORUvpn client of this desktop session):\n"
    "  status [--json]                the connection state, the server and the traffic\n"
    "  connect [best|REGION|SERVER]   connect and wait for the result; without an\n"
    "                                 argument, to the choice made in the window\n"
    "  disconnect                     disconnect and wait until the tunnel is down\n"
    "  servers [--json]               the servers one can connect to\n"
    "  show                           show the KORUvpn window\n"
    "  --help                         this text\n"
    "  --version                      the version\n"
    "\n"
    "connect and show start KORUvpn hidden when it is not running; the other\n"
    "commands then say \"KORUvpn is not running\".\n"
    "\n"
    "Exit status: 0 done; 1 refused or the connection failed; 2 wrong usage;\n"
    "3 KORUvpn is not running (also without a session bus); 4 connect or show\n"
    "found no session bus to start KORUvpn in, or could not start it.\n";

// Writes UTF-8 whatever the locale, and flushes at once so that a reader on a pipe is not kept
// waiting by stdio's buffer.
void printOut(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Problems go to stderr, so stdout carries nothing but results and --json output stays parseable.
void printErr(const QString& text) {
    std::fputs(("koruvpn: " + text).toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Returns the exit status so that a caller can report the problem and leave in one statement.
int usage(const QString& problem) {
    printErr(problem);
    std::fputs("Try 'koruvpn --help'.\n", stderr);
    return kUsage;
}

// Follows the client's StateChanged signal.
class StateFollower : public QObject {
    Q_OBJECT
public:
    // Seeded from the State property by the command and then overwritten by each signal.
    QString state;
    // Filled by signals alone; it stays empty when no StateChanged has arrived, even if `state`
    // was seeded.
    QString reason;
    // Set while waitFor() runs its loop and empty otherwise, so whoever calls it has to check it
    // first.
    std::function<void()> changed;

public slots:
    // Both fields are stored before `changed` runs, because the callback judges the new state from
    // them.
    void onStateChanged(const QString& s, const QString& r) {
        state = s;
        reason = r;
        if (changed) changed();
    }
};

// The client as seen from this process. Its calls block, and failures, a timeout included, come
// back as error messages for the caller to check.
class Client {
public:
    explicit Client(QDBusConnection bus) : _bus(bus) {}

    // interface() is dereferenced without a check here; run() has made sure it is not null before
    // it builds a Client.
    bool running() const { return _bus.interface()->isServiceRegistered(kService).value(); }

    // QDBus::Block waits without running an event loop, so a StateChanged that arrives during the
    // call reaches its follower once waitFor() runs one.
    QDBusMessage call(const QString& method, const QVariantList& args = {}, int limitMs = kCallLimitMs) const {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        m.setArguments(args);
        return _bus.call(m, QDBus::Block, limitMs);
    }

    // Reads all properties in one GetAll, so the values belong to one reply instead of several
    // calls between which the state could move. `error` is written only when nullopt is returned.
    std::optional<QVariantMap> properties(QString* error) const {
        QDBusMessage m = QDBusMessage::createMethodCall(
            kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
        m << kInterface;
        const QDBusMessage answer = _bus.call(m, QDBus::Block, kCallLimitMs);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
            *error = answer.errorMessage();
            return std::nullopt;
        }
        return qdbus_cast<QVariantMap>(answer.arguments().first());
    }

    // Subscribe before making the call whose outcome is awaited; a change signalled between the
    // call and a later subscription would be lost.
    bool follow(StateFollower& follower) const {
        return _bus.connect(kService, kPath, kInterface, QStringLiteral("StateChanged"), &follower,
                            SLOT(onStateChanged(QString, QString)));
    }

    // Starts the client of this session hidden, in a session of its own so
    // that closing this terminal leaves it running, and waits for it on the bus.
    bool startHidden() const {
        // Worked out before the fork: the process may have other threads by now, and between fork
        // and exec a child should keep to plain system calls, without allocating.
        const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
        const pid_t child = ::fork();
        if (child < 0) return false;
        if (child == 0) {
            ::setsid();
            // The second fork lets the middle process exit at once. The real client is then no
            // child of this command, which need not reap it, and not being a session leader it
            // does not pick up a controlling terminal.
            if (::fork() != 0) ::_exit(0);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                // If this command was itself started with stdin closed, open() may return 0;
                // closing it then would take away the stream just set up.
                if (null > STDERR_FILENO) ::close(null);
            }
            ::execl(program.constData(), program.constData(), "--hidden", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        // Reaps the short-lived middle process, trying again when a signal interrupts the wait.
        // Its status is not used, since whether the client came up is judged by its name on the
        // bus.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        async::QtScheduler scheduler;
        QEventLoop loop;
        QDBusServiceWatcher watcher(kService, _bus, QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
        const async::Timer limit = scheduler.singleShot(kStartLimit, [&] { loop.quit(); });
        // The watcher is already in place, so a client that registers just after this check still
        // ends the loop.
        if (!running()) loop.exec();
        // Asked again because the loop ends both on registration and on the time limit. A failed
        // exec also comes out here, as a name that never appeared.
        return running();
    }

private:
    // Mutable because QDBusConnection::connect() is not const while follow() is.
    mutable QDBusConnection _bus;
};

// An error may carry a name without a message; the name is then better than an empty line.
QString errorText(const QDBusMessage& answer) {
    return answer.errorMessage().isEmpty() ? answer.errorName() : answer.errorMessage();
}

// Units are powers of 1024 and stop at GB: 1023 gives "1023 B", 1536 gives "1.5 KB", and 2 TB
// gives "2048.00 GB".
QString sizeText(qulonglong bytes) {
    if (bytes < 1024) return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024ull * 1024) return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    if (bytes < 1024ull * 1024 * 1024) return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(double(bytes) / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

int status(const Client& client, bool json) {
    QString error;
    const auto p = client.properties(&error);
    if (!p) {
        printErr(QStringLiteral("the client did not answer: ") + error);
        return kFailed;
    }
    // 0 when not connected, and also when the property is absent from the reply.
    const qlonglong since = p->value(QStringLiteral("ConnectedSince")).toLongLong();
    if (json) {
        QJsonObject o;
        o.insert(QStringLiteral("state"), p->value(QStringLiteral("State")).toString());
        o.insert(QStringLiteral("logged_in"), p->value(QStringLiteral("LoggedIn")).toBool());
        o.insert(QStringLiteral("server"), p->value(QStringLiteral("Server")).toString());
        o.insert(QStringLiteral("region"), p->value(QStringLiteral("Region")).toString());
        // Null instead of 0, so that a script cannot take "not connected" for a moment in 1970.
        o.insert(QStringLiteral("connected_since"), since > 0 ? QJsonValue(since) : QJsonValue());
        // QJsonValue has no unsigned 64-bit form, so the counters pass through double, which is
        // exact up to 2^53 bytes.
        o.insert(QStringLiteral("bytes_in"), p->value(QStringLiteral("BytesIn")).toDouble());
        o.insert(QStringLiteral("bytes_out"), p->value(QStringLiteral("BytesOut")).toDouble());
        printOut(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        return kOk;
    }
    printOut(QStringLiteral("State: ") + p->value(QStringLiteral("State")).toString());
    printOut(QStringLiteral("Signed in: ") + (p->value(QStringLiteral("LoggedIn")).toBool() ? "yes" : "no"));
    const QString server = p->value(QStringLiteral("Server")).toString();
    if (!server.isEmpty())
        printOut(QStringLiteral("Server: %1 (%2)").arg(server, p->value(QStringLiteral("Region")).toString()));
    // The text form leaves out the traffic without a verified tunnel, while the JSON form carries
    // the counters in any state.
    if (since > 0) {
        printOut(QStringLiteral("Connected since: ") +
                 QDateTime::fromSecsSinceEpoch(since).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        printOut(QStringLiteral("Received: %1, sent: %2")
                     .arg(sizeText(p->value(QStringLiteral("BytesIn")).toULongLong()),
                          sizeText(p->value(QStringLiteral("BytesOut")).toULongLong())));
    }
    return kOk;
}

int servers(const Client& client, bool json) {
    const QDBusMessage answer = client.call(QStringLiteral("Servers"));
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
        printErr(errorText(answer));
        return kFailed;
    }
    const auto list = qdbus_cast<QList<QVariantMap>>(answer.arguments().first());
    if (json) {
        QJsonArray a;
        // Every key of the client's map is passed on, so a field added there reaches scripts
        // without a change here; the table below picks four.
        for (const QVariantMap& s : list) a.append(QJsonObject::fromVariantMap(s));
        printOut(QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)));
        return kOk;
    }
    // An empty list is a valid answer and exits with 0; with --json it has already been printed as
    // [].
    if (list.isEmpty()) {
        printOut(QStringLiteral("No servers (sign in to KORUvpn first)."));
        return kOk;
    }
    // Negative widths pad on the right and positive ones on the left. A longer value is not cut
    // and pushes its row out of line. The two spaces before AVAILABLE plus the one in the format
    // match the three before %4 in the rows.
    printOut(QStringLiteral("%1 %2 %3 %4")
                 .arg(QStringLiteral("SERVER"), -24)
                 .arg(QStringLiteral("REGION"), -10)
                 .arg(QStringLiteral("USERS"), 6)
                 .arg(QStringLiteral("  AVAILABLE")));
    for (const QVariantMap& s : list)
        printOut(QStringLiteral("%1 %2 %3   %4")
                     .arg(s.value(QStringLiteral("id")).toString(), -24)
                     .arg(s.value(QStringLiteral("region")).toString(), -10)
                     .arg(s.value(QStringLiteral("users")).toInt(), 6)
                     .arg(s.value(QStringLiteral("healthy")).toBool() ? QStringLiteral("yes") : QStringLiteral("no")));
    return kOk;
}

// Waits on the client's StateChanged until `done` answers a status.
int waitFor(StateFollower& follower, async::Duration limit, const std::function<std::optional<int>()>& done,
            const QString& timeoutText) {
    async::QtScheduler scheduler;
    QEventLoop loop;
    // The seeded state may already be the answer, and then no further signal would come to end the
    // loop. `changed` is still empty during this first check.
    std::optional<int> result = done();
    if (result) return *result;
    // Runs on each signal, and also when connectTo()'s settle timer fires without one.
    follower.changed = [&] {
        if ((result = done())) loop.quit();
    };
    // Without this watcher a client that quits would leave the command waiting for the whole
    // limit, as no more signals come from it.
    QDBusServiceWatcher gone(kService, QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &loop, [&] {
        printErr(QStringLiteral("KORUvpn quit"));
        result = kFailed;
        loop.quit();
    });
    const async::Timer timer = scheduler.singleShot(limit, [&] {
        printErr(timeoutText);
        result = kFailed;
        loop.quit();
    });
    loop.exec();
    // The lambda refers to `loop` and `result` in this frame, while the follower belongs to the
    // caller and lives on.
    follower.changed = nullptr;
    return result.value_or(kFailed);
}

int connectTo(const Client& client, const std::optional<QString>& selection) {
    StateFollower follower;
    // Without the signal there would be no way to learn the verdict, so nothing is asked of the
    // client in that case.
    if (!client.follow(follower)) {
        printErr(QStringLiteral("cannot follow the client's state"));
        return kUnreachable;
    }
    const QDBusMessage answer = selection ? client.call(QStringLiteral("ConnectTo"), {*selection}, kConnectCallLimitMs)
                                          : client.call(QStringLiteral("Connect"), {}, kConnectCallLimitMs);
    // Covers a refusal by the client as well as a call that got no reply in time; the wait below
    // starts only for an accepted connect.
    if (answer.type() == QDBusMessage::ErrorMessage) {
        // Asked for whatever is chosen, the tunnel that is up is what was wanted.
        if (!selection && answer.errorName() == QLatin1String(clientbus::kErrorAlreadyConnected)) {
            printOut(errorText(answer));
            return kOk;
        }
        printErr(errorText(answer));
        return kFailed;
    }
    QString error;
    const auto now = client.properties(&error);
    // The tunnel may have come up before the call returned, so the wait starts from the state as
    // it is now.
    if (now) follower.state = now->value(QStringLiteral("State")).toString();
    // Reached when the read failed. "connecting" is neither success nor failure, so the verdict is
    // left to the signals.
    if (follower.state.isEmpty()) follower.state = QStringLiteral("connecting");

    // A failure counts once the client has not tried again for a while.
    async::QtScheduler scheduler;
    // Runs while the state looks failed. For example, error at 0 s, connecting at 3 s and error
    // again at 4 s give the verdict at 9 s, not at 5 s.
    async::Timer settle;
    bool settled = false;
    const int result = waitFor(
        follower, kVerdictLimit,
        [&]() -> std::optional<int> {
            // Tested before `settled`, so a tunnel that is up wins over an earlier failure.
            if (follower.state == QLatin1String("connected")) return kOk;
            if (settled) return kFailed;
            if (follower.state == QLatin1String("disconnected") || follower.state == QLatin1String("error")) {
                // Moving between error and disconnected is still the same failure and does not
                // start the five seconds again.
                if (!settle.isActive())
                    settle = scheduler.singleShot(kFailureSettle, [&] {
                        settled = true;
                        // No signal marks the end of the quiet time, so the check is run again by
                        // hand; it then finds `settled` and returns kFailed.
                        if (follower.changed) follower.changed();
                    });
            } else {
                // The client is trying again, so the next failure gets its own full wait.
                settle = {};
            }
            return std::nullopt;
        },
        QStringLiteral("no result within %1 s").arg(std::chrono::seconds(kVerdictLimit).count()));
    if (result == kOk) {
        // Read afresh because `now` dates from before the wait. If the read fails, only the
        // server's name is missing from the message; the result stays kOk.
        const auto p = client.properties(&error);
        const QString server = p ? p->value(QStringLiteral("Server")).toString() : QString();
        const QString region = p ? p->value(QStringLiteral("Region")).toString() : QString();
        printOut(server.isEmpty() ? QStringLiteral("Connected")
                                  : QStringLiteral("Connected to %1 (%2)").arg(server, region));
    } else if (settled) {
        // After a timeout or the client quitting, waitFor() has already said why, so only a
        // settled failure is reported here.
        printErr(QStringLiteral("connection failed") +
                 (follower.reason.isEmpty() ? QString() : ": " + follower.reason));
    }
    return result;
}

int disconnect(const Client& client) {
    StateFollower follower;
    client.follow(follower);
    const QDBusMessage answer = client.call(QStringLiteral("Disconnect"));
    if (answer.type() == QDBusMessage::ErrorMessage) {
        printErr(errorText(answer));
        return kFailed;
    }
    QString error;
    const auto now = client.properties(&error);
    // An empty state after a failed read matches no verdict, so the wait then depends on the next
    // signal.
    follower.state = now ? now->value(QStringLiteral("State")).toString() : QString();
    const int result = waitFor(
        follower, kDisconnectLimit,
        [&]() -> std::optional<int> {
            // The error state ends the wait as well and counts as done, so the command exits with
            // 0 for it.
            if (follower.state == QLatin1String("disconnected") || follower.state == QLatin1String("error")) return kOk;
            return std::nullopt;
        },
        QStringLiteral("the tunnel is not down after %1 s").arg(std::chrono::seconds(kDisconnectLimit).count()));
    if (result == kOk) printOut(QStringLiteral("Disconnected"));
    return result;
}

}  // namespace

// Decides from the first argument alone whether this start is a command or opens the window.
// `koruvpn` and `koruvpn --hidden` give false, `koruvpn status` gives true. startHidden() relies
// on --hidden giving false, or the client it starts would run as a command.
bool wanted(int argc, char** argv) {
    if (argc < 2) return false;
    const char* first = argv[1];
    // Options of the window (Qt's own, --hidden) begin with a dash.
    for (const char* word : {"--help", "-h", "--version"})
        if (std::strcmp(first, word) == 0) return true;
    // Unknown words count as commands too, so a typing error gets a usage message from run() and
    // not a window.
    return first[0] != '-';
}

int run(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    // value(0) gives an empty string when there are no arguments, which ends below as an unknown
    // command.
    const QString command = args.value(0);
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    if (command == QLatin1String("--version")) {
        std::printf("koruvpn %s\n", KORU_VERSION);
        return kOk;
    }

    const QStringList rest = args.mid(1);
    bool json = false;
    std::optional<QString> selection;
    if (command == QLatin1String("status") || command == QLatin1String("servers")) {
        if (rest.size() > 1 || (rest.size() == 1 && rest.first() != QLatin1String("--json")))
            return usage(QStringLiteral("%1 takes only --json").arg(command));
        // The check above leaves two cases, no argument or exactly --json.
        json = !rest.isEmpty();
    } else if (command == QLatin1String("connect")) {
        // A leading dash is refused here so that a mistyped option is not sent to the client as a
        // server id.
        if (rest.size() > 1 || (rest.size() == 1 && rest.first().startsWith('-')))
            return usage(QStringLiteral("connect takes one of best, a region or a server"));
        // Left unset, it makes connectTo() call Connect, which uses the choice made in the window;
        // `connect best` sends "best" through ConnectTo instead.
        if (!rest.isEmpty()) selection = rest.first();
    } else if (command == QLatin1String("disconnect") || command == QLatin1String("show")) {
        if (!rest.isEmpty()) return usage(QStringLiteral("%1 takes no arguments").arg(command));
    } else {
        return usage(QStringLiteral("unknown command '%1'").arg(command));
    }

    // Has to exist before the bus is used, the event loops run or startHidden() asks for the
    // program's path.
    QCoreApplication app(argc, argv);
    // Teaches Qt D-Bus the list of maps that Servers answers with.
    qDBusRegisterMetaType<QList<QVariantMap>>();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        // connect and show could have started a client, so for them the missing bus is what stops
        // the command; for the others it just means that no client is running.
        if (command != QLatin1String("connect") && command != QLatin1String("show")) {
            printErr(QStringLiteral("KORUvpn is not running (no desktop session bus)"));
            return kNotRunning;
        }
        printErr(QStringLiteral("no desktop session bus to start KORUvpn in"));
        return kUnreachable;
    }
    Client client(bus);
    if (!client.running()) {
        if (command != QLatin1String("connect") && command != QLatin1String("show")) {
            printErr(QStringLiteral("KORUvpn is not running"));
            return kNotRunning;
        }
        if (!client.startHidden()) {
            printErr(QStringLiteral("KORUvpn could not be started"));
            return kUnreachable;
        }
    }

    if (command == QLatin1String("status")) return status(client, json);
    if (command == QLatin1String("servers")) return servers(client, json);
    if (command == QLatin1String("disconnect")) return disconnect(client);
    if (command == QLatin1String("show")) {
        // Needed after startHidden() too, as the client was started with its window hidden.
        const QDBusMessage answer = client.call(QStringLiteral("Show"));
        if (answer.type() == QDBusMessage::ErrorMessage) {
            printErr(errorText(answer));
            return kFailed;
        }
        return kOk;
    }
    // connect is the one command left here, since the parsing above has turned away unknown words.
    return connectTo(client, selection);
}

}  // namespace commandline

#include "command_line.moc"
