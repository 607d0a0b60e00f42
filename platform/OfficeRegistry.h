// The office processes this program started and has not seen end yet (offices of our own, print
// commands still running), so that closing the program can end them and remove their files.
// Shared with the reaper threads of print commands.
#pragma once

#include <sys/types.h>

#include <QString>

namespace vellumate {

// After SIGKILL an office group is gone within milliseconds; this only bounds the wait.
inline constexpr int kOfficeGroupEndMs = 5000;

// An office process group of ours, with what it leaves once ended.
struct RunningOffice {
    pid_t group = -1;
    QString profileFolder;
    QString pipeName;
    bool keepProfile = false;
};

// Records a started office; returns its entry.
quint64 RememberOffice(const RunningOffice& office);

// Removes the entry once its owner has ended the office and removed its files. False when the
// office was already taken over by EndOfficeProcesses (which cleans up itself).
bool ForgetOffice(quint64 id);

// Ends every office process group this program started that has not ended yet (offices of our
// own, print commands still running) and removes their sockets and profiles (of a kept profile,
// its temporary folder). The program's close path calls it; it returns once they are gone (a few
// seconds at most).
void EndOfficeProcesses();

}  // namespace vellumate
