#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include "convert/ConversionRun.h"
#include "convert/SystemSteps.h"
#include "diag/Guard.h"
#include "support/FakeDialogs.h"
#include "support/FakePrinterSystem.h"
#include "support/FakeSteps.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;
using namespace std::chrono_literals;

namespace {

// temp is the steps' working folder where PDFs land, out is the output folder, and docs holds the
// inputs. Members are built in the order they are declared, so temp must come before steps, which
// takes its path, and run must come last because it keeps references to the four objects before
// it.
struct RunFixture : ::testing::Test {
    TempDir temp, out, docs;
    FakeWindow window;
    FakeDialogs dialogs;
    FakeSteps steps{temp.path()};
    // The second value is the pause that steps.sleeps records once for each entry; the four-entry
    // test expects four pauses of 5000ms.
    RunTimings timings{200ms, 5000ms};
    ConversionRun run{window, dialogs, steps, timings};

    // option1 sends results to the output folder, which is given with a trailing slash.
    void SetUp() override {
        window.outputFolder = out.path() + "/";
        window.option1 = true;
        window.option2 = false;
    }
    // Each document is a minimal RTF whose body is its own name, so every input differs.
    QString Doc(const QString& name) { return docs.Write(name, "{\\rtf1 " + name.toUtf8() + "}"); }
};

}  // namespace

// With nothing listed, the run shows only the message: no system step is called and the mouse
// pointer is never changed.
TEST_F(RunFixture, EmptyListSaysSoAndLeavesThePrinterAlone) {
    run.PushButton2_Click();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"No files added."}));
    EXPECT_EQ(dialogs.shown[0].caption, "Vellumate");
    EXPECT_TRUE(steps.calls.isEmpty());
    EXPECT_FALSE(run.IsConverting());
    EXPECT_TRUE(window.pointers.empty());
}

// The folder is checked only when option1 is selected. With option2 the result goes beside the
// input, so docs/Letter.tiff appears even though the output folder does not exist.
TEST_F(RunFixture, MissingOutputFolderRefusedOnlyForTheFirstChoice) {
    window.files.Append(Doc("Letter.rtf"));
    window.outputFolder = out.Path("missing/");
    run.PushButton2_Click();
    EXPECT_EQ(dialogs.MessageTexts(),
              QStringList({"Folder does not exist. Please select another folder."}));
    EXPECT_TRUE(steps.calls.isEmpty());

    window.SetOption2Selected(true);  // the folder text is not examined then
    run.PushButton2_Click();
    EXPECT_EQ(dialogs.MessageTexts().last(), "Done.");
    EXPECT_TRUE(QFileInfo::exists(docs.Path("Letter.tiff")));
}

// Progress goes up by 100/4 = 25 for each entry, then resets to 0. The entry ".rtf" gets the PDF
// ".pdf" but the TIFF ".rtf.tiff", because the PDF name and the result name are worked out
// differently. Setup calls come first and restore/remove come last. The temporary folder ends
// empty and the list is left unchanged.
TEST_F(RunFixture, FourEntriesConvertInOrderWithProgressAndCleanUp) {
    const QStringList names = {"Letter.rtf", "a.b.rtf", ".rtf", "README"};
    for (const QString& n : names) window.files.Append(Doc(n));
    const QStringList before = window.files.entries;
    run.PushButton2_Click();

    EXPECT_EQ(window.progress.values, (std::vector<double>{25, 50, 75, 100, 0}));
    EXPECT_EQ(window.progress.texts,
              QStringList({"Processing: Letter.rtf", "Processing: a.b.rtf", "Processing: .rtf",
                           "Processing: README", "Progress Bar"}));
    const QStringList expectedResults = {"Letter.tiff", "a.b.tiff", ".rtf.tiff", "README.tiff"};
    const QStringList expectedPdfs = {"Letter.pdf", "a.b.pdf", ".pdf", "README.pdf"};
    const QStringList rasterised = steps.Matching("Rasterise ");
    ASSERT_EQ(rasterised.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rasterised[i], "Rasterise " + temp.Path(expectedPdfs[i]) + " -> " +
                                     out.Path(expectedResults[i]));
        EXPECT_TRUE(QFileInfo::exists(out.Path(expectedResults[i])));
    }
    EXPECT_EQ(steps.calls.first(), "GetDefaultPrinter");
    EXPECT_EQ(steps.calls[1], "Select Tallowmere PDF Writer");
    EXPECT_EQ(steps.calls[2], "Install");
    EXPECT_EQ(steps.calls.mid(steps.calls.size() - 2),
              QStringList({"Restore Office Laser", "Remove"}));
    EXPECT_EQ(steps.defaultPrinter, "Office Laser");
    EXPECT_EQ(steps.sleeps, (std::vector<std::chrono::milliseconds>(4, 5000ms)));
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    EXPECT_EQ(window.pointer, PointerShape::Default);
    EXPECT_EQ(window.progress.text, "Progress Bar");
    EXPECT_EQ(window.files.entries, before);
    EXPECT_TRUE(QDir(temp.path()).isEmpty());
    EXPECT_FALSE(run.IsConverting());
}

