/*
 * Drives the real main screen on virtual time with a state holder, preferences, credential store,
 * tray and host that the fixture provides, and reads back what the user would see or what reached
 * the host. Most tests sign in with chosen users and servers, make the screen, change the holder's
 * state or click a widget, then settle before looking. Sign-in comes before the screen is made,
 * and a second sign-in later on replaces the user and servers under a screen that is already up.
 * Fields written straight into the holder reach the screen only with the next notification. The
 * last test also counts paint events, so it steps the clock one frame at a time.
 */
#include <QAccessible>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "app/components/circular_progress.h"
#include "app/components/koru_vpn_logo.h"
#include "app/components/status_circle.h"
#include "tests/ui/main_fixture.h"

namespace {
// A separator becomes "-", so comparing the list also checks where the groups are divided. An
// entry's text comes back whole, with the tab that Qt's menus use to set the second part apart at
// the right.
QStringList menuLabels(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}
}  // namespace

// One screen walks through the whole table, so each row also checks the change from the state
// before it: Connect, for example, must come back after the spinner of disconnecting.
TEST_F(MainScreenTest, ConnectButtonFollowsTheState) {
    signIn();
    makeScreen();
    struct Case {
        VpnState state;
        bool enabled, spinner;
        const char* text;
        QRgb colour;
    } cases[] = {
        {VpnState::disconnected, true, false, "Connect", 0xFF0288D1},
        {VpnState::authPending, false, true, "", _PressableButton::kDisabledColor},
        {VpnState::connecting, false, true, "", _PressableButton::kDisabledColor},
        {VpnState::verifying, false, true, "", _PressableButton::kDisabledColor},
        {VpnState::connected, true, false, "Disconnect", 0xFFE53935},
        {VpnState::disconnecting, false, true, "", _PressableButton::kDisabledColor},
        {VpnState::error, true, false, "Connect", 0xFF0288D1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.state).toStdString());
        setState(c.state);
        _PressableButton* b = screen->connectButton();
        // The busy rows switch three things together: the button is disabled, the spinner shows
        // and the text is empty. A disabled button with its label still on it would fail here.
        EXPECT_EQ(b->isEnabled(), c.enabled);
        EXPECT_EQ(screen->connectSpinner()->isVisible(), c.spinner);
        EXPECT_EQ(b->text(), QString::fromLatin1(c.text));
        EXPECT_EQ(b->effectiveColor().rgba(), c.colour);
        EXPECT_EQ(screen->statusCircle()->state(), c.state);
        // Screen readers get a button with the visible label, or the state
        // the spinner stands for.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        // Asserted rather than expected, because the pointer is used on the next lines.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::Button);
        // While the spinner turns, the visible text is empty, so the name has to come from the
        // status circle's label for that state. In the other rows it equals the text, such as
        // "Disconnect" when connected.
        EXPECT_EQ(a->text(QAccessible::Name), c.spinner ? StatusCircle::_label(c.state) : QString::fromLatin1(c.text));
    }
}

// The shrink and the return each get 100 ms of virtual time to finish. The connect belongs to the
// release, so that a press alone starts nothing.
TEST_F(MainScreenTest, PressShrinksTheButtonAndReleaseConnects) {
    signIn();
    makeScreen();
    _PressableButton* b = screen->connectButton();
    QTest::mousePress(b, Qt::LeftButton);
    scheduler.advance(100ms);
    EXPECT_TRUE(b->isPressedDown());
    EXPECT_NEAR(b->scale(), 0.94, 1e-9);
    QTest::mouseRelease(b, Qt::LeftButton);
    // There is no settling between the release and this check: the state has to change within the
    // click itself, before any timer or queued event runs.
    EXPECT_EQ(provider->vpnState(), VpnState::connecting) << "a completed tap starts the connect";
    scheduler.advance(100ms);
    EXPECT_DOUBLE_EQ(b->scale(), 1.0);
}

// Pins the limit from both sides: 1000 users are refused with a dialog, 999 connect without one.
TEST_F(MainScreenTest, BusyServerGuardAt1000Users) {
    signIn(activeUser(), {server("kr-1", "Korea", 1000)});
    makeScreen();
    screen->connectButton()->click();
    settle();
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected) << "no connect to a crowded server";
    // A refused press must not leave a connect marked as running, since no connect follows that
    // could end it.
    EXPECT_FALSE(provider->isConnectInProgress());
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(screen->currentDialog()->windowTitle(), QStringLiteral("Server Busy"));
    EXPECT_EQ(dialogText(), QStringLiteral("This server has too many users (1000+).\nPlease use a different "
                                           "server for better speed and stability."));
    EXPECT_EQ(dialogButtons(), QStringList{QStringLiteral("OK")});
    answerDialog(QStringLiteral("OK"));
    EXPECT_EQ(screen->currentDialog(), nullptr);

    // The same screen gets a new list with one user fewer, which shows that the guard reads the
    // current count at each press and keeps nothing from the refusal.
    signIn(activeUser(), {server("kr-1", "Korea", 999)});
    screen->connectButton()->click();
    settle();
    EXPECT_EQ(provider->vpnState(), VpnState::connecting);
    EXPECT_EQ(screen->currentDialog(), nullptr);
}

