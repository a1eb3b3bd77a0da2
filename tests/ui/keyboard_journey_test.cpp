// The application used from the keyboard alone and through its accessibility
// tree, as it is wired: every step is a key event through the window system's
// key path, and after each one the focus is checked to be on a control the
// user sees — on the top page, inside the overlay that is open — with its
// focus mark drawn.

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QPlainTextEdit>
#include <QTimer>
#include <cmath>
#include <set>

#include "app/components/info_card.h"
#include "app/components/keyboard_focus.h"
#include "app/components/status_circle.h"
#include "app/screens/main/vpn_screen_servers.h"
#include "tests/support/pixels.h"
#include "tests/ui/app_journey_fixture.h"

namespace {

// The accessibility events are what is checked here: the platform's bridge
// would turn them off on finding no reader on the session.
const bool kAccessibilityOn = [] {
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    return true;
}();

// What the accessibility layer was told, per object.
struct Told {
    int nameChanges = 0;
    int alerts = 0;
};
std::map<const QObject*, Told>& told() {
    static std::map<const QObject*, Told> t;
    return t;
}
void recordEvent(QAccessibleEvent* event) {
    if (event->type() == QAccessible::NameChanged) ++told()[event->object()].nameChanges;
    if (event->type() == QAccessible::Alert) ++told()[event->object()].alerts;
}

bool isTextField(const QWidget* w) {
    return w->inherits("QLineEdit") || w->inherits("QTextEdit") || w->inherits("QPlainTextEdit");
}

class KeyboardJourney : public AppJourney {
protected:
    void SetUp() override {
        AppJourney::SetUp();
        (void)kAccessibilityOn;
        // The session's accessibility bus, started on demand as a reader
        // would; the client's bridge comes up on it.
        QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                           QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
        ASSERT_TRUE(spinUntil([] { return QAccessible::isActive(); }, 10000)) << "no accessibility bus";
        _previousHandler = QAccessible::installUpdateHandler(recordEvent);
        told().clear();
    }
    void TearDown() override {
        QAccessible::installUpdateHandler(_previousHandler);
        AppJourney::TearDown();
    }

    // The tests share one display: another one's window may have taken the
    // activation (and with it the focus) meanwhile; it is taken back first.
    QWidget* focus() const {
        if (QApplication::activeWindow() != window.get()) QApplication::setActiveWindow(window.get());
        return QApplication::focusWidget();
    }
    VpnScreen* main() const { return screen<VpnScreen>(); }

    // A key as the window system delivers it, shortcuts included.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QApplication::setActiveWindow(window.get());
        QTest::keyClick(window->windowHandle(), key, modifiers);
        QCoreApplication::processEvents();
    }

    // The overlay of the main screen that is open, if any.
    QWidget* openOverlay() const {
        VpnScreen* m = main();
        if (!m || topPage()) return nullptr;
        for (QWidget* o : {m->languageSheet(), m->logoutOverlay(), m->exitOverlay()})
            if (o && o->isVisible()) return o;
        return nullptr;
    }

    // The focus on a control the user sees, marked unless it is a text field.
    void expectFocusShown(const char* step) {
        SCOPED_TRACE(step);
        QWidget* f = focus();
        ASSERT_NE(f, nullptr) << "nothing has the focus";
        EXPECT_TRUE(f->isVisible()) << f->objectName().toStdString();
        QWidget* top = openOverlay() ? openOverlay() : shown();
        EXPECT_TRUE(top->isAncestorOf(f)) << f->metaObject()->className() << " " << f->objectName().toStdString()
                                          << " is not on " << top->objectName().toStdString();
        EXPECT_FALSE(f->inherits("QScrollArea")) << "a scroll area took a Tab stop";
        if (!isTextField(f)) {
            EXPECT_EQ(keyboard::focusMarkTarget(), f) << "no focus mark on the focused control";
        }
    }

    // Tab (or Shift+Tab) until `done`, checking every stop on the way.
    void tabUntil(const std::function<bool(QWidget*)>& done, bool back = false, int limit = 80) {
        for (int i = 0; i < limit; ++i) {
            if (focus() && done(focus())) return;
            press(back ? Qt::Key_Backtab : Qt::Key_Tab);
            expectFocusShown("on the way");
            if (HasFatalFailure()) return;
        }
        FAIL() << "never reached the control";
    }
    void tabTo(QWidget* target, bool back = false) {
        tabUntil([target](QWidget* w) { return w == target; }, back);
    }

