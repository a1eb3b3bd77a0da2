/*
 * Runs callbacks from the Qt event loop of the context object's thread. singleShot() and
 * periodic() both go through start(), which pairs a QTimer with a shared TimerState that the
 * returned handle can cancel; post() queues a call instead. The context is the QTimers' parent, so
 * its destruction ends pending ones.
 */
#include "async/qt_scheduler.h"

#include <QPointer>
#include <QTimer>

namespace async {

QtScheduler::QtScheduler(QObject* context)
    : _context(context ? context : new QObject), _ownsContext(context == nullptr) {}

QtScheduler::~QtScheduler() {
    if (_ownsContext) delete _context;
}

TimePoint QtScheduler::now() const { return SteadyClock::now(); }

WallTime QtScheduler::wallNow() const { return std::chrono::system_clock::now(); }

Timer QtScheduler::start(Duration interval, bool periodic, std::function<void()> callback) {
    auto state = std::make_shared<detail::TimerState>();
    state->callback = std::move(callback);
    state->periodic = periodic;

    auto* timer = new QTimer(_context);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!periodic);
    // Rounded up so that the wait is not cut short: 1.2 ms becomes 2 ms.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(interval);
    // Negative delays become 0; a periodic timer gets at least 1 ms, since at zero it would fire
    // whenever the event loop turns.
    timer->setInterval(std::max<std::chrono::milliseconds>(ms, std::chrono::milliseconds(periodic ? 1 : 0)));

    // Becomes null if the context deletes the timer first, so a later cancel finds nothing to
    // stop.
    QPointer<QTimer> guard(timer);
    // The QTimer holds the state; the state's cancel hook ends the QTimer, which
    // releases the state. deleteLater keeps a cancel from inside the callback safe.
    state->onCancel = [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
    QObject::connect(timer, &QTimer::timeout, timer, [state, timer] {
        if (state->cancelled) return;
        if (!state->periodic) {
            // Marked before the callback runs, so the handle already reads inactive there and
            // cancelling it skips the hook.
            state->cancelled = true;
            timer->deleteLater();
        }
        auto keepAlive = state;
        keepAlive->callback();
    });
    timer->start();
    return Timer(state);
}

Timer QtScheduler::singleShot(Duration delay, std::function<void()> callback) {
    return start(delay, false, std::move(callback));
}

Timer QtScheduler::periodic(Duration interval, std::function<void()> callback) {
    return start(interval, true, std::move(callback));
}

void QtScheduler::post(std::function<void()> callback) {
    // Queued even on the same thread, so the callback waits for the event loop; destroying the
    // context first discards it.
    QMetaObject::invokeMethod(_context, std::move(callback), Qt::QueuedConnection);
}

}  // namespace async
