// A tunnel whose server stops answering, end to end: the engine's health
// checks notice it from the counters and rebuild the tunnel with a fresh
// configuration. The engine's clock runs four times faster than real time so
// that a few 30-s checks fit into a short test; the tunnel, the host and the
// network run in real time.

#include <QRegularExpression>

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
    // The client kept sending; next to nothing came back for three checks
    // (what was already on its way, or the server's own handshake attempts,
    // may still arrive: up to 500 B a check is "nothing").
    auto trigger = std::find_if(lines.begin(), lines.end(), [](const QString& l) { return l.startsWith("🔴 Tx="); });
    ASSERT_NE(trigger, lines.end());
    const QRegularExpression shape(
        QStringLiteral("^🔴 Tx=(\\d+)B but Rx=(\\d+)B for 3 checks — server not responding, triggering recovery$"));
    const auto m = shape.match(*trigger);
    ASSERT_TRUE(m.hasMatch()) << trigger->toStdString();
    EXPECT_GT(m.captured(1).toLongLong(), 1000);
    EXPECT_LE(m.captured(2).toLongLong(), 500);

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
