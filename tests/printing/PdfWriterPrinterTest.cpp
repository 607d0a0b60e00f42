// The PDF writer printer end to end, against the real cupsd, our installed backend and the
// Tallowmere_PDF_Writer queue: jobs are printed with `lp` as an ordinary test user.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include "RunAs.h"
#include "platform/CupsPrinterSystem.h"
#include "platform/Program.h"
#include "printing/PdfWriterSettings.h"
#include "printing/Printers.h"
#include "support/FakeDialogs.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

const QString kQueue = "Tallowmere_PDF_Writer";
const QString kUser = "vellumate-test";
const QString kOtherUser = "vellumate-other";

// Three pages of text.
const QByteArray kPostScript =
    "%!PS-Adobe-3.0\n"
    "/Helvetica findfont 24 scalefont setfont\n"
    "1 1 3 { 72 700 moveto (Page ) show 3 string cvs show showpage } for\n";

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAs(const QString& path, const QByteArray& bytes, const Account& owner,
             mode_t mode = 0644) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return false;
    file.close();
    const QByteArray name = QFile::encodeName(path);
    return chown(name.constData(), owner.uid, owner.gid) == 0 && chmod(name.constData(), mode) == 0;
}

bool MakeFolderAs(const QString& path, const Account& owner, mode_t mode = 0755) {
    const QByteArray name = QFile::encodeName(path);
    return mkdir(name.constData(), mode) == 0 &&
           chown(name.constData(), owner.uid, owner.gid) == 0 && chmod(name.constData(), mode) == 0;
}

struct JobOutcome {
    int state = 0;  // ipp_jstate_t; 0 when the job was not found in time
    QString message;
};

JobOutcome WaitForJob(int id) {
    JobOutcome outcome;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const QByteArray uri = "ipp://localhost/jobs/" + QByteArray::number(id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        static const char* const wanted[] = {"job-state", "job-printer-state-message"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                      nullptr, wanted);
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        if (response != nullptr) {
            if (ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
                outcome.state = ippGetInteger(state, 0);
            }
            if (ipp_attribute_t* message =
                    ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT)) {
                outcome.message = QString::fromUtf8(ippGetString(message, 0, nullptr));
            }
            ippDelete(response);
        }
        if (outcome.state >= IPP_JSTATE_CANCELED) return outcome;
        QThread::msleep(100);
    }
    outcome.state = 0;
    return outcome;
}

// "printer-state" and "printer-is-accepting-jobs" of the queue.
std::pair<QString, QString> QueueState() {
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, kQueue.toUtf8().constData(), nullptr);
    if (dest == nullptr) return {};
    const QString state = cupsGetOption("printer-state", dest->num_options, dest->options);
    const QString accepting =
        cupsGetOption("printer-is-accepting-jobs", dest->num_options, dest->options);
    cupsFreeDests(1, dest);
    return {state, accepting};
}

// What Ghostscript run for the account may leave in the shared temporary folder: its own "gs_*"
// files and the backend's private folders for it.
QStringList GhostscriptLeftovers(const Account& account) {
    QStringList found;
    for (const QFileInfo& entry : QDir("/tmp").entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                             QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.ownerId() != account.uid) continue;
        if (entry.fileName().startsWith("gs_") || entry.fileName().startsWith("tallowmere-gs-")) {
            found << entry.fileName();
        }
    }
    return found;
}

QString BinFolder() { return qEnvironmentVariable("VELLUMATE_BIN", VELLUMATE_BIN_DIR); }

class PdfWriterPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: acts as test users and may start cupsd";
        if (!QFile::exists("/usr/sbin/cupsd") || !QFile::exists("/usr/bin/lp")) {
            GTEST_SKIP() << "CUPS is not installed (scripts/setup.sh installs it)";
        }
        // One printer test at a time: they share the queue and the test users.
        lock_ = open("/tmp/vellumate-printer-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(flock(lock_, LOCK_EX), 0);

        ASSERT_NO_FATAL_FAILURE(EnsurePrinterReady());
        user_ = EnsureAccount(kUser);
        other_ = EnsureAccount(kOtherUser);
        ASSERT_TRUE(user_ && other_);

        work_ = user_->home + "/printer-test-" +
                QString::number(QRandomGenerator::global()->generate(), 16);
        ASSERT_TRUE(MakeFolderAs(work_, *user_, 0755));
        probe_ = work_ + "/printer_probe";
        ASSERT_TRUE(WriteAs(probe_,
                            ReadAll(QCoreApplication::applicationDirPath() + "/printer_probe"),
                            *user_, 0755));
        lpoptions_ = user_->home + "/.cups/lpoptions";
        otherSettings_ =
            QString::fromStdString(pdfwriter::SettingsPathForHome(other_->home.toStdString()));
    }

    void TearDown() override {
        if (!work_.isEmpty()) QDir(work_).removeRecursively();
        if (!otherOutput_.isEmpty()) QFile::remove(otherOutput_);
        if (lock_ >= 0) close(lock_);
    }

    static void EnsurePrinterReady() {
        const QString bin = BinFolder();
        const QString source = qEnvironmentVariable("VELLUMATE_SOURCE", VELLUMATE_SOURCE_DIR);
        const RunResult scheduler = RunAs(std::nullopt, "/usr/bin/lpstat", {"-r"});
        const RunResult queue = RunAs(std::nullopt, "/usr/bin/lpstat", {"-v", kQueue});
        const bool current =
            ReadAll(bin + "/tallowmere-pdf") == ReadAll("/usr/lib/cups/backend/tallowmere-pdf");
        if (scheduler.out.trimmed() == "scheduler is running" && queue.exitCode == 0 && current) {
            return;
        }
        // Start cupsd and install this build's backend and the queue, as set-up does.
        const RunResult setup =
            RunAs(std::nullopt, "/bin/bash", {source + "/scripts/setup.d/20-cups.post.sh"},
                  {"VELLUMATE_ROOT=" + source, "VELLUMATE_BUILD=" + QFileInfo(bin).path()});
        ASSERT_EQ(setup.exitCode, 0) << setup.err.toStdString();
    }

    static std::optional<Account> EnsureAccount(const QString& name) {
        if (auto account = FindAccount(name)) return account;
        RunAs(std::nullopt, "/usr/sbin/useradd", {"-m", "-s", "/usr/sbin/nologin", name});
        return FindAccount(name);
    }

    // Points the user's PDF writer at pdfPath through the program's own ConfigurePdfWriter.
    void Configure(const Account& account, const QString& pdfPath) {
        const RunResult run = RunAs(account, probe_, {"configure", pdfPath});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    }

    // Prints the file with lp as the account; returns the job id, or 0 when lp refused.
    int Print(const Account& account, const QString& file, const QStringList& options = {}) {
        const RunResult run =
            RunAs(account, "/usr/bin/lp", QStringList{"-d", kQueue} + options + QStringList{file});
        lastLpError_ = run.err;
        const QRegularExpressionMatch match =
            QRegularExpression("request id is .*-(\\d+) ").match(QString::fromUtf8(run.out));
        return run.exitCode == 0 && match.hasMatch() ? match.captured(1).toInt() : 0;
    }

    QString SamplePdf() {
        const QString ps = work_ + "/sample.ps";
        const QString pdf = work_ + "/sample.pdf";
        EXPECT_TRUE(WriteAs(ps, kPostScript, *user_));
        const RunResult gs = RunAs(*user_, "/usr/bin/gs",
                                   {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                                    "-sOutputFile=" + pdf, ps});
        EXPECT_EQ(gs.exitCode, 0) << gs.err.toStdString();
        return pdf;
    }

    static int PageCount(const QString& pdf) {
        const RunResult gs =
            RunAs(std::nullopt, "/usr/bin/gs",
                  {"-q", "-dNODISPLAY", "-dSAFER", "--permit-file-read=" + pdf, "-c",
                   "(" + pdf + ") (r) file runpdfbegin pdfpagecount = quit"});
        bool ok = false;
        const int pages = gs.out.trimmed().toInt(&ok);
        return gs.exitCode == 0 && ok ? pages : -1;
    }

    void ExpectQueueStillRunning() {
        const auto [state, accepting] = QueueState();
        EXPECT_NE(state, QString::number(IPP_PSTATE_STOPPED)) << "the queue was stopped";
        EXPECT_EQ(accepting, "true");
    }

    // Files in the folder (hidden ones included), so that no temporary file goes unnoticed.
    static QStringList FilesIn(const QString& folder) {
        return QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    int lock_ = -1;
    std::optional<Account> user_, other_;
    QString work_, probe_, lpoptions_, otherSettings_, otherOutput_;
    QByteArray lastLpError_;
};

}  // namespace