// Only the end date differs from the active user that the other tests connect with, so the refusal
// can come from nothing else. No server is contacted, and Renew leads to the subscription page
// inside the main screen.
TEST_F(MainScreenTest, ExpiredSubscriptionShowsTheDialogAndOffersRenewal) {
    AuthUser user = activeUser();
    user.endDate = QStringLiteral("2026-05-31");
    signIn(user);
    makeScreen();
    screen->connectButton()->click();
    settle();
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
    EXPECT_FALSE(provider->isConnectInProgress());
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(screen->currentDialog()->windowTitle(), QStringLiteral("Subscription Expired"));
    EXPECT_EQ(dialogButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Renew")}));
    screenshot(QStringLiteral("expired_dialog"));
    // Saved as a picture of the dialog alone, beside the one of the screen; no check depends on
    // it.
    screen->currentDialog()->grab().save(testArtifactDir() + QStringLiteral("/main_expired_dialog_box.png"));
    answerDialog(QStringLiteral("Renew"));
    // Exactly one page: a renewal that opened it twice would fail here.
    EXPECT_EQ(subscriptionPages, 1);
    ASSERT_NE(screen->currentPage(), nullptr);
    EXPECT_TRUE(screen->currentPage()->isVisible());
}

// Takes one card through an empty list, an error, a connection and its end. Rows come and go with
// the state, so absence is checked as well as values.
TEST_F(MainScreenTest, ConnectionCardRowsPerState) {
    signIn(activeUser(), {});
    makeScreen();
    InfoCard* card = screen->connectionCard();
    EXPECT_EQ(rowValue(card, QStringLiteral("Connect Server")), QStringLiteral("N/A"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Best server")), QStringLiteral("N/A"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Status")), QStringLiteral("Disconnected"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Protocol")), QStringLiteral("KORUvpn"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Version")), QStringLiteral("1.0.0+7"));
    EXPECT_FALSE(hasRow(card, QStringLiteral("Duration")));
    QStringList cardTexts;
    // All labels of the server card are collected, so the message has to be the only one: a
    // leftover region heading or row would fail the comparison.
    for (QLabel* l : screen->serverCard()->child()->findChildren<QLabel*>()) cardTexts << l->text();
    EXPECT_EQ(cardTexts, QStringList{QStringLiteral("No servers available")});

    setState(VpnState::error);
    // An error leaves the status without text here, while the button already offers Connect again.
    EXPECT_EQ(rowValue(card, QStringLiteral("Status")), QString());
    EXPECT_EQ(screen->connectButton()->text(), QStringLiteral("Connect"));
    screenshot(QStringLiteral("error"));

    // The server, configuration and statistics are all in place before the state changes, because
    // the rows below are read right after that one change.
    provider->_f.servers = {server("kr_server_1", "Korea")};
    VpnConfig::Fields f;
    // An IPv6 host together with TCP gives the protocol row its longer form, KORUvpn_t6. The plain
    // name was shown before the connection and returns once it ends, although the configuration
    // stays set.
    f.serverHost = QStringLiteral("fd00::1");
    f.useTcp = true;
    provider->_f.vpnConfig = VpnConfig(f);
    // The connection began 65 s ago, which reads as 01:05. The second figure is the upload and the
    // third the download only in name of the rows below: 1536 bytes are 1.5 KB and round up to 2
    // KB, 2048 bytes are 2 KB exactly, so both rows read the same.
    provider->_f.stats = VpnStats{scheduler.wallNow() - 65s, 1536, 2048};
    setState(VpnState::connected);
    EXPECT_EQ(rowValue(card, QStringLiteral("Status")), QStringLiteral("Connected"));
    // One identifier gets two forms: kr_server_1 is KR_001 as the server to connect to and kr_1 as
    // the best server.
    EXPECT_EQ(rowValue(card, QStringLiteral("Connect Server")), QStringLiteral("KR_001"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Best server")), QStringLiteral("kr_1"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Duration")), QStringLiteral("01:05"));
    EXPECT_EQ(rowValue(card, QStringLiteral("Protocol")), QStringLiteral("KORUvpn_t6"));
    EXPECT_TRUE(screen->trafficCard()->isVisible());
    EXPECT_EQ(screen->trafficCard()->rows(), (QList<InfoRow>{{QStringLiteral("↓ Download"), QStringLiteral("2 KB")},
                                                             {QStringLiteral("↑ Upload"), QStringLiteral("2 KB")}}));
    EXPECT_EQ(screen->trafficDown()->text(), QStringLiteral("↓ 2 KB"));
    // No new statistics arrive in these two seconds, so the row has to count on by the clock: 65 s
    // and 2 s make 67 s, or 01:07.
    scheduler.advance(2s);
    EXPECT_EQ(rowValue(card, QStringLiteral("Duration")), QStringLiteral("01:07")) << "the duration counts on";

    // The statistics are still set in the holder. It is the state that takes the traffic card and
    // the duration away, at the start of the disconnect and not at its end.
    setState(VpnState::disconnecting);
    EXPECT_FALSE(screen->trafficCard()->isVisible());
    EXPECT_FALSE(hasRow(card, QStringLiteral("Duration")));
    EXPECT_EQ(rowValue(card, QStringLiteral("Protocol")), QStringLiteral("KORUvpn"));
}

