/*
 * Keeps tunnel configurations in memory and mirrors them to one JSON file. A save or removal
 * changes the list at once, records how to undo itself under a rising change number, and starts a
 * timer that spaces the writes. The timer takes a snapshot and hands it to a single worker thread,
 * whose result is queued back to the context's thread; there the waiting callbacks are told, or a
 * failed write's changes are rolled back. open() comes first, as it creates the directories and
 * loads the file. Runtime records and other documents skip the queue and are written directly.
 */
#include "tunneld/config_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>

namespace koruvpn::tunneld {

using nlohmann::json;

// Writes a sibling file and renames it over the target, so a reader finds either the whole old
// content or the whole new one, and a failure before the rename leaves the old file in place. The
// temporary name is fixed, so two writers must not work on one path at the same time. error may be
// null.
bool writeFileAtomically(const QString& path, const QByteArray& content, QString* error) {
    const QByteArray tmp = QFile::encodeName(path + ".tmp");
    // O_TRUNC discards what an interrupted write left behind, and O_NOFOLLOW refuses a symbolic
    // link at this name. The mode given here applies only to a newly created file, hence the
    // fchmod for one that already existed.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    ::fchmod(fd, 0600);
    qsizetype done = 0;
    while (done < content.size()) {
        // A write may take only part of the data. If 4 of 10 bytes went out, the next round starts
        // at offset 4 with 6 left.
        const auto n = ::write(fd, content.constData() + done, static_cast<std::size_t>(content.size() - done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, as the loop might otherwise never end.
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.constData());
            if (error) *error = "cannot write " + path;
            return false;
        }
        done += n;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tmp.constData());
        if (error) *error = "cannot write " + path;
        return false;
    }
    ::close(fd);
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        if (error) *error = "cannot replace " + path;
        return false;
    }
    // The rename itself is only durable once the directory is.
    const int dir =
        ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

ConfigStore::ConfigStore(QString stateDir, QString runtimeDir)
    : _dir(std::move(stateDir)), _runDir(std::move(runtimeDir)) {
    _pace.setSingleShot(true);
    QObject::connect(&_pace, &QTimer::timeout, &_context, [this] { _startWrite(); });
    // One thread keeps the writes in order and the temporary file in one hand.
    _writer.setMaxThreadCount(1);
}

ConfigStore::~ConfigStore() {
    // Settles pending changes while the members still exist. Callbacks still waiting are run from
    // here, so they must not rely on an owner that is already half destroyed.
    flush();
}

// Fails only when a directory cannot be created or an existing file cannot be opened. A file that
// is absent or has the wrong shape gives an empty store and true. Loading does not raise the
// change number, so it causes no write.
bool ConfigStore::open(QString* error) {
    const QByteArray dir = QFile::encodeName(_dir);
    if (!QDir().mkpath(_dir)) {
        if (error) *error = "cannot create " + _dir;
        return false;
    }
    ::chmod(dir.constData(), 0700);
    if (!QDir().mkpath(_runDir)) {
        if (error) *error = "cannot create " + _runDir;
        return false;
    }
    _entries.clear();
    QFile f(_dir + "/configurations.json");
    if (!f.exists()) return true;
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = "cannot read " + f.fileName();
        return false;
    }
    const QByteArray data = f.readAll();
    // With exceptions turned off, a syntax error gives a discarded value, which the is_object test
    // below catches.
    const json doc = json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    if (!doc.is_object() || !doc.contains("configurations") || !doc["configurations"].is_array()) {
        qWarning().noquote() << "ignoring an unreadable configuration file" << f.fileName();
        return true;
    }
    for (const auto& e : doc["configurations"]) {
        if (!e.is_object() || !e.contains("configId") || !e["configId"].is_string() || !e.contains("configuration"))
            continue;
        // An entry without an owner predates owners: nobody can tell whose it
        // is, so only root sees it.
        const auto owner = e.value("uid", json(0));
        // A uid that is negative or not a number also ends up as 0, so a damaged owner never hands
        // the entry to an ordinary user.
        _entries.push_back({e["configId"].get<std::string>(),
                            owner.is_number_unsigned() ? owner.get<uid_t>() : uid_t(0), e["configuration"],
                            e["configuration"].dump(), _nextSeq++});
    }
    return true;
}

// The pointer leads into the list and is good only until the next save, removal or rollback.
const ConfigStore::Entry* ConfigStore::find(const std::string& configId) const {
    for (const auto& e : _entries)
        if (e.configId == configId) return &e;
    return nullptr;
}

std::size_t ConfigStore::countOwnedBy(uid_t owner) const {
    return static_cast<std::size_t>(
        std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.owner == owner; }));
}

