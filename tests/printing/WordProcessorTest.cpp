// The print step's two branches and its numbered statements, with fake word processors and with
// our office on the stand-in office program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "printing/WordProcessor.h"
#include "support/ChildHelpers.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using testing::FakeDialogs;
using testing::FakeWindow;
using testing::TempDir;

// Records every call in a shared log; a call named in failOn throws.
class FakeWordApplication : public WordApplication {
public:
    // The log is shared with the owning FakeWordProcessors by reference, so calls from both land
    // in one ordered list that must outlive them.
    FakeWordApplication(QStringList& log, QStringList failOn, FakeWindow& window)
        : log_(log), failOn_(std::move(failOn)), window_(window) {}
    // Destruction is logged as release, so the tests can see when the print step lets the
    // application go.
    ~FakeWordApplication() override { log_ << QStringLiteral("release"); }
    // The log line records whether the window showed the wait pointer when the document was
    // opened.
    void Open(const QString& path, bool readOnly) override {
        Call(QStringLiteral("Open %1 %2 pointer=%3")
                 .arg(path, readOnly ? "readonly" : "writable")
                 .arg(window_.pointer == PointerShape::Wait ? "wait" : "other"));
    }
    void PrintOut() override { Call(QStringLiteral("PrintOut")); }
    void CloseActiveDocument(int saveChanges) override {
        Call(QStringLiteral("Close %1").arg(saveChanges));
    }
    void Quit() override { Call(QStringLiteral("Quit")); }

private:
    // Logs first and throws afterwards when the call's first word is in failOn, so a failed call
    // still appears in the log; the Failure carries code 440 and the call's name.
    void Call(const QString& what) {
        log_ << what;
        if (failOn_.contains(what.section(QLatin1Char(' '), 0, 0))) {
            throw Failure(440, what.section(QLatin1Char(' '), 0, 0) + QStringLiteral(" failed"));
        }
    }
    QStringList& log_;
    QStringList failOn_;
    FakeWindow& window_;
};

// Word processors that record what the print step asks of them. Without an automation object
// (automation false) the command-line branch runs.
class FakeWordProcessors : public WordProcessorSystem {
public:
    FakeWordProcessors(QStringList& log, FakeWindow& window) : log_(log), window_(window) {}
    // Every attempt is logged as create; returning null when automation is false sends the print
    // step down the command-line branch.
    std::unique_ptr<WordApplication> CreateWordApplication() override {
        log_ << QStringLiteral("create");
        if (!automation) return nullptr;
        return std::make_unique<FakeWordApplication>(log_, failOn, window_);
    }
    QString GetWordpadPath() override {
        log_ << QStringLiteral("wordpad path");
        return wordpad;
    }
    QString NewProfileFolder() override { return profileFolder; }
    // With realStart the real office launcher runs instead of being logged, so the failure for a
    // missing program can be observed.
    void StartPrint(const QString& commandLine, const QString& profileFolder) override {
        if (realStart) {
            StartOfficePrint(commandLine, profileFolder);
            return;
        }
        log_ << QStringLiteral("start ") + commandLine;
    }
    // Waits are logged rather than slept, which keeps the tests fast and shows the length of the
    // pause.
    void WaitSeconds(double seconds) override { log_ << QStringLiteral("wait %1").arg(seconds); }

    bool automation = true;
    QStringList failOn;
    QString wordpad = QStringLiteral("/usr/bin/soffice");
    // A fixed profile folder, which appears in the logged command line.
    QString profileFolder = QStringLiteral("/tmp/profile-1");
    bool realStart = false;

private:
    QStringList& log_;
    FakeWindow& window_;
};

// Every test shares one log, dialog recorder, window and guard; the guard reports failures through
// the recorder with the convert location.
class PrintDocumentTest : public ::testing::Test {
protected:
    // Returned by value; the copy still refers to this fixture's log and window, so the fixture
    // must outlive it.
    FakeWordProcessors Automation(QStringList failOn = {}) {
        FakeWordProcessors system(log, window);
        system.failOn = std::move(failOn);
        return system;
    }
    FakeWordProcessors CommandLine(QString wordpad) {
        FakeWordProcessors system(log, window);
        system.automation = false;
        system.wordpad = std::move(wordpad);
        return system;
    }
    // The statement numbers of the reported failures, read from the reports' second line.
    QStringList ReportedLines() const {
        QStringList lines;
        for (const QString& text : dialogs.MessageTexts()) {
            lines << text.section(QStringLiteral("at line "), 1).section(QLatin1Char('\r'), 0, 0);
        }
        return lines;
    }

