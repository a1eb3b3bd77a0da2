// The engine against the real host (platform channels and tunnel manager on
// the simulated VPN facility), on virtual time: a tunnel that goes away under
// a connected engine is brought back, and one the engine never asked for is
// stopped.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "app/services/vpn_service.h"
#include "async/virtual_scheduler.h"
#include "channels/messenger.h"
#include "host/host_log.h"
#include "host/platform_channels.h"
#include "host/simulated_tunnel_provider.h"
#include "host/vpn_manager.h"
#include "tests/support/fake_platform.h"

using namespace std::chrono_literals;
using host::TunnelStatus;

namespace {

VpnConfig makeConfig() {
    VpnConfig::Fields f;
    f.serverHost = QStringLiteral("127.0.0.1");
    f.serverPort = 51820;
    f.serverPublicKey = QString::fromLatin1(QByteArray(32, 'b').toBase64());
    f.clientPrivateKey = QString::fromLatin1(QByteArray(32, 'a').toBase64());
    f.clientIp = QStringLiteral("10.66.0.2/32");
    f.serverId = QStringLiteral("srv-1");
    return VpnConfig(f);
}

class EngineFollowsHost : public ::testing::Test, protected VirtualClock, protected FakeFacilities {
protected:
    EngineFollowsHost() : FakeFacilities(scheduler) {}

    void SetUp() override {
        scheduler.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
        VpnService::_isTearingDown = false;
        VpnService::_forgetLogFileForTesting();
        net.setReachable(QStringLiteral("127.0.0.1"), 80, true);
    }
    void TearDown() override {
        scheduler.advance(5min);
        settle();
        if (engine) engine->dispose();
        settle();
        engine.reset();
        vpn.reset();
    }

    // The host as the main window wires it, then the engine on App's side.
    void start() {
        vpn = std::make_unique<host::VpnManager>(provider, scheduler);
        platform = std::make_shared<host::PlatformChannels>(*vpn);
        platform->setupChannels(messenger.hostSide());
        vpn->setDelegate(platform);
        engine = std::make_unique<VpnService>(facilitiesOn(scheduler, messenger.appSide()),
                                              VpnService::Options{logDir.path(), false});
        logSub = engine->logStream().subscribe([this](const QString& l) { lines << l.mid(l.indexOf("] ") + 2); });
        engine->startHostStateListener();
        settle();
    }
    // Main-thread work: what is due on the virtual clock and what the
    // statistics queue hands back through the event loop (another thread:
    // waited for, with a deadline that only stops a hang).
    void settle() {
        QElapsedTimer hang;
        hang.start();
        for (int i = 0; i < 4 || (vpn && vpn->isQueryingStats() && hang.elapsed() < 10'000); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            scheduler.runUntilIdle();
        }
    }
    void advance(async::Duration d, async::Duration step = 100ms) {
        for (async::Duration done{}; done < d; done += step) {
            scheduler.advance(step);
            settle();
        }
    }
    bool advanceUntil(const std::function<bool()>& done, async::Duration limit) {
        for (async::Duration waited{}; waited < limit; waited += 100ms) {
            if (done()) return true;
            advance(100ms);
        }
        return done();
    }
    void connectEngine() {
        auto task = engine->connect(makeConfig());
        ASSERT_TRUE(advanceUntil([&] { return engine->state() == VpnState::connected; }, 30s))
            << lines.join('\n').toStdString();
    }

    hostlog::Capture hostLog;
    QTemporaryDir logDir;
    channels::InProcessMessenger messenger{scheduler};
    std::shared_ptr<host::SimulatedTunnelProvider> provider =
        std::make_shared<host::SimulatedTunnelProvider>(scheduler);
    std::unique_ptr<host::VpnManager> vpn;
    std::shared_ptr<host::PlatformChannels> platform;
    std::unique_ptr<VpnService> engine;
    async::Broadcast<QString>::Subscription logSub;
    QStringList lines;
};

TEST_F(EngineFollowsHost, ATunnelLostUnderAConnectedEngineIsBroughtBackUnderTheSameWish) {
    start();
    connectEngine();
    if (HasFatalFailure()) return;
    const int starts = provider->startCalls();
    const auto ticket = engine->intent().ticket();

    provider->setStatus(TunnelStatus::disconnected);
    settle();
    EXPECT_NE(engine->state(), VpnState::connected) << "still shown connected after the tunnel went";
    EXPECT_TRUE(lines.contains("🔴 Tunnel went down on the host without a disconnect — reconnecting..."));
    ASSERT_TRUE(advanceUntil([&] { return engine->state() == VpnState::connected; }, 5s))
        << lines.join('\n').toStdString();
    EXPECT_EQ(provider->startCalls(), starts + 1);
    EXPECT_EQ(provider->status(), TunnelStatus::connected);
    EXPECT_TRUE(ticket) << "the reconnect replaced the user's wish";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const QString& l) { return l.startsWith("✅ Reconnected after the tunnel was lost"); }));
}

TEST_F(EngineFollowsHost, TheEnginesOwnDisconnectIsNotTakenForALoss) {
    start();
    connectEngine();
    if (HasFatalFailure()) return;
    auto task = engine->disconnect();
    advance(5s);
    EXPECT_EQ(engine->state(), VpnState::disconnected);
    EXPECT_EQ(provider->status(), TunnelStatus::disconnected);
    EXPECT_FALSE(lines.contains("🔴 Tunnel went down on the host without a disconnect — reconnecting..."));
}

// A tunnel of ours that the host brings up while the engine wants none (a
// connect chain that ended after a disconnect, say) is stopped; one that is
// only passing through on its way down is left alone.
TEST_F(EngineFollowsHost, ATunnelTheEngineDidNotAskForIsStopped) {
    host::TunnelProviderProtocol ours;
    ours.providerBundleIdentifier = "der.ozovori.koruvpnApp.tunnel";
    const int id = provider->seed({0, ours, "KORUvpn", true}, TunnelStatus::disconnected);
    start();
    const QString stopping = "⚠️ Host reports a tunnel the app did not ask for (connected) — stopping it";

    provider->setStatus(TunnelStatus::connecting, id);
    settle();
    advance(500ms);
    provider->setStatus(TunnelStatus::disconnected, id);
    advance(3s);
    EXPECT_FALSE(lines.contains(stopping));
    EXPECT_EQ(provider->stopCalls(), 0);

    provider->setStatus(TunnelStatus::connected, id);
    advance(3s);
    EXPECT_TRUE(lines.contains(stopping)) << lines.join('\n').toStdString();
    EXPECT_EQ(provider->status(id), TunnelStatus::disconnected);
    EXPECT_EQ(engine->state(), VpnState::disconnected);
}

}  // namespace