// With an id, replaces that configuration and keeps its recorded owner; the owner argument counts
// only for a new entry. An unknown id gives nullopt and changes nothing. The returned id does not
// mean the data is on disk: whenWritten tells that.
std::optional<std::string> ConfigStore::save(const std::optional<std::string>& configId, uid_t owner,
                                             json configuration) {
    // Serialised before anything changes, because dump throws on invalid UTF-8 and the value is
    // moved away below.
    std::string text = configuration.dump();
    if (configId) {
        auto it =
            std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.configId == *configId; });
        if (it == _entries.end()) return std::nullopt;
        // A full copy of the old entry, taken before it is overwritten.
        Undo undo{Undo::Kind::Replaced, *it, 0};
        it->configuration = std::move(configuration);
        it->text = std::move(text);
        _undo.emplace_back(++_changes, std::move(undo));
        _schedule();
        return *configId;
    }
    std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    _entries.push_back({id, owner, std::move(configuration), std::move(text), _nextSeq++});
    _undo.emplace_back(++_changes, Undo{Undo::Kind::Created, Entry{id, owner, {}, {}, 0}, 0});
    _schedule();
    return id;
}

void ConfigStore::remove(const std::string& configId) {
    auto it = std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.configId == configId; });
    if (it == _entries.end()) return;
    // The position is kept so that a rollback puts the entry back where it was.
    Undo undo{Undo::Kind::Removed, std::move(*it), std::size_t(it - _entries.begin())};
    _entries.erase(it);
    _undo.emplace_back(++_changes, std::move(undo));
    _schedule();
}

// Calls back once every change made so far is on disk, with an empty string, or with the error if
// they were undone. With nothing pending the callback still waits for the event loop, so it never
// runs inside this call.
void ConfigStore::whenWritten(std::function<void(const QString&)> done) {
    if (_written == _changes) {
        QTimer::singleShot(0, &_context, [done = std::move(done)] { done(QString()); });
        return;
    }
    _waiters.push_back({_changes, std::move(done)});
}

// Makes the pause grow with the size written, which bounds the average rate: content of half
// kWriteBytesPerSecond asks for 500 ms, unless kMinWritePause is longer.
std::chrono::milliseconds ConfigStore::pauseAfter(std::size_t bytes) {
    return std::max(kMinWritePause, std::chrono::milliseconds(bytes * 1000 / kWriteBytesPerSecond));
}

// Relies on each entry's text matching its configuration, so code that changes one must renew the
// other.
QByteArray ConfigStore::_content() const {
    // The entries' texts are spliced in as they are: the same JSON a dump of
    // the whole would give, for a fraction of the work.
    std::string out = "{\"configurations\":[";
    for (std::size_t i = 0; i < _entries.size(); ++i) {
        const Entry& e = _entries[i];
        if (i) out += ',';
        out += "\n{\"configId\":" + json(e.configId).dump() + ",\"uid\":" + std::to_string(e.owner) +
               ",\"configuration\":" + e.text + "}";
    }
    out += "\n]}\n";
    return QByteArray::fromStdString(out);
}

