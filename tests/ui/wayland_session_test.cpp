// The client on a Wayland desktop: weston's headless compositor with
// XWayland, started by this test. The
// program picks XWayland there, so that the payment page lives inside the
// client's window as it does on X11; it starts on its sign-in screen with the
// desktop entry's window class and the application icon, and the payment page
// opens as the client's one payment window, not a second program's window.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>

#include "app/components/auth_common.h"
#include "app/koru_vpn_app.h"
#include "app/platform/client_settings.h"
#include "app/screens/account/native_login_screen.h"
#include "app/screens/main/vpn_provider_holder.h"
#include "app/screens/main/vpn_screen.h"
#include "app/screens/subscription/payment_helper_view.h"
#include "app/screens/subscription/payment_web_view_screen.h"
#include "app/screens/subscription/subscription_screen.h"
#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "host/display_platform.h"
#include "tests/support/sandbox_service.h"
#include "tests/support/spin_until.h"
#include "tests/support/test_paths.h"
#include "tests/ui/app_process.h"

// Tests the client against a private Wayland desktop that is brought up during static
// initialisation, because the Qt platform has to be settled before the application object exists.
// Setup errors are kept in the shared session and reported when a test's SetUp runs. One test
// starts the program as a separate process and inspects its window through a plain X connection.
// The other runs the app entry inside this process, signs in against the sandbox service and walks
// the screens to the payment page, then checks where the page's window sits in the X window tree.
extern "C" int koruvpn_app_entry(channels::BinaryMessenger*, QWidget*, async::Scheduler*);

namespace {

// The compositor, its XWayland display and a session bus, all this test's
// own; made before the application object, which picks its platform from them.
struct WaylandSession {
    // Serves as weston's XDG_RUNTIME_DIR and holds its socket and log; removed at exit.
    QString runtimeDir;
    // The full path, not just the socket's name: libwayland takes an absolute WAYLAND_DISPLAY as
    // it is, so this process can keep its own XDG_RUNTIME_DIR.
    QString waylandSocket;
    QString x11Display;
    pid_t weston = 0;
    // For the program started here, which would otherwise hand over to a
    // client of another test on the shared bus; this process keeps that bus
    // and its keyring.
    QString busAddress;
    // Stays 0 when the daemon did not report itself, and the exit handler then sends no signal.
    pid_t bus = 0;
    // Empty once the compositor and XWayland are up. A bus that failed to start is not noted here;
    // it shows as an empty busAddress.
    QString error;
};

// Returns the child's pid, or -1 if the fork failed. A program that cannot be executed is not
// reported here: the child ends with 127, which the caller sees through waitpid. The pairs in
// `env` are added to the inherited environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Covers a test process that crashes and so never reaches its exit handler: the kernel then
    // ends the child. The setting survives the exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Not exit(), which would run the exit handlers and flush the stdio buffers the child copied
    // from the test process.
    _exit(127);
}

// A file that cannot be opened reads as empty, so a log can be polled before its writer has
// created it.
QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Waits on a process that is starting; no timing of the client rests on it.
bool pollFor(const std::function<bool()>& done, int limitMs) {
    // Sleeps instead of running an event loop, since there is no application object yet. The
    // condition is tested before the deadline, so it gets at least one try even with a limit of 0.
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        usleep(20000);
    }
    return true;
}

WaylandSession& session() {
    // Allocated once and never deleted, so the exit handler below can still read it while the
    // process shuts down.
    static WaylandSession* s = [] {
        auto* s = new WaylandSession;
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/koruvpn-wayland.XXXXXX";
        if (!mkdtemp(dir)) {
            s->error = QStringLiteral("no runtime directory");
            return s;
        }
        s->runtimeDir = QString::fromLocal8Bit(dir);
        const std::string log = (s->runtimeDir + QStringLiteral("/weston.log")).toStdString();
        // The fixed socket name cannot clash with a parallel run, as the socket is created in this
        // run's own directory.
        s->weston = spawn({"weston", "--backend=headless-backend.so", "--xwayland", "--socket=wayland-koru",
                           "--idle-time=0", "--width=1280", "--height=1024", "--log=" + log},
                          {{"XDG_RUNTIME_DIR", dir}});
        s->waylandSocket = s->runtimeDir + QStringLiteral("/wayland-koru");
        const QString logPath = QString::fromStdString(log);
        static const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
        const pid_t weston = s->weston;
        // Also stops when weston has exited, so a failed start does not use up the 15 seconds.
        // That makes `up` true for a dead compositor too, hence the second look at the log below.
        const bool up = pollFor(
            [&] { return listening.match(readAll(logPath)).hasMatch() || waitpid(weston, nullptr, WNOHANG) != 0; },
            15000);
        if (!up || !listening.match(readAll(logPath)).hasMatch()) {
            s->error = QStringLiteral("weston did not come up: ") + readAll(logPath);
            return s;
        }
        // For a log line ending in "display :1" this is ":1", ready for use as DISPLAY.
        s->x11Display = listening.match(readAll(logPath)).captured(1);

        // With --fork the daemon goes to the background and the command returns, leaving two lines
        // to read: the address, then the pid.
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        char address[512] = {}, pid[32] = {};
        if (out && fgets(address, sizeof address, out) && fgets(pid, sizeof pid, out)) {
            address[strcspn(address, "\n")] = 0;
            s->busAddress = QString::fromLocal8Bit(address);
            s->bus = static_cast<pid_t>(std::atoi(pid));
        }
        if (out) pclose(out);
        // The handler takes no captures, as atexit needs a plain function, so it goes through
        // session(). Weston is a child and is waited for before its directory is deleted; the bus
        // daemon detached itself and can only be signalled.
        std::atexit([] {
            if (session().bus > 0) kill(session().bus, SIGTERM);
            if (session().weston > 0) {
                kill(session().weston, SIGTERM);
                waitpid(session().weston, nullptr, 0);
            }
            QDir(session().runtimeDir).removeRecursively();
        });
        return s;
    }();
    return *s;
}

