/*
 * Builds a centred column of picture, title and spinner over a flat background colour. The
 * constructor does all the set-up: it creates the three child widgets, which this widget owns as
 * their parent, then styles and stacks them. After that paintEvent just fills the background and
 * the children draw themselves on top.
 */
#include "app/splash_screen.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/components/circular_progress.h"
#include "app/theme.h"

namespace {
constexpr int kLogoSide = 200;
const QString kSplashLogo = QStringLiteral(":/assets/images/splash_logo.jpg");
}  // namespace

SplashScreen::SplashScreen(async::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      _logo(new QLabel(this)),
      _title(new QLabel(QStringLiteral("KORUvpn"), this)),
      _progress(new CircularProgress(scheduler, 28, 2.5, QColor::fromRgba(theme::kAccent), this)) {
    // Tells Qt not to clear the widget before painting, so paintEvent must cover the whole exposed
    // area or stale pixels would show.
    setAttribute(Qt::WA_OpaquePaintEvent);

    // Scaled once, smoothly, for the screen's pixel density.
    const qreal dpr = devicePixelRatioF();
    QPixmap logo(kSplashLogo);
    if (!logo.isNull()) {
        // At a ratio of 2 this gives at most 400 by 400 device pixels; setting the ratio
        // afterwards makes the label draw them as 200 by 200.
        logo = logo.scaled(QSize(kLogoSide, kLogoSide) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        logo.setDevicePixelRatio(dpr);
        _logo->setPixmap(logo);
    }
    // Fixed even when the picture failed to load, so the title and spinner keep their places.
    _logo->setFixedSize(kLogoSide, kLogoSide);
    _logo->setAlignment(Qt::AlignCenter);
    _logo->setAccessibleName(QStringLiteral("KORUvpn logo"));

    QFont titleFont = theme::font(28, QFont::Black);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    _title->setFont(titleFont);
    QPalette p = _title->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(theme::kAccent));
    _title->setPalette(p);
    _title->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    // Equal stretches here and at the end centre the column vertically.
    layout->addStretch(1);
    layout->addWidget(_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    layout->addWidget(_title, 0, Qt::AlignHCenter);
    layout->addSpacing(32);
    layout->addWidget(_progress, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

void SplashScreen::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(event->rect(), QColor::fromRgba(theme::kSplashBackground));
}
