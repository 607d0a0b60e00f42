// Printing real documents with LibreOffice to the PDF writer printer, through both branches.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <iostream>

#include "diag/Guard.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficeNames.h"
#include "platform/OfficeRegistry.h"
#include "printing/PdfWriter.h"
#include "printing/WordProcessor.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using testing::FakeDialogs;
using testing::FakeWindow;
using testing::TempDir;

// The PDF writer printer's queue. Another queue that honours the same per-user settings can be
// named for trying the tests against a stand-in printer.
QString PdfWriterQueue() {
    // The environment variable wins; otherwise the built-in queue name is used.
    return qEnvironmentVariable("VELLUMATE_TEST_PDF_QUEUE",
                                QStringLiteral("Tallowmere_PDF_Writer"));
}

bool QueueExists(const QString& queue) {
    QProcess lpstat;
    // Only a normal exit with code zero within ten seconds counts as the queue being present.
    lpstat.start(QStringLiteral("lpstat"), {QStringLiteral("-v"), queue});
    return lpstat.waitForFinished(10000) && lpstat.exitStatus() == QProcess::NormalExit &&
           lpstat.exitCode() == 0;
}

// An RTF document of the given number of pages (explicit page breaks).
QByteArray RtfWithPages(int pages, const QByteArray& word) {
    // A font table with one font, at 24 half-points, so a page holds far more than one line of
    // text.
    QByteArray rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\\f0\\fs24\n";
    for (int page = 1; page <= pages; ++page) {
        rtf += word + " page " + QByteArray::number(page) + " of " + QByteArray::number(pages) +
               ".\\par\n";
        // Breaks go only between pages, so N pages give N-1 breaks; three pages give two. A
        // trailing break would add a blank page and upset the count.
        if (page < pages) rtf += "\\page\n";
    }
    return rtf + "}\n";
}

int PdfPageCount(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    // Latin-1 maps each byte to one character, so binary parts of the file cannot fail to decode.
    const QString text = QString::fromLatin1(file.readAll());
    // Negative results, -1 for unreadable and -2 for not a PDF, can never equal a real page count.
    if (!text.startsWith(QLatin1String("%PDF-"))) return -2;
    // Matches /Type /Page only when no s or word character follows, so the /Pages tree node is not
    // counted.
    static const QRegularExpression page(QStringLiteral(R"(/Type\s*/Page(?![s\w]))"));
    return static_cast<int>(text.count(page));
}

// Office processes still running whose command line names the folder (our private profiles).
int OfficeProcessesUnder(const QString& folder) {
    int count = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        // Only numeric entries are processes.
        entry.toInt(&numeric);
        if (!numeric) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = cmdline.readAll();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray s = stat.readAll();
            // In the stat file the state letter sits two characters after the last closing
            // parenthesis. Searching from the last one keeps a name with parentheses from shifting
            // it. Zombies have already ended, so they are skipped.
            if (s.mid(s.lastIndexOf(')') + 2, 1) == "Z") continue;
        }
        // Arguments in cmdline are separated by zero bytes; a match anywhere in them counts.
        if (text.contains(folder.toUtf8())) ++count;
    }
    return count;
}

// Pids of live office processes (soffice.bin) whose command line names the folder.
QList<pid_t> OfficeBinariesUnder(const QString& folder) {
    QList<pid_t> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = cmdline.readAll();
        // Only the soffice.bin processes count here, because those are the ones the tests kill
        // directly.
        if (text.contains("soffice.bin") && text.contains(folder.toUtf8())) {
            pids << static_cast<pid_t>(entry.toInt());
        }
    }
    return pids;
}

// The office pipes in the shared folders that belong to the given profiles or to offices this
// test process started.
QStringList OfficePipesLeft(const QStringList& profiles) {
    QStringList left;
    for (const QString& profile : profiles) {
        // OfficePipeFiles gives where the office tied to a profile keeps its pipes; only those
        // still present are reported.
        for (const QString& file : OfficePipeFiles(profile)) {
            if (QFileInfo::exists(file)) left << file;
        }
    }
    for (const QString& folder : {QStringLiteral("/tmp"), QStringLiteral("/var/tmp")}) {
        // Names carry this user's id and this test process's pid, in both shared temporary
        // folders.
        for (const QString& name : QDir(folder).entryList(
                 {QStringLiteral("OSL_PIPE_%1_vellumate-%2-*").arg(geteuid()).arg(getpid())},
                 QDir::System | QDir::Files | QDir::Hidden)) {
            left << folder + QLatin1Char('/') + name;
        }
    }
    return left;
}

