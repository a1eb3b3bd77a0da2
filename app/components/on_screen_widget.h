#pragma once

#include <QPointer>
#include <QWidget>

// A widget that knows whether it can be seen: shown, and its window neither
// hidden (to the tray) nor minimised. Animated components start and stop
// their frame timers from onScreenChanged, so nothing ticks off screen.
class OnScreenWidget : public QWidget {
    Q_OBJECT
public:
    explicit OnScreenWidget(QWidget* parent = nullptr);

    bool isOnScreen() const { return _onScreen; }

protected:
    virtual void onScreenChanged(bool onScreen) = 0;

    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _reevaluate();

    QPointer<QWidget> _watchedWindow;
    bool _onScreen = false;
};
