#pragma once

#include <QObject>

#include "async/scheduler.h"

namespace async {

// Real time on the Qt event loop of the thread that made it (the main thread
// in the application). Timers are precise QTimers.
class QtScheduler final : public Scheduler {
public:
    explicit QtScheduler(QObject* context = nullptr);
    ~QtScheduler() override;

    TimePoint now() const override;
    WallTime wallNow() const override;
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;
    void post(std::function<void()> callback) override;

private:
    Timer start(Duration interval, bool periodic, std::function<void()> callback);
    QObject* _context;
    bool _ownsContext;
};

}  // namespace async
