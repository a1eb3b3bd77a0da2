#include "app/app_router.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "app/components/auth_common.h"
#include "app/theme.h"

namespace {
QEasingCurve cubic(QPointF c1, QPointF c2) {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return c;
}
const QEasingCurve& easeOut() {
    static const QEasingCurve c = cubic(QPointF(0.0, 0.0), QPointF(0.58, 1.0));
    return c;
}
const QEasingCurve& easeIn() {
    static const QEasingCurve c = cubic(QPointF(0.42, 0.0), QPointF(1.0, 1.0));
    return c;
}
}  // namespace

AppStateHolder::~AppStateHolder() = default;

AppRouter::AppRouter(async::Scheduler& scheduler, std::function<AppStateHolder&()> state, RouterScreens screens,
                     QWidget* parent)
    : QWidget(parent),
      _scheduler(scheduler),
      _stateAccess(std::move(state)),
      _screens(std::move(screens)),
      _fadeTicker(scheduler, [this] { _onFadeFrame(); }) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The timer dies with the router, so a late expiry never touches a
    // router that is gone.
    _splashTimer = _scheduler.singleShot(kSplashLimit, [this] {
        _splashTimedOut = true;
        rebuild();
    });
    rebuild();
}

AppRouter::~AppRouter() = default;

void AppRouter::rebuild() {
    if (!_state) {
        _state = &_stateAccess();
        connect(_state, &AppStateHolder::changed, this, &AppRouter::rebuild);
    }
    const bool loggedIn = _state->isLoggedIn();
    if (_wasLoggedIn && !loggedIn) {
        ++_loginScreenGeneration;
        // The session's pages (plans, payment, support) end with it: left
        // open, their back arrow would lead to the sign-in screen.
        if (auto* nav = window()->findChild<PageNavigator*>(QString(), Qt::FindDirectChildrenOnly))
            if (QWidget* first = nav->pages().value(0)) nav->popPage(first);
    }
    _wasLoggedIn = loggedIn;

    if (_state->isInitializing() && !_splashTimedOut) {
        _show(QStringLiteral("splash"));
    } else if (loggedIn) {
        _show(QStringLiteral("vpn"));
    } else {
        _show(QStringLiteral("login_%1").arg(_loginScreenGeneration));
    }
}

void AppRouter::_show(const QString& key) {
    if (key == _currentKey && _current) return;
    const ScreenFactory& factory = key == QLatin1String("splash") ? _screens.splash
                                   : key == QLatin1String("vpn")  ? _screens.vpn
                                                                  : _screens.login;
    QWidget* incoming = factory ? factory(this) : nullptr;
    // A screen not plugged in yet still gets a page, so the window is never empty.
    if (!incoming) incoming = new QWidget(this);
    incoming->setParent(this);
    incoming->setGeometry(rect());
    incoming->setObjectName(key);

    QWidget* outgoing = _current;
    _currentKey = key;
    _current = incoming;
    if (outgoing) {
        _startCrossFade(outgoing);
    }
    incoming->show();
    incoming->raise();
}

void AppRouter::_startCrossFade(QWidget* outgoing) {
    // A change during a running fade ends that fade at once.
    if (_fadeTicker.isRunning() || _outgoing) _finishCrossFade();
    if (!isVisible()) {
        // Nothing to watch; the outgoing screen may be on the call stack
        // (it asked for the change), so it goes once control returns.
        outgoing->hide();
        outgoing->deleteLater();
        return;
    }
    _outgoingPicture = outgoing->grab();
    outgoing->hide();
    _outgoing = outgoing;

    _incomingOpacity = new QGraphicsOpacityEffect(_current);
    _incomingOpacity->setOpacity(0.0);
    _current->setGraphicsEffect(_incomingOpacity);

    _fadeStart = _scheduler.now();
    _fadeProgress = 0.0;
    _fadeTicker.start();
    update();
}

void AppRouter::_onFadeFrame() {
    const double elapsed = std::chrono::duration<double>(_scheduler.now() - _fadeStart).count();
    _fadeProgress = std::min(1.0, elapsed / std::chrono::duration<double>(kCrossFade).count());
    if (_fadeProgress >= 1.0 || !isVisible()) {
        _finishCrossFade();
        return;
    }
    if (_incomingOpacity) _incomingOpacity->setOpacity(easeOut().valueForProgress(_fadeProgress));
    update();
}

void AppRouter::_finishCrossFade() {
    _fadeTicker.stop();
    _fadeProgress = 1.0;
    if (_current && _current->graphicsEffect()) _current->setGraphicsEffect(nullptr);  // deletes the effect
    _incomingOpacity = nullptr;
    if (_outgoing) _outgoing->deleteLater();
    _outgoing = nullptr;
    _outgoingPicture = QPixmap();
    update();
}

void AppRouter::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.fillRect(event->rect(), QColor::fromRgba(theme::kPageBackground));
    if (!_outgoingPicture.isNull()) {
        p.setOpacity(1.0 - easeIn().valueForProgress(_fadeProgress));
        p.drawPixmap(rect(), _outgoingPicture);
    }
}

void AppRouter::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (_current) _current->setGeometry(rect());
}