// Each entry's PDF path must be configured before that entry is printed, or the writer would save
// to the previous entry's path.
TEST_F(RunFixture, EachEntryIsPrintedAfterItsPdfPathIsConfigured) {
    window.files.Append(Doc("one.rtf"));
    window.files.Append(Doc("two.rtf"));
    run.PushButton2_Click();
    QStringList order;
    for (const QString& c : steps.calls)
        if (c.startsWith("Configure") || c.startsWith("Print"))
            order << c.section(' ', 0, 0) + " " + QFileInfo(c.section(' ', 1)).fileName();
    EXPECT_EQ(order, QStringList({"Configure one.pdf", "Print one.rtf", "Configure two.pdf",
                                  "Print two.rtf"}));
}

// The click made from inside onPrint is ignored while a run is in progress: the printer is queried
// once, each of the two entries prints once, and "Done." appears once.
TEST_F(RunFixture, SecondPressDuringARunStartsNothing) {
    window.files.Append(Doc("a.rtf"));
    window.files.Append(Doc("b.rtf"));
    steps.onPrint = [&](const QString&) { run.PushButton2_Click(); };
    run.PushButton2_Click();
    EXPECT_EQ(steps.Matching("GetDefaultPrinter").size(), 1);
    EXPECT_EQ(steps.Matching("Print").size(), 2);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
}

// When the writer cannot become the default, nothing is installed or printed, yet the closing
// steps still restore the printer and remove the writer, and no error message is shown.
TEST_F(RunFixture, PdfWriterThatCannotBecomeDefaultGivesOnlyDone) {
    window.files.Append(Doc("a.rtf"));
    steps.canSwitch = false;
    run.PushButton2_Click();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    EXPECT_TRUE(steps.Matching("Print").isEmpty());
    EXPECT_TRUE(steps.Matching("Install").isEmpty());
    EXPECT_EQ(steps.Matching("Restore"), QStringList({"Restore Office Laser"}));
    EXPECT_EQ(steps.Matching("Remove").size(), 1);
    EXPECT_EQ(window.progress.text, "Progress Bar");
}

// The stuck entry gets an error message, with its own caption, that names its full path. The
// entries before and after it are still converted.
TEST_F(RunFixture, DocumentThatNeverPrintsIsReportedByNameAndSkipped) {
    window.files.Append(Doc("good1.rtf"));
    window.files.Append(Doc("stuck.rtf"));
    window.files.Append(Doc("good2.rtf"));
    steps.neverPrints << "stuck.rtf";
    run.PushButton2_Click();
    const QStringList texts = dialogs.MessageTexts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts[0].startsWith("\"" + docs.Path("stuck.rtf") + "\" was not printed"));
    EXPECT_TRUE(texts[0].contains(Location::kConvert + "at line 202"));
    EXPECT_EQ(dialogs.Messages()[0].caption, "Application Error");
    EXPECT_EQ(texts[1], "Done.");
    EXPECT_TRUE(QFileInfo::exists(out.Path("good1.tiff")));
    EXPECT_FALSE(QFileInfo::exists(out.Path("stuck.tiff")));
    EXPECT_TRUE(QFileInfo::exists(out.Path("good2.tiff")));
}

