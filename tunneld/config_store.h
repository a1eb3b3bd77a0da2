#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace koruvpn::tunneld {

// The saved configurations (a root-only file in the state directory) and the
// record of the running tunnel's changes (a root-only file in the runtime
// directory: what it undoes only makes sense until the next boot), each
// written atomically.
class ConfigStore {
public:
    struct Entry {
        std::string configId;
        uid_t owner = 0;  // who saved it
        nlohmann::json configuration;
    };

    ConfigStore(QString stateDir, QString runtimeDir) : _dir(std::move(stateDir)), _runDir(std::move(runtimeDir)) {}

    // Creates the directories (the state directory 0700) and reads the
    // configurations.
    bool open(QString* error);

    const std::vector<Entry>& entries() const { return _entries; }
    const Entry* find(const std::string& configId) const;
    std::size_t countOwnedBy(uid_t owner) const;
    // Returns the id, or empty when `configId` was given but unknown. A new
    // entry belongs to `owner`; a replaced one keeps its owner.
    std::optional<std::string> save(const std::optional<std::string>& configId, uid_t owner,
                                    nlohmann::json configuration, QString* error);
    bool remove(const std::string& configId, QString* error);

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
    bool _writeConfigurations(QString* error) const;
    QString _dir, _runDir;
    std::vector<Entry> _entries;
};

// Writes a file with mode 0600 through a temporary file and a rename.
bool writeFileAtomically(const QString& path, const QByteArray& content, QString* error);

}  // namespace koruvpn::tunneld
