#include "convert/ConversionRun.h"

#include <QElapsedTimer>

#include "app/AppInfo.h"
#include "app/MainWindowView.h"
#include "app/UserDialogs.h"
#include "convert/FileUtil.h"
#include "diag/Guard.h"
#include "filelist/FolderWalk.h"
#include "printing/Printers.h"

namespace vellumate {

namespace {

void ShowRunMessage(UserDialogs& dialogs, const QString& text) {
    dialogs.ShowMessage(text, ApplicationTitle(), MessageButtons::Ok, MessageIcon::None);
}

}  // namespace

bool WaitForFile(const QString& path, std::chrono::milliseconds bound, Guard& guard, int testStep,
                 int eventsStep) {
    QElapsedTimer waited;  // monotonic
    waited.start();
    for (;;) {
        if (guard.Test(testStep, [&] { return IsExistingFile(path); })) return true;
        if (std::chrono::milliseconds(waited.elapsed()) >= bound) return false;
        guard.Step(eventsStep, [&] { ProcessPendingEvents(); });
    }
}

QString ResultPathFor(const QString& inputPath, bool option1, bool option2,
                      const QString& outputFolder) {
    const QString base = StripExtension(FileNameOf(inputPath));
    const QString tiff = base + QStringLiteral(".tiff");
    // With neither choice selected (only possible through edited settings) the typed folder is
    // used, joined with a separator like the first choice.
    if (option1 || !option2) return NormalizePath(outputFolder + kSeparator + tiff);
    return NormalizePath(FolderOf(inputPath) + kSeparator + tiff);
}

QString PdfFileNameFor(const QString& inputPath) {
    const QString name = inputPath.mid(inputPath.lastIndexOf(kSeparator) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name without a dot keeps all its characters.
    if (dot < 0) return name + QStringLiteral(".pdf");
    return name.left(dot) + QStringLiteral(".pdf");
}

ConversionRun::ConversionRun(MainWindowView& window, UserDialogs& dialogs, ConversionSteps& steps,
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
                ConvertEntry(position, guard);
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
    guard.Step(132, [&] {
        result = ResultPathFor(input, true, false, window_.OutputFolderText());
    });
    if (guard.Test(134, [&] { return window_.Option1Selected(); })) {
        guard.Step(136, [&] {
            result = ResultPathFor(input, true, false, window_.OutputFolderText());
        });
    } else if (guard.Test(138, [&] { return window_.Option2Selected(); })) {
        guard.Step(140, [&] {
            result = ResultPathFor(input, false, true, window_.OutputFolderText());
        });
    }

    QString pdf;
    guard.Step(156, [&] { pdf = PdfFileNameFor(input); });
    guard.Step(158, [&] { pdf = steps_.TemporaryFolder() + kSeparator + pdf; });

    guard.Step(160, [&] { steps_.ConfigurePdfWriter(pdf); });
    steps_.PrintDocument(input, guard);

    if (!WaitForPdf(pdf, input, guard)) return;
    guard.Step(206, [&] { ProcessPendingEvents(); });
    guard.Step(208, [&] { steps_.Sleep(timings_.pdfSettle); });
    guard.Step(210, [&] { ProcessPendingEvents(); });

    if (guard.Test(212, [&] { return IsExistingFile(pdf); })) {
        steps_.RasterisePdf(pdf, result, guard);
    }
}

bool ConversionRun::WaitForPdf(const QString& pdfPath, const QString& inputPath, Guard& guard) {
    if (WaitForFile(pdfPath, timings_.pdfWait, guard, 202, 204)) return true;
    guard.Report(Failure(
        FailureCode::kTimedOut,
        QStringLiteral("\"%1\" was not printed to a PDF within %2 seconds; it was skipped.")
            .arg(inputPath)
            .arg(std::chrono::duration_cast<std::chrono::seconds>(timings_.pdfWait).count())));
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
}

}  // namespace vellumate
