#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/task.h"
#include "channels/codec.h"
#include "channels/messenger.h"

namespace channels {

// An error reply of the other side.
class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string code, std::string message, Value details);
    const std::string& code() const { return _code; }
    const std::string& message() const { return _message; }
    const Value& details() const { return _details; }

private:
    std::string _code;
    std::string _message;
    Value _details;
};

// The other side has no handler for the channel or the method.
class MissingPluginException : public std::runtime_error {
public:
    MissingPluginException(const std::string& method, const std::string& channel);
};

// The answer to one incoming call. Exactly one of success/error/notImplemented
// takes effect; later ones are ignored. A result dropped unanswered sends the
// not-implemented reply, so a caller is never left waiting on a lost handler.
class MethodResult {
public:
    explicit MethodResult(BinaryMessenger::Reply reply) : _reply(std::move(reply)) {}
    ~MethodResult();
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(const Value& result = Value());
    void error(const std::string& code, const std::string& message = {}, const Value& details = Value());
    void notImplemented();
    bool isAnswered() const { return !_reply; }

private:
    void answer(const Bytes& bytes);
    BinaryMessenger::Reply _reply;
};

class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

    MethodChannel(BinaryMessenger& messenger, std::string name);

    const std::string& name() const { return _name; }

    // Throws PlatformException on an error reply, MissingPluginException on the
    // not-implemented reply, CodecError on a malformed reply.
    async::Task<Value> invokeMethod(std::string method, Value arguments = Value());

    void setMethodCallHandler(Handler handler);

private:
    BinaryMessenger& _messenger;
    std::string _name;
};

}  // namespace channels
