// A tunnel whose server stops answering, end to end: the engine's health
// checks notice it from the counters and rebuild the tunnel with a fresh
// configuration. The engine's clock runs four times faster than real time so
// that a few 30-s checks fit into a short test; the tunnel, the host and the
// network run in real time.

#include "tests/e2e/vpn_network_e2e_fixture.h"

namespace {

using namespace e2e;

class HealthE2E : public EngineE2E {
protected:
    HealthE2E() : EngineE2E(4) {}
};

TEST_F(HealthE2E, ServerThatStopsAnsweringIsDetectedAndTheTunnelRebuiltWithAFreshConfig) {
    if (runInsideClientNamespace()) return;
    svc->startNetworkMonitoring();

    int requests = 0;
    int handedOver = 0;
    svc->onAutoReconnectFailed = [&] { ++handedOver; };
    VpnConnectOptions options;
    options.maxAutoReconnect = 2;
    // The service answers with a working endpoint of the same server.
    options.onRequestNewConfig = [this, &requests](std::optional<QString> id) -> async::Task<std::optional<VpnConfig>> {
        ++requests;
        EXPECT_EQ(id, std::optional<QString>("bed-1"));
        EXPECT_TRUE(bed->ok("restore", {"1"}));
        co_return serverConfig();
    };
    connectToBed(std::move(options));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(logged("🩺 Health monitoring started (30s interval, min_rx=500B)"));

    ASSERT_TRUE(bed->ok("break", {"1"}));
    const QString dead = QStringLiteral("🔴 Tunnel dead — tearing down, fetching fresh config, reconnecting...");
    ASSERT_TRUE(waitFor([&] { return logged(dead); }, 60000)) << "the dead tunnel was not noticed";
    // The client kept sending; nothing came back for three checks.
    auto trigger = std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("🔴 Tx="); });
    ASSERT_NE(trigger, lines.end());
    EXPECT_TRUE(trigger->endsWith("B but Rx=0B for 3 checks — server not responding, triggering recovery"))
        << trigger->toStdString();

    ASSERT_TRUE(waitFor([&] { return logged("✅ Auto-reconnected with fresh config (new port)"); }, 60000))
        << "the tunnel was not rebuilt";
    expectInOrder({dead, "✅ Original network restored",
                   "🔄 Auto-reconnect attempt 1/2 — fetching fresh config from API...",
                   "🔄 Reconnecting in UDP mode with fresh server config", "✓ Connection verified!"});
    EXPECT_EQ(svc->state(), VpnState::connected);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(handedOver, 0);
    EXPECT_GT(QString::fromUtf8(bed->run("transfer", {"1"}).output).trimmed().section(' ', 0, 0).toLongLong(), 0);

    ASSERT_TRUE(finish(svc->disconnect(), 30000));
    EXPECT_EQ(svc->state(), VpnState::disconnected);
    expectNamespaceRestored();
}

}  // namespace
