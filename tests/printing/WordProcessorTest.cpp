// The print step's two branches, its numbered statements, and creating the automation object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "platform/Process.h"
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
    FakeWordApplication(QStringList& log, QStringList failOn, FakeWindow& window)
        : log_(log), failOn_(std::move(failOn)), window_(window) {}
    ~FakeWordApplication() override { log_ << QStringLiteral("release"); }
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

class PrintDocumentTest : public ::testing::Test {
protected:
    WordProcessorBackend Automation(QStringList failOn = {}) {
        WordProcessorBackend backend;
        backend.createApplication = [this, failOn] {
            log << QStringLiteral("create");
            return std::make_unique<FakeWordApplication>(log, failOn, window);
        };
        backend.wordpadPath = [this] {
            log << QStringLiteral("wordpad path");
            return QStringLiteral("/usr/bin/soffice");
        };
        backend.waitSeconds = [this](double s) { log << QStringLiteral("wait %1").arg(s); };
        backend.startDetached = [this](const QString& line, const QString&) {
            log << QStringLiteral("start ") + line;
        };
        return backend;
    }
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
    Guard guard{dialogs, Location::kConvert};
};

TEST_F(PrintDocumentTest, AutomationBranchOpensReadOnlyPrintsPausesClosesAndQuits) {
    PrintDocument("/home/ann/My Letters/a.rtf", window, guard, Automation());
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
    for (const Case& c : std::vector<Case>{
             {{"Open"}, {"182"}},
             {{"PrintOut"}, {"184"}},
             {{"Close"}, {"188"}},
             {{"Quit"}, {"190"}},
             {{"Open", "PrintOut", "Close", "Quit"}, {"182", "184", "188", "190"}},
         }) {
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
    EXPECT_EQ(log, (QStringList{"create", "wordpad path",
                                "start /usr/bin/soffice --headless "
                                "-env:UserInstallation=file:///tmp/profile-1 -p "
                                "\"/home/ann/My Letters/a b.rtf\""}));
    EXPECT_TRUE(window.pointers.empty());
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(PrintDocumentTest, ProgramLocationIsUsedAsRead) {
    PrintDocument("/a.rtf", window, guard, CommandLine("\"/opt/my office/soffice\""));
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
        ASSERT_EQ(parts.size(), 5) << line.toStdString();
        EXPECT_EQ(parts[0], "/usr/bin/soffice");
        EXPECT_EQ(parts[1], "--headless");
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
    EXPECT_EQ(ReportedLines(), QStringList{"178"});
    EXPECT_FALSE(QFileInfo::exists(profile));
}

TEST(StartWordpadPrint, ProfileIsRemovedWhenTheProgramEnds) {
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    dir.Write("profile/user/registrymodifications.xcu");
    StartWordpadPrint(testing::TestChild() + " sleep 0.3", profile);
    EXPECT_TRUE(QFileInfo::exists(profile)) << "removed while the program may still use it";
    QElapsedTimer timer;
    timer.start();
    while (QFileInfo::exists(profile) && timer.elapsed() < 10000) QThread::msleep(50);
    EXPECT_FALSE(QFileInfo::exists(profile));
    EXPECT_EQ(testing::ZombieChildren(), 0);
}

TEST(NewOfficeProfileFolder, IsFreshPrivateAndUnique) {
    const QString a = NewOfficeProfileFolder();
    const QString b = NewOfficeProfileFolder();
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).isDir());
    EXPECT_EQ(QFileInfo(a).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(QDir(a).isEmpty());
    // The office's own temporary folder lies inside its profile, private as well.
    EXPECT_EQ(OfficeEnvironment(a), QStringList{"TMPDIR=" + a + "/tmp"});
    EXPECT_TRUE(QFileInfo(a + "/tmp").isDir());
    EXPECT_EQ(QFileInfo(a + "/tmp").permissions() & (QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    QDir(a).removeRecursively();
    QDir(b).removeRecursively();
}

TEST(CreateWordApplication, GivesNoneWhenItCannotBeCreated) {
    TempDir dir;
    const QString notALibrary = dir.Write("libvellumate-lo-automation.so", "not a library");
    const QString plugin =
        qEnvironmentVariable("VELLUMATE_BIN") + QStringLiteral("/libvellumate-lo-automation.so");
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
        EXPECT_EQ(CreateWordApplicationFrom(c.plugins, c.office), nullptr) << c.what;
        EXPECT_LT(timer.elapsed(), 10000) << c.what;
    }
    // Nothing left behind by the failed attempts.
    EXPECT_TRUE(QDir(dir.Path("tmp")).isEmpty());
    EXPECT_EQ(testing::ZombieChildren(), 0);
    qunsetenv("TMPDIR");
}

TEST(IsMisnamedRtf, RefusesOnlyFilesNamedRtfThatAreNotRtf) {
    TempDir dir;
    QByteArray noise;
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xff);
    const QString fifo = dir.Path("pipe.rtf");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    dir.MakeDir("folder.rtf");
    struct Case {
        QString path;
        bool misnamed;
    };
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

TEST_F(PrintDocumentTest, ANonRtfDocumentIsReportedAtTheOpeningAndNotPrinted) {
    TempDir dir;
    const QString noise = dir.Write("My Letters/noise.rtf", QByteArray(300, '\x9c'));
    const QString good = dir.Write("My Letters/good.rtf", "{\\rtf1 Hello}");
    struct Branch {
        const char* name;
        WordProcessorBackend backend;
    };
    for (const Branch& branch :
         {Branch{"automation", Automation()}, Branch{"command line", CommandLine("/soffice")}}) {
        SCOPED_TRACE(branch.name);
        log.clear();
        dialogs.shown.clear();
        PrintDocument(noise, window, guard, branch.backend);
        EXPECT_EQ(ReportedLines(), QStringList{"182"});
        ASSERT_EQ(dialogs.MessageTexts().size(), 1);
        EXPECT_TRUE(dialogs.MessageTexts()[0].contains("\"" + noise + "\" is not an RTF document"))
            << dialogs.MessageTexts()[0].toStdString();
        EXPECT_TRUE(log.isEmpty())
            << "a word processor was started: " << log.join(" | ").toStdString();

        log.clear();
        dialogs.shown.clear();
        PrintDocument(good, window, guard, branch.backend);
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_EQ(log.first(), "create");
    }
}

// The stand-in office program and plug-in (tests/printing/FakeOffice*.cpp).
QString FakeOffice() { return QStringLiteral(VELLUMATE_FAKE_OFFICE); }
QString FakeOfficePlugin() { return QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN); }

// Live processes of the stand-in office whose command line names the folder.
int FakeOfficesUnder(const QString& folder) {
    int count = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = stat.readAll();
        if (s.mid(s.lastIndexOf(')') + 2, 1) == "Z") continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = cmdline.readAll();
        if (text.startsWith(FakeOffice().toUtf8()) && text.contains(folder.toUtf8())) ++count;
    }
    return count;
}

