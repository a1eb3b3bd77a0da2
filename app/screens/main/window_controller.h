#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

// The main window as the main screen handles it: the close button can be
// turned into a request the screen answers, and the window shown, hidden,
// minimised or kept out of the task switcher. Removing the controller gives
// the close button back to the window.
class WindowController : public QObject {
    Q_OBJECT
public:
    explicit WindowController(QWidget* window, QObject* parent = nullptr);
    ~WindowController() override;

    QWidget* window() const { return _window; }

    void setPreventClose(bool on) { _preventClose = on; }
    bool preventClose() const { return _preventClose; }
    // Told when the close button was pressed while closing is prevented.
    std::function<void()> onCloseRequested;

    void show();
    void hide();
    void minimize();
    void setSkipTaskbar(bool on);
    bool skipTaskbar() const { return _skipTaskbar; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _window;
    bool _preventClose = false;
    bool _skipTaskbar = false;
};
