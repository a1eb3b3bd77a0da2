/*
 * Joins two in-process ends so that what one sends reaches the handler the other has set for that
 * channel. Sending and replying only post tasks to the scheduler; these hold the sides weakly, so
 * a task that runs after its target is gone does nothing. The scheduler is held by reference and
 * must outlive both sides.
 */
#include "channels/messenger.h"

namespace channels {

// Must be owned by a shared_ptr: otherwise weak_from_this is empty and replies are dropped.
class InProcessMessenger::Side final : public BinaryMessenger, public std::enable_shared_from_this<Side> {
public:
    explicit Side(async::Scheduler& s) : _scheduler(s) {}

    void send(const std::string& channel, Bytes message, Reply reply) override {
        auto peer = _peer.lock();
        // With the other side gone the message is dropped and no reply comes.
        if (!peer) return;
        std::weak_ptr<Side> self = weak_from_this();
        auto& scheduler = _scheduler;
        // Replies travel back through the scheduler too, and only once.
        auto once = std::make_shared<bool>(false);
        Reply deliverReply = [self, reply = std::move(reply), once, &scheduler](const Bytes& bytes) {
            if (*once) return;
            *once = true;
            if (!reply || self.expired()) return;
            scheduler.post([self, reply, bytes] {
                if (!self.expired()) reply(bytes);
            });
        };
        std::weak_ptr<Side> weakPeer = peer;
        _scheduler.post([weakPeer, channel, message = std::move(message), deliverReply] {
            auto p = weakPeer.lock();
            if (!p) return;
            // Looked up on delivery, not on sending, so a handler set or removed in between
            // counts.
            auto it = p->_handlers.find(channel);
            if (it == p->_handlers.end() || !it->second) {
                deliverReply({});
                return;
            }
            auto handler = it->second;  // the handler may replace itself
            handler(message, deliverReply);
        });
    }

    void setMessageHandler(const std::string& channel, Handler handler) override {
        if (handler)
            _handlers[channel] = std::move(handler);
        else
            _handlers.erase(channel);
    }

    // Weak in both directions, so the two sides do not keep each other alive.
    std::weak_ptr<Side> _peer;

private:
    async::Scheduler& _scheduler;
    std::map<std::string, Handler> _handlers;
};

InProcessMessenger::InProcessMessenger(async::Scheduler& scheduler)
    : _app(std::make_shared<Side>(scheduler)), _host(std::make_shared<Side>(scheduler)) {
    _app->_peer = _host;
    _host->_peer = _app;
}

InProcessMessenger::~InProcessMessenger() = default;

BinaryMessenger& InProcessMessenger::appSide() { return *_app; }
BinaryMessenger& InProcessMessenger::hostSide() { return *_host; }

}  // namespace channels
