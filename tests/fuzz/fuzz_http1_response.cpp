// Any bytes from a server: the reader ends in the same outcome however the
// bytes are cut into reads, and never keeps more body than its limit.
#include <cstddef>
#include <cstdint>

#include "app/platform/http1_response_reader.h"

namespace {

struct Outcome {
    Http1ResponseReader::State state;
    int status = 0;
    QByteArray body;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

constexpr qint64 kMaxBody = 4096;

Outcome read(QByteArrayView bytes, qsizetype step, bool close) {
    Http1ResponseReader reader("GET", kMaxBody);
    for (qsizetype at = 0; at < bytes.size(); at += step)
        reader.feed(bytes.sliced(at, std::min(step, bytes.size() - at)));
    if (close) reader.finish();
    Outcome o;
    o.state = reader.state();
    if (reader.error()) o.error = reader.error()->what();
    if (o.state == Http1ResponseReader::State::complete) {
        HttpResponse r = reader.takeResponse();
        o.status = r.status;
        o.body = r.body;
        if (r.body.size() > kMaxBody || r.status < 100 || r.status > 599) __builtin_trap();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const qsizetype step = 1 + data[0] % 17;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    for (bool close : {false, true})
        if (!(read(bytes, bytes.size() + 1, close) == read(bytes, step, close))) __builtin_trap();
    return 0;
}
