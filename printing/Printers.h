#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "platform/PrinterSystem.h"
#include "printing/PdfWriterSettings.h"

namespace vellumate {

class UserDialogs;

// The PDF writer printer's name, as it is listed and as it is compared.
inline const QString kPdfWriterPrinterName = QString::fromLatin1(pdfwriter::kPrinterName);

// A printer as the program lists it: the name shown and compared, and the destination it stands
// for. The name is the printer's description when it has one that no other printer's name
// shares, otherwise the queue name ("queue/instance" for an lpoptions instance); so every name is
// unique and selecting a listed name reaches exactly that destination.
struct ListedPrinter {
    QString name;
    QString destination;
    bool isDefault = false;
};
std::vector<ListedPrinter> ListPrinterNames(const std::vector<PrinterQueue>& printers);

// The listed names of the installed printers, in the printing system's order. Throws Failure.
QStringList InstalledPrinterNames(PrinterSystem& system);

// The listed name of this user's effective default printer; the empty text when there is none.
// When the printers cannot be read it shows the "Error No: " box once and returns the empty text.
QString GetDefaultPrinter(PrinterSystem& system, UserDialogs& dialogs);

// Makes the printer with this listed name the user's own default (the "Default" line of their
// lpoptions); other users and the server's default are left alone. Returns false when the name
// is not an installed printer (the empty name never is) or the default cannot be stored, and
// then, only with showFailure, shows the "Cannot set printer." box.
bool SelectDefaultPrinter(PrinterSystem& system, const QString& printerName, bool showFailure,
                          UserDialogs& dialogs);

// Whether the user has a default printer of their own (rather than the server's). Answers true
// when it cannot tell, so that a caller then restores by name. No box, never throws.
//
// A run that switches to the PDF writer and back asks this before the switch and restores with
//     hadOwn ? SelectDefaultPrinter(system, saved, false, dialogs) :
//     ClearOwnDefaultPrinter(system);
// so that a user who had no default of their own has none afterwards.
bool HasOwnDefaultPrinter(PrinterSystem& system);

// Removes the user's own default printer, so the server's default applies again. Returns false
// when that cannot be stored. No box, never throws.
bool ClearOwnDefaultPrinter(PrinterSystem& system);

// This user's jobs on the PDF writer's queue, oldest first: the unfinished ones only, or all.
// None when the PDF writer is not installed. Throws Failure when the spooler cannot be asked.
std::vector<SpoolerJob> PdfWriterJobs(PrinterSystem& system, bool activeOnly);
// Cancels this user's unfinished jobs on the PDF writer's queue and gives back those it
// cancelled. A job that cannot be cancelled (it ended meanwhile) is left out. Throws Failure
// when the jobs cannot be listed.
std::vector<SpoolerJob> CancelPdfWriterJobs(PrinterSystem& system);

// At start-up: when no installed printer's listed name equals "Tallowmere PDF Writer" exactly,
// shows the installation instructions box. A failure to list the printers propagates.
void CheckPdfWriterInstalled(PrinterSystem& system, UserDialogs& dialogs);

// The texts of the two boxes.
QString DefaultPrinterFailureText(long code, const QString& description);
QString PdfWriterMissingText();
inline const QString kCannotSetPrinterText = QStringLiteral("Cannot set printer.");

}  // namespace vellumate
