#include "tunneld/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>

namespace koruvpn::tunneld {

using nlohmann::json;

bool writeFileAtomically(const QString& path, const QByteArray& content, QString* error) {
    const QByteArray tmp = QFile::encodeName(path + ".tmp");
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    ::fchmod(fd, 0600);
    qsizetype done = 0;
    while (done < content.size()) {
        const auto n = ::write(fd, content.constData() + done, static_cast<std::size_t>(content.size() - done));
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.constData());
            if (error) *error = "cannot write " + path;
            return false;
        }
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        if (error) *error = "cannot replace " + path;
        return false;
    }
    return true;
}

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
        _entries.push_back({e["configId"].get<std::string>(),
                            owner.is_number_unsigned() ? owner.get<uid_t>() : uid_t(0), e["configuration"]});
    }
    return true;
}

const ConfigStore::Entry* ConfigStore::find(const std::string& configId) const {
    for (const auto& e : _entries)
        if (e.configId == configId) return &e;
    return nullptr;
}

std::size_t ConfigStore::countOwnedBy(uid_t owner) const {
    return static_cast<std::size_t>(
        std::count_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.owner == owner; }));
}

std::optional<std::string> ConfigStore::save(const std::optional<std::string>& configId, uid_t owner,
                                             json configuration, QString* error) {
    const auto previous = _entries;
    std::string id;
    if (configId) {
        auto it =
            std::find_if(_entries.begin(), _entries.end(), [&](const Entry& e) { return e.configId == *configId; });
        if (it == _entries.end()) return std::nullopt;
        it->configuration = std::move(configuration);
        id = *configId;
    } else {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        _entries.push_back({id, owner, std::move(configuration)});
    }
    if (!_writeConfigurations(error)) {
        _entries = previous;
        return std::string();
    }
    return id;
}

bool ConfigStore::remove(const std::string& configId, QString* error) {
    const auto previous = _entries;
    std::erase_if(_entries, [&](const Entry& e) { return e.configId == configId; });
    if (!_writeConfigurations(error)) {
        _entries = previous;
        return false;
    }
    return true;
}

bool ConfigStore::_writeConfigurations(QString* error) const {
    json doc{{"configurations", json::array()}};
    for (const auto& e : _entries)
        doc["configurations"].push_back(
            {{"configId", e.configId}, {"uid", e.owner}, {"configuration", e.configuration}});
    return writeFileAtomically(_dir + "/configurations.json", QByteArray::fromStdString(doc.dump(1)), error);
}

json ConfigStore::readRuntime() const {
    // Older versions kept it in the state directory.
    QFile f(_runDir + "/runtime.json");
    if (!f.exists()) f.setFileName(_dir + "/runtime.json");
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    const QByteArray data = f.readAll();
    json doc = json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    return doc.is_object() ? doc : json(nullptr);
}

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

void ConfigStore::clearRuntime() const {
    QFile::remove(_runDir + "/runtime.json");
    QFile::remove(_dir + "/runtime.json");
}

}  // namespace koruvpn::tunneld
