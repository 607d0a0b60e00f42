/*
 * Runs one headless office process for the plug-in to speak to. Start launches the office,
 * confined or not, in a process group of its own with a fresh pipe name and records it with the
 * registry. Connect then retries the plug-in's connect until a session opens, and ExportPdf works
 * through that session. ShutDown asks the office to terminate and waits for it. It then kills
 * whatever of the group is left and removes its files, keeping the profile only when the office
 * ended on request.
 */
#include "platform/OfficeProcess.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstring>

#include "diag/Failure.h"
#include "platform/OfficeCall.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficeNames.h"
#include "platform/OfficeRegistry.h"

namespace vellumate {

namespace {

const QString kOfficeProgram = QStringLiteral("soffice");
const QString kOfficeFallbackPath = QStringLiteral("/usr/lib/libreoffice/program/soffice");
// How long an office asked to end may take before it is killed.
constexpr int kQuitTimeoutMs = 5000;

}  // namespace

QString FindOfficeProgram() {
    // The program is looked up by name first, and then at one fixed install path.
    const QString found = platform::FindProgram(kOfficeProgram);
    if (!found.isEmpty()) return found;
    return platform::FindProgram(kOfficeFallbackPath);
}

OfficeProcess::OfficeProcess(const OfficePlugin& plugin, QString program, QString profileFolder,
                             QString pipePrefix, bool keepProfile)
    : plugin_(plugin),
      program_(std::move(program)),
      profileFolder_(std::move(profileFolder)),
      pipePrefix_(std::move(pipePrefix)),
      keepProfile_(keepProfile) {}

OfficeProcess::~OfficeProcess() { ShutDown(); }

pid_t OfficeProcess::Pid() {
    std::lock_guard lock(processMutex_);
    return pid_;
}

qint64 OfficeProcess::MemoryInUse() {
    std::lock_guard lock(processMutex_);
    // A lost office counts as using no memory, even though its first process may still be ending.
    return pid_ > 0 && !lost_ ? platform::TreeDataMemoryBytes(pid_) : 0;
}

void OfficeProcess::Start(std::chrono::milliseconds bound, const std::atomic<bool>* stop) {
    // An earlier office of this object is ended first, so one object never runs two.
    ShutDown();
    if (program_.isEmpty()) {
        throw Failure(FailureCode::kFileNotFound,
                      QStringLiteral("the office program is not installed"));
    }
    if (!QDir().mkpath(profileFolder_)) {
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("cannot make the office's profile folder ") + profileFolder_);
    }
    pipe_ = UniquePipeName(pipePrefix_);
    started_ = true;  // from here on, what it leaves behind is removed
    platform::StartOptions options;
    options.windowStyle = platform::WindowStyle::kHidden;
    options.removeEnvironment = OfficePrinterOverrides();
    // A group of its own lets EndGroup and ShutDown end the office and everything it started with
    // one signal to the group.
    options.newProcessGroup = true;
    options.memoryLimitBytes = memoryLimit_;
    try {
        // OfficeEnvironment and the start may throw after started_ is set; the catch then removes
        // the files and clears started_, so a later ShutDown has nothing to do.
        options.setEnvironment = OfficeEnvironment(profileFolder_);
        const QStringList command{program_,
                                  QStringLiteral("--headless"),
                                  QStringLiteral("--invisible"),
                                  QStringLiteral("--nologo"),
                                  QStringLiteral("--nodefault"),
                                  QStringLiteral("--norestore"),
                                  QStringLiteral("--nolockcheck"),
                                  ProfileArgument(profileFolder_),
                                  PipeArgument(pipe_)};
        platform::Process started;
        if (confinement_.enabled) {
            WriteConfinedSettings(profileFolder_, confinement_.followLinks);
            started = StartConfinedOffice(command, options, profileFolder_, confinement_.readable);
        } else {
            started = platform::Process::Start(command, options);
        }
        std::lock_guard lock(processMutex_);
        process_ = std::move(started);
        // pid_ and group_ start equal. pid_ is cleared once the process is reaped or ended, while
        // group_ is kept until ShutDown has ended the whole group.
        pid_ = group_ = process_.Pid();
    } catch (...) {
        RemoveFiles();
        started_ = false;
        throw;
    }
    // The office is registered only after a successful start, and RemoveFiles forgets it again.
    record_ = RememberOffice({group_, profileFolder_, pipe_, keepProfile_});
    Connect(bound, stop);
}

