/*
 * Drives the main screen's tray menu, close button and exit paths and checks what the user then
 * sees, what the host is asked to do and when the process would end; a last test reads the tray
 * icon's pixels. The fixture tests sign in, build the screen, bring about a state and then act
 * through menu keys, widgets or a close event. Time belongs to the fixture's scheduler, so waits
 * are advanced by hand, and exit codes land in exits instead of ending the test. Answers the host
 * is to withhold must be queued before the action that asks for them.
 */
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QToolButton>

#include "app/components/auth_common.h"
#include "app/screens/main/connect_control.h"
#include "app/screens/main/window_controller.h"
#include "app/services/block_texts.h"
#include "tests/support/pixels.h"
#include "tests/ui/main_fixture.h"

namespace {
// A new QCloseEvent starts out accepted, so false means that the window's own handler turned the
// close down. The event is sent directly and not through QWidget::close(), so Qt does not hide the
// window by itself: any hiding a test sees afterwards is the application's doing.
bool closeWindow(QWidget* w) {
    QCloseEvent e;
    QCoreApplication::sendEvent(w, &e);
    return e.isAccepted();
}
}  // namespace

TEST_F(MainScreenTest, TrayMenuIconAndTooltipFollowTheState) {
    signIn();
    makeScreen();
    struct Case {
        VpnState state;
        QString line;
        QString control;  // the connect entry's key
        bool controlEnabled;
        TrayIconState icon;
        QString tip;
    } cases[] = {
        {VpnState::disconnected, "Disconnected", "connect", true, TrayIconState::disconnected,
         "KORUvpn - Disconnected"},
        {VpnState::connecting, "Connecting…", "disconnect", true, TrayIconState::connecting, "KORUvpn - Disconnected"},
        {VpnState::verifying, "Connecting…", "disconnect", true, TrayIconState::connecting, "KORUvpn - Disconnected"},
        {VpnState::connected, "Connected: KR_001", "disconnect", true, TrayIconState::connected, "KORUvpn - Connected"},
        {VpnState::disconnecting, "Disconnecting…", "connect", false, TrayIconState::connecting,
         "KORUvpn - Disconnected"},
        {VpnState::error, "Disconnected", "connect", true, TrayIconState::disconnected, "KORUvpn - Disconnected"},
    };
    // Several states share a look on purpose: verifying reads as connecting, error reads as
    // disconnected, and disconnecting borrows the connecting icon while its connect entry is
    // disabled. Only connected changes the tooltip to Connected.
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.state).toStdString());
        setState(c.state);
        EXPECT_EQ(tray.menuKeys(),
                  (QStringList{"state", "-", c.control, "server", "-", "show_window", "settings", "-", "quit"}));
        // The actions are fetched anew after each state change, so the checks read the menu as it
        // is now. Separators count as entries: 0 is the state line, 1 a separator, 2 connect or
        // disconnect, 3 the Server submenu.
        const QList<QAction*> actions = tray.menu()->actions();
        EXPECT_EQ(actions[0]->text(), c.line);
        EXPECT_FALSE(actions[0]->isEnabled()) << "the state line is no button";
        EXPECT_EQ(actions[2]->isEnabled(), c.controlEnabled);
        EXPECT_EQ(tray.iconState(), std::optional<TrayIconState>(c.icon));
        EXPECT_EQ(tray.toolTip(), c.tip);
    }
    // The language is written straight into the provider's fields, so the labels are read only
    // after another setState.
    provider->_f.languageCode = QStringLiteral("ko");
    setState(VpnState::disconnected);
    EXPECT_EQ(tray.menuLabels()[0], QStringLiteral("연결 안 됨"));
    EXPECT_EQ(tray.menuLabels()[2], QStringLiteral("연결"));
}

