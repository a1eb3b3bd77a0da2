// The client's face on the session bus, through the application as it is
// wired: the App library started through its entry point, the sandbox service
// over TLS on loopback, and a caller of its own on the private session bus
// (scripts/with-session), as another program of the desktop would be. Also the
// command line where no client runs.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <QXmlStreamReader>

#include <csignal>
#include <memory>

#include "app/components/auth_common.h"
#include "app/desktop/client_bus_names.h"
#include "app/koru_vpn_app.h"
#include "app/platform/client_settings.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/main/vpn_provider_holder.h"
#include "app/services/vpn_service.h"
#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/command_run.h"
#include "tests/support/sandbox_service.h"
#include "tests/ui/app_process.h"

// Drives the client over the session bus and compares its replies with the state of the provider
// inside it. The entry point builds the client in this process, and a second bus connection calls
// it from the same thread, so every wait for a reply has to keep the event loop running. A test
// starts the client first, then signs in if it needs to, and checks for a fatal failure after each
// step, because a fatal assertion leaves only the helper it is in. Command-line runs and the start
// in another session use the built host program as a separate process.
extern "C" int koruvpn_app_entry(channels::BinaryMessenger*, QWidget*, async::Scheduler*);

namespace {

const QString kService = QString::fromLatin1(clientbus::kService);
const QString kPath = QString::fromLatin1(clientbus::kPath);
const QString kInterface = QString::fromLatin1(clientbus::kInterface);
// The path is fixed at compile time: KORU_BINARY_DIR has to be a string literal, as it is joined
// to the rest by literal concatenation.
const QString kHostProgram = QStringLiteral(KORU_BINARY_DIR "/app/koruvpn_host");

// Runs the event loop in slices of at most 20 ms until the condition holds, and returns false once
// the limit has passed. The condition is tested before the deadline, so one that already holds
// succeeds whatever the limit. Objects queued with deleteLater are not deleted by these slices;
// TearDown sees to those.
bool spinUntil(const std::function<bool()>& done, int limitMs = 20000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Another program of the desktop: a connection of its own to the session bus,
// so that every call goes through the bus daemon.
class Caller : public QObject {
    Q_OBJECT
public:
    // A named connection is separate from QDBusConnection::sessionBus(). The name is unique in the
    // process, and asking for it again returns the same connection, so two Callers alive at once
    // would share one. The list type is registered because qdbus_cast needs it to unpack the
    // answer of Servers.
    Caller() : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop-caller"))) {
        qDBusRegisterMetaType<QList<QVariantMap>>();
        // Signals are delivered through the event loop, so states and reasons grow only while
        // something spins it.
        bus.connect(kService, kPath, kInterface, QStringLiteral("StateChanged"), this,
                    SLOT(onStateChanged(QString, QString)));
    }
    // Gives the name back, so that the next test's Caller opens a new connection instead of
    // getting this one.
    ~Caller() override { QDBusConnection::disconnectFromBus(QStringLiteral("desktop-caller")); }

    // The answer, with the event loop running meanwhile (the client answers on it).
    QDBusMessage callOn(const QString& interface, const QString& method, const QVariantList& args = {},
                        int limitMs = 30000) {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, interface, method);
        m.setArguments(args);
        QDBusPendingCall pending = bus.asyncCall(m, limitMs);
        // The wait is a second longer than the call's own limit, so that a call nobody answers
        // ends as an error reply from the bus library first. A blocking call would hold up the
        // very thread that has to answer it. If the wait still runs out, reply() gives an invalid
        // message, neither a reply nor an error.
        spinUntil([&] { return pending.isFinished(); }, limitMs + 1000);
        return pending.reply();
    }
    QDBusMessage call(const QString& method, const QVariantList& args = {}) { return callOn(kInterface, method, args); }
    QVariantMap properties() {
        const QDBusMessage r =
            callOn(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"), {kInterface});
        // The map arrives in its marshalled form, and qdbus_cast unpacks it. A reply without
        // arguments, such as an error, gives an empty map.
        return r.arguments().isEmpty() ? QVariantMap() : qdbus_cast<QVariantMap>(r.arguments().first());
    }

    QDBusConnection bus;
    // Filled in step with reasons: the same index in both belongs to one signal.
    QStringList states;
    QStringList reasons;

public slots:
    void onStateChanged(const QString& state, const QString& reason) {
        states << state;
        reasons << reason;
    }
};

// The program's command line.
CommandRun runCommand(const QStringList& args) {
    return runToEnd(kHostProgram, args);
}

// Holds one client per test. The window owns the widget tree, and root only points into it, so
// root is usable from a successful start() until TearDown. The scheduler and messenger outlast the
// test and serve the next client too.
class DesktopBus : public SandboxSuiteTest {
protected:
    static async::QtScheduler& scheduler() { return appProcessScheduler(); }
    static channels::InProcessMessenger& messenger() { return appProcessMessenger(); }

