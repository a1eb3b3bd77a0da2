// Guard flags and the wish they belong to.

#include <gtest/gtest.h>

#include <memory>

#include "app/services/flag_guard.h"

namespace {

// The guard raises the flag when built, and two things may lower it: the wish being superseded or
// the guard's own end, unless a newer guard holds the flag by then.
TEST(FlagGuard, AFlowsFlagGoesWithItsWishAndNeverClearsANewerHolder) {
    UserIntent wish;
    bool flag = false;
    auto older = std::make_unique<FlagGuard>(flag, wish);
    EXPECT_TRUE(flag);
    wish.supersede();
    EXPECT_FALSE(flag) << "the stopped flow holds nothing, although it has not ended yet";
    {
        const FlagGuard newer(flag, wish);
        older.reset();  // the stopped flow resumes and ends
        EXPECT_TRUE(flag) << "an older holder cleared the newer one's flag";
    }
    EXPECT_FALSE(flag);
}

TEST(FlagGuard, NothingIsTouchedOnceTheOwnerIsGone) {
    bool flag = false;
    UserIntent outliving;  // a wish that outlives the flag's owner
    std::unique_ptr<FlagGuard> ofWish, ofLife, ofOtherWish;
    {
        // The owner dies before any of the three guards, while the flag lives on in the test, so a
        // late write by a guard would show as false.
        UserIntent owner;
        ofWish = std::make_unique<FlagGuard>(flag, owner);
        ofLife = std::make_unique<FlagGuard>(flag, owner.lifetime());
        // This guard follows one wish but the lifetime of another owner, so superseding the living
        // wish must not write either.
        ofOtherWish = std::make_unique<FlagGuard>(flag, outliving, owner.lifetime());
    }
    ofWish.reset();
    ofLife.reset();
    outliving.supersede();
    ofOtherWish.reset();
    EXPECT_TRUE(flag);
}

}  // namespace
