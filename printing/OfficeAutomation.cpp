#include "printing/OfficeAutomation.h"

#include <QFileInfo>

#include "platform/OfficeCall.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficeNames.h"
#include "platform/OfficePlugin.h"

namespace vellumate {

OfficeAutomation::OfficeAutomation(const OfficePlugin& plugin, const QString& program,
                                   const OfficeBounds& bounds)
    : plugin_(plugin),
      bounds_(bounds),
      office_(plugin, program, NewOfficeProfileFolder(), WindowPipePrefix(), false) {
    office_.Start(bounds_.connect);
}

OfficeAutomation::~OfficeAutomation() { office_.ShutDown(bounds_.quit); }

std::unique_ptr<OfficeAutomation> OfficeAutomation::Create(const QStringList& pluginFiles,
                                                           const QString& program,
                                                           const OfficeBounds& bounds) {
    try {
        if (program.isEmpty()) return nullptr;
        if (const OfficePlugin* plugin = LoadOfficePlugin(pluginFiles)) {
            return std::unique_ptr<OfficeAutomation>(
                new OfficeAutomation(*plugin, program, bounds));
        }
    } catch (...) {
        // Creation that fails for any reason gives none.
    }
    return nullptr;
}

VloSession* OfficeAutomation::Session() {
    if (!office_.session_) {
        throw Failure(kOfficeError, QStringLiteral("The word processor has ended."));
    }
    return office_.session_;
}

void OfficeAutomation::Open(const QString& path, bool readOnly) {
    if (stopped_) return;
    if (!QFileInfo(path).isFile()) {
        throw Failure(FailureCode::kFileNotFound, QStringLiteral("File not found: ") + path);
    }
    document_ = path;
    const QByteArray url = OfficeFileUrl(path);
    const OfficePlugin* plugin = &plugin_;
    VloSession* session = Session();
    const int flag = readOnly ? 1 : 0;
    try {
        Call(bounds_.open, QStringLiteral("open"), [plugin, session, url, flag](VloError* e) {
            return plugin->open(session, url.constData(), flag, e);
        });
    } catch (const Failure& failure) {
        // The report must say which document the office refused.
        if (failure.description().contains(path)) throw;
        throw Failure(failure.code(),
                      QStringLiteral("%1 (\"%2\")").arg(failure.description(), path));
    }
}

void OfficeAutomation::Print() {
    if (stopped_) return;
    const OfficePlugin* plugin = &plugin_;
    VloSession* session = Session();
    Call(bounds_.print, QStringLiteral("print"),
         [plugin, session](VloError* e) { return plugin->print(session, e); });
}

void OfficeAutomation::Close(bool saveChanges) {
    if (stopped_) return;
    const OfficePlugin* plugin = &plugin_;
    VloSession* session = Session();
    const int flag = saveChanges ? 1 : 0;
    Call(bounds_.close, QStringLiteral("close"),
         [plugin, session, flag](VloError* e) { return plugin->close(session, flag, e); });
}

void OfficeAutomation::Quit() {
    if (stopped_) return;
    const OfficePlugin* plugin = &plugin_;
    VloSession* session = Session();
    std::exception_ptr failure;
    try {
        Call(bounds_.quit, QStringLiteral("end after"),
             [plugin, session](VloError* e) { return plugin->terminate(session, e); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stopped_) {
        // Asked already: what is left is waiting for the end and removing the files.
        plugin_.release(office_.session_);
        office_.session_ = nullptr;
        office_.asked_ = true;
        const bool endedInTime = office_.ShutDown(bounds_.quit);
        if (!failure && !endedInTime) {
            throw Failure(
                FailureCode::kTimedOut,
                QStringLiteral("The word processor did not end in time; it was stopped."));
        }
        // A request that failed because the office had gone already (killed, crashed): it has
        // ended, which is all that was asked.
        if (endedInTime) failure = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

void OfficeAutomation::Call(std::chrono::milliseconds bound, const QString& what,
                            std::function<int(VloError*)> call) {
    auto state = StartOfficeCall(std::move(call));
    if (!WaitForOfficeCall(*state, bound)) {
        Stop(*state);
        const QString document =
            document_.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(document_);
        throw Failure(FailureCode::kTimedOut,
                      QStringLiteral("The word processor did not %1%2 within %3 seconds; it "
                                     "was stopped.")
                          .arg(what, document, BoundSeconds(bound)));
    }
    if (state->code == 0) return;
    // The report must say which document the office failed on.
    const Failure failure = PluginFailure(state->error);
    if (document_.isEmpty() || failure.description().contains(document_)) throw failure;
    throw Failure(failure.code(),
                  QStringLiteral("%1 (\"%2\")").arg(failure.description(), document_));
}

// The bound of a call passed: ends the office's process group, which breaks the call's
// connection so that it returns. A call that still does not return keeps its session (it may be
// using it); nothing else here uses the office again.
void OfficeAutomation::Stop(OfficeCall& call) {
    stopped_ = true;
    office_.EndGroup();
    if (WaitForOfficeCall(call, kAfterKill) && office_.session_) plugin_.release(office_.session_);
    office_.session_ = nullptr;
    office_.ShutDown();
}

}  // namespace vellumate
