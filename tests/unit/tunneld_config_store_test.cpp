// koruvpn-tunneld's store across restarts: whose each configuration is, and
// where the record of the running tunnel's changes lives.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "tests/support/spin_until.h"
#include "tunneld/config_store.h"

using koruvpn::tunneld::ConfigStore;
using nlohmann::json;

namespace {

// One temporary root for both directories of the store. Each open() builds a new ConfigStore on
// the same paths, which is how the tests stand in for a restart or look at what is on disk.
struct StoreDirs {
    QTemporaryDir root;
    QString state() const { return root.filePath("state"); }
    QString run() const { return root.filePath("run"); }
    std::unique_ptr<ConfigStore> open() const {
        auto store = std::make_unique<ConfigStore>(state(), run());
        QString error;
        EXPECT_TRUE(store->open(&error)) << error.toStdString();
        return store;
    }
};

TEST(TunneldConfigStore, OwnersSurviveARestartAndEntriesWithoutOneAreRoots) {
    StoreDirs dirs;
    std::string mine, theirs;
    {
        auto store = dirs.open();
        // Without an id, save makes a new entry owned by the given uid and returns its id; with an
        // id, as below, it replaces that entry and returns the same id.
        mine = store->save(std::nullopt, 4242, json{{"n", 1}}).value();
        theirs = store->save(std::nullopt, 4243, json{{"n", 2}}).value();
        // A replaced entry keeps the owner it had.
        ASSERT_EQ(store->save(mine, 0, json{{"n", 3}}), mine);
    }
    // The first store is gone by now, so these entries come from disk. The replacement was saved
    // with uid 0, yet the owner must still be 4242.
    auto store = dirs.open();
    ASSERT_EQ(store->entries().size(), 2u);
    EXPECT_EQ(store->find(mine)->owner, 4242u);
    EXPECT_EQ(store->find(mine)->configuration, (json{{"n", 3}}));
    EXPECT_EQ(store->find(theirs)->owner, 4243u);
    EXPECT_EQ(store->countOwnedBy(4242), 1u);

    // A state file from before owners were kept.
    QFile f(dirs.state() + "/configurations.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The first entry has no uid and the second a negative one; both must load as owned by uid 0
    // instead of being dropped.
    f.write(R"({"configurations":[{"configId":"old","configuration":{}},)"
            R"({"configId":"odd","uid":-5,"configuration":{}}]})");
    f.close();
    auto legacy = dirs.open();
    EXPECT_EQ(legacy->find("old")->owner, 0u);
    EXPECT_EQ(legacy->find("odd")->owner, 0u);
}

TEST(TunneldConfigStore, TheRuntimeRecordLivesInTheRuntimeDirectoryAndAnOlderOneIsStillFound) {
    StoreDirs dirs;
    auto store = dirs.open();
    store->writeRuntime(json{{"interface", "kv0"}});
    EXPECT_TRUE(QFile::exists(dirs.run() + "/runtime.json"));
    EXPECT_FALSE(QFile::exists(dirs.state() + "/runtime.json"));
    EXPECT_EQ(store->readRuntime().value("interface", ""), "kv0");
    store->clearRuntime();
    EXPECT_TRUE(store->readRuntime().is_null());

    // Left in the state directory by an older version: read once, then gone.
    QFile f(dirs.state() + "/runtime.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"interface":"kv1"})");
    f.close();
    // The runtime directory holds no record after the clear above, so the read falls back to the
    // state directory.
    EXPECT_EQ(store->readRuntime().value("interface", ""), "kv1");
    // Clearing has to remove the record from the state directory as well, or the next read would
    // find the old tunnel again.
    store->clearRuntime();
    EXPECT_FALSE(f.exists());
}

}  // namespace

namespace {

// The store's writes report on the event loop.
bool settle(const std::function<bool()>& done) {
    return spinUntil(done, 5000);
}

TEST(TunneldConfigStore, AChangeIsAcknowledgedOnlyOnceOnDiskAndTheChangesOfAMomentShareOneWrite) {
    StoreDirs dirs;
    auto store = dirs.open();
    // What a crash right at the acknowledgement would leave.
    std::vector<std::size_t> onDiskWhenAcknowledged;
    // Each acknowledgement opens a second store on the same directories and counts its entries, so
    // it sees what has reached the disk and not what the first store has in memory.
    const auto acknowledge = [&] {
        store->whenWritten([&](const QString& error) {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
            onDiskWhenAcknowledged.push_back(dirs.open()->entries().size());
        });
    };
    // The event loop does not run between these saves, so the three changes gather in one write
    // and each acknowledgement then finds 3 entries.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(store->save(std::nullopt, 4242, json{{"n", i}}));
        acknowledge();
    }
    EXPECT_TRUE(onDiskWhenAcknowledged.empty()) << "acknowledged before the write";
    ASSERT_TRUE(settle([&] { return onDiskWhenAcknowledged.size() == 3; }));
    EXPECT_EQ(onDiskWhenAcknowledged, (std::vector<std::size_t>{3, 3, 3}));
    EXPECT_EQ(store->writeCount(), 1u);

