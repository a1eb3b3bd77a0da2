/*
 * Works the main screen through its tray icon, close requests and exit controls, and checks what
 * becomes of the window, the tunnel and the process. Each test signs in and makes the screen
 * first, then brings the connection into a state, acts, and calls settle before it reads a dialog.
 * Time limits are reached by advancing the fixture's scheduler, and the fake host counts requests
 * or holds back its answers. An exit is recorded as a code in a list, so a test can check when it
 * came and that it came once.
 */
#include <QTest>
#include <QToolButton>

#include "app/screens/main/window_controller.h"
#include "tests/ui/main_fixture.h"

namespace {
// A close event starts out accepted, so false means that the window refused it. The event is sent
// directly and not through QWidget::close, so Qt does not hide the window afterwards; a change in
// visibility comes from the application's own handling.
bool closeWindow(QWidget* w) {
    QCloseEvent e;
    QCoreApplication::sendEvent(w, &e);
    return e.isAccepted();
}
}  // namespace

TEST_F(MainScreenTest, TrayMenuAndTooltipFollowTheState) {
    signIn();
    makeScreen();
    const QStringList disconnected{QStringLiteral("show_window"), QStringLiteral("-"), QStringLiteral("quit")};
    EXPECT_EQ(tray.menuKeys(), disconnected);
    EXPECT_EQ(tray.menuLabels(),
              (QStringList{QStringLiteral("Open KORUvpn"), QStringLiteral("-"), QStringLiteral("Quit")}));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Disconnected"));
    // Only the connected state adds the disconnect entry. While connecting or disconnecting the
    // menu is the same as without a tunnel, and the tooltip has no wording of its own for
    // disconnecting.
    setState(VpnState::connecting);
    EXPECT_EQ(tray.menuKeys(), disconnected);
    setState(VpnState::connected);
    EXPECT_EQ(tray.menuKeys(),
              (QStringList{QStringLiteral("show_window"), QStringLiteral("-"), QStringLiteral("disconnect"),
                           QStringLiteral("-"), QStringLiteral("quit")}));
    EXPECT_EQ(tray.menuLabels()[2], QStringLiteral("Disconnect"));
    EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Connected"));
    setState(VpnState::disconnecting);
    EXPECT_EQ(tray.menuKeys(), disconnected);
    EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Disconnected"));
}

TEST_F(MainScreenTest, TrayClicksShowTheWindowAndDisconnect) {
    signIn();
    makeScreen();
    // The window is hidden before each action, otherwise the second check would pass on the result
    // of the first.
    window->hide();
    tray._onActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    window->hide();
    tray._onMenuItem(QStringLiteral("show_window"));
    EXPECT_TRUE(window->isVisible());

    // The provider and the engine each hold a state, so both are set to agree. Writing the fields
    // tells nobody, hence the explicit notification.
    provider->_f.vpnState = VpnState::connected;
    vpn->_state = VpnState::connected;
    provider->notifyListeners();
    settle();
    tray._onMenuItem(QStringLiteral("disconnect"));
    // The manual mark is set at once, while the request reaches the host only as the scheduler
    // advances. Disconnecting from the tray must not end the process.
    EXPECT_TRUE(provider->isManualDisconnect());
    ASSERT_TRUE(scheduler.advanceUntil([&] { return host.count("disconnect") == 1; }, 10s));
    EXPECT_TRUE(exits.empty());
}

TEST_F(MainScreenTest, CloseBeforeTheFirstFrameDoesNothing) {
    signIn();
    makeScreen(/*firstFrame=*/false);
    // The request is refused but not answered with a dialog, not even after pending work has run,
    // so it is dropped and not postponed.
    EXPECT_FALSE(closeWindow(window.get())) << "closing is prevented from the start";
    settle();
    EXPECT_EQ(screen->currentDialog(), nullptr);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainScreenTest, CloseWhileConnectedOffersTheTray) {
    signIn();
    makeScreen();
    setState(VpnState::connected);
    EXPECT_FALSE(closeWindow(window.get()));
    settle();
    // The lines below use the dialog through its pointer, so the test has to stop here if none was
    // opened.
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(screen->currentDialog()->windowTitle(), QStringLiteral("Exit KORUvpn"));
    EXPECT_EQ(dialogText(),
              QStringLiteral("VPN connection will remain active.\nThe app will be minimized to the system tray."));
    EXPECT_EQ(dialogButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Disconnect & Exit"),
                                            QStringLiteral("Minimize to Tray")}));
    answerDialog(QStringLiteral("Minimize to Tray"));
    // The window is hidden, not closed: the tunnel stays up and no exit is recorded.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(provider->vpnState(), VpnState::connected);
    EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Connected"));
    EXPECT_TRUE(exits.empty());
}

TEST_F(MainScreenTest, MinimizeToTrayWithoutATrayMinimises) {
    // Set before the screen is made, so that it starts without a tray.
    trayAvailable = false;
    signIn();
    makeScreen();
    setState(VpnState::connected);
    closeWindow(window.get());
    settle();
    answerDialog(QStringLiteral("Minimize to Tray"));
    // Qt counts a minimised window as visible, so both checks can hold; a hidden window would fail
    // this one.
    EXPECT_TRUE(window->isVisible()) << "a hidden window could not be brought back";
    EXPECT_TRUE(window->isMinimized());
}