// The user has no email address, and the welcome line still finds a name. With Korean chosen, the
// product label is translated while the welcome stays in English.
TEST_F(MainScreenTest, MyInformationCardAndWelcome) {
    AuthUser user = activeUser(QString());
    user.email.reset();
    provider->_f.languageCode = QStringLiteral("ko");
    signIn(user);
    makeScreen();
    EXPECT_EQ(screen->welcomeLabel()->text(), QStringLiteral("Welcome, alice"));
    EXPECT_TRUE(screen->myInfoCard()->isVisible());
    EXPECT_EQ(screen->productLabel()->text(), QStringLiteral("상품"));
    EXPECT_TRUE(screen->myInfoCard()->findChildren<QLabel*>().size() > 0);
    // The labels are searched by their text, so the check does not depend on their order in the
    // card. The product and its device limit share one label, as do the two dates.
    bool sawProduct = false, sawPeriod = false;
    for (QLabel* l : screen->myInfoCard()->findChildren<QLabel*>()) {
        if (l->text() == QStringLiteral("Premium (최대 등록 기기: 5)")) sawProduct = true;
        if (l->text() == QStringLiteral("2026/01/01 ~ 2027/01/01")) sawPeriod = true;
    }
    EXPECT_TRUE(sawProduct);
    EXPECT_TRUE(sawPeriod);
    // Losing the user hides the card but keeps the welcome line, whose name is then empty; the
    // space after the comma stays.
    provider->_f.user.reset();
    provider->notifyListeners();
    EXPECT_FALSE(screen->myInfoCard()->isVisible());
    EXPECT_EQ(screen->welcomeLabel()->text(), QStringLiteral("Welcome, "));
}

// Japanese has its own menu texts; German has none here and falls back to English. The language
// entry still names the chosen code, DE, so the fallback concerns the wording and not the choice.
TEST_F(MainScreenTest, MenuTextsFollowTheLanguage) {
    provider->_f.languageCode = QStringLiteral("ja");
    signIn();
    makeScreen();
    EXPECT_EQ(menuLabels(screen->topBarMenu()),
              (QStringList{QStringLiteral("マイ情報"), QStringLiteral("サブスクリプション"), QStringLiteral("言語\tJA"),
                           QStringLiteral("設定"), QStringLiteral("-"), QStringLiteral("ヘルプセンター"),
                           QStringLiteral("-"), QStringLiteral("ログアウト")}));
    EXPECT_EQ(screen->productLabel()->text(), QStringLiteral("プラン"));
    (void)provider->changeLanguage(QStringLiteral("de"));
    // The language change is asynchronous and its result is dropped above, so the texts may be
    // read only after settling.
    settle();
    EXPECT_EQ(menuLabels(screen->topBarMenu()).first(), QStringLiteral("My Info"));
    EXPECT_EQ(menuLabels(screen->topBarMenu())[2], QStringLiteral("Language\tDE"));
    EXPECT_EQ(screen->productLabel()->text(), QStringLiteral("Product"));
}

// Choosing the language already in use just closes the sheet and writes nothing; choosing another
// stores it and retranslates the screen.
TEST_F(MainScreenTest, LanguagePickerStoresTheChoiceAndCloses) {
    signIn();
    makeScreen();
    // Its native names would load a fallback font for each script at start-up.
    EXPECT_EQ(screen->languageSheet(), nullptr) << "made when first opened";
    screen->_onMenuSelected(QStringLiteral("language"));
    ASSERT_NE(screen->languageSheet(), nullptr);
    ASSERT_TRUE(screen->languageSheet()->isVisible());
    // Counts every push button in the sheet, so a button added there for another purpose changes
    // this number too.
    EXPECT_EQ(screen->languageSheet()->findChildren<QPushButton*>().size(), 22);
    auto* en = screen->languageSheet()->findChild<QPushButton*>(QStringLiteral("lang:en"));
    ASSERT_NE(en, nullptr);
    EXPECT_TRUE(en->findChild<QLabel*>(QStringLiteral("check"))->isVisible()) << "the current one is checked";
    en->click();
    settle();
    EXPECT_FALSE(screen->languageSheet()->isVisible()) << "the current language closes the sheet";
    // The absent key shows that no preference was written, not even one with the same value.
    EXPECT_FALSE(prefs.contains(QStringLiteral("language_code")));

    screen->_showLanguagePicker();
    screen->languageSheet()->findChild<QPushButton*>(QStringLiteral("lang:ko"))->click();
    settle();
    EXPECT_FALSE(screen->languageSheet()->isVisible());
    EXPECT_EQ(prefs.getString(QStringLiteral("language_code")), QStringLiteral("ko"));
    EXPECT_EQ(screen->productLabel()->text(), QStringLiteral("상품"));
}

