/*
 * Checks that preferences and secrets written through one store object can be read back by a
 * second one over the same file or keyring. The preference test calls its store directly on a file
 * in a temporary directory. The secret test turns coroutine calls into blocking ones with await
 * and awaitVoid, which pump the Qt event loop on the calling thread, and is skipped when no D-Bus
 * session address is set.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "app/platform/keychain_secure_store.h"
#include "app/platform/qsettings_preferences.h"

namespace {
// Runs a task to completion on the real event loop (the keychain answers over D-Bus).
template <typename T>
T await(async::Task<T> task) {
    std::optional<T> out;
    std::exception_ptr err;
    bool done = false;
    // The runner reports through references to the locals above. An exception is caught here and
    // thrown again after the loop, so a failing task reaches the test as an ordinary throw.
    auto runner = [&]() -> async::Task<> {
        try {
            out = co_await task;
        } catch (...) {
            err = std::current_exception();
        }
        done = true;
    };
    auto t = async::run(runner);
    QTimer guard;
    guard.start(10000);
    while (!done && guard.isActive()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (err) std::rethrow_exception(err);
    if (!done) throw std::runtime_error("timed out");
    return *out;
}
void awaitVoid(async::Task<> task) {
    // await keeps its result in an optional, which cannot hold void, so the task is wrapped in one
    // that yields true.
    await([](async::Task<> t) -> async::Task<bool> {
        co_await t;
        co_return true;
    }(std::move(task)));
}
bool haveSecretService() { return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"); }
}  // namespace

TEST(PlatformStores, PreferencesSurviveARestartWithTheirTypes) {
    QTemporaryDir dir;
    const QString path = dir.filePath("koruvpn.conf");
    {
        QSettingsPreferences p(path);
        p.setBool("save_credentials", true);
        // Needs a 64-bit integer: the signed 32-bit maximum is 2147483647.
        p.setInt("cached_vpn_config_ts", 1766112000123);
        p.setString("saved_username", "user@example.test");
        p.setStringList("pinned_regions", {"kr"});
        p.setStringList("udp_fail_cache", {"wifi:home|1.2.3.4|1766112000123", "ethernet|5.6.7.8|1"});
        p.setBool("auto_connect", false);
    }
    QSettingsPreferences p(path);
    EXPECT_EQ(p.getBool("save_credentials"), true);
    EXPECT_EQ(p.getBool("auto_connect"), false);
    EXPECT_EQ(p.getInt("cached_vpn_config_ts"), 1766112000123);
    EXPECT_EQ(p.getString("saved_username"), QString("user@example.test"));
    EXPECT_EQ(p.getStringList("pinned_regions"), QStringList{"kr"});
    EXPECT_EQ(p.getStringList("udp_fail_cache")->size(), 2);
    // Text asked for as a bool reads as absent, not as false.
    EXPECT_EQ(p.getBool("saved_username"), std::nullopt);
    EXPECT_EQ(p.getInt("missing"), std::nullopt);
    p.remove("saved_username");
    EXPECT_FALSE(p.contains("saved_username"));
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions{});
}

TEST(PlatformStores, SecretsGoToTheSecretServiceAndSurviveANewStore) {
    if (!haveSecretService()) GTEST_SKIP() << "skipped: needs a D-Bus session with a secret service (scripts/with-session)";
    // The stores below get no service name of their own, so the process id in the key keeps
    // parallel runs apart.
    const QString key = QStringLiteral("auth_token_test_%1").arg(QCoreApplication::applicationPid());
    {
        KeychainSecureStore store;
        awaitVoid(store.write(key, QStringLiteral("tok-123")));
    }
    KeychainSecureStore again;
    EXPECT_EQ(await(again.read(key)), std::optional<QString>(QStringLiteral("tok-123")));
    awaitVoid(again.remove(key));
    EXPECT_EQ(await(again.read(key)), std::nullopt);
    awaitVoid(again.remove(key));  // removing a missing item is not an error
}
