// A small program the printer tests run as an ordinary user: it calls the program's printer
// functions against the real CUPS and prints what happened, one "key=value" line per step.
//
//   printer_probe configure PDFPATH     ConfigurePdfWriter(PDFPATH)
//   printer_probe switch-and-back       remember, switch to the PDF writer, restore
//   printer_probe default               GetDefaultPrinter

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "diag/UserDialogs.h"
#include "platform/CupsPrinterSystem.h"
#include "printing/PdfWriter.h"
#include "printing/Printers.h"

using namespace vellumate;

namespace {

// The machine's own printers.
vellumate::CupsPrinterSystem& Cups() {
    static vellumate::CupsPrinterSystem cups;
    return cups;
}

class PrintedDialogs : public UserDialogs {
public:
    MessageAnswer ShowMessage(const QString& text, const QString&, MessageButtons,
                              MessageIcon) override {
        std::printf("box=%s\n", text.toUtf8().toPercentEncoding(" ").constData());
        return MessageAnswer::Ok;
    }
    QString AskText(const QString&, const QString&, const QString&) override { return {}; }
    QString OpenFiles(const QString&, const QString&) override { return {}; }
    QString PickFolder(const QString&, const QString&) override { return {}; }
};

void Print(const char* key, const QString& value) {
    std::printf("%s=%s\n", key, value.toUtf8().constData());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    PrintedDialogs dialogs;
    if (args.size() == 3 && args[1] == "configure") {
        ConfigurePdfWriter(PdfWriterSettingsFile(), args[2]);
        return 0;
    }
    if (args.size() == 2 && args[1] == "default") {
        Print("default", GetDefaultPrinter(Cups(), dialogs));
        return 0;
    }
    if (args.size() == 2 && args[1] == "switch-and-back") {
        const QString saved = GetDefaultPrinter(Cups(), dialogs);
        const bool hadOwn = HasOwnDefaultPrinter(Cups());
        Print("saved", saved);
        Print("hadOwn", hadOwn ? "yes" : "no");
        const bool switched = SelectDefaultPrinter(Cups(), kPdfWriterPrinterName, false, dialogs);
        Print("switched", switched ? "yes" : "no");
        Print("during", GetDefaultPrinter(Cups(), dialogs));
        const bool restored = hadOwn ? SelectDefaultPrinter(Cups(), saved, false, dialogs)
                                     : ClearOwnDefaultPrinter(Cups());
        Print("restored", restored ? "yes" : "no");
        Print("after", GetDefaultPrinter(Cups(), dialogs));
        return switched && restored ? 0 : 1;
    }
    std::fputs("usage: printer_probe configure PDFPATH | default | switch-and-back\n", stderr);
    return 2;
}