// The user counts sit on the limits: 600 and 601 fall on either side of a change in the dot's
// colour, and 1000 marks a server busy and locks its Select button. Keep using is not bound by
// that limit.
TEST_F(MainScreenTest, ServerListRowsDotsBusyAndSelect) {
    // Given out of order on purpose. Sorted as text, kr-seoul-10 would come before kr-seoul-2; by
    // number the order is 2, 3, 10.
    signIn(activeUser(), {server("kr-seoul-10", "Korea", 601), server("kr-seoul-3", "Korea", 600),
                          server("kr-seoul-2", "Korea", 1000), server("jp-1", "Japan", 5)});
    // A preferred server alone does not open its section, unlike one marked to keep using.
    provider->_f.preferredServerId = QStringLiteral("kr-seoul-3");
    makeScreen();
    EXPECT_EQ(find(QStringLiteral("server:kr-seoul-3")), nullptr) << "sections start closed";
    find<QPushButton>(QStringLiteral("header:Korea"))->click();
    settle();
    QStringList labels;
    for (const char* id : {"kr-seoul-2", "kr-seoul-3", "kr-seoul-10"})
        labels << find<ElidedLabel>(QStringLiteral("label:") + QLatin1String(id))->text();
    // The labels were looked up by identifier, so this checks only how they are worded, with the
    // number filled up to three digits. The order on the screen is read from the rows' positions
    // below.
    EXPECT_EQ(labels, (QStringList{QStringLiteral("KR_002"), QStringLiteral("KR_003"), QStringLiteral("KR_010")}));
    // Rows are laid out in number order.
    EXPECT_LT(find(QStringLiteral("server:kr-seoul-2"))->y(), find(QStringLiteral("server:kr-seoul-3"))->y());
    EXPECT_LT(find(QStringLiteral("server:kr-seoul-3"))->y(), find(QStringLiteral("server:kr-seoul-10"))->y());

    EXPECT_EQ(find(QStringLiteral("dot:kr-seoul-3"))->property("dotColor").toUInt(), 0xFFFFC107u);
    EXPECT_EQ(find(QStringLiteral("dot:kr-seoul-10"))->property("dotColor").toUInt(), 0xFFF44336u);
    EXPECT_NE(find(QStringLiteral("busy:kr-seoul-2")), nullptr);
    EXPECT_EQ(find(QStringLiteral("busy:kr-seoul-3")), nullptr);
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("select:kr-seoul-2"))->isEnabled());
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("select:kr-seoul-10"))->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("keep:kr-seoul-2"))->isEnabled())
        << "keep using stays available on a busy server";

    // The click must reach both the holder and the connection card, which names the chosen server
    // even while disconnected.
    find<QPushButton>(QStringLiteral("select:kr-seoul-10"))->click();
    settle();
    EXPECT_EQ(provider->preferredServerId(), QStringLiteral("kr-seoul-10"));
    EXPECT_EQ(rowValue(screen->connectionCard(), QStringLiteral("Connect Server")), QStringLiteral("KR_010"));

    // The server with 600 users was not busy, so its Select button can only be locked by the
    // connection. The one already chosen stays enabled.
    setState(VpnState::connected);
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("select:kr-seoul-10"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("select:kr-seoul-3"))->isEnabled())
        << "another server needs a disconnect first";
    screenshot(QStringLiteral("connected"));
}

