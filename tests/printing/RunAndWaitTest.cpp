// The process wait with its busy indicator.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include "printing/RunAndWait.h"
#include "support/ChildHelpers.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using testing::FakeProgress;
using testing::ReadLines;
using testing::TempDir;
using testing::TestChild;
using testing::ZombieChildren;

// CreepStep gives the rise for a span. Index 0 of the table is padding so that spans index it
// directly, and both 20 and 100 give 0.
TEST(RunAndWaitSteps, StepTableForSpansOneToTwenty) {
    const int expected[21] = {0, 10, 5, 3, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
    for (int span = 1; span <= 20; ++span) EXPECT_EQ(CreepStep(span), expected[span]) << span;
    EXPECT_EQ(CreepStep(100), 0);
}

// Halfway cases go to the even neighbour, negatives included, and anything below a half rounds
// down, as 2.4999 shows.
TEST(RunAndWaitSteps, RoundsHalvesToEven) {
    EXPECT_EQ(RoundHalfEven(2.5), 2);
    EXPECT_EQ(RoundHalfEven(3.5), 4);
    EXPECT_EQ(RoundHalfEven(0.5), 0);
    EXPECT_EQ(RoundHalfEven(1.5), 2);
    EXPECT_EQ(RoundHalfEven(-2.5), -2);
    EXPECT_EQ(RoundHalfEven(2.4999), 2);
    EXPECT_EQ(RoundHalfEven(72.5), 72);
}

TEST(RunAndWaitSteps, FourFilesFromFifty) {
    EXPECT_EQ(CreepStep(4), 2);
    // For span 4 the step is 2 and the end is 73; values are set at polls 50, 200, 350 and so on,
    // each one step above the last, starting at the start value.
    EXPECT_EQ(CreepEnd(4, 50), 73);
    EXPECT_EQ(CreepValue(50, 4, 50), 50.0);
    EXPECT_EQ(CreepValue(200, 4, 50), 52.0);
    EXPECT_EQ(CreepValue(350, 4, 50), 54.0);
    // Only every 150th poll from poll 50 sets the value.
    for (int n : {0, 1, 49, 51, 199, 201, 349}) EXPECT_FALSE(CreepValue(n, 4, 50)) << n;
    // It climbs by 2 and stops at 73, never beyond.
    double last = 0;
    // Poll 50+150k gives 50+2k until the cap: k=11 gives 72, and k=12 would give 74, which is held
    // at 73.
    for (int k = 0; k < 40; ++k) {
        const auto v = CreepValue(50 + 150 * k, 4, 50);
        ASSERT_TRUE(v);
        EXPECT_GE(*v, last);
        EXPECT_LE(*v, 73.0);
        last = *v;
    }
    EXPECT_EQ(last, 73.0);
    EXPECT_EQ(CreepValue(50 + 150 * 11, 4, 50), 72.0);
    EXPECT_EQ(CreepValue(50 + 150 * 12, 4, 50), 73.0);
}

TEST(RunAndWaitSteps, SingleFileRunGoesBeyondOneHundred) {
    // Span 1 rises by 10 per value from 100, reaching 190 after nine rises (100+10*9) and staying
    // there.
    EXPECT_EQ(CreepEnd(1, 100), 190);
    EXPECT_EQ(CreepValue(200, 1, 100), 110.0);
    EXPECT_EQ(CreepValue(50 + 150 * 9, 1, 100), 190.0);
    EXPECT_EQ(CreepValue(50 + 150 * 20, 1, 100), 190.0);
}

// Span 20 has step 0, so every value equals the start value.
TEST(RunAndWaitSteps, TwentyFilesDoNotMove) {
    EXPECT_EQ(CreepValue(50, 20, 35), 35.0);
    EXPECT_EQ(CreepValue(50 + 150 * 5, 20, 35), 35.0);
}

// The counter shown is the poll count minus 50, so poll 173 shows 123; with an empty status, the
// leading text and the comma are left out.
TEST(RunAndWaitSteps, CounterText) {
    EXPECT_EQ(WaitCounterText("Processing: a.rtf", 50), "Processing: a.rtf, Please wait.. 0");
    EXPECT_EQ(WaitCounterText("Processing: a.rtf", 173), "Processing: a.rtf, Please wait.. 123");
    EXPECT_EQ(WaitCounterText("", 51), "Please wait.. 1");
}

// A child that exits before the first counter gets only the status text and no value, and its exit
// code comes back unchanged.
TEST(RunAndWait, ProgramThatEndsAtOnceShowsNoCounter) {
    FakeProgress progress;
    progress.value = 40;
    const int code = RunAndWait(TestChild() + " exit 3", 0, &progress, "Processing: a.rtf", 40, 4);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(progress.texts, QStringList{"Processing: a.rtf"});
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(progress.value, 40);
}

// An empty status is replaced by "Progress Bar" when the wait ends.
TEST(RunAndWait, EmptyStatusEndsWithProgressBarText) {
    FakeProgress progress;
    EXPECT_EQ(RunAndWait(TestChild() + " exit 0", 0, &progress, "", 0, 1), 0);
    EXPECT_EQ(progress.texts, QStringList{"Progress Bar"});
}

TEST(RunAndWait, ReturnsExitCodesIncludingTheOldStillActiveValue) {
    // 259 does not fit a Linux exit status, but 3 (259 & 255) and a signal must end the wait.
    EXPECT_EQ(RunAndWait(TestChild() + " exit 259", 0, nullptr, "", 0, 1), 3);
    // A child ended by a signal also ends the wait, with 143 as the expected code.
    EXPECT_EQ(RunAndWait(TestChild() + " signal", 0, nullptr, "", 0, 1), 143);
}

// A command that cannot start returns the negative codes listed here and leaves the progress
// display untouched; an empty line and an empty quoted program name get the same code.
TEST(RunAndWait, ProgramThatCannotBeStartedGivesNegativeCodeAndTouchesNothing) {
    FakeProgress progress;
    struct Case {
        QString line;
        int code;
    };
    for (const Case& c : std::vector<Case>{{"/no/such/program -x", 53 - 2147221504},
                                           {"", 5 - 2147221504},
                                           {"\"\" a b", 5 - 2147221504}}) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(RunAndWait(c.line, 0, &progress, "Processing: a.rtf", 50, 4), c.code)
            << c.line.toStdString();
        // Under one second, so a failed start does not go through the polling wait.
        EXPECT_LT(timer.elapsed(), 1000);
    }
    EXPECT_TRUE(progress.texts.isEmpty());
    EXPECT_TRUE(progress.values.empty());
}

