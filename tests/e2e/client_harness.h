#pragma once

// The whole client end to end, in the test bed's client namespace: the App
// library started through its entry point on a real messenger, the host's
// channels and tunnel manager on koruvpn-tunneld, the sandbox service on the
// namespace's loopback with the bed's WireGuard servers behind it, and a
// private desktop session (D-Bus on a filesystem socket, gnome-keyring,
// throw-away profile) from scripts/demo-session.
//
// Each test runs twice: the outer run (the machine's namespace) brings the
// bed up and starts the same test again inside the client namespace under
// demo-session; the inner run is the user at the client. The outer run checks
// afterwards that nothing of ours is left in the namespace, and reads the
// inner run's console output.
//
// The client is driven through its widgets, found by object and accessible
// names, and read back through what a user sees (status circle, connect
// button, tray tooltip) and the files it writes (debug log, preferences).

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "app/components/status_circle.h"
#include "app/platform/client_settings.h"
#include "app/platform/keychain_secure_store.h"
#include "app/screens/main/tray_controller.h"
#include "async/qt_scheduler.h"
#include "channels/engine_entry.h"
#include "channels/messenger.h"
#include "host/platform_channels.h"
#include "host/vpn_manager.h"
#include "tests/e2e/vpn_network_e2e_fixture.h"
#include "tests/support/sandbox_service.h"
#include "tests/support/testbed.h"

extern "C" int koruvpn_app_entry(channels::BinaryMessenger* messenger, QWidget* content, async::Scheduler* scheduler);

