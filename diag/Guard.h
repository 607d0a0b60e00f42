#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <new>
#include <utility>

#include "diag/Failure.h"
#include "diag/ReportError.h"

namespace vellumate {

// Location texts of the guarded procedures, as they appear in failure reports.
namespace Location {
inline const QString kFormLoad = QStringLiteral("in Vellumkit2021/08/31.Form1.Form_Load ");
inline const QString kAddFiles = QStringLiteral("in Vellumkit2021/08/31.Form1.PushButton1_Click ");
inline const QString kConvert = QStringLiteral("in Vellumkit2021/08/31.Form1.PushButton2_Click ");
inline const QString kAddFolder = QStringLiteral("in Vellumkit2021/08/31.Form1.PushButton3_Click ");
inline const QString kBrowseOutput =
    QStringLiteral("in Vellumkit2021/08/31.Form1.PushButton4_Click ");
inline const QString kClearList = QStringLiteral("in Vellumkit2021/08/31.Form1.PushButton6_Click ");
inline const QString kLoadSamples =
    QStringLiteral("in Vellumkit2021/08/31.Form1.PushButton7_Click ");
// The output location's option buttons and folder box.
inline const QString kOptionClick = QStringLiteral("in Vellumkit2021/08/31.Form1.Option_Click ");
inline const QString kTextChange = QStringLiteral("in Vellumkit2021/08/31.Form1.Text1_Change ");
inline const QString kFolderWalk =
    QStringLiteral("in MorrowinTitle2021/08/31.AddFolder.GetSubDirectories2016 ");
}  // namespace Location

// Turns whatever a statement threw into a Failure with a code and a description.
Failure ToFailure(std::exception_ptr error);

// A guarded procedure: each numbered statement runs on its own; when one fails, the failure is
// reported with the procedure's location and the statement's number, and the procedure carries on
// with the next statement.
//
//   Guard guard(dialogs, Location::kFormLoad);
//   guard.Step(102, [&] { SetCaption(); });
//   if (guard.Test(104, [&] { return FileExists(cursor); })) guard.Step(106, [&] { Load(); });
class Guard {
public:
    // Decides, before the standard report, whether a failure ends the procedure instead.
    // Returns true when it handled the failure and the procedure must stop.
    using Interceptor = std::function<bool(const Failure&)>;

    Guard(UserDialogs& dialogs, QString location)
        : dialogs_(dialogs), location_(std::move(location)) {}

    void SetInterceptor(Interceptor interceptor) { interceptor_ = std::move(interceptor); }

    // Runs one statement. Returns true when it completed, false when it failed (and was reported).
    template <typename F>
    bool Step(int number, F&& statement) {
        if (stopped_) return false;
        step_ = number;
        try {
            std::forward<F>(statement)();
            return true;
        } catch (...) {
            Handle(std::current_exception());
            return false;
        }
    }

    // Evaluates a statement's condition. A failure while testing lets the procedure carry on as if
    // the condition had held.
    template <typename F>
    bool Test(int number, F&& condition) {
        if (stopped_) return false;
        step_ = number;
        try {
            return static_cast<bool>(std::forward<F>(condition)());
        } catch (...) {
            Handle(std::current_exception());
            return !stopped_;
        }
    }

    // Runs a statement made of further numbered statements (another procedure's, sharing this
    // guard): whatever escapes them is reported at the last number reached, and the procedure
    // carries on. Returns true when nothing escaped.
    template <typename F>
    bool Enclose(F&& statements) {
        if (stopped_) return false;
        try {
            std::forward<F>(statements)();
            return true;
        } catch (...) {
            Handle(std::current_exception());
            return false;
        }
    }

    // How many failures this guard has reported so far; a caller compares the count before and
    // after a stretch of statements to learn whether any of them failed.
    int Failures() const { return failures_; }

    // True once an interceptor ended the procedure: later statements do nothing.
    bool Stopped() const { return stopped_; }
    int CurrentStep() const { return step_; }
    const QString& location() const { return location_; }
    UserDialogs& dialogs() { return dialogs_; }

    // Reports a failure detected by the procedure itself at the current step.
    void Report(const Failure& failure) {
        ++failures_;
        ReportError(dialogs_, location_, step_, failure);
    }

private:
    void Handle(std::exception_ptr error) {
        const Failure failure = ToFailure(error);
        if (interceptor_ && interceptor_(failure)) {
            stopped_ = true;
            return;
        }
        Report(failure);
    }

    UserDialogs& dialogs_;
    QString location_;
    Interceptor interceptor_;
    int step_ = 0;
    int failures_ = 0;
    bool stopped_ = false;
};

}  // namespace vellumate
