#pragma once

#include <QString>
#include <QMap>
#include <QStringList>
#include <stdexcept>

// Where the client finds the service and its probe targets. Build-time
// defaults, overridden by the INI file named in KORUVPN_SETTINGS, or else by
// the site's file (/etc/koruvpn/client.ini) when there is one.
struct ClientSettings {
    QString apiHost;          // host[:port] of every "/api/…" path and the split-tunnel list
    QString accountWebHost;   // host[:port] of the account pages
    QString paymentHost;      // host[:port] of checkout
    QString productWebSite;   // shown as the title and in footers
    QStringList probeResolvers;  // three IPv4 reachability targets
    QString probeWebHost;        // public web host name of the reachability probe
    QString debugUnlockCode;
    QString extraCaFile;         // PEM, trusted in addition to the system store
    QString tunnelSocket;        // koruvpn-tunneld
    QString tunnelProvider;      // "tunneld" or "simulated"
    // Service URLs are always HTTPS: a settings file cannot turn TLS off.
    static inline const QString scheme = QStringLiteral("https");
    // Extra keys a settings file may carry for a component that reads them by name.
    QMap<QString, QString> extra;

    static ClientSettings builtInDefaults();

    // Defaults, then the file named in KORUVPN_SETTINGS when set, else
    // `systemFile` when it exists. Throws SettingsError naming the file, the
    // line and the key.
    static ClientSettings load(const QString& systemFile = systemSettingsFile());
    static QString systemSettingsFile();
    static ClientSettings fromFile(const QString& path, ClientSettings base = builtInDefaults());

    // The process-wide settings, loaded once at start-up (load() on first use).
    static const ClientSettings& current();
    static void setCurrent(const ClientSettings& s);

    QString apiBaseUrl() const { return scheme + QStringLiteral("://") + apiHost; }
    QString accountWebBaseUrl() const { return scheme + QStringLiteral("://") + accountWebHost; }
    QString paymentBaseUrl() const { return scheme + QStringLiteral("://") + paymentHost; }
    // The host part of apiHost, without a port.
    QString apiHostName() const;
};

class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for a DNS host name or an IPv4/IPv6 address, optionally with ":port"
// (IPv6 in brackets when a port follows); port 1–65535.
bool isValidHostSpec(const QString& value);