// Pumps the event loop between checks, so timers and signals in the code under test keep running.
// It returns true as soon as the condition holds. With a timeout of zero, the condition is checked
// at once and the wait stops once any time has passed.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    return true;
}

class OfficePrint : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the office or the queue, the test skips instead of failing.
        if (GetWordpadPath().isEmpty()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
        if (!QueueExists(PdfWriterQueue())) {
            GTEST_SKIP() << "the PDF writer printer queue " << PdfWriterQueue().toStdString()
                         << " is not installed (or CUPS is not running): run scripts/setup.sh";
        }
        // The user's default printer is the PDF writer, as during a run; kept to this test's own
        // home so that nothing else on the machine sees it. Overrides of the default must not
        // reach the office.
        savedHome_ = qgetenv("HOME");
        // qgetenv gives a null array for an unset variable, which lets TearDown tell unset from
        // empty.
        savedTmp_ = qgetenv("TMPDIR");
        QDir().mkpath(home_.Path(".cups"));
        QFile lpoptions(home_.Path(".cups/lpoptions"));
        ASSERT_TRUE(lpoptions.open(QIODevice::WriteOnly));
        lpoptions.write("Default " + PdfWriterQueue().toUtf8() + "\n");
        lpoptions.close();
        qputenv("HOME", home_.path().toUtf8());
        // Both point at a queue that does not exist, so if the office honoured them no PDF would
        // arrive.
        qputenv("LPDEST", "no_such_printer_for_vellumate");
        qputenv("PRINTER", "no_such_printer_for_vellumate");
        // Private profiles go to a folder of this test, so leftovers can be seen.
        qputenv("TMPDIR", tmp_.path().toUtf8());

        // Each print rewrites the PDF writer's settings file, so its bytes are kept for TearDown
        // to put back.
        QFile settings(PdfWriterSettingsFile());
        hadSettings_ = settings.open(QIODevice::ReadOnly);
        if (hadSettings_) savedSettings_ = settings.readAll();
    }

    void TearDown() override {
        // A skipped SetUp saved nothing, so restoring would write empty values.
        if (IsSkipped()) return;
        qputenv("HOME", savedHome_);
        if (savedTmp_.isNull()) {
            qunsetenv("TMPDIR");
        } else {
            qputenv("TMPDIR", savedTmp_);
        }
        qunsetenv("LPDEST");
        qunsetenv("PRINTER");
        if (hadSettings_) {
            // QSaveFile replaces the file in one step, and the permissions are then set to owner
            // read and write.
            QSaveFile settings(PdfWriterSettingsFile());
            if (settings.open(QIODevice::WriteOnly)) {
                settings.write(savedSettings_);
                settings.commit();
                QFile::setPermissions(PdfWriterSettingsFile(),
                                      QFile::ReadOwner | QFile::WriteOwner);
            }
        } else {
            QFile::remove(PdfWriterSettingsFile());
        }
    }

    // Prints one document the way the run does: point the writer, print, wait for the PDF.
    // Returns the seconds from the print step's start to the finished PDF.
    double PrintAndWait(const QString& rtf, const QString& pdf, WordProcessorSystem& office) {
        // The writer is pointed at the target before printing, so the output lands at pdf.
        ConfigurePdfWriter(PdfWriterSettingsFile(), pdf);
        Guard guard(dialogs_, Location::kConvert);
        QElapsedTimer timer;
        timer.start();
        PrintDocument(rtf, window_, guard, office);
        // The print step may return before the PDF exists, so the file is polled for up to 90
        // seconds and the timing includes that wait.
        EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(pdf); }, 90000))
            << "no PDF arrived at " << pdf.toStdString();
        const double seconds = timer.elapsed() / 1000.0;
        // The Guard reports failures through dialogs_, so an empty list means nothing went wrong.
        EXPECT_TRUE(dialogs_.shown.empty())
            << "a failure was reported: " << dialogs_.MessageTexts().join(" | ").toStdString();
        return seconds;
    }

    void ExpectNoOfficeLeft(int waitMs) {
        EXPECT_TRUE(WaitUntil([&] { return OfficeProcessesUnder(tmp_.path()) == 0; }, waitMs))
            << "an office process is still running";
        // The folder gets its own five seconds after the processes end, since profile removal can
        // follow the process's end.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return QDir(tmp_.path())
                    .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            },
            5000))
            << "a private profile folder was left behind: "
            << QDir(tmp_.path())
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                   .join(", ")
                   .toStdString();
    }

    struct Document {
        QString path;
        QByteArray bytes;
        QDateTime modified;
    };

    Document MakeDocument(const QString& name, int pages, const QByteArray& word) {
        Document d;
        d.bytes = RtfWithPages(pages, word);
        d.path = files_.Write(name, d.bytes);
        // An older time, so a rewrite would show even within the same second.
        QFile file(d.path);
        file.open(QIODevice::ReadWrite);
        file.setFileTime(QDateTime::currentDateTime().addDays(-3),
                         QFileDevice::FileModificationTime);
        file.close();
        // Read back after setting, so the later comparison uses the time as the file system stored
        // it.
        d.modified = QFileInfo(d.path).lastModified();
        return d;
    }

    void ExpectUnchanged(const Document& d) {
        QFile file(d.path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), d.bytes) << d.path.toStdString();
        // An unchanged time shows the office did not save over the document, even with identical
        // bytes.
        EXPECT_EQ(QFileInfo(d.path).lastModified(), d.modified) << d.path.toStdString();
        // No lock file or backup beside it either.
        EXPECT_EQ(QDir(QFileInfo(d.path).absolutePath())
                      .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                      .filter(QStringLiteral("lock")),
                  QStringList{});
    }

    // The office without its automation object: the command-line branch.
    class CommandLineOnly : public OfficeWordProcessorSystem {
    public:
        std::unique_ptr<WordApplication> CreateWordApplication() override { return nullptr; }
    };

    // The private profile folders now in the test's temporary folder.
    QStringList Profiles() const {
        QStringList profiles;
        // Only folders with the private profile prefix count, not other temporary files.
        for (const QString& name :
             QDir(tmp_.path()).entryList({QStringLiteral("vellumate-office-*")}, QDir::Dirs)) {
            profiles << tmp_.Path(name);
        }
        return profiles;
    }

    TempDir home_, tmp_, files_, out_;
    QByteArray savedHome_, savedTmp_, savedSettings_;
    bool hadSettings_ = false;
    FakeDialogs dialogs_;
    FakeWindow window_;
};

