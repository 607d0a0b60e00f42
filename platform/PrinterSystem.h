#pragma once

#include <QString>
#include <vector>

namespace vellumate {

// One installed destination as the printing system lists it.
struct PrinterQueue {
    QString queue;           // the queue's name (CUPS printer-name)
    QString instance;        // an lpoptions instance of the queue, empty for the queue itself
    QString description;     // the queue's description (CUPS printer-info), may be empty
    bool isDefault = false;  // the effective default destination for this user

    // The printing system's own name for the destination: "queue" or "queue/instance".
    QString Destination() const {
        return instance.isEmpty() ? queue : queue + QLatin1Char('/') + instance;
    }
};

// Where a print job stands in the spooler.
enum class JobState { kPending, kHeld, kProcessing, kStopped, kCancelled, kAborted, kCompleted };

// One print job as the spooler lists it.
struct SpoolerJob {
    int id = 0;
    JobState state = JobState::kPending;
    // Not finished yet: pending, held, processing or stopped.
    bool Active() const {
        return state == JobState::kPending || state == JobState::kHeld ||
               state == JobState::kProcessing || state == JobState::kStopped;
    }
};

// The state's name as a report gives it ("pending", "aborted", ...).
QString JobStateName(JobState state);

// The installed printers and the user's default printer. The program uses CUPS
// (CupsPrinterSystem); tests put in a fake to run without cupsd or to force failures.
class PrinterSystem {
public:
    virtual ~PrinterSystem() = default;

    // Every installed destination, in the order the printing system gives them, with the
    // effective default marked. No printer at all is an empty list. Throws Failure (the printing
    // system's code and description) when the list cannot be read.
    virtual std::vector<PrinterQueue> ListPrinters() = 0;

    // The default the user chose for themselves (a Destination() text), or the empty text when
    // they have none and the server's default applies. Throws Failure when it cannot be read.
    virtual QString OwnDefaultDestination() = 0;

    // Makes the destination the user's own default; the empty text removes the user's own default
    // so that the server's default applies again. Touches nothing of other users or the server.
    // Throws Failure when it cannot be stored.
    virtual void SetOwnDefaultDestination(const QString& destination) = 0;

    // This user's jobs on the queue (a Destination() text), oldest first: only the unfinished
    // ones, or the finished ones too. Throws Failure when the spooler cannot be asked.
    virtual std::vector<SpoolerJob> UserJobs(const QString& queue, bool activeOnly) = 0;

    // Cancels one job of the queue. Throws Failure when the spooler refuses.
    virtual void CancelJob(const QString& queue, int id) = 0;
};

// The environment variables through which a process overrides the default printer it prints to
// (CUPS reads LPDEST first, then PRINTER).
bool IsPrinterOverrideVariable(const QString& nameOrEntry);

// Removes LPDEST and PRINTER from this process's environment, so that the default printer read
// here and the one every child process (the word processor) prints to is the one in lpoptions.
// Call before starting threads; the CUPS printer system does it when it is created.
void ClearPrinterOverrides();

}  // namespace vellumate
