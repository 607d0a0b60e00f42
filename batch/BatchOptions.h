#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

#include "batch/NameTemplate.h"
#include "batch/production/Production.h"

namespace vellumate::batch {

// Exit codes of vellumate-convert.
namespace ExitCode {
constexpr int kAllConverted = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;  // Ctrl-C; other signals give 128 + their number
}  // namespace ExitCode

// What happens when a document's output exists already.
enum class ExistingOutput { Fail, Overwrite, Skip };

// The rasteriser's image switches; an unset one leaves the rasteriser's own default.
struct ImageOptions {
    int dpi = 300;
    QString mode;      // auto, color, gray, bw
    QString compress;  // lzw, deflate, none, g4, g3, g3-2d
    std::optional<int> threshold;
    bool dither = false;
    QString fax;    // normal or fine: fax pages (TIFF Class F) instead of pages at dpi; empty: none
    QString pages;  // only these pages, as "1-3,7" (nc_parse_page_selection); empty: every page
};

// One worker's part of a batch split among several: positions p with p % count == index.
struct Shard {
    int index = 0;
    int count = 1;
};

// Watching an inbox folder instead of converting a fixed batch.
struct WatchOptions {
    QString inbox;        // empty: no watch
    QString doneDir;      // empty: converted inputs stay in the inbox
    QString failedDir;    // empty: failed inputs stay in the inbox
    int settleMs = 2000;  // how long an arrived file must stay untouched before it is taken
};

// Answering conversion requests over HTTP instead of converting files.
struct ServeOptions {
    QString address;  // empty: no service
    int port = 0;
    QString tokenFile;                      // the Bearer token requests must carry; empty: none
    qint64 maxBytes = 100LL * 1024 * 1024;  // the largest document accepted
    int queue = 8;                          // documents waiting beyond those being converted
};

struct BatchOptions {
    QStringList inputs;
    QString fromList;   // "-" for standard input
    QString outputDir;  // empty: beside each input
    QString nameTemplate = QStringLiteral("{name}.tiff");
    QStringList extensions{QStringLiteral("rtf")};
    ExistingOutput existing = ExistingOutput::Fail;
    ImageOptions image;
    int jobs = 1;
    int timeoutSeconds = 120;
    int recycleAfter = 50;
    std::optional<Shard> shard;
    bool quiet = false;
    bool strict = false;  // a document with characters no installed font can draw fails
    QString reportFile;
    QString logFile;        // --log: timestamped lines of the run, appended; empty: none
    bool verbose = false;   // --verbose: each document's start and end on standard error
    QString officeProgram;  // empty: the installed LibreOffice
    // Linked files below a document's own folder are rendered (--allow-links local); otherwise
    // a document reaches nothing outside itself. Web addresses are never fetched.
    bool allowLocalLinks = false;
    WatchOptions watch;
    qint64 officeMemoryBytes = 0;  // each office's data memory bound; 0: none
    // Outputs under outputDir at their input's place below the folder it was found in.
    bool keepTree = false;
    ServeOptions serve;
    // One single-page TIFF a page (--split-pages); nameTemplate then holds {page} or {page:N}.
    bool splitPages = false;
    // --production: numbered pages and load files instead of one TIFF a document.
    std::optional<production::ProductionSettings> production;
};

// The longest --timeout: a day. Milliseconds of it still fit an int.
constexpr int kMaxTimeoutSeconds = 86400;

// The outcome of reading the command line: either options to run with, or a text to print
// (help, version, or a usage error) and the exit code to end with.
struct ParsedCommandLine {
    std::optional<BatchOptions> options;
    // --check-options: the options are read and checked as for a run, and nothing runs.
    bool checkOnly = false;
    // --dry-run: the batch is listed as it would run, and nothing runs.
    bool dryRun = false;
    QString text;
    bool textIsError = false;
    int exitCode = ExitCode::kAllConverted;
};

// Reads the command line (arguments[0] is the program). The environment supplies the
// scheduler's array variables for "--shard auto".
ParsedCommandLine ParseCommandLine(const QStringList& arguments,
                                   const QProcessEnvironment& environment);

// "I/N" or "auto". For auto, the position and count come from the scheduler's job-array
// variables SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_MIN/MAX (and STEP) or
// SLURM_ARRAY_TASK_COUNT. Returns nothing and sets *error when the text or the variables do not
// name a valid part.
std::optional<Shard> ParseShard(const QString& text, const QProcessEnvironment& environment,
                                QString* error);

// A memory size: bytes, or a number with K, M, G or T (powers of 1024, an optional "B" or
// "iB" after them), e.g. "1.5G". Nothing when the text is not one.
std::optional<qint64> ParseMemorySize(const QString& text);

// The memory bound of each office when none is given: a share of the machine's physical memory
// for each of `jobs` offices (and one share for the rest), at least 1 GiB.
qint64 DefaultOfficeMemory(int jobs, qint64 physicalBytes);

// "2.0 GB": a memory size as a person reads it (powers of 1024).
QString MemorySizeText(qint64 bytes);

// "ADDRESS:PORT", "[IPv6]:PORT", ":PORT" or "PORT" (address 127.0.0.1). False and *error when
// the text is not one.
bool ParseServeAddress(const QString& text, QString* address, int* port, QString* error);

}  // namespace vellumate::batch
