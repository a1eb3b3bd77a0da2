// The user's journeys through the whole client: sign in on a fresh profile,
// connect to a real WireGuard server of the test bed, watch it, lose it,
// disconnect, quit, and start again after a crash. After each one the
// client's namespace is as before, nothing of ours runs on, and no secret
// reached a log, the console, the preference file or the service.

#include <atomic>
#include <csignal>
#include <thread>
#include <variant>

#include <QFileInfo>
#include <QTimer>

#include "app/platform/host_address_book.h"
#include "app/platform/qt_http_client.h"
#include "app/services/block_texts.h"
#include "tests/e2e/client_harness.h"
#include "tests/e2e/leak_probes.h"
#include "tests/support/command_run.h"

namespace {

using namespace client_e2e;

// The start of the connect sequence as the debug log tells it.
const QStringList kConnectSequence = {
    "Connecting to ",         "About to call native connect method... (mode: ",
    "Native connect OK in ",  "VPN tunnel up, verifying handshake (",
    "✓ Connection verified!", "🛡️ Leak protection on — traffic outside the tunnel is blocked",
    "✅ Ready to use",
};

// The service's table stands from the press (or the lockdown) until the lift;
// a change of rules replaces it in one transaction, so it is never missing
// in between.
bool serviceTableStands(const AttachedBed& bed, const QString& interface) {
    return TestBed::inNamespace(bed.clientNs(), "nft", {"list", "table", "inet", "koruvpn_" + interface}).ok();
}

class Journey : public ClientJourney {
protected:
    void lockDown() {
        std::optional<bool> locked;
        host::VpnManager::shared().lockdown(true, [&](std::optional<bool> on, host::TunnelError) { locked = on; });
        ASSERT_TRUE(waitFor([&] { return locked.has_value(); }, 5000));
        ASSERT_TRUE(*locked);
    }
    // Root's way out from a terminal, which needs no client.
    bool unlockFromATerminal() {
        const QString dir = QFileInfo(socketPath()).path();
        const auto unlocked = TestBed::inNamespace(bed->clientNs(), TunneldProcess::program(),
                                                   {"--unlock", "--socket", socketPath(), "--state-dir", dir + "/state",
                                                    "--runtime-dir", dir + "/run", "--interface", tunnelInterface()});
        EXPECT_TRUE(unlocked.ok()) << unlocked.errorOutput.toStdString();
        return unlocked.ok();
    }
    bool blockStands() { return serviceTableStands(*bed, tunnelInterface()); }

    // A second client process, this same test run with the hold variable
    // set, until its hold branch writes `marker`; false if it ended first.
    bool startHeldClient(QProcess& victim, const QString& marker) {
        victim.setProcessChannelMode(QProcess::MergedChannels);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kHoldEnv), marker);
        victim.setProcessEnvironment(env);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        victim.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name()),
                      QStringLiteral("--gtest_also_run_disabled_tests")});
        if (!victim.waitForStarted(5000)) return false;
        waitFor([&] { return QFile::exists(marker) || victim.state() == QProcess::NotRunning; }, 180000);
        EXPECT_TRUE(QFile::exists(marker)) << "the first client did not connect:\n" << victim.readAll().toStdString();
        return QFile::exists(marker);
    }
    // The hold branch: connected (and locked down if asked), it tells so and
    // waits to be killed.
    void holdConnected(bool lockedDown = false) {
        signInAndConnect();
        if (HasFatalFailure()) return;
        if (lockedDown) lockDown();
        if (HasFatalFailure()) return;
        writeFile(QString::fromLocal8Bit(std::getenv(kHoldEnv)), "connected\n");
        waitFor([] { return false; }, 120000);
    }
    // The program itself started again on the same profile.
    void startProgram(QProcess& client) {
        client.setProcessChannelMode(QProcess::MergedChannels);
        auto clientEnv = QProcessEnvironment::systemEnvironment();
        clientEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), displayPlatform());
        client.setProcessEnvironment(clientEnv);
        client.start(kHostProgram, {});
        ASSERT_TRUE(client.waitForStarted(5000));
    }
};