    // Changes that come while a write is recent wait for the pause and then
    // go together.
    const std::string first = store->entries().front().configId;
    // Here the loop does run after each save, so it is the pause after the first write that holds
    // these changes back, not a lack of turns.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(store->save(first, 4242, json{{"n", 10 + i}}));
        acknowledge();
        QCoreApplication::processEvents();
    }
    // Removes another entry than `first`, which leaves 2 of the 3.
    store->remove(store->entries().back().configId);
    acknowledge();
    // 3 acknowledgements from the first batch, 5 from the loop and 1 for the removal make 9.
    ASSERT_TRUE(settle([&] { return onDiskWhenAcknowledged.size() == 9; }));
    EXPECT_EQ(store->writeCount(), 2u);
    EXPECT_EQ(onDiskWhenAcknowledged.back(), 2u);
    // Five saves of one entry shared the write, and the last of them, 10 + 4, is what stays.
    EXPECT_EQ(dirs.open()->find(first)->configuration, (json{{"n", 14}}));
}

TEST(TunneldConfigStore, AFailedWriteUndoesTheChangesItHeldAndSaysSo) {
    StoreDirs dirs;
    auto store = dirs.open();
    const std::string kept = store->save(std::nullopt, 4242, json{{"n", 1}}).value();
    // Writes the first entry out before the failure is set up, so there is a state on disk to go
    // back to.
    store->flush();
    // The temporary file cannot be made.
    ASSERT_TRUE(QDir().mkdir(dirs.state() + "/configurations.json.tmp"));
    // A replacement, a new entry and a removal share the failing batch. Undoing it must bring back
    // the removed entry with n = 1, not the 2 it held just before its removal, and drop the entry
    // of uid 4243.
    store->save(kept, 4242, json{{"n", 2}});
    store->save(std::nullopt, 4243, json{{"n", 3}});
    store->remove(kept);
    std::optional<QString> failure;
    store->whenWritten([&](const QString& error) { failure = error; });
    ASSERT_TRUE(settle([&] { return failure.has_value(); }));
    EXPECT_FALSE(failure->isEmpty());
    ASSERT_EQ(store->entries().size(), 1u);
    EXPECT_EQ(store->find(kept)->configuration, (json{{"n", 1}}));

    // Once the disk takes writes again, nothing of the failed batch comes back.
    ASSERT_TRUE(QDir().rmdir(dirs.state() + "/configurations.json.tmp"));
    // This save starts from the restored entries, so the file must hold exactly two: the old n = 1
    // and the new n = 4.
    const std::string next = store->save(std::nullopt, 4243, json{{"n", 4}}).value();
    store->flush();
    const auto reopened = dirs.open();
    ASSERT_EQ(reopened->entries().size(), 2u);
    EXPECT_EQ(reopened->find(kept)->configuration, (json{{"n", 1}}));
    EXPECT_EQ(reopened->find(next)->configuration, (json{{"n", 4}}));
}

}  // namespace
