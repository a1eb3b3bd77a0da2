#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/components/animation_clock.h"

class QGraphicsOpacityEffect;

// The one state holder as the shell sees it: the two facts routing depends
// on, and a signal after every change notification. The application's
// VpnProvider is reached through this so the shell does not depend on its
// whole interface.
class AppStateHolder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AppStateHolder() override;

    virtual bool isInitializing() const = 0;
    virtual bool isLoggedIn() const = 0;

signals:
    void changed();
};

// Builds a screen as a child of parent.
using ScreenFactory = std::function<QWidget*(QWidget* parent)>;

struct RouterScreens {
    ScreenFactory splash;
    ScreenFactory vpn;    // the main screen, while a session exists
    ScreenFactory login;  // the sign-in screen; a new one after every sign-out
};

// Chooses the screen from the state holder: the splash while start-up runs (at
// most 20 s from the router's creation), the main screen with a session, the
// sign-in screen without one. A change of screen cross-fades over 400 ms; a
// rebuild that keeps the screen keeps the very same widget and its state.
class AppRouter : public QWidget {
    Q_OBJECT
public:
    static constexpr async::Duration kSplashLimit = std::chrono::seconds(20);
    static constexpr async::Duration kCrossFade = std::chrono::milliseconds(400);

    // state is asked for on the first build, which makes the holder.
    AppRouter(async::Scheduler& scheduler, std::function<AppStateHolder&()> state, RouterScreens screens,
              QWidget* parent = nullptr);
    ~AppRouter() override;

    // Identity key of the screen shown: "splash", "vpn" or "login_{n}".
    QString currentKey() const { return _currentKey; }
    QWidget* currentScreen() const { return _current; }
    int loginScreenGeneration() const { return _loginScreenGeneration; }
    bool wasLoggedIn() const { return _wasLoggedIn; }
    bool splashTimedOut() const { return _splashTimedOut; }
    bool isTransitioning() const { return _fadeTicker.isRunning(); }

public slots:
    void rebuild();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _show(const QString& key);
    void _startCrossFade(QWidget* outgoing);
    void _onFadeFrame();
    void _finishCrossFade();

    async::Scheduler& _scheduler;
    std::function<AppStateHolder&()> _stateAccess;
    AppStateHolder* _state = nullptr;
    RouterScreens _screens;

    int _loginScreenGeneration = 0;
    bool _wasLoggedIn = false;
    bool _splashTimedOut = false;
    async::Timer _splashTimer;

    QString _currentKey;
    QPointer<QWidget> _current;

    // Cross-fade: the outgoing screen is drawn from a picture taken when the
    // change began, under the incoming one fading in.
    QPointer<QWidget> _outgoing;
    QPixmap _outgoingPicture;
    QGraphicsOpacityEffect* _incomingOpacity = nullptr;
    async::TimePoint _fadeStart{};
    double _fadeProgress = 1.0;
    FrameTicker _fadeTicker;
};
