// A cluster that loses a node: three slurmd under one private controller, a job array of the real
// converter over them, one node killed (its slurmd, its job steps and every process of its task)
// while its task is half done. What the merge then says, and how the batch is finished: by
// submitting it again, or by Slurm itself starting the lost task again on a node that is left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <optional>

#include "SlurmTestCluster.h"

using namespace vellumate::testing;

namespace {

constexpr int kNodes = 3;
constexpr int kTasks = 3;
// 36 documents of 8 pages a task, some seconds of work: the lost node's task is killed after its
// first document, long before its last.
constexpr int kDocuments = 108;
constexpr int kPages = 8;
constexpr int kArrayMs = 15 * 60 * 1000;

QString Tiff(const QString& out, const QString& document) {
    return out + "/" + QFileInfo(document).completeBaseName() + ".tiff";
}

// A TIFF every page and strip of which libtiff reads: nothing cut short.
bool WholeTiff(const QString& path, std::string* why) {
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) {
        *why = "libtiff cannot open it";
        return false;
    }
    bool whole = true;
    int pages = 0;
    do {
        ++pages;
        const tstrip_t strips = TIFFNumberOfStrips(tiff);
        const tmsize_t size = TIFFStripSize(tiff);
        std::vector<unsigned char> buffer(size > 0 ? size_t(size) : 1);
        for (tstrip_t strip = 0; whole && strip < strips; ++strip) {
            if (TIFFReadEncodedStrip(tiff, strip, buffer.data(), size) < 0) {
                *why = "page " + std::to_string(pages) + " strip " + std::to_string(strip) +
                       " cannot be read";
                whole = false;
            }
        }
    } while (whole && TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return whole;
}

// What the merge says of each document (its --json lines), by input.
struct Merged {
    QString status;
    QString node;
    QString reason;
    int conversions = 0;
};

QHash<QString, Merged> ReadMerged(const QString& path) {
    QHash<QString, Merged> merged;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return merged;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        merged.insert(
            object.value("input").toString(),
            Merged{object.value("status").toString(), object.value("node").toString(),
                   object.value("reason").toString(), object.value("conversions").toInt()});
    }
    return merged;
}

// The files of a folder, hidden ones too (parts in the making are hidden).
QStringList FilesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

}  // namespace

class SlurmNodeLoss : public ::testing::Test {
protected:
    // One CPU a node and one a task: each task of the array has a node of its own.
    static void SetUpTestSuite() {
        cluster_.Start(kNodes, 1);
        if (cluster_.Folder().isEmpty() || !cluster_.StartError().empty()) return;
        // The tasks' temporary folders (what a dead node's converter leaves there among them)
        // in the cluster's folder too; the daemons, started already, keep theirs.
        savedTemp_ = qgetenv("TMPDIR");
        QDir().mkpath(cluster_.Folder() + "/tmp");
        qputenv("TMPDIR", QFile::encodeName(cluster_.Folder() + "/tmp"));
    }
    static void TearDownTestSuite() {
        if (savedTemp_) {
            if (savedTemp_->isEmpty()) {
                qunsetenv("TMPDIR");
            } else {
                qputenv("TMPDIR", *savedTemp_);
            }
        }
        cluster_.Stop();
    }

    void SetUp() override {
        if (cluster_.Skipped()) GTEST_SKIP() << cluster_.SkipReason();
        ASSERT_TRUE(cluster_.StartError().empty()) << "the private Slurm did not start:\n"
                                                   << cluster_.StartError();
        ASSERT_TRUE(QFileInfo(Bin("vellumate-convert")).isExecutable())
            << "vellumate-convert is not built";
        // Kept in the cluster's folder: the watchdog that stops the cluster of a test that died
        // removes them with it.
        work_ = std::make_unique<QTemporaryDir>(cluster_.Folder() + "/work-XXXXXX");
        ASSERT_TRUE(work_->isValid());
        // A node an earlier test killed is back, so that every test starts with all of them.
        for (int i = 1; i <= kNodes; ++i) {
            const QString node = QStringLiteral("node%1").arg(i);
            const RunResult state =
                RunCommand("sinfo", {"--noheader", "--nodes=" + node, "--format=%t"});
            if (state.out.trimmed() == "idle") continue;
            const RunResult revive = cluster_.ReviveNode(node);
            ASSERT_EQ(revive.exitCode, 0) << (revive.out + revive.err).toStdString();
        }
    }

