/*
 * Keeps printers, jobs and default destinations in public fields that a test fills in. Each
 * override first throws its optional Failure when one is set, and otherwise reads or changes those
 * fields. The calls are recorded in listCalls, setCalls and jobQueues.
 */
#pragma once

#include <functional>
#include <optional>

#include "diag/Failure.h"
#include "platform/PrinterSystem.h"

namespace vellumate::testing {

// Printers held in memory; any call can be made to fail.
class FakePrinterSystem : public PrinterSystem {
public:
    std::vector<PrinterQueue> ListPrinters() override {
        ++listCalls;
        if (listFailure) throw *listFailure;
        // isDefault is worked out on a copy at every call: the own default wins, and the server
        // default is used only when the own one is empty. For example, with ownDefault empty and
        // serverDefault "Office", only "Office" is marked.
        std::vector<PrinterQueue> result = printers;
        const QString effective = ownDefault.isEmpty() ? serverDefault : ownDefault;
        for (PrinterQueue& printer : result) printer.isDefault = printer.Destination() == effective;
        return result;
    }
    QString OwnDefaultDestination() override {
        if (readOwnFailure) throw *readOwnFailure;
        return ownDefault;
    }
    void SetOwnDefaultDestination(const QString& destination) override {
        // The throw comes before any change, so a failed set leaves ownDefault and setCalls as
        // they were.
        if (setFailure) throw *setFailure;
        ownDefault = destination;
        setCalls.push_back(destination);
    }

    std::vector<SpoolerJob> UserJobs(const QString& queue, bool activeOnly) override {
        // The queue is logged before the failure check, so failing calls show up in jobQueues too;
        // CancelJob does the same.
        jobQueues.push_back(queue);
        if (jobsFailure) throw *jobsFailure;
        std::vector<SpoolerJob> result;
        for (const SpoolerJob& job : jobs)
            if (!activeOnly || job.Active()) result.push_back(job);
        return result;
    }
    void CancelJob(const QString& queue, int id) override {
        jobQueues.push_back(queue);
        if (cancelFailure) throw *cancelFailure;
        // Every job with this id is marked cancelled, whatever queue was named; an unknown id
        // changes nothing.
        for (SpoolerJob& job : jobs)
            if (job.id == id) job.state = JobState::kCancelled;
    }

    std::vector<PrinterQueue> printers;
    std::vector<SpoolerJob> jobs;
    std::optional<Failure> jobsFailure;
    std::optional<Failure> cancelFailure;
    std::vector<QString> jobQueues;
    QString serverDefault;
    QString ownDefault;
    std::optional<Failure> listFailure;
    std::optional<Failure> readOwnFailure;
    std::optional<Failure> setFailure;
    int listCalls = 0;
    std::vector<QString> setCalls;
};

}  // namespace vellumate::testing
