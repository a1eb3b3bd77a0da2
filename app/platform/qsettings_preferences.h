#pragma once

#include <QSettings>
#include <memory>

#include "app/platform/preferences.h"

// Preferences in an INI file in the user's configuration directory
// (~/.config/koruvpn/koruvpn.conf). INI keeps no types, so reads accept the
// text a value was written as.
class QSettingsPreferences final : public Preferences {
public:
    QSettingsPreferences();                            // the user's file
    explicit QSettingsPreferences(const QString& path);  // a given file (tests)

    std::optional<bool> getBool(const QString& key) const override;
    std::optional<qint64> getInt(const QString& key) const override;
    std::optional<QString> getString(const QString& key) const override;
    std::optional<QStringList> getStringList(const QString& key) const override;
    void setBool(const QString& key, bool value) override;
    void setInt(const QString& key, qint64 value) override;
    void setString(const QString& key, const QString& value) override;
    void setStringList(const QString& key, const QStringList& value) override;
    void remove(const QString& key) override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;

    QString fileName() const { return _settings->fileName(); }

private:
    void write(const QString& key, const QVariant& value);
    std::unique_ptr<QSettings> _settings;
};
