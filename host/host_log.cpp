/*
 * Routes finished log lines to a replaceable sink or, when none is set, to standard error or the
 * Qt logging category. Both plain() and unified() go through emitLine(), and Capture swaps its own
 * sink in for its lifetime and puts the previous one back.
 */
#include "host/host_log.h"

#include <cstdio>
#include <utility>

Q_LOGGING_CATEGORY(lcHostStats, "diz.ezidozi.zid.stats")

namespace hostlog {
namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

Sink& currentSink() {
    static Sink sink;
    return sink;
}

void writeDefault(Channel channel, const QString& line) {
    if (channel == Channel::Console) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
    } else {
        qCInfo(lcHostStats).noquote() << line;
    }
}

void emitLine(Channel channel, const QString& line) {
    // The sink is copied under the lock and called outside it, so a sink may itself call setSink()
    // without deadlocking on the mutex.
    Sink sink;
    {
        const std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink)
        sink(channel, line);
    else
        writeDefault(channel, line);
}

}  // namespace

void plain(const QString& message) {
    emitLine(Channel::Console, QLatin1String(kPrefix) + message);
}

void unified(const QString& line) {
    emitLine(Channel::Unified, line);
}

Sink setSink(Sink sink) {
    const std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

Capture::Capture() {
    previous_ = setSink([this](Channel channel, const QString& line) {
        const std::lock_guard lock(mutex_);
        (channel == Channel::Console ? console_ : unified_).append(line);
    });
}

Capture::~Capture() {
    // Restores what was set at construction, so nested captures have to end in reverse order.
    setSink(std::move(previous_));
}

QStringList Capture::lines(Channel channel) const {
    const std::lock_guard lock(mutex_);
    return channel == Channel::Console ? console_ : unified_;
}

void Capture::clear() {
    const std::lock_guard lock(mutex_);
    console_.clear();
    unified_.clear();
}

}  // namespace hostlog
