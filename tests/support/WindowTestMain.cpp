// Test main of the window tests: an offscreen QApplication, so widgets run without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("VELLUMATE_BIN", VELLUMATE_BIN_DIR, 0);
    setenv("VELLUMATE_SOURCE", VELLUMATE_SOURCE_DIR, 0);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