// What another program of the client namespace gets out in the clear: the
// leak probes (TCP, UDP, ICMP to the internet host, v4 and v6, DNS to the
// LAN's resolver) and a name lookup through the machine's resolver, counted
// on the internet side of the uplinks (the bed's second, when it has one). The client's own allowed traffic (its
// probes of the resolvers on TCP, its server) is not counted.
class LeakWatch {
public:
    explicit LeakWatch(const AttachedBed& bed) : _bed(bed) {
        const std::string e = leak_probes::addCounters(_bed.fact("internet_ns"), R"(table inet leakprobe {
  counter clear { }
  chain seen {
    type filter hook prerouting priority -300; policy accept;
    iifname { "c0", "c1" } ip daddr 198.18.0.10 counter name "clear"
    iifname { "c0", "c1" } udp dport 53 counter name "clear"
    iifname "c0" ip daddr 10.99.0.1 th dport 53 counter name "clear"
    iifname { "c0", "c1" } ip6 daddr fd00:18::/64 counter name "clear"
  }
}
)");
        EXPECT_EQ(e, "");
    }
    // Probes once and answers how many packets got out so far. The probes
    // run beside the client's event loop, which goes on meanwhile.
    std::uint64_t probe() const {
        std::atomic<bool> done{false};
        std::thread probes([&] {
            TestBed::inNamespace(_bed.clientNs(), "python3",
                                 {"-c", leak_probes::kProbes, "198.18.0.10", "fd00:18::10", "10.99.0.1"});
            TestBed::inNamespace(_bed.clientNs(), "env",
                                 {"RES_OPTIONS=timeout:1 attempts:1", "getent", "hosts", _bed.fact("web_name")});
            done = true;
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        probes.join();
        return leak_probes::readCounters(_bed.fact("internet_ns"))["clear"] - _baseline;
    }
    // What got out so far no longer counts (the desktop's own traffic before
    // a block was there).
    void reset() { _baseline = leak_probes::readCounters(_bed.fact("internet_ns"))["clear"]; }

private:
    const AttachedBed& _bed;
    std::uint64_t _baseline = 0;
};

TEST_F(Journey, SignInConnectVerifiedDisconnectAndQuitFromTheTrayWhileConnected) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    expectInOrder(kConnectSequence);
    EXPECT_TRUE(loggedStartingWith("✓ Tunnel verified fast (handshake + traffic)") ||
                loggedStartingWith("✓ Handshake OK with traffic"))
        << "the tunnel was accepted without a handshake and traffic";
    EXPECT_TRUE(waitFor([] { return trayToolTip() == "KORUvpn - Connected"; }, 5000)) << trayToolTip().toStdString();
    EXPECT_TRUE(tunnelInterfaceExists());

    // The service's health page answers through the tunnel, as the engine's
    // 30-s check asks it.
    EXPECT_TRUE(waitFor([&] { return logged("🩺 Health monitoring started (30s interval, min_rx=500B)"); }, 5000));
    const auto probe = TestBed::inNamespace(
        bed->clientNs(), "curl",
        {"-sf", "--max-time", "5",
         QStringLiteral("http://%1/internal/vpn-health").arg(serverTunnelAddress(1).section('/', 0, 0))});
    EXPECT_TRUE(probe.ok()) << probe.errorOutput.toStdString();
    EXPECT_EQ(probe.output.trimmed(), "ok");

    // Disconnect with the button.
    pressConnectButton();
    ASSERT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
    EXPECT_TRUE(waitFor([] { return trayToolTip() == "KORUvpn - Disconnected"; }, 5000));
    expectNamespaceRestored();

    // Connected again, then "Quit" from the tray: the tunnel is down within the exit limit.
    pressConnectButton();
    ASSERT_TRUE(waitForState("Connected", 90000)) << circleLabel().toStdString();
    const QStringList known = secrets();
    EXPECT_GE(known.size(), 4) << "password, two tokens and the tunnel key expected in the session";
    const QByteArray requestLog = QByteArray::fromStdString(sandbox.requests().dump());
    QElapsedTimer quitting;
    quitting.start();
    TrayController::shared()._onMenuItem(QStringLiteral("quit"));
    EXPECT_TRUE(waitFor([&] { return !tunnelInterfaceExists(); }, 25000)) << "the tunnel outlived the exit limit";
    EXPECT_LT(quitting.elapsed(), 25000);
    expectNamespaceRestored();
    expectNoSecretsLeaked(known, requestLog);
}

// An idle desktop: nothing but the client sends through the new tunnel, and
// the first attempt is still accepted, at once.
class QuietDesktop : public ClientJourney {
protected:
    QuietDesktop() { quietBed = true; }
};

