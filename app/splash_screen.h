#pragma once

#include <QWidget>

namespace async {
class Scheduler;
}
class CircularProgress;
class QLabel;

// Shown while start-up runs: the logo picture, the name and a spinner. It has
// no controls.
class SplashScreen : public QWidget {
    Q_OBJECT
public:
    explicit SplashScreen(async::Scheduler& scheduler, QWidget* parent = nullptr);

    QLabel* logoLabel() const { return _logo; }
    QLabel* titleLabel() const { return _title; }
    CircularProgress* progress() const { return _progress; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* _logo;
    QLabel* _title;
    CircularProgress* _progress;
};