    void start() {
        ASSERT_NE(sandbox, nullptr) << startError.toStdString();
        // Set before the entry point runs, so that settings read while the client is being built
        // are already the sandbox's.
        ClientSettings::setCurrent(sandbox->settings());
        window = std::make_unique<QWidget>();
        auto* content = new QWidget(window.get());
        (new QVBoxLayout(window.get()))->addWidget(content);
        ASSERT_EQ(koruvpn_app_entry(&messenger().appSide(), content, &scheduler()), 0);
        // The entry point returns only a status, so the application object is looked up in the
        // widget it was given. The client is still initializing when start() returns.
        root = content->findChild<KoruVpnApp*>();
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override {
        // Deletes the client with its window and leaves root dangling. Objects that were queued
        // for deletion meanwhile are then deleted explicitly, so that none lives on into the next
        // test.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The cast is unchecked: it holds only while the application's provider really is a
    // VpnProviderHolder, and it needs a root set by start().
    VpnProvider& provider() const { return static_cast<VpnProviderHolder&>(root->provider()).provider(); }
    bool onSignIn() const { return root->router()->currentKey().startsWith(QStringLiteral("login_")); }

    void signIn() {
        // The login screen must be current and its transition over before keys are sent to its
        // fields.
        ASSERT_TRUE(spinUntil([&] { return onSignIn() && !root->router()->isTransitioning(); }));
        auto* login = qobject_cast<NativeLoginScreen*>(root->router()->currentScreen());
        ASSERT_NE(login, nullptr);
        QTest::keyClicks(login->emailField()->lineEdit(), QStringLiteral("alice@koruvpn.test"));
        QTest::keyClicks(login->passwordField()->lineEdit(), QStringLiteral("alice-pass-1"));
        // Until the sign-in has finished choosing the default selection.
        bool done = false;
        // Subscribed before the click, so that the line cannot be missed, and done stays true once
        // it was seen. The match is on the log text itself: rewording that message makes every
        // signIn() run into its time limit.
        auto watching = provider().vpnService().logStream().subscribe(
            [&](const QString& line) { done = done || line.contains(QStringLiteral("✅ Login successful")); });
        login->signInButton()->click();
        // The log line alone is not enough, as the tests also need the server list to be filled.
        ASSERT_TRUE(spinUntil([&] { return done && !provider().servers().isEmpty(); })) << "not signed in";
    }

    // What the health test would have found with the servers' names resolving.
    void setHealthy(const QString& id, bool healthy) {
        VpnProvider& p = provider();
        // The provider holds the servers twice, in a flat list and grouped by region. Both entries
        // are changed, or a reader of one would see another health than a reader of the other. An
        // unknown id changes nothing.
        for (VpnServer& s : p._f.servers)
            if (s.id == id) s.isHealthy = healthy;
        for (auto& [region, list] : p._f.serversByRegion)
            for (VpnServer& s : list)
                if (s.id == id) s.isHealthy = healthy;
    }

    // The region a server is listed under, as the service names it.
    std::optional<QString> regionOf(const QString& id) const {
        // An id that is not listed gives no value, which differs from an empty region name.
        for (const VpnServer& s : provider().servers())
            if (s.id == id) return s.region;
        return std::nullopt;
    }

    static QString errorOf(const QDBusMessage& m) {
        // Everything but an error message gives an empty string, an invalid message from a
        // timed-out wait included. Comparing with an error name therefore fails for a call that
        // succeeded.
        return m.type() == QDBusMessage::ErrorMessage ? m.errorName() : QString();
    }

    std::unique_ptr<QWidget> window;
    KoruVpnApp* root = nullptr;
};

TEST_F(DesktopBus, InterfaceOffersTheNamedMembersAndNothingSecret) {
    start();
    if (HasFatalFailure()) return;
    Caller caller;
    const QDBusMessage xml =
        caller.callOn(QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    ASSERT_EQ(xml.type(), QDBusMessage::ReplyMessage) << xml.errorMessage().toStdString();
    // The members of the client's own interface, as a desktop program reads them.
    QStringList methods, propertyNames, signalNames;
    QXmlStreamReader reader(xml.arguments().first().toString());
    // The description lists several interfaces of the object, and only names between the start and
    // end tags of the client's own are collected. For org.freedesktop.DBus.Properties the flag is
    // false, so its Get, GetAll and Set stay out. An arg element has a name too, but matches none
    // of the three kinds.
    bool inInterface = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement()) {
            if (reader.isEndElement() && reader.name() == QLatin1String("interface")) inInterface = false;
            continue;
        }
        const QString name = reader.attributes().value(QStringLiteral("name")).toString();
        if (reader.name() == QLatin1String("interface")) inInterface = name == kInterface;
        if (!inInterface) continue;
        if (reader.name() == QLatin1String("method")) methods << name;
        if (reader.name() == QLatin1String("property")) propertyNames << name;
        if (reader.name() == QLatin1String("signal")) signalNames << name;
    }
    // Sorted because the order in the description does not matter. The lists are compared whole,
    // so a member added to the interface fails here until it is named.
    methods.sort();
    propertyNames.sort();
    EXPECT_EQ(methods, QStringList({"Connect", "ConnectTo", "Disconnect", "Servers", "Show"}));
    EXPECT_EQ(propertyNames,
              QStringList({"BytesIn", "BytesOut", "ConnectedSince", "LoggedIn", "Region", "Server", "State"}));
    EXPECT_EQ(signalNames, QStringList({"StateChanged"}));

    signIn();
    if (HasFatalFailure()) return;
    // Nothing of the session's secrets is readable on the bus.
    QString everything = xml.arguments().first().toString();
    // Keys and values of all properties and servers are joined to the description in one string,
    // so that each secret needs a single search.
    const QVariantMap properties = caller.properties();
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) everything += it.key() + it.value().toString();
    // A reply without arguments gives an invalid value here, which unpacks to an empty list.
    for (const QVariantMap& s : qdbus_cast<QList<QVariantMap>>(caller.call("Servers").arguments().value(0)))
        for (auto it = s.cbegin(); it != s.cend(); ++it) everything += it.key() + it.value().toString();
    // A token the provider does not hold is skipped.
    for (const auto& secret : {provider().accessToken(), provider().refreshToken()}) {
        if (secret) {
            EXPECT_FALSE(everything.contains(*secret));
        }
    }
    EXPECT_FALSE(everything.contains(QStringLiteral("alice-pass-1")));
}

TEST_F(DesktopBus, SignedOutClientRefusesConnectingAndAnswersAfterItsStartUp) {
    start();
    if (HasFatalFailure()) return;
    Caller caller;
    // Asked while still starting, the answer waits for the start-up's
    // verdict; a burst beyond what is kept waiting is refused at once.
    ASSERT_TRUE(provider().isInitializing());
    // All 17 calls are sent before the event loop runs again. The client answers on this thread,
    // so it handles none of them between two sends, and all of them meet a client that is still
    // starting.
    QList<QDBusPendingCall> early;
    for (int i = 0; i < 17; ++i)
        early << caller.bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "Connect"));
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(early.begin(), early.end(), [](const QDBusPendingCall& c) { return c.isFinished(); });
    }));
    EXPECT_FALSE(provider().isInitializing());
    QStringList answers;
    for (const QDBusPendingCall& c : early) answers << errorOf(c.reply());
    // Of the 17 calls, 16 are kept until the start-up ends and then refused as signed out, and one
    // finds no room and is refused as busy. Counting the answers leaves open which of them that
    // is.
    EXPECT_EQ(answers.count(QString::fromLatin1(clientbus::kErrorSignedOut)), 16) << answers.join(' ').toStdString();
    EXPECT_EQ(answers.count(QString::fromLatin1(clientbus::kErrorBusy)), 1);
    EXPECT_FALSE(early.first().reply().errorMessage().isEmpty());

    const QVariantMap p = caller.properties();
    // This check also proves that properties arrived at all: an empty map would read as false, an
    // empty string and 0, just what the next three expect.
    EXPECT_EQ(p.value("State").toString(), "disconnected");
    EXPECT_EQ(p.value("LoggedIn").toBool(), false);
    EXPECT_EQ(p.value("Server").toString(), "");
    EXPECT_EQ(p.value("ConnectedSince").toLongLong(), 0);
    for (const char* method : {"Disconnect"})
        EXPECT_EQ(errorOf(caller.call(method)), QString::fromLatin1(clientbus::kErrorSignedOut)) << method;
    EXPECT_EQ(errorOf(caller.call("ConnectTo", {QStringLiteral("kr")})),
              QString::fromLatin1(clientbus::kErrorSignedOut));
    EXPECT_TRUE(qdbus_cast<QList<QVariantMap>>(caller.call("Servers").arguments().value(0)).isEmpty());

    // Show brings back a hidden window, also signed out.
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
    window->hide();
    EXPECT_EQ(caller.call("Show").type(), QDBusMessage::ReplyMessage);
    // Checked without a further wait: the window has to be visible by the time Show is answered.
    EXPECT_TRUE(window->isVisible());
}

