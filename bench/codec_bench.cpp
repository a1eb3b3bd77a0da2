// The channel codec on the two messages a connected client exchanges most:
// the "getStats" call and its reply (once a second while verifying, every
// 10 s after), and the "connect" call that carries the wg-quick text.
// Target: a few microseconds per message, far below the 2-ms round trip.
#include <benchmark/benchmark.h>

#include "channels/codec.h"
#include "host/platform_channels.h"

namespace {

using channels::MethodCall;
using channels::Value;
using channels::ValueMap;
namespace codec = channels::codec;

// A wg-quick text of the size the client renders; made-up keys.
const char* const kWgQuick =
    "[Interface]\n"
    "PrivateKey = IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=\n"
    "Address = 10.8.0.7/32\n"
    "DNS = 1.1.1.1, 9.9.9.9\n"
    "MTU = 1280\n"
    "\n"
    "[Peer]\n"
    "PublicKey = ERERERERERERERERERERERERERERERERERERERERERE=\n"
    "Endpoint = 203.0.113.5:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n"
    "PersistentKeepalive = 25\n";

Value statsReply() {
    return host::statsValue(123456789ULL, 98765432ULL, 1700000000ULL);
}

MethodCall connectCall() {
    ValueMap arguments;
    arguments[Value("config")] = Value(std::string(kWgQuick));
    return MethodCall{"connect", Value(std::move(arguments))};
}

void BM_CodecGetStatsCallEncode(benchmark::State& state) {
    const MethodCall call{"getStats", Value()};
    for (auto _ : state) benchmark::DoNotOptimize(codec::encodeMethodCall(call));
}

void BM_CodecGetStatsReplyEncode(benchmark::State& state) {
    const Value reply = statsReply();
    for (auto _ : state) benchmark::DoNotOptimize(codec::encodeSuccessEnvelope(reply));
}

void BM_CodecGetStatsReplyDecode(benchmark::State& state) {
    const channels::Bytes bytes = codec::encodeSuccessEnvelope(statsReply());
    for (auto _ : state) benchmark::DoNotOptimize(codec::decodeEnvelope(bytes));
}

// Both sides of one poll: the call out and back in, the reply built, out and
// back in, as the messenger carries them.
void BM_CodecGetStatsExchange(benchmark::State& state) {
    const MethodCall call{"getStats", Value()};
    for (auto _ : state) {
        const MethodCall received = codec::decodeMethodCall(codec::encodeMethodCall(call));
        benchmark::DoNotOptimize(received.method);
        const channels::Bytes reply = codec::encodeSuccessEnvelope(statsReply());
        benchmark::DoNotOptimize(codec::decodeEnvelope(reply));
    }
}

void BM_CodecConnectCallEncode(benchmark::State& state) {
    const MethodCall call = connectCall();
    for (auto _ : state) benchmark::DoNotOptimize(codec::encodeMethodCall(call));
}

void BM_CodecConnectCallDecode(benchmark::State& state) {
    const channels::Bytes bytes = codec::encodeMethodCall(connectCall());
    for (auto _ : state) benchmark::DoNotOptimize(codec::decodeMethodCall(bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_CodecGetStatsCallEncode);
BENCHMARK(BM_CodecGetStatsReplyEncode);
BENCHMARK(BM_CodecGetStatsReplyDecode);
BENCHMARK(BM_CodecGetStatsExchange);
BENCHMARK(BM_CodecConnectCallEncode);
BENCHMARK(BM_CodecConnectCallDecode);
