// The settings page as the main screen's menu opens it: each switch shows
// and writes its preference, the autostart entry is written and removed, the
// texts follow the language, and the page reads well on its pixels.

#include <QFile>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "app/components/auth_common.h"
#include "app/desktop/hidden_start.h"
#include "app/desktop/startup_connect.h"
#include "tests/support/pixels.h"
#include "tests/ui/main_fixture.h"

namespace {

// Opens the settings page the way a user does, through the main screen's menu, and closes it by
// its back button. The main screen stays in `screen` for the whole test, while each visit gets its
// page from the window's PageNavigator, so a test that goes back must call open() again for a new
// pointer.
class SettingsScreenTest : public MainScreenTest {
protected:
    // Signs in and builds the main screen on the first call only; later calls reopen the page over
    // the same screen. The result is null when the page on top is not a SettingsScreen.
    SettingsScreen* open() {
        if (!screen) {
            signIn();
            makeScreen();
        }
        screen->_onMenuSelected(QStringLiteral("settings"));
        settle();
        return qobject_cast<SettingsScreen*>(PageNavigator::of(window.get())->top());
    }
    // Deferred deletes are flushed explicitly because ordinary event processing may leave a
    // deleteLater() pending. The QPointer turns null once the page is really destroyed, which
    // proves that a following open() builds a new page. The caller's own pointer dangles from here
    // on.
    void back(SettingsScreen* page) {
        QPointer<SettingsScreen> gone = page;
        page->findChild<QToolButton*>(QStringLiteral("backButton"))->click();
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(gone.isNull());
    }
};

// The answer of the host, not the click, decides what the switch shows. The first click asks for
// true and is told true; the second asks for false and is still told true, so the switch must
// return to checked.
TEST_F(SettingsScreenTest, LockdownSwitchIsTheServicesAndShowsWhatItKept) {
    SettingsScreen* page = open();
    SettingSwitch* sw = page->switchNamed(QStringLiteral("lockdown"));
    ASSERT_NE(sw, nullptr);
    EXPECT_FALSE(sw->isChecked());
    EXPECT_EQ(sw->accessibleName(), QStringLiteral("Block the internet while the VPN is off"));

    host.answers["lockdown"] = FakeHost::Answer::with(true);
    sw->click();
    settle();
    ASSERT_FALSE(host.callsTo("lockdown").empty());
    EXPECT_EQ(host.callsTo("lockdown").back().arguments["enabled"], channels::Value(true));
    EXPECT_TRUE(provider->lockdownEnabled());
    EXPECT_TRUE(sw->isChecked());
    EXPECT_FALSE(prefs.getBool(QStringLiteral("lockdown"))) << "the machine's setting, not a preference";

    // The service keeps it on: the switch says so again.
    sw->click();
    settle();
    EXPECT_EQ(host.callsTo("lockdown").back().arguments["enabled"], channels::Value(false));
    EXPECT_TRUE(sw->isChecked());
    EXPECT_TRUE(provider->lockdownEnabled());
}

// The first loop leaves all three preferences at the opposite of their defaults, and the second
// loop relies on that. For example show_notifications starts on, one click stores false, and the
// reopened page must show it off.
TEST_F(SettingsScreenTest, SwitchesShowAndWriteTheirPreferences) {
    struct Case {
        const char* name;
        bool byDefault;
    } cases[] = {{"auto_connect", false}, {"connect_on_start", false}, {"show_notifications", true}};
    SettingsScreen* page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->geometry(), QRect(QPoint(0, 0), window->size())) << "the page covers the window";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = QString::fromLatin1(c.name);
        SettingSwitch* sw = page->switchNamed(key);
        ASSERT_NE(sw, nullptr);
        EXPECT_EQ(sw->isChecked(), c.byDefault);
        sw->click();
        // An empty optional never equals a filled one, so a click that stores nothing fails here,
        // even for a switch expected to end up off.
        EXPECT_EQ(prefs.getBool(key), std::optional<bool>(!c.byDefault));
    }
    EXPECT_TRUE(provider->autoConnect()) << "the provider follows at once";
    back(page);

    // Opened again, the page shows what was stored.
    page = open();
    for (const Case& c : cases) EXPECT_EQ(page->switchNamed(QString::fromLatin1(c.name))->isChecked(), !c.byDefault);
}