// Unpinned, the regions stand in the screen's own order and not in that of the server list. A pin
// moves its region to the front and is stored at once; the server of the region "global" gets no
// section.
TEST_F(MainScreenTest, PinningReordersAndIsSaved) {
    signIn(activeUser(), {server("a1", "Japan"), server("a2", "Brazil"), server("a3", "Korea"), server("g", "global")});
    makeScreen();
    // Reads the order from the layout and cuts the seven-character prefix off each object name.
    // Every item of that layout has to be a widget, since its pointer is used unchecked.
    auto sectionOrder = [this] {
        QStringList out;
        auto* layout = screen->serverCard()->child()->layout();
        for (int i = 0; i < layout->count(); ++i) out << layout->itemAt(i)->widget()->objectName().mid(7);
        return out.join(QLatin1Char(','));
    };
    EXPECT_EQ(sectionOrder(), QStringLiteral("Korea,Japan,Brazil"));
    find<QToolButton>(QStringLiteral("pin:Brazil"))->click();
    settle();
    EXPECT_EQ(sectionOrder(), QStringLiteral("Brazil,Korea,Japan"));
    EXPECT_EQ(find<QToolButton>(QStringLiteral("pin:Brazil"))->text(), QStringLiteral("★"));
    EXPECT_EQ(prefs.getStringList(QStringLiteral("pinned_regions")), QStringList{QStringLiteral("Brazil")});
    find<QToolButton>(QStringLiteral("pin:Brazil"))->click();
    settle();
    // Removing the pin puts Brazil back in its old place, not merely behind the pinned ones, and
    // the stored list reads back empty.
    EXPECT_EQ(sectionOrder(), QStringLiteral("Korea,Japan,Brazil"));
    EXPECT_EQ(prefs.getStringList(QStringLiteral("pinned_regions")), QStringList{});
}

// The kept server is stored as a preference, apart from the holder's current choice. Turning the
// mark off removes the preference and leaves that choice alone.
TEST_F(MainScreenTest, KeepUsingSurvivesARestart) {
    const QList<VpnServer> servers{server("kr-1", "Korea"), server("jp-4", "Japan")};
    signIn(activeUser(), servers);
    makeScreen();
    find<QPushButton>(QStringLiteral("header:Japan"))->click();
    settle();
    find<QAbstractButton>(QStringLiteral("keep:jp-4"))->click();
    settle();
    EXPECT_EQ(prefs.getString(QStringLiteral("keep_using_server_id")), QStringLiteral("jp-4"));
    EXPECT_EQ(provider->preferredServerId(), QStringLiteral("jp-4"));
    EXPECT_TRUE(provider->saveSelectedServer());

    // A new screen (a new start) selects the kept server and opens its section.
    window.reset();
    // The holder outlives the window, so its choice is cleared by hand. After that, the stored
    // identifier is the only place from which the new screen can learn of jp-4.
    provider->_f.preferredServerId.reset();
    makeScreen();
    EXPECT_EQ(provider->preferredServerId(), QStringLiteral("jp-4"));
    EXPECT_TRUE(screen->expandedRegions.value(QStringLiteral("Japan")));
    // A server's row exists only while its section is open, so finding the button also shows that
    // the section was built open. Asserted because the next line uses it.
    ASSERT_NE(find(QStringLiteral("keep:jp-4")), nullptr);
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("keep:jp-4"))->isChecked());

    find<QAbstractButton>(QStringLiteral("keep:jp-4"))->click();
    settle();
    EXPECT_FALSE(prefs.contains(QStringLiteral("keep_using_server_id")));
    EXPECT_EQ(provider->preferredServerId(), QStringLiteral("jp-4")) << "turning it off keeps the choice";
}

// A region or the best server chosen outside the list (the tray, the session
// bus: the holder's selection operation) ends "Keep using", now and for the
// next start; the start's own late selection of the kept server does not.
TEST_F(MainScreenTest, KeepUsingEndsWhenARegionIsChosenElsewhere) {
    const QList<VpnServer> servers{server("kr-1", "Korea"), server("jp-4", "Japan")};
    signIn(activeUser(), servers);
    // Stored before the screen is made, because it is the new screen that reads it and selects the
    // server.
    prefs.setString(QStringLiteral("keep_using_server_id"), QStringLiteral("jp-4"));
    makeScreen();
    ASSERT_EQ(provider->preferredServerId(), QStringLiteral("jp-4"));
    ASSERT_TRUE(find<QAbstractButton>(QStringLiteral("keep:jp-4"))->isChecked());

    find<QAbstractButton>(QStringLiteral("header:Korea"))->click();
    settle();
    find<QAbstractButton>(QStringLiteral("select:kr-1"))->click();
    settle();
    EXPECT_EQ(provider->preferredServerId(), QStringLiteral("kr-1"));
    // Choosing within the list changes the server for now and leaves the mark on jp-4, so two
    // different servers are current and kept at this point.
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("keep:jp-4"))->isChecked()) << "another server from the list";

    // A region names no single server, so the preferred server becomes empty. The mark has to go
    // in three places: the screen's field, the button and the stored preference.
    tray._onMenuItem(QStringLiteral("region:Korea"));
    settle();
    EXPECT_FALSE(provider->preferredServerId());
    EXPECT_FALSE(screen->keepUsingServerId);
    EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("keep:jp-4"))->isChecked());
    EXPECT_FALSE(prefs.contains(QStringLiteral("keep_using_server_id")));

    // The holder is left as it is this time. A kept identifier that had survived would make the
    // new screen select jp-4 over the region.
    window.reset();
    makeScreen();
    EXPECT_FALSE(provider->preferredServerId()) << "the next start keeps the region";
    EXPECT_EQ(provider->selection(), ServerSelection::forRegion(QStringLiteral("Korea")));
}