// The failure text is the first line of the report. The entry is still printed once, because the
// writer keeps a PDF path from before.
TEST_F(RunFixture, FailedStatementIsReportedAndTheRunGoesOn) {
    window.files.Append(Doc("a.rtf"));
    steps.failConfigure = true;
    steps.outputFile = temp.Path("a.pdf");  // the writer still holds the previous path
    run.PushButton2_Click();
    const QStringList texts = dialogs.MessageTexts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0].section("\r\n", 0, 0), "registry refused");
    EXPECT_TRUE(texts[0].contains("at line 160\r\r"));
    EXPECT_EQ(steps.Matching("Print").size(), 1);
    EXPECT_EQ(texts[1], "Done.");
}

// The result choice is read again for each entry: switching to option2 while the first entry
// prints sends only the second entry's TIFF beside its input.
TEST_F(RunFixture, ResultPlacesFollowTheChoiceReadForEachEntry) {
    window.files.Append(Doc("first.rtf"));
    window.files.Append(Doc("second.rtf"));
    steps.onPrint = [&](const QString& input) {
        if (input.endsWith("first.rtf")) window.SetOption2Selected(true);
    };
    run.PushButton2_Click();
    EXPECT_TRUE(QFileInfo::exists(out.Path("first.tiff")));
    EXPECT_TRUE(QFileInfo::exists(docs.Path("second.tiff")));
}

// Only the two entries present at the start are printed, but progress divides by the list's
// current size: 1/2 gives 50, then 2/3 of 100 gives 66.67 after late.rtf was added.
TEST_F(RunFixture, EntriesAddedDuringTheRunAreNotConverted) {
    window.files.Append(Doc("a.rtf"));
    window.files.Append(Doc("b.rtf"));
    steps.onPrint = [&](const QString& input) {
        if (input.endsWith("a.rtf")) window.files.Append(Doc("late.rtf"));
    };
    run.PushButton2_Click();
    EXPECT_EQ(steps.Matching("Print").size(), 2);
    EXPECT_EQ(window.progress.values[0], 50);
    EXPECT_NEAR(window.progress.values[1], 200.0 / 3, 1e-9);  // share of the list as it is now
}

// 32770 entries is past the signed 16-bit limit of 32767, and every one of them must still be
// rasterised.
TEST_F(RunFixture, MoreThan32767EntriesAreAllConverted) {
    const QString doc = Doc("same.rtf");
    for (int i = 0; i < 32770; ++i) window.files.Append(doc);
    run.PushButton2_Click();
    EXPECT_EQ(steps.Matching("Rasterise").size(), 32770);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
}

// Closing during the pause after printing gives the printer back, uninstalls the writer, deletes
// the PDF and cancels the pending job all at once. A second close when the run is idle must not
// cancel anything again.
TEST_F(RunFixture, ClosingDuringARunGivesThePrinterBackAndLeavesNoJobOrPdf) {
    window.files.Append(Doc("a.rtf"));
    steps.onSleep = [&] {
        steps.jobs.push_back({3, JobState::kPending});
        ASSERT_TRUE(QFileInfo::exists(temp.Path("a.pdf")));
        run.AbandonForClose();
        EXPECT_EQ(steps.defaultPrinter, "Office Laser");
        EXPECT_FALSE(steps.installed);
        EXPECT_FALSE(QFileInfo::exists(temp.Path("a.pdf")));
        EXPECT_EQ(steps.jobs[0].state, JobState::kCancelled);
    };
    run.PushButton2_Click();
    const int cancels = steps.Matching("Cancel jobs").size();
    run.AbandonForClose();  // idle: nothing more happens
    EXPECT_EQ(steps.Matching("Restore").size(), 2);
    EXPECT_EQ(steps.Matching("Cancel jobs").size(), cancels);
}

