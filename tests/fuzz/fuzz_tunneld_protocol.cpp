// The tunnel service's frame decoder, request parser and configuration
// validators on arbitrary bytes: no crash, no hang, and whatever a
// configuration passes must survive a second round unchanged.

#include "tunneld/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace koruvpn::tunneld;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Split the input in two feeds so partial frames are exercised too.
    FrameDecoder decoder;
    const std::size_t half = size / 2;
    decoder.feed(reinterpret_cast<const char*>(data), half);
    QByteArray payload;
    for (int round = 0; round < 2; ++round) {
        for (;;) {
            const auto r = decoder.next(payload);
            if (r == FrameDecoder::Result::NeedMore || r == FrameDecoder::Result::TooLarge) break;
            if (r != FrameDecoder::Result::Frame) continue;
            Request req;
            ProtocolError err;
            if (!parseRequest(payload, req, err)) continue;
            const auto cfg = req.body.find("configuration");
            if (cfg == req.body.end()) continue;
            nlohmann::json normalised;
            if (!normaliseConfiguration(*cfg, normalised)) {
                nlohmann::json again;
                if (normaliseConfiguration(normalised, again) || again != normalised) std::abort();
                TunnelSettings s;
                (void)parseTunnelSettings(normalised["providerConfiguration"], s);
            }
        }
        decoder.feed(reinterpret_cast<const char*>(data) + half, size - half);
    }
    // The raw bytes as a payload and as a device answer as well.
    Request req;
    ProtocolError err;
    (void)parseRequest(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), req, err);
    (void)statsFromUapi(std::string(reinterpret_cast<const char*>(data), size));
    (void)parseCidr(std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64)));
    return 0;
}
