// Renders the application's logo pictures from the logo painter, so the
// pictures and the live logo never drift apart. Each run writes them to the
// test artefacts; with KORU_REGENERATE_ASSETS=1 it also replaces the committed
// files under assets/images (then commit them).

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>

#include "app/components/koru_vpn_logo.h"
#include "tests/support/test_paths.h"

namespace {

struct AssetSpec {
    const char* file;
    int side;
    QRgb background;
};

// The splash shows its picture at 200 × 200: twice that keeps it sharp on
// high-density screens. The tray picture is scaled down by the tray.
const AssetSpec kAssets[] = {
    {"splash_logo.jpg", 400, 0xFF1A2338},
    {"logo.jpg", 256, 0xFF1A1A2E},
};

// An instant of the cycle where the liquid, the bubbles and the nodes all show.
constexpr double kPictureT = 0.1;

QImage renderLogoPicture(int side, QRgb background) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor::fromRgba(background));
    QPainter p(&image);
    // The glow reaches 0.6 of the emblem's side from its centre; a margin keeps it whole.
    const double emblem = side * 0.82;
    p.translate((side - emblem) / 2, (side - emblem) / 2);
    LogoPainter(kPictureT).paint(p, emblem);
    return image;
}

TEST(LogoAssets, RenderedFromThePainterAndCommittedAsSquareJpegs) {
    const bool regenerate = qEnvironmentVariable("KORU_REGENERATE_ASSETS") == QLatin1String("1");
    for (const AssetSpec& spec : kAssets) {
        SCOPED_TRACE(spec.file);
        const QImage picture = renderLogoPicture(spec.side, spec.background);
        // The emblem is there: the liquid in the glass is near white at the centre.
        const QColor centre = picture.pixelColor(spec.side / 2, spec.side / 2 + spec.side / 20);
        EXPECT_GT(centre.lightness(), 200);
        EXPECT_EQ(picture.pixelColor(0, 0), QColor::fromRgba(spec.background));

        ASSERT_TRUE(picture.save(QDir(testArtifactDir()).filePath(QString::fromLatin1(spec.file)), "JPG", 92));
        if (regenerate) {
            ASSERT_TRUE(picture.save(testSourcePath(QStringLiteral("assets/images/") + QString::fromLatin1(spec.file)),
                                     "JPG", 92));
        }
    }
    for (const AssetSpec& spec : kAssets) {
        SCOPED_TRACE(spec.file);
        // The committed picture is the one the application bundles.
        const QImage bundled(QStringLiteral(":/assets/images/") + QString::fromLatin1(spec.file));
        ASSERT_FALSE(bundled.isNull()) << "not in the application's resources";
        EXPECT_EQ(bundled.width(), bundled.height());
        EXPECT_EQ(bundled.width(), spec.side);
    }
}

}  // namespace
