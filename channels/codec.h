#pragma once

#include <stdexcept>
#include <string>

#include "channels/value.h"

namespace channels {

// Malformed or truncated bytes; decoding never reads past the input.
class CodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MethodCall {
    std::string method;
    Value arguments;
};

// The standard message codec: a tagged binary encoding (null, bool, int32,
// int64, double, UTF-8 string, byte list, list, map) and the method-call and
// reply envelopes built on it.
namespace codec {

Bytes encode(const Value& v);
Value decode(const Bytes& bytes);  // throws CodecError

Bytes encodeMethodCall(const MethodCall& call);
MethodCall decodeMethodCall(const Bytes& bytes);  // throws CodecError

Bytes encodeSuccessEnvelope(const Value& result);
Bytes encodeErrorEnvelope(const std::string& code, const std::string& message, const Value& details);

struct Envelope {
    bool success = true;
    Value result;  // success
    std::string code;  // error
    Value message;     // error: text or null
    Value details;     // error
};
// An empty reply is the not-implemented reply and is not an envelope.
Envelope decodeEnvelope(const Bytes& bytes);  // throws CodecError

}  // namespace codec
}  // namespace channels
