#pragma once

#include <QSocketNotifier>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace host {

// Hands work from any thread to the thread that made the queue, where the
// event loop runs it in order. The hand-over is a mutex and an eventfd
// wake-up, both visible to ThreadSanitizer, so the exchange can be checked.
class MainQueue {
public:
    MainQueue();
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Callable from any thread while the queue lives.
    void post(std::function<void()> job);

private:
    void drain();

    std::mutex _mutex;
    std::deque<std::function<void()>> _jobs;
    int _fd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace host
