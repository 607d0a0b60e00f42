#include "printing/RunAndWait.h"

#include <QCoreApplication>
#include <cfenv>
#include <cmath>

#include "diag/Failure.h"
#include "platform/Process.h"

namespace vellumate {

namespace {

constexpr int kPollMilliseconds = 100;
constexpr int kCounterFromPoll = 50;   // about five seconds into the wait
constexpr int kCreepEveryPolls = 150;  // about every fifteen seconds

void LetEventsRun() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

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

int RunAndWait(const QString& commandLine, std::optional<int> windowStyle,
               ProgressIndicator* progress, const QString& statusText, int startValue, int span) {
    int style = windowStyle.value_or(platform::WindowStyle::kMinimisedNoFocus);
    if (style < 0 || style > 6) style = platform::WindowStyle::kMinimisedNoFocus;

    platform::Process process;
    try {
        platform::StartOptions options;
        options.windowStyle = style;
        process = platform::Process::Start(commandLine, options);
    } catch (const Failure& failure) {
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
        LetEventsRun();
        // The pause between polls ends early when the process does: the rhythm stays 100 ms
        // while it runs, and a program that has ended is not waited for any longer.
        if (!ended) {
            if (const std::optional<int> code = process.Wait(kPollMilliseconds)) {
                exitCode = *code;
                ended = true;
            }
        }
        if (progress) {
            LetEventsRun();
            ++n;
            if (n >= kCounterFromPoll) {
                LetEventsRun();
                progress->SetText(WaitCounterText(statusText, n));
                if (const std::optional<double> value = CreepValue(n, span, startValue)) {
                    progress->SetValue(*value);
                }
                LetEventsRun();
            }
            LetEventsRun();
        }
        LetEventsRun();
    }

    if (progress) {
        progress->SetText(statusText.isEmpty() ? QStringLiteral("Progress Bar") : statusText);
    }
    return exitCode;
}

}  // namespace vellumate
