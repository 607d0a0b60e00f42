#pragma once

#include "platform/PrinterSystem.h"

namespace vellumate {

// The printers as libcups gives them to this user: cupsGetDests2 lists them and marks the
// effective default (the user's lpoptions "Default" line, else the server's default).
//
// The user's own default is kept where libcups reads it, the "Default" line of
// $HOME/.cups/lpoptions, and only that line is changed (see Lpoptions.h). cupsSetDests2 is not
// used for this: run as root it writes the system-wide /etc/cups/lpoptions, which would change the
// default of every user, and it rewrites the user's whole file from the merged list.
class CupsPrinterSystem : public PrinterSystem {
public:
    // Clears LPDEST and PRINTER from the process environment (see ClearPrinterOverrides).
    CupsPrinterSystem();

    std::vector<PrinterQueue> ListPrinters() override;
    QString OwnDefaultDestination() override;
    void SetOwnDefaultDestination(const QString& destination) override;
    std::vector<SpoolerJob> UserJobs(const QString& queue, bool activeOnly) override;
    void CancelJob(const QString& queue, int id) override;

    // The per-user options file libcups reads: $HOME/.cups/lpoptions (libcups takes HOME from
    // the environment, so the same is done here); empty when HOME is not set.
    static QString UserLpoptionsFile();
};

}  // namespace vellumate
