// The print step's two branches, its numbered statements, and creating the automation object.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "platform/Process.h"
#include "printing/WordProcessor.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"
#include "wordproc/ChildHelpers.h"

namespace vellumate {
namespace {

using testing::FakeDialogs;
using testing::FakeWindow;
using testing::TempDir;

// Records every call in a shared log; a call named in failOn throws.
class FakeWordApplication : public WordApplication {
public:
    // log belongs to the fixture and outlives this object. failOn holds first words of calls, such
    // as "Open" or "Quit".
    FakeWordApplication(QStringList& log, QStringList failOn, FakeWindow& window)
        : log_(log), failOn_(std::move(failOn)), window_(window) {}
    // Destruction is logged as "release", so the tests can see when PrintDocument lets go of the
    // application.
    ~FakeWordApplication() override { log_ << QStringLiteral("release"); }
    void Open(const QString& path, bool readOnly) override {
        // The pointer shape at the time of Open is logged, which shows whether the wait pointer
        // was set before the document was opened.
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
    void Call(const QString& what) {
        log_ << what;
        // The call is logged before the check, so a failed step still appears in the log. Only the
        // entry's first word decides whether it fails.
        if (failOn_.contains(what.section(QLatin1Char(' '), 0, 0))) {
            // A failure has code 440 and the text "<word> failed".
            throw Failure(440, what.section(QLatin1Char(' '), 0, 0) + QStringLiteral(" failed"));
        }
    }
    QStringList& log_;
    QStringList failOn_;
    FakeWindow& window_;
};

class PrintDocumentTest : public ::testing::Test {
protected:
    // The automation branch: the factory returns a fake application, while waits, the program
    // lookup and the process start are only logged.
    WordProcessorBackend Automation(QStringList failOn = {}) {
        WordProcessorBackend backend;
        // failOn is captured by value, so each application created gets its own copy.
        backend.createApplication = [this, failOn] {
            log << QStringLiteral("create");
            return std::make_unique<FakeWordApplication>(log, failOn, window);
        };
        backend.wordpadPath = [this] {
            log << QStringLiteral("wordpad path");
            return QStringLiteral("/usr/bin/soffice");
        };
        // A 2-second pause is logged as "wait 2".
        backend.waitSeconds = [this](double s) { log << QStringLiteral("wait %1").arg(s); };
        backend.startDetached = [this](const QString& line, const QString&) {
            log << QStringLiteral("start ") + line;
        };
        return backend;
    }
    // The command-line branch: the factory returns no application, and PrintDocument then looks up
    // the program and starts it.
    WordProcessorBackend CommandLine(QString wordpad) {
        WordProcessorBackend backend = Automation();
        backend.createApplication = [this] {
            log << QStringLiteral("create");
            return std::unique_ptr<WordApplication>();
        };
        backend.wordpadPath = [this, wordpad] {
            log << QStringLiteral("wordpad path");
            return wordpad;
        };
        // A fixed profile path, so the expected command line can be written out in full.
        backend.newProfileFolder = [] { return QStringLiteral("/tmp/profile-1"); };
        return backend;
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
    // The guard reports to the fake dialogs. It is declared after them, so it is built after them
    // and destroyed before them.
    Guard guard{dialogs, Location::kConvert};
};

TEST_F(PrintDocumentTest, AutomationBranchOpensReadOnlyPrintsPausesClosesAndQuits) {
    PrintDocument("/home/ann/My Letters/a.rtf", window, guard, Automation());
    // Seven entries: create, an open read-only with the wait pointer already shown, print, a
    // 2-second pause, close with 0, quit and release.
    EXPECT_EQ(log, (QStringList{"create", "Open /home/ann/My Letters/a.rtf readonly pointer=wait",
                                "PrintOut", "wait 2", "Close 0", "Quit", "release"}));
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_EQ(window.pointer, PointerShape::Wait);
}

TEST_F(PrintDocumentTest, FailedStepsAreReportedWithTheirNumbersAndTheRestStillRuns) {
    struct Case {
        QStringList failOn;
        QStringList lines;
    };
    // Each failed step is reported with its own statement number, and the other steps still run,
    // so the log keeps all seven entries.
    for (const Case& c : std::vector<Case>{
             {{"Open"}, {"182"}},
             {{"PrintOut"}, {"184"}},
             {{"Close"}, {"188"}},
             {{"Quit"}, {"190"}},
             {{"Open", "PrintOut", "Close", "Quit"}, {"182", "184", "188", "190"}},
         }) {
        // The cases share one fixture, so its state is reset by hand.
        log.clear();
        dialogs.shown.clear();
        PrintDocument("/a.rtf", window, guard, Automation(c.failOn));
        EXPECT_EQ(ReportedLines(), c.lines) << c.failOn.join(",").toStdString();
        EXPECT_EQ(log.size(), 7) << log.join(" | ").toStdString();
        EXPECT_EQ(log.last(), "release");
        for (const QString& text : dialogs.MessageTexts()) {
            EXPECT_TRUE(text.contains("in Vellumkit2021/08/31.Form1.PushButton2_Click at line "));
        }
    }
}

TEST_F(PrintDocumentTest, AutomationBranchNeverLooksForTheCommandLineProgram) {
    PrintDocument("/a.rtf", window, guard, Automation());
    EXPECT_FALSE(log.contains("wordpad path"));
}

TEST_F(PrintDocumentTest, CommandLineBranchStartsThePrintSwitchWithoutWaiting) {
    PrintDocument("/home/ann/My Letters/a b.rtf", window, guard, CommandLine("/usr/bin/soffice"));
    // The path with blanks is quoted as one argument, and no wait, close or quit follows the
    // start.
    EXPECT_EQ(log, (QStringList{"create", "wordpad path",
                                "start /usr/bin/soffice --headless "
                                "-env:UserInstallation=file:///tmp/profile-1 -p "
                                "\"/home/ann/My Letters/a b.rtf\""}));
    // This branch makes no pointer changes at all.
    EXPECT_TRUE(window.pointers.empty());
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PrintDocumentTest, ProgramLocationIsUsedAsRead) {
    PrintDocument("/a.rtf", window, guard, CommandLine("\"/opt/my office/soffice\""));
    // A program path that is already quoted is used unchanged, not quoted a second time.
    EXPECT_EQ(log.last(),
              "start \"/opt/my office/soffice\" --headless "
              "-env:UserInstallation=file:///tmp/profile-1 -p \"/a.rtf\"");
}

TEST(WordpadPrintCommandLine, KeepsAnyInputPathOneArgument) {
    // Quotes, backslashes and blanks in a file name must not split it or add options.
    for (const QString& path :
         {QStringLiteral("/docs/plain.rtf"), QStringLiteral("/docs/with blank.rtf"),
          QStringLiteral("/docs/quote\" --convert-to pdf \".rtf"),
          QStringLiteral("/docs/back\\slash\\\".rtf"), QStringLiteral("/docs/ends\\"),
          QStringLiteral("/docs/ümlaut €.rtf")}) {
        const QString line = WordpadPrintCommandLine("/usr/bin/soffice", "/tmp/p q", path);
        const QStringList parts = platform::SplitCommandLine(line);
        // Five arguments whatever the file name: quotes, backslashes, a trailing backslash and
        // non-ASCII text all stay inside the fifth.
        ASSERT_EQ(parts.size(), 5) << line.toStdString();
        EXPECT_EQ(parts[0], "/usr/bin/soffice");
        EXPECT_EQ(parts[1], "--headless");
        // The profile path becomes a file URL, with its blank escaped as %20.
        EXPECT_EQ(parts[2], "-env:UserInstallation=file:///tmp/p%20q");
        EXPECT_EQ(parts[3], "-p");
        EXPECT_EQ(parts[4], path);
    }
}

TEST(StartWordpadPrint, ProgramThatCannotStartFailsAndLeavesNoProfile) {
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    // With no program found, the line starts with the first option and cannot be started.
    const QString line = WordpadPrintCommandLine(QString(), profile, "/a.rtf");
    EXPECT_TRUE(line.startsWith(" --headless"));
    try {
        StartWordpadPrint(line, profile);
        ADD_FAILURE() << "started";
    } catch (const Failure& failure) {
        // A line that cannot start throws kFileNotFound and removes the profile folder it was
        // given.
        EXPECT_EQ(failure.code(), FailureCode::kFileNotFound);
    }
    EXPECT_FALSE(QFileInfo::exists(profile));
}

TEST_F(PrintDocumentTest, MissingProgramIsReportedAtTheStartStatement) {
    WordProcessorBackend backend = CommandLine(QString());
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    backend.newProfileFolder = [profile] { return profile; };
    backend.startDetached = StartWordpadPrint;
    PrintDocument("/a.rtf", window, guard, backend);
    // 178 is the statement number of the start step, separate from the automation steps' 182 to
    // 190.
    EXPECT_EQ(ReportedLines(), QStringList{"178"});
    EXPECT_FALSE(QFileInfo::exists(profile));
}

TEST(StartWordpadPrint, ProfileIsRemovedWhenTheProgramEnds) {
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    dir.Write("profile/user/registrymodifications.xcu");
    // The child sleeps 0.3 s. The profile must still exist right after the start and be gone
    // within 10 s, polled every 50 ms.
    StartWordpadPrint(testing::TestChild() + " sleep 0.3", profile);
    EXPECT_TRUE(QFileInfo::exists(profile)) << "removed while the program may still use it";
    QElapsedTimer timer;
    timer.start();
    while (QFileInfo::exists(profile) && timer.elapsed() < 10000) QThread::msleep(50);
    EXPECT_FALSE(QFileInfo::exists(profile));
    // The ended child is reaped, so no zombie is left.
    EXPECT_EQ(testing::ZombieChildren(), 0);
}

TEST(NewOfficeProfileFolder, IsFreshPrivateAndUnique) {
    const QString a = NewOfficeProfileFolder();
    const QString b = NewOfficeProfileFolder();
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).isDir());
    // The folder has no group or other permission bits.
    EXPECT_EQ(QFileInfo(a).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(QDir(a).isEmpty());
    // The folders are removed here, since nothing else deletes them.
    QDir(a).removeRecursively();
    QDir(b).removeRecursively();
}

TEST(CreateWordApplication, GivesNoneWhenItCannotBeCreated) {
    TempDir dir;
    const QString notALibrary = dir.Write("libvellumate-lo-automation.so", "not a library");
    const QString plugin =
        qEnvironmentVariable("VELLUMATE_BIN") + QStringLiteral("/libvellumate-lo-automation.so");
    // TMPDIR points at a test folder, so the temporary files left by the attempts can be checked
    // afterwards.
    qputenv("TMPDIR", dir.MakeDir("tmp").toUtf8());
    struct Case {
        const char* what;
        QStringList plugins;
        QString office;
    };
    for (const Case& c : std::vector<Case>{
             {"no plug-in", {dir.Path("missing.so")}, "/usr/bin/true"},
             {"not a library", {notALibrary}, "/usr/bin/true"},
             {"no office", {plugin}, QString()},
             {"office cannot start", {plugin}, "/no/such/soffice"},
             {"office ends without answering", {plugin}, testing::TestChild()},
         }) {
        QElapsedTimer timer;
        timer.start();
        // Each failing setup gives null within 10 seconds instead of hanging.
        EXPECT_EQ(CreateWordApplicationFrom(c.plugins, c.office), nullptr) << c.what;
        EXPECT_LT(timer.elapsed(), 10000) << c.what;
    }
    // Nothing left behind by the failed attempts.
    EXPECT_TRUE(QDir(dir.Path("tmp")).isEmpty());
    EXPECT_EQ(testing::ZombieChildren(), 0);
    // TMPDIR is unset again, so later tests in the process do not inherit the test folder.
    qunsetenv("TMPDIR");
}

TEST(GetWordpadPath, FindsTheOfficeProgramOnThePath) {
    TempDir dir;
    const QString fake = dir.Write("bin/soffice", "#!/bin/sh\n");
    // Only the owner bits are set, and the execute bit lets the search accept the script as a
    // program.
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // PATH holds only the test bin folder, so the program found is the fake script; the old PATH
    // is restored afterwards.
    qputenv("PATH", dir.Path("bin").toUtf8());
    EXPECT_EQ(GetWordpadPath(), fake);
    qputenv("PATH", path);
}

}  // namespace
}  // namespace vellumate