// The Server submenu offers the main screen's choices and makes them the
// same way; while a tunnel is up only its own server is choosable.
TEST_F(MainScreenTest, TrayServerMenuChoosesAsTheServerListDoes) {
    QList<VpnServer> servers{server("kr-1", "Korea"), server("kr-2", "Korea"), server("jp-1", "Japan")};
    // The loop takes references, because the flag has to reach the list that signIn is given
    // below.
    for (VpnServer& s : servers) s.isHealthy = true;
    signIn(activeUser(), servers);
    // Korea is pinned and Japan is not. That is why the expected submenu names kr-1 and kr-2
    // singly below the separator, while jp-1 can be reached only through its region.
    prefs.setStringList(QStringLiteral("pinned_regions"), {QStringLiteral("Korea")});
    makeScreen();
    // Writes each entry as its key, with * added when it is checked and ! when it is disabled;
    // "best*!" is both. Entry 3 of the tray menu is the Server submenu, and it is read afresh on
    // each call.
    auto submenu = [&] {
        QStringList out;
        for (QAction* a : tray.menu()->actions()[3]->menu()->actions())
            out << (a->isSeparator()
                        ? QStringLiteral("-")
                        : a->data().toString() + (a->isChecked() ? "*" : "") + (a->isEnabled() ? "" : "!"));
        return out;
    };
    EXPECT_EQ(submenu(), (QStringList{"best*", "region:Japan", "region:Korea", "-", "server:kr-1", "server:kr-2"}));

    tray._onMenuItem(QStringLiteral("region:Japan"));
    settle();
    EXPECT_EQ(provider->selection(), ServerSelection::forRegion(QStringLiteral("Japan")));
    EXPECT_EQ(submenu()[1], QStringLiteral("region:Japan*"));
    // Picking a server replaces the region picked before: the check mark moves from Japan to kr-2
    // and no region keeps one.
    tray._onMenuItem(QStringLiteral("server:kr-2"));
    settle();
    EXPECT_EQ(provider->preferredServerId(), std::optional<QString>(QStringLiteral("kr-2")));
    EXPECT_EQ(submenu(), (QStringList{"best", "region:Japan", "region:Korea", "-", "server:kr-1", "server:kr-2*"}));
    tray._onMenuItem(QStringLiteral("best"));
    settle();
    EXPECT_TRUE(provider->selection().isBest());
    EXPECT_FALSE(provider->preferredServerId());

    setState(VpnState::connected);
    // The tunnel's server is kr-1, so it alone stays enabled. The best entry keeps its check mark
    // though it is disabled, because the selection itself has not changed.
    EXPECT_EQ(submenu(), (QStringList{"best*!", "region:Japan!", "region:Korea!", "-", "server:kr-1", "server:kr-2!"}));
    tray._onMenuItem(QStringLiteral("region:Japan"));  // from a menu older than the tunnel
    settle();
    // Disabling the entry is not enough: the key arrived all the same, and the selection has to
    // stay at best.
    EXPECT_TRUE(provider->selection().isBest());
}

// Disconnect in the tray stops a connect on its way, as the user's wish.
TEST_F(MainScreenTest, TrayDisconnectStopsAConnectOnItsWay) {
    signIn();
    makeScreen();
    http.handler = [](const HttpRequest& r) {
        if (r.url.path() != QLatin1String("/api/service/server-connect-info")) return FakeHttpReply::json("{}", 404);
        return FakeHttpReply::json(
            R"({"wg_config": {"server_public_key": "c2VydmVyLXB1YmxpYy1rZXktZm9yLXRlc3RzLW9ubHk=",
            "peer_private_key": "Y2xpPN40ITVlnNDlkIMhp4I9JSXodb91OPF0qh0ifld3", "address": "10.66.0.7/32",
            "host": "127.0.0.1", "port": 51820}, "server": {"server_id": "kr-1"}})");
    };
    net.setReachable(QStringLiteral("127.0.0.1"), 80, true);
    FakeNetProbe::Lookup loopback;
    loopback.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
    net.lookups[QStringLiteral("127.0.0.1")] = loopback;
    // The host takes the connect and never answers it.
    host.queue("connect", FakeHost::Answer::never());
    tray._onMenuItem(QStringLiteral("connect"));
    // Disconnect must come while the host holds the connect, so the test waits until the request
    // has been counted. Pressing earlier would test a connect that had not reached the host.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return host.count("connect") == 1; }, 30s));
    settle();
    ASSERT_EQ(tray.menuKeys()[2], QStringLiteral("disconnect"));
    tray._onMenuItem(QStringLiteral("disconnect"));
    // Two minutes pass before the held answer is let go. A retry would show in the connect count,
    // and a late answer must not bring the state back from disconnected.
    scheduler.advance(120s);
    host.releaseHeld();
    settle();
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
    EXPECT_EQ(host.count("connect"), 1) << "nothing went on connecting after the Disconnect";
    EXPECT_EQ(tray.menuKeys()[2], QStringLiteral("connect"));
}

