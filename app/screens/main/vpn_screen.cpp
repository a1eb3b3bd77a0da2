#include "app/screens/main/vpn_screen.h"

#include <QApplication>
#include <QDateTime>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStaticText>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "app/components/accessibility.h"
#include "app/components/auth_common.h"
#include "app/components/circular_progress.h"
#include "app/components/info_card.h"
#include "app/components/keyboard_focus.h"
#include "app/components/overlay_scroll_bar.h"
#include "app/components/picture_parts.h"
#include "app/components/status_circle.h"
#include "app/components/window_menu.h"
#include "app/platform/client_settings.h"
#include "app/screens/main/connect_control.h"
#include "app/screens/main/debug_log_panel.h"
#include "app/screens/main/main_texts.h"
#include "app/screens/main/tray_controller.h"
#include "app/screens/main/vpn_screen_servers.h"
#include "app/screens/main/window_controller.h"
#include "app/services/block_texts.h"
#include "app/theme.h"
#include "koru_build_settings.h"

using namespace std::chrono_literals;
using namespace vpnscreen;

namespace {
constexpr auto kPressDuration = 80ms;
constexpr double kPressedScale = 0.94;
constexpr int kCircleSize = 180;
constexpr int kTrafficLift = 40;
constexpr QRgb kFailureText = 0xFFFF8A80;

QEasingCurve cubic(double x1, double y1, double x2, double y2) {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return c;
}

QString rgb(QRgb c) {
    return QColor::fromRgba(c).name(QColor::HexRgb);
}

// States in which a change is under way. The connect button is off and shows its spinner in these,
// and _pressConnect ignores a press; a further state of this kind has to be added here to get
// both.
bool isBusyState(VpnState s) {
    return s == VpnState::authPending || s == VpnState::connecting || s == VpnState::verifying ||
           s == VpnState::disconnecting;
}
}  // namespace

// ---- _PressableButton ----------------------------------------------------------

_PressableButton::_PressableButton(async::Scheduler& scheduler, QColor color, double radius, QWidget* parent)
    : QAbstractButton(parent),
      _scheduler(scheduler),
      _color(color),
      _radius(radius),
      _ticker(
          scheduler, [this] { _onFrame(); }, 16ms) {
    setCursor(Qt::PointingHandCursor);
    setFont(theme::font(14));
    setFocusPolicy(Qt::StrongFocus);
    // The signals cover more than the mouse: Space presses the button too, and dragging the
    // pointer off the box while holding counts as a release, so the animation follows in both
    // cases.
    connect(this, &QAbstractButton::pressed, this, [this] {
        _pressed = true;
        _run(true);
    });
    connect(this, &QAbstractButton::released, this, [this] {
        _pressed = false;
        _run(false);
    });
}

void _PressableButton::setColor(QColor color) {
    if (_color == color) return;
    _color = color;
    update();
}

QColor _PressableButton::effectiveColor() const {
    return isEnabled() ? _color : QColor::fromRgba(kDisabledColor);
}

// _ctrl runs linearly from 0 (at rest) to 1 (fully pressed) and the curve is applied here: 0 gives
// 1.0, and 1 gives 1.0 - 0.06 = 0.94. Keeping the easing out of _ctrl lets a reversed run start
// from any point without a jump.
double _PressableButton::scale() const {
    static const QEasingCurve easeOut = cubic(0.0, 0.0, 0.58, 1.0);
    return 1.0 - (1.0 - kPressedScale) * easeOut.valueForProgress(_ctrl);
}

QSize _PressableButton::sizeHint() const {
    return QSize(280, 44).grownBy(kShadowMargins);
}

// The shadow margin belongs to the widget but not to the button, so a click there does nothing.
// The area stays at full size while the drawn box shrinks.
bool _PressableButton::hitButton(const QPoint& pos) const {
    return boxRect().contains(pos);
}

void _PressableButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // The keyboard's focus mark goes round the box, not round its shadow.
    setProperty(keyboard::kFocusRectProperty, boxRect());
}

// Starts from the present _ctrl, so a release in mid-press turns back from there: after 40 of the
// 80 ms _ctrl stands at about 0.5, and the way back to 0 takes another 40 ms.
void _PressableButton::_run(bool forward) {
    _forward = forward;
    _ctrlFrom = _ctrl;
    _runStart = _scheduler.now();
    _ticker.start();
}