TEST_F(QuietDesktop, ConnectIsVerifiedOnTheFirstAttemptWithinThreeSeconds) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    const QStringList lines = debugLog();
    const auto verdict = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("✓ Tunnel verified fast (handshake + traffic) at "));
    });
    ASSERT_NE(verdict, lines.end()) << "not verified by the fast rule";
    EXPECT_LE(verdict->section(' ', -1).chopped(1).toInt(), 3) << verdict->toStdString();
    for (const QString& l : lines) {
        EXPECT_FALSE(l.startsWith(QStringLiteral("✗ Handshake OK but no traffic")) ||
                     (l.startsWith(QStringLiteral("⚠️ ")) && l.contains(QStringLiteral(" failed (elapsed: "))))
            << l.toStdString();
    }
    disconnectAndExpectClean();
}

// With the lockdown on, nothing gets out while disconnected, the client still
// signs in and connects, the main screen says why, and root's --unlock from a
// terminal opens the machine again.
TEST_F(Journey, LockdownBlocksWhileDisconnectedAndStillLetsTheClientConnect) {
    if (runInsideClientNamespace()) return;
    startClient();
    if (HasFatalFailure()) return;
    lockDown();
    if (HasFatalFailure()) return;
    const LeakWatch leaks(*bed);
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear under the lockdown";
    signIn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return catalogueShown(); }, 30000)) << "the catalogue did not arrive";
    pressConnectButton();
    ASSERT_TRUE(waitForState("Connected", 90000)) << circleLabel().toStdString();
    EXPECT_EQ(leaks.probe(), 0u);
    pressConnectButton();
    ASSERT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear after Disconnect under the lockdown";
    EXPECT_TRUE(waitFor(
        [&] {
            const QWidget* line = findByName("failureReason");
            return line && line->accessibleName() == blocktexts::lockdownBlocking(QStringLiteral("en"));
        },
        5000));

    unlockFromATerminal();
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after --unlock";
}

// The lockdown outlives the client: quitting while connected takes the
// tunnel down and leaves the machine blocked.
TEST_F(Journey, LockdownHoldsAfterQuitWhileConnected) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    lockDown();
    if (HasFatalFailure()) return;
    const LeakWatch leaks(*bed);
    TrayController::shared()._onMenuItem(QStringLiteral("quit"));
    EXPECT_TRUE(waitFor([&] { return !tunnelInterfaceExists(); }, 25000)) << "the tunnel outlived the exit limit";
    EXPECT_TRUE(blockStands()) << "the quit took the lockdown's block away";
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear after quitting under the lockdown";
    EXPECT_TRUE(blockStands());
    unlockFromATerminal();
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after --unlock";
}

// The client's own name lookups under the block. The settings name the
// service by its host name, as an installed client's do; while the block
// holds, that lookup is dropped like any other program's, and the client
// reaches its service by the address the name had last, which it keeps
// across runs — with TLS still checking the name.
class ApiByName : public Journey {
protected:
    ApiByName() { apiByName = true; }

    // One request as the client makes it, to `host` on the sandbox's port:
    // its status, or the kind of failure.
    std::variant<int, HttpError::Kind> fetch(const QString& host) {
        async::QtScheduler scheduler;
        QtHttpClientFactory factory(scheduler, ClientSettings::current());
        auto client = factory.create(8s, 3s);
        HttpRequest request;
        request.url = QUrl(QStringLiteral("https://%1:%2/static/china_ip_list.txt")
                               .arg(host, sandbox.apiHost().section(QLatin1Char(':'), -1)));
        const auto out = awaitTask(client->send(request));
        if (out) return out.value->status;
        try {
            std::rethrow_exception(out.error);
        } catch (const HttpError& e) {
            return e.kind();
        }
    }
};

