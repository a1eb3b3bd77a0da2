// The client's desktop faces on the test bed: the command line drives the
// client running in this session (started through its entry point, the host
// and koruvpn-tunneld behind it), the desktop's notification service (a
// stand-in) hears of the connection made with the window hidden, and a second
// start of the program hands over to the running client without touching its
// tunnel.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

#include "tests/e2e/client_harness.h"
#include "tests/support/command_run.h"
#include "tests/support/notification_stand_in.h"

namespace {

using namespace client_e2e;

class Desktop : public ClientJourney {
protected:
    // The program as a user types it; this process's client answers on the
    // event loop meanwhile.
    CommandRun koruvpn(const QStringList& args, int limitMs = 30000, bool withDisplay = true) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), displayPlatform());
        if (!withDisplay) {
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        }
        return runToEnd(kHostProgram, args, env, limitMs);
    }
    QJsonObject statusJson() {
        const CommandRun r = koruvpn({"status", "--json"});
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return QJsonDocument::fromJson(r.out.toUtf8()).object();
    }
};

TEST_F(Desktop, CommandLineConnectsWhileHiddenNotifiesAndASecondStartHandsOver) {
    if (runInsideClientNamespace()) return;
    NotificationStandIn notifications;
    ASSERT_TRUE(notifications.start());
    startClient();
    if (HasFatalFailure()) return;
    signIn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return catalogueShown(); }, 30000)) << "the catalogue did not arrive";

    // Connected from the command line with the window put away.
    window->hide();
    const CommandRun connect = koruvpn({"connect", "kr"}, 150000);
    ASSERT_EQ(connect.status, 0) << connect.out.toStdString() << connect.err.toStdString();
    EXPECT_TRUE(connect.out.startsWith("Connected to kr-seoul-1")) << connect.out.toStdString();
    EXPECT_TRUE(tunnelInterfaceExists());
    QJsonObject status = statusJson();
    EXPECT_EQ(status.value("state").toString(), "connected");
    EXPECT_EQ(status.value("server").toString(), "kr-seoul-1");
    EXPECT_EQ(status.value("region").toString(), "kr");
    EXPECT_TRUE(status.value("logged_in").toBool());
    EXPECT_GT(status.value("connected_since").toInteger(), 0);
    ASSERT_TRUE(notifications.waitFor(1));
    EXPECT_EQ(notifications.shown.first().summary, "KORUvpn connected");
    EXPECT_EQ(notifications.shown.first().body, "Connected to KR_001.");

    // The program started again, as from the menu: it ends with status 0, the
    // running client shows its window and keeps its tunnel.
    const CommandRun second = koruvpn({}, 30000);
    EXPECT_EQ(second.status, 0) << second.err.toStdString();
    EXPECT_TRUE(waitFor([&] { return window->isVisible(); }, 5000)) << "the running client's window was not shown";
    EXPECT_EQ(debugLog().filter(QStringLiteral("🚀 VpnProvider._init() started")).size(), 1)
        << "the second start ran a start-up of its own";
    EXPECT_EQ(statusJson().value("state").toString(), "connected");
    EXPECT_TRUE(tunnelInterfaceExists());
    EXPECT_EQ(circleLabel(), "Connected");
    // The traffic, once the engine has polled its counters.
    EXPECT_TRUE(waitFor(
        [&] {
            const QJsonObject now = statusJson();
            return now.value("bytes_in").toDouble() > 0 && now.value("bytes_out").toDouble() > 0;
        },
        20000))
        << "no traffic counted";

    // Refused while connected, then disconnected from the command line.
    const CommandRun again = koruvpn({"connect", "jp"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.contains("Already connected to kr-seoul-1")) << again.err.toStdString();
    const QStringList known = secrets();
    const CommandRun disconnect = koruvpn({"disconnect"});
    EXPECT_EQ(disconnect.status, 0) << disconnect.err.toStdString();
    EXPECT_EQ(statusJson().value("state").toString(), "disconnected");
    EXPECT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
    expectNamespaceRestored();

    // --version answers without a display and without a window.
    const CommandRun version = koruvpn({"--version"}, 10000, false);
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.startsWith("koruvpn ")) << version.out.toStdString();

    for (const QString& secret : known)
        for (const CommandRun* r : {&connect, &second, &again, &disconnect})
            EXPECT_FALSE((r->out + r->err).contains(secret)) << "a secret is in the command line's output";
    expectNoSecretsLeaked(known);
}

// No client runs yet, but an earlier run remembered the credentials: connect
// starts the client hidden, waits for its verdict, and leaves it running.
TEST_F(Desktop, ConnectWithoutARunningClientStartsItHiddenAndWaitsForTheVerdict) {
    if (runInsideClientNamespace()) return;
    setPreference("save_credentials", "true");
    setPreference("saved_username", kEmail);
    KeychainSecureStore store;
    auto remember = [](KeychainSecureStore& s) -> QCoro::Task<bool> {
        co_await s.write(QStringLiteral("saved_password"), kPassword);
        co_return true;
    };
    ASSERT_TRUE(awaitTask(remember(store)).value);
    EXPECT_EQ(koruvpn({"status"}).status, 3);

    const CommandRun connect = koruvpn({"connect", "kr"}, 180000);
    const QString client = QStringLiteral("com.koruvpn.Client");
    const uint pid = QDBusConnection::sessionBus().interface()->servicePid(client).value();
    EXPECT_EQ(connect.status, 0) << connect.out.toStdString() << connect.err.toStdString();
    EXPECT_TRUE(connect.out.startsWith("Connected to kr-seoul-1")) << connect.out.toStdString();
    const QJsonObject status = statusJson();
    EXPECT_EQ(status.value("state").toString(), "connected");
    EXPECT_EQ(status.value("server").toString(), "kr-seoul-1");
    EXPECT_TRUE(tunnelInterfaceExists());
    EXPECT_EQ(koruvpn({"disconnect"}).status, 0);
    // The engine counts the tunnel down once the host has taken the stop;
    // the service removes the device a few milliseconds later.
    EXPECT_TRUE(waitFor([&] { return !tunnelInterfaceExists(); }, 5000));

    // The client the command line started ends as any client does.
    ASSERT_GT(pid, 0u) << "no client answered on the bus";
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(client).value(); },
                        30000));
    expectNamespaceRestored();
}

}  // namespace