// The tray's Connect is the connect button's press: what it refuses with a
// dialog brings the hidden window up to show it.
TEST_F(MainScreenTest, TrayConnectRefusedForAnEndedPlanShowsTheDialogInTheWindow) {
    AuthUser ended = activeUser();
    // The end date is the one thing changed from activeUser(), so the refusal below can be put
    // down to it.
    ended.endDate = QStringLiteral("2026-01-01");
    signIn(ended);
    makeScreen();
    window->hide();
    tray._onMenuItem(QStringLiteral("connect"));
    settle();
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(host.count("connect"), 0);
    EXPECT_FALSE(provider->isConnectInProgress());
}

TEST_F(MainScreenTest, TraySettingsOpensTheSettingsPageInTheShownWindow) {
    signIn();
    makeScreen();
    window->hide();
    tray._onMenuItem(QStringLiteral("settings"));
    settle();
    EXPECT_TRUE(window->isVisible());
    ASSERT_NE(qobject_cast<SettingsScreen*>(PageNavigator::of(window.get())->top()), nullptr);
    tray._onMenuItem(QStringLiteral("settings"));
    settle();
    // The depth counts pages lying over the main screen, so 1 is the settings page from the first
    // press.
    EXPECT_EQ(PageNavigator::of(window.get())->depth(), 1) << "not a second page";
}

TEST_F(MainScreenTest, ABlockWithoutATunnelIsSaidUnderTheButtonAndInTheTrayInTheScreensLanguage) {
    signIn();
    makeScreen();
    // The label is fetched once and read through all four languages, so it has to outlive each
    // change of language and state.
    ElidedLabel* line = screen->failureLine();
    for (const char* lang : {"en", "ko", "ja", "zh"}) {
        SCOPED_TRACE(lang);
        provider->_f.languageCode = QString::fromLatin1(lang);
        // The engine brings a full tunnel back under the block.
        vpn->_blockHeld = true;
        setState(VpnState::connecting);
        // The expected text comes from the same function for the current language. The test
        // therefore fixes which message is shown and in which language, not its wording.
        const QString reconnecting = blocktexts::reconnectingBlocked(provider->languageCode());
        EXPECT_EQ(line->text(), reconnecting);
        EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - ") + reconnecting);
        // The block is still held here; being connected is enough to clear the line and the
        // tooltip's warning.
        setState(VpnState::connected);
        EXPECT_EQ(line->text(), QString());
        EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Connected"));

        // Disconnected under the lockdown; a failure's reason comes first.
        vpn->_blockHeld = false;
        provider->_f.lockdownEnabled = true;
        setState(VpnState::disconnected);
        const QString lockdown = blocktexts::lockdownBlocking(provider->languageCode());
        EXPECT_EQ(line->text(), lockdown);
        EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - ") + lockdown);
        provider->_f.errorMessage = QStringLiteral("Connect failed. Please try again manually.");
        // The state does not change, but the error was written straight into the fields, so
        // setState is called again before the label is read. The lockdown stays on, which shows
        // that the error wins over it.
        setState(VpnState::disconnected);
        EXPECT_EQ(line->text(), QStringLiteral("Connect failed. Please try again manually."));
        // Both fields are put back so that the next language starts without an error or a
        // lockdown.
        provider->_f.errorMessage.reset();
        provider->_f.lockdownEnabled = false;
        setState(VpnState::disconnected);
        EXPECT_EQ(line->text(), QString());
        EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Disconnected"));
    }
}

TEST_F(MainScreenTest, TrayClicksShowTheWindowAndDisconnect) {
    signIn();
    makeScreen();
    window->hide();
    tray._onActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    window->hide();
    tray._onMenuItem(QStringLiteral("show_window"));
    EXPECT_TRUE(window->isVisible());

    // The provider's field and the engine's state are both set before the listeners are told, so
    // the two agree on a running tunnel when Disconnect arrives.
    provider->_f.vpnState = VpnState::connected;
    vpn->_state = VpnState::connected;
    provider->notifyListeners();
    settle();
    tray._onMenuItem(QStringLiteral("disconnect"));
    // Read without settling first: the press itself has to mark the disconnect as the user's own,
    // before the host is asked.
    EXPECT_TRUE(provider->isManualDisconnect());
    ASSERT_TRUE(scheduler.advanceUntil([&] { return host.count("disconnect") == 1; }, 10s));
    EXPECT_TRUE(exits.empty());
}

