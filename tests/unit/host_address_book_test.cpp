// The addresses the client reaches its service by while no lookup gets out,
// kept across runs in the preferences.

#include <gtest/gtest.h>

#include "app/platform/host_address_book.h"
#include "tests/support/fakes.h"

namespace {

const QString kApi = QStringLiteral("api.koruvpn.test");

// The book is reached through static calls, so what one test remembers would still be there in the
// next; each test therefore starts and ends by forgetting everything.
class AddressBook : public ::testing::Test {
protected:
    void SetUp() override { HostAddressBook::forgetAll(); }
    void TearDown() override {
        // Detached before the fixture's preferences are destroyed, so the book is not left holding
        // a pointer to them.
        HostAddressBook::keepIn(nullptr);
        HostAddressBook::forgetAll();
    }
    // The next run of the program on the same preferences.
    void nextRun() {
        // The order matters: the memory is emptied while no preferences are attached, so the
        // stored list stays as the last run left it and attaching again has to read it back.
        HostAddressBook::keepIn(nullptr);
        HostAddressBook::forgetAll();
        HostAddressBook::keepIn(&prefs);
    }
    FakePreferences prefs;
};

TEST_F(AddressBook, TheNextRunStartsWithWhatTheLastOneLearnt) {
    const QList<QHostAddress> learnt{QHostAddress("203.0.113.7"), QHostAddress("2001:db8::7")};
    HostAddressBook::remember(QStringLiteral("old.koruvpn.test"), {QHostAddress("203.0.113.1")});
    HostAddressBook::keepIn(&prefs);  // what was learnt before is kept too
    // Remembered in mixed case and looked up below in lower case, so the host name must match
    // whatever its case.
    HostAddressBook::remember(QStringLiteral("API.KORUvpn.test"), learnt);
    nextRun();
    EXPECT_EQ(HostAddressBook::addresses(kApi), learnt);
    EXPECT_EQ(HostAddressBook::addresses(QStringLiteral("old.koruvpn.test")).size(), 1);

    // A newer answer replaces the old one, for the run after too.
    HostAddressBook::remember(kApi, {QHostAddress("203.0.113.8")});
    nextRun();
    EXPECT_EQ(HostAddressBook::addresses(kApi), QList<QHostAddress>{QHostAddress("203.0.113.8")});
}

TEST_F(AddressBook, WhatThePreferenceFileHoldsIsCheckedAndBounded) {
    // Each entry is a host name followed by addresses, separated by spaces. A bad address is
    // dropped alone: the first entry keeps the two good ones around "not-an-address".
    QStringList stored{QStringLiteral("api.koruvpn.test 203.0.113.7 not-an-address 2001:db8::7"),
                       QStringLiteral("noaddress.koruvpn.test"), QStringLiteral("junk.koruvpn.test 300.1.2.3 ::g"),
                       QStringLiteral("   "), QStringLiteral("many.koruvpn.test")};
    // The last entry at this point is "many", which gets 20 addresses, of which 8 are kept.
    for (int i = 0; i < 20; ++i) stored.last() += QStringLiteral(" 198.51.100.%1").arg(i);
    // These 40 hosts bring the list to 45 entries, well past the 16 that may remain stored. The
    // hosts checked below stand at the front.
    for (int i = 0; i < 40; ++i) stored << QStringLiteral("h%1.koruvpn.test 192.0.2.%1").arg(i);
    prefs.setStringList(QStringLiteral("remembered_host_addresses"), stored);
    HostAddressBook::keepIn(&prefs);

    EXPECT_EQ(HostAddressBook::addresses(kApi),
              (QList<QHostAddress>{QHostAddress("203.0.113.7"), QHostAddress("2001:db8::7")}));
    EXPECT_TRUE(HostAddressBook::addresses(QStringLiteral("noaddress.koruvpn.test")).isEmpty());
    EXPECT_TRUE(HostAddressBook::addresses(QStringLiteral("junk.koruvpn.test")).isEmpty());
    EXPECT_EQ(HostAddressBook::addresses(QStringLiteral("many.koruvpn.test")).size(), 8);
    // Read from the preferences and not from the book: attaching an oversized list must also
    // shorten what is stored.
    EXPECT_LE(prefs.getStringList(QStringLiteral("remembered_host_addresses"))->size(), 16)
        << "the file grows past the book's bound";
}

}  // namespace
