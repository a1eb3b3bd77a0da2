// The tunnel gone on the host under a connected engine, on virtual time: the
// engine reconnects by itself, and while the service is away it waits
// quietly — its debug log says when the wait starts and when it ends, not
// every retry.

#include "tests/sim/vpn_service_fixture.h"

namespace {

const QString kLost = QStringLiteral("🔴 Tunnel went down on the host without a disconnect — reconnecting...");
const QString kWaiting = QStringLiteral("⏳ Tunnel service is not answering — waiting up to 60s for it to come back...");

class HostLossTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        setInternet(true);
        host.script = FakeHost::tunnel(1s, {{2s, 4096}});
        ASSERT_EQ(finish(svc->_attemptConnection(testConfig())), true);
        ASSERT_EQ(svc->state(), VpnState::connected);
    }
    // Connects refused for want of the service: `first` of them not
    // running, then `then` of them turned away.
    void serviceAway(int first, int then = 0) {
        for (int i = 0; i < first; ++i)
            host.queue("connect",
                       FakeHost::Answer::error("tunnel_service_not_running", "koruvpn-tunneld is not running"));
        for (int i = 0; i < then; ++i)
            host.queue("connect", FakeHost::Answer::error("tunnel_service_refused", "koruvpn-tunneld refused"));
    }
    // What the engine writes from the loss on.
    std::vector<QString> linesSince(std::size_t from) const {
        const auto all = messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
    static QString joined(const std::vector<QString>& v) {
        QString out;
        for (const QString& l : v) out += l + QLatin1Char('\n');
        return out;
    }
};

TEST_F(HostLossTest, WaitingForTheServiceIsQuietAndItsReturnIsLoggedInFull) {
    struct Case {
        const char* name;
        int notRunning;  // connects refused for want of the service
        int refused;     // then refused for another reason
        VpnState end;
    };
    const Case cases[] = {
        {"back after 20 retries", 20, 0, VpnState::connected},
        {"back, but turning the user away for a while", 5, 5, VpnState::connected},
        {"never back", 1000, 0, VpnState::disconnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (svc->state() != VpnState::connected) {
            ASSERT_EQ(finish(svc->_attemptConnection(testConfig())), true);
        }
        const std::size_t from = messages().size();
        const int connectsBefore = host.count("connect");
        serviceAway(c.notRunning, c.refused);
        svc->_onHostState(QStringLiteral("disconnected"));
        scheduler.advanceUntil([&] { return !svc->_isRecovering; }, 5min, 10ms);
        ASSERT_FALSE(svc->_isRecovering);
        EXPECT_EQ(svc->state(), c.end);
        const auto after = linesSince(from);
        // The service was asked again and again, the log says so once.
        EXPECT_GE(host.count("connect") - connectsBefore, std::min(c.notRunning + c.refused, 50));
        EXPECT_EQ(std::count(after.begin(), after.end(), kWaiting), 1) << joined(after).toStdString();
        const auto introLines =
            std::count_if(after.begin(), after.end(), [](const QString& l) { return l.startsWith("Connecting to "); });
        const auto faultLines = std::count_if(
            after.begin(), after.end(), [](const QString& l) { return l.startsWith("✗ Exception during connection"); });
        // The first refused attempt in full, the first of another refusal,
        // then the one the service answered.
        const int reasons = c.refused > 0 ? 2 : 1;
        EXPECT_EQ(faultLines, reasons) << joined(after).toStdString();
        EXPECT_EQ(introLines, reasons + (c.end == VpnState::connected ? 1 : 0)) << joined(after).toStdString();
        EXPECT_LE(after.size(), 40u) << joined(after).toStdString();
        if (c.end == VpnState::connected) {
            EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const QString& l) {
                return l.startsWith("✅ Reconnected after the tunnel was lost");
            }));
            // The answered attempt is told in full, in its order.
            expectInOrder({kWaiting, QStringLiteral("Connecting to 203.0.113.5:51820 (id=kr-1)"),
                           QStringLiteral("Client IP: 10.66.0.7/32")});
            EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                                    [](const QString& l) { return l.startsWith("Native connect OK in "); }));
        } else {
            EXPECT_TRUE(std::count(after.begin(), after.end(),
                                   QStringLiteral("🛑 Tunnel service did not come back within 60s — giving up")));
        }
    }
}

}  // namespace