// Works from the time since _run and not from a count of frames, so late frames cost smoothness
// but do not stretch the animation. The clamp absorbs a last frame that comes after the end, and
// reaching 0 or 1 stops the ticker.
void _PressableButton::_onFrame() {
    const double elapsed = std::chrono::duration<double>(_scheduler.now() - _runStart).count();
    const double total = std::chrono::duration<double>(kPressDuration).count();
    const double step = elapsed / total;
    _ctrl = _forward ? std::min(1.0, _ctrlFrom + step) : std::max(0.0, _ctrlFrom - step);
    if ((_forward && _ctrl >= 1.0) || (!_forward && _ctrl <= 0.0)) _ticker.stop();
    update();
}

void _PressableButton::mousePressEvent(QMouseEvent* event) {
    QAbstractButton::mousePressEvent(event);
}

void _PressableButton::mouseReleaseEvent(QMouseEvent* event) {
    QAbstractButton::mouseReleaseEvent(event);
}

void _PressableButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
}

void _PressableButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        // A disabled button shows no press.
        _pressed = false;
        _ticker.stop();
        _ctrl = 0.0;
        update();
    }
    QAbstractButton::changeEvent(event);
}

void _PressableButton::paintEvent(QPaintEvent* event) {
    const double dpr = devicePixelRatioF();
    const Look shows{size(), dpr,   effectiveColor().rgba(), _color.rgba(), scale(), _pressed && isEnabled(),
                     font(), text()};
    if (_picture.isNull() || shows != _pictureOf) {
        _picture = QImage((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        _picture.setDevicePixelRatio(dpr);
        _picture.fill(Qt::transparent);
        QPainter p(&_picture);
        _paintBox(p);
        _pictureOf = shows;
    }
    QPainter p(this);
    for (const QRect& part : event->region()) drawPicturePart(p, part, _picture);
}

void _PressableButton::_paintBox(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = effectiveColor();
    const double s = scale();
    const QRectF box = boxRect();
    const QPointF c = box.center();
    // Moves the origin to the centre of the box, so that scaling shrinks it evenly: at 0.94 a
    // height of 44 becomes about 41.4, 1.3 less at the top and at the bottom. The shadow scales
    // with it.
    p.translate(c);
    p.scale(s, s);
    p.translate(-c);

    // The shadow: the colour at 25 % (4 down, blur 12), 40 % while pressed
    // (2 down, blur 8), drawn as a few widening translucent layers around
    // the box; the box itself keeps its size.
    const bool down = _pressed && isEnabled();
    const double opacity = down ? 0.40 : 0.25;
    const double dy = down ? 2 : 4;
    const double blur = down ? 8 : 12;
    constexpr int kLayers = 4;
    // From the widest layer to the narrowest: at rest blur / 2 is 6, so the layers reach 6, 4.5, 3
    // and 1.5 beyond the box with an opacity of 0.0625 apiece. Where they overlap they add up,
    // which makes the shadow densest next to the box.
    for (int i = kLayers; i >= 1; --i) {
        const double grow = blur / 2 * i / kLayers;
        QColor shade = _color;
        shade.setAlphaF(static_cast<float>(opacity / kLayers));
        QPainterPath path;
        path.addRoundedRect(box.translated(0, dy).adjusted(-grow, -grow, grow, grow), _radius + grow, _radius + grow);
        p.fillPath(path, shade);
    }
    QPainterPath body;
    body.addRoundedRect(box, _radius, _radius);
    p.fillPath(body, fill);
    if (!text().isEmpty()) {
        p.setPen(Qt::white);
        p.setFont(font());
        p.drawText(box, Qt::AlignCenter, text());
    }
}

// ---- VpnScreen: frame and life cycle ---------------------------------------------

VpnScreen::VpnScreen(VpnProvider& provider, VpnScreenEnvironment environment, QWidget* parent)
    : QWidget(parent),
      _provider(provider),
      _env(std::move(environment)),
      _scheduler(*_env.scheduler),
      _tray(_env.tray ? _env.tray : &TrayController::shared()) {
    if (!_env.preferences) _env.preferences = &provider._prefs;
    setObjectName(QStringLiteral("VpnScreen"));
    setAccessibleName(QStringLiteral("KORUvpn"));
    setProperty(keyboard::kFocusColourProperty, QColor::fromRgba(kAccent));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(kPage));
    setPalette(pal);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: %1; }").arg(rgb(kPage)));
    OverlayScrollBar::attach(_scroll);
    _content = new QWidget;
    _content->setObjectName(QStringLiteral("page"));
    _content->setStyleSheet(QStringLiteral("#page { background: %1; }").arg(rgb(kPage)));
    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 24);
    column->setSpacing(0);
    // The top bar is the first item of the page and scrolls away with it.
    _buildTopBar(column);
    column->addSpacing(32);
    _buildStatusArea(column);
    _buildCards(column);
    column->addSpacing(20);
    auto* footer = new QLabel(ClientSettings::current().productWebSite, _content);
    if (_env.settings) footer->setText(_env.settings->productWebSite);
    footer->setAlignment(Qt::AlignCenter);
    footer->setFont(theme::font(11));
    footer->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(0xFF607D8B)));
    column->addWidget(footer);
    column->addStretch(1);
    _scroll->setWidget(_content);
    outer->addWidget(_scroll, 1);

    _buildOverlays();

    _providerSubscription = _provider.addListener([this] {
        // A failure reported after the press (or by the press itself) is shown again.
        if (!_shownFailure() || _pressing) _failureSeenAtPress.reset();
        _followKeptServer();
        _rebuild();
        _onProviderChange();
    });

    // Start-up of the screen, in this order.
    const QString stamp = QDateTime::fromMSecsSinceEpoch(_scheduler.wallMillis()).toString(QStringLiteral("HH:mm:ss"));
    _print(QStringLiteral("[KORUvpn] [🖼️  VpnScreen opened] ") + stamp);
    (void)_loadPrefs();
    // The package information is the build's; it is shown from the next rebuild on.
    {
        const QString version =
            _env.appVersion.isEmpty() ? QStringLiteral(KORU_VERSION) + QStringLiteral("+1") : _env.appVersion;
        std::weak_ptr<bool> alive = _alive;
        _scheduler.post([this, alive, version] {
            if (alive.expired()) return;
            appVersion = version;
            _rebuild();
        });
    }
    (void)_initTrayAndWindow();
    _rebuild();
    if (_env.startsHidden) {
        std::weak_ptr<bool> alive = _alive;
        _scheduler.post([this, alive] {
            if (!alive.expired()) _attachProviderListener();
        });
    }

    // Active while the screen is on show and no window of its own (a dialog)
    // is in front.
    auto* connectKey = new QShortcut(connectShortcut(), this);
    connectKey->setContext(Qt::WindowShortcut);
    connect(connectKey, &QShortcut::activated, this, &VpnScreen::_onConnectShortcut);
}

