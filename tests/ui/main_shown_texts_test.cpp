// What the main screen's buttons, menus and tray entries show and say, read
// the way the toolkit draws them: a single "&" is a mnemonic marker that is
// hidden (and binds Alt+letter), "&&" is one "&".

#include <QAccessible>
#include <QKeySequence>
#include <QMenu>
#include <QToolButton>

#include "tests/ui/main_fixture.h"

namespace {

QString shown(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

QString spoken(QObject* o) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
    return a ? a->text(QAccessible::Name) : QString();
}

// Every entry as shown ("-" for a separator), each checked for a bound key and
// for what a screen reader says.
QStringList menuEntries(QMenu* menu) {
    QStringList out;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(menu);
    const QList<QAction*> actions = menu->actions();
    for (qsizetype i = 0; i < actions.size(); ++i) {
        QAction* action = actions[i];
        if (action->isSeparator()) {
            out << QStringLiteral("-");
            continue;
        }
        const QString text = shown(action->text());
        out << text;
        EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty()) << text.toStdString();
        if (a && a->child(static_cast<int>(i))) {
            EXPECT_EQ(a->child(static_cast<int>(i))->text(QAccessible::Name), text);
        }
    }
    return out;
}

}  // namespace

class MainShownTextsTest : public MainScreenTest {
protected:
    // Every button of the screen, shown or not (overlays and sheets are built
    // up front), as drawn; none binds a key of its own, and each is heard as it is read.
    QStringList buttonTexts(QWidget* root) {
        QStringList out;
        for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
            if (b->text().isEmpty()) continue;
            const QString text = shown(b->text());
            out << text;
            EXPECT_TRUE(QKeySequence::mnemonic(b->text()).isEmpty()) << text.toStdString();
            // A lone symbol (the menu's dots, a pin star) is named for what it does.
            if (text.size() > 1) {
                EXPECT_EQ(spoken(b), text);
            }
        }
        return out;
    }
};

TEST_F(MainShownTextsTest, ButtonsMenusAndTrayShowTheirTextsAsWritten) {
    signIn();
    makeScreen();
    setState(VpnState::connected);

    struct Case {
        QWidget* where;
        QStringList texts;  // shown in this order among the buttons there
    };
    const Case cases[] = {
        {screen->exitOverlay(), {QStringLiteral("Cancel"), QStringLiteral("Disconnect & Exit")}},
        {screen->logoutOverlay(), {QStringLiteral("Cancel"), QStringLiteral("Sign Out")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where->objectName().toStdString());
        EXPECT_EQ(buttonTexts(c.where), c.texts);
    }
    EXPECT_EQ(shown(screen->connectButton()->text()), QStringLiteral("Disconnect"));
    EXPECT_EQ(spoken(screen->connectButton()), QStringLiteral("Disconnect"));
    // The language list is made when the picker first opens.
    screen->_onMenuSelected(QStringLiteral("language"));
    const QStringList all = buttonTexts(screen);
    screen->_closeLanguagePicker();
    EXPECT_TRUE(all.contains(QStringLiteral("Extend")));
    EXPECT_TRUE(all.contains(QStringLiteral("English")));

    EXPECT_EQ(menuEntries(screen->topBarMenu()),
              (QStringList{QStringLiteral("My Info"), QStringLiteral("Purchase Plan"), QStringLiteral("Language\tEN"),
                           QStringLiteral("Settings"), QStringLiteral("-"), QStringLiteral("FAQ / Contact"),
                           QStringLiteral("-"), QStringLiteral("Sign Out")}));
    EXPECT_EQ(menuEntries(tray.menu()),
              (QStringList{QStringLiteral("Connected: KR_001"), QStringLiteral("-"), QStringLiteral("Disconnect"),
                           QStringLiteral("Server"), QStringLiteral("-"), QStringLiteral("Open KORUvpn"),
                           QStringLiteral("Settings"), QStringLiteral("-"), QStringLiteral("Quit")}));

    // The close-request dialog while connected.
    QCloseEvent close;
    QCoreApplication::sendEvent(window.get(), &close);
    settle();
    ASSERT_NE(screen->currentDialog(), nullptr);
    EXPECT_EQ(buttonTexts(screen->currentDialog()),
              (QStringList{QStringLiteral("Cancel"), QStringLiteral("Disconnect & Exit"),
                           QStringLiteral("Minimize to Tray")}));
    answerDialog(QStringLiteral("Cancel"));
}

TEST_F(MainShownTextsTest, TheExitControlIsAnIconWithItsName) {
    signIn();
    makeScreen();
    QToolButton* exit = screen->exitButton();
    EXPECT_TRUE(exit->text().isEmpty()) << "no text glyph";
    EXPECT_FALSE(exit->icon().isNull());
    EXPECT_EQ(exit->toolTip(), QStringLiteral("Exit"));
    EXPECT_EQ(spoken(exit), QStringLiteral("Exit"));
}