namespace client_e2e {

using namespace std::chrono_literals;
using e2e::AttachedBed;

inline const char* kInnerEnv = "KORU_CLIENT_E2E_BED";
inline const char* kShareEnv = "KORU_CLIENT_E2E_SHARE";
// Set in a second client process that joins the inner run's services.
inline const char* kHoldEnv = "KORU_CLIENT_E2E_HOLD";
inline const QString kSession = QStringLiteral(KORU_SOURCE_DIR "/scripts/demo-session");
inline const QString kHostProgram = QStringLiteral(KORU_BINARY_DIR "/app/koruvpn_host");

// The sandbox's demo account.
inline const QString kEmail = QStringLiteral("alice@koruvpn.test");
inline const QString kPassword = QStringLiteral("alice-pass-1");

using realtime::waitFor;

inline void pump(int ms) {
    waitFor([] { return false; }, ms);
}

inline QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ClientJourney : public ::testing::Test {
protected:
    // `speed`: how much faster than real time App's clock runs (the host, the
    // tunnel and the network stay in real time).
    explicit ClientJourney(int speed = 1) : _speed(speed) {}

    static bool isInner() { return std::getenv(kInnerEnv) != nullptr; }

    void SetUp() override {
        if (!TestBed::isRoot()) GTEST_SKIP() << "skipped: needs root (network namespaces)";
        if (!isInner()) {
            _outerBed = std::make_unique<TestBed>(2);
            QString error;
            ASSERT_TRUE(_outerBed->up(&error)) << error.toStdString();
            return;
        }
        ASSERT_TRUE(_dir.isValid());
        share = QString::fromLocal8Bit(std::getenv(kShareEnv));
        bed = std::make_unique<AttachedBed>(QString::fromLocal8Bit(std::getenv(kInnerEnv)));
        ASSERT_FALSE(bed->clientNs().isEmpty());
        if (std::getenv(kHoldEnv)) {
            // The inner run's sandbox, koruvpn-tunneld and settings.
            ClientSettings::setCurrent(ClientSettings::load());
            if (!quietBed) startDesktopTraffic();
            return;
        }
        captureConsole();

        _resolver = _dir.filePath("resolv.conf");
        writeFile(_resolver, "nameserver " + bed->fact("resolver_1").toUtf8() + "\n");
        before = TestBed::snapshot(bed->clientNs(), _resolver);

        QString error;
        QStringList sandboxArgs{QStringLiteral("--testbed"), bed->prefix()};
        if (apiByName) sandboxArgs << QStringLiteral("--api-name") << bed->fact("api_name");
        ASSERT_TRUE(sandbox.start(&error, QStringLiteral("127.0.0.1"), sandboxArgs)) << error.toStdString();
        startTunneld();
        if (HasFatalFailure()) return;
        writeFile(
            settingsFile(),
            QStringLiteral("api_host = %1\naccount_web_host = %1\npayment_host = %1\nproduct_web_site = localhost\n"
                           "extra_ca_file = %2\nprobe_resolver_1 = %3\nprobe_resolver_2 = %4\n"
                           "probe_resolver_3 = %5\nprobe_web_host = %6\ntunnel_provider = tunneld\n"
                           "tunnel_socket = %7\n")
                .arg(sandbox.apiHost(), sandbox.caFile(), bed->fact("resolver_1"), bed->fact("resolver_2"),
                     bed->fact("resolver_3"), bed->fact("web_name"), socketPath())
                .toUtf8());
        qputenv("KORUVPN_SETTINGS", settingsFile().toLocal8Bit());
        ClientSettings::setCurrent(ClientSettings::fromFile(settingsFile()));
        if (!quietBed) startDesktopTraffic();
    }

    void TearDown() override {
        if (!isInner()) {
            if (_outerBed) _outerBed->down();
            return;
        }
        _traffic = {};
        // As in the program, App's widgets live until the process ends; the
        // engine and the tray they talk to are never destroyed either.
        (void)window.release();
        if (std::getenv(kHoldEnv)) return;
        _tunneld.stop();
        sandbox.stop();
        releaseConsole();
    }

    // The client's windows go to the X display when there is one (the test
    // command runs this label under Xvfb), otherwise nowhere.
    static QString displayPlatform() {
        return qEnvironmentVariableIsEmpty("DISPLAY") ? QStringLiteral("offscreen") : QStringLiteral("xcb");
    }

    // ---- Outer run ---------------------------------------------------------------
    // Answers true in the outer run, after the inner one has finished.
    bool runInsideClientNamespace(int limitMs = 240000) {
        if (isInner()) return false;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QTemporaryDir share;
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kInnerEnv), _outerBed->prefix());
        env.insert(QString::fromLatin1(kShareEnv), share.path());
        env.insert(QStringLiteral("TMPDIR"), share.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), displayPlatform());
        child.setProcessEnvironment(env);
        QStringList args{"netns", "exec", _outerBed->clientNs(), kSession, "--dir", share.path()};
        // KORU_E2E_WRAP="gdb -batch -ex run -ex bt --args": the inner run under a debugger.
        for (const QString& w : QString::fromLocal8Bit(qgetenv("KORU_E2E_WRAP")).split(' ', Qt::SkipEmptyParts))
            args << w;
        args << QCoreApplication::applicationFilePath()
             << QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())
             << QStringLiteral("--gtest_also_run_disabled_tests");
        child.start("ip", args);
        EXPECT_TRUE(child.waitForStarted(5000));
        if (!child.waitForFinished(limitMs)) {
            child.kill();
            child.waitForFinished(5000);
            ADD_FAILURE() << "the inner run did not finish";
        } else {
            EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(child.exitCode(), 0) << "the inner run failed (its output is below)";
        }
        const QByteArray output = child.readAll();
        std::fprintf(stderr, "%s", output.constData());
        // No process of ours is left in the client namespace.
        QProcess listing;
        listing.start("ip", {"netns", "pids", _outerBed->clientNs()});
        listing.waitForFinished(5000);
        EXPECT_EQ(listing.readAllStandardOutput().trimmed(), QByteArray()) << "processes left in the client namespace";
        return true;
    }

    // ---- The client in this process ------------------------------------------------
    // Builds the host side and starts App through its entry point, as the
    // host's main window does.
    void startClient() {
        _hostSched = std::make_unique<async::QtScheduler>();
        _messenger = std::make_unique<channels::InProcessMessenger>(*_hostSched);
        auto& vpn = host::VpnManager::shared();
        _channels = std::make_shared<host::PlatformChannels>(vpn);
        _channels->setupChannels(_messenger->hostSide());
        vpn.setDelegate(_channels);
        if (_speed > 1) {
            auto fast = std::make_unique<e2e::FastScheduler>(_speed);
            _fastClock = fast.get();
            _appSched = std::move(fast);
        } else {
            _appSched = std::make_unique<async::QtScheduler>();
        }
        window = std::make_unique<QMainWindow>();
        auto* content = new QWidget(window.get());
        window->setCentralWidget(content);
        window->show();
        ASSERT_EQ(koruvpn_app_entry(&_messenger->appSide(), content, _appSched.get()), 0);
    }

    // App's wall clock reads `by` later from now on (a test with a speed only).
    void moveAppWallClockOn(async::Duration by) {
        ASSERT_NE(_fastClock, nullptr);
        _fastClock->moveWallClockOn(by);
    }

    // ---- Widgets, as a user finds them ----------------------------------------------
    template <typename W = QWidget>
    W* findByName(const QString& name) const {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible()) continue;
            for (W* w : top->findChildren<W*>()) {
                if (!w->isVisible()) continue;
                if (w->objectName() == name || w->accessibleName() == name) return w;
            }
        }
        return nullptr;
    }
    QLineEdit* fieldWithHint(const QString& hint) const {
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QLineEdit* e : top->findChildren<QLineEdit*>())
                if (e->isVisible() && (e->placeholderText() == hint || e->accessibleName() == hint)) return e;
        return nullptr;
    }
    QString circleLabel() const {
        for (QWidget* top : QApplication::topLevelWidgets())
            for (StatusCircle* c : top->findChildren<StatusCircle*>())
                if (c->isVisible()) return c->accessibleName();
        return {};
    }
    static QString trayToolTip() { return TrayController::shared().toolTip(); }

    void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            b->click();
        else
            QTest::mouseClick(w, Qt::LeftButton);
    }

    // Fresh profile: e-mail and password typed, "remember" ticked, signed in.
    void signIn() {
        QLineEdit* email = nullptr;
        ASSERT_TRUE(waitFor([&] { return (email = fieldWithHint("Email")) != nullptr; }, 30000)) << "no sign-in screen";
        QLineEdit* password = fieldWithHint("Password");
        ASSERT_NE(password, nullptr);
        QTest::keyClicks(email, kEmail);
        QTest::keyClicks(password, kPassword);
        auto* remember = findByName<QCheckBox>("Save Email / Password (Auto Login)");
        ASSERT_NE(remember, nullptr);
        if (!remember->isChecked()) remember->click();
        QWidget* signInButton = findByName("signInButton");
        ASSERT_NE(signInButton, nullptr);
        if (auto* b = qobject_cast<QAbstractButton*>(signInButton))
            b->click();
        else {
            auto buttons = signInButton->findChildren<QAbstractButton*>();
            if (!buttons.isEmpty())
                buttons.first()->click();
            else
                QTest::mouseClick(signInButton, Qt::LeftButton);
        }
        ASSERT_TRUE(waitFor([&] { return findByName("connectButton") != nullptr; }, 60000))
            << "the main screen did not open after signing in";
    }

    // The catalogue has arrived when the main screen lists the servers.
    bool catalogueShown() const {
        if (loggedStartingWith(QStringLiteral("✓ Server list ready (3 servers"))) return true;
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QWidget* w : top->findChildren<QWidget*>())
                if (w->objectName() == QLatin1String("region:kr") ||
                    w->objectName() == QLatin1String("server:kr-seoul-1"))
                    return true;
        return false;
    }

    void pressConnectButton() { click(findByName("connectButton")); }

    // A fresh profile up to a verified tunnel: start, sign in, the catalogue,
    // Connect. Callers return on a fatal failure.
    void signInAndConnect() {
        startClient();
        if (HasFatalFailure()) return;
        signIn();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitFor([&] { return catalogueShown(); }, 30000)) << "the catalogue did not arrive";
        pressConnectButton();
        ASSERT_TRUE(waitForState("Connected", 90000)) << "state: " << circleLabel().toStdString();
    }

    // Disconnect with the button: the namespace is as before and no secret
    // of the session leaked anywhere.
    void disconnectAndExpectClean() {
        const QStringList known = secrets();
        pressConnectButton();
        ASSERT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();
        expectNamespaceRestored();
        expectNoSecretsLeaked(known);
    }

    bool waitForState(const QString& label, int limitMs) {
        return waitFor([&] { return circleLabel() == label; }, limitMs);
    }

    // ---- What the client wrote -----------------------------------------------------
    QString debugLogPath() const { return QDir::tempPath() + QStringLiteral("/koruvpn_debug.log"); }
    QStringList debugLog() const {
        QStringList out;
        for (const QString& l : QString::fromUtf8(readAll(debugLogPath())).split('\n')) {
            const auto at = l.indexOf(QStringLiteral("] "));
            out << (l.startsWith('[') && at > 0 ? l.mid(at + 2) : l);
        }
        return out;
    }
    bool logged(const QString& line) const { return debugLog().contains(line); }
    bool loggedStartingWith(const QString& prefix) const {
        const auto lines = debugLog();
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
    }
    void expectInOrder(const QStringList& expected) const {
        const QStringList lines = debugLog();
        qsizetype at = 0;
        for (const QString& e : expected) {
            while (at < lines.size() && !lines[at].startsWith(e)) ++at;
            if (at == lines.size()) {
                ADD_FAILURE() << "missing in the debug log, in order: " << e.toStdString();
                return;
            }
            ++at;
        }
    }
    static QString preferenceFile() {
        return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/koruvpn/koruvpn.ini");
    }
    static void setPreference(const QString& key, const QString& value) {
        QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("koruvpn"), QStringLiteral("koruvpn"));
        s.setValue(key, value);
        s.sync();
    }

    std::optional<QString> secureItem(const QString& key) {
        KeychainSecureStore store;
        auto out = awaitTask(store.read(key));
        return out.value.value_or(std::nullopt);
    }

    // Every secret the session holds: the password, the tokens, the tunnel's
    // private key(s).
    QStringList secrets() {
        QStringList s{kPassword};
        for (const char* key : {"auth_token", "refresh_token"})
            if (auto v = secureItem(key); v && !v->isEmpty()) s << *v;
        if (auto cfg = secureItem("cached_vpn_config")) {
            try {
                const auto j = nlohmann::json::parse(cfg->toStdString());
                std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
                    if (v.is_object())
                        for (const auto& [k, x] : v.items()) {
                            if (x.is_string() &&
                                QString::fromStdString(k).contains(QLatin1String("private"), Qt::CaseInsensitive))
                                s << QString::fromStdString(x.get<std::string>());
                            walk(x);
                        }
                    else if (v.is_array())
                        for (const auto& x : v) walk(x);
                };
                walk(j);
            } catch (...) {
            }
        }
        s.removeAll(QString());
        return s;
    }

    // Neither a secret nor its base64 body appears in the debug log, the
    // console, the preference file or the sandbox's request log.
    // `requestLog`: the sandbox's, when read before the client quit (a quitting
    // application ends every later wait at once).
    void expectNoSecretsLeaked(const QStringList& known, std::optional<QByteArray> requestLog = std::nullopt) {
        if (!requestLog) requestLog = QByteArray::fromStdString(sandbox.requests().dump());
        const QList<std::pair<const char*, QByteArray>> places = {
            {"debug log", readAll(debugLogPath())},
            {"console", readAll(_consoleFile)},
            {"preference file", readAll(preferenceFile())},
            {"sandbox request log", *requestLog},
        };
        for (const QString& secret : known)
            for (const auto& [place, content] : places)
                EXPECT_FALSE(content.contains(secret.toUtf8()))
                    << "a secret (sha256 "
                    << QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256)
                           .toHex()
                           .left(12)
                           .toStdString()
                    << ") is in the " << place;
    }

    void expectNamespaceRestored(int limitMs = 15000) {
        QString now;
        const bool same =
            waitFor([&] { return (now = TestBed::snapshot(bed->clientNs(), _resolver)) == before; }, limitMs);
        EXPECT_TRUE(same) << "before:\n" << before.toStdString() << "\nafter:\n" << now.toStdString();
    }
    bool tunnelInterfaceExists() const {
        return TestBed::inNamespace(bed->clientNs(), "ip", {"link", "show", "dev", tunnelInterface()}).ok();
    }
    QString tunnelInterface() const { return "kc" + bed->prefix().right(10); }
    QString settingsFile() const { return _dir.filePath("settings.ini"); }
    QString socketPath() const { return _tunneld.socketPath(); }

    // The bed's server K as the sandbox's catalogue numbers it.
    QString serverTunnelAddress(int k) const { return bed->fact(QStringLiteral("server_%1_tunnel_addr4").arg(k)); }

    static void writeFile(const QString& path, const QByteArray& content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // The service under the running client: stopped as systemd stops it
    // (SIGTERM), killed as a crash ends it, started again on the same socket.
    void stopTunneld() { _tunneld.stop(); }
    void killTunneld() { _tunneld.kill(); }
    void restartTunneld() { startTunneld(); }

    std::unique_ptr<AttachedBed> bed;
    // No program of the desktop sends anything: set by a test's constructor.
    bool quietBed = false;
    // The settings name the service by its host name, which the bed's
    // resolver answers, rather than by its address: set by a test's
    // constructor.
    bool apiByName = false;
    // More options of koruvpn-tunneld (users it serves besides root): set by
    // a test's constructor.
    QStringList tunneldArgs;
    SandboxService sandbox;
    QString before, share;
    std::unique_ptr<QMainWindow> window;

private:
    void startTunneld() {
        // Another user's client reaches the socket too (through the test's own
        // temporary directories); the service's own checks stand between the
        // users.
        if (!tunneldArgs.isEmpty()) {
            QStringList dirs{_dir.path()};
            if (!share.isEmpty() && QFileInfo(_dir.path()).path() == QFileInfo(share).absoluteFilePath()) dirs << share;
            for (const QString& dir : dirs)
                QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther);
        }
        ASSERT_TRUE(_tunneld.start(_dir.path(), tunnelInterface(), _resolver, {}, tunneldArgs))
            << _tunneld.error().toStdString();
    }

    // A desktop is rarely silent: its own programs send a little all the time,
    // through the tunnel when one is up. A quiet desktop (quietBed) shows that
    // the verification does not need it.
    void startDesktopTraffic() {
        _udp = std::make_unique<QUdpSocket>();
        const QHostAddress target(bed->fact("web_addr4"));
        _trafficSched = std::make_unique<async::QtScheduler>();
        _traffic =
            _trafficSched->periodic(100ms, [this, target] { _udp->writeDatagram(QByteArray(256, 'x'), target, 9); });
    }

    // The process's own console goes to a file, read back for secrets and
    // then passed on.
    void captureConsole() {
        _consoleFile = _dir.filePath("console.txt");
        std::fflush(stdout);
        std::fflush(stderr);
        _savedOut = ::dup(1);
        _savedErr = ::dup(2);
        const int fd = ::open(QFile::encodeName(_consoleFile).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    void releaseConsole() {
        if (_savedOut < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(_savedOut, 1);
        ::dup2(_savedErr, 2);
        ::close(_savedOut);
        ::close(_savedErr);
        _savedOut = _savedErr = -1;
        if (HasFailure() || std::getenv("KORU_E2E_LOG")) {
            const QByteArray console = readAll(_consoleFile);
            std::fprintf(stderr, "---- client console ----\n%s\n---- debug log ----\n%s\n", console.constData(),
                         readAll(debugLogPath()).constData());
        }
    }

    int _speed;
    std::unique_ptr<TestBed> _outerBed;
    QTemporaryDir _dir;
    QString _resolver, _consoleFile;
    int _savedOut = -1, _savedErr = -1;
    TunneldProcess _tunneld;
    std::unique_ptr<async::QtScheduler> _hostSched;
    std::unique_ptr<channels::InProcessMessenger> _messenger;
    std::shared_ptr<host::PlatformChannels> _channels;
    std::unique_ptr<async::Scheduler> _appSched;
    e2e::FastScheduler* _fastClock = nullptr;
    std::unique_ptr<QUdpSocket> _udp;
    std::unique_ptr<async::QtScheduler> _trafficSched;
    async::Timer _traffic;
};

}  // namespace client_e2e