QKeySequence VpnScreen::quitShortcut() {
    return QKeySequence(Qt::CTRL | Qt::Key_Q);
}

QKeySequence VpnScreen::connectShortcut() {
    return QKeySequence(Qt::CTRL | Qt::Key_Return);
}

void VpnScreen::_onConnectShortcut() {
    // An open overlay is modal; the button's own rule decides the rest.
    if (_openOverlay() || !_connectButton->isEnabled()) return;
    _connectButton->setFocus(Qt::ShortcutFocusReason);
    _connectButton->click();
}

QWidget* VpnScreen::_openOverlay() const {
    const QObjectList& stack = children();
    for (auto it = stack.crbegin(); it != stack.crend(); ++it) {
        auto* w = qobject_cast<QWidget*>(*it);
        if (w && !w->isHidden() && (w == _exitOverlay || w == _logoutOverlay || w == _languageSheet)) return w;
    }
    return nullptr;
}

bool VpnScreen::focusNextPrevChild(bool next) {
    if (QWidget* open = _openOverlay()) return keyboard::cycleFocus(open, next);
    return QWidget::focusNextPrevChild(next);
}

void VpnScreen::_placeFocus() {
    QWidget* focus = QApplication::focusWidget();
    if (focus && (focus == this || isAncestorOf(focus))) return;
    if (QWidget* open = _openOverlay()) {
        keyboard::focusFirstIn(open);
    } else if (_connectButton->isEnabled()) {
        _connectButton->setFocus(Qt::OtherFocusReason);
    } else {
        setFocus(Qt::OtherFocusReason);
    }
}

VpnScreen::~VpnScreen() {
    *_alive = false;
    delete _quitShortcut.data();
    _providerSubscription.cancel();
    if (_trayListenerId) _tray->removeListener(_trayListenerId);
    if (_window) {
        _window->onCloseRequested = nullptr;
        QGuiApplication::setQuitOnLastWindowClosed(_quitOnLastWindowClosed);
    }
    _window.reset();
}

void VpnScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // After the sign-in and back from a page whose opener is gone.
    _placeFocus();
    if (_firstShown) return;
    _firstShown = true;
    if (QWidget* w = window(); w != this) {
        auto* quitKey = new QShortcut(quitShortcut(), w);
        quitKey->setContext(Qt::WindowShortcut);
        std::weak_ptr<bool> alive = _alive;
        connect(quitKey, &QShortcut::activated, this, [this, alive] {
            if (!alive.expired()) (void)_handleQuit();
        });
        _quitShortcut = quitKey;
    }
    // The listener goes on after the first frame has been drawn.
    std::weak_ptr<bool> alive = _alive;
    _scheduler.post([this, alive] {
        if (!alive.expired()) _attachProviderListener();
    });
}