TEST_F(ApiByName, UnderTheLockdownTheNextStartSignsInAndConnectsByTheAddressItRemembered) {
    const QString api = bed ? bed->fact("api_name") : QString();
    if (std::getenv(kHoldEnv)) {
        // The first run learns the address while lookups still get out, and
        // quits connected under the lockdown.
        signInAndConnect();
        if (HasFatalFailure()) return;
        EXPECT_EQ(HostAddressBook::addresses(api), QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)});
        lockDown();
        if (HasFatalFailure()) return;
        TrayController::shared()._onMenuItem(QStringLiteral("quit"));
        ASSERT_TRUE(waitFor([&] { return !tunnelInterfaceExists(); }, 25000)) << "the tunnel outlived the exit limit";
        writeFile(QString::fromLocal8Bit(std::getenv(kHoldEnv)), "quit\n");
        return;
    }
    if (runInsideClientNamespace()) return;
    ASSERT_FALSE(api.isEmpty());
    // A name remembered with the service's address is still checked against
    // its certificate: the book never stands in for the name.
    const QString impostor = QStringLiteral("impostor.koruvpn.test");
    HostAddressBook::remember(impostor, {QHostAddress(QHostAddress::LocalHost)});
    EXPECT_EQ(fetch(impostor), (std::variant<int, HttpError::Kind>(HttpError::Kind::tls)))
        << "a certificate that does not name the host was accepted";
    EXPECT_EQ(fetch(api), (std::variant<int, HttpError::Kind>(200)));

    QProcess first;
    ASSERT_TRUE(startHeldClient(first, share + QStringLiteral("/quit")));
    first.waitForFinished(30000);
    EXPECT_TRUE(QString::fromUtf8(readAll(preferenceFile())).contains(api + QStringLiteral(" 127.0.0.1")))
        << "the address was not kept for the next run";
    ASSERT_TRUE(blockStands());

    // The program starts again under the lockdown: its lookups are dropped
    // (the watch counts every query that leaves), and it signs in with the
    // remembered password and connects all the same.
    const LeakWatch leaks(*bed);
    const auto count = [&](const char* line) { return debugLog().filter(QString::fromUtf8(line)).size(); };
    const qsizetype signedIn = count("✅ Auto-login successful");
    QProcess client;
    startProgram(client);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return count("✅ Auto-login successful") > signedIn; }, 30000))
        << "the next start did not sign in under the lockdown";
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), displayPlatform());
    const CommandRun connect = runToEnd(kHostProgram, {QStringLiteral("connect")}, env, 90000);
    EXPECT_EQ(connect.status, 0) << connect.out.toStdString() << connect.err.toStdString();
    EXPECT_TRUE(tunnelInterfaceExists()) << "the next start did not connect under the lockdown";
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear under the lockdown, the client's own lookups included";
    client.terminate();
    if (!client.waitForFinished(30000)) {
        client.kill();
        client.waitForFinished(5000);
    }
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear after the program quit under the lockdown";
    unlockFromATerminal();
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after --unlock";
}

// A server that stops answering (its WireGuard port dropped) is noticed by the
// health checks and the tunnel rebuilt with a fresh configuration from the
// service. App's clock runs four times faster so that the checks fit.
class DeadServer : public ClientJourney {
protected:
    DeadServer() : ClientJourney(4) {}
};

TEST_F(DeadServer, IsRecoveredOntoAFreshConfiguration) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    const int configsBefore = static_cast<int>(sandbox.requestsTo("/api/service/server-connect-info").size());

    const LeakWatch leaks(*bed);
    ASSERT_TRUE(bed->ok("break", {"1"}));
    const QString dead = QStringLiteral("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting...");
    ASSERT_TRUE(waitFor([&] { return logged(dead); }, 90000)) << "the dead server was not noticed";
    // The server comes back; the fresh configuration must be used on it.
    ASSERT_TRUE(bed->ok("restore", {"1"}));
    // From the first sign of the recovery to its end, nothing gets out in
    // the clear, the lookups of other programs included; the tray says why.
    bool toldInTray = false;
    QTimer tray;
    QObject::connect(&tray, &QTimer::timeout,
                     [&] { toldInTray = toldInTray || trayToolTip().contains(QStringLiteral("internet blocked")); });
    tray.start(10);
    ASSERT_TRUE(waitFor(
        [&] {
            EXPECT_EQ(leaks.probe(), 0u) << "in the clear during the recovery";
            return loggedStartingWith("✅ Auto-reconnected");
        },
        90000))
        << "the tunnel was not rebuilt";
    EXPECT_TRUE(toldInTray);
    expectInOrder({dead, "🔄 Auto-reconnect attempt 1/", "✓ Connection verified!"});
    EXPECT_TRUE(waitForState("Connected", 30000)) << circleLabel().toStdString();
    EXPECT_GT(static_cast<int>(sandbox.requestsTo("/api/service/server-connect-info").size()), configsBefore)
        << "no fresh configuration was fetched";
    EXPECT_EQ(leaks.probe(), 0u);

    disconnectAndExpectClean();
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after Disconnect";
}

