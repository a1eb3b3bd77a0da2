#pragma once

#include <QObject>

class QApplication;

// Application-wide behaviour: the application ends when its last window
// closes, and a tunnel still up is asked to stop as it terminates, also when
// the session ends it with SIGTERM or SIGINT.
class AppDelegate final : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QApplication& app);
    ~AppDelegate() override;

    void applicationWillTerminate();

private:
    void installTerminationSignals();
    bool _terminated = false;
};
