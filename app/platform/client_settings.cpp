/*
 * Produces the client's settings from build-time constants, optionally overlaid by one settings
 * file, and keeps a process-wide copy. load() picks the source, fromFile() parses and checks it
 * line by line, and current() stores the result in slot() on first use. A bad file ends in a
 * SettingsError, so a caller never receives partly applied settings.
 */
#include "app/platform/client_settings.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>
#include <optional>

#include "koru_build_settings.h"

namespace {

// Empty until current() or setCurrent() fills it; being local to the function, it is constructed
// on the first call.
std::optional<ClientSettings>& slot() {
    static std::optional<ClientSettings> s;
    return s;
}

// The lookahead caps the whole name at 253 characters. A label has 1 to 63 characters, starts and
// ends with a letter or digit, and may be followed by one final dot.
bool isHostName(const QString& h) {
    static const QRegularExpression re(
        QStringLiteral("^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return re.match(h).hasMatch();
}

bool isPort(const QString& p) {
    bool ok = false;
    const int n = p.toInt(&ok);
    // toInt() accepts a leading plus, so "+443" has to be turned away separately.
    return ok && n >= 1 && n <= 65535 && !p.startsWith(QLatin1Char('+'));
}

bool isIpv4(const QString& v) {
    QHostAddress a;
    // The dot count demands all four parts: "10.1" has one dot and is refused.
    return a.setAddress(v) && a.protocol() == QAbstractSocket::IPv4Protocol && v.count(QLatin1Char('.')) == 3;
}

}  // namespace

bool isValidHostSpec(const QString& value) {
    if (value.isEmpty()) return false;
    QString host = value;
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        if (close < 0) return false;
        const QString rest = host.mid(close + 1);
        // After the bracket comes either nothing or a colon and a valid port, as in "[::1]:8443".
        if (!rest.isEmpty() && !(rest.startsWith(QLatin1Char(':')) && isPort(rest.mid(1)))) return false;
        QHostAddress a;
        // For "[::1]" the bracket closes at index 4, so mid(1, 3) yields "::1".
        return a.setAddress(host.mid(1, close - 1)) && a.protocol() == QAbstractSocket::IPv6Protocol;
    }
    if (host.count(QLatin1Char(':')) > 1) {  // bare IPv6, no port
        QHostAddress a;
        return a.setAddress(host) && a.protocol() == QAbstractSocket::IPv6Protocol;
    }
    const int colon = host.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        // With ":443" the port passes but the host becomes empty, and neither check below accepts
        // that.
        if (!isPort(host.mid(colon + 1))) return false;
        host = host.left(colon);
    }
    QHostAddress a;
    if (a.setAddress(host)) return true;
    return isHostName(host);
}

ClientSettings ClientSettings::builtInDefaults() {
    ClientSettings s;
    s.apiHost = QStringLiteral(KORU_API_HOST);
    s.accountWebHost = QStringLiteral(KORU_ACCOUNT_WEB_HOST);
    s.paymentHost = QStringLiteral(KORU_PAYMENT_HOST);
    s.productWebSite = QStringLiteral(KORU_PRODUCT_WEB_SITE);
    // fromFile() writes to these entries by index, so the list must hold three before a file is
    // applied.
    s.probeResolvers = {QStringLiteral(KORU_PROBE_RESOLVER_1), QStringLiteral(KORU_PROBE_RESOLVER_2),
                        QStringLiteral(KORU_PROBE_RESOLVER_3)};
    s.probeWebHost = QStringLiteral(KORU_PROBE_WEB_HOST);
    s.debugUnlockCode = QStringLiteral(KORU_DEBUG_UNLOCK_CODE);
    s.extraCaFile = QStringLiteral(KORU_EXTRA_CA_FILE);
    s.tunnelSocket = QStringLiteral(KORU_TUNNEL_SOCKET);
    s.tunnelProvider = QStringLiteral(KORU_TUNNEL_PROVIDER);
    return s;
}