TEST(PdfWriterBackend, ReportsItsDeviceWithoutArgumentsAndRejectsOtherCalls) {
    const QString backend = BinFolder() + "/tallowmere-pdf";
    const RunResult discovery = RunAs(std::nullopt, backend, {});
    EXPECT_EQ(discovery.exitCode, 0);
    EXPECT_EQ(discovery.out,
              "file tallowmere-pdf:/ \"Tallowmere PDF Writer\" \"Tallowmere PDF Writer\"\n");
    const RunResult wrong = RunAs(std::nullopt, backend, {"1", "2"});
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_TRUE(wrong.err.startsWith("Usage: tallowmere-pdf ")) << wrong.err.toStdString();
}

TEST_F(PdfWriterPrinter, APrintedPdfArrivesCompleteAtTheUsersOutputFile) {
    const QString pdf = SamplePdf();
    const QString out = work_ + "/out";
    ASSERT_TRUE(MakeFolderAs(out, *user_));
    Configure(*user_, out + "/result.pdf");

    const int job = Print(*user_, pdf);
    ASSERT_GT(job, 0) << lastLpError_.toStdString();
    const JobOutcome outcome = WaitForJob(job);
    EXPECT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << outcome.message.toStdString();

    EXPECT_EQ(FilesIn(out), QStringList({"result.pdf"}));
    EXPECT_EQ(ReadAll(out + "/result.pdf"), ReadAll(pdf));
    struct stat info {};
    ASSERT_EQ(lstat(QFile::encodeName(out + "/result.pdf").constData(), &info), 0);
    EXPECT_EQ(info.st_uid, user_->uid);
    EXPECT_EQ(info.st_mode & 077, 0u);

    // A second document replaces the first at the same name.
    Configure(*user_, out + "/result.pdf");
    const QString ps = work_ + "/sample.ps";
    const int second = Print(*user_, ps);
    ASSERT_GT(second, 0) << lastLpError_.toStdString();
    EXPECT_EQ(WaitForJob(second).state, IPP_JSTATE_COMPLETED);
    EXPECT_EQ(FilesIn(out), QStringList({"result.pdf"}));
    EXPECT_NE(ReadAll(out + "/result.pdf"), ReadAll(pdf));
}

TEST_F(PdfWriterPrinter, PostScriptBecomesAValidPdf) {
    const QString ps = work_ + "/sample.ps";
    ASSERT_TRUE(WriteAs(ps, kPostScript, *user_));
    const QString out = work_ + "/out";
    ASSERT_TRUE(MakeFolderAs(out, *user_));
    Configure(*user_, out + "/converted.pdf");
    const QStringList leftoversBefore = GhostscriptLeftovers(*user_);

    const int job = Print(*user_, ps);
    ASSERT_GT(job, 0) << lastLpError_.toStdString();
    const JobOutcome outcome = WaitForJob(job);
    EXPECT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << outcome.message.toStdString();
    const QByteArray bytes = ReadAll(out + "/converted.pdf");
    EXPECT_TRUE(bytes.startsWith("%PDF-"));
    EXPECT_TRUE(bytes.trimmed().endsWith("%%EOF"));
    EXPECT_EQ(PageCount(out + "/converted.pdf"), 3);
    EXPECT_EQ(FilesIn(out), QStringList({"converted.pdf"}));
    EXPECT_EQ(GhostscriptLeftovers(*user_), leftoversBefore);
}

TEST_F(PdfWriterPrinter, WithoutBypassTheJobGoesToThePdfFolderInTheUsersHome) {
    const QString pdf = SamplePdf();
    const QString settings =
        QString::fromStdString(pdfwriter::SettingsPathForHome(user_->home.toStdString()));
    const QString defaultFolder = user_->home + "/PDF";
    QDir(defaultFolder).removeRecursively();
    QDir().mkpath(user_->home + "/.config");
    chown(QFile::encodeName(user_->home + "/.config").constData(), user_->uid, user_->gid);
    ASSERT_TRUE(WriteAs(
        settings,
        "[Tallowmere PDF Writer]\nOutputFile=" + (work_ + "/x.pdf").toUtf8() + "\nBypassSaveAs=0\n",
        *user_, 0600));

    const int job = Print(*user_, pdf, {"-t", "../../etc/Quarterly Report.pdf"});
    ASSERT_GT(job, 0) << lastLpError_.toStdString();
    EXPECT_EQ(WaitForJob(job).state, IPP_JSTATE_COMPLETED);
    EXPECT_FALSE(QFile::exists(work_ + "/x.pdf"));
    EXPECT_EQ(FilesIn(defaultFolder), QStringList({"_.._etc_Quarterly Report.pdf"}));
    EXPECT_EQ(ReadAll(defaultFolder + "/_.._etc_Quarterly Report.pdf"), ReadAll(pdf));
    QDir(defaultFolder).removeRecursively();
}

