/*
 * Carries method calls over a binary messenger in both directions. An outgoing call is encoded,
 * sent and awaited, and its reply envelope becomes a value or an exception; an incoming one is
 * decoded and passed to the handler with a one-shot MethodResult that holds the reply function.
 * Empty bytes mean "not implemented" both ways: an unanswered or refused result sends them, and
 * invokeMethod() turns them into MissingPluginException.
 */
#include "channels/method_channel.h"

namespace channels {

PlatformException::PlatformException(std::string code, std::string message, Value details)
    : std::runtime_error("PlatformException(" + code + ", " + message + ", " + toDebugString(details) + ")"),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)) {}

MissingPluginException::MissingPluginException(const std::string& method, const std::string& channel)
    : std::runtime_error("MissingPluginException(No implementation found for method " + method + " on channel " +
                         channel + ")") {}

MethodResult::~MethodResult() {
    if (_reply) answer({});
}

void MethodResult::answer(const Bytes& bytes) {
    if (!_reply) return;
    // The member is emptied before the call, so an answer made from within the reply finds nothing
    // left to send; a moved-from std::function has an unspecified state, hence the explicit null.
    auto reply = std::move(_reply);
    _reply = nullptr;
    reply(bytes);
}

void MethodResult::success(const Value& result) {
    if (_reply) answer(codec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const std::string& code, const std::string& message, const Value& details) {
    if (_reply) answer(codec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() { answer({}); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : _messenger(messenger), _name(std::move(name)) {}

async::Task<Value> MethodChannel::invokeMethod(std::string method, Value arguments) {
    // The reply may come after the channel is gone: nothing of it is read
    // once the call is sent.
    const std::string channel = _name;
    async::Completion<Bytes> reply;
    _messenger.send(channel, codec::encodeMethodCall({method, std::move(arguments)}),
                    [reply](const Bytes& bytes) mutable { reply.complete(bytes); });
    const Bytes bytes = co_await reply;
    if (bytes.empty()) throw MissingPluginException(method, channel);
    codec::Envelope e = codec::decodeEnvelope(bytes);
    if (!e.success) {
        // The message is a Value and may hold something other than text, such as null; it then
        // becomes an empty string.
        const auto* msg = e.message.getIf<std::string>();
        throw PlatformException(e.code, msg ? *msg : std::string(), e.details);
    }
    co_return e.result;
}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (!handler) {
        _messenger.setMessageHandler(_name, nullptr);
        return;
    }
    _messenger.setMessageHandler(
        _name, [handler = std::move(handler)](const Bytes& message, BinaryMessenger::Reply reply) {
            MethodCall call;
            try {
                // Undecodable bytes are answered here with an error, so the handler runs only with
                // a complete call.
                call = codec::decodeMethodCall(message);
            } catch (const CodecError& e) {
                MethodResult(std::move(reply)).error("malformed-call", e.what());
                return;
            }
            handler(call, std::make_unique<MethodResult>(std::move(reply)));
        });
}

}  // namespace channels
