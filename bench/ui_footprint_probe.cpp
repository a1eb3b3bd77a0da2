// The main screen's footprint, measured in one process on a real display
// (Xvfb): CPU while shown and connected (logo at full speed, pulse), CPU while
// hidden to the tray, and resident memory after start-up. The state holder runs
// on the test fakes so that no service and no tunnel are needed; the screen,
// its components and the event loop are the application's own.
//
// Built and run by bench/ui_footprint.sh; prints one JSON object.

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <cstdio>

#include "async/qt_scheduler.h"
#include "tests/ui/main_fixture.h"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double residentMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

void runFor(async::Scheduler& s, std::chrono::milliseconds d) {
    QEventLoop loop;
    async::Timer t = s.singleShot(d, [&loop] { loop.quit(); });
    loop.exec();
}

// Percent of one core used over d.
double cpuPercent(async::Scheduler& s, std::chrono::milliseconds d) {
    QElapsedTimer wall;
    const double before = cpuSeconds();
    wall.start();
    runFor(s, d);
    return 100.0 * (cpuSeconds() - before) / (static_cast<double>(wall.nsecsElapsed()) / 1e9);
}

struct Probe : MainScreenTest {
    void TestBody() override {}

    // Resident memory once the application object exists, before the screen.
    double baseline = 0;

    int measure(std::chrono::seconds seconds) {
        async::QtScheduler real;
        SetUp();
        signIn(activeUser(), {server("kr-1", "Korea", 40), server("kr-2", "Korea", 320), server("jp-1", "Japan", 700)});
        prov->_f.vpnState = VpnState::connected;
        prov->_f.stats = VpnStats{scheduler.wallNow(), 123456789, 2345678};

        VpnScreenEnvironment env = environment();
        env.scheduler = &real;
        window = std::make_unique<QWidget>();
        window->setFixedSize(400, 700);
        screen = new VpnScreen(*prov, env, window.get());
        screen->setGeometry(0, 0, 400, 700);
        window->show();
        runFor(real, std::chrono::seconds(2));
        const double rss = residentMb();

        const double shown = cpuPercent(real, seconds);
        window->hide();  // what "Minimize to Tray" does
        runFor(real, std::chrono::seconds(1));
        const double hidden = cpuPercent(real, seconds);

        std::printf(
            "{\"platform\": \"%s\", \"seconds\": %lld, \"cpu_shown_connected_percent\": %.2f, "
            "\"cpu_hidden_percent\": %.2f, \"rss_after_start_mb\": %.1f, \"rss_before_screen_mb\": %.1f}\n",
            qPrintable(QGuiApplication::platformName()), static_cast<long long>(seconds.count()), shown, hidden, rss,
            baseline);
        TearDown();
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("KORUVPN_SETTINGS", KORU_TEST_SETTINGS, 0);
    QApplication app(argc, argv);
    Probe probe;
    probe.baseline = residentMb();
    return probe.measure(std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10));
}