// Pipes of offices this test process started that are still in the shared folder.
QStringList OurOfficePipes() {
    return QDir(QStringLiteral("/tmp"))
        .entryList({QStringLiteral("OSL_PIPE_%1_vellumate-%2-*").arg(geteuid()).arg(getpid())},
                   QDir::System | QDir::Files | QDir::Hidden);
}

class HangingOffice : public PrintDocumentTest {
protected:
    void SetUp() override {
        qputenv("TMPDIR", tmp_.path().toUtf8());
        document_ = files_.Write("Big Report.rtf", "{\\rtf1 Hello}");
    }
    void TearDown() override {
        qunsetenv("TMPDIR");
        qunsetenv("FAKE_OFFICE_HANG");
    }
    WordProcessorBackend FakeOfficeBackend(const OfficeBounds& bounds) {
        WordProcessorBackend backend;
        backend.createApplication = [bounds] {
            return CreateWordApplicationFrom({FakeOfficePlugin()}, FakeOffice(), bounds);
        };
        backend.waitSeconds = [](double) {};
        return backend;
    }
    void ExpectNothingLeft() {
        EXPECT_EQ(FakeOfficesUnder(tmp_.path()), 0) << "an office process is still running";
        EXPECT_EQ(
            QDir(tmp_.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList{});
        EXPECT_EQ(OurOfficePipes(), QStringList{});
    }
    TempDir tmp_, files_;
    QString document_;
};

TEST_F(HangingOffice, ACallThatNeverReturnsIsBoundedReportedAndItsOfficeEnded) {
    OfficeBounds bounds;
    bounds.open = bounds.print = bounds.close = bounds.quit = std::chrono::milliseconds(2000);
    struct Case {
        QString hang;
        QStringList lines;
        QString text;
    };
    for (const Case& c : std::vector<Case>{
             {"open", {"182"}, "did not open \"" + document_ + "\" within 2 seconds"},
             {"print", {"184"}, "did not print \"" + document_ + "\" within 2 seconds"},
             {"close", {"188"}, "did not close \"" + document_ + "\" within 2 seconds"},
             {"terminate", {"190"}, "did not end after \"" + document_ + "\" within 2 seconds"},
             {"nothing", {}, ""},
         }) {
        SCOPED_TRACE(c.hang.toStdString());
        qputenv("FAKE_OFFICE_HANG", c.hang.toUtf8());
        dialogs.shown.clear();
        // The window keeps answering while a call waits.
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(20);
        QElapsedTimer clock;
        clock.start();
        PrintDocument(document_, window, guard, FakeOfficeBackend(bounds));
        const qint64 elapsed = clock.elapsed();
        timer.stop();

        EXPECT_EQ(ReportedLines(), c.lines);
        if (!c.text.isEmpty()) {
            ASSERT_EQ(dialogs.MessageTexts().size(), 1);
            EXPECT_TRUE(dialogs.MessageTexts()[0].contains(c.text))
                << dialogs.MessageTexts()[0].toStdString();
            EXPECT_GE(elapsed, 2000);
            EXPECT_GE(ticks, 30) << "events did not flow during the call";
        }
        EXPECT_LT(elapsed, 10000);
        ExpectNothingLeft();
    }
}

TEST_F(HangingOffice, AnOfficeThatNeverAnswersTheConnectionGivesNone) {
    qputenv("FAKE_OFFICE_HANG", "hello");
    OfficeBounds bounds;
    bounds.connect = std::chrono::milliseconds(1500);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(CreateWordApplicationFrom({FakeOfficePlugin()}, FakeOffice(), bounds), nullptr);
    EXPECT_LT(clock.elapsed(), 10000);
    ExpectNothingLeft();
}

TEST_F(HangingOffice, EndOfficeProcessesEndsARunningOfficeAndRemovesItsFiles) {
    qputenv("FAKE_OFFICE_HANG", "nothing");
    auto app = CreateWordApplicationFrom({FakeOfficePlugin()}, FakeOffice(), {});
    ASSERT_NE(app, nullptr);
    app->Open(document_, true);
    EXPECT_EQ(FakeOfficesUnder(tmp_.path()), 2);
    EXPECT_EQ(OurOfficePipes().size(), 1);
    EndOfficeProcesses();
    ExpectNothingLeft();
    app.reset();  // the object finds its office gone and has nothing more to do
    ExpectNothingLeft();
}

TEST(GetWordpadPath, FindsTheOfficeProgramOnThePath) {
    TempDir dir;
    const QString fake = dir.Write("bin/soffice", "#!/bin/sh\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", dir.Path("bin").toUtf8());
    EXPECT_EQ(GetWordpadPath(), fake);
    qputenv("PATH", path);
}

}  // namespace
}  // namespace vellumate
