// Days of use through the real stack: connect and disconnect again and
// again, with the client's link cut now and then while connected, and then
// nothing left behind — the same descriptors, threads and wireguard-go
// processes as after the first cycle, resident memory barely grown, and the
// namespace's routes, rules, nftables tables and resolver file as they were.
//
// The test command runs a short form; KORU_SOAK_CYCLES and KORU_SOAK_CUTS
// set the counts (bench/run runs 300 and 100) and KORU_SOAK_REPORT names a
// file for the figures as JSON.

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/e2e/vpn_network_e2e_fixture.h"

namespace {

using namespace e2e;

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariable(name).toInt(&ok);
    return ok && v > 0 ? v : fallback;
}

struct ProcessFigures {
    int descriptors = 0;
    int threads = 0;
    qint64 residentKb = 0;
};

ProcessFigures figuresOf(const QString& pid) {
    ProcessFigures f;
    const QString proc = "/proc/" + pid;
    f.descriptors = static_cast<int>(QDir(proc + "/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    f.threads = static_cast<int>(QDir(proc + "/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    QFile status(proc + "/status");
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) f.residentKb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return f;
}

// wireguard-go processes in this (the client) namespace.
int wireguardGoProcesses(const QString& ns) {
    int n = 0;
    for (const QByteArray& pid : TestBed::inNamespace(ns, "ip", {"netns", "pids", ns}).output.split('\n')) {
        QFile comm("/proc/" + QString::fromUtf8(pid.trimmed()) + "/comm");
        if (!pid.trimmed().isEmpty() && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "wireguard-go")
            ++n;
    }
    return n;
}

class SoakE2E : public EngineE2E {
protected:
    // The engine's clock runs twice as fast: each verification, debounce and
    // grace takes half the time, the tunnel and the network stay real.
    SoakE2E() : EngineE2E(2) {}

    QString namespaceState() const {
        return TestBed::snapshot(bed->clientNs(), resolverFile()) + "## nft list tables\n" +
               QString::fromUtf8(TestBed::inNamespace(bed->clientNs(), "nft", {"list", "tables"}).output);
    }
    bool connectOnce() {
        const auto ok = finish(svc->connect(serverConfig()), 60000);
        return ok.value_or(false) && svc->state() == VpnState::connected && logged("✓ Connection verified!");
    }
    bool disconnectOnce() {
        if (!finish(svc->disconnect(), 30000)) return false;
        // The check of the network after a disconnect runs on; the next
        // connect would only wait for it.
        return waitFor([] { return !VpnService::_isTearingDown; }, 20000) && svc->state() == VpnState::disconnected;
    }
    // The link goes for less than the loss debounce: the tunnel must ride it out.
    bool cutLinkBriefly() {
        if (!bed->ok("cut-link")) return false;
        waitFor([] { return false; }, 400);
        if (!bed->ok("restore-link")) return false;
        const qint64 rxBefore = svc->stats().bytesIn;
        // Traffic flows through the tunnel again.
        return waitFor([&] { return svc->stats().bytesIn > rxBefore + 1024; }, 15000) &&
               svc->state() == VpnState::connected;
    }
};

TEST_F(SoakE2E, ManyCyclesAndLinkCutsLeaveNothingBehind) {
    const int cycles = envInt("KORU_SOAK_CYCLES", 20);
    const int cuts = std::min(envInt("KORU_SOAK_CUTS", 5), cycles);
    if (runInsideClientNamespace(60000 + cycles * 12000)) return;
    // A link taken down keeps its IPv6 addresses, so that it comes back whole.
    writeFile("/proc/sys/net/ipv6/conf/c0/keep_addr_on_down", "1\n");
    svc->startNetworkMonitoring();
    startClientTraffic(100ms);
    const QString before = namespaceState();
    // The service answers a disconnect before it has stopped the tunnel.
    QString now;
    const auto settled = [&] {
        return waitFor([&] { return wireguardGoProcesses(bed->clientNs()) == 0 && (now = namespaceState()) == before; },
                       15000);
    };

    // The first cycle warms up what stays (the connection to the service,
    // caches); what it leaves is the baseline of the processes.
    ASSERT_TRUE(connectOnce()) << "first connect";
    ASSERT_TRUE(disconnectOnce());
    ASSERT_TRUE(settled()) << "after the first cycle:\n" << now.toStdString();
    lines.clear();
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QString service = QString::number(tunneldPid());
    const ProcessFigures selfBefore = figuresOf(self), serviceBefore = figuresOf(service);
    const int wgBefore = wireguardGoProcesses(bed->clientNs());

    QElapsedTimer clock;
    clock.start();
    int verified = 0, survived = 0, cut = 0;
    const int cutEvery = std::max(1, cycles / std::max(1, cuts));
    for (int i = 1; i <= cycles; ++i) {
        const bool ok = connectOnce();
        verified += ok ? 1 : 0;
        EXPECT_TRUE(ok) << "cycle " << i;
        if (ok && cut < cuts && i % cutEvery == 0) {
            ++cut;
            const bool rode = cutLinkBriefly();
            survived += rode ? 1 : 0;
            EXPECT_TRUE(rode) << "link cut " << cut << " in cycle " << i;
        }
        EXPECT_TRUE(disconnectOnce()) << "cycle " << i;
        if (HasFailure()) break;
        lines.clear();
    }
    const double seconds = clock.elapsed() / 1000.0;

    // The namespace settles within moments after the last disconnect.
    const bool restored = settled();
    EXPECT_TRUE(restored) << "before:\n" << before.toStdString() << "\nafter:\n" << now.toStdString();
    const ProcessFigures selfAfter = figuresOf(self), serviceAfter = figuresOf(service);
    const int wgAfter = wireguardGoProcesses(bed->clientNs());
    EXPECT_EQ(verified, cycles);
    EXPECT_EQ(survived, cuts);
    EXPECT_NEAR(selfAfter.descriptors, selfBefore.descriptors, 2);
    EXPECT_NEAR(selfAfter.threads, selfBefore.threads, 2);
    EXPECT_NEAR(serviceAfter.descriptors, serviceBefore.descriptors, 2);
    EXPECT_NEAR(serviceAfter.threads, serviceBefore.threads, 2);
    EXPECT_NEAR(wgAfter, wgBefore, 2);
    EXPECT_LT(selfAfter.residentKb - selfBefore.residentKb, 5 * 1024);
    EXPECT_LT(serviceAfter.residentKb - serviceBefore.residentKb, 5 * 1024);

    QJsonObject report{{"cycles", cycles},
                       {"verified", verified},
                       {"link_cuts", cuts},
                       {"link_cuts_survived", survived},
                       {"seconds", seconds},
                       {"namespace_restored", restored},
                       {"wireguard_go_before", wgBefore},
                       {"wireguard_go_after", wgAfter}};
    const auto put = [&](const char* who, const ProcessFigures& b, const ProcessFigures& a) {
        report[QStringLiteral("%1_fds").arg(who)] = QJsonObject{{"before", b.descriptors}, {"after", a.descriptors}};
        report[QStringLiteral("%1_threads").arg(who)] = QJsonObject{{"before", b.threads}, {"after", a.threads}};
        report[QStringLiteral("%1_rss_kb").arg(who)] =
            QJsonObject{{"before", double(b.residentKb)}, {"after", double(a.residentKb)}};
    };
    put("client", selfBefore, selfAfter);
    put("service", serviceBefore, serviceAfter);
    const QByteArray json = QJsonDocument(report).toJson(QJsonDocument::Compact);
    std::printf("soak: %s\n", json.constData());
    if (const QString path = qEnvironmentVariable("KORU_SOAK_REPORT"); !path.isEmpty()) writeFile(path, json + "\n");
}

}  // namespace