TEST_F(MainScreenTest, CloseBeforeTheFirstFrameDoesNothing) {
    signIn();
    makeScreen(/*firstFrame=*/false);
    EXPECT_FALSE(closeWindow(window.get())) << "closing is prevented from the start";
    settle();
    // The close is refused without a question, unlike after the first frame, when the same event
    // opens the exit dialog.
    EXPECT_EQ(screen->currentDialog(), nullptr);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainScreenTest, CloseWhileConnectedOffersTheTray) {
    signIn();
    makeScreen();
    setState(VpnState::connected);
    EXPECT_FALSE(closeWindow(window.get()));
    settle();
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(screen->currentDialog()->windowTitle(), QStringLiteral("Exit KORUvpn"));
    EXPECT_EQ(dialogText(),
              QStringLiteral("VPN connection will remain active.\nThe app will be minimized to the system tray."));
    EXPECT_EQ(dialogButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Disconnect & Exit"),
                                            QStringLiteral("Minimize to Tray")}));
    answerDialog(QStringLiteral("Minimize to Tray"));
    EXPECT_FALSE(window->isVisible());
    // Minimising to the tray hides the window only; the tunnel and the process both go on.
    EXPECT_EQ(provider->vpnState(), VpnState::connected);
    EXPECT_EQ(tray.toolTip(), QStringLiteral("KORUvpn - Connected"));
    EXPECT_TRUE(exits.empty());
}

TEST_F(MainScreenTest, MinimizeToTrayWithoutATrayMinimises) {
    // Set before the screen is built. Without a tray the dialog's text and its button both change,
    // from "Minimize to Tray" to "Minimize".
    trayAvailable = false;
    signIn();
    makeScreen();
    setState(VpnState::connected);
    closeWindow(window.get());
    settle();
    EXPECT_EQ(dialogText(), QStringLiteral("VPN connection will remain active.\nThe app window will be minimized."));
    answerDialog(QStringLiteral("Minimize"));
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
    answerDialog(QStringLiteral("Cancel"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(exits.empty());

    // The cancelled dialog must leave nothing behind that keeps a second close from asking again.
    closeWindow(window.get());
    settle();
    answerDialog(QStringLiteral("Exit"));
    // The taskbar entry is given up as soon as Exit is answered, while the exit itself may take up
    // to 30 s of scheduler time.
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
    // Either form of leaving the screen will do, as long as it happens at once and not after the
    // shutdown.
    EXPECT_TRUE(window->isMinimized() || !window->isVisible());
    scheduler.advance(14s);
    EXPECT_TRUE(exits.empty()) << "the process waits while the tunnel is taken down";
    // Time moves in steps of 100 ms, so an exit at exactly 25 s may be noticed up to one step
    // late; the upper bound below allows for that.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !exits.empty(); }, 30s, 100ms));
    EXPECT_GE(scheduler.now() - start, 15s);
    EXPECT_LE(scheduler.now() - start, 25s + 100ms);
    EXPECT_EQ(host.count("disconnect"), 1);
    host.releaseHeld();
}

// Quit is the last wish: a Connect asked for while the shutdown runs (from
// the tray, a window control, the session bus) would start a tunnel that
// outlives the process.
TEST_F(MainScreenTest, NoConnectStartsOnceQuitIsPressed) {
    signIn();
    makeScreen();
    tray._onMenuItem(QStringLiteral("quit"));
    ASSERT_TRUE(exits.empty()) << "the shutdown checks the network first";
    EXPECT_FALSE(tray.menu()->actions().value(2)->isEnabled()) << "the tray's Connect";
    // The key is sent although the entry is disabled, as in the Server menu test, so the refusal
    // has to lie in the handler too. The next line tries the way in that does not pass through the
    // tray.
    tray._onMenuItem(QStringLiteral("connect"));
    EXPECT_EQ(pressConnectControl(*provider, scheduler), ConnectPress::busy);
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !exits.empty(); }, 30s, 100ms));
    // Five more seconds after the exit give a connect that was merely put off the time to show in
    // the count.
    scheduler.advance(5s);
    EXPECT_EQ(host.count("connect"), 0);
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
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
    EXPECT_FALSE(screen->exitOverlay()->isVisible());

    screen->exitButton()->click();
    screen->exitOverlay()->findChildren<QPushButton*>().last()->click();  // "Disconnect & Exit"
    settle();
    EXPECT_FALSE(screen->showExitDialog);
    EXPECT_EQ(exits, std::vector<int>{0}) << "closeWindow answers at once here";
    // With no tunnel up the host is not asked to disconnect, although the button and the text
    // speak of it.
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
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !exits.empty(); }, 10s, 10ms));
    // This path gives up on the disconnect after 3 s, far sooner than the tray's Quit. The 10 ms
    // steps make the exit show at about 3.01 s at the latest, well within the tolerance of 0.05.
    EXPECT_NEAR(std::chrono::duration<double>(scheduler.now() - start).count(), 3.0, 0.05);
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
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    // Destroying the window takes the screen with it. The screen must drop its tray listener then,
    // or the tray, which lives on, would call into a destroyed object.
    window.reset();
    EXPECT_EQ(tray.listenerCount(), 0);
    EXPECT_TRUE(tray.hasIcon());
    // The flag is global to the application. It is off while the screen lives, so that hiding the
    // last window in the tray does not end the process, and has to be restored afterwards.
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed()) << "the close button is the window's again";
}

