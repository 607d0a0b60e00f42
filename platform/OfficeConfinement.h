// The parts of an office's start that confine it (see OfficeConfinement in platform/Office.h).
#pragma once

#include <QString>
#include <QStringList>

#include "platform/Process.h"

namespace vellumate {

// Puts the settings that block linked content and macros into the office's private profile,
// before each start. Throws Failure.
void WriteConfinedSettings(const QString& profileFolder, bool followLinks);

// Starts the office's command (its program first) confined: in a network namespace of its own
// and reading only the system's folders, its profile and `readable`, as far as the kernel allows.
// Throws Failure as Process::Start does.
platform::Process StartConfinedOffice(const QStringList& command,
                                      const platform::StartOptions& options,
                                      const QString& profileFolder, const QStringList& readable);

}  // namespace vellumate
