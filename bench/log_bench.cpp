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
#include "tests/support/fakes.h"

namespace {

const QString kLine = QStringLiteral("📊 [UDP 51820] 2s: RX=184320 (Δ=+4096), TX=9216, hs=1700000000");

struct Engine {
    async::VirtualScheduler scheduler;
    channels::InProcessMessenger messenger{scheduler};
    FakePreferences prefs;
    FakeSecureStore secure;
    FakeHttpClientFactory http{scheduler};
    FakeNetProbe net{scheduler};
    FakeConnectivity connectivity;
    FakeWifiInfo wifi;
    ClientSettings settings = ClientSettings::fromFile(QStringLiteral(KORU_TEST_SETTINGS));
    QTemporaryDir dir;
    std::unique_ptr<VpnService> vpn;

    Engine() {
        Facilities f;
        f.scheduler = &scheduler;
        f.messenger = &messenger.appSide();
        f.preferences = &prefs;
        f.secureStore = &secure;
        f.http = &http;
        f.net = &net;
        f.connectivity = &connectivity;
        f.wifi = &wifi;
        f.settings = &settings;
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
