#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace koruvpn::tunneld {

// How often the tunnel's DNS is put back within a window: a program that
// fights over the resolver settings gets a few rewrites, then the field
// for a while, so that neither side spins.
class RewriteBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kRewrites = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kBackOff{60};

    // Whether a rewrite may happen at `now`; counts it when it may.
    bool take(Clock::time_point now);
    // Until when no rewrite may happen; a past point when one may.
    Clock::time_point pausedUntil() const { return _pausedUntil; }

private:
    std::deque<Clock::time_point> _taken;
    Clock::time_point _pausedUntil{};
};

// Watches the file that shows the machine's resolver settings while a tunnel
// with DNS is up and, once it has shown the tunnel's DNS, has that put back
// (within the budget above) whenever another program's change undoes it.
// The directory is watched as well as the file: NetworkManager and most DHCP
// clients replace the file by a rename, which the old file's watch never sees.
class ResolverWatch : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> inPlace;  // the tunnel's DNS is what the file shows
        std::function<void()> restore;  // puts it back, logging what it replaced
    };

    ResolverWatch(QString path, Hooks hooks, QObject* parent = nullptr);
    ~ResolverWatch() override;

private:
    void _onEvents();
    void _check();
    void _watchFile();

    QString _path, _name;
    Hooks _hooks;
    int _fd = -1;
    int _fileWd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
    QTimer _settle;  // a burst of events is one check
    QTimer _resume;  // the end of a back-off
    RewriteBudget _budget;
    bool _seenInPlace = false;
};

}  // namespace koruvpn::tunneld