// The fake prints no PDF for A.rtf, so any file found at the PDF path is stale. It must be deleted
// before printing, or ignored because its modification time, set 60 s in the past, is older than
// the print step.
TEST_F(RunFixture, PdfOlderThanThePrintStepNeverPassesForTheEntrysPdf) {
    // A file at the PDF path before printing (an earlier run's), and one that lands during the
    // print step but was written before it (a late job's): neither becomes this entry's TIFF.
    struct Case {
        const char* what;
        bool before;
    } cases[] = {{"left before the run", true}, {"landed with an old time", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is shared by both cases, so the records and the list are cleared first.
        dialogs.shown.clear();
        steps.calls.clear();
        window.files.entries.clear();
        window.files.Append(Doc("A.rtf"));
        steps.neverPrints = QStringList{"A.rtf"};
        const QString stale = temp.Path("A.pdf");
        if (c.before) temp.Write("A.pdf", "%PDF-1.4 stale");
        steps.onPrint = [&](const QString&) {
            if (c.before) {
                EXPECT_FALSE(QFileInfo::exists(stale)) << "removed before printing";
                return;
            }
            temp.Write("A.pdf", "%PDF-1.4 stale");
            QFile file(stale);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                             QFileDevice::FileModificationTime);
        };
        run.PushButton2_Click();
        EXPECT_TRUE(steps.Matching("Rasterise").isEmpty());
        EXPECT_FALSE(QFileInfo::exists(out.Path("A.tiff")));
        EXPECT_EQ(dialogs.MessageTexts().last(), "Done.");
        QFile::remove(stale);
    }
}

// The fixture's short timing lets the wait for held.rtf pass its bound. Held job 41 is then
// cancelled and named in the message, and good.rtf is still converted.
TEST_F(RunFixture, WaitThatPassesItsBoundCancelsTheUsersUnfinishedJobsAndSaysSo) {
    window.files.Append(Doc("held.rtf"));
    window.files.Append(Doc("good.rtf"));
    steps.neverPrints << "held.rtf";
    steps.onPrint = [&](const QString& input) {
        if (input.endsWith("held.rtf")) steps.jobs.push_back({41, JobState::kHeld});
    };
    run.PushButton2_Click();
    const QStringList texts = dialogs.MessageTexts();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(
        texts[0].startsWith("\"" + docs.Path("held.rtf") + "\" was not printed to a PDF within"));
    EXPECT_TRUE(texts[0].contains("Its print job 41 was cancelled."));
    EXPECT_EQ(steps.jobs[0].state, JobState::kCancelled);
    EXPECT_TRUE(QFileInfo::exists(out.Path("good.tiff")));
    EXPECT_EQ(texts[1], "Done.");
}

