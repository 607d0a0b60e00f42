#pragma once

#include <QString>
#include <QStringList>

// The names a run goes by (RunFolderTemplate, PartPrefix, ...), by which these are found.
#include "platform/OfficeNames.h"

namespace vellumate::batch {

// What runs of this program leave while they work, and what a run that was killed (or gave up
// on threads that did not come back) leaves for good: its office processes waiting on their
// pipes, its run folder in the temporary folder (the offices' profiles among it), the offices'
// sockets in /tmp, and hidden parts of outputs and moves in the folders it wrote to. Every start
// of the converter, batch or watch, removes what runs of this user that are gone left; what a
// run still going (or an office whose starter still lives) uses is spared.

// Ends the office processes of runs that are gone and removes their run folders and sockets.
void EndDeadRuns();

// Removes from each folder the parts that runs that are gone left: ".vellumate-convert-<pid>-..."
// outputs and moves of a process that is no longer a converter, and the rasteriser's
// ".nconvert-XXXXXX" files that no process of ours holds open. On a file system shared with
// other machines (where their runs' processes cannot be seen) a part is taken only once it has
// been left untouched for a long while.
void RemoveDeadParts(const QStringList& folders);

}  // namespace vellumate::batch