// Korea has a flag picture, found by its country code; Europe is no country with such a code here
// and gets a sign instead.
TEST_F(MainScreenTest, FlagBadgesArePicturesOrSigns) {
    signIn(activeUser(), {server("kr-1", "Korea"), server("x-1", "Europe")});
    makeScreen();
    EXPECT_EQ(find(QStringLiteral("flag:Korea"))->property("flagCode").toString(), QStringLiteral("kr"));
    EXPECT_EQ(find(QStringLiteral("flag:Europe"))->property("flagSign").toString(), QStringLiteral("🌍"));
}

// Two questions stand in a row: the overlay, then a dialog because the tunnel is up. Cancelling
// the second returns to the first with nothing done, so the same button can be pressed again.
TEST_F(MainScreenTest, SignOutWhileConnectedAsksFirst) {
    signIn();
    makeScreen();
    // The holder and the VPN service beneath it are both set to connected, so that the sign-out
    // finds the same state in each and has a tunnel to end.
    provider->_f.vpnState = VpnState::connected;
    vpn->_state = VpnState::connected;
    provider->notifyListeners();
    settle();
    screen->_onMenuSelected(QStringLiteral("sign_out"));
    EXPECT_TRUE(screen->logoutOverlay()->isVisible());
    screen->logoutOverlay()->findChildren<QPushButton*>().last()->click();  // "Sign Out"
    settle();
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(dialogText(), QStringLiteral("VPN is currently connected. Disconnect and sign out?"));
    EXPECT_EQ(dialogButtons(), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Confirm")}));
    answerDialog(QStringLiteral("Cancel"));
    EXPECT_TRUE(provider->isLoggedIn());
    EXPECT_TRUE(screen->logoutOverlay()->isVisible()) << "cancel keeps the overlay";
    // The question comes before any action: up to the cancel, the host has received no disconnect.
    EXPECT_EQ(host.count("disconnect"), 0);

    screen->logoutOverlay()->findChildren<QPushButton*>().last()->click();
    settle();
    answerDialog(QStringLiteral("Confirm"));
    EXPECT_FALSE(screen->logoutOverlay()->isVisible());
    // Disconnect, then half a second, then the sign-out.
    ASSERT_TRUE(scheduler.advanceUntil([&] { return host.count("disconnect") > 0; }, 30s));
    // Time stopped as soon as the host had the disconnect, so being signed in here proves the
    // order: the tunnel goes down first, then the session ends.
    EXPECT_TRUE(provider->isLoggedIn());
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !provider->isLoggedIn(); }, 60s));
}

// With no tunnel there is no second question. The sign-out still takes time, and in that gap no
// path may start a connect.
TEST_F(MainScreenTest, SignOutWhileDisconnectedIsImmediate) {
    signIn();
    makeScreen();
    screenshot(QStringLiteral("disconnected"));
    // The store lets go of the session slowly: the main screen stays up
    // meanwhile, with Connect off.
    secure.delay = 200ms;
    screen->_setShowLogoutDialog(true);
    screen->logoutOverlay()->findChildren<QPushButton*>().last()->click();
    // One millisecond lets the sign-out begin but stays far inside the store's delay of 200 ms, so
    // the checks below see it half done.
    scheduler.advance(1ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->currentDialog(), nullptr);
    ASSERT_TRUE(provider->isLoggedIn());
    EXPECT_FALSE(screen->connectButton()->isEnabled());
    // The key and the action share index 2, so this makes sure that the entry examined next is the
    // one for Connect.
    ASSERT_EQ(tray.menuKeys()[2], QStringLiteral("connect"));
    EXPECT_FALSE(tray.menu()->actions()[2]->isEnabled()) << "the tray's Connect";
    // A click on a disabled button does nothing in Qt, so the handler is also called directly, and
    // the tray's entry after it. Each has to refuse on its own, without leaning on a greyed-out
    // widget.
    screen->connectButton()->click();
    screen->_onConnectPressed();
    tray._onMenuItem(QStringLiteral("connect"));
    ASSERT_TRUE(scheduler.advanceUntil([&] { return !provider->isLoggedIn(); }, 10s));
    settle();
    // Counted only after the sign-out has finished, so a connect that had merely been put off
    // would show up too.
    EXPECT_EQ(host.count("connect"), 0);
}

// The 300 ms move the picture past the very first moment of the state; the spinner has to be
// showing by then.
TEST_F(MainScreenTest, ScreenshotWhileConnecting) {
    signIn();
    makeScreen();
    setState(VpnState::connecting);
    scheduler.advance(300ms);
    screenshot(QStringLiteral("connecting"));
    EXPECT_TRUE(screen->connectSpinner()->isVisible());
}