    // A few rounds of Tab stay inside `container`.
    void expectTabStaysIn(QWidget* container, int rounds = 12) {
        for (int i = 0; i < rounds; ++i) {
            press(i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab);
            ASSERT_TRUE(container->isAncestorOf(focus()))
                << "Tab left " << container->objectName().toStdString() << " for "
                << (focus() ? focus()->objectName().toStdString() : "nothing");
            expectFocusShown("inside");
        }
    }

    QToolButton* menuButton() const { return qobject_cast<QToolButton*>(main()->topBarMenu()->parentWidget()); }

    // Enter on the focused menu button, then the arrow keys to the entry and Enter.
    void chooseFromMenu(const QString& entry) {
        ASSERT_EQ(focus(), menuButton());
        bool found = false;
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            for (int i = 0; i < 12 && !found; ++i) {
                QTest::keyClick(menu, Qt::Key_Down);
                found = menu->activeAction() && menu->activeAction()->data().toString() == entry;
            }
            QTest::keyClick(menu, found ? Qt::Key_Return : Qt::Key_Escape);
        });
        press(Qt::Key_Return);
        ASSERT_TRUE(found) << "no menu entry " << entry.toStdString();
    }

    QAccessible::State stateOf(QWidget* w) const { return QAccessible::queryAccessibleInterface(w)->state(); }

    QAccessible::UpdateHandler _previousHandler = nullptr;
};

}  // namespace

