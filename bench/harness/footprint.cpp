// Resident memory and CPU of the client with its main screen: shown and
// connected (logo and pulse animating), hidden (as in the tray), and shown
// again after the payment view was opened once and closed. Beside them, in
// child processes: a bare Qt Widgets window of the same size (the toolkit's
// own share), and the same window from this program, which links App (what
// loading App and its libraries alone costs).
//
// The process is built like the application: App's main screen on the real
// state holder and engine, the engine on the host's channels, VpnManager and
// its one-second statistics timer, over the simulated tunnel (a scripted
// handshake and counters). The service and the network are fakes, so nothing
// leaves the machine; the payment page comes from a loopback responder.
// Needs a display (Xvfb will do). Prints one JSON object on standard output.
//
// The floor of the animated screen is measured alongside it, over the same
// seconds, in a process of its own (see runClient).
//
// Usage: bench_footprint [--seconds N]

#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/components/animation_clock.h"
#include "app/components/auth_common.h"
#include "app/components/koru_vpn_logo.h"
#include "app/platform/client_settings.h"
#include "app/providers/vpn_provider.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_screen.h"
#include "app/screens/subscription/payment_web_view_screen.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "app/theme.h"
#include "async/qt_scheduler.h"
#include "bench/harness/client_stack.h"
#include "channels/messenger.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/simulated_tunnel_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_tree.h"
#include "tests/support/sandbox_service.h"

namespace {

// Windows of the shown, connected screen, each measured with its floor alongside.
constexpr int kFloorPairs = 3;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS of a process, in MB.
double rssMb(long long pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// The payment helper and the web engine's processes under it: this process's
// descendants but the sandbox service, which serves the payment page.
QList<long long> descendants() {
    QList<long long> out;
    for (const qint64 pid : process_tree::descendants(::getpid())) {
        process_tree::Entry e;
        if (process_tree::read(pid, &e) && !process_tree::ended(pid) && !e.name.startsWith("koruvpn-sandbox"))
            out.append(pid);
    }
    return out;
}

// Their resident memory, in MB.
double descendantsRssMb() {
    double total = 0;
    for (long long pid : descendants()) total += rssMb(pid);
    return total;
}

// The mappings that hold the most resident memory of this process, by file
// (anonymous ones as "[anon]"), in MB: where the memory goes.
QJsonObject topMappings(int count) {
    QFile f(QStringLiteral("/proc/self/smaps"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QMap<QString, double> byName;
    QString name;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("Rss:")) {
            byName[name] += line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
        } else if (!line.isEmpty() && !line.endsWith(':') && line.contains('-') && !line.contains(": ")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            name = parts.size() >= 6 ? QString::fromUtf8(parts.mid(5).join(' ')) : QStringLiteral("[anon]");
            name = name.section(QLatin1Char('/'), -1);
        }
    }
    QList<QPair<double, QString>> sorted;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QJsonObject o;
    for (int i = 0; i < std::min(count, static_cast<int>(sorted.size())); ++i) o[sorted[i].second] = sorted[i].first;
    return o;
}

void run(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
}

// CPU ticks of each thread of this process by thread id, with its name.
QMap<QString, QPair<QString, double>> threadTicks() {
    QMap<QString, QPair<QString, double>> out;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        // Fields 14 and 15 of the line: user and system ticks.
        out[tid] = {QString::fromUtf8(stat.mid(open + 1, close - open - 1)),
                    rest.value(11).toDouble() + rest.value(12).toDouble()};
    }
    return out;
}

// Runs the event loop for `seconds` and answers CPU (% of one core) and
// resident memory at the end, with the busiest threads by name.
QJsonObject window(int seconds) {
    const auto ticks0 = threadTicks();
    const double cpu0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = static_cast<double>(t.nsecsElapsed()) / 1e9;
    QJsonObject o;
    o["cpu_percent"] = 100.0 * (cpuSeconds() - cpu0) / wall;
    o["rss_mb"] = rssMb(::getpid());
    o["helpers_rss_mb"] = descendantsRssMb();
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    QMap<QString, double> byName;
    const auto ticks1 = threadTicks();
    // Numbered pools ("llvmpipe-3") count as one name.
    static const QRegularExpression number(QStringLiteral("[-:]?\\d+$"));
    for (auto it = ticks1.cbegin(); it != ticks1.cend(); ++it) {
        QString name = it->first;
        name.remove(number);
        byName[name] += 100.0 * (it->second - ticks0.value(it.key()).second) / hz / wall;
    }
    QList<QPair<double, QString>> busiest;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        if (it.value() >= 0.5) busiest.append({it.value(), it.key()});
    std::sort(busiest.begin(), busiest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    QJsonObject threads;
    for (int i = 0; i < std::min(4, static_cast<int>(busiest.size())); ++i)
        threads[busiest[i].second] = busiest[i].first;
    o["busiest_threads_percent"] = threads;
    return o;
}

// Paint events of every widget while it lives, with the area they asked to
// repaint: what a second of the shown screen costs in painting, by class.
class PaintCounter final : public QObject {
public:
    PaintCounter() { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }

    QJsonObject perSecond(double seconds) const {
        QJsonObject byClass;
        for (auto it = _byClass.cbegin(); it != _byClass.cend(); ++it)
            byClass[it.key()] = QJsonObject{{"paints", it->first / seconds}, {"area_px", it->second / seconds}};
        return QJsonObject{{"paints", _paints / seconds}, {"area_px", _area / seconds}, {"by_class", byClass}};
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            double area = 0;
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) area += double(r.width()) * r.height();
            auto& entry = _byClass[QString::fromLatin1(watched->metaObject()->className())];
            entry.first += 1;
            entry.second += area;
            _paints += 1;
            _area += area;
        }
        return false;
    }

private:
    QMap<QString, QPair<double, double>> _byClass;
    double _paints = 0;
    double _area = 0;
};

