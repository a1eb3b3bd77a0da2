// The client on a machine that another user's client shares: the service
// runs one tunnel for everyone, so while that user's tunnel is up this
// user's Connect is told why it cannot go ahead, and goes ahead once it can.

#include <QLabel>

#include "app/platform/tunnel_service_fault.h"
#include "tests/e2e/client_harness.h"
#include "tests/e2e/tunneld_test_fixture.h"

namespace {

using namespace client_e2e;
using nlohmann::json;

class SharedMachine : public ClientJourney {
protected:
    SharedMachine() { tunneldArgs = {"--allow-uid", QString::number(tunneld_e2e::kUserB)}; }

    // The other user's request on a connection of its own: its result, or null.
    json asOtherUser(const json& request) {
        const int fd = tunneld_e2e::connectAs(tunneld_e2e::kUserB, socketPath());
        if (fd < 0) return nullptr;
        json withId = request;
        withId["id"] = 1;
        const auto reply = koruvpn::tunneld::exchange(fd, withId, 5000);
        ::close(fd);
        return reply && reply->value("ok", false) ? reply->value("result", json::object()) : json();
    }
    int otherUsersStatus() { return asOtherUser({{"op", "status"}}).value("status", 0); }

    QString reasonShown() const {
        const auto* line = findByName<QLabel>("failureReason");
        return line ? line->text() : QString();
    }
};

TEST_F(SharedMachine, AnotherUsersTunnelIsToldUnderTheButtonAndItsEndLetsThisUserConnect) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    pressConnectButton();
    ASSERT_TRUE(waitForState("Disconnected", 30000)) << circleLabel().toStdString();

    // Meanwhile another user connects: a split tunnel to a peer of its own, up
    // as soon as its device is configured, whether or not the peer answers.
    const std::string key(64, 'c'), peer(64, 'd');
    const json otherTunnel = {
        {"providerBundleIdentifier", "der.ozovori.koruvpnApp.tunnel"},
        {"enabled", true},
        {"providerConfiguration",
         {{"wgConfig", "private_key=" + key + "\npublic_key=" + peer + "\nendpoint=" +
                           bed->fact("server_1_endpoint4").toStdString() + "\nallowed_ip=10.200.0.0/24"},
          {"addresses", {"10.201.0.2/32"}},
          {"mtu", 1280}}}};
    const json saved = asOtherUser({{"op", "save"}, {"configuration", otherTunnel}});
    ASSERT_TRUE(saved.contains("configId")) << saved.dump();
    ASSERT_TRUE(asOtherUser({{"op", "start"}, {"configId", saved["configId"]}}).is_object());
    ASSERT_TRUE(waitFor([&] { return otherUsersStatus() == 3; }, 10000)) << "the other user's tunnel is not up";

    // This user's Connect is told why at once, and starts nothing.
    const auto started = [&] {
        const QStringList lines = debugLog();
        return std::count_if(lines.begin(), lines.end(),
                             [](const QString& l) { return l.startsWith(QStringLiteral("Native connect OK")); });
    };
    const auto startedBefore = started();
    pressConnectButton();
    const QString expected = tunnelServiceFaultMessage(TunnelServiceFault::otherUser, QStringLiteral("en"));
    EXPECT_TRUE(waitFor([&] { return reasonShown() == expected; }, 10000)) << reasonShown().toStdString();
    EXPECT_TRUE(waitForState("Disconnected", 10000)) << circleLabel().toStdString();
    EXPECT_TRUE(
        loggedStartingWith(QStringLiteral("✗ Exception during connection: PlatformException(tunnel_service_busy")));
    EXPECT_EQ(started(), startedBefore);
    EXPECT_EQ(otherUsersStatus(), 3) << "the other user's tunnel was touched";

    // The other user disconnects: this user's next Connect goes through.
    ASSERT_TRUE(asOtherUser({{"op", "stop"}}).is_object());
    ASSERT_TRUE(waitFor([&] { return otherUsersStatus() == 1; }, 10000));
    pressConnectButton();
    ASSERT_TRUE(waitForState("Connected", 90000)) << circleLabel().toStdString();
    EXPECT_NE(reasonShown(), expected);
    disconnectAndExpectClean();
}

}  // namespace
