#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "batch/production/LoadFiles.h"
#include "tools/nconvert/rasteriser.h"

namespace vellumate::production {

// How a production numbers its pages and where it puts them.
struct ProductionSettings {
    QString prefix;           // "ABC"
    qint64 start = 1;         // the first page's number
    int digits = 6;           // the number's digits after the prefix, zero-padded
    int perFolder = 1000;     // images in each IMAGES/<folder>
    QString volume;           // the load files' volume; empty: the prefix and the first number
    bool colourJpeg = false;  // pages in colour as JPEG instead of Group 4
    QString stampPosition = QStringLiteral("bottom-right");  // bottom-left, -centre or -right
    double stampPoints = 10;                                 // the stamp's text height
    QString stampFont = QStringLiteral("Helvetica");         // one of the PDF standard fonts

    // "ABC000123".
    QString Number(qint64 number) const;
    // "IMAGES/0001": the folder below the production for a number's image or text.
    QString Folder(const QString& top, qint64 number) const;
    QString Volume() const;
    // Why these settings cannot make a production (empty when they can).
    QString Problem() const;
};

// The stamp positions and fonts the options take.
const QStringList& StampPositions();
const QStringList& StampFonts();

// A document the production has finished (in the load files).
struct DoneDocument {
    QString input;  // its path as the batch named it
    qint64 first = 0;
    int pages = 0;
};

// What a production has done so far: kept in DATA/<volume>.state beside its load files, written
// whole under a private name and renamed into place after each document's load-file lines, so
// that a later run continues it without a gap or a repeat. The load files' lengths at that
// point are kept too: lines written after them (a run ended between the two writes) are cut off.
struct ProductionState {
    QString prefix;
    qint64 start = 0;
    int digits = 0;
    int perFolder = 0;
    bool colourJpeg = false;
    qint64 next = 0;  // the next page's number
    QList<DoneDocument> done;
    qint64 optBytes = 0, lfpBytes = 0, datBytes = 0;

    QByteArray ToJson() const;
    // Nothing when the text is not a state (*why says why).
    static std::optional<ProductionState> FromJson(const QByteArray& json, QString* why);
};

// Numbers documents in the batch's order, whatever order they finish in: each document (by its
// place in that order, 0, 1, ...) gets its first number once its own page count and those of
// every document before it are known.
class Sequencer {
public:
    Sequencer(int documents, qint64 first);
    // The document's page count (at least one), told once.
    void Known(int slot, int pages);
    // Waits until the document's first number is known; false when `stop` is set first.
    bool WaitFirst(int slot, const std::atomic<bool>& stop, qint64* first);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> pages_;      // 0: not known yet
    std::vector<qint64> firsts_;  // 0: not numbered yet
    size_t numbered_ = 0;
    qint64 next_;
};

// Writes a production's load files and state, one finished document after the other in the
// batch's order: a document's lines wait until every document before it is written. Its image
// and text files are made ready under hidden names and moved into place when its turn comes.
class ProductionWriter {
public:
    // Opens (or continues, when `resume` and a state is there) the production under `folder`.
    // Throws Failure.
    ProductionWriter(const QString& folder, const ProductionSettings& settings, bool resume);

    // The production's first number for this run, and what earlier runs did.
    qint64 Next() const { return state_.next; }
    bool Done(const QString& input) const;
    const ProductionSettings& Settings() const { return settings_; }
    const QString& Folder() const { return folder_; }
    // A private folder for one document's staged files (same file system as the production).
    QString StagingFolder(int slot) const;

    // One finished document: its pages' staged files (in page order, each moved to its page's
    // place: IMAGES/<folder>/<number><extension of the staged file>), its staged text (empty:
    // none) and its load-file facts. Written now when every earlier document is, otherwise
    // when they are. Throws Failure.
    struct Finished {
        QString input;
        QString filePath;
        QString md5;
        qint64 first = 0;  // the first page's number; 0 for placeholders (numbered as written)
        QStringList stagedPages;
        QString stagedText;
        // A document that could not be imaged: this many placeholder pages saying why, made
        // when its turn comes.
        QString placeholder;
        int placeholderPages = 0;
    };
    void Finish(int slot, const Finished& document);
    // How placeholder pages are rendered (resolution, bilevel switches).
    void SetImageOptions(const nc_options& options) { imageOptions_ = options; }
    // Documents written so far in this run.
    int Written() const;
    // Removes what was staged for documents not written (a stopped run).
    void Abandon();

private:
    void WriteOne(const Finished& document);  // mutex_ held
    void SaveState();                         // mutex_ held

    QString folder_;
    ProductionSettings settings_;
    ProductionState state_;
    mutable std::mutex mutex_;
    std::map<int, Finished> waiting_;
    int nextSlot_ = 0;
    int written_ = 0;
    nc_options imageOptions_ = nc_default_options();
    nc_rasteriser* rasteriser_ = nullptr;  // for placeholders, made at the first

public:
    ~ProductionWriter();
    ProductionWriter(const ProductionWriter&) = delete;
    ProductionWriter& operator=(const ProductionWriter&) = delete;
};

}  // namespace vellumate::production
