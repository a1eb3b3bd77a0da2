// The health test of a 1,000-entry catalogue in real time on the real name
// lookup and datagram socket, every entry on loopback: the whole test beside
// its bound, 200 batches of five each as long as one batch measured alone in
// the same run. Prints one JSON object on standard output.
//
// Usage: bench_health_loopback [--entries N] [--batches N]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/platform/client_settings.h"
#include "app/platform/qt_net_probe.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "bench/harness/client_stack.h"
#include "channels/messenger.h"
#include "tests/support/fake_platform.h"

namespace {

int intArg(const QStringList& args, const QString& name, int fallback) {
    const int at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs.size() % 2 ? xs[xs.size() / 2] : (xs[xs.size() / 2 - 1] + xs[xs.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int entries = intArg(app.arguments(), "--entries", 1000);
    const int batchRuns = intArg(app.arguments(), "--batches", 7);

    async::QtScheduler scheduler;
    channels::InProcessMessenger messenger{scheduler};
    // Everything faked but the probes, which go to loopback for real.
    FakeFacilities fakes(scheduler);
    QtNetProbe net{scheduler};
    Facilities f = fakes.facilitiesOn(scheduler, messenger.appSide());
    f.net = &net;
    QTemporaryDir dir;
    ClientStack client(f, dir.path());
    VpnProvider& provider = client.provider;

    // Loopback addresses 127.0.x.y, each entry its own; the datagram goes to
    // a port nobody listens on.
    QList<VpnServer> all;
    for (int i = 0; i < entries; ++i) {
        nlohmann::json s = {{"id", "node-" + std::to_string(i)},
                            {"host", "127.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)},
                            {"port", 9},
                            {"best_rank", i % 500}};
        all.append(VpnServer::fromJson(s));
    }
    auto timed = [&](const QList<VpnServer>& servers) {
        provider._f.servers = servers;
        provider._f.serverHealth.clear();
        QEventLoop loop;
        bool done = false;
        auto driver = [](VpnProvider* p, bool* d, QEventLoop* l) -> async::Task<> {
            co_await p->_testAllServerHealth();
            *d = true;
            l->quit();
        };
        QElapsedTimer t;
        t.start();
        (void)driver(&provider, &done, &loop);
        if (!done) loop.exec();
        return static_cast<double>(t.nsecsElapsed()) / 1e6;
    };

    std::vector<double> batches;
    for (int i = 0; i < batchRuns; ++i) batches.push_back(timed(all.mid(5 * i % std::max(1, entries - 5), 5)));
    const double wholeMs = timed(all);
    int healthy = 0;
    for (const auto& [id, ok] : provider._f.serverHealth) healthy += ok ? 1 : 0;

    const double batchMs = median(batches);
    const int batchCount = (entries + 4) / 5;
    QJsonObject out;
    out["entries"] = entries;
    out["healthy"] = healthy;
    out["whole_ms"] = wholeMs;
    out["batch_ms_median"] = batchMs;
    out["batch_count"] = batchCount;
    out["bound_ms"] = batchCount * batchMs;
    // Every lookup at its 3-s limit, then the datagram wait: the worst case.
    out["worst_case_bound_ms"] = batchCount * 3200.0;
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return healthy == entries ? 0 : 1;
}
