#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <mutex>

#include "batch/BatchPlan.h"

namespace vellumate::batch {

// What --log and --verbose tell of a run as it goes: its start with its options, each document's
// start (verbose only) and end, the office's starts and restarts, and the summary. The log file
// gets each as a line with its time (ISO 8601, UTC), appended; --verbose puts the same lines on
// standard error. A log that stops taking lines mid-run is said once on standard error, and the
// run goes on without it. Safe from any thread.
class RunLog {
public:
    RunLog() = default;
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Opens path to append to. Empty, or why it cannot be (a start error).
    QString Open(const QString& path);
    void SetVerbose(bool verbose) { verbose_ = verbose; }
    // True when lines go anywhere.
    bool Active() const { return verbose_ || file_ != nullptr; }

    // The run's start: the program's version and its arguments (without the program's name).
    void RunStarted(const QStringList& arguments);
    void DocumentStarted(const Document& document);
    void DocumentEnded(const Document& document);
    // An office process started: the first time, or again (restarts > 0) after it was recycled,
    // ended or replaced.
    void OfficeStarted(int office, int restarts, const QString& why);
    // The run's end: what became of its documents (counted as they ended), its time, and the
    // stop signal that ended it (0: none).
    void RunEnded(double seconds, int notConverted, int stopSignal);
    // Any other line.
    void Note(const QString& text);

    // One line as the log file holds it: the time, a space, the text (odd bytes and line ends
    // escaped), a line end.
    static QByteArray LogLine(const QDateTime& time, const QString& text);

private:
    // The line to the log file (unless logged is false) and, with --verbose, to standard error
    // (when verboseToo).
    void Write(const QString& text, bool verboseToo, bool logged = true);

    std::mutex mutex_;
    FILE* file_ = nullptr;
    QString path_;
    bool verbose_ = false;
    bool failed_ = false;  // the file stopped taking lines (said once)
    int converted_ = 0;
    int failedDocuments_ = 0;
    int skipped_ = 0;
};

}  // namespace vellumate::batch
