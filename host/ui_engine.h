#pragma once

#include <QLibrary>
#include <QString>
#include <memory>

#include "async/qt_scheduler.h"
#include "channels/messenger.h"

class QWidget;

// The UI engine's view: the messenger between App and the host on the main
// thread's scheduler, and the App library, loaded from the program's own
// directory (the build tree) or through the program's RUNPATH (installed) and
// started with App's side of the messenger and the content.
class UiEngine {
public:
    UiEngine();
    ~UiEngine();
    UiEngine(const UiEngine&) = delete;
    UiEngine& operator=(const UiEngine&) = delete;

    channels::BinaryMessenger& hostMessenger() { return _messenger.hostSide(); }
    async::Scheduler& scheduler() { return _scheduler; }

    // Loads App and calls its entry point once with `content`. A missing
    // library or entry point is logged and leaves the content empty.
    bool start(QWidget* content);
    // App found the session's running client and handed over to it.
    bool handedOver() const { return _handedOver; }

    static QString libraryPath();

private:
    async::QtScheduler _scheduler;
    channels::InProcessMessenger _messenger{_scheduler};
    QLibrary _library;
    bool _handedOver = false;
};