void OfficeProcess::Connect(std::chrono::milliseconds bound, const std::atomic<bool>* stop) {
    const QByteArray name = pipe_.toUtf8();
    const OfficePlugin* plugin = &plugin_;
    QElapsedTimer timer;
    timer.start();
    QString reason;
    for (;;) {
        // Each attempt gets its own result holder, shared with the call, so it stays valid if the
        // call outlives this loop after a timeout.
        auto result = std::make_shared<VloSession*>(nullptr);
        auto call = StartOfficeCall([plugin, name, result](VloError* e) {
            *result = plugin->connect(name.constData(), e);
            return *result ? 0 : -1;
        });
        // The time left is the bound minus what the attempts so far took. With a 30 s bound and
        // 29.5 s spent, this attempt gets 500 ms; a negative rest is waited as 0.
        const auto left = bound - std::chrono::milliseconds(timer.elapsed());
        const QString timedOut = QStringLiteral("the office program did not answer within %1 s")
                                     .arg(BoundSeconds(bound));
        if (!WaitForOfficeCall(*call, std::max(left, std::chrono::milliseconds(0)), stop)) {
            // A connection that never completes: the office is ended, which ends the call.
            EndGroup();
            // A connect that completes after the kill can still return a session, and that session
            // is released.
            if (WaitForOfficeCall(*call, kAfterKill) && *result) plugin_.release(*result);
            reason = stop && *stop ? QStringLiteral("stopped") : timedOut;
            break;
        }
        if (*result) {
            session_ = *result;
            return;
        }
        if (stop && *stop) {
            reason = QStringLiteral("stopped");
            break;
        }
        if (!Alive()) {
            reason = QStringLiteral("the office program ended while starting");
            break;
        }
        if (timer.elapsed() >= bound.count()) {
            reason = timedOut;
            break;
        }
        // A failed attempt within the bound rests 100 ms while processing events, then tries again
        // with a new call.
        RestWithEvents(100);
    }
    // Each way out of the loop except success ends the office and removes its files before
    // throwing.
    ShutDown();
    throw Failure(FailureCode::kGeneric, reason);
}

bool OfficeProcess::Alive() {
    std::lock_guard lock(processMutex_);
    if (pid_ <= 0 || lost_) return false;
    // Once TryWait reports the process ended, pid_ is cleared so that Kill no longer signals that
    // number.
    if (process_.TryWait()) {
        // Ended and reaped: nothing may signal its number again. What it started in its group is
        // ended by ShutDown.
        pid_ = 0;
        return false;
    }
    return true;
}

void OfficeProcess::ExportPdf(const QString& input, const QString& pdf, ExportFacts* facts,
                              const QString& text) {
    if (!session_) {
        throw Failure(kOfficeError, QStringLiteral("the office program is not running"));
    }
    if (!plugin_.exportPdf) {
        throw Failure(kOfficeError, QStringLiteral("the office plug-in cannot export PDFs"));
    }
    VloError error{};
    const QByteArray inputUrl = OfficeFileUrl(input);
    const QByteArray pdfUrl = OfficeFileUrl(pdf);
    // The text output is optional; an empty path puts null in the request.
    const QByteArray textUrl = text.isEmpty() ? QByteArray() : OfficeFileUrl(text);
    VloExportRequest request{sizeof(VloExportRequest), inputUrl.constData(), pdfUrl.constData(),
                             text.isEmpty() ? nullptr : textUrl.constData()};
    VloExportResult result{};
    result.structSize = sizeof result;
    // Stays -1 when the plug-in reports no page count.
    result.pageCount = -1;
    // A plug-in with the newer entry point takes the whole request, including the text output, and
    // fills result. The older one takes only input and output, so facts get an empty filter name
    // and a page count of -1.
    const int code = plugin_.exportDocument
                         ? plugin_.exportDocument(session_, &request, &result, &error)
                         : plugin_.exportPdf(session_, request.inputUrl, request.outputUrl, &error);
    if (facts) {
        // The filter name is terminated at its last byte before it is read, in case the plug-in
        // filled the whole array.
        result.filterName[sizeof result.filterName - 1] = '\0';
        facts->filterName = QString::fromUtf8(result.filterName);
        facts->pageCount = static_cast<int>(result.pageCount);
    }
    if (code != 0) {
        // An office that died under the call may leave its starter running for a while; without
        // this, every following document would fail on the dead connection.
        if (!Listening()) {
            std::lock_guard lock(processMutex_);
            // With lost_ set, Alive and MemoryInUse treat the office as gone, so ShutDown skips
            // the terminate request and the wait.
            lost_ = true;
        }
        throw PluginFailure(error);
    }
}

