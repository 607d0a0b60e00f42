#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Process.h"

struct VloSession;
struct VloError;

namespace vellumate {

// The office program (LibreOffice) behind one port: its plug-in, our own office processes with
// their private profiles, temporary folders and pipes, and its print command line.

// The office program (LibreOffice's `soffice`) as found on the system; empty when none.
QString FindOfficeProgram();

// The office plug-in (tools/lo-automation), through which the program speaks to an office.
struct OfficePlugin;

// Where the program looks for the plug-in: beside itself, then in ../lib and ../bin.
QStringList OfficePluginFiles();

// The plug-in of the first of the files that is one of this program's interface version; nullptr
// when none is (*why, when given, says why). Each file is tried once per program run; a loaded
// plug-in stays loaded (the office libraries it pulls in are not made to be unloaded).
const OfficePlugin* LoadOfficePlugin(const QStringList& files, QString* why = nullptr);

// True when the plug-in can write PDFs through the office's own export (older ones cannot).
bool CanExportPdf(const OfficePlugin& plugin);

// A fresh private profile folder for one office process (mode 0700) in the temporary folder.
// Throws Failure.
QString NewOfficeProfileFolder();

// The environment an office started on profileFolder gets: its temporary folder lies inside the
// profile (created here), so whatever it leaves there goes with the profile. Throws Failure.
QStringList OfficeEnvironment(const QString& profileFolder);

// The local sockets an office on profileFolder creates (its single-instance pipe and, when
// pipeName is given, the pipe it accepts connections on). The office puts them in /tmp (or
// /var/tmp) whatever its temporary folder is, and leaves them there when it is killed.
QStringList OfficePipeFiles(const QString& profileFolder, const QString& pipeName = {});

// Removes those of the office's pipes that are sockets of ours (the shared folders may hold
// anything else under those names). Only once the office has ended.
void RemoveOfficeSockets(const QString& profileFolder, const QString& pipeName = {});

// Removes the office's sockets and its whole profile folder. Only once the office has ended.
void RemoveOfficeFiles(const QString& profileFolder, const QString& pipeName = {});

// What the command line of an office we started says about it: the pipe it accepts connections
// on and its profile folder (empty when it names none, e.g. an office not started by us).
struct OfficeCommandLine {
    QString pipeName;
    QString profileFolder;
};
OfficeCommandLine ReadOfficeCommandLine(const QStringList& arguments);

// The office's own print command: prints inputPath to the default printer with the print switch,
// on profileFolder as its private profile. The program is used as given.
QStringList OfficePrintCommand(const QString& program, const QString& profileFolder,
                               const QString& inputPath);

// The same command as one line, as a command line is started: the program as given (used as read,
// without added quotes), the options, and the input path quoted so that it stays one argument.
QString OfficePrintCommandLine(const QString& program, const QString& profileFolder,
                               const QString& inputPath);

// A print command started by StartOfficePrint. Nobody has to wait for it: once it ends by itself,
// what is left of its process group is ended and its profile and sockets are removed in the
// background. Its owner may look whether it still runs, and end it. Any thread.
class OfficePrintProcess {
public:
    // True until the command has ended and what it left is removed.
    bool Running() const { return !*ended_; }
    // Gives the command up to `grace` to end by itself (the window's events flowing meanwhile on
    // its thread), then ends its whole process group; returns once its profile and sockets are
    // removed (a few seconds at most beyond `grace`). True when it ended by itself.
    bool Finish(std::chrono::milliseconds grace);

private:
    friend std::shared_ptr<OfficePrintProcess> StartOfficePrint(const QString&, const QString&);
    OfficePrintProcess(pid_t group, QString profileFolder, quint64 record)
        : group_(group), profileFolder_(std::move(profileFolder)), record_(record) {}

    const pid_t group_;
    const QString profileFolder_;
    const quint64 record_;  // its entry among the offices EndOfficeProcesses ends
    // Set by the reaper once the command has ended and its files are gone.
    const std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts a print command line without waiting and without a window, without the printer override
// variables, as the leader of a process group of its own. The private profile folder (and the
// office's sockets) are removed once the started program has ended. Throws Failure when it cannot
// be started (the folder is then removed at once).
std::shared_ptr<OfficePrintProcess> StartOfficePrint(const QString& commandLine,
                                                     const QString& profileFolder);

// Ends every office process group this program started that has not ended yet (offices of our
// own, print commands still running) and removes their sockets and profiles (of a kept profile,
// its temporary folder). The program's close path calls it; it returns once they are gone (a few
// seconds at most).
void EndOfficeProcesses();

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

// What an office of ours may reach besides the document handed to it. Unconfined (the default),
// the office behaves as its own settings make it. Confined, its private profile blocks linked
// content, macros and link updates, and where the kernel allows it the office also runs without a
// network (a network namespace of its own with no interfaces) and may read nothing but the
// system's folders, its profile and `readable` (Landlock), so that a link the office's settings
// miss still finds nothing to load.
struct OfficeConfinement {
    bool enabled = false;
    // Linked content is followed (as far as the office can read and reach at all).
    bool followLinks = false;
    // Folders the office may read besides the system's and its profile's (the documents' copies).
    QStringList readable;
};

// Which of the kernel's defences a confined office gets on this machine (probed once).
struct OfficeIsolation {
    bool network = false;  // a network namespace of its own
    bool files = false;    // reading confined to the folders it needs
};
OfficeIsolation AvailableOfficeIsolation();

// One plug-in call running on a thread of its own (so that its caller can bound it).
struct OfficeCall;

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
    void ExportPdf(const QString& input, const QString& pdf, ExportFacts* facts = nullptr);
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
