#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace vellumate::cluster {

// What became of one document of the batch, all task reports taken together.
enum class Outcome {
    kConverted,  // some task converted it
    kSkipped,    // its output was already there (an earlier run made it)
    kFailed,     // tasks tried it and none succeeded
    kMissing,    // no task reported it, or its reported output is gone
};

const char* OutcomeName(Outcome outcome);

struct DocumentSummary {
    QString input;
    Outcome outcome = Outcome::kMissing;
    QString output;
    QString code;         // the reason's code (the converter's, or "missing")
    QString reason;       // why it failed or is missing
    int conversions = 0;  // reports that say "ok": more than one means work done twice
    QString node;         // the node whose task converted it (or last failed it), when known
};

struct MergeSummary {
    QList<DocumentSummary> documents;  // in the order of the input list
    QStringList unlisted;              // inputs reported by tasks but not in the list, sorted
    QStringList problems;              // report lines that could not be read, "file:line: why"

    int Count(Outcome outcome) const;
    QList<const DocumentSummary*> ConvertedMoreThanOnce() const;
    // Every document of the list converted or skipped.
    bool Complete() const;
};

// The absolute, cleaned form the converter reports inputs in: relative paths are taken from the
// current folder.
QString AbsoluteInput(const QString& path);

// One document of the batch and where the batch puts its TIFF (absolute and clean, as the
// converter names it).
struct ListedDocument {
    QString input;
    QString output;
};

// Gathers the JSON Lines reports of all tasks (one object per document: input, output, pages,
// status ok|failed|skipped, code, reason, seconds) and decides each listed document's outcome.
// Reports are added oldest first: the last failure's reason is the one shown. Reports may have been
// written by anyone who could write into the report folder: a success counts only for the output
// the batch itself gives that document.
class ReportMerger {
public:
    explicit ReportMerger(const QList<ListedDocument>& documents);

    // `name` only labels problems. A line that is not a report object (a task killed while
    // writing it, say) is noted as a problem and otherwise ignored.
    void AddReport(const QString& name, const QByteArray& contents);
    // One line of a report, `number` counted from 1; `node` is the node its task ran on, when
    // known.
    void AddLine(const QString& name, qsizetype number, const QByteArray& line,
                 const QString& node = {});
    // A problem found while reading, "file:line: why" or "file: why".
    void AddProblem(const QString& problem);

    // `outputExists` tells whether a document's output is there now, as a regular file: a
    // document counts as done only while its output exists.
    MergeSummary Finish(const std::function<bool(const QString&)>& outputExists) const;

private:
    struct Entry {
        QString output;
        QString status;
        QString code;
        QString reason;
        bool elsewhere = false;  // a success that names another output than the document's
        QString node;
    };
    QStringList inputs_;
    QHash<QString, QString> expected_;  // input -> its output
    QHash<QString, QList<Entry>> entries_;
    QSet<QString> unlisted_;
    QStringList problems_;
};

// The summary as people read it: one line of counts, how many documents each node converted (when
// the reports name their nodes), then every failed document with its reason, every missing one,
// and warnings.
QString SummaryText(const MergeSummary& summary);

// The merged result as JSON Lines, one object per listed document: input, output, status
// (ok|skipped|failed|missing), code, reason, conversions, and node when known.
QByteArray SummaryJsonLines(const MergeSummary& summary);

}  // namespace vellumate::cluster
