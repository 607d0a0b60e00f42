#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "batch/BatchOptions.h"

namespace vellumate::batch {

enum class Status { Pending, Ok, Failed, Skipped };

// One document of the batch and what became of it.
struct Document {
    int position = 0;  // 1-based, in the sorted list of every input (before any shard)
    QString input;
    QString output;       // with --split-pages the pattern of its page files, {page} in it
    bool split = false;   // one file a page
    QStringList outputs;  // a split document's page files, once written (or found, when skipped)
    // What the office opens when it is not the input itself (a private copy of the input as it
    // was checked); empty: the input.
    QString source;
    bool replaceOutput = false;  // its output may be replaced whatever --overwrite says
    Status status = Status::Pending;
    QString code;    // why it failed or was skipped, one of ErrorCodes.h; empty when converted
    QString reason;  // the same for a person
    int pages = 0;
    double seconds = 0;          // its own time in the office and the rasteriser
    double queueSeconds = 0;     // the time it waited between them
    int missingGlyphs = 0;       // characters no installed font can draw
    QStringList missingScripts;  // their scripts
    QStringList linksBlocked;    // links to outside content that were not followed
    // Its own image options (a service's request), instead of the run's.
    std::optional<ImageOptions> image;
    // When it started and ended (UTC; invalid until it settles), and the input as it was when it
    // settled: its size (-1 when it could not be read) and SHA-256 (hex).
    QDateTime started;
    QDateTime ended;
    qint64 inputSize = -1;
    QByteArray inputSha256;
};

// Where a batch's inputs come from: the command line's paths and an optional list file.
struct InputSources {
    QStringList paths;
    QString listFile;  // "-" for standard input
    QStringList extensions;
};

// One input of the batch and the folder its place in a kept tree (--keep-tree) is taken from:
// the folder it was found in, or for files given by name the common folder of all of them.
struct BatchInput {
    QString path;
    QString root;
};

// The inputs as CollectInputs finds them, each with its root. A file reached from several
// roots takes the shortest, so the most of its tree is kept.
std::vector<BatchInput> CollectBatchInputs(const InputSources& sources,
                                           const std::function<void(const QString&)>& warn);

// The folder of input below root, "" when it lies in root itself.
QString FolderBelow(const QString& input, const QString& root);

// Makes the folders between outputDir (made already) and output, never through a link: a link
// there could lead outside outputDir. With make false it only looks at the folders there are.
// Empty when fine, else why not.
QString PrepareFoldersBelow(const QString& outputDir, const QString& output, bool make);

// The inputs as absolute paths, each once, sorted. Folders contribute their files with the
// given extensions, walked as the window walks a folder (subfolders included). Paths that do
// not exist are kept (they are reported per document). Throws Failure when the list file cannot
// be read. Walk problems go to warn. A list file's blank lines and lines starting with "#" are
// left out.
QStringList CollectInputs(const InputSources& sources,
                          const std::function<void(const QString&)>& warn);

// Why the input cannot be converted as it stands (missing, not a file, unreadable, empty, not the
// kind of document its extension claims: see DocumentKind.h), or empty when it may go to the
// office. *code (when given) gets the reason's code (ErrorCodes.h).
QString CheckInput(const QString& path, const char** code = nullptr);

// Makes the folder and the folders above it that are missing, taking its name byte for byte (see
// PathFromNative). False when it cannot.
bool MakeFolders(const QString& path);

// Two or more inputs that would write one output.
struct Collision {
    QString output;
    QStringList inputs;
};

// The batch: outputs named, collisions found, the shard taken, and documents whose output
// exists (or that cannot be converted) settled before anything runs.
struct BatchPlan {
    std::vector<Document> documents;  // this shard's, in order
    std::vector<Collision> collisions;
    int total = 0;  // documents of the whole batch, before the shard
};

// Where the converter writes the output of `input`, at (1-based) position n of the sorted batch:
// into outputDir, or beside the input when outputDir is empty.
QString OutputPath(const QString& input, int n, const QString& outputDir,
                   const QString& nameTemplate);

// With --keep-tree: under outputDir, at the input's folder below root ({dir} placed where the
// template says, else before the name). Empty when the name would leave outputDir.
QString TreeOutputPath(const BatchInput& input, int n, const QString& outputDir,
                       const QString& nameTemplate);

// The output of each input as the options name it (OutputPath, or TreeOutputPath with
// --keep-tree).
QString PlannedOutputPath(const BatchInput& input, int n, const BatchOptions& options);

// Pairs of split documents whose page files could share a name though their patterns differ
// ("a{page}.tiff" and "a1{page}.tiff" both give a12.tiff). patterns: each document's output
// pattern and its input.
std::vector<Collision> PageNameCollisions(const std::vector<std::pair<QString, QString>>& patterns);

// The page files of a split document on disk: the names in pattern's folder that are among
// PageFileName's for it (--split-pages), sorted.
QStringList ExistingPageFiles(const QString& pattern);

// A document's output on disk: its file, or for a split document (splitPages) its first page
// file found; empty when there is none.
QString OutputOnDisk(const QString& output, bool splitPages);

BatchPlan MakePlan(const std::vector<BatchInput>& sortedInputs, const BatchOptions& options);

// outputDir empty: beside each input. Documents are checked (CheckInput) only when no collision
// stops the batch.
BatchPlan MakePlan(const QStringList& sortedInputs, const BatchOptions& options);

}  // namespace vellumate::batch
