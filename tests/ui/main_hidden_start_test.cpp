// A hidden start (autostart, the command line): the window draws no first
// frame until the user asks for it, and meanwhile the tray, the only thing the
// user sees of the client, follows the state.

#include "tests/ui/main_fixture.h"

namespace {

TEST_F(MainScreenTest, HiddenStartsTrayFollowsTheStateWithoutAFrame) {
    signIn();
    window = std::make_unique<QWidget>();
    VpnScreenEnvironment env = environment();
    env.startsHidden = true;
    screen = new VpnScreen(*provider, env, window.get());
    settle();
    setState(VpnState::connected);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Connected"));
    EXPECT_EQ(tray.menuKeys().value(2), QStringLiteral("disconnect"));
}

}  // namespace