TEST_F(MainScreenTest, CloseWhileDisconnectedAsksToExit) {
    signIn();
    makeScreen();
    closeWindow(window.get());
    settle();
    EXPECT_EQ(dialogText(), QStringLiteral("Are you sure you want to exit?"));
    EXPECT_EQ(dialogButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Exit")}));
    // Cancelling must leave the screen able to ask again, which the second close request below
    // relies on.
    answerDialog(QStringLiteral("Cancel"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(exits.empty());

    closeWindow(window.get());
    settle();
    answerDialog(QStringLiteral("Exit"));
    // The taskbar entry is already gone before the scheduler is advanced to the exit.
    EXPECT_TRUE(screen->windowController()->skipTaskbar());
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !exits.empty(); }, 30s));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(MainScreenTest, TrayQuitWaitsForTheShutdown) {
    signIn();
    makeScreen();
    provider->_f.vpnState = VpnState::connected;
    vpn->_state = VpnState::connected;
    provider->notifyListeners();
    settle();
    // The host never answers the disconnect: the engine gives up after its
    // own 15 s, the exit path at the latest after 25 s.
    host.queue("disconnect", FakeHost::Answer::never());
    const auto start = scheduler.now();
    tray._onMenuItem(QStringLiteral("quit"));
    // The window gets out of the way at once, although the exit itself is still waiting.
    EXPECT_TRUE(window->isMinimized() || !window->isVisible());
    // One second short of the engine's own limit, so an exit here would mean that the tunnel was
    // not waited for.
    scheduler.advance(14s);
    EXPECT_TRUE(exits.empty()) << "the process waits while the tunnel is taken down";
    // The clock moves in steps of 100 ms, so the exit may be noticed up to one step late; the
    // upper bound below allows for that.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !exits.empty(); }, 30s, 100ms));
    EXPECT_GE(scheduler.now() - start, 15s);
    EXPECT_LE(scheduler.now() - start, 25s + 100ms);
    // Giving up on the answer must not send the request a second time.
    EXPECT_EQ(host.count("disconnect"), 1);
    host.releaseHeld();
}

TEST_F(MainScreenTest, ExitOverlayWhileDisconnectedSkipsTheDisconnect) {
    signIn();
    makeScreen();
    screen->exitButton()->click();
    ASSERT_TRUE(screen->exitOverlay()->isVisible());
    QStringList texts;
    for (QLabel* l : screen->exitOverlay()->findChildren<QLabel*>()) texts << l->text();
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("Exit KORUvpn"),
                           QStringLiteral("VPN connection will be disconnected. Are you sure you want to exit?")}));
    // A tap beside the card closes it.
    QTest::mouseClick(screen->exitOverlay(), Qt::LeftButton, {}, QPoint(5, 5));
    // The point (5, 5) lies near the overlay's corner, outside the card; no exit has been started
    // by it.
    EXPECT_FALSE(screen->exitOverlay()->isVisible());

    screen->exitButton()->click();
    // Picks the button by position, so the confirming button has to stay the last one in the
    // overlay.
    screen->exitOverlay()->findChildren<QPushButton*>().last()->click();  // "Disconnect & Exit"
    settle();
    EXPECT_FALSE(screen->showExitDialog);
    EXPECT_EQ(exits, std::vector<int>{0}) << "closeWindow answers at once here";
    // With no tunnel up, the exit goes ahead without sending the host a request.
    EXPECT_EQ(host.count("disconnect"), 0);
}

TEST_F(MainScreenTest, ExitOverlayLimitsTheDisconnect) {
    signIn();
    makeScreen();
    provider->_f.vpnState = VpnState::connected;
    vpn->_state = VpnState::connected;
    provider->notifyListeners();
    settle();
    host.queue("disconnect", FakeHost::Answer::never());
    const auto start = scheduler.now();
    (void)screen->_handleExit();
    // This path gives up after 3 s, well before the engine's 15 s. The steps are 10 ms because the
    // tolerance below is only 0.05 s; steps of 100 ms could overshoot it.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !exits.empty(); }, 10s, 10ms));
    EXPECT_NEAR(std::chrono::duration<double>(scheduler.now() - start).count(), 3.0, 0.05);
    // The message shows that the exit came from the time limit and not from a disconnect that
    // finished.
    EXPECT_NE(std::find(console.begin(), console.end(),
                        QStringLiteral("disconnectVpn timed out during exit, forcing cleanup")),
              console.end());
    host.releaseHeld();
}

TEST_F(MainScreenTest, TheIconStaysAfterTheScreenGoes) {
    signIn();
    makeScreen();
    EXPECT_EQ(tray.listenerCount(), 1);
    EXPECT_TRUE(tray.hasIcon());
    // Must be off while the screen exists, or Qt could end the application when its last window is
    // closed while the tray icon is still in use.
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    // Destroying the window takes the screen with it, and the screen has to remove itself from the
    // tray's listeners. The tray belongs to the fixture and outlives it, so a listener left behind
    // would point to a destroyed object.
    window.reset();
    EXPECT_EQ(tray.listenerCount(), 0);
    EXPECT_TRUE(tray.hasIcon());
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed()) << "the close button is the window's again";
}
