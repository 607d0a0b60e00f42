// A batch of 20 documents through the whole program, against the sum of what its outside pieces
// take for the same documents: LibreOffice's print step (until the PDF is in place), the fixed
// pause once a PDF exists, and the rasteriser. What is left is the program's own overhead.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_conversion [documents]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "app/Application.h"
#include "convert/ConversionRun.h"
#include "diag/Guard.h"
#include "platform/CupsPrinterSystem.h"
#include "platform/Process.h"
#include "printing/PdfWriter.h"
#include "printing/Printers.h"
#include "printing/WordProcessor.h"
#include "tools/nconvert/RasteriserResource.h"

using namespace vellumate;

namespace {

// The machine's own printers.
vellumate::CupsPrinterSystem& Cups() {
    // One printer system serves the whole run: the printer setup, the restore afterwards and the
    // default-printer checks.
    static vellumate::CupsPrinterSystem cups;
    return cups;
}

// Answers every message with Ok and keeps its text, so no box blocks the run and every message can
// be printed at the end.
class QuietDialogs : public UserDialogs {
public:
    MessageAnswer ShowMessage(const QString& text, const QString&, MessageButtons,
                              MessageIcon) override {
        texts << text;
        return MessageAnswer::Ok;
    }
    QString AskText(const QString&, const QString&, const QString&) override { return {}; }
    QString OpenFiles(const QString&, const QString&) override { return {}; }
    QString PickFolder(const QString&, const QString&) override { return {}; }
    QStringList texts;
};

// Builds an RTF document of the given number of pages, each with a bold heading and 30 numbered
// lines. Page breaks go only between pages, so 3 pages get 2 \page marks.
QByteArray Rtf(int pages, int number) {
    QByteArray rtf = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\n";
    for (int page = 1; page <= pages; ++page) {
        rtf += "{\\b\\fs32 Document " + QByteArray::number(number) + ", page " +
               QByteArray::number(page) + "}\\par\n";
        for (int line = 0; line < 30; ++line) {
            rtf += "The quick brown fox jumps over the lazy dog, line " + QByteArray::number(line) +
                   ".\\par\n";
        }
        if (page < pages) rtf += "\\page\n";
    }
    return rtf + "}\n";
}

// Polls for the file while processing events, so queued events keep running during the wait.
// Returns false once timeoutMs passes without the file appearing.
bool WaitForFile(const QString& path, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!QFileInfo(path).isFile()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Defaults to 20 documents, the batch the header describes.
    const int count = argc > 1 ? atoi(argv[1]) : 20;
    QTemporaryDir work;
    const QString docs = work.path() + "/docs", out = work.path() + "/out",
                  temp = work.path() + "/temp", settings = work.path() + "/settings";
    for (const QString& d : {docs, out, temp}) QDir().mkpath(d);
    qputenv("TEMP", temp.toLocal8Bit());
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        // Names are zero-padded to two digits, giving doc00.rtf, doc07.rtf and so on.
        const QString path = docs + QString("/doc%1.rtf").arg(i, 2, 10, QChar('0'));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        // Page counts cycle from 1 to 5: document 7 gets 1 + 7 % 5 = 3 pages.
        file.write(Rtf(1 + i % 5, i));
        paths << path;
    }

    QuietDialogs dialogs;
    ApplicationParts parts;
    parts.settings = SettingsStore(settings);
    parts.loadRasteriser = LoadRasteriserResource;
    parts.dialogs = &dialogs;
    parts.draw = [] { return 1; };
    parts.endProgram = [] {};
    Application app(std::move(parts));
    app.Load();

    // The pieces on their own.
    const QString remembered = GetDefaultPrinter(Cups(), dialogs);
    const bool hadOwn = HasOwnDefaultPrinter(Cups());
    if (!SelectDefaultPrinter(Cups(), kPdfWriterPrinterName, false, dialogs)) {
        std::fprintf(stderr, "the PDF writer printer is not installed\n");
        return 1;
    }
    // The rasteriser is written out from the resource as an owner-executable file, so it can be
    // timed as a separate process.
    const QString nconvert = temp + "/nconvert-bench";
    {
        QFile file(nconvert);
        file.open(QIODevice::WriteOnly);
        file.write(LoadRasteriserResource());
        file.setPermissions(QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    }
    double printSeconds = 0, rasterSeconds = 0;
    OfficeWordProcessorSystem wordProcessors;
    for (const QString& path : paths) {
        const QString pdf = temp + "/" + QFileInfo(path).completeBaseName() + ".pdf";
        const QString tiff = out + "/" + QFileInfo(path).completeBaseName() + ".tiff";
        // The PDF writer is pointed at this document's PDF path before printing, so the wait below
        // watches the right file.
        ConfigurePdfWriter(PdfWriterSettingsFile(), pdf);
        QElapsedTimer timer;
        timer.start();
        Guard guard(dialogs, Location::kConvert);
        PrintDocument(path, app.window(), guard, wordProcessors);
        if (!WaitForFile(pdf, 120000)) {
            std::fprintf(stderr, "no PDF for %s\n", qPrintable(path));
            return 1;
        }
        // Print time runs from the print call until the PDF exists, with up to 120 seconds
        // allowed.
        printSeconds += timer.nsecsElapsed() / 1e9;
        timer.restart();
        platform::Process process = platform::Process::Start(
            {nconvert, "-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", tiff, pdf});
        process.Wait();
        rasterSeconds += timer.nsecsElapsed() / 1e9;
        // Both outputs are removed, so that the later count of TIFFs in out covers only what the
        // whole run makes.
        QFile::remove(pdf);
        QFile::remove(tiff);
    }
    QFile::remove(nconvert);
    // Puts back the remembered default, or clears the own default when none was set before.
    if (hadOwn) {
        SelectDefaultPrinter(Cups(), remembered, false, dialogs);
    } else {
        ClearOwnDefaultPrinter(Cups());
    }
    // The fixed pause is taken as five seconds per document rather than measured.
    const double pause = count * 5.0;
    const double pieces = printSeconds + pause + rasterSeconds;

    // The whole program, clicking its buttons.
    app.window().text1->setText(out + "/");
    for (const QString& path : paths) app.window().Files().Append(path);
    QElapsedTimer total;
    total.start();
    // The whole run is timed from the click until click() returns.
    app.window().pushButton2->click();
    const double whole = total.nsecsElapsed() / 1e9;
    const int made = QDir(out).entryList({"*.tiff"}, QDir::Files).size();

    std::printf("documents            %d (1 to 5 pages), %d TIFFs made, messages: %s\n", count,
                made, qPrintable(dialogs.texts.join(" | ")));
    std::printf("print step           %.2f s (%.2f s per document)\n", printSeconds,
                printSeconds / count);
    std::printf("pause once PDF       %.2f s\n", pause);
    std::printf("rasteriser           %.2f s (%.2f s per document)\n", rasterSeconds,
                rasterSeconds / count);
    std::printf("sum of the pieces    %.2f s\n", pieces);
    std::printf("whole run            %.2f s\n", whole);
    std::printf("own overhead         %.3f s per document (target < 0.5)\n",
                (whole - pieces) / count);
    // Fails unless every document produced a TIFF.
    return made == count ? 0 : 1;
}
