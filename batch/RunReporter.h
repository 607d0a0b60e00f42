#pragma once

#include <QMap>
#include <QString>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"
#include "batch/GlyphCheck.h"

namespace vellumate::batch {

// A long document being rendered: its name (as the terminal shows it) and its pages written.
struct PageProgress {
    QString name;
    int done = 0;
    int pages = 0;
};

// The progress line for a terminal of the given width: what fits in width - 1 columns (the last
// column is left free, where some terminals wrap), dropping the least useful parts first
// (the time left, then the time elapsed, then the words) so that it never wraps. With `pages`,
// the line ends with the long document's page ("3/10 done · letter.rtf page 412/870"), kept
// before the times and shortened (its name first) only where nothing else is left to drop.
QString ProgressLine(int settled, int total, int failed, double elapsed, int width,
                     const PageProgress* pages = nullptr);

// Reads path for the report: its size and SHA-256, left at -1 and empty when it cannot be read.
void DigestInput(const QString& path, qint64* size, QByteArray* sha256);

// The width of the terminal on file descriptor fd (TIOCGWINSZ, else COLUMNS, else 80).
int TerminalWidth(int fd);

// What a run tells as it goes: one report line per settled document, the progress line on a
// terminal, the characters no font could draw, and the summary at the end. Safe from any thread.
class RunReporter {
public:
    // fed: a run fed while it goes (a watch), which has no total and tells of documents as they
    // settle.
    RunReporter(const BatchOptions& options, FILE* report, bool fed);

    // A document settled: its report line, and the counts.
    void Settled(const Document& document);
    void NoteMissingGlyphs(const MissingGlyphs& missing);
    int Failed() const;

    // The progress line (total: the plan's documents); final clears it.
    void ShowProgress(bool final, int total, const PageProgress* pages = nullptr);
    // The summary. documents: the plan's (a fed run's are let go as they settle);
    // interrupted: a fed run's documents taken but not settled.
    void PrintSummary(double seconds, const std::vector<Document>& documents, long interrupted,
                      bool stopped);

private:
    void PrintMissingGlyphs(const std::vector<Document>& documents);

    const BatchOptions& options_;
    FILE* report_;
    const bool fed_;
    const bool terminal_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    int settled_ = 0;
    int failed_ = 0;
    int converted_ = 0;
    int skipped_ = 0;
    // Documents with characters no installed font can draw, for the summary.
    int glyphDocuments_ = 0;
    int glyphCharacters_ = 0;
    QMap<QString, int> glyphScripts_;  // script: documents
};

}  // namespace vellumate::batch
