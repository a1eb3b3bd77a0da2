// A machine whose programs send nothing through a new tunnel: the engine
// itself has to make the traffic its verification needs, and a server that
// answers handshakes but drops data must still fail the phase.

#include <QElapsedTimer>

#include "tests/e2e/vpn_network_e2e_fixture.h"

namespace {

using namespace e2e;

class QuietBedE2E : public EngineE2E {
protected:
    QuietBedE2E() { quietBed = true; }
};

TEST_F(QuietBedE2E, AWorkingTunnelIsVerifiedOnTheFirstAttemptWithinThreeSeconds) {
    if (runInsideClientNamespace()) return;
    QElapsedTimer clock;
    clock.start();
    connectToBed();
    if (HasFatalFailure()) return;
    const qint64 tookMs = clock.elapsed();
    const auto verdict = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("✓ Tunnel verified fast (handshake + traffic) at "));
    });
    ASSERT_NE(verdict, lines.end()) << "not verified by the fast rule";
    EXPECT_LE(verdict->section(' ', -1).chopped(1).toInt(), 3) << verdict->toStdString();
    EXPECT_TRUE(loggedStartingWith("✅ UDP IPv4 connected ("));
    for (const char* failure :
         {"✗ Handshake OK but no traffic after 10s", "⚠️ UDP IPv4 failed", "⚠️ Primary port"})
        EXPECT_FALSE(loggedStartingWith(failure)) << failure;
    // Generous for a loaded machine; the bench row has the real figure.
    EXPECT_LT(tookMs, 6000);

    ASSERT_TRUE(finish(svc->disconnect(), 30000));
    expectNamespaceRestored();
}

TEST_F(QuietBedE2E, AServerThatAnswersHandshakesButDropsDataStillFailsThePhase) {
    if (runInsideClientNamespace()) return;
    ASSERT_TRUE(bed->ok("drop-data", {"1"}));
    const auto ok = finish(svc->connect(serverConfig()), 90000);
    ASSERT_TRUE(ok.has_value()) << "connect did not finish";
    EXPECT_FALSE(*ok);
    expectInOrder({"📨 [UDP IPv4 51820] Little traffic so far — sending health requests to " + serverTunnelAddress() +
                       " through the tunnel",
                   "✗ Handshake OK but no traffic after 10s — likely fake/blocked tunnel, failing phase",
                   "⚠️ UDP IPv4 failed (elapsed: 10s)"});
    EXPECT_FALSE(loggedStartingWith("✓ Tunnel verified"));
    EXPECT_EQ(svc->state(), VpnState::disconnected);
    expectNamespaceRestored();
}

}  // namespace
