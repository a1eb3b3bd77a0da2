// Network loss, return and a new link under a connected tunnel, end to end:
// the rtnetlink watcher in the client namespace reports what the test bed
// does to the client's links, and the engine follows in real time.

#include "tests/e2e/vpn_network_e2e_fixture.h"

namespace {

using namespace e2e;

class NetworkE2E : public EngineE2E {};

TEST_F(NetworkE2E, CuttingTheLinkTearsTheTunnelDownAndRestoringItBringsTheNetworkBack) {
    if (runInsideClientNamespace()) return;
    svc->startNetworkMonitoring();
    connectToBed();
    if (HasFatalFailure()) return;

    // A link taken down loses its IPv6 addresses, and the bed's restore-link
    // does not add them back; keeping them makes the link come back whole.
    writeFile("/proc/sys/net/ipv6/conf/c0/keep_addr_on_down", "1\n");
    ASSERT_TRUE(bed->ok("cut-link"));
    const QString lost = QStringLiteral("📡 Network lost (airplane mode or no connectivity)");
    ASSERT_TRUE(waitFor([&] { return logged(lost); }, 30000)) << "the loss was not confirmed";
    expectInOrder({"📡 Network reported unavailable — debouncing 3s before teardown", lost,
                   "📡 Disconnecting VPN tunnel due to network loss"});
    EXPECT_EQ(svc->state(), VpnState::disconnected);
    EXPECT_EQ(availability, std::vector<bool>{false});

    ASSERT_TRUE(bed->ok("restore-link"));
    ASSERT_TRUE(waitFor([&] { return availability.size() == 2; }, 10000)) << "no restore event";
    EXPECT_EQ(availability, (std::vector<bool>{false, true}));
    expectInOrder({lost, "📡 Network restored", "📡 Network back — auto-reconnect will be triggered by provider"});
    EXPECT_FALSE(loggedStartingWith("📡 Network type reported changed"));
    expectNamespaceRestored();
}

TEST_F(NetworkE2E, ASecondLinkWhileConnectedGetsTheGraceAndAFreshHandshakeKeepsTheTunnel) {
    if (runInsideClientNamespace()) return;
    svc->startNetworkMonitoring();
    connectToBed();
    if (HasFatalFailure()) return;
    states.clear();

    ASSERT_TRUE(bed->ok("add-link"));
    ASSERT_TRUE(waitFor([&] { return loggedStartingWith("📡 Network type reported changed: "); }, 5000));
    EXPECT_TRUE(
        logged("📡 Network type reported changed: ethernet,vpn → ethernet,vpn — waiting 15s for WG "
               "self-recovery"));
    ASSERT_TRUE(waitFor(
        [&] { return logged("📡 Network type changed but handshake still fresh — WG recovered on its own"); }, 20000));
    EXPECT_FALSE(loggedStartingWith("🔄 Network switch"));
    EXPECT_TRUE(states.empty()) << "the tunnel stayed up";
    EXPECT_TRUE(availability.empty());

    ASSERT_TRUE(finish(svc->disconnect(), 30000));
    ASSERT_TRUE(bed->ok("remove-link"));
    expectNamespaceRestored();
}

}  // namespace