TEST_F(DesktopBus, ConnectToRunsTheServerListsChoicesAndRefusesWhatCannotRunNow) {
    start();
    if (HasFatalFailure()) return;
    signIn();
    if (HasFatalFailure()) return;
    Caller caller;
    QVariantMap p = caller.properties();
    EXPECT_TRUE(p.value("LoggedIn").toBool());
    // Before any connection, Server already names the server that the current selection resolves
    // to.
    EXPECT_EQ(p.value("Server").toString(), provider()._resolveSelectedServer()->id);

    const auto servers = qdbus_cast<QList<QVariantMap>>(caller.call("Servers").arguments().value(0));
    QStringList listed;
    // Joining id and region, as in kr-seoul-1@kr, lets one comparison check both, and sorting
    // makes the order of the answer irrelevant.
    for (const QVariantMap& s : servers) listed << s.value("id").toString() + "@" + s.value("region").toString();
    listed.sort();
    EXPECT_EQ(listed, QStringList({"jp-tokyo-1@jp", "kr-seoul-1@kr", "us-west-1@us"}));

    // Unknown names are refused and change nothing.
    const ServerSelection before = provider().selection();
    const QDBusMessage unknown = caller.call("ConnectTo", {QStringLiteral("atlantis")});
    EXPECT_EQ(errorOf(unknown), QString::fromLatin1(clientbus::kErrorUnknownSelection));
    EXPECT_TRUE(unknown.errorMessage().contains("atlantis"));
    EXPECT_EQ(provider().selection(), before);
    EXPECT_EQ(provider().vpnState(), VpnState::disconnected);

    // A server id is the server list's "Select", then the connect button.
    caller.states.clear();
    const QDBusMessage toServer = caller.call("ConnectTo", {QStringLiteral("jp-tokyo-1")});
    EXPECT_EQ(toServer.type(), QDBusMessage::ReplyMessage) << toServer.errorMessage().toStdString();
    EXPECT_EQ(provider().preferredServerId(), std::optional<QString>("jp-tokyo-1"));
    EXPECT_EQ(provider().selection().region, regionOf("jp-tokyo-1"));
    // While it runs, another connect is refused.
    const QDBusMessage again = caller.call("Connect");
    // The attempt may already have ended when the second answer arrives, so busy is demanded only
    // if the state is still active after it.
    if (isActive(provider().vpnState())) {
        EXPECT_EQ(errorOf(again), QString::fromLatin1(clientbus::kErrorBusy)) << again.errorMessage().toStdString();
    }
    ASSERT_TRUE(spinUntil([&] { return caller.states.contains("connecting"); }))
        << caller.states.join(',').toStdString();
    // Disconnect stops it, as the tray's Disconnect does.
    EXPECT_EQ(caller.call("Disconnect").type(), QDBusMessage::ReplyMessage);
    // Both have to end, the active state and the attempt behind it. Otherwise the next ConnectTo
    // could be refused as busy instead of being judged by its name.
    ASSERT_TRUE(
        spinUntil([&] { return !isActive(provider().vpnState()) && !provider().isConnectInProgress(); }, 60000));

    // A region by its code (any case) and "best" are the selection's
    // choices; an individually chosen server no longer applies. A region
    // without a healthy server is not offered.
    setHealthy("kr-seoul-1", true);
    // The only server listed for jp is jp-tokyo-1, so marking it unhealthy leaves that region with
    // none, while kr keeps one. The refusal of jp must also leave the server chosen earlier in
    // place.
    setHealthy("jp-tokyo-1", false);
    const QDBusMessage toUnhealthy = caller.call("ConnectTo", {QStringLiteral("jp")});
    EXPECT_EQ(errorOf(toUnhealthy), QString::fromLatin1(clientbus::kErrorUnknownSelection));
    EXPECT_EQ(provider().preferredServerId(), std::optional<QString>("jp-tokyo-1"));
    const QDBusMessage toRegion = caller.call("ConnectTo", {QStringLiteral("KR")});
    EXPECT_EQ(toRegion.type(), QDBusMessage::ReplyMessage) << toRegion.errorMessage().toStdString();
    ASSERT_FALSE(provider().selection().isBest());
    EXPECT_EQ(provider().selection().region, regionOf("kr-seoul-1"));
    // Choosing a region clears the preferred server, which was still jp-tokyo-1 after the refused
    // call.
    EXPECT_FALSE(provider().preferredServerId());
    (void)caller.call("Disconnect");
    ASSERT_TRUE(
        spinUntil([&] { return !isActive(provider().vpnState()) && !provider().isConnectInProgress(); }, 60000));
    (void)caller.call("ConnectTo", {QStringLiteral("best")});
    EXPECT_TRUE(provider().selection().isBest());
    (void)caller.call("Disconnect");
    // Lets the last attempt end before TearDown destroys the client.
    ASSERT_TRUE(
        spinUntil([&] { return !isActive(provider().vpnState()) && !provider().isConnectInProgress(); }, 60000));
}