    QStringList log;
    FakeDialogs dialogs;
    FakeWindow window;
    // The guard is declared after dialogs because members are built in declaration order and the
    // guard is handed dialogs.
    Guard guard{dialogs, Location::kConvert};
};

// The document is opened read-only with the wait pointer already showing. Then come print, a 2
// second pause, close without saving (0), quit and release, and the pointer is still the wait one
// afterwards.
TEST_F(PrintDocumentTest, AutomationBranchOpensReadOnlyPrintsPausesClosesAndQuits) {
    FakeWordProcessors system = Automation();
    PrintDocument("/home/ann/My Letters/a.rtf", window, guard, system);
    EXPECT_EQ(log, (QStringList{"create", "Open /home/ann/My Letters/a.rtf readonly pointer=wait",
                                "PrintOut", "wait 2", "Close 0", "Quit", "release"}));
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.pointer, PointerShape::Wait);
}

// Each failed call is reported with its own statement number and the later calls still run, so the
// log always has all seven entries, ending in release.
TEST_F(PrintDocumentTest, FailedStepsAreReportedWithTheirNumbersAndTheRestStillRuns) {
    struct Case {
        QStringList failOn;
        QStringList lines;
    };
    for (const Case& c : std::vector<Case>{
             {{"Open"}, {"182"}},
             {{"PrintOut"}, {"184"}},
             {{"Close"}, {"188"}},
             {{"Quit"}, {"190"}},
             {{"Open", "PrintOut", "Close", "Quit"}, {"182", "184", "188", "190"}},
         }) {
        // Reset for each case so that the log length and the reports count only this case.
        log.clear();
        dialogs.shown.clear();
        FakeWordProcessors system = Automation(c.failOn);
        PrintDocument("/a.rtf", window, guard, system);
        EXPECT_EQ(ReportedLines(), c.lines) << c.failOn.join(",").toStdString();
        EXPECT_EQ(log.size(), 7) << log.join(" | ").toStdString();
        EXPECT_EQ(log.last(), "release");
        for (const QString& text : dialogs.MessageTexts()) {
            EXPECT_TRUE(text.contains("in Vellumkit2021/08/31.Form1.PushButton2_Click at line "));
        }
    }
}

TEST_F(PrintDocumentTest, SaysWhetherTheDocumentWasHandedOnForPrinting) {
    // Only a document the office opened and printed has a job on the way, whatever failed after.
    struct Case {
        QStringList failOn;
        bool handedOn;
    };
    for (const Case& c : std::vector<Case>{
             {{}, true},
             {{"Open"}, false},
             {{"PrintOut"}, false},
             {{"Close"}, true},
             {{"Quit"}, true},
             {{"Close", "Quit"}, true},
         }) {
        FakeWordProcessors system = Automation(c.failOn);
        EXPECT_EQ(PrintDocument("/a.rtf", window, guard, system), c.handedOn)
            << c.failOn.join(",").toStdString();
    }
    // The command-line branch counts as handed on once the program is started, and as not handed
    // on when no program is found.
    FakeWordProcessors started = CommandLine("/usr/bin/soffice");
    EXPECT_TRUE(PrintDocument("/a.rtf", window, guard, started));
    FakeWordProcessors missing = CommandLine(QString());
    TempDir dir;
    missing.profileFolder = dir.MakeDir("profile");
    missing.realStart = true;
    EXPECT_FALSE(PrintDocument("/a.rtf", window, guard, missing));
}

// The program lookup is only done when no automation object is available.
TEST_F(PrintDocumentTest, AutomationBranchNeverLooksForTheCommandLineProgram) {
    FakeWordProcessors system = Automation();
    PrintDocument("/a.rtf", window, guard, system);
    EXPECT_FALSE(log.contains("wordpad path"));
}

