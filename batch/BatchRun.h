#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>
#include <vector>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"

namespace vellumate::batch {

class RunLog;

// Makes SIGINT, SIGTERM and SIGHUP ask the batch to stop (no new document starts, the running
// ones are interrupted and cleaned up); SIGPIPE is ignored. The signals are taken on a thread of
// their own and blocked in every other: call it before anything starts a thread.
void InstallStopSignals();
// The stop signal received so far, 0 when none.
int StopSignal();

// What a run reaches outside itself.
struct RunTools {
    QString officeProgram;    // LibreOffice's soffice (or a stand-in)
    QStringList pluginFiles;  // where the office plug-in may be
    RunLog* log = nullptr;    // --log and --verbose; none when null
};

// Converts the plan's pending documents and settles each (Ok, Failed, or left Pending when the
// batch was stopped first). Writes the report lines as documents end, a progress line on a
// terminal and the summary. Returns the exit code.
int RunBatch(const BatchOptions& options, BatchPlan& plan, const RunTools& tools, FILE* report);

// Documents that arrive while a run goes on (a watched folder) instead of a plan made at the
// start. The run calls it from one thread of its own only, never the one that keeps the
// documents' times: taking a document may copy it from slow storage.
class DocumentFeed {
public:
    virtual ~DocumentFeed() = default;
    // The documents ready now: Pending ones are converted, Failed or Skipped ones only reported.
    // Throws Failure when the feed cannot go on (the run then stops).
    virtual std::vector<Document> Take() = 0;
    // A document the run is done with (Ok, Failed or Skipped); not called for documents
    // abandoned by a stop.
    virtual void Finished(const Document& document) = 0;
    // True when the offices are to be started before the first document arrives and kept
    // started (a service answers its first request without an office start).
    virtual bool WarmOffices() const { return false; }
    // The offices started now and how often one was started again (recycled, or replaced after
    // a crash or a timeout); called from the office threads whenever that changes.
    virtual void OfficesChanged(int /*running*/, int /*restarts*/) {}
};

// Converts what the feed hands over, in warm office processes, until a stop signal (or the feed
// fails). A document is held in memory only while it is converted. Returns the exit code.
int RunFeed(const BatchOptions& options, DocumentFeed& feed, const RunTools& tools, FILE* report);

// One report line for a settled document (JSON, without the line end).
QByteArray ReportLine(const Document& document);

}  // namespace vellumate::batch
