#pragma once

#include <QString>

#include "app/Application.h"
#include "printing/Printers.h"
#include "support/FakeDialogs.h"
#include "support/FakePrinterSystem.h"

namespace vellumate::testing {

// Printers as on a machine set up for the program: the PDF writer queue and one ordinary printer,
// the ordinary one the server's default.
inline void InstallPrinters(FakePrinterSystem& printers) {
    printers.printers = {
        {QStringLiteral("Office"), QString(), QStringLiteral("Office"), false},
        {QStringLiteral("tallowmere-pdf"), QString(), kPdfWriterPrinterName, false}};
    printers.serverDefault = QStringLiteral("Office");
}

// The window program's parts for a test: settings kept in settingsFolder, scripted dialogs,
// printers held in memory (nothing reaches CUPS), the home-page draw that never opens it, and a
// close that leaves the test running. The program folder is the build's unless one is given.
inline ApplicationParts TestParts(const QString& settingsFolder, FakeDialogs& dialogs,
                                  FakePrinterSystem& printers,
                                  const QString& programFolder = QString()) {
    if (printers.printers.empty()) InstallPrinters(printers);
    ApplicationParts parts;
    parts.settings = SettingsStore(settingsFolder);
    parts.dialogs = &dialogs;
    parts.printers = &printers;
    parts.programFolder = programFolder;
    parts.draw = [] { return 1; };
    parts.endProgram = [] {};
    return parts;
}

}  // namespace vellumate::testing
