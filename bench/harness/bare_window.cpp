// The toolkit's floor: a Qt Widgets program that shows one 400 × 700 window
// and nothing else, linked with Widgets only. After `settle` ms it runs the
// event loop for `seconds` s and prints its CPU (% of one core) and resident
// memory as JSON.
//
// Usage: bench_bare_window [--seconds N]

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rssMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

class BareWindow final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x0b, 0x14, 0x26));
    }
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    QApplication app(argc, argv);
    BareWindow w;
    w.setFixedSize(400, 700);
    w.show();
    double cpu0 = 0;
    QElapsedTimer wall;
    QTimer::singleShot(2000, [&] {
        cpu0 = cpuSeconds();
        wall.start();
        QTimer::singleShot(seconds * 1000, [&] {
            const double s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
            std::printf("{\"cpu_percent\":%.4f,\"rss_mb\":%.2f}\n", 100.0 * (cpuSeconds() - cpu0) / s, rssMb());
            QCoreApplication::quit();
        });
    });
    return QApplication::exec();
}
