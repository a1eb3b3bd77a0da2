#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "async/scheduler.h"
#include "channels/value.h"

namespace channels {

// Carries binary messages to the handlers of the other side. An empty reply is
// the not-implemented reply (nobody handles that channel or method).
class BinaryMessenger {
public:
    using Reply = std::function<void(const Bytes& reply)>;
    using Handler = std::function<void(const Bytes& message, Reply reply)>;

    virtual ~BinaryMessenger() = default;
    virtual void send(const std::string& channel, Bytes message, Reply reply = {}) = 0;
    // A null handler removes the channel's handler.
    virtual void setMessageHandler(const std::string& channel, Handler handler) = 0;
};

// Both ends of the in-process messenger between App and the host. Every
// delivery, message or reply, is posted through the scheduler, never run
// inside the sender; a reply is delivered at most once.
class InProcessMessenger {
public:
    explicit InProcessMessenger(async::Scheduler& scheduler);
    ~InProcessMessenger();
    InProcessMessenger(const InProcessMessenger&) = delete;
    InProcessMessenger& operator=(const InProcessMessenger&) = delete;

    BinaryMessenger& appSide();
    BinaryMessenger& hostSide();

private:
    class Side;
    std::shared_ptr<Side> _app;
    std::shared_ptr<Side> _host;
};

}  // namespace channels
