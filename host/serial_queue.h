#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace host {

// One worker thread that runs jobs one after another, in the order given.
// Destruction lets the running job finish, drops the jobs still waiting and
// joins the thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return _label; }
    void dispatch(std::function<void()> job);
    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == _thread.get_id(); }

private:
    void loop();

    const std::string _label;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace host
