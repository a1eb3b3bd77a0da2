#pragma once

#include <QString>
#include <optional>

// The entry in the user's XDG autostart folder that starts the client hidden
// in the tray when the user signs in to the desktop. Switched on it is
// written; switched off it is removed.
class AutostartEntry {
public:
    static constexpr const char* kFileName = "com.koruvpn.client.desktop";
    static constexpr const char* kHiddenFlag = "--hidden";

    // `directory`: the autostart folder; `program`: the client's executable.
    AutostartEntry(QString directory, QString program);
    // `$XDG_CONFIG_HOME/autostart` (else `~/.config/autostart`) and the
    // running program.
    static AutostartEntry forCurrentUser();

    QString path() const;
    bool isEnabled() const;
    // Answers the failure's text, or none when done.
    std::optional<QString> setEnabled(bool on) const;
    // The entry's text, with `program` quoted as desktop entries require.
    QString contents() const;

private:
    QString _directory;
    QString _program;
};