// Another desktop session (another user's, in life) has a bus of its own: a
// start there is a client of its own, whatever runs here.
TEST_F(DesktopBus, AStartInAnotherSessionIsNotHandedOver) {
    start();
    if (HasFatalFailure()) return;
    QProcess daemon;
    // Without forking, the daemon stays the child that terminate() reaches later. It prints its
    // address to descriptor 1, its standard output, where it is read below.
    daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    // Waits for a whole line, so that the address is not read in part.
    ASSERT_TRUE(spinUntil([&] { return daemon.canReadLine(); }, 5000));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    QDBusConnection other = QDBusConnection::connectToBus(address, QStringLiteral("other-session"));
    ASSERT_TRUE(other.isConnected());

    QProcess client;
    auto env = QProcessEnvironment::systemEnvironment();
    // Only the child gets the other address; this process and the client in it stay on their own
    // bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    client.setProcessEnvironment(env);
    client.start(kHostProgram, {});
    ASSERT_TRUE(client.waitForStarted(5000));
    // The name on the other bus shows that the new process became the client there. This query may
    // block, as the daemon answering it is a separate process and does not need this thread's
    // event loop.
    EXPECT_TRUE(spinUntil([&] { return other.interface()->isServiceRegistered(kService).value(); }))
        << "the other session's start did not become its client";
    EXPECT_EQ(client.state(), QProcess::Running) << "it handed over to this session's client";
    EXPECT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value());

    // The client is stopped first, while its bus is still there.
    client.terminate();
    EXPECT_TRUE(client.waitForFinished(30000));
    QDBusConnection::disconnectFromBus(QStringLiteral("other-session"));
    daemon.terminate();
    daemon.waitForFinished(5000);
}