class BareWindow final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x0b, 0x14, 0x26));
    }
};

// The floor of the animated screen: the same window with one opaque widget
// of the logo's size that fills itself on every frame, at the logo's frame
// rate and on the same ticker. What is left above it is what painting the
// logo, the halo and the widgets over it costs.
class FrameFloor final : public QWidget {
public:
    FrameFloor(async::Scheduler& scheduler, QWidget* parent)
        : QWidget(parent),
          _ticker(
              scheduler, [this] { update(); }, _frameInterval(LogoSpeed::fast)) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        _ticker.start();
    }
    int frames = 0;

protected:
    void paintEvent(QPaintEvent*) override {
        ++frames;
        QPainter p(this);
        p.fillRect(rect(), QColor(0x16, 0x21, 0x3e));
    }

private:
    FrameTicker _ticker;
};

int runFrameFloor(int argc, char** argv, int seconds, int x) {
    QApplication app(argc, argv);
    async::QtScheduler scheduler;
    QWidget top;
    top.setFixedSize(400, 700);
    // Beside the screen it is measured with, on the same display.
    top.move(x, 0);
    // The logo's widget on the main screen: the emblem (0.76 of the 180-px
    // disc) with its glow margin on each side.
    const double emblem = 180 * 0.76;
    const int side = static_cast<int>(std::ceil(emblem)) + 2 * logoGlowMargin(emblem);
    auto* floor = new FrameFloor(scheduler, &top);
    floor->setGeometry((400 - side) / 2, 100, side, side);
    top.show();
    run(2000);
    floor->frames = 0;
    // Whoever measures alongside starts now too.
    std::printf("ready\n");
    std::fflush(stdout);
    QJsonObject o = window(seconds);
    o["frames_per_second"] = floor->frames / double(seconds);
    o["side_px"] = side;
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    return 0;
}

int runBare(int argc, char** argv, int seconds) {
    QApplication app(argc, argv);
    BareWindow w;
    w.setFixedSize(400, 700);
    w.show();
    run(2000);
    const QJsonObject o = window(seconds);
    std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    return 0;
}