// Both kinds of pending reconnect have to go when the switch is turned off: the handles the
// provider holds and the callbacks queued in the scheduler.
TEST_F(SettingsScreenTest, AutoConnectSwitchedOffDropsAWaitingReconnect) {
    prefs.setBool(QStringLiteral("auto_connect"), true);
    // The stored preference and the provider's live field are set together, so that the page opens
    // with the switch on and the single click below turns it off.
    provider->_f.autoConnect = true;
    SettingsScreen* page = open();
    bool fired = false;
    provider->_f.reconnectTimer = scheduler.singleShot(5s, [&] { fired = true; });
    provider->_f.autoReconnectTimer = scheduler.singleShot(5s, [&] { fired = true; });
    page->switchNamed(QStringLiteral("auto_connect"))->click();
    EXPECT_FALSE(provider->autoConnect());
    EXPECT_FALSE(provider->hasReconnectTimer());
    EXPECT_FALSE(provider->hasAutoReconnectTimer());
    // Ten seconds pass both 5 s timers. Had the provider merely forgotten its handles, the
    // callbacks would still run now and set `fired`.
    scheduler.advance(10s);
    EXPECT_FALSE(fired);
}

TEST_F(SettingsScreenTest, StartOnSignInWritesAndRemovesTheAutostartEntry) {
    // A path that needs quoting in a desktop entry.
    autostartProgram = QStringLiteral("/opt/KORU vpn/$bin/koru%vpn");
    SettingsScreen* page = open();
    SettingSwitch* sw = page->switchNamed(QStringLiteral("start_on_login"));
    // The click below only toggles, so it writes the entry only if the switch starts off.
    ASSERT_FALSE(sw->isChecked());
    const QString path = autostartDir() + QStringLiteral("/com.koruvpn.client.desktop");
    sw->click();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\n")));
    // The space calls for double quotes around the path, `$` takes a backslash inside them, and
    // `%` is doubled because a single one starts a field code in an Exec line. So `$bin/koru%vpn`
    // becomes `\$bin/koru%%vpn`, while --hidden stays outside the quotes as an argument of its
    // own.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/KORU vpn/\\$bin/koru%%vpn\" --hidden\n")))
        << text.toStdString();
    file.close();
    back(page);
    page = open();
    EXPECT_TRUE(page->switchNamed(QStringLiteral("start_on_login"))->isChecked()) << "read from the file";
    page->switchNamed(QStringLiteral("start_on_login"))->click();
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(SettingsScreenTest, AnAutostartEntryThatCannotBeWrittenLeavesTheSwitchOff) {
    // The folder's place is taken by a file.
    QFile blocker(autostartDir());
    // Opening for writing creates a plain file at the folder's path, so no entry can be created
    // beneath it. This must happen before the switch is clicked.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsScreen* page = open();
    SettingSwitch* sw = page->switchNamed(QStringLiteral("start_on_login"));
    sw->click();
    settle();
    // The click alone would leave the switch checked; it has to fall back to what is true on disk,
    // and the page's message bar tells the user why.
    EXPECT_FALSE(sw->isChecked());
    MessageBar* bar = MessageBar::current(page);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->text(), QStringLiteral("The start-up entry could not be changed"));
}

// The page stays open through all rows, so its existing widgets must take the new texts. The "de"
// row expects English and comes right after "zh", so texts left over from the row before would
// fail it.
TEST_F(SettingsScreenTest, TextsFollowTheLanguage) {
    struct Case {
        const char* lang;
        const char* title;
        const char* autoConnect;
    } cases[] = {{"en", "Settings", "Connect automatically"},
                 {"ko", "설정", "자동으로 연결"},
                 {"ja", "設定", "自動的に接続"},
                 {"zh", "设置", "自动连接"},
                 {"de", "Settings", "Connect automatically"}};
    SettingsScreen* page = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        (void)provider->changeLanguage(QString::fromLatin1(c.lang));
        settle();
        EXPECT_TRUE(page->findChildren<QLabel*>().size() > 0);
        QStringList shown;
        // The title is looked for among all labels, so the test doesn't depend on where the page
        // puts it.
        for (QLabel* l : page->findChildren<QLabel*>()) shown << l->text();
        EXPECT_TRUE(shown.contains(QString::fromUtf8(c.title)));
        EXPECT_EQ(page->switchNamed(QStringLiteral("auto_connect"))->accessibleName(),
                  QString::fromUtf8(c.autoConnect));
    }
}