    void TearDown() override { work_.reset(); }

    QString Path(const QString& relative) const { return work_->path() + "/" + relative; }

    // The job array's id, from the job script's "Submitted job array N".
    static QString Submit(const QStringList& arguments) {
        const RunResult run = RunCommand(Bin("vellumate-sbatch.sh"), arguments);
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        return QRegularExpression("Submitted job array (\\d+)").match(run.out).captured(1);
    }

    // Task -> node of the job's running tasks.
    static QHash<int, QString> RunningTasks(const QString& job) {
        const RunResult queue =
            RunCommand("squeue", {"--noheader", "--jobs=" + job, "--states=R", "--format=%K %N"});
        QHash<int, QString> nodes;
        for (const QString& line : queue.out.split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.simplified().split(' ');
            if (fields.size() == 2) nodes.insert(fields[0].toInt(), fields[1]);
        }
        return nodes;
    }

    // Waits until every task runs and task `victim` has converted a first document, then kills
    // that task's node. Returns the node, empty (with a failure) when that could not be done.
    QString KillNodeOfTaskMidWay(const QString& job, const QStringList& documents,
                                 const QString& out, int victim, QHash<int, QString>* nodes) {
        QStringList share;
        for (int i = victim; i < documents.size(); i += kTasks) share << documents[i];
        const auto converted = [&] {
            int done = 0;
            for (const QString& document : share) done += QFile::exists(Tiff(out, document));
            return done;
        };
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kArrayMs) {
            if (nodes->size() < kTasks) *nodes = RunningTasks(job);
            if (nodes->size() == kTasks && converted() > 0) break;
            if (JobEnded(job)) break;
            QThread::msleep(50);
        }
        EXPECT_EQ(nodes->size(), kTasks) << "not every task ran at once";
        EXPECT_EQ(QSet<QString>(nodes->begin(), nodes->end()).size(), kNodes)
            << "the tasks did not spread over the nodes";
        const QString node = nodes->value(victim);
        if (node.isEmpty() || converted() == 0) {
            ADD_FAILURE() << "task " << victim << " converted nothing";
            return {};
        }
        const RunResult kill = cluster_.KillNode(node);
        if (kill.exitCode != 0) {
            ADD_FAILURE() << "killing " << node.toStdString() << ": "
                          << (kill.out + kill.err).toStdString();
            return {};
        }
        if (converted() == share.size()) {
            ADD_FAILURE() << "task " << victim << " finished before its node died";
            return {};
        }
        return node;
    }

    // Every output there is a whole TIFF, and nothing else is left in the output folder.
    static void ExpectOnlyWholeTiffs(const QString& out) {
        for (const QString& name : FilesIn(out)) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(name.endsWith(".tiff") && !name.startsWith('.'))
                << "left in the output folder";
            std::string why;
            if (name.endsWith(".tiff") && !name.startsWith('.')) {
                EXPECT_TRUE(WholeTiff(out + "/" + name, &why)) << why;
            }
        }
    }

    std::unique_ptr<QTemporaryDir> work_;
    static inline TestCluster cluster_;
    static inline std::optional<QByteArray> savedTemp_;
};