TEST_F(KeyboardJourney, SignInConnectEveryPageAndOverlayBackAndQuitWithKeysOnly) {
    auto* login = screen<NativeLoginScreen>();
    ASSERT_NE(login, nullptr);
    ASSERT_EQ(focus(), login->emailField()->lineEdit()) << "typing starts in the e-mail field";
    QTest::keyClicks(focus(), kAlice);
    press(Qt::Key_Tab);
    ASSERT_EQ(focus(), login->passwordField()->lineEdit());
    QTest::keyClicks(focus(), kAlicePassword);
    tabTo(login->signInButton());
    ASSERT_FALSE(HasFatalFailure());
    press(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return onMainScreen(); })) << "Enter on Sign In did not sign in";

    VpnScreen* m = main();
    ASSERT_EQ(focus(), m->connectButton()) << "after the sign-in the focus is on Connect";
    expectFocusShown("signed in");

    // One round of Tab over the page: top to bottom, each stop scrolled into view.
    {
        QWidget* content = m->scrollArea()->widget();
        QList<QWidget*> order;
        do {
            press(Qt::Key_Tab);
            expectFocusShown("page round");
            ASSERT_FALSE(HasFatalFailure());
            order << focus();
            const QRect seen = m->scrollArea()->viewport()->rect();
            const QPoint centre = focus()->mapTo(m->scrollArea()->viewport(), focus()->rect().center());
            EXPECT_TRUE(seen.contains(centre)) << focus()->objectName().toStdString() << " is out of view";
        } while (focus() != m->connectButton() && order.size() < 80);
        ASSERT_EQ(order.last(), m->connectButton());
        int wraps = 0;
        for (qsizetype i = 1; i < order.size(); ++i) {
            const QPoint a = order[i - 1]->mapTo(content, order[i - 1]->rect().center());
            const QPoint b = order[i]->mapTo(content, order[i]->rect().center());
            const bool forward = b.y() > a.y() + 8 || (std::abs(b.y() - a.y()) <= 8 && b.x() > a.x());
            if (!forward) ++wraps;
        }
        EXPECT_EQ(wraps, 1) << "the Tab order runs down the page once, then round to the top";
    }

    // The server card: a region opened, pinned, a server kept and selected;
    // each press keeps the focus on its control, and the next Tab goes on.
    tabUntil([](QWidget* w) { return w->objectName().startsWith(QStringLiteral("header:")); });
    ASSERT_FALSE(HasFatalFailure());
    const QString region = focus()->objectName().mid(7);
    EXPECT_TRUE(stateOf(focus()).collapsed);
    press(Qt::Key_Return);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("header:") + region);
    EXPECT_TRUE(stateOf(focus()).expanded);
    expectFocusShown("region opened");
    press(Qt::Key_Tab);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("pin:") + region);
    EXPECT_FALSE(stateOf(focus()).checked);
    press(Qt::Key_Return);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("pin:") + region);
    EXPECT_TRUE(stateOf(focus()).checked);
    press(Qt::Key_Tab);
    ASSERT_TRUE(focus()->objectName().startsWith(QStringLiteral("keep:"))) << focus()->objectName().toStdString();
    const QString server = focus()->objectName().mid(5);
    press(Qt::Key_Space);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("keep:") + server);
    EXPECT_TRUE(stateOf(focus()).checked);
    press(Qt::Key_Tab);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("select:") + server);
    press(Qt::Key_Return);
    EXPECT_EQ(provider().preferredServerId().value_or(QString()), server);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("select:") + server);
    expectFocusShown("server selected");

    // Connect with Enter (no tunnel service runs here, so it ends in a
    // failure): the status and the reason are announced as they change, the
    // button is not re-announced by rebuilds, and the focus comes back to it.
    tabTo(m->connectButton(), true);
    ASSERT_FALSE(HasFatalFailure());
    press(Qt::Key_Return);
    ASSERT_NE(provider().vpnState(), VpnState::disconnected) << "Enter did not start a connect";
    ASSERT_TRUE(spinUntil([&] { return m->connectButton()->isEnabled(); }, 60000)) << "the connect never ended";
    ASSERT_TRUE(spinUntil([&] { return focus() == m->connectButton(); }))
        << (focus() ? focus()->metaObject()->className() + (" " + focus()->objectName().toStdString()) : "none");
    EXPECT_GE(told()[m->statusCircle()].alerts, 2) << "each change of the status is announced";
    if (!m->failureLine()->text().isEmpty()) {
        EXPECT_GE(told()[m->failureLine()].alerts, 1) << "the reason is announced";
    }
    told().clear();
    for (int i = 0; i < 5; ++i) m->_rebuild();
    EXPECT_EQ(told()[m->connectButton()].nameChanges, 0);
    EXPECT_EQ(told()[m->statusCircle()].alerts, 0);

    // The language sheet, the sign-out overlay: focus in, Tab kept inside,
    // Escape out, focus back on the menu button.
    tabTo(menuButton(), true);
    ASSERT_FALSE(HasFatalFailure());
    chooseFromMenu(QStringLiteral("language"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m->languageSheet()->isVisible());
    EXPECT_EQ(focus()->objectName(), QStringLiteral("lang:") + provider().languageCode());
    EXPECT_TRUE(stateOf(focus()).checked);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(m->languageSheet())->role(), QAccessible::Dialog);
    expectTabStaysIn(m->languageSheet());
    press(Qt::Key_Escape);
    EXPECT_FALSE(m->languageSheet()->isVisible());
    EXPECT_EQ(focus(), menuButton());

    chooseFromMenu(QStringLiteral("sign_out"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m->logoutOverlay()->isVisible());
    expectFocusShown("sign-out overlay");
    expectTabStaysIn(m->logoutOverlay());
    press(Qt::Key_Escape);
    EXPECT_FALSE(m->logoutOverlay()->isVisible());
    EXPECT_EQ(focus(), menuButton());
    EXPECT_TRUE(provider().isLoggedIn());

    // Every page: the focus goes into it, Tab never reaches the main screen
    // under it, Escape leaves it and the focus is back on the menu button.
    for (const QString& entry : {QStringLiteral("support"), QStringLiteral("extend"), QStringLiteral("settings")}) {
        SCOPED_TRACE(entry.toStdString());
        chooseFromMenu(entry);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(spinUntil([&] { return topPage() != nullptr; }));
        QWidget* page = topPage();
        EXPECT_FALSE(m->isVisible()) << "the main screen under the page is out of reach";
        expectFocusShown("page opened");
        expectTabStaysIn(page);
        if (auto* support = qobject_cast<SupportScreen*>(page)) {
            // Ctrl+Tab to the contact form; in its message Tab moves on, as
            // everywhere else, and types nothing.
            press(Qt::Key_Tab, Qt::ControlModifier);
            ASSERT_TRUE(spinUntil([&] { return support->tabs()->currentIndex() == 1; }));
            tabTo(support->messageField());
            ASSERT_FALSE(HasFatalFailure());
            QTest::keyClicks(support->messageField(), QStringLiteral("Hello"));
            press(Qt::Key_Tab);
            EXPECT_NE(focus(), support->messageField());
            EXPECT_EQ(support->messageField()->toPlainText(), QStringLiteral("Hello"));
            expectFocusShown("past the message");
        }
        press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));
        EXPECT_EQ(focus(), menuButton());
        expectFocusShown("page left");
    }

    // The exit overlay, from the top bar's Exit.
    tabTo(m->exitButton(), true);
    ASSERT_FALSE(HasFatalFailure());
    press(Qt::Key_Return);
    ASSERT_TRUE(m->exitOverlay()->isVisible());
    expectTabStaysIn(m->exitOverlay());
    press(Qt::Key_Escape);
    EXPECT_FALSE(m->exitOverlay()->isVisible());
    EXPECT_EQ(focus(), m->exitButton());

    // Ctrl+Enter is the connect button from anywhere on the screen; Ctrl+Q
    // quits through the tray's Quit: the tunnel taken down, the loop left.
    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_NE(provider().vpnState(), VpnState::disconnected) << "Ctrl+Enter did not start a connect";
    QTimer::singleShot(0, [&] { press(Qt::Key_Q, Qt::ControlModifier); });
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    safety.start(30000);
    EXPECT_EQ(QApplication::exec(), 0) << "Ctrl+Q did not quit";
    EXPECT_TRUE(provider().vpnState() == VpnState::disconnected || provider().vpnState() == VpnState::error)
        << "the connect was stopped on the way out";
}

