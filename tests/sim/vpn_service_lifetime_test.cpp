// The engine destroyed while work it started without waiting still runs:
// that work stops at its next step, sends nothing more to the host and never
// touches the destroyed engine (the sanitizer build reports any access).

#include "tests/sim/vpn_service_fixture.h"

namespace {

class EngineLifetime : public EngineTest {
protected:
    void remake() { svc = std::make_unique<VpnService>(facilities(), VpnService::Options{logDir.path(), false}); }
    // Destroys the engine, answers the host calls it left waiting and runs
    // out whatever is left.
    void destroyAndRunOut() {
        svc.reset();
        host.releaseHeld();
        scheduler.advance(2min);
    }
};

TEST_F(EngineLifetime, WorkOutlivingTheEngineStopsWithoutTouchingIt) {
    struct Case {
        const char* name;
        std::function<void()> start;
        std::string quietMethod;  // sent by the work had it gone on
    };
    const std::vector<Case> cases{
        {"network check after a disconnect",
         [this] {
             setInternet(false);
             ASSERT_TRUE(finish(svc->disconnect()));
             scheduler.advance(500ms);
             ASSERT_EQ(host.count("repairNetwork"), 0) << "the check should still be on its first rounds";
         },
         "repairNetwork"},
        {"connect waiting on a host that does not answer",
         [this] {
             setInternet(true);
             host.answers["connect"] = FakeHost::Answer::never();
             (void)svc->connect(testConfig());
             scheduler.advance(2s);
             ASSERT_EQ(host.count("connect"), 1);
         },
         "disconnect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remake();
        c.start();
        if (testing::Test::HasFatalFailure()) return;
        const int before = host.count(c.quietMethod);
        destroyAndRunOut();
        EXPECT_EQ(host.count(c.quietMethod), before);
        host.answers.erase("connect");
    }
}

}  // namespace
