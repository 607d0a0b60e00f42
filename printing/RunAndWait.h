#pragma once

#include <QString>
#include <optional>

#include "platform/Controls.h"

namespace vellumate {

// The base added to a start failure's code, so that the result of a failed start is negative.
constexpr int kStartFailureBase = -2147221504;

// Starts commandLine (no shell; double quotes group) with the window style (absent or outside
// 0..6 means 6), and waits until the process has ended while events keep flowing. Meanwhile,
// when progress is given, the bar's text counts "Please wait.. N" from the fifth second on and
// its value creeps forward inside the current file's share every fifteen seconds. Returns the
// exit code, or the start failure's code plus kStartFailureBase when it cannot be started.
int RunAndWait(const QString& commandLine, std::optional<int> windowStyle,
               ProgressIndicator* progress, const QString& statusText, int startValue, int span);

// How a waited-for program ended: its exit code (as RunAndWait returns it) and the last line it
// wrote to its standard error, which says why when it failed (empty when it wrote none).
struct RunOutcome {
    int exitCode = 0;
    QString errorLine;
};

// RunAndWait that also keeps the program's last line of standard error; a program that cannot
// be started gives the reason as that line.
RunOutcome RunAndWaitWithReason(const QString& commandLine, std::optional<int> windowStyle,
                                ProgressIndicator* progress, const QString& statusText,
                                int startValue, int span);

// Runs a command line and waits for it while the bar counts (the process wait above); gives back
// how it ended and why. The real one is RunAndWaitWithReason; tests stand in for the program.
class ProcessWaiter {
public:
    virtual ~ProcessWaiter() = default;
    virtual RunOutcome RunAndWait(const QString& commandLine, std::optional<int> windowStyle,
                                  ProgressIndicator* progress, const QString& statusText,
                                  int startValue, int span) = 0;
};

class SystemProcessWaiter : public ProcessWaiter {
public:
    RunOutcome RunAndWait(const QString& commandLine, std::optional<int> windowStyle,
                          ProgressIndicator* progress, const QString& statusText, int startValue,
                          int span) override {
        return RunAndWaitWithReason(commandLine, windowStyle, progress, statusText, startValue,
                                    span);
    }
};

// Rounds to the nearest integer, halves to the even neighbour.
int RoundHalfEven(double value);

// How far the value creeps per step for a run of span files, and where it stops.
int CreepStep(int span);
int CreepEnd(int span, int startValue);

// The value the bar is set to at poll n, for polls 50, 200, 350, ...; none at the others.
std::optional<double> CreepValue(int n, int span, int startValue);

// The bar's text at poll n (n >= 50).
QString WaitCounterText(const QString& statusText, int n);

}  // namespace vellumate
