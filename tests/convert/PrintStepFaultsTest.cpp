// The run's print step when the office fails under it, on the stand-in office program and plug-in
// (tests/platform/FakeOffice*.cpp): an office that dies between printing and closing, and the
// command-line print when the plug-in cannot be loaded. The stand-in "prints" by writing a small
// PDF where the PDF writer was pointed; the spooler and the rasteriser are the fakes of FakeSteps.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "convert/ConversionRun.h"
#include "diag/Guard.h"
#include "printing/WordProcessor.h"
#include "support/ChildHelpers.h"
#include "support/FakeDialogs.h"
#include "support/FakeSteps.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using namespace std::chrono_literals;
using testing::FakeDialogs;
using testing::FakeSteps;
using testing::FakeWindow;
using testing::TempDir;

// Our office on the stand-in, without the pause after printing. With no plug-in files it cannot
// load a plug-in, and prints with the office's print switch.
class StandInOffice : public OfficeWordProcessorSystem {
public:
    explicit StandInOffice(QStringList pluginFiles)
        : OfficeWordProcessorSystem(std::move(pluginFiles), QStringLiteral(VELLUMATE_FAKE_OFFICE)) {
    }
    void WaitSeconds(double) override {}
};

// The fake steps with the real print step on the stand-in office.
class StandInSteps : public FakeSteps {
public:
    StandInSteps(QString temp, FakeWindow& window, QStringList pluginFiles)
        : FakeSteps(std::move(temp)), window_(window), office_(std::move(pluginFiles)) {}
    bool PrintDocument(const QString& input, Guard& guard) override {
        // The stand-in's print writes where the writer was pointed, unless the job is to be lost.
        qputenv("FAKE_OFFICE_PRINT_TO", jobArrives ? outputFile.toUtf8() : QByteArray());
        return vellumate::PrintDocument(input, window_, guard, office_);
    }
    bool PrintCommandRunning() override { return office_.PrintCommandRunning(); }
    void FinishPrintCommand(std::chrono::milliseconds grace) override {
        office_.FinishPrintCommands(grace);
    }

    bool jobArrives = true;

private:
    FakeWindow& window_;
    StandInOffice office_;
};

class PrintStepFaults : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("TMPDIR", tmp.path().toUtf8());  // the offices' private profiles go there
        window.outputFolder = out.path() + "/";
        window.option1 = true;
        window.option2 = false;
    }
    void TearDown() override {
        for (const char* name : {"TMPDIR", "FAKE_OFFICE_DIE", "FAKE_OFFICE_HANG",
                                 "FAKE_OFFICE_PRINT_TO", "FAKE_OFFICE_PRINT_DELAY_MS"}) {
            qunsetenv(name);
        }
    }

    // The statement numbers of the reported failures (not the closing "Done.").
    QStringList ReportedLines() const {
        QStringList lines;
        for (const QString& text : dialogs.MessageTexts()) {
            if (text.contains(QStringLiteral("at line "))) {
                lines
                    << text.section(QStringLiteral("at line "), 1).section(QLatin1Char('\r'), 0, 0);
            }
        }
        return lines;
    }

    // Nothing of the office or of the entry's PDF is left once the run has ended.
    void ExpectNothingLeft() {
        EXPECT_EQ(testing::LiveProcessesUnder(QStringLiteral(VELLUMATE_FAKE_OFFICE), tmp.path()), 0)
            << "an office process is still running";
        EXPECT_EQ(
            QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{})
            << "an office profile was left";
        EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{})
            << "a PDF was left in the temporary folder";
    }

    TempDir tmp, temp, out, docs, empty;  // temp: the run's temporary folder
    FakeWindow window;
    FakeDialogs dialogs;
};