int runClient(int argc, char** argv, int seconds) {
    QApplication app(argc, argv);
    // The application's own fonts, style and palette, as its entry point sets them.
    theme::apply(app, QStringLiteral("KORUvpn"));
    const auto previous = hostlog::setSink([](hostlog::Channel, const QString&) {});
    QTemporaryDir dir;
    async::QtScheduler scheduler;
    channels::InProcessMessenger messenger{scheduler};

    // The host's half, as the application runs it on the simulated tunnel.
    host::VpnManager manager(std::make_shared<host::SimulatedTunnelProvider>(scheduler), scheduler);
    auto platform = std::make_shared<host::PlatformChannels>(manager);
    platform->setupChannels(messenger.hostSide());
    manager.setDelegate(platform);

    FakeFacilities fakes(scheduler);
    fakes.connectivity.current = {ConnectivityKind::ethernet};
    fakes.net.setReachable(fakes.settings.probeResolvers.value(0), 80);
    ClientStack client(fakes.facilitiesOn(scheduler, messenger.appSide()), dir.path());
    VpnProvider& provider = client.provider;

    // Signed in with a catalogue of a few regions, as after a sign-in.
    QList<VpnServer> servers;
    const char* const regions[] = {"kr", "jp", "us", "sg", "de"};
    for (int i = 0; i < 25; ++i) {
        VpnServer s;
        s.id = QStringLiteral("%1-%2").arg(QLatin1String(regions[i % 5])).arg(i);
        s.host = QStringLiteral("127.0.0.1");
        s.region = QLatin1String(regions[i % 5]);
        s.userCount = (i * 37) % 900;
        servers.append(s);
    }
    AuthUser user;
    user.userId = QStringLiteral("bench");
    user.email = QStringLiteral("bench@example.test");
    user.productName = QStringLiteral("Premium");
    user.maxDevices = 5;
    user.startDate = QStringLiteral("2026-01-01");
    user.endDate = QStringLiteral("2031-01-01");
    auto& fields = provider._f;
    fields.isInitializing = false;
    fields.isLoggedIn = true;
    fields.accessToken = QStringLiteral("token");
    fields.user = user;
    fields.servers = servers;
    fields.serversByRegion = buildServersByRegion(servers);
    provider.notifyListeners();

    TrayController tray;
    QWidget top;
    top.setFixedSize(400, 700);
    VpnScreenEnvironment env;
    env.scheduler = &scheduler;
    env.preferences = &fakes.prefs;
    env.settings = &fakes.settings;
    env.tray = &tray;
    env.exitProcess = [](int) {};
    env.console = [](const QString&) {};
    auto* screen = new VpnScreen(provider, std::move(env), &top);
    screen->setGeometry(0, 0, 400, 700);
    top.show();
    run(1000);

    // A real connect through the channels and the simulated tunnel.
    VpnConfig::Fields c;
    c.serverHost = QStringLiteral("127.0.0.1");
    c.serverPort = 51820;
    c.serverPublicKey = QStringLiteral("ERERERERERERERERERERERERERERERERERERERERERE=");
    c.clientPrivateKey = QStringLiteral("IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=");
    c.clientIp = QStringLiteral("10.7.1.2/32");
    c.serverId = QStringLiteral("kr-0");
    bool connected = false;
    auto driver = [](VpnService* v, VpnConfig config, bool* ok) -> async::Task<> {
        *ok = co_await v->connect(std::move(config));
    };
    (void)driver(&client.vpn, VpnConfig(c), &connected);
    QElapsedTimer t;
    t.start();
    while (provider.vpnState() != VpnState::connected && t.elapsed() < 30000) run(50);
    run(2000);

    QJsonObject out;
    out["connected"] = provider.vpnState() == VpnState::connected;
    // Memory first, before any process is started alongside.
    out["shown_connected_alone"] = window(seconds);
    // The floor runs in a process of its own on the same display over the
    // same seconds, so that both see the machine alike: on a shared host one
    // ten-second window differs from the next by more than the figure itself.
    // Of a few such pairs, the one with the median ratio is reported.
    QJsonArray pairs;
    for (int i = 0; i < kFloorPairs; ++i) {
        QProcess floorProcess;
        floorProcess.setStandardErrorFile(QProcess::nullDevice());
        floorProcess.start(QCoreApplication::applicationFilePath(),
                           {"--frame-floor", "--seconds", QString::number(seconds), "--at", "600"});
        QByteArray said;
        QElapsedTimer waiting;
        waiting.start();
        while (!said.contains("ready\n") && waiting.elapsed() < 30000 && floorProcess.state() != QProcess::NotRunning) {
            run(5);
            said += floorProcess.readAllStandardOutput();
        }
        const PaintCounter paints;
        QJsonObject pair{{"shown_connected", window(seconds)},
                         {"shown_connected_paints_per_second", paints.perSecond(seconds)}};
        floorProcess.waitForFinished(30000);
        said += floorProcess.readAllStandardOutput();
        const QJsonObject floor = QJsonDocument::fromJson(said.trimmed().split('\n').last()).object();
        pair["frame_floor"] = floor;
        const double floorCpu = floor["cpu_percent"].toDouble();
        pair["ratio"] = floorCpu > 0 ? pair["shown_connected"].toObject()["cpu_percent"].toDouble() / floorCpu : 0.0;
        pairs.append(pair);
    }
    QList<QJsonObject> byRatio;
    for (const QJsonValue& v : pairs) byRatio.append(v.toObject());
    std::sort(byRatio.begin(), byRatio.end(),
              [](const QJsonObject& a, const QJsonObject& b) { return a["ratio"].toDouble() < b["ratio"].toDouble(); });
    const QJsonObject median = byRatio[byRatio.size() / 2];
    for (const char* key : {"shown_connected", "shown_connected_paints_per_second", "frame_floor"})
        out[key] = median[key];
    out["floor_pairs"] = pairs;
    out["top_mappings_mb"] = topMappings(6);
    top.hide();
    run(1000);
    out["hidden"] = window(seconds);

    top.show();
    run(1000);
    // The payment page over TLS from the sandbox service on loopback, opened
    // and left the way the subscription screen does it.
    SandboxService pages;
    QString pagesError;
    if (!pages.start(&pagesError)) std::fprintf(stderr, "sandbox: %s\n", qPrintable(pagesError));
    PaymentWebViewScreen::Options options;
    options.extraCaFile = pages.caFile();
    // Never hand the page to a browser of the desktop.
    options.urlOpener =
        PaymentWebViewScreen::UrlOpener{[](const QUrl&) { return false; }, [](const QUrl&) { return false; }};
    QPointer<PaymentWebViewScreen> payment =
        new PaymentWebViewScreen(scheduler, pages.baseUrl() + QStringLiteral("/me/subscription?mobile=1"),
                                 QStringLiteral("koruvpn://pay/result"), options);
    PageNavigator::of(screen)->pushWindow(payment);
    run(5000);
    out["payment_loaded"] = payment && payment->webView() && !payment->isFallback();
    out["payment_helpers_open"] = int(descendants().size());
    out["payment_open"] = window(2);
    payment->_leave();
    // Outside an event loop's exec() nothing else would carry out the deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The helper ends once its channel is closed; given ten seconds for it.
    QElapsedTimer ending;
    ending.start();
    do {
        run(500);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (!descendants().isEmpty() && ending.elapsed() < 10000);
    run(1000);
    out["payment_view_destroyed"] = payment.isNull();
    out["payment_helpers_after"] = int(descendants().size());
    out["after_payment"] = window(seconds);

    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    hostlog::setSink(previous);
    // The web engine's tear-down is not part of the figure.
    std::_Exit(out["connected"].toBool() ? 0 : 1);
}

// The number after `name` on the command line, or `otherwise`.
int numberOption(int argc, char** argv, const char* name, int otherwise) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
    return otherwise;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = numberOption(argc, argv, "--seconds", 10);
    if (argc > 1 && std::string(argv[1]) == "--bare") return runBare(argc, argv, seconds);
    if (argc > 1 && std::string(argv[1]) == "--client") return runClient(argc, argv, seconds);
    if (argc > 1 && std::string(argv[1]) == "--frame-floor")
        return runFrameFloor(argc, argv, seconds, numberOption(argc, argv, "--at", 0));

    // Each in its own process, so that neither sees the other's libraries.
    auto child = [&](const char* mode) {
        QProcess p;
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QString::fromLocal8Bit(argv[0]), {QString::fromLatin1(mode), "--seconds", QString::number(seconds)});
        if (!p.waitForFinished(seconds * 10000 + 60000)) p.kill();
        p.waitForFinished(2000);
        return QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
    };
    QCoreApplication app(argc, argv);
    QJsonObject out;
    out["client"] = child("--client");
    out["bare_linked_with_app"] = child("--bare");
    {
        QProcess p;
        p.setStandardErrorFile(QProcess::nullDevice());
        p.start(QStringLiteral(KORU_BARE_WINDOW), {"--seconds", QString::number(seconds)});
        if (!p.waitForFinished(seconds * 1000 + 30000)) p.kill();
        p.waitForFinished(2000);
        out["bare"] = QJsonDocument::fromJson(p.readAllStandardOutput().trimmed()).object();
    }
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return out["client"].toObject().isEmpty() ? 1 : 0;
}
