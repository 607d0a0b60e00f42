// Our office as the word processor's automation object (the window's printing), with the bounds
// of its calls.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/OfficeProcess.h"

struct VloSession;
struct VloError;

namespace vellumate {

struct OfficeCall;
struct OfficePlugin;

// How long one call into the office may take before our office is stopped and the call reported
// as failed. Generous: a document of hundreds of pages opens and prints well within them; they
// only keep a call that never returns from holding the program for ever.
struct OfficeBounds {
    std::chrono::milliseconds connect{std::chrono::minutes(1)};
    std::chrono::milliseconds open{std::chrono::minutes(5)};
    std::chrono::milliseconds print{std::chrono::minutes(5)};
    std::chrono::milliseconds close{std::chrono::minutes(1)};
    std::chrono::milliseconds quit{std::chrono::minutes(1)};
};

// Our office as the word processor's automation object: one document at a time, from the window's
// thread. Each call runs within its bound while the window's events keep flowing; when a bound
// passes, the office's whole process group is ended and the call throws Failure (timed out)
// naming the document. Calls after that have nothing left to act on and do nothing.
class OfficeAutomation {
public:
    // Starts our office on a fresh private profile with the first usable plug-in of pluginFiles;
    // nullptr when it cannot be created for any reason (no plug-in, no office, the office does
    // not answer). Reports nothing and leaves nothing behind.
    static std::unique_ptr<OfficeAutomation> Create(const QStringList& pluginFiles,
                                                    const QString& program,
                                                    const OfficeBounds& bounds = {});
    ~OfficeAutomation();

    // Opens the document (hidden; read-only when asked) as the active document.
    void Open(const QString& path, bool readOnly);
    // Prints the active document to the current default printer.
    void Print();
    // Closes the active document, storing it first when asked.
    void Close(bool saveChanges);
    // Ends the office and removes its files; throws Failure when it had to be stopped.
    void Quit();

private:
    OfficeAutomation(const OfficePlugin& plugin, const QString& program,
                     const OfficeBounds& bounds);
    VloSession* Session();
    void Call(std::chrono::milliseconds bound, const QString& what,
              std::function<int(VloError*)> call);
    void Stop(OfficeCall& call);

    const OfficePlugin& plugin_;
    OfficeBounds bounds_;
    OfficeProcess office_;
    QString document_;
    bool stopped_ = false;
};

}  // namespace vellumate
