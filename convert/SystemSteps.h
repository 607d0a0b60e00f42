#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

#include "convert/ConversionRun.h"
#include "convert/RasteriserStage.h"
#include "printing/RunAndWait.h"
#include "printing/WordProcessor.h"

namespace vellumate {

class RunView;
class UserDialogs;

// The real pieces of a run: CUPS for the default printer, our PDF writer queue, LibreOffice for
// printing and our own rasteriser.
class SystemSteps : public ConversionSteps {
public:
    // pdfWriterSettingsFile is where the PDF writer reads the path of its next PDF;
    // loadRasteriser gives the rasteriser program's bytes (it is embedded in the program);
    // wordProcessors the office to print with (the program's own plug-in and office by default).
    SystemSteps(RunView& window, UserDialogs& dialogs, PrinterSystem& printers,
                QString pdfWriterSettingsFile, std::function<QByteArray()> loadRasteriser,
                std::unique_ptr<WordProcessorSystem> wordProcessors = nullptr);
    ~SystemSteps() override;

    QString GetDefaultPrinter() override;
    bool SelectDefaultPrinter(const QString& printerName) override;
    void RestoreDefaultPrinter(const QString& remembered) override;
    QString TemporaryFolder() override;
    void InstallRasteriser() override;
    void ConfigurePdfWriter(const QString& pdfPath) override;
    bool PrintDocument(const QString& inputPath, Guard& guard) override;
    bool PrintCommandRunning() override;
    void FinishPrintCommand(std::chrono::milliseconds grace) override;
    void RasterisePdf(const QString& pdfPath, const QString& resultPath, Guard& guard) override;
    void RemoveRasteriser() override;
    void Sleep(std::chrono::milliseconds duration) override;
    std::vector<SpoolerJob> PdfWriterJobs(bool activeOnly) override;
    std::vector<SpoolerJob> CancelPdfWriterJobs() override;

private:
    RasteriserStage& Stage();

    RunView& window_;
    UserDialogs& dialogs_;
    PrinterSystem& printers_;
    QString pdfWriterSettingsFile_;
    std::function<QByteArray()> loadRasteriser_;
    SystemProcessWaiter waiter_;
    std::unique_ptr<RasteriserStage> stage_;
    std::unique_ptr<WordProcessorSystem> wordProcessors_;
    bool hadOwnDefault_ = true;
};

}  // namespace vellumate