// On a light and on a dark panel, at the panel sizes, each state's icon is a
// round shape that stands out from the panel (not a square, not a dot), its
// mark stands out from its disc, and no two states look alike.
TEST(TrayIcon, EachStateIsLegibleAtPanelSizesOnLightAndDarkPanels) {
    const TrayIconState states[] = {TrayIconState::disconnected, TrayIconState::connecting, TrayIconState::connected,
                                    TrayIconState::blocked};
    for (const QRgb panel : {QRgb(0xFFF5F5F5), QRgb(0xFF202124)}) {
        for (const int size : {16, 22, 24}) {
            // Started anew for each panel and size, so colours are compared only between states
            // drawn under the same conditions.
            QList<QRgb> discs;
            for (const TrayIconState state : states) {
                SCOPED_TRACE(::testing::Message() << "panel " << std::hex << panel << std::dec << " size " << size
                                                  << " state " << int(state));
                // RGB32 has no transparency, so pixel() returns opaque colours that can be
                // compared directly with the panel's value.
                QImage shown(size, size, QImage::Format_RGB32);
                shown.fill(panel);
                // The painter is a temporary and ends with this statement, so the drawing is
                // finished before any pixel is read.
                QPainter(&shown).drawImage(0, 0, trayIconImage(state, size));
                EXPECT_EQ(shown.pixel(0, 0), panel) << "a round icon leaves its corners to the panel";
                int standing = 0;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x)
                        if (contrast(shown.pixel(x, y), panel) >= 3.0) ++standing;
                // At size 16 this asks for 128 of 256 pixels. A full disc covers about 201 and
                // passes; a dot half as wide covers about 50 and fails. A full square would pass
                // here but fails the corner check above.
                EXPECT_GE(standing, size * size / 2) << "the shape stands out from the panel";
                // The disc's colour: the icon's commonest.
                QMap<QRgb, int> counts;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x) ++counts[shown.pixel(x, y)];
                // The panel showing around the disc is no part of the icon and must not be taken
                // for its commonest colour.
                counts.remove(panel);
                // Zero is fully transparent and cannot occur in an RGB32 image, so its count is 0
                // and the first colour met replaces it. On a tie the earlier colour stays.
                QRgb disc = 0;
                for (auto it = counts.cbegin(); it != counts.cend(); ++it)
                    if (it.value() > counts.value(disc)) disc = it.key();
                // Looks for the strongest contrast in the middle half of the icon, pixels 4 to 11
                // at size 16, which keeps the disc's blended rim out. One pixel that stands out is
                // enough.
                double mark = 0;
                for (int y = size / 4; y < size * 3 / 4; ++y)
                    for (int x = size / 4; x < size * 3 / 4; ++x)
                        mark = std::max(mark, contrast(shown.pixel(x, y), disc));
                EXPECT_GE(mark, 3.0) << "the mark stands out from the disc";
                // The distance adds up the differences of the three channels, so 90 is reached by
                // 30 in each or by 90 in one. The disc joins the list only after this loop, so a
                // state is never compared with itself and the four states make six pairs.
                for (const QRgb other : discs) {
                    const int distance = std::abs(qRed(disc) - qRed(other)) + std::abs(qGreen(disc) - qGreen(other)) +
                                         std::abs(qBlue(disc) - qBlue(other));
                    EXPECT_GE(distance, 90) << "two states share a colour";
                }
                discs << disc;
            }
        }
    }
}