TEST_F(OfficePrint, AutomationBranchPrintsThreePages) {
    // A missing plug-in fails the test rather than skipping it, because the office itself is
    // installed. The probe object is dropped at once.
    if (!CreateWordApplication()) {
        FAIL() << "LibreOffice is installed but the automation object cannot be created "
                  "(is the plug-in built next to the program?)";
    }
    // The probe's office must be gone first, so the zero-leftover check below is about this print
    // only.
    ExpectNoOfficeLeft(10000);
    const Document doc = MakeDocument("My Letters/three pages.rtf", 3, "Alpha");
    const QString pdf = out_.Path("three pages.pdf");
    OfficeWordProcessorSystem office;
    const double seconds = PrintAndWait(doc.path, pdf, office);
    EXPECT_EQ(PdfPageCount(pdf), 3);
    // The automation branch shows the wait pointer during the print.
    EXPECT_EQ(window_.pointer, PointerShape::Wait);
    ExpectUnchanged(doc);
    // Quit waited for the office: nothing is left the moment the print step returns.
    ExpectNoOfficeLeft(0);
    std::cout << "[ timing ] automation branch: " << seconds << " s per document\n";
    // The timing is also recorded as a property of the test in its report.
    RecordProperty("seconds_per_document", QString::number(seconds, 'f', 2).toStdString());
}