bool OfficeProcess::Listening() const {
    // An office that is going down may still take a connection into its queue: it is asked
    // twice, a moment apart.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) QThread::msleep(200);
        if (!AcceptsConnections()) return false;
    }
    return true;
}

bool OfficeProcess::AcceptsConnections() const {
    // Only the accepting pipe is probed, once in each socket folder; a path too long for sun_path
    // is skipped.
    for (const QString& file : OfficePipeFiles(QString(), pipe_)) {
        const QByteArray path = QFile::encodeName(file);
        sockaddr_un address{};
        if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) continue;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return true;  // cannot tell: taken as listening
        const bool answered =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        // A connection accepted in either folder counts as listening; if neither folder's socket
        // accepts one, the result is false.
        if (answered) return true;
    }
    return false;
}

void OfficeProcess::Kill() {
    std::lock_guard lock(processMutex_);
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        lost_ = true;  // its first process may take a moment to end
    }
}

void OfficeProcess::EndGroup() {
    {
        std::lock_guard lock(processMutex_);
        // The starter process is killed directly, and then the whole group is given
        // kOfficeGroupEndMs to end.
        if (process_.Running()) process_.Kill();
        pid_ = 0;
    }
    if (group_ > 0) platform::KillProcessGroup(group_, kOfficeGroupEndMs);
}

void OfficeProcess::RemoveFiles(bool discardProfile) {
    // A record_ of 0 means not registered, and clearing it makes a second call leave the registry
    // alone.
    if (record_) {
        ForgetOffice(record_);
        record_ = 0;
    }
    // discardProfile overrides keepProfile_, so the whole profile is removed.
    RemoveEndedOfficeFiles(profileFolder_, pipe_, keepProfile_ && !discardProfile);
}

bool OfficeProcess::ShutDown(std::chrono::milliseconds quitBound) {
    // Nothing was started, or it has already been shut down: this counts as ended in time.
    if (!started_) return true;
    bool endedInTime = true;
    if (session_) {
        if (Alive()) {
            const OfficePlugin* plugin = &plugin_;
            VloSession* session = session_;
            auto call = StartOfficeCall(
                [plugin, session](VloError* e) { return plugin->terminate(session, e); });
            if (WaitForOfficeCall(*call, quitBound)) {
                // asked_ records that terminate returned within quitBound; only such an office is
                // given time below to exit on its own.
                asked_ = true;
            } else {
                endedInTime = false;
                EndGroup();
                // A request that still does not return keeps its session (it may be using it).
                if (WaitForOfficeCall(*call, kAfterKill)) plugin_.release(session_);
                session_ = nullptr;
            }
        }
        // A session whose office is no longer alive is released without any terminate request.
        if (session_) plugin_.release(session_);
        session_ = nullptr;
    }
    // An office asked to end gets a few seconds to do so; any other is ended at once.
    if (asked_ && Alive()) {
        QElapsedTimer timer;
        timer.start();
        while (Alive() && timer.elapsed() < kQuitTimeoutMs) RestWithEvents(20);
        if (Alive()) endedInTime = false;
    }
    {
        std::lock_guard lock(processMutex_);
        // A first process still running at this point is killed, and the office counts as not
        // ended in time.
        if (process_.Running() && !process_.TryWait()) {
            endedInTime = false;
            process_.Kill();
        }
        pid_ = 0;
        lost_ = false;
    }
    // Whatever of the group is still alive (an office whose starter ended first) goes too,
    // before its files are removed.
    if (group_ > 0 && platform::ProcessGroupAlive(group_)) {
        endedInTime = false;
        platform::KillProcessGroup(group_, kOfficeGroupEndMs);
    }
    group_ = 0;
    // Only an office that ended on request leaves a profile fit to start the next one on.
    RemoveFiles(!(asked_ && endedInTime));
    // Cleared so that the next Start, or a second ShutDown, begins from nothing.
    started_ = asked_ = false;
    return endedInTime;
}

}  // namespace vellumate