void VpnScreen::_attachProviderListener() {
    if (providerListenerAttached) return;
    providerListenerAttached = true;
    _exitProviderAttached = true;
    // The tray may have been built before the state was known.
    _onProviderChange();
}

void VpnScreen::_onProviderChange() {
    if (!providerListenerAttached) return;
    // The menu and the icon follow the state, the language and the choices;
    // the tray controller keeps them when nothing it shows changed.
    lastTrayState = _provider.vpnState();
    (void)_updateTrayMenu();
}

void VpnScreen::_rebuild() {
    _rebuildTopBar();
    _rebuildStatus();
    _rebuildConnectButton();
    _rebuildFailureLine();
    _rebuildServerCard();
    _rebuildConnectionCard();
    _rebuildTrafficCard();
    _rebuildMyInfoCard();
    _rebuildDebugPanel();
    _rebuildOverlays();

    // The "Duration" row counts on between the engine's reports.
    if (_provider.vpnState() == VpnState::connected) {
        // _rebuild runs on each provider notification; without this check a steady flow of them
        // would replace the timer again and again before its second is over.
        if (!_durationTimer.isActive())
            _durationTimer = _scheduler.periodic(1s, [this] {
                // Skipping a hidden screen loses nothing: the duration is worked out from the wall
                // clock at each rebuild, not counted up by this timer.
                if (isVisible()) _rebuildConnectionCard();
            });
    } else {
        _durationTimer.cancel();
    }
}

void VpnScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _layoutOverlays();
}

void VpnScreen::_print(const QString& line) const {
    if (_env.console) {
        _env.console(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}

// QCoreApplication::exit tells the event loop to leave and then returns, so code after a call to
// _exit can still run. An exitProcess from the environment replaces it entirely.
void VpnScreen::_exit(int status) {
    if (_env.exitProcess) {
        _env.exitProcess(status);
        return;
    }
    QCoreApplication::exit(status);
}

// ---- Top bar -----------------------------------------------------------------------

void VpnScreen::_buildTopBar(QVBoxLayout* column) {
    auto* bar = new QWidget(_content);
    _topBar = bar;
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setStyleSheet(QStringLiteral("#topBar { background: %1; }").arg(rgb(kCard)));
    bar->setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(4);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("KORUvpn"), bar);
    QFont tf = theme::font(22, QFont::Black);
    tf.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    title->setFont(tf);
    title->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(kAccent)));
    _welcome = new ElidedLabel(bar);
    _welcome->setFont(theme::font(13));
    _welcome->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(kGrey)));
    titles->addWidget(title);
    titles->addWidget(_welcome);
    row->addLayout(titles, 1);

    const QString toolStyle = QStringLiteral(
        "QToolButton { color: white; border: none; font-size: 20px; padding: 4px; }"
        "QToolButton::menu-indicator { image: none; }");
    _exitButton = new QToolButton(bar);
    _exitButton->setIcon(authIcon(AuthIcon::exit, Qt::white, 22));
    _exitButton->setIconSize(QSize(22, 22));
    _exitButton->setToolTip(QStringLiteral("Exit"));
    _exitButton->setAccessibleName(QStringLiteral("Exit"));
    _exitButton->setStyleSheet(toolStyle);
    _exitButton->setCursor(Qt::PointingHandCursor);
    connect(_exitButton, &QToolButton::clicked, this, [this] { _setShowExitDialog(true); });
    row->addWidget(_exitButton);

    _menuButton = new QToolButton(bar);
    _menuButton->setText(QStringLiteral("⋮"));
    _menuButton->setToolTip(QStringLiteral("Menu"));
    _menuButton->setAccessibleName(QStringLiteral("Menu"));
    _menuButton->setStyleSheet(toolStyle);
    _menuButton->setCursor(Qt::PointingHandCursor);
    _menuButton->setPopupMode(QToolButton::InstantPopup);
    _menu = new WindowMenu(_menuButton);
    _menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: white; border-radius: 8px; padding: 6px; }"
                                        "QMenu::item { padding: 8px 24px 8px 16px; }"
                                        "QMenu::item:selected { background: %2; }"
                                        "QMenu::separator { height: 1px; background: #263547; margin: 4px 8px; }")
                             .arg(rgb(kCard), rgb(0xFF0F3460)));
    _menuButton->setMenu(_menu);
    row->addWidget(_menuButton);
    column->addWidget(bar);
}

