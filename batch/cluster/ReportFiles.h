#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace vellumate::cluster {

// A report that was opened for reading: a regular file, held open so that what is read is what
// was checked.
class OpenReport {
public:
    OpenReport(QString path, int fd, qint64 modified);
    OpenReport(OpenReport&& other) noexcept;
    OpenReport& operator=(OpenReport&& other) noexcept;
    OpenReport(const OpenReport&) = delete;
    OpenReport& operator=(const OpenReport&) = delete;
    ~OpenReport();

    const QString& path() const { return path_; }
    int fd() const { return fd_; }
    qint64 modified() const { return modified_; }  // nanoseconds since the epoch

private:
    QString path_;
    int fd_ = -1;
    qint64 modified_ = 0;
};

// A report passed over, and why ("is a FIFO", "is a symbolic link", ...).
struct SkippedReport {
    QString path;
    QString why;
};

struct ReportSet {
    std::vector<OpenReport> reports;  // in the order to read them
    QList<SkippedReport> skipped;
};

// Opens the reports named: a file as it stands (a link the user names is followed), a folder by
// its *.jsonl entries, oldest first, so that a later run's word on a document counts over an
// earlier one's. Whoever can write into a report folder may plant a FIFO, a device or a link to
// one there: entries of a folder are opened without following links and without blocking, and
// only regular files are read; the rest is skipped with the reason. Sets *error (and returns what
// it had) when a path named does not exist or a folder cannot be listed.
ReportSet OpenReports(const QStringList& paths, QString* error);

// The node a task ran on, as the job script leaves it beside the task's report: "task-7_2.node"
// beside "task-7_2.jsonl", one line. Empty when there is none; when one is there but cannot be
// taken (not a regular file, not a node's name), empty too and *problem says why.
QString ReportNode(const OpenReport& report, QString* problem);

// Reads a report line by line. A line longer than maxLine bytes is not kept: tooLong gets its
// number and the reading goes on after it. Returns false and sets *error on a read error.
bool ReadReportLines(const OpenReport& report, qsizetype maxLine,
                     const std::function<void(qsizetype number, const QByteArray& line)>& line,
                     const std::function<void(qsizetype number)>& tooLong, QString* error);

}  // namespace vellumate::cluster
