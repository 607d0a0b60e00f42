// Test main of the core's tests: an application object for events and timers, no widgets.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    setenv("VELLUMATE_BIN", VELLUMATE_BIN_DIR, 0);
    setenv("VELLUMATE_SOURCE", VELLUMATE_SOURCE_DIR, 0);
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
