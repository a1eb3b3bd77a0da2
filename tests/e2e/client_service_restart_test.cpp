// koruvpn-tunneld going away under a connected client, as an upgrade (SIGTERM
// and a start), a crash (SIGKILL and a start) or an administrator (a stop for
// good) makes it go: the client leaves "Connected" at once and, since the user
// never asked to disconnect, connects again by itself as soon as the service
// answers, or ends disconnected with the reason under the button.

#include <csignal>

#include <QLabel>

#include "app/platform/tunnel_service_fault.h"
#include "tests/e2e/client_harness.h"

namespace {

using namespace client_e2e;

const QString kLost = "🔴 Tunnel went down on the host without a disconnect — reconnecting...";

class ServiceRestart : public ClientJourney {
protected:
    // Connected, then the service ends as `end` ends it: the circle leaves
    // "Connected" within 1 s of the service's exit, and is "Connected" again
    // within 5 s of its return.
    void expectReconnectAfter(const std::function<void()>& end) {
        signInAndConnect();
        if (HasFatalFailure()) return;
        end();
        QElapsedTimer sinceExit;
        sinceExit.start();
        ASSERT_TRUE(waitFor([&] { return circleLabel() != "Connected"; }, 5000)) << "still shown connected";
        const qint64 leftAfter = sinceExit.elapsed();
        EXPECT_LT(leftAfter, 1000);
        EXPECT_TRUE(logged(kLost));

        restartTunneld();
        if (HasFatalFailure()) return;
        QElapsedTimer sinceReturn;
        sinceReturn.start();
        ASSERT_TRUE(waitForState("Connected", 30000)) << circleLabel().toStdString();
        EXPECT_LT(sinceReturn.elapsed(), 5000);
        std::printf(
            "[ figures ] left Connected %lld ms after the service ended, Connected again %lld ms after it "
            "was back\n",
            static_cast<long long>(leftAfter), static_cast<long long>(sinceReturn.elapsed()));
        EXPECT_TRUE(loggedStartingWith("✅ Reconnected after the tunnel was lost"));
        EXPECT_TRUE(tunnelInterfaceExists());
        disconnectAndExpectClean();
    }
};

TEST_F(ServiceRestart, StoppedAndStartedAgainWhileConnected) {
    if (runInsideClientNamespace()) return;
    expectReconnectAfter([this] { stopTunneld(); });
}

TEST_F(ServiceRestart, KilledAndStartedAgainWhileConnected) {
    if (runInsideClientNamespace()) return;
    expectReconnectAfter([this] { killTunneld(); });
}

// App's clock runs four times faster, so that the wait for the service (the
// connect's budget) fits.
class ServiceGone : public ClientJourney {
protected:
    ServiceGone() : ClientJourney(4) {}
};

TEST_F(ServiceGone, StoppedForGoodEndsDisconnectedWithTheReasonUnderTheButton) {
    if (runInsideClientNamespace()) return;
    signInAndConnect();
    if (HasFatalFailure()) return;
    stopTunneld();
    ASSERT_TRUE(waitFor([&] { return circleLabel() != "Connected"; }, 5000)) << "still shown connected";
    EXPECT_TRUE(logged(kLost));
    ASSERT_TRUE(waitForState("Disconnected", 40000)) << circleLabel().toStdString();
    EXPECT_TRUE(logged("🛑 Tunnel service did not come back within 60s — giving up"));

    // The bed's service is not where a package puts it, so the client may
    // also call it not installed.
    QStringList reasons;
    for (const char* language : {"en", "ko", "zh", "ja"})
        for (auto fault : {TunnelServiceFault::notRunning, TunnelServiceFault::notInstalled})
            reasons << tunnelServiceFaultMessage(fault, QString::fromLatin1(language));
    auto* reason = findByName<QLabel>("failureReason");
    ASSERT_NE(reason, nullptr) << "no reason under the button";
    EXPECT_TRUE(reasons.contains(reason->text())) << reason->text().toStdString();
    EXPECT_FALSE(tunnelInterfaceExists());
    expectNamespaceRestored();
}

}  // namespace
