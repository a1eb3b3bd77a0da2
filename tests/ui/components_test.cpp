#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <memory>

#include "app/components/circular_progress.h"
#include "app/components/clamped_label.h"
#include "app/components/flag_images.h"
#include "app/components/info_card.h"
#include "app/components/koru_vpn_logo.h"
#include "async/virtual_scheduler.h"
#include "tests/support/test_paths.h"
#include "tests/ui/components_fixture.h"

using namespace std::chrono_literals;

namespace {

// Opaque, so fromRgba gives full alpha. The node test allows 12 levels per channel around it, and
// the progress test passes it to the widget as its colour.
constexpr QRgb kAccent = 0xFF4FC3F7;

// ---- logo ------------------------------------------------------------------

TEST(LogoPainter, OuterNodesRideTheOrbitWithThePhase) {
    // On the 200 grid the first outer node sits at angle 2πt on the 80 ring.
    struct Case {
        double t;
        QPoint node;
    };
    // Image y grows downward, so the angle turns clockwise on screen: at t = 0.25 it is π/2, and
    // (100 + 80 · 0, 100 + 80 · 1) gives (100, 180).
    const Case cases[] = {{0.0, {180, 100}}, {0.25, {100, 180}}, {0.5, {20, 100}}, {0.75, {100, 20}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        QImage image(200, 200, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter p(&image);
        LogoPainter(c.t).paint(p, 200);
        // The painter is ended before any pixel is read, so the checks see the finished picture.
        p.end();
        EXPECT_TRUE(near(image.pixelColor(c.node), QColor::fromRgba(kAccent)))
            << image.pixelColor(c.node).name().toStdString();
        // Halfway between two nodes there is only the ring and glow, never a node's core.
        const double between = 2 * M_PI * c.t + M_PI / 6;
        // At t = 0 the angle is 30 degrees: 100 + 69.28 and 100 + 40 round to (169, 140).
        const QPoint gap(qRound(100 + 80 * std::cos(between)), qRound(100 + 80 * std::sin(between)));
        EXPECT_LT(image.pixelColor(gap).alphaF(), 0.85f);
    }
}

TEST(LogoPainter, PaintsAtEverySizeAndInstantWithoutLeavingItsSquare) {
    for (double w : {24.0, 100.0, 136.8, 200.0, 512.0}) {
        for (double t : {0.0, 0.13, 0.5, 0.99}) {
            // Leaves 20 pixels around the logo on each side, matching the translation below. A
            // corner of the logo's own square is already about 0.707 w from its centre, so pixel
            // (0, 0) lies beyond the 0.6 w glow at every size tried.
            const int side = static_cast<int>(std::ceil(w)) + 40;
            QImage image(side, side, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.translate(20, 20);
            LogoPainter(t).paint(p, w);
            p.end();
            // The glass sits in the middle and is filled with liquid (too few
            // pixels to tell at icon size).
            if (w >= 100) {
                // The probe sits a twentieth of the width below the centre: for w = 100 the image
                // is 140 wide and the pixel read is (70, 75).
                EXPECT_GT(image.pixelColor(side / 2, side / 2 + int(w / 20)).lightness(), 180) << w << " " << t;
            }
            // Outside the glow circle (radius 0.6 w) nothing is painted.
            EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        }
    }
}

// Channel difference of two pixels.
int channelDifference(const QColor& a, const QColor& b) {
    // The largest of the three differences, not their sum: (10, 20, 30) against (12, 15, 30) gives
    // 5. Alpha is left out, so callers should compare opaque pictures.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// The mean of the 3 × 3 pixels around (x, y): what is seen of a detail of a
// pixel or two, whatever fraction of a pixel it was placed at.
QColor seen(const QImage& image, int x, int y) {
    // Reads one pixel beyond (x, y) in every direction, so callers must stay at least one pixel
    // inside the image's edge.
    int r = 0, g = 0, b = 0;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QColor c = image.pixelColor(x + dx, y + dy);
            r += c.red();
            g += c.green();
            b += c.blue();
        }
    }
    // Whole-number division drops the fraction, so a mean is up to one level low; both pictures
    // are treated alike.
    return QColor(r / 9, g / 9, b / 9);
}

TEST(LogoPainter, CachedLayersLookLikeFreshPainting) {
    // The cached pictures stand a node within an eighth of a device pixel of
    // its place, and the glass at a phase within half a hundredth of the
    // cycle: pixel by pixel the two differ at the edges of the smallest dots,
    // as seen by a few levels (a node a whole pixel off differs by several
    // times that). One cache serves every instant, between the glass's
    // phases and across the end of the cycle too.
    for (const double dpr : {1.0, 2.0}) {
        // One cache serves all five instants at this pixel ratio, so a later instant may be drawn
        // from what an earlier one left behind. That reuse is part of what is compared.
        LogoLayerCache cache;
        // 0.3049 is almost half a hundredth past 0.30, near the largest error the glass may have.
        // 0.996 is closer to the end of the cycle than to 0.99, so it tries the step from the end
        // back to the start.
        for (double t : {0.0, 0.3, 0.3049, 0.77, 0.996}) {
            SCOPED_TRACE(testing::Message() << "dpr " << dpr << " t " << t);
            // The side in device pixels: 137 at ratio 1 and 274 at ratio 2, just enough for a logo
            // 136.8 wide in logical units.
            const int side = static_cast<int>(std::ceil(137 * dpr));
            QImage direct(side, side, QImage::Format_ARGB32_Premultiplied);
            QImage cached(side, side, QImage::Format_ARGB32_Premultiplied);
            for (QImage* image : {&direct, &cached}) {
                // The ratio must be set before a painter is opened on the image, since the painter
                // takes its scale from it. The opaque fill lets the colours be compared without
                // regard to alpha.
                image->setDevicePixelRatio(dpr);
                image->fill(QColor::fromRgba(0xFF16213E));
            }
            {
                // Each painter lives in its own block, so it has finished before the pictures are
                // compared.
                QPainter p(&direct);
                LogoPainter(t).paint(p, 136.8);
            }
            {
                QPainter p(&cached);
                LogoPainter(t).paint(p, 136.8, &cache);
            }
            int worstSeen = 0;
            double total = 0;
            // The outermost pixels are skipped because seen() needs a neighbour on every side.
            // That leaves (side - 2) squared pixels, 135 × 135 at ratio 1, which is what the total
            // is divided by below.
            for (int y = 1; y < side - 1; ++y) {
                for (int x = 1; x < side - 1; ++x) {
                    total += channelDifference(direct.pixelColor(x, y), cached.pixelColor(x, y));
                    worstSeen = std::max(worstSeen, channelDifference(seen(direct, x, y), seen(cached, x, y)));
                }
            }
            EXPECT_LE(worstSeen, 12);
            EXPECT_LE(total / (side - 2) / (side - 2), 1.0);
        }
    }
}

TEST(LogoLayerCache, TheGlassIsMadeForWhereTheCentreFallsWithinItsPixel) {
    LogoLayerCache cache;
    // Copies of a QImage share their cache key until one is changed, so an equal key later shows
    // that the same picture was handed back and not drawn again.
    const qint64 first = cache.glass(136.8, 1, 10, QPointF(0.4, 0.4)).cacheKey();
    EXPECT_EQ(cache.glass(136.8, 1, 10, QPointF(0.4 + 1e-9, 0.4)).cacheKey(), first) << "kept";
    // Held by value, so the next call to the cache can't change the picture it is compared with.
    const QImage elsewhere = cache.glass(136.8, 1, 10, QPointF(0.9, 0.4));
    EXPECT_NE(elsewhere.cacheKey(), first) << "made anew";
    // Unlike the key checks, this compares the pixels themselves: the two positions must give
    // visibly different pictures, not just separate ones.
    EXPECT_NE(cache.glass(136.8, 1, 10, QPointF(0.4, 0.4)), elsewhere) << "drawn half a pixel apart";
}

TEST_F(ComponentsTest, LogoRunsItsCycleOnlyWhileOnScreenAtTheSpeedsRate) {
    // Adding it to the layout makes the window its parent, so the window deletes it. The fixture
    // declares the scheduler before the window, and so the scheduler outlives the logo that uses
    // it.
    auto* logo = new KoruVpnLogo(scheduler, 100, LogoSpeed::normal);
    layout->addWidget(logo);
    EXPECT_FALSE(logo->isAnimating());
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "nothing may tick before the logo is shown";

    showWindow();
    ASSERT_TRUE(logo->isAnimating());
    scheduler.advance(2s);  // a quarter of the 8 s cycle
    EXPECT_NEAR(logo->t(), 0.25, 1e-6);

    window->hide();
    EXPECT_FALSE(logo->isAnimating());
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "a hidden window must cost nothing";
    // 30 s would be 3.75 cycles at the normal speed, so a logo that kept running would stand at 0
    // here and not pass by landing on the same phase.
    scheduler.advance(30s);
    EXPECT_NEAR(logo->t(), 0.25, 1e-6) << "the cycle pauses while hidden";

    window->show();
    // One second of the 8 s cycle adds 0.125 to the 0.25 kept from before hiding.
    scheduler.advance(1s);
    EXPECT_NEAR(logo->t(), 0.375, 1e-6);

    // A new speed goes on from where the cycle is, at the new rate.
    logo->setSpeed(LogoSpeed::fast);
    // One second of the 4 s cycle adds 0.25 to 0.375.
    scheduler.advance(1s);
    EXPECT_NEAR(logo->t(), 0.625, 1e-6);
    logo->setSpeed(LogoSpeed::slow);
    // Five seconds of the 20 s cycle add 0.25 to 0.625; the next five reach 1.125, which wraps to
    // 0.125.
    scheduler.advance(5s);
    EXPECT_NEAR(logo->t(), 0.875, 1e-6);
    scheduler.advance(5s);
    EXPECT_NEAR(logo->t(), 0.125, 1e-6) << "the cycle repeats from 0";

    // Minimised counts as off screen too.
    window->setWindowState(Qt::WindowMinimized);
    EXPECT_FALSE(logo->isAnimating());
    window->setWindowState(Qt::WindowNoState);
    EXPECT_TRUE(logo->isAnimating());
}

TEST_F(ComponentsTest, LogoPaintsThirtyFramesASecondAtEverySpeedAndNoneHidden) {
    auto* logo = new KoruVpnLogo(scheduler, 100, LogoSpeed::fast);
    layout->addWidget(logo);
    int frames = 0;
    QObject::connect(logo, &KoruVpnLogo::frameAdvanced, [&] { ++frames; });
    showWindow();
    for (const LogoSpeed speed : {LogoSpeed::fast, LogoSpeed::normal, LogoSpeed::slow, LogoSpeed::fast}) {
        logo->setSpeed(speed);
        frames = 0;
        scheduler.advance(1s);
        EXPECT_GE(frames, 30) << static_cast<int>(speed);
        EXPECT_LE(frames, 31) << static_cast<int>(speed);
    }
    window->hide();
    frames = 0;
    scheduler.advance(1s);
    EXPECT_EQ(frames, 0);
}

// The phases expected in the on-screen test rest on these lengths, so changing one means working
// those sums out again.
TEST(LogoSpeed, CycleLengths) {
    EXPECT_EQ(_speedDuration(LogoSpeed::slow), 20s);
    EXPECT_EQ(_speedDuration(LogoSpeed::normal), 8s);
    EXPECT_EQ(_speedDuration(LogoSpeed::fast), 4s);
}

// ---- cards -----------------------------------------------------------------

TEST_F(ComponentsTest, CardRowsFollowTheListReuseTheirWidgetsAndCutOnlyTheValue) {
    const QString longValue = QStringLiteral("a-very-long-server-name-that-cannot-fit-in-one-row.example.net");
    InfoCard* card = InfoCard::fromRows({{QStringLiteral("Status"), QStringLiteral("Connected")},
                                         {QStringLiteral("Connect Server"), longValue},
                                         {QStringLiteral("Version"), QStringLiteral("1.0.0+1")}},
                                        QStringLiteral("Connection"));
    layout->addWidget(card);
    showWindow();

    ASSERT_EQ(card->rows().size(), 3);
    EXPECT_EQ(card->rows()[1], (InfoRow{QStringLiteral("Connect Server"), longValue}));
    // Kept to compare with after the rebuild. Only its first entry is used then, since the rebuild
    // drops the widget of the third row.
    const QList<InfoRowWidget*> widgets = card->rowWidgets();

    InfoRowWidget* longRow = widgets[1];
    // U+2026 is the ellipsis, which marks the value as cut.
    EXPECT_TRUE(longRow->valueWidget()->shownText().endsWith(QChar(0x2026)));
    EXPECT_NE(longRow->valueWidget()->shownText(), longValue);
    EXPECT_GE(longRow->labelWidget()->width(), longRow->labelWidget()->sizeHint().width()) << "the label is never cut";
    EXPECT_EQ(widgets[0]->valueWidget()->shownText(), QStringLiteral("Connected"));

    // A rebuild with fewer rows keeps the leading widgets and drops the rest.
    card->setRows({{QStringLiteral("Status"), QStringLiteral("Disconnected")},
                   {QStringLiteral("Connect Server"), QStringLiteral("N/A")}});
    ASSERT_EQ(card->rowWidgets().size(), 2);
    // Compares pointers: the row must be the very same widget, with new content.
    EXPECT_EQ(card->rowWidgets()[0], widgets[0]);
    EXPECT_EQ(card->rows()[0].value, QStringLiteral("Disconnected"));

    // Screen readers get the card's title and each row's full text.
    QAccessibleInterface* a = accessible(card);
    EXPECT_EQ(a->role(), QAccessible::Grouping);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Connection"));
    card->setRows({{QStringLiteral("Connect Server"), longValue}});
    // This value is too long to show in full, yet its accessible name must be the whole string and
    // not the cut one.
    EXPECT_EQ(accessible(card->rowWidgets()[0]->valueWidget())->text(QAccessible::Name), longValue);
    EXPECT_EQ(accessible(card->rowWidgets()[0]->labelWidget())->text(QAccessible::Name),
              QStringLiteral("Connect Server"));

    card->setRows({{QStringLiteral("Status"), QStringLiteral("Connected")},
                   {QStringLiteral("Connect Server"), longValue},
                   {QStringLiteral("Protocol"), QStringLiteral("KORUvpn_u4d")}});
    // Layout changes are posted as events, so they are delivered here before the widths are read.
    QCoreApplication::sendPostedEvents();
    EXPECT_GE(card->rowWidgets()[0]->labelWidget()->width(), card->rowWidgets()[0]->labelWidget()->sizeHint().width())
        << "a reused row makes room for its new label";
    saveArtifact(card->grab().toImage(), QStringLiteral("info_card.png"));
}

TEST_F(ComponentsTest, ClampedLabelCutsTheLastLineWithAnEllipsis) {
    const QString longText = QStringLiteral(
        "All servers · Up to 5 devices · Fast support · No logs kept · "
        "Monthly recurring billing with a note that goes on and on");
    auto* label = new ClampedLabel(longText, 2);
    auto* shortLabel = new ClampedLabel(QStringLiteral("Best value"), 2);
    label->setFixedWidth(220);
    layout->addWidget(label);
    layout->addWidget(shortLabel);
    showWindow();
    // Heights are expected in line spacings and not in pixels, so the test doesn't depend on the
    // font installed.
    const int line = label->fontMetrics().lineSpacing();
    EXPECT_EQ(label->heightForWidth(220), 2 * line);
    EXPECT_TRUE(label->shownText().endsWith(QStringLiteral("…"))) << label->shownText().toStdString();
    // The ellipsis and any space before it are removed, and only the first 20 characters are
    // compared, so the exact place of the cut is left open.
    EXPECT_TRUE(longText.startsWith(label->shownText().chopped(1).trimmed().left(20)));
    EXPECT_EQ(label->text(), longText) << "the whole text is kept";
    EXPECT_EQ(label->toolTip(), longText);
    EXPECT_EQ(shortLabel->shownText(), QStringLiteral("Best value"));
    // Two lines is a limit, not a fixed height: a text that fits on one line asks for one.
    EXPECT_EQ(shortLabel->heightForWidth(220), line);
    EXPECT_TRUE(shortLabel->toolTip().isEmpty());
}

TEST_F(ComponentsTest, ProgressSpinsOnlyOnScreenAndSaysItIsBusy) {
    auto* progress = new CircularProgress(scheduler, 28, 2.5, QColor::fromRgba(kAccent));
    layout->addWidget(progress);
    EXPECT_FALSE(progress->isAnimating());
    showWindow();
    EXPECT_TRUE(progress->isAnimating());
    // Ten uneven steps cover 1.37 s of virtual time, with the widget painted after each.
    for (int i = 0; i < 10; ++i) {
        scheduler.advance(137ms);
        (void)progress->grab();  // paints every phase of the cycle
    }
    QAccessibleInterface* a = accessible(progress);
    EXPECT_EQ(a->role(), QAccessible::ProgressBar);
    EXPECT_TRUE(a->state().busy);
    window->hide();
    EXPECT_FALSE(progress->isAnimating());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(ComponentsTest, LogoIsAnAccessibleGraphic) {
    auto* logo = new KoruVpnLogo(scheduler, 100, LogoSpeed::slow);
    // The window is never shown here: role and name must be there without it.
    layout->addWidget(logo);
    QAccessibleInterface* a = accessible(logo);
    EXPECT_EQ(a->role(), QAccessible::Graphic);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("KORUvpn"));
}

// ---- flags -----------------------------------------------------------------

TEST(FlagPictures, ByIsoCodeInAnyCaseAndNothingElse) {
    for (const char* code : {"KR", "jp", "Us", "gb"}) {
        EXPECT_FALSE(flagPicture(QString::fromLatin1(code)).isNull()) << code;
    }
    // A leading colon is how Qt marks a path inside the program's own resources.
    EXPECT_TRUE(flagPicturePath(QStringLiteral("kr")).startsWith(QLatin1Char(':'))) << "offered regions are bundled";
    // Empty, unknown, too short and too long codes, and pieces of paths, must all give a null
    // picture.
    for (const char* code : {"", "??", "zz", "k", "kor", "../kr", "k/"}) {
        EXPECT_TRUE(flagPicture(QString::fromLatin1(code)).isNull()) << code;
    }
}

}  // namespace

namespace {

// Rows of a flag of horizontal bands whose pixels are none of the bands'
// own colours: the blend at each boundary, and any blur around it.
int blendedRows(const QImage& flag, const std::vector<QRgb>& bands) {
    int blended = 0;
    for (int y = 0; y < flag.height(); ++y) {
        const QRgb c = flag.pixel(flag.width() / 2, y);
        const bool pure = std::any_of(bands.begin(), bands.end(), [&](QRgb b) {
            return std::abs(qRed(c) - qRed(b)) <= 8 && std::abs(qGreen(c) - qGreen(b)) <= 8 &&
                   std::abs(qBlue(c) - qBlue(b)) <= 8;
        });
        if (!pure) ++blended;
    }
    return blended;
}

}  // namespace

// A flag is drawn at the device's own pixels: at 1× and at 2× the German
// bands meet in at most one blended row each, where a 16 × 11 picture scaled
// up blurs two or three.
TEST(FlagPictures, SharpAtOneAndTwoTimes) {
    const std::vector<QRgb> bands{qRgb(0, 0, 0), qRgb(0xFF, 0, 0), qRgb(0xFF, 0xE6, 0)};
    for (const qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        const QPixmap flag = flagPicture(QStringLiteral("de"), QSize(22, 16), dpr);
        ASSERT_FALSE(flag.isNull());
        EXPECT_EQ(flag.size(), QSize(22, 16) * dpr);
        EXPECT_EQ(flag.devicePixelRatio(), dpr);
        EXPECT_LE(blendedRows(flag.toImage(), bands), 2);
    }
}
