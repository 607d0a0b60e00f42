#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "batch/BatchOptions.h"
#include "batch/BatchRun.h"
#include "batch/DoneRecords.h"
#include "batch/InboxFiles.h"

class QTemporaryDir;

namespace vellumate::batch {

// An inbox folder as a source of documents. A file is taken once it is complete: written and
// closed (or moved in), then left untouched for the settle time. What is in the inbox when the
// watch starts is taken the same way. Only the inbox itself is watched, not its subfolders.
//
// A document is converted once per version: what is converted is a private copy of the file as
// it was taken (opened without following links; links are not converted), and a file that
// changed meanwhile is taken again. By default the input stays and the outbox's records
// (DoneRecords) say which version each output holds; with a done folder the input is moved
// there. Failures go to the failed folder with NAME.reason.txt beside them, or stay and are not
// tried again until the next start. Files of other kinds are named once as ignored.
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
    // A document taken: the version converted.
    struct Taken {
        FileStamp stamp;
        QByteArray hash;  // SHA-256 of the content, hex; empty for what was not read
        QString copy;     // the private copy the office reads
        QString outputName;
    };

    void ReadEvents();
    void Scan(bool atStart);
    void Touch(const QString& name, bool closed);
    bool Wanted(const QString& name) const;
    void Ignore(const QString& name);
    bool Decide(const QString& name, Document* document);
    QString ClashWith(const QString& name, const QString& outputName) const;
    void Arrive(const QString& name);
    void RecordDone(const QString& name, const Taken& taken, bool converted);
    void SettleFailed(const Document& document);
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
    QHash<QString, Taken> inFlight_;      // taken, not yet finished
    QHash<QString, FileStamp> leftHere_;  // finished this run but still in the inbox as it was
    QSet<QString> ignored_;               // of another kind, said so once
    QSet<QString> beforeRecords_;         // found at the first start that keeps records
    DoneRecords records_;
    std::unique_ptr<QTemporaryDir> copies_;  // private copies of the documents in flight
};

// Runs the watch until a stop signal. Returns the exit code.
int RunWatch(const BatchOptions& options, const RunTools& tools, FILE* report);

}  // namespace vellumate::batch
