#pragma once

#include <QString>

#include "batch/BatchPlan.h"

namespace vellumate::batch {

// What --dry-run prints for a plan: one line per document of this shard (to convert, to skip, or
// refused with the reason) and the totals. Names are escaped for the terminal.
QString DryRunListing(const BatchPlan& plan, const BatchOptions& options);

// The exit status the run of this plan would end with when every document it would convert
// converted: some refused or not.
int DryRunExitCode(const BatchPlan& plan);

}  // namespace vellumate::batch