// The settings arrive by value and serve as the base: keys absent from the file keep their values,
// and a repeated key takes its last value.
ClientSettings ClientSettings::fromFile(const QString& path, ClientSettings s) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        throw SettingsError(QStringLiteral("%1: cannot read settings file: %2").arg(path, f.errorString()).toStdString());
    QTextStream in(&f);
    int lineNo = 0;
    // This always throws, so the code after a check runs only with an accepted value. It reads
    // lineNo by reference and thus reports the current line.
    auto fail = [&](const QString& key, const QString& why) {
        throw SettingsError(QStringLiteral("%1:%2: %3: %4").arg(path).arg(lineNo).arg(key, why).toStdString());
    };
    while (!in.atEnd()) {
        const QString raw = in.readLine();
        ++lineNo;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) continue;  // sections are cosmetic
        // Only the first equals sign splits the line, so "x_a = b=c" gives the value "b=c". A
        // missing sign (-1) and an empty key (0) both fail.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) fail(line, QStringLiteral("expected key = value"));
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();

        auto host = [&](QString& field) {
            if (!isValidHostSpec(value)) fail(key, QStringLiteral("not a host name or address: \"%1\"").arg(value));
            field = value;
        };
        if (key == QLatin1String("api_host")) host(s.apiHost);
        else if (key == QLatin1String("account_web_host")) host(s.accountWebHost);
        else if (key == QLatin1String("payment_host")) host(s.paymentHost);
        else if (key == QLatin1String("product_web_site")) host(s.productWebSite);
        else if (key == QLatin1String("probe_web_host")) host(s.probeWebHost);
        else if (key.startsWith(QLatin1String("probe_resolver_"))) {
            bool ok = false;
            // The prefix is 15 characters long; "probe_resolver_2" gives 2 and is stored at index
            // 1.
            const int idx = key.mid(15).toInt(&ok);
            if (!ok || idx < 1 || idx > 3) fail(key, QStringLiteral("unknown key"));
            if (!isIpv4(value)) fail(key, QStringLiteral("not an IPv4 address: \"%1\"").arg(value));
            s.probeResolvers[idx - 1] = value;
        } else if (key == QLatin1String("debug_unlock_code")) {
            if (value.isEmpty()) fail(key, QStringLiteral("must not be empty"));
            s.debugUnlockCode = value;
        } else if (key == QLatin1String("extra_ca_file")) s.extraCaFile = value;
        else if (key == QLatin1String("tunnel_socket")) {
            if (!value.startsWith(QLatin1Char('/'))) fail(key, QStringLiteral("must be an absolute path"));
            s.tunnelSocket = value;
        } else if (key == QLatin1String("tunnel_provider")) {
            if (value != QLatin1String("tunneld") && value != QLatin1String("simulated"))
                fail(key, QStringLiteral("must be tunneld or simulated"));
            s.tunnelProvider = value;
        } else if (key.startsWith(QLatin1String("x_"))) {
            // Component-specific keys (tests, sandbox); read by name where used.
            s.extra.insert(key, value);
        } else {
            fail(key, QStringLiteral("unknown key"));
        }
    }
    return s;
}

QString ClientSettings::systemSettingsFile() { return QStringLiteral(KORU_SYSTEM_SETTINGS_FILE); }

ClientSettings ClientSettings::load(const QString& systemFile) {
    const QByteArray path = qgetenv("KORUVPN_SETTINGS");
    // A file named in the environment replaces the system file entirely, and if it cannot be
    // opened, fromFile() throws. An empty variable counts as unset.
    if (!path.isEmpty()) return fromFile(QString::fromLocal8Bit(path));
    // Only a file that is not there means "no site settings"; one that cannot
    // be read stops the program like any other bad settings file.
    if (!systemFile.isEmpty() && QFileInfo::exists(systemFile)) return fromFile(systemFile);
    return builtInDefaults();
}

const ClientSettings& ClientSettings::current() {
    auto& s = slot();
    // If load() throws, the slot stays empty and the next call tries again.
    if (!s) s = load();
    return *s;
}

// Once the slot is filled, this assigns into the same object, so references obtained earlier from
// current() see the new values.
void ClientSettings::setCurrent(const ClientSettings& settings) { slot() = settings; }

QString ClientSettings::apiHostName() const {
    if (apiHost.startsWith(QLatin1Char('['))) return apiHost.mid(1, apiHost.indexOf(QLatin1Char(']')) - 1);
    // Exactly one colon means a port follows: "host:443" gives "host". A bare IPv6 address has
    // more and is returned whole.
    if (apiHost.count(QLatin1Char(':')) == 1) return apiHost.left(apiHost.indexOf(QLatin1Char(':')));
    return apiHost;
}
