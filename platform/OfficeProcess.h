// One office process of our own (LibreOffice, started by us and driven through the plug-in): its
// start on a private profile and pipe, its calls, its end and what it leaves.
#pragma once

#include <sys/types.h>

#include <QString>
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/OfficeConfinement.h"
#include "platform/Process.h"

struct VloSession;

namespace vellumate {

struct OfficePlugin;

// The office program (LibreOffice's `soffice`) as found on the system; empty when none.
QString FindOfficeProgram();

// One office process of our own, driven through the plug-in: started by us as the leader of its
// own process group, hidden, without the printer override variables, on a private profile with
// its temporary folder inside and on a private pipe named `<pipePrefix>-<our process id>-...`
// (so that a later run can tell whose office it is). Once it has ended, it leaves no process,
// socket or temporary file behind; its profile goes too unless it is kept (a fresh profile costs
// seconds, so a warm office that is restarted keeps it, but only after it ended on request: the
// profile of an office that was killed or died may be half written). Used by one thread at a
// time, except Kill and MemoryInUse, which any thread may call.
class OfficeProcess {
public:
    OfficeProcess(const OfficePlugin& plugin, QString program, QString profileFolder,
                  QString pipePrefix, bool keepProfile);
    ~OfficeProcess();
    OfficeProcess(const OfficeProcess&) = delete;
    OfficeProcess& operator=(const OfficeProcess&) = delete;

    // Confines the office from its next start on.
    void Confine(OfficeConfinement confinement) { confinement_ = std::move(confinement); }

    // Ends an office started earlier, then starts the office and connects to it, retrying until it
    // answers. Gives up, ending the office and removing its files, once `bound` passes (a
    // connection that never completes included), the office ends, or *stop is set. The window's
    // events keep flowing meanwhile when it is called on the window's thread. Throws Failure.
    void Start(std::chrono::milliseconds bound, const std::atomic<bool>* stop = nullptr);
    bool Connected() const { return session_ != nullptr; }
    // True while the office's first process runs, unless the office was killed or was found
    // gone (no longer listening on its pipe after a failed call).
    bool Alive();
    // What the office made of a document it exported.
    struct ExportFacts {
        QString filterName;  // the import filter it read the document with; empty when unknown
        int pageCount = -1;  // the pages it laid out; -1 when unknown
    };
    // Writes the document as a PDF through the office's own export (facts, when given, gets what
    // the office made of it). Not bounded: Kill ends a call that takes too long. Throws Failure.
    // With `text`, the document's text is written there too (UTF-8 plain text).
    void ExportPdf(const QString& input, const QString& pdf, ExportFacts* facts = nullptr,
                   const QString& text = QString());
    // Asks the office to end (a request that does not return within quitBound ends it at once),
    // kills it when it does not end within a few seconds, and removes its files. True when it
    // ended by itself (or had nothing to end).
    bool ShutDown(std::chrono::milliseconds quitBound = std::chrono::minutes(1));
    // Ends the office's whole process group at once; safe from any thread. A call waiting on the
    // office returns failed.
    void Kill();

    // Bounds the data memory of every office started from now on (0: none); see
    // platform::StartOptions::memoryLimitBytes.
    void SetMemoryLimit(qint64 bytes) { memoryLimit_ = bytes; }
    qint64 MemoryLimit() const { return memoryLimit_; }
    // The data memory the office's processes use now, in bytes (0 when none runs); safe from any
    // thread.
    qint64 MemoryInUse();

    // The first process of the office; 0 when none runs.
    pid_t Pid();
    const QString& PipeName() const { return pipe_; }
    const QString& ProfileFolder() const { return profileFolder_; }

private:
    // The window's automation object (printing/) makes its calls on this office's session.
    friend class OfficeAutomation;
    void Connect(std::chrono::milliseconds bound, const std::atomic<bool>* stop);
    void EndGroup();
    bool Listening() const;
    bool AcceptsConnections() const;
    void RemoveFiles(bool discardProfile = false);

    const OfficePlugin& plugin_;
    QString program_;
    QString profileFolder_;
    QString pipePrefix_;
    bool keepProfile_;
    QString pipe_;
    std::mutex processMutex_;  // guards process_ and pid_ against Kill from other threads
    platform::Process process_;
    pid_t pid_ = 0;      // 0 when there is nothing to signal
    bool lost_ = false;  // killed or found gone: it only awaits its shut-down
    pid_t group_ = 0;    // the group of the last start, ended whatever its leader did
    VloSession* session_ = nullptr;
    bool started_ = false;  // started since the last shut-down: there is something to clean up
    bool asked_ = false;    // asked to end: it gets a few seconds to do so
    quint64 record_ = 0;    // its entry among the offices EndOfficeProcesses ends
    OfficeConfinement confinement_;
    qint64 memoryLimit_ = 0;
};

}  // namespace vellumate