TEST_F(PdfWriterPrinter, AJobForgedForAnotherUserIsRefused) {
    const QString pdf = SamplePdf();
    otherOutput_ = other_->home + "/forged.pdf";
    QFile::remove(otherOutput_);
    const RunResult configure = RunAs(*other_, probe_, {"configure", otherOutput_});
    ASSERT_EQ(configure.exitCode, 0);

    // Through cupsd: the authenticated submitter is not the user it names.
    const int job = Print(*user_, pdf, {"-U", kOtherUser});
    if (job > 0) {
        const JobOutcome outcome = WaitForJob(job);
        EXPECT_NE(outcome.state, IPP_JSTATE_COMPLETED);
    }
    EXPECT_FALSE(QFile::exists(otherOutput_));

    // And the backend itself, started the way cupsd starts it, with a forged user name.
    const QString backend = BinFolder() + "/tallowmere-pdf";
    const QStringList args = {"77", kOtherUser, "forged", "1", "", pdf};
    const struct {
        const char* what;
        QStringList env;
    } forgeries[] = {
        {"other authenticated user", {"AUTH_USERNAME=" + kUser}},
        {"no authenticated user", {}},
        {"authenticated id of someone else",
         {"AUTH_USERNAME=" + kOtherUser, "AUTH_UID=" + QString::number(user_->uid)}},
    };
    for (const auto& forgery : forgeries) {
        SCOPED_TRACE(forgery.what);
        const RunResult run = RunAs(std::nullopt, backend, args, forgery.env);
        EXPECT_EQ(run.exitCode, 5) << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith("ERROR: Refusing job 77")) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(otherOutput_));
    }
    ExpectQueueStillRunning();
}

