#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "diag/Guard.h"
#include "platform/Controls.h"

namespace vellumate {

// The word processor's automation object: one office process of our own, one document at a time.
// Every call throws Failure when it fails.
class WordApplication {
public:
    virtual ~WordApplication() = default;
    // Opens the document (hidden; read-only when asked) and makes it the active document.
    virtual void Open(const QString& path, bool readOnly) = 0;
    // Prints the active document to the current default printer.
    virtual void PrintOut() = 0;
    // Closes the active document; saveChanges 0 closes without saving.
    virtual void CloseActiveDocument(int saveChanges = 0) = 0;
    // Ends the office process this object started.
    virtual void Quit() = 0;
};

// The word processor's program (LibreOffice's `soffice`) as found on the system; empty when none.
QString GetWordpadPath();

// A new automation object, or nullptr when it cannot be created for any reason (no plug-in, no
// office, the office does not answer). Reports nothing.
std::unique_ptr<WordApplication> CreateWordApplication();

// How long one call into the office may take before our office is stopped and the call reported
// as failed. Generous: a document of hundreds of pages opens and prints well within them; they
// only keep a call that never returns from holding the run for ever.
struct OfficeBounds {
    std::chrono::milliseconds connect{std::chrono::minutes(1)};
    std::chrono::milliseconds open{std::chrono::minutes(5)};
    std::chrono::milliseconds print{std::chrono::minutes(5)};
    std::chrono::milliseconds close{std::chrono::minutes(1)};
    std::chrono::milliseconds quit{std::chrono::minutes(1)};
};

// The same with the plug-in files to try, in order, and the office program given. Each call into
// the office runs within its bound while the window's events keep flowing; when a bound passes,
// the office's whole process group is ended and the call throws Failure naming the document.
// Calls after that have nothing left to act on and do nothing.
std::unique_ptr<WordApplication> CreateWordApplicationFrom(const QStringList& pluginFiles,
                                                           const QString& officeProgram,
                                                           const OfficeBounds& bounds = {});

// Where the program looks for the plug-in: beside itself, then in ../lib and ../bin.
QStringList WordPluginFiles();

// The command line that prints inputPath with the word processor's own print switch, using
// profileFolder as its private profile. The input path is quoted so that it stays one argument.
QString WordpadPrintCommandLine(const QString& wordpadPath, const QString& profileFolder,
                                const QString& inputPath);

// Starts the print command line without waiting and without a window. The private profile folder
// is removed once the started program has ended. Throws Failure when it cannot be started (the
// folder is then removed at once).
void StartWordpadPrint(const QString& commandLine, const QString& profileFolder);

// A fresh private profile folder for one office process (mode 0700). Throws Failure.
QString NewOfficeProfileFolder();

// The environment an office started on profileFolder gets: its temporary folder lies inside the
// profile (created here), so whatever it leaves there goes with the profile. Throws Failure.
QStringList OfficeEnvironment(const QString& profileFolder);

// The local sockets an office on profileFolder creates (its single-instance pipe and, when
// pipeName is given, the pipe it accepts connections on). The office puts them in /tmp (or
// /var/tmp) whatever its temporary folder is, and leaves them there when it is killed.
QStringList OfficePipeFiles(const QString& profileFolder, const QString& pipeName = {});

// Removes the profile folder and those of the office's pipes that are sockets of ours. Only once
// the office has ended.
void RemoveOfficeFiles(const QString& profileFolder, const QString& pipeName = {});

// Ends every office process group this program started that has not ended yet (the automation
// object's office, command-line prints still running) and removes their profiles and pipes.
// The program's close path calls it; it returns once they are gone (a few seconds at most).
void EndOfficeProcesses();

// True when the file is named as an RTF document (".rtf" in any letter case) but is not one: it
// is not a regular file, or its content does not begin with the RTF signature "{\rtf" (an empty
// file included). False for other names, and when the file cannot be examined (missing,
// unreadable), which the word processor then reports itself.
bool IsMisnamedRtf(const QString& path);

// Throws Failure ("<path>" is not an RTF document) for a file IsMisnamedRtf refuses.
void CheckRtfSignature(const QString& path);

// What PrintDocument reaches outside itself; tests replace parts of it.
struct WordProcessorBackend {
    std::function<std::unique_ptr<WordApplication>()> createApplication = CreateWordApplication;
    std::function<QString()> wordpadPath = GetWordpadPath;
    std::function<QString()> newProfileFolder = NewOfficeProfileFolder;
    std::function<void(const QString& commandLine, const QString& profileFolder)> startDetached =
        StartWordpadPrint;
    std::function<void(double seconds)> waitSeconds;  // empty: the program's own WaitSeconds
};

// Prints inputPath to the current default printer: through the automation object when one can
// be created, otherwise with the word processor's print switch (started, not waited for). Each
// step is a numbered statement of the caller's guarded procedure, so a failed step is reported
// with its number and the next step still runs. A document IsMisnamedRtf refuses is reported at
// the opening statement, 182, before any word processor starts, and is not printed.
//   172 create the automation object       174 test for none
//   176 build the print command line       178 start it minimised, without waiting
//   180 hourglass  182 Open (read-only)  184 PrintOut  186 pause 2 s  188 Close without saving
//   190 Quit       192 release
void PrintDocument(const QString& inputPath, PointerControl& window, Guard& guard,
                   const WordProcessorBackend& backend = {});

}  // namespace vellumate
