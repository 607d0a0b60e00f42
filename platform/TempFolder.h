#pragma once

#include <QString>

namespace vellumate {

// The run's temporary folder, without a trailing separator: the folder named by TEMP when it is
// private to this user; otherwise a private folder of this user (mode 0700, ownership checked)
// inside TEMP, TMPDIR or /tmp. Programs placed there are run, so a folder that others may write
// is never used itself. Throws Failure when no such folder can be had.
QString TempFolder();

}  // namespace vellumate
