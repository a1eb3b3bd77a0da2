#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace koruvpn::tunneld {

// The saved configurations (a root-only file in the state directory) and the
// record of the running tunnel's changes (a root-only file in the runtime
// directory: what it undoes only makes sense until the next boot), each
// written atomically.
//
// Changes of the configurations apply in memory at once; the state file
// follows in the background, at most one write and fsync per pause (longer
// for a larger file), so a flood of saves costs the disk one file per pause
// and never stalls the loop that serves everyone. A change is acknowledged
// (whenWritten) only once a write that holds it is on disk.
class ConfigStore {
public:
    struct Entry {
        std::string configId;
        uid_t owner = 0;  // who saved it
        nlohmann::json configuration;
        // The configuration's compact JSON text: what the state file holds
        // and what a reply carries, so both are sized and written without
        // serialising it again.
        std::string text;
        std::uint64_t seq = 0;  // increases in save order; a cursor for paging
    };

    ConfigStore(QString stateDir, QString runtimeDir);
    // Writes what is still pending.
    ~ConfigStore();

    // Creates the directories (the state directory 0700) and reads the
    // configurations.
    bool open(QString* error);

    const std::vector<Entry>& entries() const { return _entries; }
    const Entry* find(const std::string& configId) const;
    std::size_t countOwnedBy(uid_t owner) const;
    // Returns the id, or nullopt when `configId` was given but unknown. A new
    // entry belongs to `owner`; a replaced one keeps its owner.
    std::optional<std::string> save(const std::optional<std::string>& configId, uid_t owner,
                                    nlohmann::json configuration);
    void remove(const std::string& configId);

    // Counts the changes of the configurations; a request that moved it is
    // answered through whenWritten.
    std::uint64_t changes() const { return _changes; }
    // `done` runs on the event loop once the state file holds every change
    // made so far (error empty), or once its write failed: those changes are
    // then undone in memory too and `error` says why.
    void whenWritten(std::function<void(const QString& error)> done);
    // Waits for the write in progress and writes what is left (shutdown).
    void flush();
    // State-file writes finished so far.
    std::size_t writeCount() const { return _writeCount; }

    // The pause after a write of `bytes` before the next may start: short for
    // a small file, and never more than kWriteBytesPerSecond on average.
    static std::chrono::milliseconds pauseAfter(std::size_t bytes);
    static constexpr std::chrono::milliseconds kMinWritePause{100};
    static constexpr std::size_t kWriteBytesPerSecond = 512u * 1024u;

    // The running tunnel's record; null when none was left.
    nlohmann::json readRuntime() const;
    void writeRuntime(const nlohmann::json& record) const;
    void clearRuntime() const;

    // A small document of the service's own (`name` in the state directory,
    // or in the runtime directory when `runtime`); null when there is none.
    nlohmann::json readDocument(const QString& name, bool runtime) const;
    bool writeDocument(const QString& name, const nlohmann::json& document, bool runtime) const;
    void removeDocument(const QString& name, bool runtime) const;

private:
    // What a change replaced, so that a failed write can take it back.
    struct Undo {
        enum class Kind { Created, Replaced, Removed } kind;
        Entry previous;
        std::size_t position = 0;
    };
    struct Waiter {
        std::uint64_t change;
        std::function<void(const QString&)> done;
    };
    QByteArray _content() const;
    void _schedule();
    void _startWrite();
    void _finished(std::uint64_t upTo, const QString& error);
    void _rollBack();

    QString _dir, _runDir;
    std::vector<Entry> _entries;
    std::uint64_t _nextSeq = 1;
    std::uint64_t _changes = 0;
    std::uint64_t _written = 0;  // every change up to this one is on disk
    std::vector<std::pair<std::uint64_t, Undo>> _undo;
    std::vector<Waiter> _waiters;
    bool _writing = false;
    std::chrono::steady_clock::time_point _nextWriteAllowed{};
    std::size_t _writeCount = 0;
    QObject _context;  // where the background write reports back
    QTimer _pace;
    QThreadPool _writer;  // one thread; destroyed (and waited for) first
};

// Writes a file with mode 0600 through a temporary file, an fsync, a rename
// and an fsync of the directory: once it returns true, the content survives
// a crash.
bool writeFileAtomically(const QString& path, const QByteArray& content, QString* error);

}  // namespace koruvpn::tunneld
