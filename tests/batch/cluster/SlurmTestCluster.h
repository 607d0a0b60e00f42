// What the tests on a real Slurm share: the private cluster of test-slurm.sh (started for a test
// suite, stopped at its end, and by a watchdog should the test die first), commands run with a
// bound, the task reports read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <memory>
#include <string>

namespace vellumate::testing {

struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

inline RunResult RunCommand(const QString& program, const QStringList& arguments,
                            int timeoutMs = 60000) {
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

inline QString Bin(const char* name) { return qEnvironmentVariable("VELLUMATE_BIN") + "/" + name; }

inline QString ClusterScript() {
    return qEnvironmentVariable("VELLUMATE_SOURCE") + "/tests/batch/cluster/test-slurm.sh";
}

// A private Slurm for one test suite: Start() in SetUpTestSuite, Stop() in TearDownTestSuite,
// Check() at the start of each test (skips it, or fails it when the cluster did not start).
class TestCluster {
public:
    // `nodes` slurmd of `cpus` CPUs each (0: all of this machine's).
    void Start(int nodes, int cpus) {
        if (geteuid() != 0) {
            skipReason_ = "a private Slurm needs root (slurmd starts jobs as their users)";
            return;
        }
        for (const char* tool :
             {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "scontrol"}) {
            if (QStandardPaths::findExecutable(tool, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
                    .isEmpty()) {
                skipReason_ =
                    std::string(tool) + " is not installed (Debian packages slurm-wlm and munge)";
                return;
            }
        }
        folder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vellumate-slurm-XXXXXX");
        QStringList arguments{ClusterScript(), "start"};
        if (nodes > 1) arguments << "--nodes" << QString::number(nodes);
        if (cpus > 0) arguments << "--cpus" << QString::number(cpus);
        // The daemons are stopped by a watchdog too, should this process die first.
        arguments << folder_->path() << QString::number(getpid());
        const RunResult start = RunCommand("bash", arguments);
        const QRegularExpressionMatch conf =
            QRegularExpression("^SLURM_CONF=(.+)$", QRegularExpression::MultilineOption)
                .match(start.out);
        if (start.exitCode == 3) {
            skipReason_ = start.err.trimmed().toStdString();
        } else if (start.exitCode != 0 || !conf.hasMatch()) {
            startError_ = (start.out + start.err).toStdString();
        } else {
            qputenv("SLURM_CONF", conf.captured(1).toUtf8());
        }
    }

    void Stop() {
        if (!folder_) return;
        const RunResult stop = RunCommand("bash", {ClusterScript(), "stop", folder_->path()});
        if (stop.exitCode != 0)
            ADD_FAILURE() << "stopping the cluster: " << (stop.out + stop.err).toStdString();
        qunsetenv("SLURM_CONF");
        folder_.reset();
    }

    // In SetUp: GTEST_SKIP and ASSERT return from there.
    bool Skipped() const { return !skipReason_.empty(); }
    const std::string& SkipReason() const { return skipReason_; }
    const std::string& StartError() const { return startError_; }
    QString Folder() const { return folder_ ? folder_->path() : QString(); }

    // The node dies at once: its slurmd, its job steps and their processes.
    RunResult KillNode(const QString& node) const {
        return RunCommand("bash", {ClusterScript(), "kill-node", folder_->path(), node});
    }
    RunResult ReviveNode(const QString& node) const {
        return RunCommand("bash", {ClusterScript(), "revive-node", folder_->path(), node});
    }

private:
    std::unique_ptr<QTemporaryDir> folder_;
    std::string skipReason_;
    std::string startError_;
};

struct ReportEntry {
    QString input;
    QString status;
    QString file;
};

// The lines of the task reports in `folder` (of one job when given).
inline QList<ReportEntry> ReadReports(const QString& folder, const QString& job = {}) {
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

inline bool IsTiff(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(4);
    return head == QByteArray("II*\0", 4) || head == QByteArray("MM\0*", 4);
}

// `count` RTF documents of `pages` pages, folder/in/doc-00.rtf..., and folder/list.txt naming
// them, in the order the converter sorts them. Returns the documents.
inline QStringList WriteBatch(const QString& folder, int count, int pages = 1) {
    QDir().mkpath(folder + "/in");
    QStringList documents;
    QByteArray list;
    for (int i = 0; i < count; ++i) {
        const QString document = QStringLiteral("%1/in/doc-%2.rtf")
                                     .arg(folder)
                                     .arg(i, count > 100 ? 3 : 2, 10, QChar('0'));
        QByteArray body;
        for (int page = 1; page <= pages; ++page) {
            if (page > 1) body += "\\page ";
            body += QStringLiteral("Document %1 of the batch %2.\\par ")
                        .arg(i)
                        .arg(QFileInfo(folder).fileName())
                        .toUtf8();
        }
        QFile file(document);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\\f0\\fs24 " + body + "}");
        documents << document;
        list += document.toUtf8() + '\n';
    }
    QFile file(folder + "/list.txt");
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(list);
    return documents;
}

// No task of the job is pending or running any more.
inline bool JobEnded(const QString& job) {
    const RunResult queue =
        RunCommand("squeue", {"--noheader", "--jobs=" + job, "--states=PD,CF,R,S,CG"});
    return queue.exitCode == 0 && queue.out.trimmed().isEmpty();
}

inline bool WaitForJob(const QString& job, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (JobEnded(job)) return true;
        QThread::msleep(250);
    }
    return false;
}

}  // namespace vellumate::testing