TEST_F(MainScreenTest, ControlsAreExposedWithRoleAndLabel) {
    signIn();
    makeScreen();
    // An object without an accessible interface yields no role and an empty name, so the
    // comparison fails with a readable message instead of a crash.
    auto roleOf = [](QObject* o) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
        return a ? std::make_pair(a->role(), a->text(QAccessible::Name))
                 : std::make_pair(QAccessible::NoRole, QString());
    };
    EXPECT_EQ(roleOf(screen->exitButton()), std::make_pair(QAccessible::Button, QStringLiteral("Exit")));
    EXPECT_EQ(roleOf(screen->statusCircle()).first, QAccessible::StatusBar);
    EXPECT_EQ(roleOf(screen->statusCircle()).second, QStringLiteral("Disconnected"));
    EXPECT_EQ(roleOf(screen->trafficDown()).second, QStringLiteral("↓ 0 B"));
    EXPECT_EQ(roleOf(find(QStringLiteral("header:Korea"))),
              std::make_pair(QAccessible::Button, QStringLiteral("Korea")));
    // The visible text of a pin is only a symbol, so its spoken name has to say the action and the
    // region.
    EXPECT_EQ(roleOf(find(QStringLiteral("pin:Korea"))).second, QStringLiteral("Pin Korea"));
}

namespace {
// Counts the paint events of the widgets it watches, and what they painted.
class PaintCounter : public QObject {
public:
    // The entry set to zero makes the widget known to reset and readable before its first paint.
    // Qt drops the filter by itself when the counter is destroyed.
    void watch(QWidget* w) {
        w->installEventFilter(this);
        counts[w] = 0;
    }
    // Starts a new measurement with the same widgets: the watch list, the coverer and the covered
    // area stay. The keys are a copy, so writing to the map inside the loop is fine.
    void reset() {
        for (QObject* w : counts.keys()) counts[w] = 0;
        regions.clear();
        covering = 0;
    }
    QMap<QObject*, int> counts;
    QMap<QObject*, QRegion> regions;
    // Paints of `coverer` whose region held all of `covered`.
    QWidget* coverer = nullptr;
    // In the coverer's own coordinates, because a paint event gives its region in those of the
    // widget being painted.
    QRect covered;
    int covering = 0;

protected:
    // Returns false for every event, so the widgets go on to paint as usual and the counter only
    // looks on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        const QRegion& region = static_cast<QPaintEvent*>(event)->region();
        ++counts[watched];
        regions[watched] += region;
        // Taking the painted region away from the covered area leaves nothing exactly when the
        // whole area was painted in this one pass. Several partial paints that cover it together
        // do not count.
        if (watched == coverer && (QRegion(covered) - region).isEmpty()) ++covering;
        return false;
    }
};
}  // namespace

