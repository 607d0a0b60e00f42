/*
 * Keeps one process-wide table of running office groups, keyed by ids that only grow and guarded
 * by one mutex. An owner adds its office with RememberOffice and drops it with ForgetOffice once
 * it has cleaned up itself. EndOfficeProcesses empties the table in one locked step and then kills
 * and cleans up outside the lock, so each entry is cleaned up by exactly one side.
 */
#include "platform/OfficeRegistry.h"

#include <QHash>
#include <QList>
#include <atomic>
#include <mutex>

#include "platform/OfficeFiles.h"
#include "platform/Process.h"

namespace vellumate {

namespace {

std::mutex& OfficesMutex() {
    static std::mutex mutex;
    return mutex;
}

QHash<quint64, RunningOffice>& Offices() {
    static auto* offices = new QHash<quint64, RunningOffice>;  // never destroyed: reapers use it
    return *offices;
}

}  // namespace

quint64 RememberOffice(const RunningOffice& office) {
    // Pre-incremented, so the first id is 1; atomic, so threads that call at once get distinct ids
    // before they take the lock.
    static std::atomic<quint64> next{0};
    const quint64 id = ++next;
    std::lock_guard lock(OfficesMutex());
    Offices().insert(id, office);
    return id;
}

// False when the office was already taken over by EndOfficeProcesses.
bool ForgetOffice(quint64 id) {
    std::lock_guard lock(OfficesMutex());
    return Offices().remove(id) > 0;
}

void EndOfficeProcesses() {
    QList<RunningOffice> offices;
    {
        std::lock_guard lock(OfficesMutex());
        // Copying and clearing under one lock hands every entry to this call, so a later
        // ForgetOffice returns false for it. The killing happens after the lock is released
        // because each group may take up to kOfficeGroupEndMs.
        offices = Offices().values();
        Offices().clear();
    }
    for (const RunningOffice& office : offices) {
        platform::KillProcessGroup(office.group, kOfficeGroupEndMs);
        RemoveEndedOfficeFiles(office.profileFolder, office.pipeName, office.keepProfile);
    }
}

}  // namespace vellumate