void VpnScreen::_rebuildTopBar() {
    const QString welcome = QStringLiteral("Welcome, ") + welcomeName(_provider.user());
    if (_welcome->text() != welcome) {
        _welcome->setText(welcome);
        _welcome->setAccessibleName(welcome);
    }
    const QString lang = _provider.languageCode();
    // The entries depend on the language alone, so they are remade just when it changes. Remaking
    // them on each _rebuild would delete the actions of a menu the user has open.
    if (_menuLanguage == lang && !_menu->isEmpty()) return;
    _menuLanguage = lang;
    _menu->clear();
    for (const MenuEntry& e : vpnscreen::topBarMenu(lang)) {
        if (e.isDivider()) {
            _menu->addSeparator();
            continue;
        }
        // The text after a tab is drawn at the right of the entry.
        QAction* a =
            _menu->addAction(asWritten(e.trailing.isEmpty() ? e.label : e.label + QLatin1Char('\t') + e.trailing));
        a->setData(e.key);
        const QString key = e.key;
        connect(a, &QAction::triggered, this, [this, key] { _onMenuSelected(key); });
    }
}

// ---- Status circle, traffic overlay and connect button ---------------------------------------

namespace {
// A line of plain text that keeps its layout between paints: the traffic
// figures of a busy tunnel are wide enough to reach over the status circle's
// halo, and are then asked to repaint with it, which for a QLabel would shape
// the text anew every time.
class StaticLine : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        if (_laidOut.text() != text() || _laidOutFont != font()) {
            _laidOut.setTextFormat(Qt::PlainText);
            _laidOut.setText(text());
            _laidOut.prepare(QTransform(), font());
            _laidOutFont = font();
        }
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(foregroundRole()));
        const QRect box = contentsRect();
        // QRect::right() is the last pixel inside, hence the + 1: in a box 90 wide at 0 it is 89,
        // and a text 40 wide starts at 50. Vertical alignment is not looked at; the text hangs
        // from the top.
        const double x = alignment() & Qt::AlignRight ? box.right() + 1 - _laidOut.size().width() : box.left();
        p.drawStaticText(QPointF(x, box.top()), _laidOut);
    }

private:
    QStaticText _laidOut;
    QFont _laidOutFont;
};

// A traffic line's box is just its text, with its top right corner here:
// right-aligned, the line never moves, and it reaches no further over the
// halo than its text does (a wider box would repaint with every frame).
void fitLeftOf(QWidget* line, QPoint topRight) {
    const QSize size = line->sizeHint();
    line->setGeometry(QRect(topRight - QPoint(size.width() - 1, 0), size));
}

// The disc's place in the column, with the traffic lines lifted into its
// lower right. The place itself lies below everything on the page, and the
// circle right above it: the circle's square is painted whole in the logo's
// frames, so they repaint neither the place nor the page, only what lies
// over the halo (the button; wide traffic figures). The lines are the page's
// own children, one over the other, with no box around them that would take
// a paint of its own on every frame.
class CircleArea : public QWidget {
public:
    CircleArea(StatusCircle* circle, QList<QWidget*> lines, QWidget* parent)
        : QWidget(parent), _circle(circle), _lines(std::move(lines)) {
        circle->setParent(parent);
        circle->lower();
        lower();
        for (QWidget* line : _lines) {
            line->setParent(parent);
            line->raise();
        }
        setFixedHeight(static_cast<int>(std::lround(circle->discSize())));
    }

protected:
    void moveEvent(QMoveEvent*) override { _place(); }
    void resizeEvent(QResizeEvent*) override { _place(); }

private:
    void _place() {
        QPoint topRight = mapToParent(QPoint(width() - 24 - 1, height() - kTrafficLift));
        for (QWidget* line : _lines) {
            fitLeftOf(line, topRight);
            topRight.ry() += line->height();
        }
        const QPointF disc = _circle->discRect().topLeft();
        const QPoint discTopLeft((width() - height()) / 2, 0);
        _circle->move(mapToParent(discTopLeft) - disc.toPoint());
    }
    StatusCircle* _circle;
    QList<QWidget*> _lines;
};
// A new figure keeps its line's right edge (see fitLeftOf).
void setFigure(QLabel* line, const QString& figure) {
    if (line->text() == figure) return;
    const QPoint topRight = line->geometry().topRight();
    line->setText(figure);
    fitLeftOf(line, topRight);
}
}  // namespace

