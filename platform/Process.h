#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/ProcFs.h"

namespace vellumate::platform {

// Program-start window styles as the program's callers name them.
namespace WindowStyle {
constexpr int kHidden = 0;
constexpr int kNormal = 1;
constexpr int kMinimised = 2;
constexpr int kMaximised = 3;
constexpr int kNormalNoFocus = 4;
constexpr int kShow = 5;
constexpr int kMinimisedNoFocus = 6;
}  // namespace WindowStyle

// Splits one command line into program and arguments the way the classic platform does:
// blanks and tabs separate, double quotes group (and are removed). The program name ends at the
// next quote when it starts with one; in the arguments, 2n backslashes before a quote give n
// backslashes and a grouping quote, 2n+1 give n backslashes and a literal quote, "" inside a
// group is a literal quote, and backslashes elsewhere are kept as they are.
QStringList SplitCommandLine(const QString& commandLine);

// Puts double quotes around one argument so that SplitCommandLine gives it back unchanged, even
// when it holds quotes or ends in backslashes. An ordinary path just gains the two quotes.
QString QuoteArgument(const QString& argument);

// How a started program is set up.
struct StartOptions {
    int windowStyle = WindowStyle::kNormal;  // 0..6; others are treated as 6
    // Environment variables the child must not see (for example LPDEST and PRINTER, which
    // would override the user's default printer).
    QStringList removeEnvironment;
    // Starts the child as the leader of a process group of its own, so that Kill also ends the
    // programs it starts in turn.
    bool newProcessGroup = false;
    // Environment variables the child gets in place of ours, as "NAME=value".
    QStringList setEnvironment;
    // A descriptor the child's standard error goes to (the caller keeps and closes it); -1 keeps
    // the usual one.
    int standardError = -1;
    // A bound on the child's data memory (heap and private mappings, RLIMIT_DATA), set before it
    // runs and inherited by what it starts; 0 for none. Allocations past it fail in the child.
    qint64 memoryLimitBytes = 0;
};

// A started child process. The owner waits for it (Wait / TryWait) or hands it to the reaper
// (Detach); a Process that still owns a running child reaps it in the background on
// destruction, so no zombie is left behind.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    // Starts the program of the command line without a shell. Throws Failure when it cannot be
    // started (code 53 not found, 70 no permission, 76 bad path, 5 otherwise, e.g. empty line).
    static Process Start(const QString& commandLine, const StartOptions& options = {});
    static Process Start(const QStringList& arguments, const StartOptions& options = {});

    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && !exitCode_; }

    // Non-blocking: the exit code when the process has ended (and is now reaped), else none.
    std::optional<int> TryWait();
    // Blocks up to timeoutMs (negative: without limit); the exit code when it ended in time.
    std::optional<int> Wait(int timeoutMs = -1);
    // Sends SIGKILL (to its whole group when it leads one) and reaps it.
    void Kill();
    // After the leader of an own process group has been reaped: kills what is left of the group.
    // Returns true when something was left.
    bool KillLeftovers();
    // Gives up ownership; a background reaper collects the exit status, then runs
    // afterExit (on the reaper's thread) if given.
    void Detach(std::function<void()> afterExit = {});

private:
    Process(pid_t pid, bool group) : pid_(pid), group_(group) {}
    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<int> exitCode_;
};

// The exit code recorded for a process ended by a signal: 128 plus the signal number, as shells
// report it.
int ExitCodeFromStatus(int status);

// Maps an errno value of a failed start to the program's failure code.
long StartFailureCode(int error);

// Sends SIGKILL to every process of the group and waits up to timeoutMs until none of them is
// alive any more (ended processes that await reaping do not count). True when the group is gone.
bool KillProcessGroup(pid_t group, int timeoutMs);

// Finds a program by name on PATH (or checks a given path); empty when not found/executable.
QString FindProgram(const QString& name);

}  // namespace vellumate::platform
