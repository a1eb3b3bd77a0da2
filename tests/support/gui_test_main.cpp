/*
 * Runs the GUI tests under a QApplication, offscreen unless the environment names another
 * platform.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    // Both variables must be set before QApplication, which picks its platform plugin when
    // constructed; the 0 keeps values already set.
    setenv("KORUVPN_SETTINGS", KORU_TEST_SETTINGS, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