TEST_F(SlurmNodeLoss, MergeNamesWhatTheLostNodeLeftAndSubmittingAgainFinishesIt) {
    const QStringList documents = WriteBatch(Path("lost"), kDocuments, kPages);
    const QString list = Path("lost/list.txt");
    const QString out = Path("lost/out");
    const QString reports = out + "/.reports";
    // Slurm would start the lost task again by itself (the next test); here it does not.
    const QStringList submit = {"--tasks",
                                QString::number(kTasks),
                                "--cpus-per-task",
                                "1",
                                "--sbatch-option",
                                "--no-requeue",
                                list,
                                out};
    const QString job = Submit(submit);
    ASSERT_FALSE(job.isEmpty());
    QHash<int, QString> nodes;
    const QString lost = KillNodeOfTaskMidWay(job, documents, out, 1, &nodes);
    ASSERT_FALSE(lost.isEmpty());
    // The controller notices the dead node within about half a minute and ends its task.
    ASSERT_TRUE(WaitForJob(job, kArrayMs)) << "the array did not end";
    EXPECT_TRUE(RunCommand("sinfo", {"--noheader", "--nodes=" + lost, "--format=%t"})
                    .out.startsWith("down"))
        << lost.toStdString() << " is not down";

    // The merge names as missing exactly the documents nobody reported converted: the lost
    // task's share but what it had finished (a TIFF published in the instant before the kill,
    // with its report line not yet written, counts as missing too: submitting again skips it).
    const QString firstJson = Path("first.jsonl");
    const RunResult partial =
        RunCommand(Bin("vellumate-merge-reports"), {"--json", firstJson, list, reports});
    EXPECT_EQ(partial.exitCode, 1) << partial.out.toStdString() << partial.err.toStdString();
    const QHash<QString, Merged> first = ReadMerged(firstJson);
    ASSERT_EQ(first.size(), kDocuments) << partial.out.toStdString();
    QSet<QString> reportedOk;
    for (const ReportEntry& entry : ReadReports(reports, job)) {
        if (entry.status == "ok") reportedOk << entry.input;
    }
    QSet<QString> missing, expectedMissing, unreportedThere;
    for (int i = 0; i < documents.size(); ++i) {
        const QString& document = documents[i];
        const bool there = QFile::exists(Tiff(out, document));
        if (!reportedOk.contains(document)) {
            expectedMissing << document;
            if (there) unreportedThere << document;
        }
        const Merged& merged = first[document];
        if (merged.status == "missing") {
            missing << document;
            EXPECT_EQ(merged.reason, "no task reported it") << document.toStdString();
            EXPECT_TRUE(partial.out.contains("  " + document + ": no task reported it"));
        } else {
            SCOPED_TRACE(document.toStdString());
            EXPECT_EQ(merged.status, "ok");
            EXPECT_TRUE(there);
            // Which node converted what: each task's node, the lost one's included.
            EXPECT_EQ(merged.node, nodes.value(i % kTasks));
        }
        if (i % kTasks != 1) {
            EXPECT_EQ(merged.status, "ok") << "only the lost node's task is short";
        }
    }
    EXPECT_FALSE(missing.isEmpty());
    EXPECT_EQ(missing, expectedMissing);
    EXPECT_LE(unreportedThere.size(), 1);
    EXPECT_TRUE(partial.out.contains(QStringLiteral("%1 documents: %2 converted, 0 skipped "
                                                    "(already there), 0 failed, %3 missing")
                                         .arg(kDocuments)
                                         .arg(kDocuments - missing.size())
                                         .arg(missing.size())))
        << partial.out.toStdString();
    QMap<QString, int> perNode;
    for (const Merged& merged : first) {
        if (merged.status == "ok") ++perNode[merged.node];
    }
    EXPECT_EQ(perNode.size(), kNodes) << "every node converted some";
    QStringList counts;
    for (auto node = perNode.cbegin(); node != perNode.cend(); ++node)
        counts << node.key() + " " + QString::number(*node);
    EXPECT_TRUE(partial.out.contains("\nConverted per node: " + counts.join(", ") + "\n"))
        << counts.join(", ").toStdString() << "\nin:\n"
        << partial.out.toStdString();
    for (const QString& name : FilesIn(out)) {
        if (name.endsWith(".tiff") && !name.startsWith('.')) {
            std::string why;
            EXPECT_TRUE(WholeTiff(out + "/" + name, &why)) << name.toStdString() << ": " << why;
        }
    }
    QHash<QString, std::pair<ino_t, qint64>> before;  // each output there: inode, time written
    for (const QString& document : documents) {
        struct stat info;
        if (::stat(QFile::encodeName(Tiff(out, document)).constData(), &info) == 0) {
            before.insert(document,
                          {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec});
        }
    }

    // The same command again, the node still down: the two nodes left finish the batch.
    const RunResult again =
        RunCommand(Bin("vellumate-sbatch.sh"), QStringList{"--wait"} + submit, kArrayMs);
    EXPECT_EQ(again.exitCode, 0) << again.out.toStdString() << again.err.toStdString();
    EXPECT_TRUE(again.out.contains(QStringLiteral("%1 documents:").arg(kDocuments)) &&
                again.out.contains("0 failed, 0 missing"))
        << again.out.toStdString();
    EXPECT_FALSE(again.out.contains("more than once")) << again.out.toStdString();
    const QString finalJson = Path("final.jsonl");
    const RunResult merge =
        RunCommand(Bin("vellumate-merge-reports"), {"--json", finalJson, list, reports});
    EXPECT_EQ(merge.exitCode, 0) << merge.out.toStdString();
    const QHash<QString, Merged> final = ReadMerged(finalJson);
    QSet<QString> creditedNodes;
    for (const QString& document : documents) {
        SCOPED_TRACE(document.toStdString());
        const Merged& merged = final[document];
        EXPECT_TRUE(merged.status == "ok" || merged.status == "skipped")
            << merged.status.toStdString();
        EXPECT_LE(merged.conversions, 1) << "converted twice";
        if (merged.status == "ok") creditedNodes << merged.node;
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(Tiff(out, document)).constData(), &info), 0);
        if (before.contains(document)) {
            // Made before the node died and left alone since.
            EXPECT_EQ(before[document].first, info.st_ino);
            EXPECT_EQ(before[document].second,
                      info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec);
        } else {
            EXPECT_EQ(merged.status, "ok");
            EXPECT_NE(merged.node, lost) << "converted on the dead node";
            EXPECT_FALSE(merged.node.isEmpty());
        }
    }
    EXPECT_EQ(creditedNodes.size(), kNodes) << "every node converted some";
    ExpectOnlyWholeTiffs(out);
}

