// The batch on a real scheduler: a private single-node Slurm (munge, slurmctld, slurmd) started by
// the test and stopped at its end, job arrays submitted with vellumate-sbatch.sh, the real
// converter in each task.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <optional>

namespace {

constexpr int kDocuments = 30;
constexpr int kTasks = 3;

struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

RunResult RunCommand(const QString& program, const QStringList& arguments, int timeoutMs = 60000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return {-1, QString::fromLocal8Bit(process.readAllStandardOutput()),
                QStringLiteral("did not end within %1 s").arg(timeoutMs / 1000)};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

QString Bin(const char* name) { return qEnvironmentVariable("VELLUMATE_BIN") + "/" + name; }

QString NodeScript() {
    return qEnvironmentVariable("VELLUMATE_SOURCE") + "/tests/batch/cluster/single-node-slurm.sh";
}

struct ReportEntry {
    QString input;
    QString status;
    QString file;
};

QList<ReportEntry> ReadReports(const QString& folder, const QString& job = {}) {
    QList<ReportEntry> entries;
    const QString pattern =
        job.isEmpty() ? QStringLiteral("task-*.jsonl") : "task-" + job + "_*.jsonl";
    for (const QFileInfo& info : QDir(folder).entryInfoList({pattern}, QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.trimmed().isEmpty()) continue;
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            entries << ReportEntry{object.value("input").toString(),
                                   object.value("status").toString(), info.fileName()};
        }
    }
    return entries;
}

bool IsTiff(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(4);
    return head == QByteArray("II*\0", 4) || head == QByteArray("MM\0*", 4);
}

}  // namespace

class SlurmBatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skipReason_ = "a private Slurm needs root (slurmd starts jobs as their users)";
            return;
        }
        for (const char* tool : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel"}) {
            if (QStandardPaths::findExecutable(tool, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
                    .isEmpty()) {
                skipReason_ =
                    std::string(tool) + " is not installed (Debian packages slurm-wlm and munge)";
                return;
            }
        }
        cluster_ = new QTemporaryDir(QDir::tempPath() + "/vellumate-slurm-XXXXXX");
        // The node's daemons are stopped by a watchdog too, should this process die first.
        const RunResult start = RunCommand(
            "bash", {NodeScript(), "start", cluster_->path(), QString::number(getpid())});
        const QRegularExpressionMatch conf =
            QRegularExpression("^SLURM_CONF=(.+)$", QRegularExpression::MultilineOption)
                .match(start.out);
        if (start.exitCode != 0 || !conf.hasMatch()) {
            startError_ = (start.out + start.err).toStdString();
            return;
        }
        qputenv("SLURM_CONF", conf.captured(1).toUtf8());
    }

    static void TearDownTestSuite() {
        if (!cluster_) return;
        const RunResult stop = RunCommand("bash", {NodeScript(), "stop", cluster_->path()});
        if (stop.exitCode != 0)
            ADD_FAILURE() << "stopping the node: " << (stop.out + stop.err).toStdString();
        qunsetenv("SLURM_CONF");
        delete cluster_;
        cluster_ = nullptr;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(startError_.empty()) << "the single-node Slurm did not start:\n" << startError_;
        ASSERT_TRUE(QFileInfo(Bin("vellumate-convert")).isExecutable())
            << "vellumate-convert is not built";
        ASSERT_TRUE(work_.isValid());
    }

    // `count` one-page RTF documents named doc-00.rtf..., and the list naming them.
    QString MakeBatch(const QString& name, int count) {
        QDir().mkpath(Path(name + "/in"));
        QByteArray list;
        for (int i = 0; i < count; ++i) {
            const QString document =
                Path(QStringLiteral("%1/in/doc-%2.rtf").arg(name).arg(i, 2, 10, QChar('0')));
            QFile file(document);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QStringLiteral("{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\\f0\\fs24 Document %1 "
                                      "of the batch %2.\\par}")
                           .arg(i)
                           .arg(name)
                           .toUtf8());
            documents_[name] << document;
            list += document.toUtf8() + '\n';
        }
        QFile file(Path(name + "/list.txt"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(list);
        return file.fileName();
    }

    QString Path(const QString& relative) const { return work_.path() + "/" + relative; }

    static QString Tiff(const QString& out, const QString& document) {
        return out + "/" + QFileInfo(document).completeBaseName() + ".tiff";
    }

    // No task of the job is pending or running any more.
    static bool JobEnded(const QString& job) {
        const RunResult queue =
            RunCommand("squeue", {"--noheader", "--jobs=" + job, "--states=PD,CF,R,S,CG"});
        return queue.exitCode == 0 && queue.out.trimmed().isEmpty();
    }

    static bool WaitForJob(const QString& job, int timeoutMs) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (JobEnded(job)) return true;
            QThread::msleep(250);
        }
        return false;
    }

    QTemporaryDir work_{QDir::tempPath() + "/vellumate-cluster-XXXXXX"};
    QHash<QString, QStringList> documents_;

    static inline QTemporaryDir* cluster_ = nullptr;
    static inline std::string skipReason_;
    static inline std::string startError_;
};