TEST_F(OfficePrint, CommandLineBranchPrintsThreePages) {
    const Document doc = MakeDocument("My Letters/three pages.rtf", 3, "Alpha");
    const QString pdf = out_.Path("three pages.pdf");
    CommandLineOnly office;
    const double seconds = PrintAndWait(doc.path, pdf, office);
    EXPECT_EQ(PdfPageCount(pdf), 3);
    // No pointer change at all is recorded for this branch.
    EXPECT_EQ(window_.pointers, std::vector<PointerShape>{}) << "this branch leaves the pointer";
    ExpectUnchanged(doc);
    // Not waited for by the print step, but it ends on its own and its profile goes with it.
    ExpectNoOfficeLeft(60000);
    std::cout << "[ timing ] command-line branch: " << seconds << " s per document\n";
    RecordProperty("seconds_per_document", QString::number(seconds, 'f', 2).toStdString());
}

TEST_F(OfficePrint, BackToBackDocumentsDoNotCollide) {
    const Document a = MakeDocument("a.rtf", 3, "Alpha");
    const Document b = MakeDocument("b.rtf", 2, "Bravo");
    OfficeWordProcessorSystem automation;
    CommandLineOnly commandLine;
    struct Branch {
        const char* name;
        WordProcessorSystem& office;
    };
    // Both branches print the same two documents one after the other. Each branch's PDFs are named
    // after it, so the outputs never overwrite each other.
    for (const Branch& branch :
         {Branch{"automation", automation}, Branch{"command line", commandLine}}) {
        SCOPED_TRACE(branch.name);
        const QString pdfA = out_.Path(QStringLiteral("%1-a.pdf").arg(branch.name));
        const QString pdfB = out_.Path(QStringLiteral("%1-b.pdf").arg(branch.name));
        const double first = PrintAndWait(a.path, pdfA, branch.office);
        // The second print starts as soon as the first PDF exists, while the earlier office may
        // still be ending.
        const double second = PrintAndWait(b.path, pdfB, branch.office);
        EXPECT_EQ(PdfPageCount(pdfA), 3);
        EXPECT_EQ(PdfPageCount(pdfB), 2);
        std::cout << "[ timing ] " << branch.name << " back to back: " << first << " s, " << second
                  << " s\n";
    }
    ExpectUnchanged(a);
    ExpectUnchanged(b);
    ExpectNoOfficeLeft(60000);
}

}  // namespace
}  // namespace vellumate