// No client in this session: the commands that need one say so; --version
// and --help answer without a display.
TEST_F(DesktopBus, CommandLineWithoutARunningClient) {
    // This test does not call start(), so the name must be free of the clients of earlier tests;
    // one still registered would answer the commands below.
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value());
    for (const char* command : {"status", "disconnect", "servers"}) {
        const CommandRun r = runCommand({command});
        // The exit statuses told apart in this test are 2 for wrong arguments, 3 for no running
        // client and 4 for a client that cannot be started.
        EXPECT_EQ(r.status, 3) << command << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("KORUvpn is not running")) << r.err.toStdString();
    }
    const CommandRun usage = runCommand({"connect", "a", "b"});
    EXPECT_EQ(usage.status, 2);

    // show starts the client (hidden, then shown) and leaves it running.
    const CommandRun show = runCommand({"show"});
    EXPECT_EQ(show.status, 0) << show.err.toStdString();
    // The process that ran show has already exited, so the client's process id is asked of the
    // bus.
    const uint pid = QDBusConnection::sessionBus().interface()->servicePid(kService).value();
    // Has to stop the test: kill() with process id 0 would signal the whole process group of the
    // test itself.
    ASSERT_GT(pid, 0u) << "no client on the bus after show";
    EXPECT_EQ(runCommand({"status"}).status, 0);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // The name must be gone before the test ends, as the client is a process of its own that
    // TearDown does not reach.
    EXPECT_TRUE(
        spinUntil([] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value(); }));

    auto env = QProcessEnvironment::systemEnvironment();
    // The platform variable goes as well, since it could otherwise select a platform that needs no
    // display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    for (const QString option : {"--version", "--help"}) {
        const CommandRun r = runToEnd(kHostProgram, {option}, env);
        EXPECT_EQ(r.status, 0) << option.toStdString() << ": " << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(option == "--version" ? "koruvpn " : "Usage: koruvpn")) << r.out.toStdString();
    }

    // Without a session bus no client runs here, and none can be started.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/koruvpn-bus"));
    // With no bus to reach, status reports that no client runs, while show, which would have to
    // start one, fails with a status of its own.
    for (const auto& [command, status] : {std::pair{"status", 3}, std::pair{"show", 4}}) {
        const CommandRun r = runToEnd(kHostProgram, {command}, env);
        EXPECT_EQ(r.status, status) << command << ": " << r.err.toStdString();
    }
}

}  // namespace

#include "desktop_bus_test.moc"
