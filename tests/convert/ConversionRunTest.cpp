#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "convert/ConversionRun.h"
#include "diag/Guard.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"
#include "FakeSteps.h"

using namespace vellumate;
using namespace vellumate::testing;
using namespace std::chrono_literals;

namespace {

struct RunFixture : ::testing::Test {
    TempDir temp, out, docs;
    FakeWindow window;
    FakeDialogs dialogs;
    FakeSteps steps{temp.path()};
    RunTimings timings{200ms, 5000ms};
    ConversionRun run{window, dialogs, steps, timings};

    void SetUp() override {
        window.outputFolder = out.path() + "/";
        window.option1 = true;
        window.option2 = false;
    }
    QString Doc(const QString& name) { return docs.Write(name, "{\\rtf1 " + name.toUtf8() + "}"); }
};

}  // namespace

TEST_F(RunFixture, EmptyListSaysSoAndLeavesThePrinterAlone) {
    run.PushButton2_Click();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"No files added."}));
    EXPECT_EQ(dialogs.shown[0].caption, "Vellumate");
    EXPECT_TRUE(steps.calls.isEmpty());
    EXPECT_FALSE(run.IsConverting());
    EXPECT_TRUE(window.pointers.empty());
}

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
    EXPECT_EQ(steps.calls.mid(steps.calls.size() - 2), QStringList({"Restore Office Laser", "Remove"}));
    EXPECT_EQ(steps.defaultPrinter, "Office Laser");
    EXPECT_EQ(steps.sleeps, (std::vector<std::chrono::milliseconds>(4, 5000ms)));
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    EXPECT_EQ(window.pointer, PointerShape::Default);
    EXPECT_EQ(window.progress.text, "Progress Bar");
    EXPECT_EQ(window.files.entries, before);
    EXPECT_TRUE(QDir(temp.path()).isEmpty());
    EXPECT_FALSE(run.IsConverting());
}

TEST_F(RunFixture, EachEntryIsPrintedAfterItsPdfPathIsConfigured) {
    window.files.Append(Doc("one.rtf"));
    window.files.Append(Doc("two.rtf"));
    run.PushButton2_Click();
    QStringList order;
    for (const QString& c : steps.calls)
        if (c.startsWith("Configure") || c.startsWith("Print")) order << c.section(' ', 0, 0) + " " + QFileInfo(c.section(' ', 1)).fileName();
    EXPECT_EQ(order, QStringList({"Configure one.pdf", "Print one.rtf", "Configure two.pdf", "Print two.rtf"}));
}

TEST_F(RunFixture, SecondPressDuringARunStartsNothing) {
    window.files.Append(Doc("a.rtf"));
    window.files.Append(Doc("b.rtf"));
    steps.onPrint = [&](const QString&) { run.PushButton2_Click(); };
    run.PushButton2_Click();
    EXPECT_EQ(steps.Matching("GetDefaultPrinter").size(), 1);
    EXPECT_EQ(steps.Matching("Print").size(), 2);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
}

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

TEST_F(RunFixture, MoreThan32767EntriesAreAllConverted) {
    const QString doc = Doc("same.rtf");
    for (int i = 0; i < 32770; ++i) window.files.Append(doc);
    run.PushButton2_Click();
    EXPECT_EQ(steps.Matching("Rasterise").size(), 32770);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
}

TEST_F(RunFixture, ClosingDuringARunGivesThePrinterBackAndRemovesTheRasteriser) {
    window.files.Append(Doc("a.rtf"));
    steps.onPrint = [&](const QString&) {
        run.AbandonForClose();
        EXPECT_EQ(steps.defaultPrinter, "Office Laser");
        EXPECT_FALSE(steps.installed);
    };
    run.PushButton2_Click();
    run.AbandonForClose();  // idle: nothing more happens
    EXPECT_EQ(steps.Matching("Restore").size(), 2);
}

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
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultPathFor(c.input, c.option1, c.option2, c.folder), c.result)
            << c.input.toStdString();
    }
}

TEST(PdfName, LastExtensionReplaced) {
    struct Case {
        QString input, pdf;
    } cases[] = {{"/d/Report.final.rtf", "Report.final.pdf"}, {"/d/.rtf", ".pdf"},
                 {"/d/Letter", "Letter.pdf"},                 {"Letter.rtf", "Letter.pdf"},
                 {"/d/a..rtf", "a..pdf"},                    {"/d.x/Letter", "Letter.pdf"}};
    for (const Case& c : cases) EXPECT_EQ(PdfFileNameFor(c.input), c.pdf) << c.input.toStdString();
}