namespace vellumate {
namespace {

TEST_F(OfficePrint, FilesNamedRtfThatAreNotRtfAreRefusedWithoutStartingTheOffice) {
    QByteArray noise;
    // Fixed noise, the same on every run.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) & 0xff);
    struct Case {
        const char* what;
        QString path;
    };
    // Covers binary bytes, an empty file named only by its extension, and plain text under an
    // upper-case extension.
    for (const Case& c : {Case{"random bytes", files_.Write("bin/noise.rtf", noise)},
                          Case{"empty", files_.Write("bin/.rtf", "")},
                          Case{"text", files_.Write("bin/Notes.RTF", "Dear Ann,\nthanks.\n")}}) {
        for (const bool automation : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (automation ? " automation" : " command line"));
            // Cleared for each run, so the size check counts only this run's message.
            dialogs_.shown.clear();
            const QString pdf = out_.Path("refused.pdf");
            ConfigurePdfWriter(PdfWriterSettingsFile(), pdf);
            Guard guard(dialogs_, Location::kConvert);
            OfficeWordProcessorSystem withAutomation;
            CommandLineOnly withoutAutomation;
            // The cast gives both sides of the conditional the base-class type.
            PrintDocument(
                c.path, window_, guard,
                automation ? static_cast<WordProcessorSystem&>(withAutomation) : withoutAutomation);
            // Exactly one message reports the refusal for this path.
            ASSERT_EQ(dialogs_.MessageTexts().size(), 1);
            EXPECT_TRUE(
                dialogs_.MessageTexts()[0].contains("\"" + c.path + "\" is not an RTF document"))
                << dialogs_.MessageTexts()[0].toStdString();
            EXPECT_TRUE(dialogs_.MessageTexts()[0].contains(" at line 182"));
            // No office was started, so nothing can print it later either.
            EXPECT_EQ(QDir(tmp_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                      QStringList{});
            // This wait runs its full second; a PDF appearing would mean something printed the
            // file anyway.
            EXPECT_FALSE(WaitUntil([&] { return QFileInfo::exists(pdf); }, 1000));
        }
    }
}

TEST_F(OfficePrint, AKilledOfficeLeavesNothingInTheSharedTemporaryFolder) {
    const Document doc = MakeDocument("killed.rtf", 2, "Kilo");
    struct Branch {
        const char* name;
        bool automation;
    };
    for (const Branch& branch : {Branch{"automation", true}, Branch{"command line", false}}) {
        SCOPED_TRACE(branch.name);
        std::unique_ptr<WordApplication> app;
        if (branch.automation) {
            app = CreateWordApplication();
            ASSERT_NE(app, nullptr);
            // Opening a document keeps the automation office running with a profile.
            app->Open(doc.path, true);
        } else {
            const QString profile = NewOfficeProfileFolder();
            // The command-line branch gets its own fresh profile, which StartOfficePrint removes
            // when the program ends.
            StartOfficePrint(OfficePrintCommandLine(GetWordpadPath(), profile, doc.path), profile);
        }
        // Waits until the soffice.bin process exists, since that is the one killed below.
        ASSERT_TRUE(WaitUntil([&] { return !OfficeBinariesUnder(tmp_.path()).isEmpty(); }, 60000));
        const QStringList profiles = Profiles();
        ASSERT_EQ(profiles.size(), 1);
        // The office's pipes are where we expect them (the command-line print may be done with
        // its own already), and its temporary files inside its profile.
        if (branch.automation) {
            EXPECT_EQ(OfficePipesLeft(profiles).size(), 2)
                << OfficePipesLeft(profiles).join(" ").toStdString() << " expected "
                << OfficePipeFiles(profiles[0]).join(" ").toStdString() << " profile "
                << profiles[0].toStdString();
        }
        EXPECT_EQ(
            QDir(tmp_.path())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList{QFileInfo(profiles[0]).fileName()});

        // SIGKILL gives the office no chance to clean up, so any cleanup has to come from the code
        // under test.
        for (const pid_t pid : OfficeBinariesUnder(tmp_.path())) ::kill(pid, SIGKILL);
        if (app) {
            // The object finds its office gone; whatever it reports, it cleans up.
            try {
                app->Quit();
            } catch (const std::exception&) {
            }
            app.reset();
        }
        // Allows up to 30 seconds for the killed processes to vanish and their profile to be
        // removed.
        ExpectNoOfficeLeft(30000);
        // Both pipes of the killed office must be gone as well.
        EXPECT_EQ(OfficePipesLeft(profiles), QStringList{});
    }
    ExpectUnchanged(doc);
}

TEST_F(OfficePrint, EndingTheOfficeProcessesOnCloseLeavesNothingBehind) {
    const Document doc = MakeDocument("closing.rtf", 3, "Lima");
    // Three hundred pages keep the command-line print busy long enough to still be running when
    // everything is ended.
    const Document big = MakeDocument("long.rtf", 300, "Mike");
    // An automation office with an open document, and a command-line print on its way.
    auto app = CreateWordApplication();
    ASSERT_NE(app, nullptr);
    app->Open(doc.path, true);
    const QString profile = NewOfficeProfileFolder();
    StartOfficePrint(OfficePrintCommandLine(GetWordpadPath(), profile, big.path), profile);
    // Both offices, the automation one and the command-line one, must be running before ending
    // them.
    ASSERT_TRUE(WaitUntil([&] { return OfficeBinariesUnder(tmp_.path()).size() == 2; }, 60000));
    const QStringList profiles = Profiles();
    ASSERT_EQ(profiles.size(), 2);

    QElapsedTimer timer;
    timer.start();
    // Must end both offices within six seconds and remove their profiles and pipes before it
    // returns.
    EndOfficeProcesses();
    EXPECT_LT(timer.elapsed(), 6000);
    // Gone the moment it returns: the program ends right after it.
    EXPECT_EQ(OfficeProcessesUnder(tmp_.path()), 0);
    EXPECT_EQ(QDir(tmp_.path())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{});
    EXPECT_EQ(OfficePipesLeft(profiles), QStringList{});
    // Releasing the object afterwards must not start anything again or leave anything behind.
    app.reset();
    ExpectNoOfficeLeft(0);
    ExpectUnchanged(doc);
}

}  // namespace
}  // namespace vellumate
