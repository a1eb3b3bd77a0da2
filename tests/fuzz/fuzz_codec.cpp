// Decoding arbitrary bytes must answer a value or a CodecError, nothing else;
// a decoded value must survive a re-encode unchanged.
#include <cstddef>
#include <cstdint>

#include "channels/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const channels::Bytes bytes(data, data + size);
    try {
        const channels::Value v = channels::codec::decode(bytes);
        const channels::Value again = channels::codec::decode(channels::codec::encode(v));
        if (!(again == v) && v == v) __builtin_trap();
    } catch (const channels::CodecError&) {
    }
    try {
        channels::codec::decodeMethodCall(bytes);
    } catch (const channels::CodecError&) {
    }
    try {
        channels::codec::decodeEnvelope(bytes);
    } catch (const channels::CodecError&) {
    }
    return 0;
}
