#pragma once

#include <QString>
#include <chrono>
#include <ctime>
#include <vector>

#include "platform/PrinterSystem.h"

namespace vellumate {

class Guard;
class RunView;
class UserDialogs;

// The outside pieces one conversion run drives. The real set prints through LibreOffice to our
// PDF writer queue and rasterises with our own program; tests swap in fakes.
class ConversionSteps {
public:
    virtual ~ConversionSteps() = default;
    virtual QString GetDefaultPrinter() = 0;
    // Makes the printer the user's default; false (and no message) when that fails.
    virtual bool SelectDefaultPrinter(const QString& printerName) = 0;
    // Gives the user back the default printer remembered before the run.
    virtual void RestoreDefaultPrinter(const QString& remembered) = 0;
    virtual QString TemporaryFolder() = 0;
    virtual void InstallRasteriser() = 0;
    virtual void ConfigurePdfWriter(const QString& pdfPath) = 0;
    // Sends the document to the default printer; numbers its statements in the run's guard. True
    // when the document was handed on for printing, even if a later statement of the step failed
    // (its job, and so its PDF, may be on the way).
    virtual bool PrintDocument(const QString& inputPath, Guard& guard) = 0;
    // True while the print command the print step started (the command-line word processor)
    // still runs: until it ends, the document's job may not have reached the spooler yet.
    virtual bool PrintCommandRunning() = 0;
    // Gives that print command up to `grace` to end by itself, then ends it; returns once its
    // processes and profile are gone. Nothing to do when there is none.
    virtual void FinishPrintCommand(std::chrono::milliseconds grace) = 0;
    // Turns the PDF into the result TIFF and removes the PDF; numbers its statements too.
    virtual void RasterisePdf(const QString& pdfPath, const QString& resultPath, Guard& guard) = 0;
    virtual void RemoveRasteriser() = 0;
    // A pause of this length during which the window keeps processing its events.
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
    // This user's jobs on the PDF writer's queue, oldest first: the unfinished ones only, or the
    // finished ones too. Throws Failure when the spooler cannot be asked.
    virtual std::vector<SpoolerJob> PdfWriterJobs(bool activeOnly) = 0;
    // Cancels this user's unfinished jobs on the PDF writer's queue; gives back those cancelled.
    virtual std::vector<SpoolerJob> CancelPdfWriterJobs() = 0;
};

// How long the run waits for things it cannot see finish.
struct RunTimings {
    // From sending a document to its PDF appearing. LibreOffice needs about two seconds for an
    // ordinary document; two minutes leaves room for documents of hundreds of pages while a
    // document that never prints (LibreOffice reports success even then) costs a bounded delay.
    std::chrono::milliseconds pdfWait{std::chrono::minutes(2)};
    // The pause once a PDF exists, before it is read.
    std::chrono::milliseconds pdfSettle{5000};
    // How often the PDF wait asks the spooler whether this user's job is still there.
    std::chrono::milliseconds spoolerPoll{500};
    // How long a print command may still run once its document is done with (its PDF used, or
    // given up) before it is ended. It has normally ended long before.
    std::chrono::milliseconds printCommandEnd{std::chrono::seconds(10)};
};

// The result TIFF for one input, by the output choice read from the window.
QString ResultPathFor(const QString& inputPath, bool option1, bool option2,
                      const QString& outputFolder);
// The intermediate PDF's file name: the input's file name with its last extension replaced.
QString PdfFileNameFor(const QString& inputPath);

// "Start Converting": every listed document to a TIFF, one after the other, on the window's
// thread. Guarded as Form1.PushButton2_Click.
class ConversionRun {
public:
    ConversionRun(RunView& window, UserDialogs& dialogs, ConversionSteps& steps,
                  RunTimings timings = {});

    void PushButton2_Click();

    bool IsConverting() const { return isConverting_; }

    // The window is closing: give the user's printer back, remove the rasteriser, stop the
    // current document's print job and remove its PDF before the program ends, when a run is in
    // progress.
    void AbandonForClose();

private:
    void ConvertEntry(int position, Guard& guard);
    // What an entry leaves is cleared up whatever became of it: its print command and any PDF of
    // it that was not used.
    void FinishEntry(Guard& guard);
    bool WaitForPdf(const QString& pdfPath, const QString& inputPath, const timespec& printed,
                    int lastJobBefore, Guard& guard);
    // True when no unfinished job of this user is left on the PDF writer; false also when the
    // spooler cannot tell.
    bool NoJobLeft();
    // Stops this user's unfinished PDF writer jobs; the sentence a report adds about them (when
    // the spooler cannot be reached, only if asked to say so).
    QString CancelLeftJobs(bool sayWhenUnreachable);

    RunView& window_;
    UserDialogs& dialogs_;
    ConversionSteps& steps_;
    RunTimings timings_;
    bool isConverting_ = false;
    bool printerSwitched_ = false;
    bool rasteriserInstalled_ = false;
    QString rememberedPrinter_;
    QString currentPdf_;
};

}  // namespace vellumate