// The command is the program, --headless, the profile as a file URL, -p and the quoted document.
// The branch makes no pause, pointer change or dialog, so the start is the last entry logged.
TEST_F(PrintDocumentTest, CommandLineBranchStartsThePrintSwitchWithoutWaiting) {
    FakeWordProcessors system = CommandLine("/usr/bin/soffice");
    PrintDocument("/home/ann/My Letters/a b.rtf", window, guard, system);
    EXPECT_EQ(log, (QStringList{"create", "wordpad path",
                                "start /usr/bin/soffice --headless "
                                "-env:UserInstallation=file:///tmp/profile-1 -p "
                                "\"/home/ann/My Letters/a b.rtf\""}));
    // pointers records each pointer change; none happens in this branch.
    EXPECT_TRUE(window.pointers.empty());
    EXPECT_TRUE(dialogs.shown.empty());
}

// A program path that is already quoted goes into the command as it is, with no extra quoting.
TEST_F(PrintDocumentTest, ProgramLocationIsUsedAsRead) {
    FakeWordProcessors system = CommandLine("\"/opt/my office/soffice\"");
    PrintDocument("/a.rtf", window, guard, system);
    EXPECT_EQ(log.last(),
              "start \"/opt/my office/soffice\" --headless "
              "-env:UserInstallation=file:///tmp/profile-1 -p \"/a.rtf\"");
}

// With no program found, the real launcher fails and the failure is reported at statement 178; the
// profile folder it was given is removed as well.
TEST_F(PrintDocumentTest, MissingProgramIsReportedAtTheStartStatement) {
    FakeWordProcessors system = CommandLine(QString());
    TempDir dir;
    system.profileFolder = dir.MakeDir("profile");
    system.realStart = true;
    PrintDocument("/a.rtf", window, guard, system);
    EXPECT_EQ(ReportedLines(), QStringList{"178"});
    EXPECT_FALSE(QFileInfo::exists(system.profileFolder));
}

TEST(IsMisnamedRtf, RefusesOnlyFilesNamedRtfThatAreNotRtf) {
    TempDir dir;
    QByteArray noise;
    // 4096 bytes of filler whose first byte is 13, so it never begins with the RTF signature.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xff);
    const QString fifo = dir.Path("pipe.rtf");
    // The FIFO and the folder named with .rtf show that non-regular files count as misnamed
    // without being read.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    dir.MakeDir("folder.rtf");
    struct Case {
        QString path;
        bool misnamed;
    };
    // Only names ending in .rtf, in any letter case, are checked. Such a file must begin with
    // exactly {\rtf, in lower case with nothing before it. A missing file passes, so that the word
    // processor can report it.
    for (const Case& c : std::vector<Case>{
             {dir.Write("letter.rtf", "{\\rtf1\\ansi Hello}"), false},
             {dir.Write("UPPER.RTF", "{\\rtf1 x}"), false},
             {dir.Write(".rtf", "{\\rtf"), false},
             {dir.Write("noise.rtf", noise), true},
             {dir.Write("NOISE.Rtf", noise), true},
             {dir.Write("empty.rtf", ""), true},
             {dir.Write("short.rtf", "{\\rt"), true},
             {dir.Write("spaced.rtf", " {\\rtf1 x}"), true},
             {dir.Write("capital.rtf", "{\\RTF1 x}"), true},
             {fifo, true},  // answered at once, never waits for a writer
             {dir.Path("folder.rtf"), true},
             {dir.Path("missing.rtf"), false},  // the word processor says it is missing
             {dir.Write("noise.txt", noise), false},
             {dir.Write("empty.doc", ""), false},
             {dir.Write("letter.rtf.bak", noise), false},
         }) {
        EXPECT_EQ(IsMisnamedRtf(c.path), c.misnamed) << c.path.toStdString();
    }
}

