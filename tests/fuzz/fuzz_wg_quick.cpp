// Any text parses to settings and builds a device body without failing; the
// body has one line per entry and never ends in a line feed.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "host/host_log.h"
#include "host/wg_quick.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (hostlog::setSink([](hostlog::Channel, const QString&) {}), true);
    (void)quiet;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const wgquick::Settings s = wgquick::parseWgQuickConfig(text);
    const QString body = wgquick::buildWgConfig(s);
    qsizetype expected = 2;
    for (const wgquick::Peer& p : s.peers) {
        if (p.publicKey.isEmpty()) __builtin_trap();
        expected += 1 + (p.presharedKey ? 1 : 0) + (p.endpoint ? 1 : 0) + p.allowedIPs.size() + (p.keepalive ? 1 : 0);
        const QString address = wgquick::sanitizeRemoteAddress(p.endpoint);
        if (address.isEmpty()) __builtin_trap();
    }
    // Values never hold line breaks (the text is split at them), so every
    // entry is exactly one line.
    if (body.count(u'\n') + 1 != expected || body.endsWith(u'\n')) __builtin_trap();
    const QString hex = wgquick::base64ToHex(text);
    if (!hex.isEmpty() && hex.size() != 64) __builtin_trap();
    (void)wgquick::sanitizeRemoteAddress(text);
    return 0;
}