// Every attempt fails: blocked until the client gives up, open after, and
// the line under the button says why.
TEST_F(DeadServer, AConnectThatNeverGetsThroughBlocksUntilTheClientGivesUp) {
    if (runInsideClientNamespace()) return;
    startClient();
    if (HasFatalFailure()) return;
    signIn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return catalogueShown(); }, 30000)) << "the catalogue did not arrive";
    LeakWatch leaks(*bed);
    ASSERT_TRUE(bed->ok("break", {"1"}));
    ASSERT_TRUE(bed->ok("break", {"2"}));
    pressConnectButton();
    // The table, not the client's log line that follows the service's
    // reply, tells whether a probe ran wholly under the block.
    const auto blocked = [&] { return serviceTableStands(*bed, tunnelInterface()); };
    ASSERT_TRUE(waitFor(blocked, 10000)) << "no block after the press";
    leaks.reset();
    const QString lifted = QStringLiteral("🔓 Block lifted — traffic may leave outside the tunnel");
    ASSERT_TRUE(waitFor(
        [&] {
            if (logged(lifted)) return true;
            const std::uint64_t clear = leaks.probe();
            // A probe that met the lifting proves nothing.
            if (blocked()) {
                EXPECT_EQ(clear, 0u) << "in the clear before the client gave up";
            }
            return false;
        },
        180000))
        << "the client did not give up";
    EXPECT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after the client gave up";
    const QWidget* line = findByName("failureReason");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->accessibleName().isEmpty());
    bed->ok("restore", {"1"});
    bed->ok("restore", {"2"});
}

// The service crashes while the recovery of a dead server runs: its block
// outlives it, and once it is back the recovery ends connected, with nothing
// in the clear at any point.
TEST_F(DeadServer, AServiceKilledDuringTheRecoveryLeavesTheBlockAndTheRecoveryEndsOnItsReturn) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    LeakWatch leaks(*bed);
    ASSERT_TRUE(bed->ok("break", {"1"}));
    const QString dead = QStringLiteral("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting...");
    ASSERT_TRUE(waitFor([&] { return logged(dead); }, 90000)) << "the dead server was not noticed";
    ASSERT_TRUE(serviceTableStands(*bed, tunnelInterface())) << "no block during the recovery";
    leaks.reset();
    killTunneld();
    EXPECT_TRUE(serviceTableStands(*bed, tunnelInterface())) << "the block went with the service";
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear without the service";
    ASSERT_TRUE(bed->ok("restore", {"1"}));
    restartTunneld();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor(
        [&] {
            EXPECT_EQ(leaks.probe(), 0u) << "in the clear after the service returned";
            return circleLabel() == "Connected" && tunnelInterfaceExists();
        },
        90000))
        << circleLabel().toStdString();
    EXPECT_EQ(leaks.probe(), 0u);
    disconnectAndExpectClean();
}

// The user presses Disconnect while the recovery of a dead server runs: the
// recovery stops, and the tunnel stays down for a minute of the client's
// clock afterwards, also once the server answers again.
TEST_F(DeadServer, DisconnectDuringTheRecoveryKeepsTheTunnelDown) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;

    ASSERT_TRUE(bed->ok("break", {"1"}));
    const QString dead = QStringLiteral("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting...");
    ASSERT_TRUE(waitFor([&] { return logged(dead); }, 90000)) << "the dead server was not noticed";
    const LeakWatch leaks(*bed);
    pressConnectButton();
    const qint64 pressedAt = QDateTime::currentSecsSinceEpoch();
    auto attempts = [&] { return debugLog().filter(QStringLiteral("About to call native connect method")).size(); };
    const qsizetype attemptsAtPress = attempts();
    ASSERT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
    // Open at once.
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after Disconnect";
    // Back, so that any reconnect would shake hands with it.
    ASSERT_TRUE(bed->ok("restore", {"1"}));

    pump(60000 / 4);
    EXPECT_EQ(circleLabel(), "Disconnected");
    EXPECT_FALSE(tunnelInterfaceExists());
    EXPECT_EQ(attempts(), attemptsAtPress) << "an attempt started after the press";
    EXPECT_EQ(debugLog().filter(QStringLiteral(" cancelled — VPN was disconnected meanwhile")).size(), 1);
    EXPECT_FALSE(loggedStartingWith("🔄 Calling onAutoReconnectFailed callback"));
    for (int k = 1; k <= 2; ++k) {
        const auto shown =
            TestBed::inNamespace(bed->fact(QStringLiteral("server_%1_ns").arg(k)), "wg",
                                 {"show", bed->fact(QStringLiteral("server_%1_if").arg(k)), "latest-handshakes"});
        ASSERT_TRUE(shown.ok()) << shown.errorOutput.toStdString();
        for (const QByteArray& line : shown.output.split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() == 2) {
                EXPECT_LE(fields[1].trimmed().toLongLong(), pressedAt)
                    << "server " << k << " saw a handshake after the press";
            }
        }
    }
    expectNamespaceRestored();
}

