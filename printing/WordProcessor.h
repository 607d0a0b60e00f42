#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <vector>

#include "diag/Guard.h"
#include "platform/Controls.h"
#include "printing/OfficeAutomation.h"
#include "printing/OfficePrint.h"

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

// The same with the plug-in files to try, in order, the office program and the bounds on each
// call into the office given (see OfficeAutomation).
std::unique_ptr<WordApplication> CreateWordApplicationFrom(const QStringList& pluginFiles,
                                                           const QString& officeProgram,
                                                           const OfficeBounds& bounds = {});

// True when the file is named as an RTF document (".rtf" in any letter case) but is not one: it
// is not a regular file, or its content does not begin with the RTF signature "{\rtf" (an empty
// file included). False for other names, and when the file cannot be examined (missing,
// unreadable), which the word processor then reports itself.
bool IsMisnamedRtf(const QString& path);

// Throws Failure ("<path>" is not an RTF document) for a file IsMisnamedRtf refuses.
void CheckRtfSignature(const QString& path);

// What the print step reaches outside itself: the two word processors and the pause after
// printing. The program's is OfficeWordProcessorSystem; tests give fakes.
class WordProcessorSystem {
public:
    virtual ~WordProcessorSystem() = default;
    // A new automation object, or nullptr when it cannot be created. Reports nothing.
    virtual std::unique_ptr<WordApplication> CreateWordApplication() = 0;
    // The command-line word processor's program; empty when none.
    virtual QString GetWordpadPath() = 0;
    // A fresh private profile folder for one print command. Throws Failure.
    virtual QString NewProfileFolder() = 0;
    // Starts the print command line without waiting and without a window; the profile folder
    // goes once the started program has ended. Throws Failure.
    virtual void StartPrint(const QString& commandLine, const QString& profileFolder) = 0;
    // True while a print command started here still runs: until it ends, its job may not have
    // reached the spooler yet.
    virtual bool PrintCommandRunning() { return false; }
    // Gives the print commands started here up to `grace` to end by themselves, then ends what
    // is left of them; returns once their profiles are removed.
    virtual void FinishPrintCommands(std::chrono::milliseconds grace) { (void)grace; }
    // Pauses while the window keeps processing its events.
    virtual void WaitSeconds(double seconds) = 0;
};

// The real word processors: LibreOffice through the platform's office port.
class OfficeWordProcessorSystem : public WordProcessorSystem {
public:
    // The program's plug-in and the office program found on the system at each document.
    OfficeWordProcessorSystem() = default;
    // A given plug-in and office program (e.g. stand-ins), with the given bounds.
    OfficeWordProcessorSystem(QStringList pluginFiles, QString officeProgram,
                              OfficeBounds bounds = {});

    std::unique_ptr<WordApplication> CreateWordApplication() override;
    QString GetWordpadPath() override;
    QString NewProfileFolder() override;
    void StartPrint(const QString& commandLine, const QString& profileFolder) override;
    bool PrintCommandRunning() override;
    void FinishPrintCommands(std::chrono::milliseconds grace) override;
    void WaitSeconds(double seconds) override;

private:
    bool given_ = false;
    QStringList pluginFiles_;
    QString officeProgram_;
    OfficeBounds bounds_;
    std::vector<std::shared_ptr<OfficePrintProcess>> prints_;  // not yet seen finished
};

// Prints inputPath to the current default printer: through the automation object when one can
// be created, otherwise with the word processor's print switch (started, not waited for). Each
// step is a numbered statement of the caller's guarded procedure, so a failed step is reported
// with its number and the next step still runs. A document IsMisnamedRtf refuses is reported at
// the opening statement, 182, before any word processor starts, and is not printed.
// True when the document was handed on for printing (PrintOut returned, or the print command
// started), even if a later step failed: its job, and so its PDF, may be on the way.
//   172 create the automation object       174 test for none
//   176 build the print command line       178 start it minimised, without waiting
//   180 hourglass  182 Open (read-only)  184 PrintOut  186 pause 2 s  188 Close without saving
//   190 Quit       192 release
bool PrintDocument(const QString& inputPath, PointerControl& window, Guard& guard,
                   WordProcessorSystem& wordProcessors);

}  // namespace vellumate