// Every text of the page, in each script, stands out from what lies under
// it and lies wholly inside the window.
TEST_F(SettingsScreenTest, EveryTextIsReadableOnThePage) {
    SettingsScreen* page = open();
    page->switchNamed(QStringLiteral("show_notifications"))->click();  // one switch off
    for (const QString& lang : {QStringLiteral("en"), QStringLiteral("ko")}) {
        SCOPED_TRACE(lang.toStdString());
        (void)provider->changeLanguage(lang);
        settle();
        // Taken after settle(), once per language, so that the picture and the label positions
        // read below belong to the same layout.
        const QImage picture = window->grab().toImage();
        int checked = 0;
        for (QLabel* l : page->findChildren<QLabel*>()) {
            // Hidden and empty labels draw no text, so there is no contrast to measure.
            if (!l->isVisible() || l->text().isEmpty()) continue;
            const QRect r(l->mapTo(window.get(), QPoint(0, 0)), l->size());
            EXPECT_TRUE(window->rect().contains(r)) << l->text().toStdString();
            // The rectangle is clipped to the window so that only pixels inside the picture are
            // measured; a label that sticks out has already failed the check above.
            EXPECT_GE(contrastIn(picture, r.intersected(window->rect())), 4.5) << l->text().toStdString();
            ++checked;
        }
        // Without a minimum the loop would pass even if it had skipped every label.
        EXPECT_GE(checked, 9);
        for (SettingSwitch* sw : page->findChildren<SettingSwitch*>()) {
            const QRect r(sw->mapTo(window.get(), QPoint(0, 0)), sw->size());
            EXPECT_GE(contrastIn(picture, r), 3.0) << sw->objectName().toStdString();
        }
    }
}

// A connection needs the preference on, a signed-in user and a plan that has not ended; the last
// three rows each take away one of these. In every row StartupConnect must wait while
// isInitializing is set and be done afterwards, whether or not it connects.
TEST_F(SettingsScreenTest, ConnectOnStartConnectsOnceStartUpHasSignedIn) {
    struct Case {
        const char* name;
        bool on;
        bool signedIn;
        bool connects;
        bool expired = false;
    } cases[] = {{"on, signed in", true, true, true},
                 {"off", false, true, false},
                 {"on, start-up ended signed out", true, false, false},
                 {"on, the plan has ended", true, true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prefs.setBool(QStringLiteral("connect_on_start"), c.on);
        // The provider is shared by the rows, so it is put back into the start-up state before a
        // new StartupConnect is built on it.
        provider->_f.isInitializing = true;
        provider->_f.isLoggedIn = false;
        StartupConnect startup(*provider, prefs, scheduler);
        settle();
        EXPECT_FALSE(startup.done()) << "waits for start-up";
        if (c.signedIn) {
            AuthUser user = activeUser();
            if (c.expired) user.endDate = QStringLiteral("2026-01-01");
            signIn(user);
        } else {
            provider->_f.isInitializing = false;
            provider->notifyListeners();
        }
        scheduler.runUntilIdle();
        EXPECT_TRUE(startup.done());
        // An attempt counts as soon as it is in progress, even if the state still reads
        // disconnected.
        EXPECT_EQ(provider->vpnState() != VpnState::disconnected || provider->isConnectInProgress(), c.connects);
        (void)provider->disconnectVpn();
        // The attempt of this row has to end before the next one starts, or it would be taken for
        // a connection made there. The 120 s are the scheduler's time, not real waiting.
        ASSERT_TRUE(scheduler.advanceUntil([&] { return !provider->isConnectInProgress(); }, 120s));
        scheduler.advance(5s);
    }
}

// The window may stay hidden only when the user is signed in and a tray exists; if either is
// lacking, it is shown. The callbacks stand in for the tray query and for showing the window,
// which is merely counted.
TEST_F(SettingsScreenTest, AHiddenStartShowsTheWindowWhereNoTrayCouldBringItBack) {
    struct Case {
        const char* name;
        bool signedIn;
        bool tray;
        bool shown;
    } cases[] = {{"signed in, tray", true, true, false},
                 {"signed in, no tray", true, false, true},
                 {"signed out, tray", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider->_f.isInitializing = true;
        provider->_f.isLoggedIn = false;
        int shows = 0;
        HiddenStart hidden(
            *provider, [&] { return c.tray; }, [&] { ++shows; });
        provider->notifyListeners();
        EXPECT_EQ(shows, 0) << "nothing while start-up runs";
        provider->_f.isInitializing = false;
        provider->_f.isLoggedIn = c.signedIn;
        // Notified twice on purpose: the decision is made once, so the count must stay at 1 where
        // the window is shown.
        provider->notifyListeners();
        provider->notifyListeners();
        EXPECT_EQ(shows, c.shown ? 1 : 0);
    }
}

}  // namespace
