#pragma once

#include <QCommandLineParser>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"
#include "batch/DocumentJob.h"
#include "batch/OptionTable.h"
#include "batch/production/Production.h"
#include "tools/nconvert/rasteriser.h"

namespace vellumate::batch {

// Reads the production's options (--production and the options that go with it) into
// options.production, and refuses those that contradict a production. Returns why the command
// line cannot make a production (empty when it can, or when it asks for none).
QString ParseProductionOptions(const QCommandLineParser& parser, const OptionTable& table,
                               BatchOptions& options);

// A run's production (--production): the documents of the plan, in its order, each numbered
// once its page count and those of the documents before it are known; their pages stamped and
// rendered one file a page; a document that fails gets placeholder pages; the load files are
// written in the plan's order as documents finish (see production/Production.h). The run calls
// it from its threads.
class ProductionRun {
public:
    // Opens (or, with --skip-existing, continues) the production under the output folder; the
    // plan's documents it holds already are settled as skipped. Throws Failure.
    ProductionRun(const BatchOptions& options, BatchPlan& plan);
    ~ProductionRun();

    // Where the document's text is staged once the office has written it.
    QString TextFile(size_t index) const;
    // The document's PDF is exported with `pages` pages (-1: unknown, counted from the PDF).
    // Returns why it cannot be numbered (empty when it is).
    QString Exported(size_t index, int pages, const QString& pdf);
    // Stamps and renders the document's pages (after waiting for its numbers) and hands them
    // to the load files.
    RasterOutcome Render(size_t index, const Document& document, const QString& pdf,
                         nc_rasteriser* rasteriser, int threads, const std::atomic<bool>& stop);
    // The document failed: it gets placeholder pages. Returns their number.
    int Failed(size_t index, const Document& document, const QString& reason);
    // Why the production cannot go on (a load file that cannot be written); empty while it can.
    QString Broken() const;
    // The run is over: staged files of documents not written are removed.
    void End();

private:
    int SlotOf(size_t index) const;
    void Finish(int slot, production::ProductionWriter::Finished finished);

    const BatchOptions& options_;
    std::unique_ptr<production::ProductionWriter> writer_;
    std::unique_ptr<production::Sequencer> sequencer_;
    std::vector<int> slots_;        // the plan index's slot; -1: not in this run's production
    std::vector<int> pagesOfSlot_;  // the page count each slot was numbered with; 0: none yet
    mutable std::mutex mutex_;
    QString broken_;
};

}  // namespace vellumate::batch
