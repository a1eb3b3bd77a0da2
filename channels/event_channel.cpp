/*
 * Runs event streams over a binary messenger, for both the serving and the listening end. The
 * serving end answers "listen" and "cancel" calls and hands its handler a sink; the listening end
 * installs a message handler under the same channel name and decodes the envelopes the sink sends.
 * Shared bool flags tie sinks and subscriptions to their stream, so one that has been cancelled or
 * replaced goes quiet even if its owner still holds it. The messenger is held by reference
 * throughout and must outlive them all.
 */
#include "channels/event_channel.h"

namespace channels {

void EventSink::success(const Value& event) {
    if (isActive()) _messenger.send(_channel, codec::encodeSuccessEnvelope(event));
}

void EventSink::error(const std::string& code, const std::string& message, const Value& details) {
    if (isActive()) _messenger.send(_channel, codec::encodeErrorEnvelope(code, message, details));
}

// An empty message marks the end, which cannot be confused with an event because an envelope has
// at least its kind byte.
void EventSink::endOfStream() {
    if (isActive()) _messenger.send(_channel, {});
}

struct EventChannel::ServeState {
    StreamHandler handler;
    std::shared_ptr<bool> alive;  // of the current sink

    // The sink shares this flag, so false must be written through it; dropping the pointer alone
    // would leave the sink active.
    void endSink() {
        if (alive) *alive = false;
        alive.reset();
    }
};

EventChannel::EventChannel(BinaryMessenger& messenger, std::string name)
    : _messenger(messenger), _name(std::move(name)) {}

EventChannel::~EventChannel() {
    if (_serve) {
        _serve->endSink();
        _messenger.setMessageHandler(_name, nullptr);
    }
}

void EventChannel::setStreamHandler(StreamHandler handler) {
    if (_serve) _serve->endSink();
    _serve = std::make_shared<ServeState>();
    _serve->handler = std::move(handler);
    // The messenger keeps the lambda, so it holds the state weakly and does not capture the
    // channel itself. Locking it for a call keeps the state alive even if the handler replaces
    // itself meanwhile.
    std::weak_ptr<ServeState> weak = _serve;
    auto& messenger = _messenger;
    const std::string name = _name;
    _messenger.setMessageHandler(_name, [weak, &messenger, name](const Bytes& message, BinaryMessenger::Reply reply) {
        auto state = weak.lock();
        MethodResult result(std::move(reply));
        if (!state) return;
        MethodCall call;
        try {
            call = codec::decodeMethodCall(message);
        } catch (const CodecError& e) {
            result.error("malformed-call", e.what());
            return;
        }
        auto answer = [&](const std::optional<StreamError>& err) {
            if (err)
                result.error(err->code, err->message, err->details);
            else
                result.success();
        };
        if (call.method == "listen") {
            // The older stream is cancelled with null arguments and its answer is dropped. Its
            // sink still works during onCancel, unlike on an explicit "cancel", where it is ended
            // first.
            if (state->alive && state->handler.onCancel) state->handler.onCancel(Value());
            state->endSink();
            // Set before onListen runs, so that the handler can already send events from inside
            // it.
            state->alive = std::make_shared<bool>(true);
            auto sink = std::make_unique<EventSink>(messenger, name, state->alive);
            answer(state->handler.onListen ? state->handler.onListen(call.arguments, std::move(sink))
                                           : std::nullopt);
        } else if (call.method == "cancel") {
            if (!state->alive) {
                result.error("error", "No active stream to cancel");
                return;
            }
            state->endSink();
            answer(state->handler.onCancel ? state->handler.onCancel(call.arguments) : std::nullopt);
        } else {
            result.notImplemented();
        }
    });
}

EventChannel::Subscription& EventChannel::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        _cancel = std::move(other._cancel);
        other._cancel = nullptr;
    }
    return *this;
}

// _cancel is cleared before the call, so a repeated or nested cancel does nothing.
void EventChannel::Subscription::cancel() {
    if (!_cancel) return;
    auto c = std::move(_cancel);
    _cancel = nullptr;
    c();
}

EventChannel::Subscription EventChannel::listen(const Value& arguments, std::function<void(const Value&)> onEvent,
                                                std::function<void(const PlatformException&)> onError,
                                                std::function<void()> onDone) {
    // A newer listen on this channel supersedes the older one: the older
    // subscription goes quiet and its cancel must not remove the newer handler.
    if (!_listening) _listening = std::make_shared<std::shared_ptr<bool>>();
    if (*_listening) **_listening = false;
    auto active = std::make_shared<bool>(true);
    *_listening = active;
    // Held weakly because the subscription may outlive the channel.
    std::weak_ptr<std::shared_ptr<bool>> current = _listening;
    auto& messenger = _messenger;
    const std::string name = _name;
    _messenger.setMessageHandler(
        _name, [active, onEvent, onError, onDone, &messenger, name](const Bytes& message, BinaryMessenger::Reply reply) {
            // Events carry no answer, so the sender gets an empty reply at once, even when this
            // listener is no longer active.
            if (reply) reply({});
            if (!*active) return;
            if (message.empty()) {
                *active = false;
                // Flag and handler go before onDone runs, so onDone may listen again without
                // losing the new handler, and a later cancel sends nothing.
                messenger.setMessageHandler(name, nullptr);
                if (onDone) onDone();
                return;
            }
            try {
                codec::Envelope e = codec::decodeEnvelope(message);
                if (e.success) {
                    if (onEvent) onEvent(e.result);
                } else if (onError) {
                    const auto* m = e.message.getIf<std::string>();
                    onError(PlatformException(e.code, m ? *m : std::string(), e.details));
                }
            } catch (const CodecError& err) {
                // A malformed event is reported, but the subscription stays active.
                if (onError) onError(PlatformException("malformed-event", err.what(), Value()));
            }
        });
    // Sent only after the handler is in place, so that the first events find it.
    _messenger.send(_name, codec::encodeMethodCall({"listen", arguments}), [active, onError](const Bytes& bytes) {
        if (!*active || !onError) return;
        try {
            if (bytes.empty()) return;  // nobody serves this stream: it stays silent
            codec::Envelope e = codec::decodeEnvelope(bytes);
            if (!e.success) {
                const auto* m = e.message.getIf<std::string>();
                onError(PlatformException(e.code, m ? *m : std::string(), e.details));
            }
        } catch (const CodecError&) {
        }
    });
    Subscription sub;
    sub._cancel = [active, current, &messenger, name] {
        if (!*active) return;
        *active = false;
        auto cur = current.lock();
        // Clears the channel's record only if it still points to this listener.
        if (cur && *cur == active) cur->reset();
        messenger.setMessageHandler(name, nullptr);
        messenger.send(name, codec::encodeMethodCall({"cancel", Value()}));
    };
    return sub;
}

}  // namespace channels
