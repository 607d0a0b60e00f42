#pragma once

#include <QString>
#include <QStringList>
#include <cstdio>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"

namespace vellumate::batch {

// Makes SIGINT, SIGTERM and SIGHUP ask the batch to stop (no new document starts, the running
// ones are abandoned and cleaned up); SIGPIPE is ignored.
void InstallStopSignals();
// The stop signal received so far, 0 when none.
int StopSignal();

// What a run reaches outside itself.
struct RunTools {
    QString officeProgram;    // LibreOffice's soffice (or a stand-in)
    QStringList pluginFiles;  // where the office plug-in may be
    QString rasteriser;       // our nconvert
};

// Converts the plan's pending documents and settles each (Ok, Failed, or left Pending when the
// batch was stopped first). Writes the report lines as documents end, a progress line on a
// terminal and the summary. Returns the exit code.
int RunBatch(const BatchOptions& options, BatchPlan& plan, const RunTools& tools, FILE* report);

// One report line for a settled document (JSON, without the line end).
QByteArray ReportLine(const Document& document);

}  // namespace vellumate::batch
