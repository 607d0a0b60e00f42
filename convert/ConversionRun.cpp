#include "convert/ConversionRun.h"

#include <QElapsedTimer>
#include <QStringList>

#include "convert/RunView.h"
#include "diag/Guard.h"
#include "diag/UserDialogs.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"
#include "printing/Printers.h"

namespace vellumate {

namespace {

void ShowRunMessage(UserDialogs& dialogs, const QString& text) {
    dialogs.ShowMessage(text, ApplicationTitle(), MessageButtons::Ok, MessageIcon::None);
}

}  // namespace

QString ResultPathFor(const QString& inputPath, bool option1, bool option2,
                      const QString& outputFolder) {
    const QString base = StripExtension(FileNameOf(inputPath));
    const QString tiff = base + QStringLiteral(".tiff");
    // With neither choice selected (only possible through edited settings) the typed folder is
    // used, joined with a separator like the first choice.
    if (option1 || !option2) return JoinPath(outputFolder, tiff);
    return JoinPath(FolderOf(inputPath), tiff);
}

QString PdfFileNameFor(const QString& inputPath) {
    const QString name = inputPath.mid(inputPath.lastIndexOf(kSeparator) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name without a dot keeps all its characters.
    if (dot < 0) return name + QStringLiteral(".pdf");
    return name.left(dot) + QStringLiteral(".pdf");
}

ConversionRun::ConversionRun(RunView& window, UserDialogs& dialogs, ConversionSteps& steps,
                             RunTimings timings)
    : window_(window), dialogs_(dialogs), steps_(steps), timings_(timings) {}

void ConversionRun::PushButton2_Click() {
    Guard guard(dialogs_, Location::kConvert);
    if (guard.Test(100, [&] { return isConverting_; })) return;
    guard.Step(102, [&] { isConverting_ = true; });

    if (guard.Test(104, [&] { return window_.Files().Count() == 0; })) {
        guard.Step(246, [&] { ShowRunMessage(dialogs_, QStringLiteral("No files added.")); });
    } else if (guard.Test(106, [&] {
                   return !window_.Option2Selected() && !IsFolder(window_.OutputFolderText());
               })) {
        guard.Step(244, [&] {
            ShowRunMessage(dialogs_,
                           QStringLiteral("Folder does not exist. Please select another folder."));
        });
    } else {
        guard.Step(108, [&] { window_.SetPointer(PointerShape::Wait); });
        guard.Step(112, [&] { rememberedPrinter_ = steps_.GetDefaultPrinter(); });
        bool switched = false;
        printerSwitched_ = true;
        guard.Step(114, [&] { switched = steps_.SelectDefaultPrinter(kPdfWriterPrinterName); });
        if (switched) {
            rasteriserInstalled_ = true;
            guard.Step(118, [&] { steps_.InstallRasteriser(); });
            int count = 0;
            guard.Step(120, [&] { count = window_.Files().Count(); });
            for (int position = 1; position <= count; ++position) {
                // Each statement is guarded; this also keeps anything a composite step lets
                // escape inside the run, so the closing steps below always run.
                guard.Enclose([&] { ConvertEntry(position, guard); });
                FinishEntry(guard);
                currentPdf_.clear();
            }
        }
        guard.Step(232, [&] { steps_.RestoreDefaultPrinter(rememberedPrinter_); });
        printerSwitched_ = false;
        guard.Step(234, [&] { steps_.RemoveRasteriser(); });
        rasteriserInstalled_ = false;
        guard.Step(236, [&] { window_.SetPointer(PointerShape::Default); });
        guard.Step(238, [&] { window_.Progress().SetValue(0); });
        guard.Step(240, [&] { window_.Progress().SetText(QStringLiteral("Progress Bar")); });
        guard.Step(242, [&] { ShowRunMessage(dialogs_, QStringLiteral("Done.")); });
    }
    guard.Step(248, [&] { isConverting_ = false; });
}

void ConversionRun::ConvertEntry(int position, Guard& guard) {
    QString input;
    guard.Step(122, [&] { input = window_.Files().Text(position); });
    guard.Step(124, [&] {
        const int held = window_.Files().Count();
        window_.Progress().SetValue(static_cast<double>(position) / held * 100.0);
    });
    guard.Step(126, [&] {
        window_.Progress().SetText(QStringLiteral("Processing: ") + FileNameOf(input));
    });
    guard.Step(128, [&] { ProcessPendingEvents(); });
    guard.Step(130, [&] { window_.SetPointer(PointerShape::Wait); });

    QString result;
    guard.Step(132,
               [&] { result = ResultPathFor(input, true, false, window_.OutputFolderText()); });
    if (guard.Test(134, [&] { return window_.Option1Selected(); })) {
        guard.Step(136,
                   [&] { result = ResultPathFor(input, true, false, window_.OutputFolderText()); });
    } else if (guard.Test(138, [&] { return window_.Option2Selected(); })) {
        guard.Step(140,
                   [&] { result = ResultPathFor(input, false, true, window_.OutputFolderText()); });
    }

    QString pdf;
    guard.Step(156, [&] { pdf = PdfFileNameFor(input); });
    bool placed = false;
    guard.Step(158, [&] {
        const QString folder = steps_.TemporaryFolder();
        if (!folder.startsWith(kSeparator)) {
            throw Failure(
                FailureCode::kPathNotFound,
                QStringLiteral("The temporary folder \"%1\" is not a full path").arg(folder));
        }
        pdf = JoinPath(folder, pdf);
        placed = true;
    });
    // Without its place in the temporary folder (the failure is reported) the PDF would be looked
    // for wherever the program happens to run, where any file of that name would pass for it.
    if (!placed) return;
    currentPdf_ = pdf;

    guard.Step(160, [&] {
        // A file left at this path (an earlier run's, or a late job's) must never pass for this
        // document's PDF.
        DeleteFileQuiet(pdf);
        steps_.ConfigurePdfWriter(pdf);
    });

    int lastJobBefore = 0;
    try {
        const std::vector<SpoolerJob> jobs = steps_.PdfWriterJobs(false);
        if (!jobs.empty()) lastJobBefore = jobs.back().id;
    } catch (...) {
        // The spooler cannot be asked: the wait then relies on its bound alone.
    }
    const timespec printed = FileClockNow();
    const int failuresBefore = guard.Failures();
    bool sent = false;
    guard.Enclose([&] { sent = steps_.PrintDocument(input, guard); });
    // A step that failed after the document was handed on (the office gone before it closed the
    // document, say) does not stop its job: its PDF is awaited and used like any other, as is one
    // that arrived although the print step failed.
    if (guard.Failures() > failuresBefore && !sent && !IsFileWrittenSince(pdf, printed)) {
        // The print step failed and said why: no PDF is coming, so do not wait for one. A job it
        // may have sent all the same must not land on a later document's path.
        const QString stopped = CancelLeftJobs(false);
        if (!stopped.isEmpty()) {
            guard.Report(Failure(FailureCode::kGeneric,
                                 QStringLiteral("\"%1\" was skipped.%2").arg(input, stopped)));
        }
        return;
    }

    if (!WaitForPdf(pdf, input, printed, lastJobBefore, guard)) return;
    guard.Step(206, [&] { ProcessPendingEvents(); });
    guard.Step(208, [&] { steps_.Sleep(timings_.pdfSettle); });
    guard.Step(210, [&] { ProcessPendingEvents(); });

    if (guard.Test(212, [&] { return IsExistingFile(pdf); })) {
        guard.Enclose([&] { steps_.RasterisePdf(pdf, result, guard); });
    }
}

void ConversionRun::FinishEntry(Guard& guard) {
    guard.Enclose([&] { steps_.FinishPrintCommand(timings_.printCommandEnd); });
    // A PDF of the entry that did not become its TIFF (the entry was given up, or its job wrote
    // it late) must not stay behind in the temporary folder.
    if (!currentPdf_.isEmpty()) DeleteFileQuiet(currentPdf_);
}

bool ConversionRun::NoJobLeft() {
    try {
        return steps_.PdfWriterJobs(true).empty();
    } catch (...) {
        return false;
    }
}

QString ConversionRun::CancelLeftJobs(bool sayWhenUnreachable) {
    std::vector<SpoolerJob> cancelled;
    try {
        cancelled = steps_.CancelPdfWriterJobs();
    } catch (...) {
        return sayWhenUnreachable ? QStringLiteral(" Its print job could not be cancelled.")
                                  : QString();
    }
    if (cancelled.empty()) return {};
    QStringList ids;
    for (const SpoolerJob& job : cancelled) ids << QString::number(job.id);
    return cancelled.size() == 1
               ? QStringLiteral(" Its print job %1 was cancelled.").arg(ids.first())
               : QStringLiteral(" Its print jobs %1 were cancelled.")
                     .arg(ids.join(QStringLiteral(", ")));
}

bool ConversionRun::WaitForPdf(const QString& pdfPath, const QString& inputPath,
                               const timespec& printed, int lastJobBefore, Guard& guard) {
    // Only a file written since the document was sent counts: an older one is not its PDF.
    const auto arrived = [&] { return IsFileWrittenSince(pdfPath, printed); };
    QElapsedTimer waited;  // monotonic
    waited.start();
    QElapsedTimer asked;
    asked.start();
    for (;;) {
        if (guard.Test(202, arrived)) return true;
        if (std::chrono::milliseconds(waited.elapsed()) >= timings_.pdfWait) break;
        if (std::chrono::milliseconds(asked.elapsed()) >= timings_.spoolerPoll) {
            asked.restart();
            // The job is gone and left no PDF (aborted, cancelled, refused): none will come. A
            // print command that still runs may not have handed its job on yet.
            if (!steps_.PrintCommandRunning() && NoJobLeft() && !arrived()) {
                QString how = QStringLiteral("no print job of it reached the PDF writer");
                try {
                    for (const SpoolerJob& job : steps_.PdfWriterJobs(false)) {
                        if (job.id > lastJobBefore) {
                            how = QStringLiteral("its print job %1 ended without writing one (%2)")
                                      .arg(job.id)
                                      .arg(JobStateName(job.state));
                        }
                    }
                } catch (...) {
                    how = QStringLiteral("its print job ended without writing one");
                }
                guard.Report(Failure(FailureCode::kGeneric,
                                     QStringLiteral("\"%1\" was not printed to a PDF: %2; it was "
                                                    "skipped.")
                                         .arg(inputPath, how)));
                return false;
            }
        }
        guard.Step(204, [&] { ProcessPendingEvents(); });
    }
    const QString stopped = CancelLeftJobs(true);
    guard.Report(Failure(
        FailureCode::kTimedOut,
        QStringLiteral("\"%1\" was not printed to a PDF within %2 seconds; it was skipped.%3")
            .arg(inputPath)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(timings_.pdfWait).count())
            .arg(stopped)));
    return false;
}

void ConversionRun::AbandonForClose() {
    if (!isConverting_) return;
    try {
        if (printerSwitched_) steps_.RestoreDefaultPrinter(rememberedPrinter_);
    } catch (...) {
    }
    try {
        if (rasteriserInstalled_) steps_.RemoveRasteriser();
    } catch (...) {
    }
    // The program ends now: the current document's job must not write its PDF afterwards, and
    // its PDF must not stay behind.
    if (!currentPdf_.isEmpty()) {
        try {
            steps_.CancelPdfWriterJobs();
        } catch (...) {
        }
        DeleteFileQuiet(currentPdf_);
    }
}

}  // namespace vellumate
