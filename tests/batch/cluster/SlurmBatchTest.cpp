// The batch on a real scheduler: a private single-node Slurm (munge, slurmctld, slurmd) started by
// the test and stopped at its end, job arrays submitted with vellumate-sbatch.sh, the real
// converter in each task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include "SlurmTestCluster.h"

using namespace vellumate::testing;

namespace {

// 30 documents over 3 tasks give each task 10 under the modulo split checked below.
constexpr int kDocuments = 30;
constexpr int kTasks = 3;

}  // namespace

// One cluster for the whole suite; each test gets its own temporary work folder.
class SlurmBatch : public ::testing::Test {
protected:
    // Started once, before the suite's first test.
    static void SetUpTestSuite() { cluster_.Start(1, 0); }
    // Stopped once, after its last test.
    static void TearDownTestSuite() { cluster_.Stop(); }

    void SetUp() override {
        // A cluster that could not be set up skips each test with its reason.
        if (cluster_.Skipped()) GTEST_SKIP() << cluster_.SkipReason();
        // A cluster that failed to start fails each test with its error text.
        ASSERT_TRUE(cluster_.StartError().empty()) << "the single-node Slurm did not start:\n"
                                                   << cluster_.StartError();
        ASSERT_TRUE(QFileInfo(Bin("vellumate-convert")).isExecutable())
            << "vellumate-convert is not built";
        ASSERT_TRUE(work_.isValid());
    }

    // `count` one-page RTF documents named doc-00.rtf..., and the list naming them.
    QString MakeBatch(const QString& name, int count) {
        // Keeps the document paths under the batch's name for the tests to look up later.
        documents_[name] = WriteBatch(Path(name), count);
        return Path(name + "/list.txt");
    }

    QString Path(const QString& relative) const { return work_.path() + "/" + relative; }

    // completeBaseName drops only the last suffix, so .../doc-00.rtf maps to out/doc-00.tiff.
    static QString Tiff(const QString& out, const QString& document) {
        return out + "/" + QFileInfo(document).completeBaseName() + ".tiff";
    }

    // QTemporaryDir fills in the XXXXXX and removes the folder with the fixture.
    QTemporaryDir work_{QDir::tempPath() + "/vellumate-cluster-XXXXXX"};
    QHash<QString, QStringList> documents_;

    static inline TestCluster cluster_;
};

TEST_F(SlurmBatch, ArrayConvertsEveryDocumentExactlyOnceAcrossItsTasks) {
    const QString list = MakeBatch("first", kDocuments);
    const QString out = Path("first/out");
    // --wait returns only after the array ends and the merge runs; the 15-minute limit bounds it.
    const RunResult run = RunCommand(
        Bin("vellumate-sbatch.sh"),
        {"--wait", "--tasks", QString::number(kTasks), "--cpus-per-task", "1", list, out},
        15 * 60 * 1000);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(
        QStringLiteral("%1 documents: %1 converted, 0 skipped (already there), 0 failed, 0 missing")
            .arg(kDocuments)))
        << run.out.toStdString();

    // Entries from every report file in the folder.
    const QList<ReportEntry> entries = ReadReports(out + "/.reports");
    QHash<QString, int> converted;
    QHash<QString, QString> reportOf;
    QSet<QString> reports;
    for (const ReportEntry& entry : entries) {
        EXPECT_EQ(entry.status, "ok")
            << entry.input.toStdString() << " in " << entry.file.toStdString();
        ++converted[entry.input];
        reportOf[entry.input] = entry.file;
        reports << entry.file;
    }
    // Counting distinct report files, not entries.
    EXPECT_EQ(reports.size(), kTasks) << "one report per task";
    const QStringList& documents = documents_["first"];
    for (int i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i].toStdString());
        EXPECT_EQ(converted.value(documents[i]), 1);
        EXPECT_TRUE(IsTiff(Tiff(out, documents[i])));
        // Task n of the array took every document whose place in the sorted list is n modulo 3.
        EXPECT_TRUE(
            reportOf.value(documents[i]).endsWith(QStringLiteral("_%1.jsonl").arg(i % kTasks)))
            << reportOf.value(documents[i]).toStdString();
    }
}

