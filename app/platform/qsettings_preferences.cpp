/*
 * Keeps preferences in an INI file through QSettings. The setters share write, which flushes each
 * change to disk at once, so a setter costs a file access. The getters judge the stored QVariant
 * by its type, because a value set in this process keeps its type while one loaded from the file
 * comes back as text.
 */
#include "app/platform/qsettings_preferences.h"

#include <QFile>

QSettingsPreferences::QSettingsPreferences()
    : _settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("koruvpn"),
                                            QStringLiteral("koruvpn"))) {}

QSettingsPreferences::QSettingsPreferences(const QString& path)
    : _settings(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

std::optional<bool> QSettingsPreferences::getBool(const QString& key) const {
    const QVariant v = _settings->value(key);
    if (!v.isValid()) return std::nullopt;
    if (v.metaType() == QMetaType::fromType<bool>()) return v.toBool();
    const QString s = v.toString();
    // Text loaded from the file must match exactly: "true" gives true, while "1" or "True" gives
    // nullopt.
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<qint64> QSettingsPreferences::getInt(const QString& key) const {
    const QVariant v = _settings->value(key);
    if (!v.isValid()) return std::nullopt;
    bool ok = false;
    // Going through text handles both a stored number and one loaded from the file: "42" gives 42,
    // while "4x", empty text or a number beyond 64 bits gives nullopt.
    const qint64 n = v.toString().toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<QString> QSettingsPreferences::getString(const QString& key) const {
    const QVariant v = _settings->value(key);
    if (!v.isValid() || v.metaType() == QMetaType::fromType<QStringList>()) return std::nullopt;
    return v.toString();
}

std::optional<QStringList> QSettingsPreferences::getStringList(const QString& key) const {
    const QVariant v = _settings->value(key);
    if (!v.isValid()) return std::nullopt;
    // A one-element list reads back from INI as a plain string.
    if (v.metaType() == QMetaType::fromType<QString>()) return QStringList{v.toString()};
    return v.toStringList();
}

void QSettingsPreferences::write(const QString& key, const QVariant& value) {
    _settings->setValue(key, value);
    // The flush comes before the permissions because the first write creates the file, and
    // permissions can only be set on a file that exists.
    _settings->sync();
    // The file may hold identifiers of the user's account: keep it private.
    QFile::setPermissions(_settings->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void QSettingsPreferences::setBool(const QString& key, bool value) { write(key, value); }
void QSettingsPreferences::setInt(const QString& key, qint64 value) { write(key, value); }
void QSettingsPreferences::setString(const QString& key, const QString& value) { write(key, value); }
void QSettingsPreferences::setStringList(const QString& key, const QStringList& value) { write(key, value); }

void QSettingsPreferences::remove(const QString& key) {
    // QSettings also removes the keys below this one, such as "a/b" when "a" is removed.
    _settings->remove(key);
    _settings->sync();
}

// True for a value of any type, so a typed getter may still answer nullopt for the same key.
bool QSettingsPreferences::contains(const QString& key) const { return _settings->contains(key); }

QStringList QSettingsPreferences::keys() const { return _settings->allKeys(); }
