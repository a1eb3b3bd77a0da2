// The main screen as drawn: positions read from the painted picture of the
// real screen and from the widgets' geometry in the 400 × 700 window.

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/components/status_circle.h"
#include "app/services/block_texts.h"
#include "tests/ui/main_fixture.h"

namespace {

bool close(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// The bounding box of the pixels of `colour` inside `area`.
QRect paintedBox(const QImage& image, const QRect& area, QRgb colour, int tolerance = 2) {
    QRect box;
    const QRect a = area.intersected(image.rect());
    for (int y = a.top(); y <= a.bottom(); ++y)
        for (int x = a.left(); x <= a.right(); ++x)
            if (close(image.pixel(x, y), colour, tolerance)) box |= QRect(x, y, 1, 1);
    return box;
}

// The outline of the ring of `colour`: scanned down and up along x = 200,
// then across along the middle row (the label inside and the traffic figures
// beside it are drawn in similar greys).
QRect ringOutline(const QImage& image, int from, int to, QRgb colour) {
    auto hit = [&](int x, int y) { return close(image.pixel(x, y), colour, 8); };
    int top = from, bottom = to;
    while (top < to && !hit(200, top)) ++top;
    while (bottom > top && !hit(200, bottom)) --bottom;
    const int middle = (top + bottom) / 2;
    int left = 0, right = image.width() - 1;
    while (left < 200 && !hit(left, middle)) ++left;
    while (right > 200 && !hit(right, middle)) --right;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

class MainLayoutTest : public MainScreenTest {
protected:
    QImage shot() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        return screen->grab().toImage();
    }
    // A widget's rectangle in the screen's coordinates.
    QRect onScreen(QWidget* w, const QRect& r) const { return QRect(w->mapTo(screen, r.topLeft()), r.size()); }
    QRect onScreen(QWidget* w) const { return onScreen(w, w->rect()); }
};

TEST_F(MainLayoutTest, DiscButtonAndTrafficFiguresSitAtTheirGaps) {
    signIn();
    makeScreen();
    const QImage image = shot();
    const int bar = onScreen(find(QStringLiteral("topBar"))).bottom() + 1;

    // The ring (grey while disconnected) drawn on the disc's outline, centred.
    const QRect disc = ringOutline(image, bar, bar + 240, 0xFF78909C);
    EXPECT_NEAR(disc.top() - bar, 32, 1) << "top bar to disc";
    EXPECT_NEAR(disc.width(), 180, 1);
    EXPECT_NEAR(disc.height(), 180, 1);
    EXPECT_NEAR(disc.center().x(), 200, 1) << "centred in the window";

    // The button's box in its colour: 280 × 44, 60 from each side, 8 under the disc.
    const QRect below(0, disc.bottom() + 1, 400, 80);
    const QRect box = paintedBox(image, below, 0xFF0288D1);
    EXPECT_EQ(box.size(), QSize(280, 44));
    EXPECT_EQ(box.left(), 60);
    EXPECT_NEAR(box.top() - (disc.bottom() + 1), 8, 1) << "disc to button";
    EXPECT_EQ(onScreen(screen->connectButton(), screen->connectButton()->boxRect()), box);

    // The traffic figures 24 from the right edge, 40 above the disc's bottom.
    const QRect down = onScreen(screen->trafficDown());
    EXPECT_EQ(down.right() + 1, 400 - 24);
    EXPECT_EQ(down.top(), disc.bottom() + 1 - 40);
    // A wider figure keeps that edge; the line's box is just its text, so
    // that it reaches over the halo no further than the text does.
    provider->_f.stats = VpnStats{scheduler.wallNow() - 65s, 1536ull << 20, 0};
    provider->notifyListeners();
    QCoreApplication::processEvents();
    const QRect wide = onScreen(screen->trafficDown());
    EXPECT_EQ(wide.right(), down.right());
    EXPECT_EQ(wide.top(), down.top());
    EXPECT_EQ(wide.width(), screen->trafficDown()->sizeHint().width());
    EXPECT_GT(wide.width(), down.width()) << screen->trafficDown()->text().toStdString();

    // A press shrinks the box about its centre; it never grows.
    QTest::mousePress(screen->connectButton(), Qt::LeftButton, {},
                      box.center() - onScreen(screen->connectButton()).topLeft());
    scheduler.advance(100ms);
    const QRect pressed = paintedBox(shot(), below, 0xFF0288D1);
    EXPECT_TRUE(box.contains(pressed)) << pressed.width() << "x" << pressed.height();
    EXPECT_NEAR(pressed.width(), 280 * 0.94, 2);
    EXPECT_NEAR(pressed.center().y(), box.center().y(), 1);
    QTest::mouseRelease(screen->connectButton(), Qt::LeftButton, {},
                        box.center() - onScreen(screen->connectButton()).topLeft());
}

TEST_F(MainLayoutTest, OnlyTheButtonsBoxTakesThePress) {
    signIn();
    makeScreen();
    _PressableButton* b = screen->connectButton();
    // Just below the box lies its shadow, over the page: a press there does nothing.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(b->width() / 2, b->boxRect().bottom() + 4));
    settle();
    EXPECT_EQ(provider->vpnState(), VpnState::disconnected);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->boxRect().center());
    settle();
    EXPECT_EQ(provider->vpnState(), VpnState::connecting);
}

TEST_F(MainLayoutTest, PageIsAsWideAsTheWindowAndTheTopBarScrollsWithIt) {
    signIn(activeUser(), {server("kr-seoul-2", "Korea", 1000), server("kr-seoul-10", "Korea", 601),
                          server("node_with_a_rather_long_identifier_1", "Japan")});
    makeScreen();
    find<QPushButton>(QStringLiteral("header:Korea"))->click();
    find<QPushButton>(QStringLiteral("header:Japan"))->click();
    settle();
    QScrollBar* bar = screen->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the page is taller than the window";

    // The scroll bar lies over the page: nothing is narrower than the window.
    EXPECT_EQ(screen->scrollArea()->viewport()->width(), 400);
    EXPECT_EQ(screen->scrollArea()->widget()->width(), 400);
    for (QWidget* card : {static_cast<QWidget*>(screen->serverCard()), static_cast<QWidget*>(screen->connectionCard()),
                          static_cast<QWidget*>(screen->myInfoCard())}) {
        SCOPED_TRACE(card->objectName().toStdString());
        const QRect r = onScreen(card);
        EXPECT_EQ(r.left(), 16);
        EXPECT_EQ(400 - (r.right() + 1), 16);
    }
    const QRect box = onScreen(screen->connectButton(), screen->connectButton()->boxRect());
    EXPECT_EQ(box.left(), 400 - (box.right() + 1)) << "centred";

    // The bar is drawn dark on the dark page.
    auto* overlay = screen->scrollArea()->findChild<QScrollBar*>(QStringLiteral("overlayScrollBar"));
    ASSERT_NE(overlay, nullptr);
    ASSERT_TRUE(overlay->isVisible());
    const QImage image = shot();
    const QRect strip = onScreen(overlay);
    int brightest = 0;
    for (int y = strip.top(); y <= strip.bottom(); ++y)
        for (int x = strip.left(); x <= strip.right(); ++x)
            brightest = std::max(brightest, QColor(image.pixel(x, y)).lightness());
    EXPECT_LT(brightest, 140);

    // Scrolling takes the top bar away with the page; the window never scrolls sideways.
    const QRect barBefore = onScreen(screen->topBar());
    EXPECT_EQ(barBefore.top(), 0);
    bar->setValue(120);
    settle();
    EXPECT_EQ(onScreen(screen->topBar()).top(), -120);
    EXPECT_EQ(screen->scrollArea()->horizontalScrollBar()->maximum(), 0);
}

TEST_F(MainLayoutTest, APressNeverMovesThePage) {
    signIn();
    makeScreen();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QScrollBar* vertical = screen->scrollArea()->verticalScrollBar();
    vertical->setValue(40);
    settle();

    // From the keyboard: the button goes busy (disabled) under the focus.
    _PressableButton* b = screen->connectButton();
    b->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(b->hasFocus());
    QTest::keyClick(b, Qt::Key_Space);
    settle();
    ASSERT_EQ(provider->vpnState(), VpnState::connecting);
    EXPECT_EQ(vertical->value(), 40);
    EXPECT_EQ(screen->scrollArea()->horizontalScrollBar()->value(), 0);

    // With the pointer: Disconnect, busy again while disconnecting.
    setState(VpnState::connected);
    vpn->_state = VpnState::connected;
    QTest::mouseClick(b, Qt::LeftButton, {}, b->boxRect().center());
    settle();
    EXPECT_EQ(vertical->value(), 40);
    EXPECT_EQ(screen->scrollArea()->horizontalScrollBar()->value(), 0);
}

TEST_F(MainLayoutTest, MyInfoBringsTheWholeCardIntoViewNearTheBottom) {
    signIn(activeUser(), {server("kr-1", "Korea"), server("jp-1", "Japan")});
    makeScreen();
    screen->_onMenuSelected(QStringLiteral("my_info"));
    settle();
    scheduler.advance(600ms);
    settle();
    QWidget* viewport = screen->scrollArea()->viewport();
    const QRect card(screen->myInfoCard()->mapTo(viewport, QPoint(0, 0)), screen->myInfoCard()->size());
    EXPECT_GE(card.top(), 0);
    EXPECT_LE(card.bottom(), viewport->height());
    EXPECT_GE(card.bottom(), viewport->height() * 3 / 4) << "near the bottom";
}

TEST_F(MainLayoutTest, FailureReasonStaysUnderTheButtonUntilTheNextPress) {
    signIn(activeUser(), {});
    makeScreen();
    ElidedLabel* line = screen->failureLine();
    EXPECT_EQ(line->text(), QString());
    const int cardsTop = onScreen(screen->serverCard()).top();

    // The state holder refuses the connect and says why.
    screen->connectButton()->click();
    settle();
    ASSERT_EQ(provider->errorMessage(), QStringLiteral("VPN server list is empty."));
    EXPECT_EQ(line->text(), QStringLiteral("VPN server list is empty."));
    EXPECT_TRUE(line->isVisible());
    const QRect box = onScreen(screen->connectButton(), screen->connectButton()->boxRect());
    const QRect shown = onScreen(line);
    EXPECT_GT(shown.top(), box.bottom());
    EXPECT_LE(shown.bottom(), cardsTop);
    EXPECT_LT(shown.height(), 2 * line->fontMetrics().lineSpacing()) << "one line";
    EXPECT_EQ(onScreen(screen->serverCard()).top(), cardsTop) << "the page does not move";

    // Other changes leave it; a press that fails the same way shows it again.
    (void)provider->changeLanguage(QStringLiteral("ko"));
    signIn(activeUser(), {server("kr-1", "Korea")});
    settle();
    EXPECT_EQ(line->text(), QStringLiteral("VPN server list is empty."));
    screen->connectButton()->click();
    settle();
    EXPECT_EQ(line->text(), QString()) << "the next press puts it away";

    // The reasons of a connect or a recovery that ended without a tunnel
    // fit the line whole, in each of the screen's languages.
    for (const QString& lang :
         {QStringLiteral("en"), QStringLiteral("ko"), QStringLiteral("ja"), QStringLiteral("zh")}) {
        for (QString (*reason)(const QString&) : {blocktexts::serverDidNotAnswer, blocktexts::serverPassedNoTraffic,
                                                  blocktexts::tunnelNotStarted, blocktexts::connectionLost}) {
            const QString text = reason(lang);
            // A connect's reason may be followed by the end of the block.
            const bool ofConnect = reason != blocktexts::connectionLost;
            for (const QString& shown :
                 {text, ofConnect ? text + QLatin1Char(' ') + blocktexts::noLongerBlocked(lang) : text}) {
                provider->_f.errorMessage = shown;
                setState(VpnState::disconnected);
                EXPECT_EQ(line->shownText(), shown) << "cut: " << shown.toStdString();
            }
        }
    }

    // A reason worded by the engine, as it comes, cut to one line when long.
    provider->_f.errorMessage = QStringLiteral("Connect failed. Please try again manually.");
    setState(VpnState::error);
    EXPECT_EQ(line->text(), QStringLiteral("Connect failed. Please try again manually."));
    provider->_f.errorMessage = QString(300, QLatin1Char('x'));
    setState(VpnState::disconnected);
    EXPECT_TRUE(line->shownText().endsWith(QStringLiteral("…")));
    EXPECT_EQ(line->toolTip(), QString(300, QLatin1Char('x')));

    // Without a connect failure, a sign-in whose credentials the store refused says so there.
    provider->_f.errorMessage.reset();
    secure.refusesWrites = true;
    auto save = provider->setSaveCredentials(QStringLiteral("u@koru.test"), QStringLiteral("pw-1"));
    settle();
    EXPECT_EQ(line->text(), QStringLiteral("Your login details could not be saved on this computer."));
    screen->connectButton()->click();
    settle();
    EXPECT_NE(line->text(), QStringLiteral("Your login details could not be saved on this computer."));
}

TEST_F(MainLayoutTest, OverlayCardsLanguageChecksAndTheirLook) {
    signIn();
    makeScreen();
    // Both overlay cards end 20 under their buttons.
    for (bool exit : {true, false}) {
        SCOPED_TRACE(exit ? "exit" : "sign out");
        exit ? screen->_setShowExitDialog(true) : screen->_setShowLogoutDialog(true);
        settle();
        QWidget* overlay = exit ? screen->exitOverlay() : screen->logoutOverlay();
        QWidget* card = overlay->findChild<QWidget*>(QStringLiteral("overlayCard"));
        ASSERT_NE(card, nullptr);
        const QRect button = onScreen(card->findChildren<QPushButton*>().last());
        EXPECT_EQ(onScreen(card).bottom() - button.bottom(), 20);
        exit ? screen->_setShowExitDialog(false) : screen->_setShowLogoutDialog(false);
    }

    // The current language carries its check mark at the right of the entry.
    screen->_showLanguagePicker();
    settle();
    auto* en = screen->languageSheet()->findChild<QPushButton*>(QStringLiteral("lang:en"));
    auto* ko = screen->languageSheet()->findChild<QPushButton*>(QStringLiteral("lang:ko"));
    ASSERT_TRUE(en && ko);
    EXPECT_EQ(en->text(), QStringLiteral("English")) << "the mark is not part of the name";
    auto* mark = en->findChild<QLabel*>(QStringLiteral("check"));
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isVisible());
    EXPECT_GE(mark->geometry().left(), en->width() * 3 / 4);
    EXPECT_FALSE(ko->findChild<QLabel*>(QStringLiteral("check"))->isVisible());
    // Every row has the same height, whatever its script.
    for (const SupportedLanguage& l : supportedLanguages) {
        auto* row = screen->languageSheet()->findChild<QPushButton*>(QStringLiteral("lang:") + l.code);
        ASSERT_NE(row, nullptr) << l.code.toStdString();
        EXPECT_EQ(row->height(), VpnScreen::kLanguageRowHeight) << l.code.toStdString();
    }
    QScrollBar* listBar = screen->languageSheet()->findChild<QScrollArea*>()->verticalScrollBar();
    EXPECT_TRUE(listBar->styleSheet().contains(QStringLiteral("QScrollBar::handle"))) << "dark, not the bright default";
}

TEST_F(MainLayoutTest, ScreenshotsOfEveryState) {
    signIn();
    makeScreen();
    for (VpnState s : {VpnState::disconnected, VpnState::authPending, VpnState::connecting, VpnState::verifying,
                       VpnState::connected, VpnState::disconnecting, VpnState::error}) {
        if (s == VpnState::error)
            provider->_f.errorMessage = QStringLiteral("Connect failed. Please try again manually.");
        setState(s);
        scheduler.advance(1s);  // the halo's pulse away from its rest size
        screenshot(QStringLiteral("state_") + toString(s).section(QLatin1Char('.'), -1));
    }
    EXPECT_EQ(screen->failureLine()->text(), QStringLiteral("Connect failed. Please try again manually."));
}
