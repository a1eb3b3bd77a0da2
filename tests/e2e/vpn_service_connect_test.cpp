// The engine end to end: VpnService over the real host channels, VpnManager
// and koruvpn-tunneld driving a wireguard-go device in the test bed's client
// namespace, against a real WireGuard server. The service writes its resolver
// settings to a temporary file, so the machine's own network is never touched.
// The engine's reachability probe is scripted: the test process does not live
// in the client namespace, so a real probe would test the wrong network.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "app/platform/client_settings.h"
#include "app/services/vpn_service.h"
#include "tests/e2e/tunneld_on_bed_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/testbed.h"

using namespace std::chrono_literals;
using channels::Value;

namespace {

class EngineOnTestBed : public TunneldOnBed, protected FakeFacilities {
protected:
    EngineOnTestBed() : FakeFacilities(_sched) {}

    void TearDown() override {
        logSub.cancel();
        engine.reset();
        TunneldOnBed::TearDown();
    }

    // The server's configuration as the service would deliver it.
    VpnConfig serverConfig() const {
        const auto& s = bed().server(1);
        const int colon = s.endpoint4.lastIndexOf(QLatin1Char(':'));
        VpnConfig::Fields f;
        f.serverHost = s.endpoint4.left(colon);
        f.serverPort = s.endpoint4.mid(colon + 1).toInt();
        f.serverPublicKey = s.publicKey;
        f.clientPrivateKey = _clientPrivate;
        f.clientIp = QStringLiteral("10.7.1.2/32");
        f.dns = {QStringLiteral("10.7.1.1")};
        f.serverId = QStringLiteral("testbed-1");
        return VpnConfig(f);
    }

    void startEngine() {
        startHost();
        connectivity.current = {ConnectivityKind::ethernet};
        net.setReachable(settings.probeResolvers.value(0), 80);  // the machine's own network answers
        engine = std::make_unique<VpnService>(facilitiesOn(_sched, _messenger.appSide()),
                                              VpnService::Options{_dir.path(), false});
        logSub = engine->logStream().subscribe([this](const QString& l) { lines << l.mid(11); });
    }

    // Runs connect while the server sends some packets through the tunnel, as
    // the background traffic of a desktop would bring.
    std::optional<bool> connectWithTraffic(bool traffic) {
        auto result = std::make_shared<std::optional<bool>>();
        auto driver = [](VpnService* e, VpnConfig c, std::shared_ptr<std::optional<bool>> r) -> async::Task<> {
            *r = co_await e->connect(std::move(c));
        };
        (void)driver(engine.get(), serverConfig(), result);
        QElapsedTimer t;
        t.start();
        waitFor(
            [&] {
                if (traffic && engine->state() == VpnState::verifying && t.elapsed() > 200) {
                    bed().traffic(1, QStringLiteral("10.7.1.2"), 4);
                    t.restart();
                }
                return result->has_value();
            },
            90000);
        return *result;
    }

    QString dump() const { return lines.join(QLatin1Char('\n')); }

    std::unique_ptr<VpnService> engine;
    async::Broadcast<QString>::Subscription logSub;
    QStringList lines;
};

TEST_F(EngineOnTestBed, ConnectIsVerifiedOverUdpIpv4AndDisconnectRestoresTheNetwork) {
    startEngine();
    const auto ok = connectWithTraffic(true);
    ASSERT_EQ(ok, std::optional<bool>(true)) << dump().toStdString();
    EXPECT_EQ(engine->state(), VpnState::connected);
    const QString endpoint = bed().server(1).endpoint4;
    QStringList expected{"📶 Network: mobile data", "📶 IPv6 support: no (skipping UDP IPv6, starting with IPv4)",
                         "📡 [1/1] UDP IPv4: " + endpoint + "...", "Connecting to " + endpoint + " (id=testbed-1)",
                         "📋 Split tunnel mode (1 CIDRs)"};
    int at = 0;
    for (const QString& e : expected) {
        const int found = lines.indexOf(e, at);
        EXPECT_GE(found, 0) << e.toStdString() << "\n" << dump().toStdString();
        if (found >= 0) at = found + 1;
    }
    auto has = [&](const QString& prefix) {
        for (const QString& l : lines)
            if (l.startsWith(prefix)) return true;
        return false;
    };
    EXPECT_TRUE(has("Native connect OK in "));
    EXPECT_TRUE(has("✓ Tunnel verified fast (handshake + traffic) at ") || has("✓ Handshake OK with traffic"))
        << dump().toStdString();
    EXPECT_TRUE(lines.contains("✓ Connection verified!"));
    EXPECT_TRUE(has("✅ UDP IPv4 connected ("));

    bool done = false;
    auto driver = [](VpnService* e, bool* d) -> async::Task<> {
        co_await e->disconnect();
        *d = true;
    };
    (void)driver(engine.get(), &done);
    ASSERT_TRUE(waitFor([&] { return done; }, 20000));
    EXPECT_EQ(engine->state(), VpnState::disconnected);
    EXPECT_TRUE(waitFor([&] { return TestBed::snapshot(bed().clientNs(), _resolver) == _before; }, 10000));
    for (const QString& l : lines) EXPECT_FALSE(l.contains(_clientPrivate));
}

TEST_F(EngineOnTestBed, ADeadServerFailsThePhaseAndTheCleanUpRestoresTheNetwork) {
    ASSERT_TRUE(bed().breakServer(1));
    startEngine();
    const auto ok = connectWithTraffic(false);
    ASSERT_EQ(ok, std::optional<bool>(false)) << dump().toStdString();
    EXPECT_EQ(engine->state(), VpnState::disconnected);
    EXPECT_TRUE(lines.contains("⚠️ UDP IPv4 failed (elapsed: 12s)")) << dump().toStdString();
    EXPECT_TRUE(lines.contains("Original network restored"));
    EXPECT_TRUE(waitFor([&] { return TestBed::snapshot(bed().clientNs(), _resolver) == _before; }, 10000));
}

}  // namespace