// The run's 60 s bound is far longer than the allowed 30 s, so the run can only finish in time if
// a job that has ended, in any of the three states, stops the wait early. Job 7 came before the
// print and must be ignored.
TEST_F(RunFixture, WaitEndsAtOnceWhenTheJobEndedWithoutAPdf) {
    ConversionRun quick(window, dialogs, steps, RunTimings{60s, 5000ms, 10ms});
    struct Case {
        JobState state;
        QString says;
    } cases[] = {
        {JobState::kAborted, "its print job 8 ended without writing one (aborted)"},
        {JobState::kCancelled, "its print job 8 ended without writing one (cancelled)"},
        {JobState::kCompleted, "its print job 8 ended without writing one (completed)"},
    };
    steps.jobs.push_back({7, JobState::kCompleted});  // an earlier job is not this entry's
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says.toStdString());
        dialogs.shown.clear();
        window.files.entries.clear();
        window.files.Append(Doc("lost.rtf"));
        steps.neverPrints = QStringList{"lost.rtf"};
        // resize(1) drops the job 8 left by the previous case and keeps the earlier job 7.
        steps.jobs.resize(1);
        steps.onPrint = [&](const QString&) { steps.jobs.push_back({8, c.state}); };
        QElapsedTimer took;
        took.start();
        quick.PushButton2_Click();
        EXPECT_LT(took.elapsed(), 30000) << "waited for a PDF that could not come";
        const QStringList texts = dialogs.MessageTexts();
        ASSERT_EQ(texts.size(), 2);
        EXPECT_EQ(texts[0].section("\r\n", 0, 0), "\"" + docs.Path("lost.rtf") +
                                                      "\" was not printed to a PDF: " + c.says +
                                                      "; it was skipped.");
        EXPECT_EQ(texts[1], "Done.");
    }
}

// The print step queues pending job 12 and then throws. The run must report the failure, skip the
// wait, cancel job 12, never rasterise refused.pdf, and go on to convert good.tiff, which gives
// three messages in all.
TEST_F(RunFixture, FailedPrintStepSkipsTheWaitAndStopsWhatItSent) {
    ConversionRun quick(window, dialogs, steps, RunTimings{60s, 5000ms, 10ms});
    window.files.Append(Doc("refused.rtf"));
    window.files.Append(Doc("good.rtf"));
    steps.onPrint = [&](const QString& input) {
        if (!input.endsWith("refused.rtf")) return;
        steps.jobs.push_back({12, JobState::kPending});  // would keep the wait going
        throw Failure(5, "the word processor refused it");
    };
    QElapsedTimer took;
    took.start();
    quick.PushButton2_Click();
    EXPECT_LT(took.elapsed(), 30000) << "waited although the print step failed";
    const QStringList texts = dialogs.MessageTexts();
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[0].section("\r\n", 0, 0), "the word processor refused it");
    EXPECT_TRUE(texts[0].contains("at line 172"));
    EXPECT_TRUE(texts[1].startsWith("\"" + docs.Path("refused.rtf") +
                                    "\" was skipped. Its print job 12 was cancelled."));
    EXPECT_EQ(texts[2], "Done.");
    EXPECT_TRUE(steps.Matching("Rasterise " + temp.Path("refused.pdf")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(out.Path("good.tiff")));
}

// Each case makes a different step fail, yet "Done." is the last message, restore and remove are
// the last two calls, nothing starts a second run, no call names the relative a.pdf, and the decoy
// file in the working folder survives.
TEST_F(RunFixture, NoFailureEscapesTheRunAndTheClosingStepsAlwaysRun) {
    // The working folder holds a file named like the PDF: a relative PDF path would find it.
    TempDir work;
    work.Write("a.pdf", "%PDF-1.4 someone else's");
    const QString before = QDir::currentPath();
    QDir::setCurrent(work.path());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        QString reported;
    } cases[] = {
        {"temporary folder missing",
         [&] {
             // A temporary folder that is missing and one given as the relative path "tmp" are
             // both reported as failures.
             steps.temporaryFolder = []() -> QString {
                 throw Failure(76, "The temporary folder /nowhere does not exist");
             };
         },
         "at line 158"},
        {"temporary folder relative",
         [&] { steps.temporaryFolder = [] { return QString("tmp"); }; }, "at line 158"},
        {"print step lets a failure escape", [&] { steps.escapeFromPrint = true; },
         "escaped from the print step"},
        {"stage lets a failure escape", [&] { steps.escapeFromRasterise = true; },
         "escaped from the rasteriser stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears every hook and record so that only this case's arrangement is in effect.
        steps.temporaryFolder = nullptr;
        steps.escapeFromPrint = steps.escapeFromRasterise = false;
        steps.calls.clear();
        dialogs.shown.clear();
        window.files.entries.clear();
        window.files.Append(Doc("a.rtf"));
        c.arrange();
        run.PushButton2_Click();
        const QStringList texts = dialogs.MessageTexts();
        ASSERT_GE(texts.size(), 2);
        EXPECT_TRUE(texts.join("\n").contains(c.reported)) << texts.join("\n").toStdString();
        EXPECT_EQ(texts.last(), "Done.");
        EXPECT_EQ(steps.calls.mid(steps.calls.size() - 2),
                  QStringList({"Restore Office Laser", "Remove"}));
        EXPECT_FALSE(run.IsConverting());
        for (const QString& call : steps.calls) {
            EXPECT_FALSE(call.startsWith("Configure a.pdf") || call.contains(" a.pdf ->"))
                << "a relative PDF path was used: " << call.toStdString();
        }
    }
    QDir::setCurrent(before);
    EXPECT_TRUE(QFileInfo::exists(work.Path("a.pdf")));
}

