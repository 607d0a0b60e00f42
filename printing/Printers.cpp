/*
 * Builds the program's printer list from the PrinterSystem's queues and uses it for the lookups:
 * the default printer, choosing a default by listed name, the PDF writer's queue and its jobs, and
 * the start-up check. Each lookup lists the printers again through ListPrinterNames, so the names
 * it compares are built the same way as the names shown. Depending on the function, failures from
 * the printing system become a box through UserDialogs, a false result, or an exception that
 * propagates.
 */
#include "printing/Printers.h"

#include <QHash>
#include <exception>
#include <memory>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "diag/UserDialogs.h"

namespace vellumate {

namespace {

const QString kCrLf = QStringLiteral("\r\n");

// Not installed: the code the original platform gave for an unknown printer name.
constexpr long kInvalidPrinterName = 1801;

void ShowOk(UserDialogs& dialogs, const QString& text) {
    dialogs.ShowMessage(text, ApplicationTitle(), MessageButtons::Ok, MessageIcon::None);
}

}  // namespace

std::vector<ListedPrinter> ListPrinterNames(const std::vector<PrinterQueue>& printers) {
    std::vector<ListedPrinter> listed;
    listed.reserve(printers.size());
    for (const PrinterQueue& printer : printers) {
        QString name = printer.Destination();
        if (!printer.description.isEmpty()) {
            // For example, description "Office" with instance "draft" is named "Office/draft"; a
            // printer without a description keeps its destination.
            name = printer.instance.isEmpty()
                       ? printer.description
                       : printer.description + QLatin1Char('/') + printer.instance;
        }
        listed.push_back({name, printer.Destination(), printer.isDefault});
    }
    // A name shared by two printers falls back to the destination names, which CUPS keeps
    // unique; repeat, since a fallback may in turn meet another printer's description.
    for (bool changed = true; changed;) {
        changed = false;
        QHash<QString, int> uses;
        for (const ListedPrinter& printer : listed) ++uses[printer.name];
        for (ListedPrinter& printer : listed) {
            // A name that already equals its destination is never changed, and each change fixes a
            // name for good, so the passes are bounded. For example, queues a and b both described
            // "Office" become "a" and "b".
            if (uses.value(printer.name) > 1 && printer.name != printer.destination) {
                printer.name = printer.destination;
                changed = true;
            }
        }
    }
    return listed;
}

QStringList InstalledPrinterNames(PrinterSystem& system) {
    QStringList names;
    for (const ListedPrinter& printer : ListPrinterNames(system.ListPrinters())) {
        names << printer.name;
    }
    return names;
}

namespace {
// The CUPS queue behind the PDF writer's listed name; empty when it is not installed.
QString PdfWriterQueue(PrinterSystem& system) {
    // Only the listed name is matched, and it may have fallen back to the queue name. The part
    // before '/' drops an lpoptions instance, so "PDF/letters" gives "PDF".
    for (const ListedPrinter& printer : ListPrinterNames(system.ListPrinters())) {
        // Jobs belong to the queue, not to an lpoptions instance of it.
        if (printer.name == kPdfWriterPrinterName)
            return printer.destination.section(QLatin1Char('/'), 0, 0);
    }
    return {};
}
}  // namespace

std::vector<SpoolerJob> PdfWriterJobs(PrinterSystem& system, bool activeOnly) {
    const QString queue = PdfWriterQueue(system);
    // An empty queue means the PDF writer is not listed, and the spooler is then not asked.
    if (queue.isEmpty()) return {};
    return system.UserJobs(queue, activeOnly);
}

std::vector<SpoolerJob> CancelPdfWriterJobs(PrinterSystem& system) {
    const QString queue = PdfWriterQueue(system);
    if (queue.isEmpty()) return {};
    std::vector<SpoolerJob> cancelled;
    // Only unfinished jobs are listed. A Failure from one cancellation skips that job and goes on;
    // any other exception leaves the loop.
    for (const SpoolerJob& job : system.UserJobs(queue, true)) {
        try {
            system.CancelJob(queue, job.id);
            cancelled.push_back(job);
        } catch (const Failure&) {
            // Ended between listing and cancelling: nothing left to stop.
        }
    }
    return cancelled;
}

QString DefaultPrinterFailureText(long code, const QString& description) {
    // Four lines joined by CR LF: the code, the description, where it occurred and whom to
    // contact.
    return QStringLiteral("Error No: ") + QString::number(code) + kCrLf + description + kCrLf +
           QStringLiteral("Has occured in ") + QStringLiteral("modPrinters.GetDefaultPrinter") +
           kCrLf + QStringLiteral("Please contact Technical Support");
}

QString PdfWriterMissingText() {
    const QString& name = kPdfWriterPrinterName;
    return name + QStringLiteral(" is not installed. Please follow these instructions:") + kCrLf +
           kCrLf +
           QStringLiteral("1) Go to Control Panel -> Printers and Faxes to add a local printer.") +
           kCrLf + QStringLiteral("2) Choose ''CPW2: (") + name +
           QStringLiteral(")'' on Select a Printer Port dialog box, click Next.") + kCrLf +
           QStringLiteral(
               "3) Choose a Postscript printer (e.g. HP Color LaserJet PS), click Next.") +
           kCrLf + QStringLiteral("4) Enter ") + name +
           QStringLiteral(" as Printer name, click Next -> Finish.");
}

QString GetDefaultPrinter(PrinterSystem& system, UserDialogs& dialogs) {
    QString result;
    try {
        // The first printer marked default wins; when none is marked, the empty text is returned
        // without a box.
        for (const ListedPrinter& printer : ListPrinterNames(system.ListPrinters())) {
            if (printer.isDefault) {
                result = printer.name;
                break;
            }
        }
    } catch (...) {
        // Any exception, not only a Failure, is turned into a Failure, so the box always has a
        // code and a description.
        const Failure failure = ToFailure(std::current_exception());
        ShowOk(dialogs, DefaultPrinterFailureText(failure.code(), failure.description()));
    }
    return result;
}

bool SelectDefaultPrinter(PrinterSystem& system, const QString& printerName, bool showFailure,
                          UserDialogs& dialogs) {
    bool done = false;
    try {
        QString destination;
        for (const ListedPrinter& printer : ListPrinterNames(system.ListPrinters())) {
            // The search is by listed name, not by destination, so the caller passes a name as
            // ListPrinterNames shows it.
            if (printer.name == printerName) {
                destination = printer.destination;
                break;
            }
        }
        if (destination.isEmpty()) {
            // Thrown only to reach the shared failure path; the catch below discards its code and
            // text.
            throw Failure(kInvalidPrinterName, QStringLiteral("The printer name is invalid."));
        }
        system.SetOwnDefaultDestination(destination);
        done = true;
    } catch (...) {
        done = false;
    }
    if (!done && showFailure) ShowOk(dialogs, kCannotSetPrinterText);
    return done;
}

bool HasOwnDefaultPrinter(PrinterSystem& system) {
    try {
        return !system.OwnDefaultDestination().isEmpty();
    } catch (...) {
        return true;
    }
}

bool ClearOwnDefaultPrinter(PrinterSystem& system) {
    try {
        // The empty destination is how the user's own default is dropped, so the server's default
        // applies again.
        system.SetOwnDefaultDestination(QString());
        return true;
    } catch (...) {
        return false;
    }
}

void CheckPdfWriterInstalled(PrinterSystem& system, UserDialogs& dialogs) {
    // The match is exact, letter case included, against listed names. A PDF writer listed by its
    // queue name, because another printer shares its description, counts as missing unless that
    // queue has the same name.
    if (!InstalledPrinterNames(system).contains(kPdfWriterPrinterName, Qt::CaseSensitive)) {
        ShowOk(dialogs, PdfWriterMissingText());
    }
}

}  // namespace vellumate
