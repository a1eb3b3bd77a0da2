// One debug log line as the engine writes it: the time stamp, the line on
// logStream (the debug panel listens), appended to the log file in a
// directory of its own. The floor is the bare file append the line needs
// (open, write, close of the same bytes), measured beside it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/platform/client_settings.h"
#include "app/services/vpn_service.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_platform.h"

namespace {

const QString kLine = QStringLiteral("📊 [UDP 51820] 2s: RX=184320 (Δ=+4096), TX=9216, hs=1700000000");

struct Engine : FakePlatform {
    QTemporaryDir dir;
    std::unique_ptr<VpnService> vpn;

    Engine() {
        const Facilities f = facilities();
        VpnService::_forgetLogFileForTesting();
        vpn = std::make_unique<VpnService>(f, VpnService::Options{dir.path(), false});
    }
};

void BM_LogLine(benchmark::State& state) {
    Engine e;
    qint64 seen = 0;
    auto sub = e.vpn->logStream().subscribe([&](const QString& l) { seen += l.size(); });
    for (auto _ : state) e.vpn->log(kLine);
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}

// The same bytes appended by hand, the way any line must reach the file.
void BM_LogLineFloorAppend(benchmark::State& state) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("floor.log")));
    const QByteArray bytes = (QStringLiteral("[12:34:56] ") + kLine + QLatin1Char('\n')).toUtf8();
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            state.SkipWithError("cannot open the floor file");
            break;
        }
        benchmark::DoNotOptimize(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_LogLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogLineFloorAppend)->Unit(benchmark::kMicrosecond);