// Whether this run only lists the tests (the build does, to register them).
bool listingOnly() {
    // Read from /proc because this runs before main() has its arguments. They are separated by NUL
    // bytes, which does not disturb a search for one of them.
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--gtest_list_tests");
}

// The desktop the user signed in to: Wayland, with XWayland beside it.
const bool kOnWayland = [] {
    // Listing runs no test, so the build needs no compositor for it.
    if (listingOnly()) return false;
    WaylandSession& s = session();
    if (!s.error.isEmpty()) return false;
    setenv("WAYLAND_DISPLAY", s.waylandSocket.toLocal8Bit().constData(), 1);
    setenv("DISPLAY", s.x11Display.toLocal8Bit().constData(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    // A platform set by the test command would otherwise be in force already.
    unsetenv("QT_QPA_PLATFORM");
    // What the program does first.
    chooseDisplayPlatform();
    return true;
}();

// ---- The X server's view of the windows ----------------------------------------------

struct X11 {
    // A null name means $DISPLAY, by now the XWayland display. xcb_connect reports failure through
    // the connection's error state, so check ok() before asking for anything else.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~X11() { xcb_disconnect(c); }
    bool ok() const { return c && !xcb_connection_has_error(c); }

    xcb_atom_t atom(const char* name) const {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    // Empty when the property is missing or the window is gone. The limit counts 4-byte units, so
    // up to 4 MiB is read, while the returned length is in bytes.
    QByteArray property(xcb_window_t w, xcb_atom_t name) const {
        auto* r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        QByteArray out;
        if (r) out = QByteArray(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
        free(r);
        return out;
    }
    QList<xcb_window_t> children(xcb_window_t w) const {
        QList<xcb_window_t> out;
        auto* r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!r) return out;
        const xcb_window_t* k = xcb_query_tree_children(r);
        for (int i = 0; i < xcb_query_tree_children_length(r); ++i) out << k[i];
        free(r);
        return out;
    }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    // The top-level windows of process `pid` (by _NET_WM_PID).
    QList<xcb_window_t> windowsOf(qint64 pid) const {
        // Looks at direct children of the root alone, so a window embedded in another one is not
        // listed. The payment test relies on this.
        QList<xcb_window_t> out;
        const xcb_atom_t netWmPid = atom("_NET_WM_PID");
        for (xcb_window_t w : children(root())) {
            const QByteArray p = property(w, netWmPid);
            // The size check skips windows without the property, whose value comes back empty,
            // before the number is read.
            if (p.size() == 4 && *reinterpret_cast<const quint32*>(p.constData()) == quint32(pid)) out << w;
        }
        return out;
    }
};

QString desktopEntryValue(const QString& key) {
    QSettings entry(testSourcePath(QStringLiteral("packaging/com.koruvpn.client.desktop")), QSettings::IniFormat);
    return entry.value(QStringLiteral("Desktop Entry/") + key).toString();
}

class WaylandSessionTest : public SandboxSuiteTest {
protected:
    void SetUp() override {
        // A failure during static initialisation had no test to report it, so its text comes out
        // here.
        ASSERT_TRUE(kOnWayland) << session().error.toStdString();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "not under XWayland";
    }
};

// The program itself, as the desktop starts it.
TEST_F(WaylandSessionTest, TheProgramRunsUnderXWaylandWithTheDesktopEntrysClassAndItsIcon) {
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The program has to choose its platform itself, not inherit the one this process ended up
    // with.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("KORUVPN_SETTINGS"), QStringLiteral(KORU_TEST_SETTINGS));
    ASSERT_FALSE(session().busAddress.isEmpty());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session().busAddress);
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(testBinaryPath(QStringLiteral("app/koruvpn_host")), {});
    ASSERT_TRUE(client.waitForStarted());
    X11 x;
    ASSERT_TRUE(x.ok());
    QList<xcb_window_t> windows;
    ASSERT_TRUE(spinUntil([&] { return !(windows = x.windowsOf(client.processId())).isEmpty(); }))
        << "no window of the client on XWayland";
    const QByteArray wmClass = x.property(windows.first(), XCB_ATOM_WM_CLASS);
    // WM_CLASS is two NUL-terminated strings, instance then class: "x\0koruvpn\0" splits into "x",
    // "koruvpn" and an empty part, so the class is parts[1].
    const QList<QByteArray> parts = wmClass.split('\0');
    ASSERT_GE(parts.size(), 2);
    EXPECT_EQ(QString::fromLatin1(parts[1]), desktopEntryValue(QStringLiteral("StartupWMClass")));
    EXPECT_EQ(QString::fromLatin1(parts[1]), QStringLiteral("koruvpn"));
    // The property holds width, height and then 4 bytes per pixel. A single 16x16 icon takes 8 +
    // 1024 = 1032 bytes, just over the 1024 asked for.
    ASSERT_TRUE(spinUntil([&] { return x.property(windows.first(), x.atom("_NET_WM_ICON")).size() > 16 * 16 * 4; }))
        << "the window carries no icon";
    client.terminate();
    EXPECT_TRUE(client.waitForFinished(30000));
}

// The sign-in screen, then the payment page: the helper's window inside the
// client's payment window, none of its own on the desktop.
TEST_F(WaylandSessionTest, SignInScreenThenThePaymentPageInsideTheClientsWindow) {
    ASSERT_NE(sandbox, nullptr) << startError.toStdString();
    // Has to come before the app entry, so that the client starts with the sandbox's settings.
    ClientSettings::setCurrent(sandbox->settings());
    sandbox->clear();
    async::QtScheduler* scheduler = &appProcessScheduler();
    channels::InProcessMessenger* messenger = &appProcessMessenger();
    auto window = std::make_unique<QWidget>();
    auto* content = new QWidget(window.get());
    (new QVBoxLayout(window.get()))->addWidget(content);
    window->layout()->setContentsMargins(0, 0, 0, 0);
    ASSERT_EQ(koruvpn_app_entry(&messenger->appSide(), content, scheduler), 0);
    auto* root = content->findChild<KoruVpnApp*>();
    ASSERT_NE(root, nullptr);
    auto key = [&] { return root->router()->currentKey(); };
    // Matched by prefix because the key ends in a number, as in "login_0".
    ASSERT_TRUE(spinUntil([&] { return key().startsWith(QStringLiteral("login_")); })) << key().toStdString();
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));

    auto* login = qobject_cast<NativeLoginScreen*>(root->router()->currentScreen());
    ASSERT_NE(login, nullptr);
    login->emailField()->lineEdit()->setText(QStringLiteral("alice@koruvpn.test"));
    login->passwordField()->lineEdit()->setText(QStringLiteral("alice-pass-1"));
    login->signInButton()->click();
    ASSERT_TRUE(spinUntil([&] { return key() == QStringLiteral("vpn"); })) << "no main screen after signing in";
    auto* main = qobject_cast<VpnScreen*>(root->router()->currentScreen());
    ASSERT_NE(main, nullptr);
    main->_onMenuSelected(QStringLiteral("extend"));
    PageNavigator* navigator = PageNavigator::of(window.get());
    SubscriptionScreen* subscription = nullptr;
    // The cast gives null until the subscription screen is on top, so the assignment doubles as
    // the wait condition.
    ASSERT_TRUE(spinUntil([&] { return (subscription = qobject_cast<SubscriptionScreen*>(navigator->top())); }));
    ASSERT_TRUE(spinUntil([&] { return !subscription->_loading; }));
    subscription->_selectPlan(13);
    (void)subscription->_handleSubscribe();
    PaymentWebViewScreen* payment = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (payment = qobject_cast<PaymentWebViewScreen*>(navigator->top())); }));
    ASSERT_TRUE(spinUntil([&] { return payment->webView(); }));
    auto* view = dynamic_cast<HelperPaymentView*>(payment->webView());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(spinUntil([&] { return !view->url().isEmpty() && !payment->isLoading(); }, 30000));

    X11 x;
    ASSERT_TRUE(x.ok());
    QWidget* host = nullptr;
    for (QWidget* w : view->findChildren<QWidget*>())
        if (w->testAttribute(Qt::WA_NativeWindow)) host = w;
    // The native child widget is the X window the helper's page is embedded in; without one there
    // is no parent window to examine.
    ASSERT_NE(host, nullptr);
    // Nothing in the client is asked whether embedding worked: a child under this window in the X
    // server's own tree is the proof.
    EXPECT_TRUE(spinUntil([&] { return !x.children(xcb_window_t(host->winId())).isEmpty(); }))
        << "the page's window is not inside the client's payment window";
    EXPECT_TRUE(x.windowsOf(view->helperPid()).isEmpty()) << "the page has a window of its own on the desktop";

    // Turns null when the screen is destroyed, so the wait below ends only after close() has led
    // to its deletion.
    QPointer<QWidget> gone = payment;
    payment->close();
    EXPECT_TRUE(spinUntil([&] { return gone.isNull(); }));
    window.reset();
    // Carries out deleteLater() calls still queued after the window's destruction, so those
    // objects end within this test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