void VpnScreen::_buildStatusArea(QVBoxLayout* column) {
    _statusCircle = new StatusCircle(_scheduler, _provider.vpnState(), kCircleSize, _content);
    _statusCircle->setBackdropColour(QColor::fromRgba(kPage));
    _trafficDown = new StaticLine;
    _trafficUp = new StaticLine;
    for (QLabel* l : {_trafficDown, _trafficUp}) {
        l->setAlignment(Qt::AlignRight);
        l->setFont(theme::font(11));
        QPalette linePalette = l->palette();
        linePalette.setColor(QPalette::WindowText, QColor::fromRgba(0xFF90A4AE));
        l->setPalette(linePalette);
    }
    _trafficDown->setText(QStringLiteral("↓ 0 B"));
    _trafficUp->setText(QStringLiteral("↑ 0 B"));
    _circleArea = new CircleArea(_statusCircle, {_trafficDown, _trafficUp}, _content);
    column->addWidget(_circleArea);

    // The gaps of 8 above and 28 below are counted from the box; its shadow
    // lies inside them.
    const QMargins shadow = _PressableButton::kShadowMargins;
    column->addSpacing(8 - shadow.top());
    _connectButton = new _PressableButton(_scheduler, QColor::fromRgba(kBlue), 12, _content);
    _connectButton->setObjectName(QStringLiteral("connectButton"));
    _connectButton->setFixedHeight(44 + shadow.top() + shadow.bottom());
    _connectSpinner = new CircularProgress(_scheduler, 22, 2, QColor::fromRgba(kAccent), _connectButton);
    _connectSpinner->hide();
    connect(_connectButton, &QAbstractButton::clicked, this, &VpnScreen::_onConnectPressed);
    // Keyboard users reach it with Tab; a click leaves the focus where it was.
    // Disabled while busy, it would hand the focus on to the next control and
    // the page would scroll to show that one.
    _connectButton->setFocusPolicy(Qt::TabFocus);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(60 - shadow.left(), 0, 60 - shadow.right(), 0);
    buttonRow->addWidget(_connectButton);
    column->addLayout(buttonRow);

    // The failure reason lies in the gap under the box, so that it neither
    // moves the page when it comes nor when it goes.
    const int gapLeft = 28 - shadow.bottom();
    _failureLine = new ElidedLabel(_content);
    _failureLine->setObjectName(QStringLiteral("failureReason"));
    _failureLine->setFont(theme::font(12));
    _failureLine->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QPalette failurePalette = _failureLine->palette();
    failurePalette.setColor(QPalette::WindowText, QColor::fromRgba(kFailureText));
    _failureLine->setPalette(failurePalette);
    _failureLine->setFixedHeight(gapLeft);
    auto* failureRow = new QHBoxLayout;
    failureRow->setContentsMargins(24, 0, 24, 0);
    failureRow->addWidget(_failureLine);
    column->addLayout(failureRow);
}

void VpnScreen::_rebuildStatus() {
    const VpnState state = _provider.vpnState();
    _statusCircle->setState(state);
    const VpnStats& stats = _provider.stats();
    const QString down = QStringLiteral("↓ ") + _formatBytes(stats.bytesIn);
    const QString up = QStringLiteral("↑ ") + _formatBytes(stats.bytesOut);
    setFigure(_trafficDown, down);
    setFigure(_trafficUp, up);
}

void VpnScreen::_rebuildConnectButton() {
    const VpnState state = _provider.vpnState();
    const bool busy = isBusyState(state);
    // The focus waits on the screen, outside the page, while the button is off.
    const bool off = busy || _provider.isSigningOut();
    if (off && _connectButton->hasFocus()) setFocus(Qt::OtherFocusReason);
    _connectButton->setEnabled(!off);
    // Back on the button once it is on again, unless it has moved on meanwhile.
    if (!off && QApplication::focusWidget() == this) _connectButton->setFocus(Qt::OtherFocusReason);
    _connectSpinner->setVisible(busy);
    if (busy) {
        _connectButton->setText(QString());
        // The spinner has no words; the state is what it stands for.
        updateAccessibleName(_connectButton, StatusCircle::_label(state));
        const QRect box = _connectButton->boxRect();
        _connectSpinner->move(box.center() - _connectSpinner->rect().center());
    } else if (state == VpnState::connected) {
        _connectButton->setText(QStringLiteral("Disconnect"));
        updateAccessibleName(_connectButton, QStringLiteral("Disconnect"));
        _connectButton->setColor(QColor::fromRgba(kRed));
    } else {
        _connectButton->setText(QStringLiteral("Connect"));
        updateAccessibleName(_connectButton, QStringLiteral("Connect"));
        _connectButton->setColor(QColor::fromRgba(kBlue));
    }
}

