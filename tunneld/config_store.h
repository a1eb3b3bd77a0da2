#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace koruvpn::tunneld {

// The saved configurations and the record of the running tunnel's changes,
// each a root-only file in the state directory, written atomically.
class ConfigStore {
public:
    struct Entry {
        std::string configId;
        nlohmann::json configuration;
    };

    explicit ConfigStore(QString stateDir) : _dir(std::move(stateDir)) {}

    // Creates the directory (0700) and reads the configurations.
    bool open(QString* error);

    const std::vector<Entry>& entries() const { return _entries; }
    const Entry* find(const std::string& configId) const;
    // Returns the id, or empty when `configId` was given but unknown.
    std::optional<std::string> save(const std::optional<std::string>& configId, nlohmann::json configuration,
                                     QString* error);
    bool remove(const std::string& configId, QString* error);

    // The running tunnel's record; null when none was left.
    nlohmann::json readRuntime() const;
    void writeRuntime(const nlohmann::json& record) const;
    void clearRuntime() const;

private:
    bool _writeConfigurations(QString* error) const;
    QString _dir;
    std::vector<Entry> _entries;
};

// Writes a file with mode 0600 through a temporary file and a rename.
bool writeFileAtomically(const QString& path, const QByteArray& content, QString* error);

}  // namespace koruvpn::tunneld