// Without a progress display the call still blocks for the child's full second and reaps it,
// leaving no zombie.
TEST(RunAndWait, WithoutProgressStillWaitsForTheProcess) {
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(RunAndWait(TestChild() + " sleep 1 7", 0, nullptr, "ignored", 0, 1), 7);
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_EQ(ZombieChildren(), 0);
}

// Only style 1 passes DISPLAY to the child; no style, 0, 7 and -1 all hide it, as the child shows
// by writing what it sees into a file.
TEST(RunAndWait, WindowStylesOutsideTheRangeActLikeMinimisedWithoutFocus) {
    TempDir dir;
    qputenv("DISPLAY", ":42");
    struct Case {
        std::optional<int> style;
        QString display;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, "DISPLAY unset"},
                                           {7, "DISPLAY unset"},
                                           {-1, "DISPLAY unset"},
                                           {0, "DISPLAY unset"},
                                           {1, "DISPLAY=:42"}}) {
        // Each case writes its own file; the case without a style uses 99 in the name.
        const QString out = dir.Path(QStringLiteral("env%1.txt").arg(c.style.value_or(99)));
        EXPECT_EQ(RunAndWait(TestChild() + " env " + out + " DISPLAY", c.style, nullptr, "", 0, 1),
                  0);
        EXPECT_EQ(ReadLines(out), QStringList{c.display});
    }
    qunsetenv("DISPLAY");
}

// The command line is split on spaces with double quotes grouping words, so paths with spaces
// arrive as single arguments without their quotes.
TEST(RunAndWait, QuotedArgumentsArriveWhole) {
    TempDir dir;
    const QString out = dir.Path("out file.txt");
    EXPECT_EQ(RunAndWait(TestChild() + " args \"" + out + "\" -o \"/tmp/My Docs/a.tiff\" x", 0,
                         nullptr, "", 0, 1),
              0);
    EXPECT_EQ(ReadLines(out), (QStringList{"-o", "/tmp/My Docs/a.tiff", "x"}));
}

// The 200 ms timer fires during the one-second wait, which shows the wait keeps running the event
// loop.
TEST(RunAndWait, EventsKeepFlowingWhileWaiting) {
    bool fired = false;
    QTimer::singleShot(200, [&fired] { fired = true; });
    RunAndWait(TestChild() + " sleep 1", 0, nullptr, "", 0, 1);
    EXPECT_TRUE(fired);
}

// These two wait for a program that runs past the fifth second (about six seconds each).
TEST(RunAndWaitLong, CounterAppearsAfterFiveSecondsAndValueStartsAtStartValue) {
    // A six-second child passes the five-second mark. The counter starts at 0 and climbs one per
    // poll, and the value is set once, to the start value. The plain status text comes back at the
    // end.
    FakeProgress progress;
    progress.value = 50;
    const int code =
        RunAndWait(TestChild() + " sleep 6 4", 0, &progress, "Processing: b.rtf", 50, 4);
    EXPECT_EQ(code, 4);
    ASSERT_GE(progress.texts.size(), 3);
    EXPECT_EQ(progress.texts.first(), "Processing: b.rtf, Please wait.. 0");
    EXPECT_EQ(progress.texts[1], "Processing: b.rtf, Please wait.. 1");
    // The counter rises by one per poll, then the status text comes back.
    for (qsizetype i = 0; i + 1 < progress.texts.size(); ++i) {
        EXPECT_EQ(progress.texts[i],
                  WaitCounterText("Processing: b.rtf", 50 + static_cast<int>(i)));
    }
    EXPECT_EQ(progress.texts.last(), "Processing: b.rtf");
    EXPECT_EQ(progress.values, std::vector<double>{50.0});
}

// Without status text the counter has no comma, the wait ends on "Progress Bar", and the start
// value of 100 is set once.
TEST(RunAndWaitLong, CounterWithoutStatusTextHasNoComma) {
    FakeProgress progress;
    EXPECT_EQ(RunAndWait(TestChild() + " sleep 5.6", 0, &progress, "", 100, 1), 0);
    ASSERT_GE(progress.texts.size(), 2);
    EXPECT_EQ(progress.texts.first(), "Please wait.. 0");
    EXPECT_EQ(progress.texts.last(), "Progress Bar");
    EXPECT_EQ(progress.values, std::vector<double>{100.0});
}

}  // namespace
}  // namespace vellumate
