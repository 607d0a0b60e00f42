// What an office of ours may reach, and the parts of its start that confine it.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/Process.h"

namespace vellumate {

// What an office of ours may reach besides the document handed to it. Unconfined (the default),
// the office behaves as its own settings make it. Confined, its private profile blocks linked
// content, macros and link updates, and where the kernel allows it the office also runs without a
// network (a network namespace of its own with no interfaces) and may read nothing but the
// system's folders, its profile and `readable` (Landlock), so that a link the office's settings
// miss still finds nothing to load.
struct OfficeConfinement {
    bool enabled = false;
    // Linked content is followed (as far as the office can read and reach at all).
    bool followLinks = false;
    // Folders the office may read besides the system's and its profile's (the documents' copies).
    QStringList readable;
};

// Which of the kernel's defences a confined office gets on this machine (probed once).
struct OfficeIsolation {
    bool network = false;  // a network namespace of its own
    bool files = false;    // reading confined to the folders it needs
};
OfficeIsolation AvailableOfficeIsolation();

// The start of a confined office (used by OfficeProcess).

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
