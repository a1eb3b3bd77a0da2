#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

// Every test runs against the loopback-only settings unless it names its own.
int main(int argc, char** argv) {
    setenv("KORUVPN_SETTINGS", KORU_TEST_SETTINGS, 0);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
