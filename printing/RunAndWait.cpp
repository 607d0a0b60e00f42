#include "printing/RunAndWait.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cfenv>
#include <cmath>

#include "diag/Failure.h"
#include "platform/Process.h"
#include "platform/Program.h"

namespace vellumate {

namespace {

constexpr int kPollMilliseconds = 100;
constexpr int kCounterFromPoll = 50;   // about five seconds into the wait
constexpr int kCreepEveryPolls = 150;  // about every fifteen seconds

}  // namespace

int RoundHalfEven(double value) {
    const int previous = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    std::fesetround(previous);
    return static_cast<int>(rounded);
}

// A run always has at least one file; a smaller count would divide by zero, so it counts as one.
static int Shares(int span) { return span < 1 ? 1 : span; }

int CreepStep(int span) { return RoundHalfEven(100.0 / Shares(span) / 10.0); }

int CreepEnd(int span, int startValue) {
    return RoundHalfEven(100.0 / Shares(span) + startValue - CreepStep(span));
}

std::optional<double> CreepValue(int n, int span, int startValue) {
    if (n < kCounterFromPoll || (n - kCounterFromPoll) % kCreepEveryPolls != 0) return std::nullopt;
    const int step = CreepStep(span);
    const int end = CreepEnd(span, startValue);
    const double v =
        startValue + static_cast<double>((n - kCounterFromPoll) / kCreepEveryPolls) * step;
    if (v >= end) return static_cast<double>(end);
    return v;
}

QString WaitCounterText(const QString& statusText, int n) {
    QString text = statusText;
    if (!statusText.isEmpty()) text += QStringLiteral(", ");
    return text + QStringLiteral("Please wait.. ") + QString::number(n - kCounterFromPoll);
}

namespace {

// The last non-empty line of what a program wrote, cut to a length a report can show.
QString LastLine(const QByteArray& output) {
    const QList<QByteArray> lines = output.split('\n');
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        const QString text = QString::fromLocal8Bit(line->trimmed());
        if (!text.isEmpty()) return text.left(300);
    }
    return {};
}

// Reads a descriptor's whole content from its start.
QByteArray ReadFromStart(int fd) {
    QByteArray content;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Only the end matters; a chatty program cannot make us hold all it wrote.
        content.append(buffer, got);
        if (content.size() > 65536) content = content.right(8192);
        offset += got;
    }
    return content;
}

int WaitForCommand(const QString& commandLine, std::optional<int> windowStyle,
                   ProgressIndicator* progress, const QString& statusText, int startValue, int span,
                   int standardError, QString* startFailure) {
    int style = windowStyle.value_or(platform::WindowStyle::kMinimisedNoFocus);
    if (style < 0 || style > 6) style = platform::WindowStyle::kMinimisedNoFocus;

    platform::Process process;
    try {
        platform::StartOptions options;
        options.windowStyle = style;
        options.standardError = standardError;
        process = platform::Process::Start(commandLine, options);
    } catch (const Failure& failure) {
        if (startFailure) *startFailure = failure.description();
        return static_cast<int>(failure.code()) + kStartFailureBase;
    }

    int exitCode = 0;
    int n = 0;
    bool ended = false;
    while (!ended) {
        // The end is recognised by waiting on the process, so any exit code (259 included)
        // ends the wait.
        if (const std::optional<int> code = process.TryWait()) {
            exitCode = *code;
            ended = true;
        }
        ProcessPendingEvents();
        // The pause between polls ends early when the process does: the rhythm stays 100 ms
        // while it runs, and a program that has ended is not waited for any longer.
        if (!ended) {
            if (const std::optional<int> code = process.Wait(kPollMilliseconds)) {
                exitCode = *code;
                ended = true;
            }
        }
        if (progress) {
            ProcessPendingEvents();
            ++n;
            if (n >= kCounterFromPoll) {
                ProcessPendingEvents();
                progress->SetText(WaitCounterText(statusText, n));
                if (const std::optional<double> value = CreepValue(n, span, startValue)) {
                    progress->SetValue(*value);
                }
                ProcessPendingEvents();
            }
            ProcessPendingEvents();
        }
        ProcessPendingEvents();
    }

    if (progress) {
        progress->SetText(statusText.isEmpty() ? QStringLiteral("Progress Bar") : statusText);
    }
    return exitCode;
}

}  // namespace

int RunAndWait(const QString& commandLine, std::optional<int> windowStyle,
               ProgressIndicator* progress, const QString& statusText, int startValue, int span) {
    return WaitForCommand(commandLine, windowStyle, progress, statusText, startValue, span, -1,
                          nullptr);
}

RunOutcome RunAndWaitWithReason(const QString& commandLine, std::optional<int> windowStyle,
                                ProgressIndicator* progress, const QString& statusText,
                                int startValue, int span) {
    // A memory file rather than a pipe: the program can never block on a full pipe while we
    // poll, and it is gone once closed.
    const int errors = ::memfd_create("vellumate-stderr", MFD_CLOEXEC);
    RunOutcome outcome;
    QString startFailure;
    outcome.exitCode = WaitForCommand(commandLine, windowStyle, progress, statusText, startValue,
                                      span, errors, &startFailure);
    if (!startFailure.isEmpty()) {
        outcome.errorLine = startFailure;
    } else if (errors >= 0) {
        outcome.errorLine = LastLine(ReadFromStart(errors));
    }
    if (errors >= 0) ::close(errors);
    return outcome;
}

}  // namespace vellumate