void ConfigStore::_schedule() {
    // A change made during a write starts nothing here; _finished calls this again and picks it
    // up.
    if (_writing || _pace.isActive() || _written == _changes) return;
    const auto now = std::chrono::steady_clock::now();
    // Even a write that may start at once waits for the loop's turn to end,
    // so that the changes of one turn share it.
    const auto wait = _nextWriteAllowed > now ? _nextWriteAllowed - now : std::chrono::steady_clock::duration(0);
    // Rounded up, since a wait of 0.4 ms cut to 0 would fire before the allowed time.
    _pace.start(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

void ConfigStore::_startWrite() {
    if (_writing || _written == _changes) return;
    const QByteArray content = _content();
    // Has to be read together with the content: it states which changes the snapshot holds, and
    // later ones must not be reported as written.
    const std::uint64_t upTo = _changes;
    _writing = true;
    _nextWriteAllowed = std::chrono::steady_clock::now() + pauseAfter(std::size_t(content.size()));
    const QString path = _dir + "/configurations.json";
    // The pool is waited for before the context goes (see the members' order).
    _writer.start([this, path, content, upTo] {
        QString error;
        writeFileAtomically(path, content, &error);
        // Queued to the context's thread, so the worker never touches the entries, undo records or
        // waiters.
        QMetaObject::invokeMethod(
            &_context, [this, upTo, error] { _finished(upTo, error); }, Qt::QueuedConnection);
    });
}

void ConfigStore::_finished(std::uint64_t upTo, const QString& error) {
    _writing = false;
    ++_writeCount;
    std::vector<Waiter> due;
    if (error.isEmpty()) {
        _written = upTo;
        std::erase_if(_undo, [&](const auto& u) { return u.first <= upTo; });
        // Waiters for later changes stay. If changes up to 5 were written, one waiting for 5 is
        // due and one waiting for 7 remains for the next write.
        auto split =
            std::stable_partition(_waiters.begin(), _waiters.end(), [&](const Waiter& w) { return w.change > upTo; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(_waiters.end()));
        _waiters.erase(split, _waiters.end());
    } else {
        // What is not on disk is taken back: memory and file agree again, and
        // none of those changes was acknowledged.
        qWarning().noquote()
            << QStringLiteral("%1; the configurations saved since the last write are undone").arg(error);
        _rollBack();
        due = std::move(_waiters);
        _waiters.clear();
    }
    // The due callbacks were moved out of _waiters first, because a callback may save again and
    // register a new one.
    for (auto& w : due) w.done(error);
    _schedule();
}

// Undoes changes newest first, including those made while the failed write was running. With an
// entry replaced from A to B to C, this restores B and then A; the other direction would end at B.
void ConfigStore::_rollBack() {
    for (auto it = _undo.rbegin(); it != _undo.rend(); ++it) {
        Undo& u = it->second;
        const auto at = std::find_if(_entries.begin(), _entries.end(),
                                     [&](const Entry& e) { return e.configId == u.previous.configId; });
        switch (u.kind) {
            case Undo::Kind::Created:
                if (at != _entries.end()) _entries.erase(at);
                break;
            case Undo::Kind::Replaced:
                if (at != _entries.end()) *at = std::move(u.previous);
                break;
            case Undo::Kind::Removed:
                _entries.insert(_entries.begin() + std::ptrdiff_t(std::min(u.position, _entries.size())),
                                std::move(u.previous));
                break;
        }
    }
    _undo.clear();
    // The list now equals the last written file, so nothing is pending. The change number is not
    // turned back, which keeps numbers unique.
    _written = _changes;
}

// Brings everything to disk before returning, or rolls it back. It must run on the context's
// thread, as it delivers that object's queued events itself.
void ConfigStore::flush() {
    _pace.stop();
    _writer.waitForDone();
    // The finished write's report is still queued: take it now.
    QCoreApplication::sendPostedEvents(&_context, QEvent::MetaCall);
    // Handling the report may have started the timer again for newer changes; those are written
    // right here instead, with the worker idle.
    _pace.stop();
    if (_written == _changes) return;
    const std::uint64_t upTo = _changes;
    QString error;
    writeFileAtomically(_dir + "/configurations.json", _content(), &error);
    _finished(upTo, error);
    _pace.stop();
}

// Gives null when the record is absent, unreadable or not a JSON object, so callers have one case
// to test.
json ConfigStore::readRuntime() const {
    // Older versions kept it in the state directory.
    QFile f(_runDir + "/runtime.json");
    if (!f.exists()) f.setFileName(_dir + "/runtime.json");
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    const QByteArray data = f.readAll();
    json doc = json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    return doc.is_object() ? doc : json(nullptr);
}

// Written at once on the calling thread; a failure is only logged and the caller does not learn of
// it.
void ConfigStore::writeRuntime(const json& record) const {
    QString error;
    if (!writeFileAtomically(_runDir + "/runtime.json", QByteArray::fromStdString(record.dump()), &error))
        qWarning().noquote() << error;
}

json ConfigStore::readDocument(const QString& name, bool runtime) const {
    QFile f((runtime ? _runDir : _dir) + "/" + name);
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    const QByteArray data = f.readAll();
    json doc = json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    return doc.is_object() ? doc : json(nullptr);
}

// Unlike writeRuntime, reports failure to the caller as well as to the log.
bool ConfigStore::writeDocument(const QString& name, const json& document, bool runtime) const {
    QString error;
    if (writeFileAtomically((runtime ? _runDir : _dir) + "/" + name, QByteArray::fromStdString(document.dump()),
                            &error))
        return true;
    qWarning().noquote() << error;
    return false;
}

void ConfigStore::removeDocument(const QString& name, bool runtime) const {
    QFile::remove((runtime ? _runDir : _dir) + "/" + name);
}

// Both places are cleared, because readRuntime would otherwise fall back to an old record in the
// state directory.
void ConfigStore::clearRuntime() const {
    QFile::remove(_runDir + "/runtime.json");
    QFile::remove(_dir + "/runtime.json");
}

}  // namespace koruvpn::tunneld
