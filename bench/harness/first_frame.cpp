// Start of the host program to the first painted frame of the splash, beside
// the same for a bare Qt Widgets program that paints one 400 × 700 window:
// the part of the start that is the toolkit's and the display's own.
//
// The child runs the host's own start (the same lines as host/main.cpp: the
// application, the delegate, the main window that loads App) and watches for
// the splash's first paint; once that frame has gone to the display it prints
// the monotonic clock and ends. The parent starts the child, takes the clock
// just before, and prints one JSON object. Needs a display (Xvfb will do).
//
// Usage: bench_first_frame [--runs N]

#include <time.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/platform/client_settings.h"
#include "host/app_delegate.h"
#include "host/main_window.h"

namespace {

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// After the first paint of a widget of `className`, once the event loop is
// back (the frame has been flushed), prints the clock and ends the process
// at once: tear-down is not part of the figure.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(const char* className) : _className(className) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_seen && event->type() == QEvent::Paint && watched->inherits(_className)) {
            _seen = true;
            QTimer::singleShot(0, [] {
                std::printf("FRAME %lld\n", monotonicNs());
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    const char* _className;
    bool _seen = false;
};

class BareWindow final : public QWidget {
public:
    BareWindow() { setFixedSize(400, 700); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x0b, 0x14, 0x26));
    }
};

int runHost(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaint watch("SplashScreen");
    app.installEventFilter(&watch);
    QApplication::setApplicationName(QStringLiteral("koruvpn"));
    QApplication::setOrganizationDomain(QStringLiteral("der.ozovori.koruvpnApp"));
    try {
        (void)ClientSettings::current();
    } catch (const SettingsError& e) {
        std::fprintf(stderr, "koruvpn: %s\n", e.what());
        return 2;
    }
    AppDelegate delegate(app);
    MainWindow window;
    window.show();
    return QApplication::exec();
}

int runBare(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaint watch("QWidget");
    app.installEventFilter(&watch);
    BareWindow window;
    window.show();
    return QApplication::exec();
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.size() % 2 ? xs[xs.size() / 2] : (xs[xs.size() / 2 - 1] + xs[xs.size() / 2]) / 2;
}

QJsonObject measure(const QString& self, const QString& mode, int runs, int* failures) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.setStandardErrorFile(QProcess::nullDevice());
        const long long start = monotonicNs();
        child.start(self, {mode});
        if (!child.waitForFinished(20000)) {
            child.kill();
            child.waitForFinished(2000);
            ++*failures;
            continue;
        }
        const QByteArray line = child.readAllStandardOutput().trimmed();
        const int at = line.lastIndexOf("FRAME ");
        if (at < 0) {
            ++*failures;
            continue;
        }
        ms.push_back(static_cast<double>(line.mid(at + 6).toLongLong() - start) / 1e6);
    }
    QJsonObject o;
    if (ms.empty()) return o;
    o["n"] = static_cast<int>(ms.size());
    o["median"] = median(ms);
    o["min"] = *std::min_element(ms.begin(), ms.end());
    o["max"] = *std::max_element(ms.begin(), ms.end());
    QJsonArray all;
    for (double x : ms) all.append(x);
    o["all"] = all;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--host") return runHost(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--bare") return runBare(argc, argv);
    int runs = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);
    const QString self = QString::fromLocal8Bit(argv[0]);
    int failures = 0;
    // One unmeasured start of each warms the file cache, as a user's second
    // start would find it.
    measure(self, "--host", 1, &failures);
    measure(self, "--bare", 1, &failures);
    failures = 0;
    QJsonObject out;
    out["host_ms"] = measure(self, "--host", runs, &failures);
    out["bare_ms"] = measure(self, "--bare", runs, &failures);
    out["failures"] = failures;
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return failures == 0 ? 0 : 1;
}