// In both branches a misnamed document is reported at statement 182 with the file's name, and
// nothing is created or started; a proper RTF document afterwards goes through normally.
TEST_F(PrintDocumentTest, ANonRtfDocumentIsReportedAtTheOpeningAndNotPrinted) {
    TempDir dir;
    const QString noise = dir.Write("My Letters/noise.rtf", QByteArray(300, '\x9c'));
    const QString good = dir.Write("My Letters/good.rtf", "{\\rtf1 Hello}");
    struct Branch {
        const char* name;
        FakeWordProcessors system;
    };
    for (Branch& branch : std::vector<Branch>{{"automation", Automation()},
                                              {"command line", CommandLine("/soffice")}}) {
        SCOPED_TRACE(branch.name);
        log.clear();
        dialogs.shown.clear();
        PrintDocument(noise, window, guard, branch.system);
        EXPECT_EQ(ReportedLines(), QStringList{"182"});
        ASSERT_EQ(dialogs.MessageTexts().size(), 1);
        EXPECT_TRUE(dialogs.MessageTexts()[0].contains("\"" + noise + "\" is not an RTF document"))
            << dialogs.MessageTexts()[0].toStdString();
        // An empty log means not even the create attempt was made.
        EXPECT_TRUE(log.isEmpty())
            << "a word processor was started: " << log.join(" | ").toStdString();

        log.clear();
        dialogs.shown.clear();
        PrintDocument(good, window, guard, branch.system);
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_EQ(log.first(), "create");
    }
}

// Our office on the stand-in office program and plug-in (tests/platform/FakeOffice*.cpp), with
// short bounds and no pause after printing.
class StandInOffice : public OfficeWordProcessorSystem {
public:
    // Uses the test build's fake office plug-in and program, with the given time bounds.
    explicit StandInOffice(const OfficeBounds& bounds)
        : OfficeWordProcessorSystem({QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN)},
                                    QStringLiteral(VELLUMATE_FAKE_OFFICE), bounds) {}
    // No pause after printing, so each case takes only as long as its bounds.
    void WaitSeconds(double) override {}
};

// Live processes of the stand-in office whose command line names the folder.
int FakeOfficesUnder(const QString& folder) {
    // Counts by program path and folder, so only processes started under this test's TMPDIR are
    // counted.
    return testing::LiveProcessesUnder(QStringLiteral(VELLUMATE_FAKE_OFFICE), folder);
}

// FAKE_OFFICE_HANG makes one call of the fake office never return. The print step must give up
// after the 2 second bound and report that call's statement, and the later calls add no reports.
// No office process or file may be left in TMPDIR.
TEST_F(PrintDocumentTest, AnOfficeCallThatNeverReturnsIsReportedAtItsStatementAndTheRestDoNothing) {
    TempDir tmp, files;
    // TMPDIR points at a fresh folder, so any profile or office process left behind can be found
    // there.
    qputenv("TMPDIR", tmp.path().toUtf8());
    const QString document = files.Write("Big Report.rtf", "{\\rtf1 Hello}");
    OfficeBounds bounds;
    // Every call gets a 2 second bound, which the report texts quote.
    bounds.open = bounds.print = bounds.close = bounds.quit = std::chrono::milliseconds(2000);
    StandInOffice office(bounds);
    struct Case {
        QString hang;
        QStringList lines;
        QString text;
    };
    for (const Case& c : std::vector<Case>{
             {"open", {"182"}, "did not open \"" + document + "\" within 2 seconds"},
             {"print", {"184"}, "did not print \"" + document + "\" within 2 seconds"},
             {"close", {"188"}, "did not close \"" + document + "\" within 2 seconds"},
             {"terminate", {"190"}, "did not end after \"" + document + "\" within 2 seconds"},
             {"nothing", {}, ""},
         }) {
        SCOPED_TRACE(c.hang.toStdString());
        qputenv("FAKE_OFFICE_HANG", c.hang.toUtf8());
        dialogs.shown.clear();
        QElapsedTimer clock;
        clock.start();
        PrintDocument(document, window, guard, office);
        // Ten seconds caps the whole run of each case.
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(ReportedLines(), c.lines);
        if (!c.text.isEmpty()) {
            // A reported hang must have waited out its bound.
            EXPECT_GE(clock.elapsed(), 2000);
            ASSERT_EQ(dialogs.MessageTexts().size(), 1);
            EXPECT_TRUE(dialogs.MessageTexts()[0].contains(c.text))
                << dialogs.MessageTexts()[0].toStdString();
        }
        // The hung office must have ended, and the folder must be empty afterwards, hidden entries
        // included.
        EXPECT_EQ(FakeOfficesUnder(tmp.path()), 0) << "an office process is still running";
        EXPECT_EQ(
            QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{});
    }
    // Unset so that later tests run the fake office without hangs and with the usual temporary
    // folder.
    qunsetenv("FAKE_OFFICE_HANG");
    qunsetenv("TMPDIR");
}

}  // namespace
}  // namespace vellumate