TEST_F(PrintStepFaults, AnOfficeKilledAfterItPrintedStillGivesTheTiffAndLeavesNoPdf) {
    const QString document = docs.Write("My Letters/Letter.rtf", "{\\rtf1 A letter.}");
    const QString named = "(\"" + document + "\")";
    struct Case {
        const char* what;
        const char* dieAt;
        bool jobArrives;
        bool converted;
        QStringList lines;
        QString says;  // in the last report
    };
    for (const Case& c : std::vector<Case>{
             {"killed before it closed the document", "close", true, true, {"188"}, named},
             {"killed when asked to end", "terminate", true, true, {}, ""},
             {"killed before it closed, its job lost with it",
              "close",
              false,
              false,
              {"188", "202"},
              "\"" + document +
                  "\" was not printed to a PDF: no print job of it reached the PDF writer; it "
                  "was skipped."},
             {"killed while printing, before its job was sent",
              "print",
              false,
              false,
              {"184", "188"},
              named},
         }) {
        SCOPED_TRACE(c.what);
        StandInSteps steps(temp.path(), window, {QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN)});
        steps.jobArrives = c.jobArrives;
        ConversionRun run(window, dialogs, steps, RunTimings{20s, 0ms, 50ms});
        qputenv("FAKE_OFFICE_DIE", c.dieAt);
        dialogs.shown.clear();
        window.files.entries = QStringList{document};

        run.PushButton2_Click();

        EXPECT_EQ(ReportedLines(), c.lines) << dialogs.MessageTexts().join("\n").toStdString();
        const QStringList texts = dialogs.MessageTexts();
        ASSERT_FALSE(texts.isEmpty());
        EXPECT_EQ(texts.last(), "Done.");
        if (!c.says.isEmpty()) {
            ASSERT_GE(texts.size(), 2);
            EXPECT_TRUE(texts[texts.size() - 2].contains(c.says))
                << texts[texts.size() - 2].toStdString();
        }
        EXPECT_EQ(QFileInfo::exists(out.Path("Letter.tiff")), c.converted);
        EXPECT_EQ(steps.Matching("Rasterise").size(), c.converted ? 1 : 0);
        ExpectNothingLeft();
        QFile::remove(out.Path("Letter.tiff"));
    }
}

TEST_F(PrintStepFaults, WithoutThePlugInThePrintCommandIsAwaitedAndEndedAndLeavesNothing) {
    const QString document = docs.Write("Report.rtf", "{\\rtf1 A report.}");
    struct Case {
        const char* what;
        const char* delayMs;
        const char* hang;
        bool jobArrives;
        bool converted;
        QString says;
    };
    for (const Case& c : std::vector<Case>{
             // Its job reaches the spooler long after the spooler was first asked.
             {"a slow start", "1500", "", true, true, ""},
             {"a command that prints nothing", "800", "", false, false,
              "\"" + document +
                  "\" was not printed to a PDF: no print job of it reached the PDF writer; it "
                  "was skipped."},
             {"a command that never ends", "0", "print", false, false,
              "\"" + document + "\" was not printed to a PDF within 3 seconds; it was skipped."},
         }) {
        SCOPED_TRACE(c.what);
        // A plug-in folder without the plug-in.
        StandInSteps steps(temp.path(), window,
                           {empty.Path(QStringLiteral("libvellumate-lo-automation.so"))});
        steps.jobArrives = c.jobArrives;
        ConversionRun run(window, dialogs, steps, RunTimings{3s, 0ms, 50ms, 2s});
        qputenv("FAKE_OFFICE_PRINT_DELAY_MS", c.delayMs);
        qputenv("FAKE_OFFICE_HANG", c.hang);
        dialogs.shown.clear();
        window.files.entries = QStringList{document};

        run.PushButton2_Click();

        const QStringList texts = dialogs.MessageTexts();
        ASSERT_FALSE(texts.isEmpty());
        EXPECT_EQ(texts.last(), "Done.");
        if (c.says.isEmpty()) {
            EXPECT_EQ(texts, QStringList{"Done."});
        } else {
            ASSERT_EQ(texts.size(), 2);
            EXPECT_EQ(texts[0].section("\r\n", 0, 0), c.says);
        }
        EXPECT_EQ(QFileInfo::exists(out.Path("Report.tiff")), c.converted);
        ExpectNothingLeft();
        QFile::remove(out.Path("Report.tiff"));
    }
}

}  // namespace
}  // namespace vellumate