// A failed connect says why; otherwise a sign-in whose credentials could not
// be remembered says so, in the same place.
std::optional<QString> VpnScreen::_shownFailure() const {
    return _provider.errorMessage() ? _provider.errorMessage() : _provider.credentialsSaveError();
}

// While the tunnel service blocks the machine's traffic without a tunnel up,
// the same line says so (a failure comes first).
QString VpnScreen::_blockedLine() const {
    const QString lang = _provider.languageCode();
    if (_provider.internetBlocked()) return blocktexts::reconnectingBlocked(lang);
    if (_provider.lockdownEnabled() && _provider.vpnState() == VpnState::disconnected)
        return blocktexts::lockdownBlocking(lang);
    return QString();
}

void VpnScreen::_rebuildFailureLine() {
    const std::optional<QString> reason = _shownFailure();
    QString shown = reason && reason != _failureSeenAtPress ? *reason : QString();
    if (shown.isEmpty()) shown = _blockedLine();
    if (_failureLine->text() == shown) return;
    _failureLine->setText(shown);
    _failureLine->setToolTip(shown);
    _failureLine->setAccessibleName(shown);
    // The reason comes by itself, wherever the focus is.
    if (!shown.isEmpty()) announce(_failureLine);
}

// Notes the reason on display and blanks the line, then acts. While _pressing is set, a provider
// notification from inside the call clears the note, so a connect that fails at once with the same
// words still shows them. After the call the note lasts until the provider reports having no
// failure; from then on the same text counts as new.
void VpnScreen::_onConnectPressed() {
    _failureSeenAtPress = _shownFailure();
    _rebuildFailureLine();
    _pressing = true;
    _pressConnect();
    _pressing = false;
}

void VpnScreen::_pressConnect() {
    switch (pressConnectControl(_provider, _scheduler)) {
        case ConnectPress::expired:
            if (const auto& user = _provider.user()) _showExpiredDialog(*user);
            break;
        case ConnectPress::overloaded:
            if (const std::optional<VpnServer> server = _connectServer()) _showOverloadedDialog(*server);
            break;
        case ConnectPress::connect:
        case ConnectPress::disconnect:
        case ConnectPress::busy:
        case ConnectPress::signedOut:
            break;
    }
}

// ---- Cards ------------------------------------------------------------------------------

void VpnScreen::_buildCards(QVBoxLayout* column) {
    auto* cards = new QVBoxLayout;
    cards->setContentsMargins(16, 0, 16, 0);
    cards->setSpacing(12);

    _serverList = new QWidget;
    auto* list = new QVBoxLayout(_serverList);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    _serverCard = new InfoCard(QStringLiteral("Connect Server"), _serverList, _content);
    _serverCard->setObjectName(QStringLiteral("serverCard"));
    cards->addWidget(_serverCard);

    // The rows come with the first _rebuild, which the constructor runs at its end. The traffic
    // card below stays empty until a connection exists.
    _connectionCard = InfoCard::fromRows({}, QStringLiteral("Connection"), _content);
    _connectionCard->setObjectName(QStringLiteral("connectionCard"));
    cards->addWidget(_connectionCard);

    _trafficCard = InfoCard::fromRows({}, QStringLiteral("Traffic"), _content);
    _trafficCard->setObjectName(QStringLiteral("trafficCard"));
    cards->addWidget(_trafficCard);

    _myInfoCard = new InfoCard(QStringLiteral("My Information"), _buildMyInfoContent(), _content);
    _myInfoCard->setObjectName(QStringLiteral("myInfoCard"));
    cards->addWidget(_myInfoCard);
    column->addLayout(cards);

    _debugPanel = new QWidget(_content);
    _debugPanel->setObjectName(QStringLiteral("debugPanel"));
    auto* debug = new QVBoxLayout(_debugPanel);
    debug->setContentsMargins(16, 12, 16, 12);
    debug->setSpacing(12);
    _debugInfo = new QLabel(_debugPanel);
    _debugInfo->setFont(theme::font(12));
    _debugInfo->setWordWrap(true);
    _debugInfo->setTextFormat(Qt::RichText);
    _debugInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _debugInfo->setStyleSheet(QStringLiteral("color: %1;").arg(rgb(0xFF90A4AE)));
    debug->addWidget(new InfoCard(QStringLiteral("Debug Info"), _debugInfo, _debugPanel));
    _debugPanel->hide();
    column->addWidget(_debugPanel);
}