// A folder with or without a trailing slash gives the same result. option2 uses the input's own
// folder, network prefix included. With neither option selected, the result is placed as with
// option1. The root folder "/" gives "/Letter.tiff", not a double slash.
TEST(ResultPath, ChoicesAndNames) {
    struct Case {
        QString input;
        bool option1, option2;
        QString folder, result;
    } cases[] = {
        {"/docs/Letter.rtf", true, false, "/out/", "/out/Letter.tiff"},
        {"/docs/Letter.rtf", true, false, "/out", "/out/Letter.tiff"},
        {"/docs/Letter.rtf", false, true, "/out/", "/docs/Letter.tiff"},
        {"//server/share/Docs/Letter.rtf", false, true, "", "//server/share/Docs/Letter.tiff"},
        {"/docs/a.b.rtf", true, false, "/out/", "/out/a.b.tiff"},
        {"/docs/.rtf", true, false, "/out/", "/out/.rtf.tiff"},
        {"/docs/Letter", true, false, "/out/", "/out/Letter.tiff"},
        {"/docs/Letter.rtf", false, false, "/out", "/out/Letter.tiff"},  // neither: like the first
        {"/docs/Letter.rtf", true, false, "/", "/Letter.tiff"},  // the root, not a network prefix
        {"/Letter.rtf", false, true, "/out/", "/Letter.tiff"},
        {"/Letter.rtf", false, false, "/", "/Letter.tiff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultPathFor(c.input, c.option1, c.option2, c.folder), c.result)
            << c.input.toStdString();
    }
}

// Only the last extension is replaced, "a..rtf" keeps its inner dot, a name without an extension
// gains ".pdf", and a dot in a folder name is ignored.
TEST(PdfName, LastExtensionReplaced) {
    struct Case {
        QString input, pdf;
    } cases[] = {{"/d/Report.final.rtf", "Report.final.pdf"},
                 {"/d/.rtf", ".pdf"},
                 {"/d/Letter", "Letter.pdf"},
                 {"Letter.rtf", "Letter.pdf"},
                 {"/d/a..rtf", "a..pdf"},
                 {"/d.x/Letter", "Letter.pdf"}};
    for (const Case& c : cases) EXPECT_EQ(PdfFileNameFor(c.input), c.pdf) << c.input.toStdString();
}

// A 20ms timer over a 400ms pause would fire about 20 times if events keep flowing. At least 5
// ticks are required, and the pause must not end early.
TEST(SystemStepsPause, KeepsItsLengthWhileTheWindowKeepsAnswering) {
    FakeWindow window;
    FakeDialogs dialogs;
    FakePrinterSystem printers;
    SystemSteps steps(window, dialogs, printers, QString(), {});
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    QElapsedTimer took;
    took.start();
    steps.Sleep(400ms);
    EXPECT_GE(took.elapsed(), 400);
    EXPECT_GE(ticks, 5) << "no events were processed during the pause";
}