TEST_F(SlurmBatch, KilledTaskIsRepairedBySubmittingTheSameArrayAgain) {
    const QString list = MakeBatch("second", kDocuments);
    const QString out = Path("second/out");
    // The same arguments serve both submissions, so the second array repeats the first.
    const QStringList submit = {"--tasks", QString::number(kTasks), "--cpus-per-task", "1", list,
                                out};
    // Without --wait the script returns right after submitting.
    const RunResult first = RunCommand(Bin("vellumate-sbatch.sh"), submit);
    ASSERT_EQ(first.exitCode, 0) << first.out.toStdString() << first.err.toStdString();
    const QRegularExpressionMatch id =
        QRegularExpression("Submitted job array (\\d+)").match(first.out);
    ASSERT_TRUE(id.hasMatch()) << first.out.toStdString();
    const QString job = id.captured(1);

    // Task 1 is killed once it has converted its first document, long before its tenth.
    const QStringList& documents = documents_["second"];
    QStringList taskOne;
    // Indices 1, 4, 7 ... 28: the ten documents of task 1.
    for (int i = 1; i < documents.size(); i += kTasks) taskOne << documents[i];
    QElapsedTimer timer;
    timer.start();
    const auto taskOneDone = [&] {
        int done = 0;
        for (const QString& document : taskOne) done += QFile::exists(Tiff(out, document));
        return done;
    };
    // Polls every 50 ms, for up to 10 minutes, until task 1's first output exists.
    for (int poll = 1; taskOneDone() == 0 && timer.elapsed() < 10 * 60 * 1000; ++poll) {
        // About every 2 seconds, checks whether the array has ended, so a task 1 that never ran
        // costs no full 10 minutes.
        if (poll % 40 == 0 && JobEnded(job)) break;  // the array ended without it
        QThread::msleep(50);
    }
    ASSERT_GT(taskOneDone(), 0) << "task 1 converted nothing";
    // job_1 cancels array task 1 only.
    const RunResult cancel = RunCommand("scancel", {job + "_1"});
    ASSERT_EQ(cancel.exitCode, 0) << cancel.err.toStdString();
    ASSERT_TRUE(WaitForJob(job, 15 * 60 * 1000)) << "the array did not end";
    // All ten outputs present would mean the kill came after task 1's work was done.
    ASSERT_LT(taskOneDone(), taskOne.size())
        << "task 1 finished before it was killed: nothing to repair";

    // The merge knows what is missing; every output there is whole.
    const RunResult partial = RunCommand(Bin("vellumate-merge-reports"), {list, out + "/.reports"});
    // Exit 1 with a Missing list: the merge finds documents with no output.
    EXPECT_EQ(partial.exitCode, 1) << partial.out.toStdString();
    EXPECT_TRUE(partial.out.contains("Missing:")) << partial.out.toStdString();
    // Inode and nanosecond modification time together show whether a file was later rewritten or
    // replaced.
    QHash<QString, std::pair<ino_t, qint64>> before;  // each output there: inode, time written
    for (const QString& document : documents) {
        struct stat info;
        // A failed stat means no output for that document yet; only existing ones are recorded.
        if (::stat(QFile::encodeName(Tiff(out, document)).constData(), &info) == 0) {
            EXPECT_TRUE(IsTiff(Tiff(out, document))) << document.toStdString();
            before.insert(document,
                          {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec});
        }
    }
    // Only .tiff files: the killed conversion must leave no partial or temporary file.
    for (const QString& name : QDir(out).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_TRUE(name.endsWith(".tiff")) << "left in the output folder: " << name.toStdString();
    }

    const RunResult again =
        RunCommand(Bin("vellumate-sbatch.sh"), QStringList{"--wait"} + submit, 15 * 60 * 1000);
    EXPECT_EQ(again.exitCode, 0) << again.out.toStdString() << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(QStringLiteral("%1 documents:").arg(kDocuments)) &&
                again.out.contains("0 failed, 0 missing"))
        << again.out.toStdString();

    // The killed task may report what it did not finish as failed ("stopped"); the second array
    // fails nothing.
    const QRegularExpressionMatch secondJob =
        QRegularExpression("Job array (\\d+) has ended").match(again.out);
    ASSERT_TRUE(secondJob.hasMatch()) << again.out.toStdString();
    // Reads only the reports under the second array's job id.
    for (const ReportEntry& entry : ReadReports(out + "/.reports", secondJob.captured(1))) {
        EXPECT_NE(entry.status, "failed") << entry.input.toStdString();
    }
    QHash<QString, int> conversions;
    // "ok" entries from both arrays' reports together.
    for (const ReportEntry& entry : ReadReports(out + "/.reports")) {
        if (entry.status == "ok") ++conversions[entry.input];
    }
    for (const QString& document : documents) {
        SCOPED_TRACE(document.toStdString());
        EXPECT_TRUE(IsTiff(Tiff(out, document)));
        // More than one "ok" would mean a document was converted by both arrays.
        EXPECT_LE(conversions.value(document), 1) << "converted twice";
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(Tiff(out, document)).constData(), &info), 0);
        if (before.contains(document)) {
            // Made by the killed run and left alone by the second.
            EXPECT_EQ(before[document].first, info.st_ino);
            EXPECT_EQ(before[document].second,
                      info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec);
        } else {
            EXPECT_EQ(conversions.value(document), 1)
                << "missing after the first run, converted by the second";
        }
    }
}
