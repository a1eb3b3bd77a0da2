// koruvpn-tunneld's store across restarts: whose each configuration is, and
// where the record of the running tunnel's changes lives.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "tunneld/config_store.h"

using koruvpn::tunneld::ConfigStore;
using nlohmann::json;

namespace {

struct StoreDirs {
    QTemporaryDir root;
    QString state() const { return root.filePath("state"); }
    QString run() const { return root.filePath("run"); }
    ConfigStore open() const {
        ConfigStore store(state(), run());
        QString error;
        EXPECT_TRUE(store.open(&error)) << error.toStdString();
        return store;
    }
};

TEST(TunneldConfigStore, OwnersSurviveARestartAndEntriesWithoutOneAreRoots) {
    StoreDirs dirs;
    std::string mine, theirs;
    {
        auto store = dirs.open();
        mine = store.save(std::nullopt, 4242, json{{"n", 1}}, nullptr).value();
        theirs = store.save(std::nullopt, 4243, json{{"n", 2}}, nullptr).value();
        // A replaced entry keeps the owner it had.
        ASSERT_EQ(store.save(mine, 0, json{{"n", 3}}, nullptr), mine);
    }
    auto store = dirs.open();
    ASSERT_EQ(store.entries().size(), 2u);
    EXPECT_EQ(store.find(mine)->owner, 4242u);
    EXPECT_EQ(store.find(mine)->configuration, (json{{"n", 3}}));
    EXPECT_EQ(store.find(theirs)->owner, 4243u);
    EXPECT_EQ(store.countOwnedBy(4242), 1u);

    // A state file from before owners were kept.
    QFile f(dirs.state() + "/configurations.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(R"({"configurations":[{"configId":"old","configuration":{}},)"
            R"({"configId":"odd","uid":-5,"configuration":{}}]})");
    f.close();
    auto legacy = dirs.open();
    EXPECT_EQ(legacy.find("old")->owner, 0u);
    EXPECT_EQ(legacy.find("odd")->owner, 0u);
}

TEST(TunneldConfigStore, TheRuntimeRecordLivesInTheRuntimeDirectoryAndAnOlderOneIsStillFound) {
    StoreDirs dirs;
    auto store = dirs.open();
    store.writeRuntime(json{{"interface", "kv0"}});
    EXPECT_TRUE(QFile::exists(dirs.run() + "/runtime.json"));
    EXPECT_FALSE(QFile::exists(dirs.state() + "/runtime.json"));
    EXPECT_EQ(store.readRuntime().value("interface", ""), "kv0");
    store.clearRuntime();
    EXPECT_TRUE(store.readRuntime().is_null());

    // Left in the state directory by an older version: read once, then gone.
    QFile f(dirs.state() + "/runtime.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"interface":"kv1"})");
    f.close();
    EXPECT_EQ(store.readRuntime().value("interface", ""), "kv1");
    store.clearRuntime();
    EXPECT_FALSE(f.exists());
}

}  // namespace
