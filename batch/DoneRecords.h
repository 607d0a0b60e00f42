#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace vellumate::batch {

// What a watch knows about one output it makes: the input it is made from and which version of
// that input (its content's SHA-256) the output holds. A document's modification time says
// nothing (copies, moves and unpacking keep old times), so done-ness is read from here.
struct DoneRecord {
    QString input;         // the input's file name in the inbox
    QByteArray doneHash;   // the version the output holds; empty: none yet
    QByteArray takenHash;  // the version last taken for converting
    qint64 takenAtNs = 0;  // when it was taken (the file clock)
    bool kept = false;     // copied to the done folder, but it could not be removed
};

// The records of one outbox: a private folder ".vellumate-watch" in it, one small file per
// output, keyed by the output's name without regard to case (a.tiff and A.tiff are one output
// on many shares). Each record is written whole under a private name and renamed into place.
class DoneRecords {
public:
    // Opens (or makes) the records folder of the outbox. Throws Failure when it cannot, or
    // when what is there is not a folder of this account's own.
    void Open(const QString& outbox);
    // True when Open made the records folder: the outbox's outputs, if any, were made by a
    // watch that kept no records.
    bool Fresh() const { return fresh_; }

    std::optional<DoneRecord> Read(const QString& outputName) const;
    // Throws Failure.
    void Write(const QString& outputName, const DoneRecord& record) const;

    // True when the output at `outputPath` holds the version `hash` of the record's input: the
    // record says so, or the output was written after that version was taken (a run that ended
    // between making the output and recording it).
    static bool Holds(const DoneRecord& record, const QByteArray& hash, const QString& outputPath);

private:
    QString folder_;
    bool fresh_ = false;
};

}  // namespace vellumate::batch
