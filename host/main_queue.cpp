/*
 * Collects jobs under a mutex and runs them from the Qt event loop, which an eventfd wakes after a
 * post.
 */
#include "host/main_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace host {

MainQueue::MainQueue() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, _notifier.get(), [this] { drain(); });
}

MainQueue::~MainQueue() {
    // The notifier goes first, so that it does not watch a closed descriptor.
    _notifier.reset();
    if (_fd >= 0) ::close(_fd);
}

void MainQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(_fd, &one, sizeof one);
}

void MainQueue::drain() {
    std::uint64_t count = 0;
    // Reading resets the counter and must come before the jobs are taken: a post made later then
    // makes the descriptor readable again instead of going unnoticed.
    [[maybe_unused]] const auto n = ::read(_fd, &count, sizeof count);
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(_mutex);
            if (_jobs.empty()) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
    }
}

}  // namespace host
