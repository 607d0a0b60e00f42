/*
 * Gives the printer logic a CUPS-backed view of the current user's jobs and printers, a way to
 * cancel jobs, and the user's own default printer kept in ~/.cups/lpoptions. A failed libcups call
 * becomes a Failure that carries cupsLastError's status and text. Constructing a CupsPrinterSystem
 * removes LPDEST and PRINTER from the process environment, since libcups would take either as the
 * default destination. The lpoptions text is parsed and rewritten by LpoptionsDefault and
 * LpoptionsWithDefault; this code only reads the file, removes it or replaces it whole.
 */
#include "platform/CupsPrinterSystem.h"

#include <cups/cups.h>
#include <sys/stat.h>

#include <QFile>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Lpoptions.h"

namespace vellumate {

namespace {

// A null text from libcups becomes a null QString instead of being dereferenced.
QString FromCups(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

// cupsLastError describes the latest libcups call of the thread, so this must be built right after
// the failing call.
Failure CupsFailure() {
    return Failure(static_cast<long>(cupsLastError()), FromCups(cupsLastErrorString()));
}

// A missing file reads as empty, meaning no default of the user's own, while an existing file that
// cannot be opened throws.
QByteArray ReadLpoptions(const QString& path) {
    QFile file(path);
    if (!file.exists()) return {};
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(FailureCode::kPermissionDenied,
                      QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

}  // namespace

// Takes a bare name or a "NAME=value" entry: "PRINTER=lp1" gives "PRINTER" and true, while
// "PRINTERS" gives false.
bool IsPrinterOverrideVariable(const QString& nameOrEntry) {
    const QString name = nameOrEntry.section(QLatin1Char('='), 0, 0);
    return name == QLatin1String("LPDEST") || name == QLatin1String("PRINTER");
}

void ClearPrinterOverrides() {
    unsetenv("LPDEST");
    unsetenv("PRINTER");
}

QString JobStateName(JobState state) {
    switch (state) {
        case JobState::kPending:
            return QStringLiteral("pending");
        case JobState::kHeld:
            return QStringLiteral("held");
        case JobState::kProcessing:
            return QStringLiteral("processing");
        case JobState::kStopped:
            return QStringLiteral("stopped");
        case JobState::kCancelled:
            return QStringLiteral("cancelled");
        case JobState::kAborted:
            return QStringLiteral("aborted");
        case JobState::kCompleted:
            return QStringLiteral("completed");
    }
    // Reached only for a value outside the enumerators.
    return QStringLiteral("unknown");
}

CupsPrinterSystem::CupsPrinterSystem() { ClearPrinterOverrides(); }

namespace {

// Completed, and any state not named above, map to kCompleted.
JobState FromIppState(ipp_jstate_t state) {
    switch (state) {
        case IPP_JSTATE_PENDING:
            return JobState::kPending;
        case IPP_JSTATE_HELD:
            return JobState::kHeld;
        case IPP_JSTATE_PROCESSING:
            return JobState::kProcessing;
        case IPP_JSTATE_STOPPED:
            return JobState::kStopped;
        case IPP_JSTATE_CANCELED:
            return JobState::kCancelled;
        case IPP_JSTATE_ABORTED:
            return JobState::kAborted;
        case IPP_JSTATE_COMPLETED:
            break;
    }
    return JobState::kCompleted;
}

}  // namespace

std::vector<SpoolerJob> CupsPrinterSystem::UserJobs(const QString& queue, bool activeOnly) {
    cups_job_t* jobs = nullptr;
    // myjobs = 1: only the jobs of the user libcups authenticates as (cupsUser()).
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.toUtf8().constData(), 1,
                                   activeOnly ? CUPS_WHICHJOBS_ACTIVE : CUPS_WHICHJOBS_ALL);
    // The job array is freed on the failure path too, before the error is raised.
    if (count < 0) {
        cupsFreeJobs(0, jobs);
        throw CupsFailure();
    }
    std::vector<SpoolerJob> result;
    result.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) result.push_back({jobs[i].id, FromIppState(jobs[i].state)});
    cupsFreeJobs(count, jobs);
    // Jobs come back in ascending id order, whatever order cupsd sent them in.
    std::sort(result.begin(), result.end(),
              [](const SpoolerJob& a, const SpoolerJob& b) { return a.id < b.id; });
    return result;
}

void CupsPrinterSystem::CancelJob(const QString& queue, int id) {
    if (cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.toUtf8().constData(), id, 0) != IPP_STATUS_OK) {
        throw CupsFailure();
    }
}

std::vector<PrinterQueue> CupsPrinterSystem::ListPrinters() {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // A count of 0 can mean no printers or a failed request, so the status decides. Statuses above
    // IPP_STATUS_OK_EVENTS_COMPLETE are errors, and of those only "not found" still gives an empty
    // list.
    if (count <= 0) {
        cupsFreeDests(count, dests);
        // cupsd answers "not found" when it has no printer at all: that is an empty list.
        const ipp_status_t status = cupsLastError();
        if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
            throw CupsFailure();
        }
        return {};
    }
    std::vector<PrinterQueue> printers;
    printers.reserve(static_cast<size_t>(count));
    // Each instance of a queue is its own destination, so one queue can appear several times with
    // different instance names.
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        PrinterQueue printer;
        printer.queue = FromCups(dest.name);
        printer.instance = FromCups(dest.instance);
        printer.description =
            FromCups(cupsGetOption("printer-info", dest.num_options, dest.options));
        printer.isDefault = dest.is_default != 0;
        printers.push_back(printer);
    }
    cupsFreeDests(count, dests);
    return printers;
}

// Gives the empty path when HOME is unset or empty; callers take that as no file at all.
QString CupsPrinterSystem::UserLpoptionsFile() {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return JoinPath(QString::fromLocal8Bit(home), QStringLiteral(".cups/lpoptions"));
}

QString CupsPrinterSystem::OwnDefaultDestination() {
    const QString path = UserLpoptionsFile();
    if (path.isEmpty()) return {};
    return QString::fromUtf8(LpoptionsDefault(ReadLpoptions(path)));
}

// An empty destination removes the user's own default; with no HOME, that request simply does
// nothing.
void CupsPrinterSystem::SetOwnDefaultDestination(const QString& destination) {
    const QString path = UserLpoptionsFile();
    if (path.isEmpty()) {
        if (destination.isEmpty()) return;
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("HOME is not set, so CUPS keeps no default printer of the "
                                     "user's own"));
    }
    const QByteArray before = ReadLpoptions(path);
    const QByteArray after = LpoptionsWithDefault(before, destination.toUtf8());
    // Nothing is written when the text is unchanged and the file already exists.
    if (after == before && QFile::exists(path)) return;

    // Text holding only whitespace counts as empty. A file that did not exist is then not created.
    if (after.trimmed().isEmpty()) {
        // Nothing left but the default we added: leave no file, as before it was added.
        if (QFile::exists(path) && !QFile::remove(path)) {
            throw Failure(FailureCode::kPermissionDenied,
                          QStringLiteral("Cannot remove %1").arg(path));
        }
        return;
    }
    // The folder is the path up to its last "/", that is ~/.cups; it is created with mode 0700,
    // and one that already exists is accepted.
    const QByteArray folder = QFile::encodeName(path.left(path.lastIndexOf(QLatin1Char('/'))));
    if (mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("Cannot create %1: %2")
                          .arg(QFile::decodeName(folder), ErrnoText(errno)));
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(after) != after.size() || !file.commit()) {
        throw Failure(FailureCode::kPermissionDenied,
                      QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
}

}  // namespace vellumate
