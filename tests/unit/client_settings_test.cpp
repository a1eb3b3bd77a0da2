/*
 * Checks how client settings are put together: built-in defaults first, then a key = value file
 * laid over them, with the file chosen by load() from an environment variable or a site path. Most
 * tests write a small file into a temporary directory, parse it and compare fields. Mistakes in a
 * file are expected as a SettingsError that gives the path, line and key. The last test changes
 * the process environment, so it must not run alongside other code that reads the same variable.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QFile>

#include "app/platform/client_settings.h"
#include "koru_build_settings.h"

namespace {
// Reuses one file name, and opening for writing truncates, so each call replaces the previous
// text. The QFile is closed when the function returns, which puts the bytes on disk before the
// caller parses them.
QString writeFile(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
}
}  // namespace

TEST(ClientSettings, BuiltInDefaultsCarryThePublicService) {
    const auto s = ClientSettings::builtInDefaults();
    EXPECT_EQ(s.probeResolvers, (QStringList{KORU_PROBE_RESOLVER_1, KORU_PROBE_RESOLVER_2, KORU_PROBE_RESOLVER_3}));
    EXPECT_EQ(s.debugUnlockCode, QStringLiteral("Zxcv5678#"));
    EXPECT_EQ(s.tunnelSocket, QStringLiteral("/run/koruvpn/tunneld.sock"));
}

TEST(ClientSettings, FileOverridesDefaults) {
    QTemporaryDir dir;
    const auto s = ClientSettings::fromFile(writeFile(dir,
        "# test bed\n[service]\napi_host = 127.0.0.1:8443\npayment_host=[::1]:9443\n"
        "probe_resolver_2 = 10.99.0.53\nprobe_web_host = probe.test\ntunnel_provider = simulated\n"
        "x_sandbox_mailbox = on\n"));
    // The sample mixes a comment, a section header and keys with and without spaces around the
    // equals sign. Values keep their port, while apiHostName() drops it.
    EXPECT_EQ(s.apiHost, QStringLiteral("127.0.0.1:8443"));
    EXPECT_EQ(s.apiHostName(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.apiBaseUrl(), QStringLiteral("https://127.0.0.1:8443"));
    EXPECT_EQ(s.paymentHost, QStringLiteral("[::1]:9443"));
    EXPECT_EQ(s.probeResolvers.at(1), QStringLiteral("10.99.0.53"));
    // File keys count from 1 and the list from 0: probe_resolver_2 replaced entry 1, and entry 0
    // keeps its default.
    EXPECT_EQ(s.probeResolvers.at(0), ClientSettings::builtInDefaults().probeResolvers.at(0));
    // Keys such as this x_ one land in extra, whereas a name like bogus in the next test is
    // refused as unknown.
    EXPECT_EQ(s.extra.value("x_sandbox_mailbox"), QStringLiteral("on"));
}

TEST(ClientSettings, BadFilesNameFileLineAndKey) {
    struct Case {
        QByteArray text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"api_host = 127.0.0.1\nbogus = 1\n", ":2: bogus: unknown key"},
        {"api_host = not a host\n", ":1: api_host: not a host name or address"},
        {"\n\napi_host = 127.0.0.1:70000\n", ":3: api_host: not a host name or address"},
        {"api_host = 127.0.0.1:0\n", ":1: api_host:"},
        {"probe_resolver_1 = ::1\n", ":1: probe_resolver_1: not an IPv4 address"},
        {"probe_resolver_4 = 1.2.3.4\n", ":1: probe_resolver_4: unknown key"},
        {"tunnel_socket = relative.sock\n", ":1: tunnel_socket: must be an absolute path"},
        {"just words\n", ":1: just words: expected key = value"},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        const QString path = writeFile(dir, c.text);
        try {
            ClientSettings::fromFile(path);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text.toStdString();
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(path.toStdString() + c.expected), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(ClientSettings::fromFile(dir.filePath("missing.ini")), SettingsError);
}

TEST(ClientSettings, HostSpecs) {
    // A bare ::1 is accepted, but an IPv6 address with a port needs brackets, since its own colons
    // would make the port ambiguous.
    for (const char* ok : {"api.koruvpn.com", "127.0.0.1", "localhost:8443", "[::1]:443", "::1", "a-b.c"})
        EXPECT_TRUE(isValidHostSpec(QString::fromUtf8(ok))) << ok;
    for (const char* bad : {"", "a b", "host:", "host:99999", "-bad.com", "[::1", "[::1]:x", "a;rm -rf"})
        EXPECT_FALSE(isValidHostSpec(QString::fromUtf8(bad))) << bad;
}

TEST(ClientSettings, TheTestSettingsPointOnlyAtLoopback) {
    const auto s = ClientSettings::fromFile(QStringLiteral(KORU_TEST_SETTINGS));
    for (const auto& h : {s.apiHost, s.accountWebHost, s.paymentHost})
        EXPECT_TRUE(h.startsWith("127.") || h.startsWith("[::1]") || h.startsWith("localhost")) << h.toStdString();
    // A resolver outside 127.x would let tests that use these settings send probes off the
    // machine.
    for (const auto& r : s.probeResolvers) EXPECT_TRUE(r.startsWith("127.")) << r.toStdString();
}

// KORUVPN_SETTINGS wins; without it the site's file, when there is one; the
// shipped site file changes nothing until a line is uncommented.
TEST(ClientSettings, SiteFileIsReadOnlyWithoutTheEnvironmentFile) {
    QTemporaryDir dir;
    const QString site = dir.filePath(QStringLiteral("client.ini"));
    {
        QFile f(site);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("api_host = site.test:8443\n");
    }
    const QByteArray saved = qgetenv("KORUVPN_SETTINGS");
    // This goes to settings.ini in the same directory, so client.ini stays intact and both files
    // exist when the variable is tried.
    const QString envFile = writeFile(dir, "api_host = env.test\n");

    qputenv("KORUVPN_SETTINGS", envFile.toLocal8Bit());
    EXPECT_EQ(ClientSettings::load(site).apiHost, QStringLiteral("env.test"));
    qunsetenv("KORUVPN_SETTINGS");
    EXPECT_EQ(ClientSettings::load(site).apiHost, QStringLiteral("site.test:8443"));
    // A missing site file just leaves the defaults, unlike fromFile(), which throws when its file
    // is missing.
    EXPECT_EQ(ClientSettings::load(dir.filePath(QStringLiteral("absent.ini"))).apiHost, QStringLiteral(KORU_API_HOST));
    const auto shipped = ClientSettings::load(QStringLiteral(KORU_SOURCE_DIR "/packaging/client.ini"));
    EXPECT_EQ(shipped.apiHost, QStringLiteral(KORU_API_HOST));
    EXPECT_EQ(shipped.probeResolvers, ClientSettings::builtInDefaults().probeResolvers);
    {
        QFile f(site);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("api_host = not a host\n");
    }
    // A site file that exists but is wrong raises an error and doesn't fall back to the defaults.
    EXPECT_THROW(ClientSettings::load(site), SettingsError);
    qputenv("KORUVPN_SETTINGS", saved);
}