// Every control of the main screen that takes the focus looks different
// with the keyboard's focus on it, by a mark that stands out from what lies
// under it; a press of the mouse puts the mark away.
TEST_F(KeyboardJourney, EveryFocusableControlOfTheMainScreenShowsItsFocus) {
    signIn(kAlice, kAlicePassword);
    ASSERT_TRUE(spinUntil([&] { return !provider().servers().isEmpty(); }));
    VpnScreen* m = main();
    for (const VpnServer& s : provider().servers())
        if (s.region && !m->expandedRegions.value(*s.region)) m->_toggleRegionExpanded(*s.region);
    QApplication::setActiveWindow(window.get());
    spinUntil([] { return false; }, 100);
    // The focus is placed from the keyboard from here on.
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    const QList<QWidget*> controls = keyboard::tabStops(m);
    ASSERT_GT(controls.size(), 8);
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString() + " " + control->accessibleName().toStdString());
        m->scrollArea()->ensureWidgetVisible(control, 0, 40);
        QApplication::setActiveWindow(window.get());
        m->setFocus(Qt::OtherFocusReason);
        QCoreApplication::processEvents();
        const QRect area =
            QRect(control->mapTo(window.get(), QPoint(0, 0)), control->size()).adjusted(-3, -3, 3, 3) & window->rect();
        const QImage before = window->grab(area).toImage();
        control->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_EQ(QApplication::activeWindow(), window.get());
        const QImage after = window->grab(area).toImage();
        ASSERT_EQ(before.size(), after.size());
        int differing = 0;
        double strongest = 1;
        for (int y = 0; y < before.height(); ++y)
            for (int x = 0; x < before.width(); ++x)
                if (before.pixel(x, y) != after.pixel(x, y)) {
                    ++differing;
                    strongest = std::max(strongest, contrast(before.pixel(x, y), after.pixel(x, y)));
                }
        EXPECT_GT(differing, 20) << "the focus barely shows";
        EXPECT_GE(strongest, 3.0) << "the focus mark does not stand out";
    }
    // A click leaves no mark behind.
    controls.first()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(keyboard::focusMarkShown());
    QTest::mouseClick(m->connectionCard(), Qt::LeftButton);
    EXPECT_FALSE(keyboard::focusMarkShown());
}

