#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>

#include "batch/BatchOptions.h"
#include "batch/BatchRun.h"

namespace vellumate::batch {

// What identifies one version of a file: a rewritten or replaced file has another stamp.
struct FileStamp {
    qint64 size = -1;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path (size -1 when there is none).
FileStamp StampOf(const QString& path);

// Moves a file into a folder under its own name, or, when that name is taken there, under the
// first free "name.N.ext". Works across file systems. Returns the new path; throws Failure.
QString MoveIntoFolder(const QString& file, const QString& folder);

// An inbox folder as a source of documents. A file is taken once it is complete: written and
// closed (or moved in), then left untouched for the settle time. What is in the inbox when the
// watch starts is taken the same way. Only the inbox itself is watched, not its subfolders.
//
// A document is converted once: by default the input stays and its output marks it done (an
// output at least as new as the input); with a done folder the input is moved there. Failures
// go to the failed folder with NAME.reason.txt beside them, or stay and are not tried again
// until the next start.
class InboxFeed : public DocumentFeed {
public:
    using Clock = std::chrono::steady_clock;

    // say: one line for the log (converted, failed, moved).
    InboxFeed(const BatchOptions& options, std::function<void(const QString&, bool error)> say);
    ~InboxFeed() override;
    InboxFeed(const InboxFeed&) = delete;
    InboxFeed& operator=(const InboxFeed&) = delete;

    // Starts watching and looks at what is already there. Throws Failure.
    void Open();

    std::vector<Document> Take() override;
    void Finished(const Document& document) override;

private:
    struct Arrival {
        FileStamp stamp;
        Clock::time_point changed;  // last sign of a writer
        bool closed = false;        // written and closed, or moved in
    };

    void ReadEvents();
    void Scan(bool atStart);
    void Touch(const QString& name, bool closed);
    bool Wanted(const QString& name) const;
    bool Decide(const QString& name, Document* document);
    void Say(const QString& line, bool error = false) const;

    const BatchOptions& options_;
    std::function<void(const QString&, bool)> say_;
    QString inbox_;
    QString outbox_;
    int inotify_ = -1;
    int watch_ = -1;
    int counter_ = 0;
    Clock::time_point lastScan_;
    QHash<QString, Arrival> arrivals_;    // names seen, not yet taken
    QHash<QString, bool> inFlight_;       // taken, not yet finished
    QHash<QString, FileStamp> leftHere_;  // finished this run but still in the inbox as it was
};

// Runs the watch until a stop signal. Returns the exit code.
int RunWatch(const BatchOptions& options, const RunTools& tools, FILE* report);

}  // namespace vellumate::batch
