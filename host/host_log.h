#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// The host's unified-log lines ("KORUvpnConnect …", "KORUvpnState …",
// "KORUvpnAppStats …", "KORUvpnDisconnect …") go through this category.
Q_DECLARE_LOGGING_CATEGORY(lcHostStats)

namespace hostlog {

enum class Channel {
    Console,  // plain lines, "VpnManager: " + message, on standard error
    Unified,  // through lcHostStats
};

// Receives every finished line. The default writes Console lines to standard
// error and Unified lines through lcHostStats. Callable from any thread.
using Sink = std::function<void(Channel channel, const QString& line)>;

inline constexpr char kPrefix[] = "VpnManager: ";

// Writes "VpnManager: " + message.
void plain(const QString& message);
// Writes a unified-log line as it is.
void unified(const QString& line);

// Replaces the sink (an empty one restores the default); returns the old one.
Sink setSink(Sink sink);

// Collects every line while it lives, instead of writing it; for tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    QStringList lines(Channel channel = Channel::Console) const;
    void clear();

private:
    mutable std::mutex mutex_;
    QStringList console_;
    QStringList unified_;
    Sink previous_;
};

}  // namespace hostlog