// Each screen's controls, as a reader meets them: a role, a name in words,
// and the states a sighted user sees.
TEST_F(KeyboardJourney, EveryScreensControlsHaveARoleANameAndTheirStates) {
    auto expectReadable = [](QWidget* container, const char* where) {
        SCOPED_TRACE(where);
        const QList<QWidget*> controls = keyboard::tabStops(container);
        EXPECT_FALSE(controls.isEmpty());
        for (QWidget* w : controls) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(a, nullptr);
            const QString name = a->text(QAccessible::Name);
            SCOPED_TRACE(std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + " \"" +
                         name.toStdString() + "\"");
            EXPECT_NE(a->role(), QAccessible::NoRole);
            EXPECT_NE(a->role(), QAccessible::Client);
            EXPECT_TRUE(std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.isLetterOrNumber(); }))
                << "no name in words";
        }
    };

    auto* login = screen<NativeLoginScreen>();
    expectReadable(login, "sign-in");
    // The pictures inside the fields are named pictures, not nameless buttons.
    int pictures = 0;
    for (QLineEdit* field : login->findChildren<QLineEdit*>())
        for (QToolButton* inside : field->findChildren<QToolButton*>()) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(inside);
            EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
            if (inside->focusPolicy() == Qt::NoFocus) {
                EXPECT_EQ(a->role(), QAccessible::Graphic);
                ++pictures;
            }
        }
    EXPECT_GE(pictures, 2) << "the e-mail and password fields' icons";
    for (QPushButton* opener : {login->signupButton(), login->resetPasswordButton()}) {
        opener->click();
        ASSERT_TRUE(spinUntil([&] { return topPage() != nullptr; }));
        expectReadable(topPage(), opener == login->signupButton() ? "sign-up" : "password reset");
        escape();
        ASSERT_TRUE(spinUntil([&] { return onSignIn(); }));
    }
    signIn(kAlice, kAlicePassword);
    ASSERT_TRUE(spinUntil([&] { return !provider().servers().isEmpty(); }));
    VpnScreen* m = main();
    const VpnServer first = provider().servers().first();
    if (!m->expandedRegions.value(*first.region)) m->_toggleRegionExpanded(*first.region);
    expectReadable(m, "main screen");

    QWidget* header = m->serverCard()->findChild<QWidget*>(QStringLiteral("header:") + *first.region);
    ASSERT_NE(header, nullptr);
    QAccessibleInterface* h = QAccessible::queryAccessibleInterface(header);
    EXPECT_TRUE(h->state().expandable && h->state().expanded);
    EXPECT_EQ(h->childCount(), 0) << "the header is read once, by its name";
    EXPECT_EQ(h->text(QAccessible::Name), vpnscreen::_getDisplayName(*first.region));
    for (InfoCard* card : m->findChildren<InfoCard*>()) {
        if (!card->isVisible()) continue;
        int headings = 0;
        QAccessibleInterface* c = QAccessible::queryAccessibleInterface(card);
        for (int i = 0; i < c->childCount(); ++i)
            if (c->child(i)->role() == QAccessible::Heading) ++headings;
        EXPECT_EQ(headings, 1) << card->objectName().toStdString() << " has no heading";
        for (InfoRowWidget* row : card->rowWidgets())
            EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->childCount(), 0) << "a row is read twice";
    }
    const QString keep = QStringLiteral("keep:") + first.id;
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(m->findChild<QWidget*>(keep))
                    ->text(QAccessible::Name)
                    .endsWith(vpnscreen::_formatServerId(first)));

    m->_showOverloadedDialog(first);
    ASSERT_NE(m->currentDialog(), nullptr);
    expectReadable(m->currentDialog(), "busy-server dialog");
    m->currentDialog()->reject();
    m->_showLanguagePicker();
    expectReadable(m->languageSheet(), "language sheet");
    for (QPushButton* entry : m->languageSheet()->findChildren<QPushButton*>()) {
        const bool current = entry->objectName() == QStringLiteral("lang:") + provider().languageCode();
        EXPECT_EQ(QAccessible::queryAccessibleInterface(entry)->state().checked, current)
            << entry->objectName().toStdString();
    }
    m->_closeLanguagePicker();
    for (QWidget* overlay : {m->logoutOverlay(), m->exitOverlay()}) {
        overlay == m->logoutOverlay() ? m->_setShowLogoutDialog(true) : m->_setShowExitDialog(true);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(overlay)->role(), QAccessible::Dialog);
        expectReadable(overlay, overlay->objectName().toUtf8().constData());
        overlay == m->logoutOverlay() ? m->_setShowLogoutDialog(false) : m->_setShowExitDialog(false);
    }

    for (const QString& entry : {QStringLiteral("support"), QStringLiteral("extend"), QStringLiteral("settings")}) {
        menu(entry);
        ASSERT_TRUE(spinUntil([&] { return topPage() != nullptr; }));
        QWidget* page = topPage();
        if (auto* tabs = page->findChild<QTabWidget*>()) {
            for (int i = 0; i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                spinUntil([] { return false; }, 200);
                expectReadable(page, (entry + QString::number(i)).toUtf8().constData());
            }
        } else {
            spinUntil([] { return false; }, 200);
            expectReadable(page, entry.toUtf8().constData());
        }
        escape();
        ASSERT_TRUE(spinUntil([&] { return onMainScreen(); }));
    }
}