void VpnScreen::_rebuildConnectionCard() {
    const VpnState state = _provider.vpnState();
    const std::optional<VpnServer> server = _connectServer();
    QList<InfoRow> rows{
        {QStringLiteral("Status"), statusRowText(state)},
        {QStringLiteral("Connect Server"), server ? _formatServerId(*server) : QStringLiteral("N/A")},
        {QStringLiteral("Best server"), bestServerText(_provider.servers())},
    };
    if (state == VpnState::connected)
        rows << InfoRow{QStringLiteral("Duration"), _formatDuration(_provider.stats().duration(_scheduler.wallNow()))};
    // The transport is named while connected; in other states the plain name stands, even if the
    // provider still holds a configuration.
    rows << InfoRow{QStringLiteral("Protocol"), state == VpnState::connected
                                                    ? _buildProtocolLabel(_provider.vpnConfig())
                                                    : QStringLiteral("KORUvpn")};
    rows << InfoRow{QStringLiteral("Version"), appVersion.isEmpty() ? QStringLiteral("-") : appVersion};
    if (_connectionCard->rows() != rows) _connectionCard->setRows(rows);
}

void VpnScreen::_rebuildTrafficCard() {
    const bool connected = _provider.vpnState() == VpnState::connected;
    // Set before the early return, so the last figures disappear with the connection. On the next
    // one the rows are updated in the same call that shows the card, before it is painted.
    _trafficCard->setVisible(connected);
    if (!connected) return;
    const VpnStats& stats = _provider.stats();
    const QList<InfoRow> rows{{QStringLiteral("↓ Download"), _formatBytes(stats.bytesIn)},
                              {QStringLiteral("↑ Upload"), _formatBytes(stats.bytesOut)}};
    if (_trafficCard->rows() != rows) _trafficCard->setRows(rows);
}

// ---- Scrolling ----------------------------------------------------------------------------

void VpnScreen::_scrollToMyInfo() {
    std::weak_ptr<bool> alive = _alive;
    _scheduler.post([this, alive] {
        if (alive.expired()) return;
        QScrollBar* bar = _scroll->verticalScrollBar();
        int target = bar->maximum();
        if (_myInfoCard->isVisible()) {
            // The whole card, near the bottom of what is seen; a card taller
            // than that shows from its top.
            constexpr int kMargin = 16;
            const int top = _myInfoCard->mapTo(_content, QPoint(0, 0)).y();
            const int visible = _scroll->viewport()->height();
            const int bottomAligned = top + _myInfoCard->height() + kMargin - visible;
            // With the card at 900 and 200 high in a view of 600, bottomAligned is 900 + 200 + 16
            // - 600 = 516, less than 900 - 16 = 884, so 516 is taken. At a height of 700 it would
            // be 1016 and 884 wins, which leaves the top of the card 16 below the upper edge. The
            // clamp keeps the result within the scroll bar's range on a short page.
            target = std::clamp(std::min(bottomAligned, top - kMargin), 0, bar->maximum());
        }
        // Taken from where the page stands now, so a call during a running scroll goes on without
        // a jump.
        _scrollFrom = bar->value();
        _scrollTo = target;
        _scrollStart = _scheduler.now();
        // Made once and reused: the lambda reads _scrollFrom, _scrollTo and _scrollStart at each
        // frame, so new values redirect a scroll that is under way.
        if (!_scrollTicker) {
            _scrollTicker = std::make_unique<FrameTicker>(_scheduler, [this] {
                static const QEasingCurve easeInOut = cubic(0.42, 0.0, 0.58, 1.0);
                const double t =
                    std::min(1.0, std::chrono::duration<double>(_scheduler.now() - _scrollStart).count() / 0.5);
                // Half way through the 0.5 s the curve gives 0.5: from 100 to 516 that is 100 +
                // 208 = 308. The bar is set at each frame, so a turn of the wheel during the
                // scroll is overwritten by the next one.
                _scroll->verticalScrollBar()->setValue(
                    _scrollFrom +
                    static_cast<int>(std::lround((_scrollTo - _scrollFrom) * easeInOut.valueForProgress(t))));
                if (t >= 1.0) _scrollTicker->stop();
            });
        }
        _scrollTicker->start();
    });
}

// Unlike vpnScreenRoute this fills in no scheduler: the environment must already carry one, as the
// constructor dereferences it. The lambda keeps its own copy of the environment, so one factory
// can make several screens; they share the objects its pointers name, which must outlive them.
std::function<QWidget*(VpnProvider& provider, QWidget* parent)> vpnScreenFactory(VpnScreenEnvironment environment) {
    return [environment](VpnProvider& provider, QWidget* parent) -> QWidget* {
        return new VpnScreen(provider, environment, parent);
    };
}
