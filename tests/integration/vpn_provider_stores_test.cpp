// The state holder on the real stores: the INI preference file and the
// desktop's secret service (gnome-keyring in the test session). What it
// remembers survives a restart, and no secret ever lands in the INI file.
// The engine talks to a fake host and the service is scripted; nothing
// leaves the process but the D-Bus calls to the keyring.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/client_settings.h"
#include "app/platform/keychain_secure_store.h"
#include "app/platform/qsettings_preferences.h"
#include "app/providers/vpn_provider.h"
#include "app/services/server_storage_service.h"
#include "app/services/vpn_service.h"
#include "app/services/web_api_service.h"
#include "async/qt_scheduler.h"
#include "channels/messenger.h"
#include "tests/support/fake_host.h"
#include "tests/support/fakes.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Looks at the environment variable alone and contacts nothing, so a session bus without a keyring
// still passes here.
bool haveSecretService() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }

// Runs the event loop until pred() holds or the real-time limit passed.
bool spinUntil(const std::function<bool()>& pred, int limitMs = 15000) {
    // Single-shot, so the timer turns inactive once the limit has passed and the loop ends. The
    // predicate is asked once more after the loop, so a condition met during the last pass still
    // counts as success.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(limitMs);
    while (!pred() && guard.isActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}
bool finish(async::Task<> task) {
    // Shared ownership gives the driver its own hold on the flag, so a task still suspended when
    // the limit passes does not write into a stack frame that has returned. The flag is set after
    // the co_await, so a task that throws does not set it.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes the task and flag as parameters: parameters are kept
    // in the coroutine frame, while captures would live in the temporary closure.
    auto driver = [](async::Task<> t, std::shared_ptr<bool> d) -> async::Task<> {
        co_await std::move(t);
        *d = true;
    };
    (void)driver(std::move(task), done);
    return spinUntil([&] { return *done; });
}

// Distinct texts that the test can search for by value in the preference file, whatever key they
// might be stored under.
const char* const kPassword = "pw-integration-7f3a";
const char* const kAccess = "acc-integration-1b9c";
const char* const kRefresh = "ref-integration-44d0";
const char* const kPrivateKey = "cHDwffX4RH9vRKswf4YkxNyzJGqgvYUroiC2jA1wFNV=";

// Runs a provider over the real preference file and keyring, with faked network, host and
// connectivity. SetUp builds what outlives a restart (engine, API client, server storage), and
// launch() builds the stores and the provider, as often as a test needs. Members are destroyed in
// reverse order, so the schedulers and fakes declared first outlast the objects that point to
// them.
class ProviderStores : public ::testing::Test {
protected:
    async::QtScheduler scheduler;
    channels::InProcessMessenger messenger{scheduler};
    FakeHost host{messenger.hostSide(), scheduler};
    FakeHttpClientFactory http{scheduler};
    FakeNetProbe net{scheduler};
    FakeConnectivity connectivity;
    FakeWifiInfo wifi;
    ClientSettings settings = ClientSettings::fromFile(QStringLiteral(KORU_TEST_SETTINGS));
    QTemporaryDir dir;
    QString prefsPath = dir.filePath("koruvpn.conf");
    // A service name of this run only, so parallel runs never share items.
    QString service = QStringLiteral("koruvpn-test-%1").arg(QCoreApplication::applicationPid());
    // The engine keeps its own small values; the stores under test are the provider's.
    FakePreferences enginePrefs;
    FakeSecureStore engineSecure;
    // Both stores are null until the first launch() and are replaced by each later one.
    std::unique_ptr<QSettingsPreferences> prefs;
    std::unique_ptr<KeychainSecureStore> secure;
    std::unique_ptr<VpnService> vpn;
    std::unique_ptr<WebApiService> api;
    std::unique_ptr<ServerStorageService> storage;
    std::unique_ptr<VpnProvider> provider;
    // Read by the HTTP handler at request time, so a change takes effect at the next sign-in:
    // false turns the reply into a 401.
    bool signInWorks = true;

    // One source for the sign-in reply, the server list reply and the text handed to the provider
    // directly, so they agree. Json::array is spelled out for the servers because nested braces of
    // string-keyed pairs could otherwise be read as an object.
    Json loginReply() const {
        return {{"token", kAccess},
                {"refresh_token", kRefresh},
                {"user", {{"user_id", "ana@example.test"}, {"product_name", "Pro"}}},
                {"servers", Json::array({{{"id", "kr-1"}, {"host", "kr-1.test"}, {"region", "kr"}}})},
                {"wg_config",
                 {{"server_public_key", "c2VydmVyLXB1YmxpYy1rZXktb2YtdGhlLWludGVncmF0aW9u"},
                  {"peer_private_key", kPrivateKey},
                  {"host", "203.0.113.9"},
                  {"address", "10.66.0.9/32"}}}};
    }

    void SetUp() override {
        if (!haveSecretService())
            GTEST_SKIP() << "skipped: needs a D-Bus session with a secret service (scripts/with-session)";
        // The server name in loginReply() has to resolve and answer on the fake network, hence the
        // same "kr-1.test" in the lookup table.
        net.setReachable(QStringLiteral("127.0.0.1"), 80, true);
        FakeNetProbe::Lookup l;
        l.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
        net.lookups["kr-1.test"] = l;
        host.script = FakeHost::tunnel(500ms, {{2s, 4096}});
        http.handler = [this](const HttpRequest& r) {
            const QString path = r.url.path();
            if (path == u"/api/auth/mlogin")
                return signInWorks ? FakeHttpReply::json(QByteArray::fromStdString(loginReply().dump()))
                                   : FakeHttpReply::json(R"({"detail":"Invalid password"})", 401);
            if (path == u"/api/service/servers") return FakeHttpReply::json(QByteArray::fromStdString(loginReply()["servers"].dump()));
            return FakeHttpReply::json("{}", 404);
        };
        // Static state of the class outlives a fixture, so it is reset before the engine is built.
        VpnService::_isTearingDown = false;
        VpnService::_forgetLogFileForTesting();
        // The stores do not exist yet, so facilities() returns null for both. The two lines below
        // put the engine's own fakes in their place, which also means that launch() can replace
        // the real stores without touching the engine.
        Facilities engine = facilities();
        engine.preferences = &enginePrefs;
        engine.secureStore = &engineSecure;
        vpn = std::make_unique<VpnService>(engine, VpnService::Options{dir.path(), false});
        api = std::make_unique<WebApiService>(scheduler, http, settings, [this](const QString& m) { vpn->log(m); });
        storage = std::make_unique<ServerStorageService>(scheduler, dir.path(), [](const QString&) {});
    }

    // Runs after a skipped SetUp too, hence the second check of the session. It opens its own
    // store on the service name, because the member may still be null, and removes the four secret
    // keys so that a run leaves no items behind.
    void TearDown() override {
        provider.reset();
        if (!haveSecretService()) return;
        KeychainSecureStore cleanup(service);
        for (const char* key : {"saved_password", "auth_token", "refresh_token", "cached_vpn_config"})
            (void)finish(cleanup.remove(QString::fromLatin1(key)));
    }

    Facilities facilities() {
        Facilities f;
        f.scheduler = &scheduler;
        f.messenger = &messenger.appSide();
        // Plain pointers into the fixture: those to the two stores go stale at the next launch(),
        // so the result must be fetched again after the stores are rebuilt.
        f.preferences = prefs.get();
        f.secureStore = secure.get();
        f.http = &http;
        f.net = &net;
        f.connectivity = &connectivity;
        f.wifi = &wifi;
        f.settings = &settings;
        return f;
    }

    // A new process, as far as the stores are concerned: fresh store objects
    // over the same file and the same keyring items.
    void launch(bool runStartup) {
        // The old provider holds pointers to the old stores, so it has to go before they are
        // replaced.
        provider.reset();
        prefs = std::make_unique<QSettingsPreferences>(prefsPath);
        secure = std::make_unique<KeychainSecureStore>(service);
        VpnProvider::Dependencies d;
        d.facilities = facilities();
        d.vpn = vpn.get();
        d.api = api.get();
        d.storage = storage.get();
        // Differs from the "ja" chosen in the test, so "ja" after a restart can only have come
        // from the preferences.
        d.localeName = [] { return std::optional<QString>(QStringLiteral("en_US")); };
        d.runStartup = runStartup;
        provider = std::make_unique<VpnProvider>(std::move(d));
    }

    // Reads the raw bytes from disk, past the store. A file that cannot be opened gives an empty
    // array, which the caller must rule out, since an empty array would pass every "does not
    // contain" check.
    QByteArray preferenceFile() {
        QFile f(prefsPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(ProviderStores, RememberedValuesSurviveARestartAndNoSecretIsInThePreferenceFile) {
    launch(false);
    ASSERT_TRUE(finish(provider->handleWebLoginSuccess(QString::fromStdString(loginReply().dump()))));
    ASSERT_TRUE(provider->isLoggedIn());
    ASSERT_TRUE(finish(provider->setSaveCredentials("ana@example.test", kPassword)));
    ASSERT_TRUE(finish(provider->changeLanguage("ja")));
    ASSERT_TRUE(finish(provider->setSaveSelectedServer()));
    // The configuration is cached without waiting; give the keyring its turn.
    (void)spinUntil([] { return false; }, 300);
    // A separate store object on the same service name shows that the configuration reached the
    // keyring and is not just held by the provider's store.
    KeychainSecureStore probe(service);
    std::optional<QString> cached;
    ASSERT_TRUE(finish(async::run([&]() -> async::Task<> { cached = co_await probe.read("cached_vpn_config"); })));
    ASSERT_TRUE(cached.has_value());
    EXPECT_TRUE(cached->contains(QString::fromLatin1(kPrivateKey)));
    // An older installation's secret left in the file moves to the keyring.
    prefs->setString("refresh_token", "ref-left-by-an-old-version");

    signInWorks = false;  // the next start takes the full path
    launch(true);
    ASSERT_TRUE(spinUntil([&] { return !provider->isInitializing(); }, 25000));

    EXPECT_TRUE(provider->saveCredentials());
    EXPECT_EQ(provider->savedUsername(), QString("ana@example.test"));
    EXPECT_EQ(provider->savedPassword(), QString::fromLatin1(kPassword));
    EXPECT_EQ(provider->languageCode(), QString("ja"));
    EXPECT_TRUE(provider->saveSelectedServer());
    ASSERT_TRUE(provider->vpnConfig().has_value());
    EXPECT_EQ(provider->vpnConfig()->serverHost(), QString("203.0.113.9"));
    EXPECT_TRUE(provider->_cachedConfigIsFresh());
    EXPECT_EQ(provider->servers().size(), 1);  // from the server cache file

    const QByteArray file = preferenceFile();
    ASSERT_FALSE(file.isEmpty());
    EXPECT_TRUE(file.contains("saved_username"));
    for (const char* secret : {kPassword, kAccess, kRefresh, kPrivateKey, "ref-left-by-an-old-version"})
        EXPECT_FALSE(file.contains(secret)) << secret;
    // The "=" ties the match to an entry of the form key=value, so the bare name inside some other
    // text does not count.
    for (const char* key : {"saved_password", "auth_token", "refresh_token", "cached_vpn_config"})
        EXPECT_FALSE(file.contains(QByteArray(key) + "=")) << key;
}

}  // namespace
