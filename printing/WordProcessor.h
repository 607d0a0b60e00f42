#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "app/MainWindowView.h"
#include "diag/Guard.h"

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

// The same with the plug-in files to try, in order, and the office program given.
std::unique_ptr<WordApplication> CreateWordApplicationFrom(const QStringList& pluginFiles,
                                                           const QString& officeProgram);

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
// with its number and the next step still runs:
//   172 create the automation object       174 test for none
//   176 build the print command line       178 start it minimised, without waiting
//   180 hourglass  182 Open (read-only)  184 PrintOut  186 pause 2 s  188 Close without saving
//   190 Quit       192 release
void PrintDocument(const QString& inputPath, MainWindowView& window, Guard& guard,
                   const WordProcessorBackend& backend = {});

}  // namespace vellumate
