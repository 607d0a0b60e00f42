// The run as the window drives it: its button, the busy pointer, and closing in the middle.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/Application.h"
#include "support/FakeDialogs.h"
#include "support/FakeSteps.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"

using namespace vellumate;
using namespace vellumate::testing;
using namespace std::chrono_literals;

namespace {

// Builds one started Application per test. The end-program hook is counted instead of ending the
// process, and the steps are replaced by FakeSteps, which the parts own while the test keeps a raw
// pointer to call into them. The output folder is typed into text1 with its trailing separator.
struct WindowRun : ::testing::Test {
    TempDir settings, temp, out, docs;
    FakeDialogs dialogs;
    FakePrinterSystem printers;
    std::unique_ptr<Application> app;
    FakeSteps* steps = nullptr;
    int ended = 0;

    void SetUp() override {
        ApplicationParts parts = TestParts(settings.path(), dialogs, printers);
        parts.endProgram = [this] { ++ended; };
        auto fake = std::make_unique<FakeSteps>(temp.path());
        // The pointer is taken before ownership moves into parts; it stays valid as long as app
        // does.
        steps = fake.get();
        parts.steps = std::move(fake);
        parts.timings = RunTimings{200ms, 0ms};
        app = std::make_unique<Application>(std::move(parts));
        app->Start();
        app->window().text1->setText(out.path() + "/");
    }
};

}  // namespace

// Two files, so the print callback runs twice while the wait pointer shows.
TEST_F(WindowRun, ListCannotBeClearedWhileTheRunShowsTheHourglass) {
    app->window().Files().Append(docs.Write("a.rtf"));
    app->window().Files().Append(docs.Write("b.rtf"));
    steps->onPrint = [&](const QString&) {
        EXPECT_EQ(app->window().Pointer(), PointerShape::Wait);
        // The click happens inside the run, from the print callback. The later count of 2 shows
        // that Clear List had no effect.
        QTest::mouseClick(app->window().pushButton6, Qt::LeftButton);  // "Clear List"
        QTest::mouseMove(app->window().pushButton1);  // buttons leave the hourglass alone
        EXPECT_EQ(app->window().Pointer(), PointerShape::Wait);
    };
    QTest::mouseClick(app->window().pushButton2, Qt::LeftButton);
    EXPECT_EQ(app->window().Files().Count(), 2);
    // Both documents are still rasterised after the attempted clear, and the run ends with a
    // single "Done." message and the default pointer.
    EXPECT_EQ(steps->Matching("Rasterise").size(), 2);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    EXPECT_EQ(app->window().Pointer(), PointerShape::Default);
}

TEST_F(WindowRun, ClosingDuringARunRestoresThePrinterAndEndsTheProgram) {
    app->window().Files().Append(docs.Write("a.rtf"));
    steps->onPrint = [&](const QString&) {
        // The close happens inside a step, so the checks that follow show that the end hook, the
        // restored default printer and the uninstall all happen before close returns.
        app->window().close();
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(steps->defaultPrinter, "Office Laser");
        EXPECT_FALSE(steps->installed);
    };
    QTest::mouseClick(app->window().pushButton2, Qt::LeftButton);
}