// Follows the animation through its life: a second while connected, hidden, shown again, a change
// of statistics, and disconnected. Values of the cycle show that it moves at the right speed;
// paint counts and regions show that it costs no more repainting than needed.
TEST_F(MainScreenTest, ConnectedAnimationsRunWhileShownAndRepaintOnlyWhatMoves) {
    signIn();
    makeScreen();
    setState(VpnState::connected);
    StatusCircle* circle = screen->statusCircle();
    KoruVpnLogo* logo = circle->logo();
    ASSERT_TRUE(logo->isAnimating());
    ASSERT_TRUE(circle->isPulsing());
    EXPECT_EQ(logo->speed(), LogoSpeed::fast);

    PaintCounter paints;
    // The element type is written out because the four pointers have different types, from which
    // no common one would be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{logo, circle, screen->connectButton(), screen->trafficDown()})
        paints.watch(w);
    paints.coverer = logo;
    // The disc is given in the circle's coordinates and is moved into the logo's: with the logo at
    // (-10, -10), it shifts by 10 both ways. Aligning rounds outwards, so edge pixels that are
    // partly covered count as well.
    paints.covered = circle->discRect().toAlignedRect().translated(-logo->pos());
    // A second, frame by frame as the event loop would paint them.
    const async::Duration frame = _frameInterval(LogoSpeed::fast);
    // Whole frames only: an interval of 33 ms would give 30 and leave 10 ms over.
    const int frames = static_cast<int>(1s / frame);
    const double t0 = logo->t();
    const double pulse0 = circle->pulse();
    for (int i = 0; i < frames; ++i) {
        // Events are handled after each step, because Qt merges repaints that are still waiting:
        // several steps in a row would end in a single paint and spoil the counts.
        scheduler.advance(frame);
        QCoreApplication::processEvents();
    }
    // Measured against the time really stepped, not a full second, since the division may have
    // dropped a remainder. Close to one second of a 4 s cycle moves the logo by about a quarter.
    EXPECT_NEAR(logo->t() - t0, std::chrono::duration<double>(frame * frames) / 4s, 1e-6) << "the fast cycle is 4 s";
    EXPECT_GT(circle->pulse(), pulse0);
    // One frame of slack at the edge of the measured second; a second missing frame fails.
    EXPECT_GE(paints.counts[logo], frames - 1) << "every frame is painted";
    // The halo moves on every frame, in the logo's pass (which covers the
    // circle, halo included), and the widgets over it repaint in the same
    // pass, never in one of their own; the circle takes no pass of its own.
    EXPECT_GE(paints.covering, frames - 1);
    EXPECT_EQ(paints.counts[circle], 0);
    // An upper limit this time: one repaint for each frame and a single extra. A pass of their own
    // in every frame would nearly double the count.
    EXPECT_LE(paints.counts[screen->connectButton()], frames + 1);
    EXPECT_LE(paints.counts[screen->trafficDown()], frames + 1);
    // Whatever moves has to stay within the logo's own rectangle, as a widget cannot paint outside
    // it. The region is in the logo's coordinates and is shifted into the circle's for the
    // comparison.
    EXPECT_TRUE(logo->geometry().contains(logo->movingRegion().boundingRect().translated(logo->pos())));
    // What those partial repaints left on the display is what painting the
    // whole circle afresh gives: nothing that moved was left behind.
    const QRect area(circle->mapTo(window.get(), QPoint(0, 0)), circle->size());
    // Takes the pixels that are on the display, built up by many partial paints; grabbing the
    // window below renders it anew. Both are brought to one format so that only colours are
    // compared.
    const QImage live =
        window->screen()->grabWindow(window->winId()).toImage().copy(area).convertToFormat(QImage::Format_RGB32);
    const QImage fresh = window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    // The loop reads both pictures with the same coordinates, so unequal sizes must stop the test
    // first.
    ASSERT_EQ(live.size(), fresh.size());
    int worst = 0;
    for (int y = 0; y < live.height(); ++y)
        for (int x = 0; x < live.width(); ++x) {
            const QColor a = live.pixelColor(x, y), b = fresh.pixelColor(x, y);
            // Keeps the largest difference in any colour channel over the whole area. One level is
            // allowed for rounding; a trace of an old halo or node would differ by more.
            worst = std::max(
                {worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
        }
    EXPECT_LE(worst, 1);

    // Hiding has to stop both animations at once. The place in the cycle is held, so two hidden
    // seconds add nothing to it and showing the window sets them going again.
    window->hide();
    EXPECT_FALSE(logo->isAnimating());
    EXPECT_FALSE(circle->isPulsing());
    const double hiddenAt = logo->t();
    scheduler.advance(2s);
    EXPECT_DOUBLE_EQ(logo->t(), hiddenAt) << "nothing moves while hidden";
    window->show();
    settle();
    EXPECT_TRUE(logo->isAnimating());
    EXPECT_TRUE(circle->isPulsing());
    // A statistics update repaints the figures that changed, and no more:
    // beneath them only the part of the circle they lie on.
    paints.reset();
    // The third value is the upload row's neighbour and stays zero; 4096 bytes in the second are
    // exactly 4 KB.
    provider->_f.stats = VpnStats{scheduler.wallNow() - 65s, 4096, 0};
    provider->notifyListeners();
    // Virtual time stands still here, so no animation frame falls due and the paints counted come
    // from the new figures alone.
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->trafficDown()->text(), QStringLiteral("↓ 4 KB"));
    EXPECT_EQ(paints.counts[screen->trafficDown()], 1);
    EXPECT_EQ(paints.counts[screen->connectButton()], 0);
    // Goes through global coordinates, which works whatever the parents of the two widgets are, to
    // get the figure's rectangle as the logo sees it. Any part of the logo painted outside it
    // would remain after the subtraction.
    const QRect figure(logo->mapFromGlobal(screen->trafficDown()->mapToGlobal(QPoint(0, 0))),
                       screen->trafficDown()->size());
    EXPECT_TRUE((paints.regions[logo] - figure).isEmpty()) << paints.regions[logo].boundingRect().x();

    // Disconnected, the pulse rests and the halo is gone; the logo goes on slowly.
    setState(VpnState::disconnected);
    // The pulse returns to exactly its rest size, not to wherever the last frame left it.
    EXPECT_FALSE(circle->isPulsing());
    EXPECT_DOUBLE_EQ(circle->pulse(), 1.0);
    EXPECT_EQ(logo->speed(), LogoSpeed::slow);
    const double t1 = logo->t();
    scheduler.advance(2s);
    // A tenth of the cycle in 2 s makes the slow cycle 20 s long, five times the fast one.
    EXPECT_NEAR(logo->t() - t1, 0.1, 1e-6);
}
