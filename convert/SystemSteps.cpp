#include "convert/SystemSteps.h"

#include "convert/RunView.h"
#include "diag/Failure.h"
#include "platform/Program.h"
#include "platform/TempFolder.h"
#include "printing/PdfWriter.h"
#include "printing/Printers.h"
#include "printing/RunAndWait.h"
#include "printing/WordProcessor.h"

namespace vellumate {

SystemSteps::SystemSteps(RunView& window, UserDialogs& dialogs, PrinterSystem& printers,
                         QString pdfWriterSettingsFile, std::function<QByteArray()> loadRasteriser,
                         std::unique_ptr<WordProcessorSystem> wordProcessors)
    : window_(window),
      dialogs_(dialogs),
      printers_(printers),
      pdfWriterSettingsFile_(std::move(pdfWriterSettingsFile)),
      loadRasteriser_(std::move(loadRasteriser)),
      wordProcessors_(wordProcessors ? std::move(wordProcessors)
                                     : std::make_unique<OfficeWordProcessorSystem>()) {}

SystemSteps::~SystemSteps() = default;

QString SystemSteps::GetDefaultPrinter() {
    // Whether the user had a default of their own decides how it is given back.
    hadOwnDefault_ = HasOwnDefaultPrinter(printers_);
    return vellumate::GetDefaultPrinter(printers_, dialogs_);
}

bool SystemSteps::SelectDefaultPrinter(const QString& printerName) {
    return vellumate::SelectDefaultPrinter(printers_, printerName, false, dialogs_);
}

void SystemSteps::RestoreDefaultPrinter(const QString& remembered) {
    // A user who had no default of their own gets none back, rather than the PDF writer or the
    // server's default made their own.
    if (!hadOwnDefault_ || remembered.isEmpty()) {
        ClearOwnDefaultPrinter(printers_);
        return;
    }
    vellumate::SelectDefaultPrinter(printers_, remembered, false, dialogs_);
}

QString SystemSteps::TemporaryFolder() { return TempFolder(); }

RasteriserStage& SystemSteps::Stage() {
    if (!stage_) {
        auto load = loadRasteriser_;
        stage_ = std::make_unique<RasteriserStage>(
            TempFolder(),
            [load] {
                if (!load) {
                    throw Failure(FailureCode::kFileNotFound,
                                  QStringLiteral("This program was built without its rasteriser"));
                }
                return load();
            },
            waiter_);
    }
    return *stage_;
}

void SystemSteps::InstallRasteriser() { Stage().InstallRasteriser(); }

void SystemSteps::ConfigurePdfWriter(const QString& pdfPath) {
    vellumate::ConfigurePdfWriter(pdfWriterSettingsFile_, pdfPath);
}

bool SystemSteps::PrintDocument(const QString& inputPath, Guard& guard) {
    return vellumate::PrintDocument(inputPath, window_, guard, *wordProcessors_);
}

bool SystemSteps::PrintCommandRunning() { return wordProcessors_->PrintCommandRunning(); }

void SystemSteps::FinishPrintCommand(std::chrono::milliseconds grace) {
    wordProcessors_->FinishPrintCommands(grace);
}

void SystemSteps::RasterisePdf(const QString& pdfPath, const QString& resultPath, Guard& guard) {
    Stage().RasterisePdf(pdfPath, resultPath, window_, guard);
}

void SystemSteps::RemoveRasteriser() { Stage().RemoveRasteriser(); }

void SystemSteps::Sleep(std::chrono::milliseconds duration) {
    // The window keeps painting and answering meanwhile; the busy pointer and the run's re-entry
    // test keep the user from starting anything that would disturb the run.
    PauseWithEvents(duration);
}

std::vector<SpoolerJob> SystemSteps::PdfWriterJobs(bool activeOnly) {
    return vellumate::PdfWriterJobs(printers_, activeOnly);
}

std::vector<SpoolerJob> SystemSteps::CancelPdfWriterJobs() {
    return vellumate::CancelPdfWriterJobs(printers_);
}

}  // namespace vellumate
