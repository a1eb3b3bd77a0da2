// The main screen as drawn: positions read from the painted picture of the
// real screen and from the widgets' geometry in the 400 × 700 window.

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "app/components/status_circle.h"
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
