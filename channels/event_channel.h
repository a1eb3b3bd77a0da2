#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/messenger.h"
#include "channels/method_channel.h"

namespace channels {

struct StreamError {
    std::string code;
    std::string message;
    Value details;
};

// The sending end given to a stream handler on listen. It goes quiet once the
// listener cancels or a newer listen replaces it.
class EventSink {
public:
    EventSink(BinaryMessenger& messenger, std::string channel, std::shared_ptr<const bool> alive)
        : _messenger(messenger), _channel(std::move(channel)), _alive(std::move(alive)) {}
    void success(const Value& event);
    void error(const std::string& code, const std::string& message = {}, const Value& details = Value());
    void endOfStream();
    bool isActive() const { return _alive && *_alive; }

private:
    BinaryMessenger& _messenger;
    std::string _channel;
    std::shared_ptr<const bool> _alive;
};

struct StreamHandler {
    std::function<std::optional<StreamError>(const Value& arguments, std::unique_ptr<EventSink> sink)> onListen;
    std::function<std::optional<StreamError>(const Value& arguments)> onCancel;
};

class EventChannel {
public:
    EventChannel(BinaryMessenger& messenger, std::string name);
    ~EventChannel();

    const std::string& name() const { return _name; }

    // Serving side: one sink at a time; a second listen cancels the first.
    void setStreamHandler(StreamHandler handler);

    // Listening side: sends "listen"; the subscription sends "cancel" when
    // cancelled or destroyed. A failed listen arrives as an error event.
    class [[nodiscard]] Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription() { cancel(); }
        void cancel();
        bool isActive() const { return static_cast<bool>(_cancel); }

    private:
        friend class EventChannel;
        std::function<void()> _cancel;
    };
    Subscription listen(const Value& arguments, std::function<void(const Value&)> onEvent,
                        std::function<void(const PlatformException&)> onError = {},
                        std::function<void()> onDone = {});

private:
    BinaryMessenger& _messenger;
    std::string _name;
    struct ServeState;
    std::shared_ptr<ServeState> _serve;
    std::shared_ptr<std::shared_ptr<bool>> _listening;  // the current listener's flag
};

}  // namespace channels
