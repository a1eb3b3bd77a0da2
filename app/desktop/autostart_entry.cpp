/*
 * Builds, writes and removes one desktop entry in a given autostart folder. The file's presence is
 * the whole setting: no flag is kept in memory, so each question and each change goes to the disk
 * through the same path().
 */
#include "app/desktop/autostart_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
// A desktop entry's Exec argument in double quotes: the quote, backtick,
// dollar and backslash escaped, "%" doubled so that it is no field code.
QString quotedArgument(const QString& arg) {
    QString out;
    out.reserve(arg.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        // Only the extra sign is added here, the character itself follows below: "50%" comes out
        // as "50%%".
        if (c == QLatin1Char('%')) out += QLatin1Char('%');
        out += c;
    }
    out += QLatin1Char('"');
    return out;
}
}  // namespace

AutostartEntry::AutostartEntry(QString directory, QString program)
    : _directory(std::move(directory)), _program(std::move(program)) {}

AutostartEntry AutostartEntry::forCurrentUser() {
    // An unset variable reads as empty, so both cases fall back to the home folder.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is to be ignored, as the base directory rules say.
    if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return AutostartEntry(config + QStringLiteral("/autostart"), QCoreApplication::applicationFilePath());
}

QString AutostartEntry::path() const {
    return QDir(_directory).filePath(QLatin1String(kFileName));
}

bool AutostartEntry::isEnabled() const {
    return QFile::exists(path());
}

QString AutostartEntry::contents() const {
    // Both values go in through one arg() call: chained calls would search the inserted program
    // path too, and replace a "%2" found in it.
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=KORUvpn\n"
               "Comment=Start KORUvpn hidden in the tray\n"
               "Exec=%1 %2\n"
               "Icon=koruvpn\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedArgument(_program), QLatin1String(kHiddenFlag));
}

std::optional<QString> AutostartEntry::setEnabled(bool on) const {
    if (!on) {
        QFile file(path());
        // An entry that is already gone counts as switched off, not as a failure.
        if (file.exists() && !file.remove()) return file.errorString();
        return std::nullopt;
    }
    if (!QDir().mkpath(_directory)) return QStringLiteral("cannot create %1").arg(_directory);
    // Written to a temporary file that takes the entry's place on commit, so a failure leaves an
    // earlier entry as it was. A failed write is reported by commit as well.
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return file.errorString();
    file.write(contents().toUtf8());
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}
