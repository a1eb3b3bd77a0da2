/*
 * Checks the status circle and the logo inside it by their reported values, their geometry and
 * their rendered pixels. Time comes from a virtual scheduler that the tests advance by hand, so a
 * pulse value can be expected at an exact moment. The circle has to be in a shown window before it
 * pulses, which is why the tests add it to the layout and call showWindow() first. One test walks
 * a single circle through a table of states, one follows the pulse through state changes and
 * hiding, and one measures the logo's glow against the disc.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "app/components/koru_vpn_logo.h"
#include "app/components/status_circle.h"
#include "async/virtual_scheduler.h"
#include "tests/support/test_paths.h"
#include "tests/ui/components_fixture.h"

using namespace std::chrono_literals;

namespace {

// The image has the widget's size, so widget coordinates serve as pixel coordinates. A new QImage
// holds undefined memory; the transparent fill makes alpha 0 mean that nothing was painted there,
// which the halo check needs.
QImage renderTransparent(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    w.render(&image);
    return image;
}

// ---- status circle ---------------------------------------------------------

struct StateCase {
    VpnState state;
    const char* label;
    QRgb colour;
    LogoSpeed speed;
    // Names both the trace of a failing row and the picture saved for it, so it must differ from
    // row to row.
    const char* artefact;
};

// Colours are 0xAARRGGBB, with the alpha written out because QColor::fromRgba takes it over. The
// error row has an empty label, so there the ring's colour and the accessible name carry the
// meaning.
const StateCase kStates[] = {
    {VpnState::disconnected, "Disconnected", 0xFF78909C, LogoSpeed::slow, "disconnected"},
    {VpnState::authPending, "Authenticating", 0xFFFFA726, LogoSpeed::slow, "auth_pending"},
    {VpnState::connecting, "Connecting", 0xFFFFA726, LogoSpeed::normal, "connecting"},
    {VpnState::verifying, "Verifying", 0xFFFFA726, LogoSpeed::slow, "verifying"},
    {VpnState::connected, "Connected", 0xFF4CAF50, LogoSpeed::fast, "connected"},
    {VpnState::disconnecting, "Disconnecting", 0xFFFFA726, LogoSpeed::slow, "disconnecting"},
    {VpnState::error, "", 0xFFF44336, LogoSpeed::slow, "error"},
};

// The same circle goes through all rows, so each also shows that the look of the state before is
// gone: disconnecting comes right after connected and must have no halo.
TEST_F(ComponentsTest, StatusCircleShowsLabelColourAndHaloPerState) {
    auto* circle = new StatusCircle(scheduler, VpnState::disconnected, 180);
    layout->addWidget(circle);
    showWindow();
    const QPoint c = circle->rect().center();
    // Half of the 180 given to the circle. The probe at r - 2 = 88 px from the centre falls within
    // the ring, which spans about 87 to 90, and the one at r + 3 = 93 lies outside the disc.
    const int r = 90;

    for (const StateCase& s : kStates) {
        SCOPED_TRACE(s.artefact);
        circle->setState(s.state);
        scheduler.advance(1s);  // the pulse, when there is one, is past its rest value

        EXPECT_EQ(StatusCircle::_label(s.state), QString::fromUtf8(s.label));
        EXPECT_EQ(StatusCircle::_statusColor(s.state), QColor::fromRgba(s.colour));
        EXPECT_EQ(circle->logo()->speed(), s.speed);
        EXPECT_EQ(circle->isPulsing(), s.state == VpnState::connected);

        const QImage image = renderTransparent(*circle);
        saveArtifact(image, QStringLiteral("status_circle_%1.png").arg(QLatin1String(s.artefact)));
        // The ring, 3 px wide, just inside the disc's edge.
        EXPECT_TRUE(near(image.pixelColor(c.x() + r - 2, c.y()), QColor::fromRgba(s.colour)))
            << image.pixelColor(c.x() + r - 2, c.y()).name().toStdString();
        // The halo lies outside the disc and exists only while connected.
        const int haloAlpha = image.pixelColor(c.x() + r + 3, c.y()).alpha();
        if (s.state == VpnState::connected) {
            EXPECT_GT(haloAlpha, 0);
        } else {
            EXPECT_EQ(haloAlpha, 0);
        }

        // Assistive technology reads the visible label as the status, and
        // what the red ring means where no label is shown.
        QAccessibleInterface* a = accessible(circle);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::StatusBar);
        EXPECT_EQ(a->text(QAccessible::Name),
                  s.state == VpnState::error ? QStringLiteral("Connection error") : QString::fromUtf8(s.label));
    }
}

// The pulse takes 2 s from 1.0 up to 1.15 and 2 s back, so the steps below read it midway, at its
// peak and at rest after 4 s.
TEST_F(ComponentsTest, PulseRunsBackAndForthOnlyWhileConnectedAndShown) {
    auto* circle = new StatusCircle(scheduler, VpnState::connected, 180);
    layout->addWidget(circle);
    EXPECT_FALSE(circle->isPulsing()) << "not before it is shown";

    showWindow();
    ASSERT_TRUE(circle->isPulsing());
    EXPECT_DOUBLE_EQ(circle->pulse(), 1.0);
    scheduler.advance(1s);
    EXPECT_GT(circle->pulse(), 1.0);
    EXPECT_LT(circle->pulse(), 1.15);
    scheduler.advance(1s);
    EXPECT_NEAR(circle->pulse(), 1.15, 1e-9);
    scheduler.advance(2s);
    EXPECT_NEAR(circle->pulse(), 1.0, 1e-9);
    // Moves into the next rise, so that the return to 1.0 below is a real reset and not a pulse
    // that happened to be at rest.
    scheduler.advance(500ms);

    // Leaving connected stops the pulse and puts it back to rest.
    circle->setState(VpnState::disconnecting);
    EXPECT_FALSE(circle->isPulsing());
    EXPECT_DOUBLE_EQ(circle->pulse(), 1.0);
    // A tick still queued from the stopped pulse would move the value during these seconds.
    scheduler.advance(3s);
    EXPECT_DOUBLE_EQ(circle->pulse(), 1.0);

    circle->setState(VpnState::connected);
    EXPECT_TRUE(circle->isPulsing());
    // Two seconds from rest end at the peak; a pulse resumed from its old position, 0.5 s into the
    // rise, would already be on its way down.
    scheduler.advance(2s);
    EXPECT_NEAR(circle->pulse(), 1.15, 1e-9) << "a new connection starts the pulse from rest";

    window->hide();
    EXPECT_FALSE(circle->isPulsing());
    EXPECT_FALSE(circle->logo()->isAnimating());
    // Hiding must leave nothing queued for the circle or its logo, so an unseen window causes no
    // wake-ups.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    window->show();
    EXPECT_TRUE(circle->isPulsing());
}

TEST_F(ComponentsTest, LogoGlowIsWholeAndInsideTheDisc) {
    auto* circle = new StatusCircle(scheduler, VpnState::disconnected, 180);
    layout->addWidget(circle);
    showWindow();
    KoruVpnLogo* logo = circle->logo();
    // emblemRect() is in the logo's coordinates; shifting it by the logo's position makes it
    // comparable with the logo's geometry and the disc, which are in the circle's.
    const QRectF emblem = logo->emblemRect().translated(logo->pos());
    EXPECT_NEAR(emblem.width(), 180 * 0.76, 1e-9);
    // The glow's circle (radius 0.6 of the emblem's side) lies in the logo's
    // widget, so nothing cuts it, and inside the disc.
    const double glow = 0.6 * emblem.width();
    // With an emblem 136.8 wide the glow's radius is 82.08, so this box is 164.16 on a side.
    const QRectF glowBox(emblem.center() - QPointF(glow, glow), QSizeF(2 * glow, 2 * glow));
    EXPECT_TRUE(QRectF(logo->geometry()).contains(glowBox));
    const QPointF c = circle->discRect().center();
    // Of the 91 px allowed, the glow takes 82.08, so the emblem's centre may lie at most 8.92 px
    // from the disc's.
    EXPECT_LE(QLineF(c, emblem.center()).length() + glow, 91) << "its transparent rim at most touches the edge";

    // Just beyond the emblem's square the glow still tints the disc.
    const QImage image = renderTransparent(*circle);
    // 0.53 of the width is about 72.5 px from the emblem's centre: past its half side of 68.4, yet
    // within the glow's 82.08.
    const QPoint beyond = (emblem.center() + QPointF(0.53 * emblem.width(), 0)).toPoint();
    EXPECT_FALSE(near(image.pixelColor(beyond), QColor::fromRgba(0xFF16213E), 1))
        << image.pixelColor(beyond).name().toStdString();
}

}  // namespace
