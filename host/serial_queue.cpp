/*
 * Runs queued jobs on one worker thread, which sleeps on a condition variable until a job or the
 * stop flag arrives.
 */
#include "host/serial_queue.h"

#include <pthread.h>

namespace host {

// A longer thread name would be refused, so "koruvpn.sim.reply" is cut to "koruvpn.sim.rep".
SerialQueue::SerialQueue(std::string label) : _label(std::move(label)) {
    _thread = std::thread([this] { loop(); });
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(_thread.native_handle(), _label.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        _jobs.clear();
    }
    _wake.notify_all();
    // The queue must not be destroyed from one of its own jobs, as a thread cannot join itself.
    if (_thread.joinable()) _thread.join();
}

void SerialQueue::dispatch(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return;
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void SerialQueue::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_stopping) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        // Run without the lock, so a job may dispatch further ones.
        job();
    }
}

}  // namespace host