// The client's link is cut for 5 s: the tunnel comes down and the state is
// disconnected; with "auto_connect" set the client connects again by itself
// once the link is back.
// The engine confirms a reported loss with the reachability probes. Through
// a full tunnel they would wait out their limits in the dead tunnel until the
// link is back, and then rightly keep it; so here the service hands out
// routes of the bed's own addresses only, and the probes see the link gone.
TEST_F(Journey, LinkCutForFiveSecondsTearsDownAndAutoConnectReconnects) {
    if (runInsideClientNamespace()) return;
    auto host = [](const QString& address) { return (address + "/32").toStdString(); };
    sandbox.configure(
        {{"allowed_ips", {host(bed->fact("web_addr4")), host(serverTunnelAddress(1)), host(serverTunnelAddress(2))}}});
    setPreference("auto_connect", "true");
    signInAndConnect();
    if (HasFatalFailure()) return;

    const QString lost = QStringLiteral("📡 Network lost (airplane mode or no connectivity)");
    QElapsedTimer cut;
    cut.start();
    ASSERT_TRUE(bed->ok("cut-link"));
    bool sawDisconnected = false;
    waitFor(
        [&] {
            sawDisconnected = sawDisconnected || circleLabel() == "Disconnected";
            return cut.elapsed() >= 5000;
        },
        10000);
    EXPECT_TRUE(sawDisconnected) << "state during the cut: " << circleLabel().toStdString();
    EXPECT_TRUE(logged(lost));
    EXPECT_FALSE(tunnelInterfaceExists()) << "the tunnel outlived the link";
    EXPECT_FALSE(logged("📡 Network restored")) << "the network was reported back while the link was cut";
    ASSERT_TRUE(bed->ok("restore-link"));
    ASSERT_TRUE(waitForState("Connected", 120000))
        << "no reconnect after the link returned: " << circleLabel().toStdString();
    expectInOrder({lost, "📡 Network restored", "📡 Session restored — auto-connecting VPN", "✓ Connection verified!"});
    EXPECT_TRUE(tunnelInterfaceExists());

    disconnectAndExpectClean();
}

// A change of network under a connected tunnel whose handshake is stale: the
// engine rebuilds the tunnel, and from the change to the tunnel's return
// nothing leaves in the clear, on the old uplink or the new one. WireGuard
// shakes hands every two minutes while traffic flows, so its handshake goes
// stale (eight minutes) only on a tunnel left unused for longer than a
// journey can wait: App's wall clock, which the embedder hands it, moves ten
// minutes on, as if the tunnel had sat unused that long. The rest is real:
// the bed's second uplink comes, the first goes, the service's block follows.
class NetworkSwitch : public ClientJourney {
protected:
    NetworkSwitch() : ClientJourney(4) {}
};

TEST_F(NetworkSwitch, TheRebuildAfterASwitchLetsNothingOutUntilTheTunnelIsBack) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    // Kept over the cut, so that the link comes back as it was.
    writeFile("/proc/sys/net/ipv6/conf/c0/keep_addr_on_down", "1\n");

    const LeakWatch leaks(*bed);
    moveAppWallClockOn(10min);
    ASSERT_TRUE(bed->ok("add-link"));
    ASSERT_TRUE(bed->ok("cut-link"));
    // The desktop's own datagrams to the internet host (every 100 ms) meet
    // every moment of the rebuild; the probes add the other kinds.
    const QString back = QStringLiteral("✅ Reconnected after network switch");
    ASSERT_TRUE(waitFor(
        [&] {
            EXPECT_EQ(leaks.probe(), 0u) << "in the clear during the switch";
            return loggedStartingWith(back);
        },
        60000))
        << "the tunnel was not rebuilt";
    expectInOrder(
        {"📡 Network type reported changed: ", "📡 Network type changed + handshake stale — reconnecting tunnel",
         "🔄 Network switch — tearing down and reconnecting tunnel...", "✓ Connection verified!", back});
    EXPECT_TRUE(waitForState("Connected", 10000)) << circleLabel().toStdString();
    EXPECT_TRUE(tunnelInterfaceExists());
    EXPECT_EQ(leaks.probe(), 0u);

    const QStringList known = secrets();
    pressConnectButton();
    ASSERT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after Disconnect";
    ASSERT_TRUE(bed->ok("restore-link"));
    ASSERT_TRUE(bed->ok("remove-link"));
    expectNamespaceRestored();
    expectNoSecretsLeaked(known);
}

