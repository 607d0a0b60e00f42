#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"
#include "batch/BatchRun.h"
#include "batch/GlyphCheck.h"
#include "batch/OfficeExporter.h"
#include "tools/nconvert/rasteriser.h"

namespace vellumate::batch {

// One document's way through a run: its private copy exported to PDF by a warm office, the PDF
// rasterised, the TIFF checked and published. The scheduler (BatchRun) decides what runs where
// and when; the watchdog there ends what takes too long.

// Why no document can be converted with these tools (empty when they can); *plugin gets the
// office plug-in that exports.
QString CheckRunTools(const BatchOptions& options, const RunTools& tools,
                      const OfficePlugin** plugin);

// True once a stop signal has arrived, waiting a moment for one: a child that ends of a stop
// signal we did not send (a whole process group or service stopped) may end before we hear of it.
bool StopArrives();

// One office process and what the watchdog needs to end a document that takes too long in it.
struct OfficeSlot {
    std::unique_ptr<OfficeExporter> office;
    std::mutex mutex;
    bool busy = false;
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
    qint64 peakMemory = 0;  // the most the office was seen using on this document
};

struct ExportOutcome {
    QString problem;           // why it failed; empty when the PDF is there
    const char* code = "";     // the problem's code (ErrorCodes.h)
    bool interrupted = false;  // a stop came: neither converted nor failed
    QStringList linksBlocked;
    int officePages = -1;  // the pages the office laid out; -1 when it did not say
};

// Exports the document to pdf in the slot's (started) office, through a private copy in
// copyFolder, under the watchdog's deadline. A failed export leaves no PDF. With `text`, the
// document's text is written there too.
ExportOutcome ExportDocument(OfficeSlot& slot, const Document& document, const QString& copyFolder,
                             const QString& pdf, const BatchOptions& options,
                             const std::atomic<bool>& stop, const QString& text = QString());

struct RasterOutcome {
    QString problem;           // why it failed; empty when the TIFF is published
    const char* code = "";     // the problem's code (ErrorCodes.h)
    bool interrupted = false;  // a stop came: neither converted nor failed
    int pages = 0;
    std::optional<MissingGlyphs> glyphs;
    QStringList outputs;  // a split document's page files, once published
};

// Rasterises the PDF into the document's output with this thread's rasteriser, on `threads`
// threads (under its hidden part name until it is checked and published). The TIFF must have
// the pages the office laid out (officePages, when it said) and the PDF's. With --pages only
// those pages are written (the whole document must still have the office's page count); with
// --split-pages each page goes to a file of its own, and they appear together or not at all.
RasterOutcome RasteriseDocument(const Document& document, const QString& pdf, int officePages,
                                const BatchOptions& options, nc_rasteriser* rasteriser, int threads,
                                const std::atomic<bool>& stop);

}  // namespace vellumate::batch
