#include "tunneld/resolver_watch.h"

#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cstring>

namespace koruvpn::tunneld {

namespace {
using namespace std::chrono_literals;

// Long enough for a writer's truncate and write to land as one change, far
// below the second within which the tunnel's DNS is back.
constexpr auto kSettle = 10ms;

constexpr std::uint32_t kDirEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

bool RewriteBudget::take(Clock::time_point now) {
    if (now < _pausedUntil) return false;
    while (!_taken.empty() && now - _taken.front() >= kWindow) _taken.pop_front();
    if (int(_taken.size()) >= kRewrites) {
        _taken.clear();
        _pausedUntil = now + kBackOff;
        return false;
    }
    _taken.push_back(now);
    return true;
}

ResolverWatch::ResolverWatch(QString path, Hooks hooks, QObject* parent)
    : QObject(parent), _path(std::move(path)), _name(QFileInfo(_path).fileName()), _hooks(std::move(hooks)) {
    _settle.setSingleShot(true);
    _settle.setInterval(kSettle);
    connect(&_settle, &QTimer::timeout, this, [this] { _check(); });
    _resume.setSingleShot(true);
    connect(&_resume, &QTimer::timeout, this, [this] { _check(); });

    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const QByteArray dir = QFile::encodeName(QFileInfo(_path).absolutePath());
    if (_fd < 0 || ::inotify_add_watch(_fd, dir.constData(), kDirEvents | IN_ONLYDIR) < 0) {
        qWarning().noquote() << "cannot watch the resolver settings in" << QFileInfo(_path).absolutePath() << ":"
                             << QString::fromLocal8Bit(std::strerror(errno));
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
        return;
    }
    _watchFile();
    _seenInPlace = _hooks.inPlace();
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, [this] { _onEvents(); });
}

ResolverWatch::~ResolverWatch() {
    _notifier.reset();
    if (_fd >= 0) ::close(_fd);
}

// The file itself too: a write through another name of it (a bind mount, a
// link's target elsewhere) reaches no directory watch of ours.
void ResolverWatch::_watchFile() {
    const int wd = ::inotify_add_watch(_fd, QFile::encodeName(_path).constData(), kFileEvents);
    if (wd != _fileWd && _fileWd >= 0) ::inotify_rm_watch(_fd, _fileWd);
    _fileWd = wd;
}

void ResolverWatch::_onEvents() {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool relevant = false;
    for (;;) {
        const auto n = ::read(_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (const char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // Other files of the directory are not ours to look at.
            if (e->wd == _fileWd || (e->mask & IN_Q_OVERFLOW) || (e->len > 0 && QFile::decodeName(e->name) == _name))
                relevant = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    if (relevant && !_settle.isActive()) _settle.start();
}

void ResolverWatch::_check() {
    _watchFile();
    if (_hooks.inPlace()) {
        _seenInPlace = true;
        return;
    }
    // A resolver tool may show our servers a little after it took them; one
    // that never does would make every change of its file look like a reset.
    if (!_seenInPlace) return;
    const auto now = RewriteBudget::Clock::now();
    if (now < _budget.pausedUntil()) return;  // the back-off's end looks again
    if (!_budget.take(now)) {
        qWarning().noquote() << QStringLiteral(
                                    "the tunnel's DNS in %1 was undone %2 times within %3 s; leaving it to the other "
                                    "program for %4 s")
                                    .arg(_path)
                                    .arg(RewriteBudget::kRewrites)
                                    .arg(RewriteBudget::kWindow.count())
                                    .arg(RewriteBudget::kBackOff.count());
        _resume.start(std::chrono::duration_cast<std::chrono::milliseconds>(_budget.pausedUntil() - now));
        return;
    }
    _hooks.restore();
    // Our own write is a change too; it settles on the check it causes.
}

}  // namespace koruvpn::tunneld
