// The health test of a 1,000-entry catalogue on virtual time with instant
// fake lookups: what the test costs the UI thread itself (CPU per run), and
// the time it takes on the scheduler's clock against its bound of 200
// batches of five, each as long as one probe (lookup + datagram wait).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include "app/platform/client_settings.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_platform.h"

namespace {

using namespace std::chrono_literals;

struct Catalogue : FakePlatform {
    QTemporaryDir dir;
    std::unique_ptr<VpnService> vpn;
    std::unique_ptr<WebApiService> api;
    std::unique_ptr<ServerStorageService> storage;
    std::unique_ptr<VpnProvider> provider;
    QList<VpnServer> servers;

    explicit Catalogue(int count) {
        const Facilities f = facilities();
        VpnService::_forgetLogFileForTesting();
        vpn = std::make_unique<VpnService>(f, VpnService::Options{dir.path(), false});
        api = std::make_unique<WebApiService>(scheduler, http, settings, [this](const QString& m) { vpn->log(m); });
        storage = std::make_unique<ServerStorageService>(scheduler, dir.path(), [](const QString&) {});
        VpnProvider::Dependencies d;
        d.facilities = f;
        d.vpn = vpn.get();
        d.api = api.get();
        d.storage = storage.get();
        d.localeName = [] { return std::optional<QString>(QStringLiteral("en_US")); };
        d.runStartup = false;
        provider = std::make_unique<VpnProvider>(std::move(d));
        for (int i = 0; i < count; ++i) {
            const QString host = QStringLiteral("n%1.vpn.test").arg(i);
            nlohmann::json s = {{"id", "node-" + std::to_string(i)},
                                {"host", host.toStdString()},
                                {"port", 51820},
                                {"best_rank", (i * 7919) % 500},
                                {"ping", (i * 104729) % 300}};
            servers.append(VpnServer::fromJson(s));
            FakeNetProbe::Lookup l;
            l.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
            l.delay = 0ms;
            net.lookups[host] = l;
        }
    }
};

void healthTest(benchmark::State& state, int count) {
    Catalogue c(count);
    double virtualSeconds = 0;
    for (auto _ : state) {
        c.provider->_f.servers = c.servers;
        const auto start = c.scheduler.now();
        bool done = false;
        auto driver = [](VpnProvider* p, bool* d) -> async::Task<> {
            co_await p->_testAllServerHealth();
            *d = true;
        };
        (void)driver(c.provider.get(), &done);
        c.scheduler.advanceUntil([&] { return done; }, 1h, 10ms);
        if (!done) {
            state.SkipWithError("the health test did not end");
            break;
        }
        virtualSeconds = std::chrono::duration<double>(c.scheduler.now() - start).count();
    }
    // On the virtual clock one probe is the 200-ms datagram wait; the bound is
    // one probe per batch, batches one after the other.
    const double batches = (count + 4) / 5;
    state.counters["virtual_s"] = virtualSeconds;
    state.counters["bound_s"] = batches * 0.2;
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_HealthTest1000(benchmark::State& state) {
    healthTest(state, 1000);
}
void BM_HealthTestOneBatch(benchmark::State& state) {
    healthTest(state, 5);
}

}  // namespace

BENCHMARK(BM_HealthTestOneBatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HealthTest1000)->Unit(benchmark::kMillisecond);