// A client killed with SIGKILL while connected leaves its tunnel behind; the
// next start of the program takes it down before anything else.
TEST_F(Journey, RestartAfterAKilledClientCleansUpTheLeftoverTunnel) {
    if (std::getenv(kHoldEnv)) {
        // The client that is going to be killed.
        holdConnected();
        return;
    }
    if (runInsideClientNamespace()) return;

    QProcess victim;
    ASSERT_TRUE(startHeldClient(victim, share + QStringLiteral("/held")));
    const QStringList known = secrets();
    ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
    victim.waitForFinished(5000);
    const QByteArray victimOutput = victim.readAll();
    ASSERT_TRUE(tunnelInterfaceExists()) << "the killed client left no tunnel to clean up";
    const LeakWatch leaks(*bed);
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear after the client was killed";

    // The program itself starts again, on the same profile.
    QProcess client;
    startProgram(client);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return !tunnelInterfaceExists(); }, 30000)) << "start-up left the tunnel up";
    expectNamespaceRestored();
    // The killed client's wish for a full tunnel goes with its tunnel, well
    // before the grace the service gives a client that crashed.
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after the next start";
    EXPECT_TRUE(loggedStartingWith("🔍 Startup: checking network first..."));
    client.terminate();
    EXPECT_TRUE(client.waitForFinished(30000)) << "the client did not end on SIGTERM";
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << "the client crashed on its way out";
    EXPECT_EQ(client.exitCode(), 0);
    if (client.state() != QProcess::NotRunning) {
        client.kill();
        client.waitForFinished(5000);
    }
    const QByteArray clientOutput = client.readAll();
    for (const QString& s : known) {
        EXPECT_FALSE(victimOutput.contains(s.toUtf8())) << "a secret is in the first client's console";
        EXPECT_FALSE(clientOutput.contains(s.toUtf8())) << "a secret is in the program's console";
    }
    expectNoSecretsLeaked(known);
}

// The lockdown outlives a client killed while connected, and the next start
// of the program, which takes the leftover tunnel down, keeps it.
TEST_F(Journey, LockdownHoldsAfterAKilledClientAndItsNextStart) {
    if (std::getenv(kHoldEnv)) {
        holdConnected(true);
        return;
    }
    if (runInsideClientNamespace()) return;

    QProcess victim;
    ASSERT_TRUE(startHeldClient(victim, share + QStringLiteral("/held")));
    const LeakWatch leaks(*bed);
    ::kill(static_cast<pid_t>(victim.processId()), SIGKILL);
    victim.waitForFinished(5000);
    EXPECT_TRUE(blockStands()) << "the block went with the client";
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear after the client was killed";

    QProcess client;
    startProgram(client);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return !tunnelInterfaceExists(); }, 30000)) << "start-up left the tunnel up";
    EXPECT_TRUE(blockStands()) << "the next start took the lockdown's block away";
    EXPECT_EQ(leaks.probe(), 0u) << "in the clear after the next start";
    client.terminate();
    if (!client.waitForFinished(30000)) {
        client.kill();
        client.waitForFinished(5000);
    }
    EXPECT_TRUE(blockStands()) << "the program's exit took the lockdown's block away";
    EXPECT_EQ(leaks.probe(), 0u);
    unlockFromATerminal();
    // The next start's clean-up withdrew the killed client's wish for a full
    // tunnel, so nothing waits for the grace the service gives a crashed one.
    EXPECT_TRUE(waitFor([&] { return leaks.probe() > 0; }, 5000)) << "still blocked after --unlock";
}

}  // namespace