TEST_F(PdfWriterPrinter, AnOutputFolderTheUserCannotWriteCancelsTheJob) {
    const QString pdf = SamplePdf();
    const QString locked = work_ + "/locked";
    ASSERT_EQ(mkdir(QFile::encodeName(locked).constData(), 0755), 0);  // root's
    const QString missing = work_ + "/missing";

    for (const QString& target : {locked + "/result.pdf", missing + "/result.pdf"}) {
        SCOPED_TRACE(target.toStdString());
        Configure(*user_, target);
        const int job = Print(*user_, pdf);
        ASSERT_GT(job, 0) << lastLpError_.toStdString();
        const JobOutcome outcome = WaitForJob(job);
        EXPECT_TRUE(outcome.state == IPP_JSTATE_CANCELED || outcome.state == IPP_JSTATE_ABORTED)
            << outcome.state;
        EXPECT_TRUE(outcome.message.contains("nothing was saved") ||
                    outcome.message.startsWith("Cannot "))
            << outcome.message.toStdString();
        ExpectQueueStillRunning();
    }
    EXPECT_TRUE(FilesIn(locked).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST_F(PdfWriterPrinter, DataThatIsNeitherPdfNorPostScriptIsRefused) {
    const QString text = work_ + "/notes.txt";
    ASSERT_TRUE(WriteAs(text, "just text\nATTR: printer-info=changed\n", *user_));
    const QString out = work_ + "/out";
    ASSERT_TRUE(MakeFolderAs(out, *user_));
    Configure(*user_, out + "/notes.pdf");

    const int job = Print(*user_, text);
    ASSERT_GT(job, 0) << lastLpError_.toStdString();
    const JobOutcome outcome = WaitForJob(job);
    EXPECT_EQ(outcome.state, IPP_JSTATE_CANCELED);
    EXPECT_TRUE(outcome.message.contains("neither PDF nor PostScript"))
        << outcome.message.toStdString();
    EXPECT_TRUE(FilesIn(out).isEmpty());
    ExpectQueueStillRunning();
}

TEST_F(PdfWriterPrinter, ASymbolicLinkAtTheOutputNameIsNotFollowed) {
    const QString pdf = SamplePdf();
    const QString out = work_ + "/out";
    ASSERT_TRUE(MakeFolderAs(out, *user_));
    const QString victim = work_ + "/victim.txt";
    ASSERT_TRUE(WriteAs(victim, "keep me\n", *user_));
    const QString dangling = work_ + "/would-be-created.txt";

    for (const QString& linkTarget : {victim, dangling}) {
        SCOPED_TRACE(linkTarget.toStdString());
        const QString link = out + "/result.pdf";
        QFile::remove(link);
        ASSERT_EQ(
            symlink(QFile::encodeName(linkTarget).constData(), QFile::encodeName(link).constData()),
            0);
        Configure(*user_, link);
        const int job = Print(*user_, pdf);
        ASSERT_GT(job, 0) << lastLpError_.toStdString();
        const JobOutcome outcome = WaitForJob(job);
        EXPECT_NE(outcome.state, IPP_JSTATE_COMPLETED);
        EXPECT_TRUE(outcome.message.contains("symbolic link")) << outcome.message.toStdString();
        EXPECT_TRUE(QFileInfo(link).isSymLink());
        EXPECT_EQ(FilesIn(out), QStringList({"result.pdf"}));
        ExpectQueueStillRunning();
    }
    EXPECT_EQ(ReadAll(victim), "keep me\n");
    EXPECT_FALSE(QFileInfo::exists(dangling));
}

TEST_F(PdfWriterPrinter, AJobCancelledWhileConvertingLeavesNoFileBehind) {
    const QString ps = work_ + "/endless.ps";
    ASSERT_TRUE(WriteAs(ps, "%!PS\n{ 1 pop } loop\n", *user_));
    const QString out = work_ + "/out";
    ASSERT_TRUE(MakeFolderAs(out, *user_));
    Configure(*user_, out + "/never.pdf");
    const QStringList leftoversBefore = GhostscriptLeftovers(*user_);

    const int job = Print(*user_, ps);
    ASSERT_GT(job, 0) << lastLpError_.toStdString();
    // Wait until the backend has its temporary file and Ghostscript its own files (in the
    // backend's private folder, not loose in the shared one), then cancel the job as cupsd does.
    auto ghostscriptFiles = [&] {
        QStringList files;
        for (const QString& name : GhostscriptLeftovers(*user_)) {
            if (leftoversBefore.contains(name)) continue;
            if (name.startsWith("tallowmere-gs-")) {
                for (const QString& inner : FilesIn("/tmp/" + name)) files << name + "/" + inner;
            } else {
                files << name;
            }
        }
        return files;
    };
    QElapsedTimer timer;
    timer.start();
    while ((FilesIn(out).isEmpty() || ghostscriptFiles().isEmpty()) && timer.elapsed() < 30000) {
        QThread::msleep(50);
    }
    ASSERT_EQ(FilesIn(out).size(), 1) << "the conversion did not start";
    EXPECT_TRUE(FilesIn(out)[0].startsWith(".tallowmere-pdf-"));
    const QStringList running = ghostscriptFiles();
    ASSERT_FALSE(running.isEmpty()) << "Ghostscript made no temporary files";
    for (const QString& file : running) {
        EXPECT_TRUE(file.startsWith("tallowmere-gs-") && file.contains("/gs_"))
            << file.toStdString() << " is not in the backend's private folder";
    }

    const RunResult cancel = RunAs(*user_, "/usr/bin/cancel", {QString::number(job)});
    EXPECT_EQ(cancel.exitCode, 0) << cancel.err.toStdString();
    EXPECT_EQ(WaitForJob(job).state, IPP_JSTATE_CANCELED);
    timer.restart();
    while ((!FilesIn(out).isEmpty() || GhostscriptLeftovers(*user_) != leftoversBefore) &&
           timer.elapsed() < 10000) {
        QThread::msleep(50);
    }
    EXPECT_TRUE(FilesIn(out).isEmpty()) << FilesIn(out).join(" ").toStdString();
    EXPECT_EQ(GhostscriptLeftovers(*user_), leftoversBefore);
    ExpectQueueStillRunning();
}

TEST_F(PdfWriterPrinter, SwitchingTheDefaultToThePdfWriterAndBackLeavesLpoptionsAsBefore) {
    const QString systemLpoptions = "/etc/cups/lpoptions";
    const bool systemExisted = QFile::exists(systemLpoptions);
    const QByteArray systemBefore = ReadAll(systemLpoptions);
    const QString otherLpoptions = other_->home + "/.cups/lpoptions";
    const bool otherExisted = QFile::exists(otherLpoptions);
    const QByteArray otherBefore = ReadAll(otherLpoptions);

    const struct {
        const char* what;
        std::optional<QByteArray> lpoptions;  // nullopt: no file
        QString saved;
    } cases[] = {
        {"no lpoptions", std::nullopt, ""},
        {"options but no default of their own",
         QByteArray("Dest Tallowmere_PDF_Writer/draft copies=2\n"), ""},
        {"an instance as their own default",
         QByteArray("# mine\nDest Tallowmere_PDF_Writer/draft copies=2\nDefault "
                    "Tallowmere_PDF_Writer/draft\n"),
         "Tallowmere PDF Writer/draft"},
        {"the PDF writer as their own default", QByteArray("Default Tallowmere_PDF_Writer\n"),
         "Tallowmere PDF Writer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(user_->home + "/.cups").removeRecursively();
        if (c.lpoptions) {
            ASSERT_TRUE(MakeFolderAs(user_->home + "/.cups", *user_, 0700));
            ASSERT_TRUE(WriteAs(lpoptions_, *c.lpoptions, *user_));
        }
        const RunResult run = RunAs(*user_, probe_, {"switch-and-back"});
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        const QString output = QString::fromUtf8(run.out);
        EXPECT_TRUE(output.contains("switched=yes\nduring=Tallowmere PDF Writer\n"))
            << output.toStdString();
        EXPECT_TRUE(output.startsWith("saved=" + c.saved + "\n")) << output.toStdString();
        EXPECT_FALSE(output.contains("box=")) << output.toStdString();
        EXPECT_EQ(QFile::exists(lpoptions_), c.lpoptions.has_value());
        if (c.lpoptions) {
            EXPECT_EQ(ReadAll(lpoptions_), *c.lpoptions);
        }
    }
    QDir(user_->home + "/.cups").removeRecursively();

    EXPECT_EQ(QFile::exists(systemLpoptions), systemExisted);
    EXPECT_EQ(ReadAll(systemLpoptions), systemBefore);
    EXPECT_EQ(QFile::exists(otherLpoptions), otherExisted);
    EXPECT_EQ(ReadAll(otherLpoptions), otherBefore);
}

TEST_F(PdfWriterPrinter, LpdestAndPrinterFromTheEnvironmentDoNotOverrideTheUsersDefault) {
    EXPECT_TRUE(IsPrinterOverrideVariable("LPDEST=x"));
    EXPECT_TRUE(IsPrinterOverrideVariable("PRINTER"));
    EXPECT_FALSE(IsPrinterOverrideVariable("PRINTERS=x"));

    QDir(user_->home + "/.cups").removeRecursively();
    ASSERT_TRUE(MakeFolderAs(user_->home + "/.cups", *user_, 0700));
    ASSERT_TRUE(WriteAs(lpoptions_,
                        "Dest Tallowmere_PDF_Writer/draft copies=2\n"
                        "Default Tallowmere_PDF_Writer/draft\n",
                        *user_));
    for (const QString& variable : QStringList{"LPDEST", "PRINTER"}) {
        const RunResult run =
            RunAs(*user_, probe_, {"default"}, {variable + "=Tallowmere_PDF_Writer"});
        EXPECT_EQ(run.out, "default=Tallowmere PDF Writer/draft\n") << variable.toStdString();
    }
    QDir(user_->home + "/.cups").removeRecursively();
}

TEST_F(PdfWriterPrinter, TheRealPrinterListHasThePdfWriterAndUnreachableCupsShowsTheErrorBox) {
    CupsPrinterSystem cups;
    FakeDialogs dialogs;
    CheckPdfWriterInstalled(cups, dialogs);
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(InstalledPrinterNames(cups).contains(kPdfWriterPrinterName));

    cupsSetServer("/nonexistent/vellumate/cups.sock");
    const QString name = GetDefaultPrinter(cups, dialogs);
    cupsSetServer(nullptr);
    EXPECT_EQ(name, "");
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_TRUE(dialogs.Messages()[0].text.startsWith(
        QString("Error No: %1\r\n").arg(int(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE))))
        << dialogs.Messages()[0].text.toStdString();
    EXPECT_TRUE(dialogs.Messages()[0].text.endsWith(
        "\r\nHas occured in modPrinters.GetDefaultPrinter\r\nPlease contact Technical Support"));
    EXPECT_EQ(dialogs.Messages()[0].caption, ApplicationTitle());
}