TEST_F(SlurmNodeLoss, SlurmStartsTheLostTaskAgainOnANodeLeftAndNothingIsDoneTwice) {
    const QStringList documents = WriteBatch(Path("requeue"), kDocuments, kPages);
    const QString list = Path("requeue/list.txt");
    const QString out = Path("requeue/out");
    const QString reports = out + "/.reports";
    const QString job =
        Submit({"--tasks", QString::number(kTasks), "--cpus-per-task", "1", list, out});
    ASSERT_FALSE(job.isEmpty());
    QHash<int, QString> nodes;
    const QString lost = KillNodeOfTaskMidWay(job, documents, out, 1, &nodes);
    ASSERT_FALSE(lost.isEmpty());
    ASSERT_TRUE(WaitForJob(job, kArrayMs)) << "the array did not end";

    // The first attempt's report is kept beside the restart's, each naming its node.
    const QString attempt = reports + "/task-" + job + "_1";
    QFile firstNode(attempt + ".node"), restartNode(attempt + ".restart-1.node");
    ASSERT_TRUE(firstNode.open(QIODevice::ReadOnly));
    ASSERT_TRUE(restartNode.open(QIODevice::ReadOnly)) << "Slurm did not start the task again";
    EXPECT_EQ(firstNode.readAll().trimmed(), lost.toUtf8());
    const QString restartedOn = QString::fromUtf8(restartNode.readAll().trimmed());
    EXPECT_NE(restartedOn, lost);
    QSet<QString> convertedBeforeLoss;
    for (const ReportEntry& entry : ReadReports(reports, job)) {
        if (entry.file == "task-" + job + "_1.jsonl" && entry.status == "ok")
            convertedBeforeLoss << entry.input;
    }
    EXPECT_FALSE(convertedBeforeLoss.isEmpty());

    const QString json = Path("merged.jsonl");
    const RunResult merge =
        RunCommand(Bin("vellumate-merge-reports"), {"--json", json, list, reports});
    EXPECT_EQ(merge.exitCode, 0) << merge.out.toStdString() << merge.err.toStdString();
    EXPECT_TRUE(merge.out.contains(QStringLiteral("%1 documents: ").arg(kDocuments)) &&
                merge.out.contains("0 failed, 0 missing"))
        << merge.out.toStdString();
    EXPECT_FALSE(merge.out.contains("more than once")) << merge.out.toStdString();
    const QHash<QString, Merged> merged = ReadMerged(json);
    int skipped = 0;
    for (int i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(documents[i].toStdString());
        const Merged& document = merged[documents[i]];
        EXPECT_LE(document.conversions, 1) << "converted twice";
        if (document.status == "skipped") {
            // Published in the instant before the kill, its report line not yet written: the
            // restarted task found it there.
            ++skipped;
            continue;
        }
        EXPECT_EQ(document.status, "ok");
        if (i % kTasks != 1) {
            EXPECT_EQ(document.node, nodes.value(i % kTasks));
        } else if (convertedBeforeLoss.contains(documents[i])) {
            EXPECT_EQ(document.node, lost) << "converted before its node died";
        } else {
            EXPECT_EQ(document.node, restartedOn);
        }
    }
    EXPECT_LE(skipped, 1);
    ExpectOnlyWholeTiffs(out);
}
