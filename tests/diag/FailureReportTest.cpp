/*
 * Tests how a failure becomes a report, and how Guard runs numbered statements so that a failure
 * in one is reported and the run goes on. ComposeErrorReport builds the text and ReportError shows
 * it in a warning box. Guard calls these with the number of the statement that failed.
 * Interceptors, a failed condition and a report before any statement are covered, as is the
 * application title cut from the product name.
 */
#include <gtest/gtest.h>

#include "diag/Guard.h"
#include "platform/Program.h"
#include "support/FakeDialogs.h"

using namespace vellumate;
using vellumate::testing::FakeDialogs;

namespace {
// The closing sentence that every composed report ends with.
const QString kTail =
    QStringLiteral("Please email screenshot of this message to ") + QLatin1String(kSupportAddress);
}

// The layout is the description, CRLF, the location, "at line" with the number, two carriage
// returns, then the tail. An empty description still keeps its CRLF, and non-ASCII text passes
// through unchanged.
TEST(FailureReport, TextIsComposedPieceByPiece) {
    struct Case {
        QString description;
        QString location;
        int step;
        QString expected;
    } cases[] = {
        {"File not found", Location::kConvert, 104,
         "File not found\r\nin Vellumkit2021/08/31.Form1.PushButton2_Click at line 104\r\r" +
             kTail},
        {"", Location::kFormLoad, 144,
         "\r\nin Vellumkit2021/08/31.Form1.Form_Load at line 144\r\r" + kTail},
        {"Permission denied", Location::kFolderWalk, 0,
         "Permission denied\r\nin MorrowinTitle2021/08/31.AddFolder.GetSubDirectories2016 at line "
         "0\r\r" +
             kTail},
        {QStringLiteral("Δεν βρέθηκε"), Location::kClearList, 100,
         QStringLiteral(
             "Δεν βρέθηκε\r\nin Vellumkit2021/08/31.Form1.PushButton6_Click at line 100\r\r") +
             kTail},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComposeErrorReport(c.description, c.location, c.step), c.expected);
    }
}

TEST(FailureReport, BoxIsAWarningTitledApplicationError) {
    FakeDialogs dialogs;
    ReportError(dialogs, Location::kConvert, 104, Failure(53, "File not found"));
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].caption, "Application Error");
    EXPECT_EQ(dialogs.shown[0].icon, MessageIcon::Warning);
    EXPECT_EQ(dialogs.shown[0].buttons, MessageButtons::Ok);
}

// Both Failure and std::runtime_error are caught. Each is reported with its own statement number,
// and the next Step still runs.
TEST(Guard, ResumesWithTheNextStatementAfterEachFailure) {
    FakeDialogs dialogs;
    Guard guard(dialogs, Location::kConvert);
    QStringList ran;
    guard.Step(100, [&] { ran << "100"; });
    guard.Step(102, [&] { throw Failure(5, "first"); });
    guard.Step(104, [&] {
        ran << "104";
        throw std::runtime_error("second");
    });
    guard.Step(106, [&] { ran << "106"; });
    EXPECT_EQ(ran, QStringList({"100", "104", "106"}));
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_TRUE(dialogs.shown[0].text.startsWith("first\r\n" + Location::kConvert + "at line 102"));
    EXPECT_TRUE(
        dialogs.shown[1].text.startsWith("second\r\n" + Location::kConvert + "at line 104"));
}

TEST(Guard, FailedConditionRunsTheBranch) {
    FakeDialogs dialogs;
    Guard guard(dialogs, Location::kFormLoad);
    bool branch = false;
    // A condition that throws is reported and counts as true, so the guarded branch runs. A
    // condition that returns normally gives its own value, as the Test at 108 shows.
    if (guard.Test(104, []() -> bool { throw Failure(53, "gone"); })) {
        guard.Step(106, [&] { branch = true; });
    }
    EXPECT_TRUE(branch);
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_FALSE(guard.Test(108, [] { return false; }));
}

TEST(Guard, InterceptedFailureEndsTheProcedureWithoutTheStandardReport) {
    FakeDialogs dialogs;
    Guard guard(dialogs, Location::kAddFiles);
    // An interceptor that returns true takes over the failure. No standard report appears and the
    // guard stops, so every later Step is skipped.
    guard.SetInterceptor([&](const Failure& f) {
        if (f.code() != FailureCode::kSelectionTooLarge) return false;
        dialogs.ShowMessage("too many", ApplicationTitle(), MessageButtons::Ok, MessageIcon::None);
        return true;
    });
    bool later = false;
    guard.Step(100, [] { throw Failure(FailureCode::kSelectionTooLarge, "buffer"); });
    guard.Step(102, [&] { later = true; });
    EXPECT_FALSE(later);
    EXPECT_TRUE(guard.Stopped());
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"too many"}));
}

TEST(Guard, ReportsStepZeroBeforeTheFirstNumberedStatement) {
    FakeDialogs dialogs;
    Guard guard(dialogs, Location::kConvert);
    guard.Report(Failure(5, "early"));
    EXPECT_TRUE(dialogs.shown[0].text.contains("at line 0\r\r"));
}

// Cuts repeat while the title is still too long. The long name loses words until it is 35
// characters, because keeping one more word would make 41. A name without a blank is kept whole.
TEST(ApplicationTitle, CutsBeforeTheLastBlankAtLeastOnce) {
    struct Case {
        QString product, title;
    } cases[] = {
        {"Vellumate Software", "Vellumate"},
        {"Single", "Single"},
        {"A very long product name that keeps going on and on Software Suite",
         "A very long product name that keeps"},
        {"Exactly forty characters long name here X", "Exactly forty characters long name here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeriveApplicationTitle(c.product), c.title) << c.product.toStdString();
    EXPECT_EQ(ApplicationTitle(), "Vellumate");
}
