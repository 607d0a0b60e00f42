// The office's own print command (its print switch on a private profile) for the word processor's
// printing, and the print commands started without waiting for them.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>

namespace vellumate {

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

}  // namespace vellumate