TEST_F(SlurmBatch, ArrayConvertsEveryDocumentExactlyOnceAcrossItsTasks) {
    const QString list = MakeBatch("first", kDocuments);
    const QString out = Path("first/out");
    const RunResult run = RunCommand(
        Bin("vellumate-sbatch.sh"),
        {"--wait", "--tasks", QString::number(kTasks), "--cpus-per-task", "1", list, out},
        15 * 60 * 1000);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(
        QStringLiteral("%1 documents: %1 converted, 0 skipped (already there), 0 failed, 0 missing")
            .arg(kDocuments)))
        << run.out.toStdString();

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
    const QStringList submit = {"--tasks", QString::number(kTasks), "--cpus-per-task", "1", list,
                                out};
    const RunResult first = RunCommand(Bin("vellumate-sbatch.sh"), submit);
    ASSERT_EQ(first.exitCode, 0) << first.out.toStdString() << first.err.toStdString();
    const QRegularExpressionMatch id =
        QRegularExpression("Submitted job array (\\d+)").match(first.out);
    ASSERT_TRUE(id.hasMatch()) << first.out.toStdString();
    const QString job = id.captured(1);

    // Task 1 is killed once it has converted its first document, long before its tenth.
    const QStringList& documents = documents_["second"];
    QStringList taskOne;
    for (int i = 1; i < documents.size(); i += kTasks) taskOne << documents[i];
    QElapsedTimer timer;
    timer.start();
    const auto taskOneDone = [&] {
        int done = 0;
        for (const QString& document : taskOne) done += QFile::exists(Tiff(out, document));
        return done;
    };
    for (int poll = 1; taskOneDone() == 0 && timer.elapsed() < 10 * 60 * 1000; ++poll) {
        if (poll % 40 == 0 && JobEnded(job)) break;  // the array ended without it
        QThread::msleep(50);
    }
    ASSERT_GT(taskOneDone(), 0) << "task 1 converted nothing";
    const RunResult cancel = RunCommand("scancel", {job + "_1"});
    ASSERT_EQ(cancel.exitCode, 0) << cancel.err.toStdString();
    ASSERT_TRUE(WaitForJob(job, 15 * 60 * 1000)) << "the array did not end";
    ASSERT_LT(taskOneDone(), taskOne.size())
        << "task 1 finished before it was killed: nothing to repair";

    // The merge knows what is missing; every output there is whole.
    const RunResult partial = RunCommand(Bin("vellumate-merge-reports"), {list, out + "/.reports"});
    EXPECT_EQ(partial.exitCode, 1) << partial.out.toStdString();
    EXPECT_TRUE(partial.out.contains("Missing:")) << partial.out.toStdString();
    QHash<QString, std::pair<ino_t, qint64>> before;  // each output there: inode, time written
    for (const QString& document : documents) {
        struct stat info;
        if (::stat(QFile::encodeName(Tiff(out, document)).constData(), &info) == 0) {
            EXPECT_TRUE(IsTiff(Tiff(out, document))) << document.toStdString();
            before.insert(document,
                          {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec});
        }
    }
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
    for (const ReportEntry& entry : ReadReports(out + "/.reports", secondJob.captured(1))) {
        EXPECT_NE(entry.status, "failed") << entry.input.toStdString();
    }
    QHash<QString, int> conversions;
    for (const ReportEntry& entry : ReadReports(out + "/.reports")) {
        if (entry.status == "ok") ++conversions[entry.input];
    }
    for (const QString& document : documents) {
        SCOPED_TRACE(document.toStdString());
        EXPECT_TRUE(IsTiff(Tiff(out, document)));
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
