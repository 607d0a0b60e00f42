/*
 * Replaces the printer system in tests with public fields: a test sets printers, defaults and
 * failures directly and then reads the recorded calls. ListPrinters marks a queue as default when
 * it matches the own default, or the server default when no own default is set.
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
        // Counted before the failure check, so calls that throw are counted too.
        ++listCalls;
        if (listFailure) throw *listFailure;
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
        if (setFailure) throw *setFailure;
        ownDefault = destination;
        setCalls.push_back(destination);
    }

    std::vector<PrinterQueue> printers;
    QString serverDefault;
    QString ownDefault;
    std::optional<Failure> listFailure;
    std::optional<Failure> readOwnFailure;
    std::optional<Failure> setFailure;
    int listCalls = 0;
    std::vector<QString> setCalls;
};

}  // namespace vellumate::testing
