#include "platform/Office.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "diag/Failure.h"
#include "platform/OfficeConfinement.h"
#include "platform/Program.h"
#include "tools/lo-automation/LoAutomation.h"

namespace vellumate {

struct OfficePlugin {
    decltype(&vlo_connect) connect = nullptr;
    decltype(&vlo_open) open = nullptr;
    decltype(&vlo_print) print = nullptr;
    decltype(&vlo_close) close = nullptr;
    decltype(&vlo_terminate) terminate = nullptr;
    decltype(&vlo_release) release = nullptr;
    decltype(&vlo_export_pdf) exportPdf = nullptr;  // absent in older plug-ins
    decltype(&vlo_export) exportDocument = nullptr;
};

// One plug-in call on a thread of its own; the caller waits for it within a bound.
struct OfficeCall {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int code = 0;
    VloError error{};
};

namespace {

constexpr long kOfficeError = 440;
const QString kOfficeProgram = QStringLiteral("soffice");
const QString kOfficeFallbackPath = QStringLiteral("/usr/lib/libreoffice/program/soffice");
// How long an office asked to end may take before it is killed.
constexpr int kQuitTimeoutMs = 5000;
// After SIGKILL an office group is gone within milliseconds; this only bounds the wait.
constexpr int kGroupEndMs = 5000;
// A call whose office was killed returns as soon as its connection breaks.
constexpr std::chrono::milliseconds kAfterKill{5000};
const QString kPipeArgument = QStringLiteral("--accept=pipe,name=");
const QString kProfileArgument = QStringLiteral("-env:UserInstallation=");

// Print jobs must go to the user's effective default printer: these would override it.
const QStringList kPrinterOverrides = {QStringLiteral("LPDEST"), QStringLiteral("PRINTER")};

struct LoadedPlugin {
    const OfficePlugin* plugin = nullptr;
    QString why;
};

LoadedPlugin LoadPluginFile(const QString& file) {
    LoadedPlugin result;
    auto* library = new QLibrary(file);  // kept loaded on purpose
    if (!library->load()) {
        result.why = library->errorString();
        delete library;
        return result;
    }
    const auto version =
        reinterpret_cast<decltype(&vlo_api_version)>(library->resolve("vlo_api_version"));
    auto* plugin = new OfficePlugin;
    plugin->connect = reinterpret_cast<decltype(plugin->connect)>(library->resolve("vlo_connect"));
    plugin->open = reinterpret_cast<decltype(plugin->open)>(library->resolve("vlo_open"));
    plugin->print = reinterpret_cast<decltype(plugin->print)>(library->resolve("vlo_print"));
    plugin->close = reinterpret_cast<decltype(plugin->close)>(library->resolve("vlo_close"));
    plugin->terminate =
        reinterpret_cast<decltype(plugin->terminate)>(library->resolve("vlo_terminate"));
    plugin->release = reinterpret_cast<decltype(plugin->release)>(library->resolve("vlo_release"));
    plugin->exportPdf =
        reinterpret_cast<decltype(plugin->exportPdf)>(library->resolve("vlo_export_pdf"));
    plugin->exportDocument =
        reinterpret_cast<decltype(plugin->exportDocument)>(library->resolve("vlo_export"));
    if (version && version() == VLO_API_VERSION && plugin->connect && plugin->open &&
        plugin->print && plugin->close && plugin->terminate && plugin->release) {
        result.plugin = plugin;
        return result;
    }
    result.why = QStringLiteral("%1 is not an office plug-in of this program's version").arg(file);
    delete plugin;
    library->unload();
    delete library;
    return result;
}

QString UniquePipeName(const QString& prefix) {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("%1-%2-%3-%4")
        .arg(prefix)
        .arg(getpid())
        .arg(++counter)
        .arg(QDateTime::currentMSecsSinceEpoch());
}

QString ProfileUrl(const QString& profileFolder) {
    return QUrl::fromLocalFile(profileFolder).toString(QUrl::FullyEncoded);
}

QString TemporaryFolderOf(const QString& profileFolder) {
    return profileFolder + QStringLiteral("/tmp");
}

// The office names its single-instance pipe after the MD5 of its profile's URL, taken over the
// URL's UTF-16 (little-endian) code units and written as hex bytes without their leading zeros.
QString SingleInstancePipe(const QString& profileFolder) {
    const QString url = ProfileUrl(profileFolder);
    QByteArray units;
    units.reserve(url.size() * 2);
    for (const QChar c : url) {
        units += static_cast<char>(c.unicode() & 0xff);
        units += static_cast<char>(c.unicode() >> 8);
    }
    QString hash;
    for (const char byte : QCryptographicHash::hash(units, QCryptographicHash::Md5)) {
        hash += QString::number(static_cast<unsigned char>(byte), 16);
    }
    return QStringLiteral("SingleOfficeIPC_") + hash;
}

QByteArray FileUrl(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())
        .toString(QUrl::FullyEncoded)
        .toUtf8();
}

// The office processes this program started and has not seen end yet, so that closing the
// window can end them. Shared with the reaper threads of print commands.
struct RunningOffice {
    pid_t group = -1;
    QString profileFolder;
    QString pipeName;
    bool keepProfile = false;
};

std::mutex& OfficesMutex() {
    static std::mutex mutex;
    return mutex;
}

QHash<quint64, RunningOffice>& Offices() {
    static auto* offices = new QHash<quint64, RunningOffice>;  // never destroyed: reapers use it
    return *offices;
}

quint64 RememberOffice(const RunningOffice& office) {
    static std::atomic<quint64> next{0};
    const quint64 id = ++next;
    std::lock_guard lock(OfficesMutex());
    Offices().insert(id, office);
    return id;
}

// False when the office was already taken over by EndOfficeProcesses.
bool ForgetOffice(quint64 id) {
    std::lock_guard lock(OfficesMutex());
    return Offices().remove(id) > 0;
}

// An ended office's files: its sockets, and its profile, or of a kept profile the temporary
// folder inside it.
void RemoveEndedOfficeFiles(const QString& profileFolder, const QString& pipeName,
                            bool keepProfile) {
    if (keepProfile) {
        RemoveOfficeSockets(profileFolder, pipeName);
        QDir(TemporaryFolderOf(profileFolder)).removeRecursively();
    } else {
        RemoveOfficeFiles(profileFolder, pipeName);
    }
}

// True on the window's thread, whose events must keep flowing while the office is waited for.
bool OnWindowThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

// A short rest between looks at the office: the window's events flow meanwhile.
void Rest(int ms) {
    if (OnWindowThread()) ProcessPendingEvents();
    QThread::msleep(static_cast<unsigned long>(ms));
}

std::shared_ptr<OfficeCall> StartCall(std::function<int(VloError*)> call) {
    auto state = std::make_shared<OfficeCall>();
    // Detached: a call into an office that never answers may outlive its bound; it only holds
    // this shared state and the session it was given.
    std::thread([state, call = std::move(call)] {
        VloError error{};
        const int code = call(&error);
        std::lock_guard lock(state->mutex);
        state->code = code;
        state->error = error;
        state->done = true;
        state->ended.notify_all();
    }).detach();
    return state;
}

// Waits for the call (the window's events flowing meanwhile on its thread). False when the bound
// passed or *stop was set first.
bool WaitForCall(OfficeCall& call, std::chrono::milliseconds bound,
                 const std::atomic<bool>* stop = nullptr) {
    const bool windowThread = OnWindowThread();
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        {
            std::unique_lock lock(call.mutex);
            if (call.ended.wait_for(lock, std::chrono::milliseconds(15),
                                    [&] { return call.done; })) {
                return true;
            }
        }
        if (timer.elapsed() >= bound.count() || (stop && *stop)) return false;
        if (windowThread) ProcessPendingEvents();
    }
}

QString Seconds(std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return QString::number(seconds > 0 ? seconds : 1);
}

Failure PluginFailure(const VloError& error) {
    return Failure(error.code ? error.code : kOfficeError, QString::fromUtf8(error.message));
}

}  // namespace

QString FindOfficeProgram() {
    const QString found = platform::FindProgram(kOfficeProgram);
    if (!found.isEmpty()) return found;
    return platform::FindProgram(kOfficeFallbackPath);
}

QStringList OfficePluginFiles() {
    QStringList files;
    if (!QCoreApplication::instance()) return files;
    const QString own = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral("/lib" VLO_PLUGIN_BASENAME ".so");
    for (const QString& folder :
         {own, own + QStringLiteral("/../lib"), own + QStringLiteral("/../bin")}) {
        files << QDir::cleanPath(folder + name);
    }
    return files;
}

const OfficePlugin* LoadOfficePlugin(const QStringList& files, QString* why) {
    static QMutex mutex;
    // Never destroyed: the libraries stay loaded until the program ends.
    static auto* loaded = new QHash<QString, LoadedPlugin>;
    QMutexLocker lock(&mutex);
    QString reason;
    for (const QString& file : files) {
        if (!QFileInfo(file).isFile()) continue;
        auto found = loaded->constFind(file);
        if (found == loaded->constEnd()) found = loaded->insert(file, LoadPluginFile(file));
        if (found->plugin) return found->plugin;
        reason = found->why;
    }
    if (why) {
        *why = reason.isEmpty() ? QStringLiteral("the office plug-in lib" VLO_PLUGIN_BASENAME
                                                 ".so is not installed")
                                : reason;
    }
    return nullptr;
}

bool CanExportPdf(const OfficePlugin& plugin) { return plugin.exportPdf != nullptr; }

QString NewOfficeProfileFolder() {
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/vellumate-office-XXXXXX"));
    if (!folder.isValid()) {
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("Cannot create a profile folder for the word processor: ") +
                          folder.errorString());
    }
    folder.setAutoRemove(false);
    return folder.path();
}

QStringList OfficeEnvironment(const QString& profileFolder) {
    const QString temporary = TemporaryFolderOf(profileFolder);
    const QByteArray name = QFile::encodeName(temporary);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        throw Failure(FileSystemFailureCode(error),
                      QStringLiteral("Cannot create a temporary folder for the word processor: ") +
                          QString::fromLocal8Bit(std::strerror(error)));
    }
    return {QStringLiteral("TMPDIR=") + temporary};
}

QStringList OfficePipeFiles(const QString& profileFolder, const QString& pipeName) {
    const QString prefix = QStringLiteral("OSL_PIPE_%1_").arg(::geteuid());
    QStringList names;
    if (!pipeName.isEmpty()) names << prefix + pipeName;
    if (!profileFolder.isEmpty()) names.prepend(prefix + SingleInstancePipe(profileFolder));
    QStringList files;
    for (const QString& folder : {QStringLiteral("/tmp"), QStringLiteral("/var/tmp")}) {
        for (const QString& name : names) files << folder + QLatin1Char('/') + name;
    }
    return files;
}

void RemoveOfficeSockets(const QString& profileFolder, const QString& pipeName) {
    for (const QString& file : OfficePipeFiles(profileFolder, pipeName)) {
        // Only a socket of ours: the shared folder may hold anything under that name.
        const QByteArray name = QFile::encodeName(file);
        struct stat info {};
        if (::lstat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            ::unlink(name.constData());
        }
    }
}

void RemoveOfficeFiles(const QString& profileFolder, const QString& pipeName) {
    if (profileFolder.isEmpty()) return;
    RemoveOfficeSockets(profileFolder, pipeName);
    QDir(profileFolder).removeRecursively();
}

OfficeCommandLine ReadOfficeCommandLine(const QStringList& arguments) {
    OfficeCommandLine found;
    for (const QString& argument : arguments) {
        if (argument.startsWith(kPipeArgument)) {
            found.pipeName = argument.mid(kPipeArgument.size()).section(QLatin1Char(';'), 0, 0);
        } else if (argument.startsWith(kProfileArgument)) {
            const QUrl url(argument.mid(kProfileArgument.size()));
            if (url.isLocalFile()) found.profileFolder = url.toLocalFile();
        }
    }
    return found;
}

QStringList OfficePrintCommand(const QString& program, const QString& profileFolder,
                               const QString& inputPath) {
    return {program, QStringLiteral("--headless"), kProfileArgument + ProfileUrl(profileFolder),
            QStringLiteral("-p"), inputPath};
}

QString OfficePrintCommandLine(const QString& program, const QString& profileFolder,
                               const QString& inputPath) {
    const QStringList command = OfficePrintCommand(program, profileFolder, inputPath);
    QStringList parts{command.first()};  // as read: a quoted location stays quoted
    for (qsizetype i = 1; i + 1 < command.size(); ++i) {
        const QString& option = command[i];
        const bool plain = !option.isEmpty() && !option.contains(QLatin1Char(' ')) &&
                           !option.contains(QLatin1Char('\t')) &&
                           !option.contains(QLatin1Char('"'));
        parts << (plain ? option : platform::QuoteArgument(option));
    }
    parts << platform::QuoteArgument(command.last());  // the document: always one argument
    return parts.join(QLatin1Char(' '));
}

std::shared_ptr<OfficePrintProcess> StartOfficePrint(const QString& commandLine,
                                                     const QString& profileFolder) {
    platform::StartOptions options;
    options.windowStyle = platform::WindowStyle::kMinimised;
    options.removeEnvironment = kPrinterOverrides;
    // Its own group, so that the office it starts in turn can be ended with it.
    options.newProcessGroup = true;
    platform::Process process;
    try {
        if (!profileFolder.isEmpty()) options.setEnvironment = OfficeEnvironment(profileFolder);
        process = platform::Process::Start(commandLine, options);
    } catch (...) {
        RemoveOfficeFiles(profileFolder);
        throw;
    }
    const pid_t group = process.Pid();
    const quint64 record = RememberOffice({group, profileFolder, QString(), false});
    std::shared_ptr<OfficePrintProcess> print(new OfficePrintProcess(group, profileFolder, record));
    // Not waited for: the reaper collects it, ends what is left of its group and removes its
    // profile and pipe, which no other office process ever uses.
    process.Detach([record, group, profileFolder, ended = print->ended_] {
        // Unless Finish or the program's close path took it over (they clean up themselves).
        if (ForgetOffice(record)) {
            if (platform::ProcessGroupAlive(group)) platform::KillProcessGroup(group, kGroupEndMs);
            RemoveOfficeFiles(profileFolder);
        }
        *ended = true;
    });
    return print;
}

bool OfficePrintProcess::Finish(std::chrono::milliseconds grace) {
    QElapsedTimer timer;
    timer.start();
    while (Running() && timer.elapsed() < grace.count()) Rest(20);
    if (!Running()) return true;
    if (ForgetOffice(record_)) {
        // Its leader is still ours to reap (the reaper does), so the group's number is still its.
        platform::KillProcessGroup(group_, kGroupEndMs);
        RemoveOfficeFiles(profileFolder_);
    }
    // The reaper sees the leader end and marks it ended; bounded, in case it is held up.
    timer.restart();
    while (Running() && timer.elapsed() < kGroupEndMs) Rest(5);
    return false;
}

void EndOfficeProcesses() {
    QList<RunningOffice> offices;
    {
        std::lock_guard lock(OfficesMutex());
        offices = Offices().values();
        Offices().clear();
    }
    for (const RunningOffice& office : offices) {
        platform::KillProcessGroup(office.group, kGroupEndMs);
        RemoveEndedOfficeFiles(office.profileFolder, office.pipeName, office.keepProfile);
    }
}

// ------------------------------------------------------------------------------------------------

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
    return pid_ > 0 && !lost_ ? platform::TreeDataMemoryBytes(pid_) : 0;
}

void OfficeProcess::Start(std::chrono::milliseconds bound, const std::atomic<bool>* stop) {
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
    options.removeEnvironment = kPrinterOverrides;
    options.newProcessGroup = true;
    options.memoryLimitBytes = memoryLimit_;
    try {
        options.setEnvironment = OfficeEnvironment(profileFolder_);
        const QStringList command{
            program_,
            QStringLiteral("--headless"),
            QStringLiteral("--invisible"),
            QStringLiteral("--nologo"),
            QStringLiteral("--nodefault"),
            QStringLiteral("--norestore"),
            QStringLiteral("--nolockcheck"),
            kProfileArgument + ProfileUrl(profileFolder_),
            kPipeArgument + pipe_ + QStringLiteral(";urp;StarOffice.ComponentContext")};
        platform::Process started;
        if (confinement_.enabled) {
            WriteConfinedSettings(profileFolder_, confinement_.followLinks);
            started = StartConfinedOffice(command, options, profileFolder_, confinement_.readable);
        } else {
            started = platform::Process::Start(command, options);
        }
        std::lock_guard lock(processMutex_);
        process_ = std::move(started);
        pid_ = group_ = process_.Pid();
    } catch (...) {
        RemoveFiles();
        started_ = false;
        throw;
    }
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
        auto result = std::make_shared<VloSession*>(nullptr);
        auto call = StartCall([plugin, name, result](VloError* e) {
            *result = plugin->connect(name.constData(), e);
            return *result ? 0 : -1;
        });
        const auto left = bound - std::chrono::milliseconds(timer.elapsed());
        const QString timedOut =
            QStringLiteral("the office program did not answer within %1 s").arg(Seconds(bound));
        if (!WaitForCall(*call, std::max(left, std::chrono::milliseconds(0)), stop)) {
            // A connection that never completes: the office is ended, which ends the call.
            EndGroup();
            if (WaitForCall(*call, kAfterKill) && *result) plugin_.release(*result);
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
        Rest(100);
    }
    ShutDown();
    throw Failure(FailureCode::kGeneric, reason);
}

bool OfficeProcess::Alive() {
    std::lock_guard lock(processMutex_);
    if (pid_ <= 0 || lost_) return false;
    if (process_.TryWait()) {
        // Ended and reaped: nothing may signal its number again. What it started in its group is
        // ended by ShutDown.
        pid_ = 0;
        return false;
    }
    return true;
}

void OfficeProcess::ExportPdf(const QString& input, const QString& pdf, ExportFacts* facts) {
    if (!session_) {
        throw Failure(kOfficeError, QStringLiteral("the office program is not running"));
    }
    if (!plugin_.exportPdf) {
        throw Failure(kOfficeError, QStringLiteral("the office plug-in cannot export PDFs"));
    }
    VloError error{};
    const QByteArray inputUrl = FileUrl(input);
    const QByteArray pdfUrl = FileUrl(pdf);
    VloExportRequest request{sizeof(VloExportRequest), inputUrl.constData(), pdfUrl.constData()};
    VloExportResult result{};
    result.structSize = sizeof result;
    result.pageCount = -1;
    const int code = plugin_.exportDocument
                         ? plugin_.exportDocument(session_, &request, &result, &error)
                         : plugin_.exportPdf(session_, request.inputUrl, request.outputUrl, &error);
    if (facts) {
        result.filterName[sizeof result.filterName - 1] = '\0';
        facts->filterName = QString::fromUtf8(result.filterName);
        facts->pageCount = static_cast<int>(result.pageCount);
    }
    if (code != 0) {
        // An office that died under the call may leave its starter running for a while; without
        // this, every following document would fail on the dead connection.
        if (!Listening()) {
            std::lock_guard lock(processMutex_);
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
        if (process_.Running()) process_.Kill();
        pid_ = 0;
    }
    if (group_ > 0) platform::KillProcessGroup(group_, kGroupEndMs);
}

void OfficeProcess::RemoveFiles(bool discardProfile) {
    if (record_) {
        ForgetOffice(record_);
        record_ = 0;
    }
    RemoveEndedOfficeFiles(profileFolder_, pipe_, keepProfile_ && !discardProfile);
}

bool OfficeProcess::ShutDown(std::chrono::milliseconds quitBound) {
    if (!started_) return true;
    bool endedInTime = true;
    if (session_) {
        if (Alive()) {
            const OfficePlugin* plugin = &plugin_;
            VloSession* session = session_;
            auto call =
                StartCall([plugin, session](VloError* e) { return plugin->terminate(session, e); });
            if (WaitForCall(*call, quitBound)) {
                asked_ = true;
            } else {
                endedInTime = false;
                EndGroup();
                // A request that still does not return keeps its session (it may be using it).
                if (WaitForCall(*call, kAfterKill)) plugin_.release(session_);
                session_ = nullptr;
            }
        }
        if (session_) plugin_.release(session_);
        session_ = nullptr;
    }
    // An office asked to end gets a few seconds to do so; any other is ended at once.
    if (asked_ && Alive()) {
        QElapsedTimer timer;
        timer.start();
        while (Alive() && timer.elapsed() < kQuitTimeoutMs) Rest(20);
        if (Alive()) endedInTime = false;
    }
    {
        std::lock_guard lock(processMutex_);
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
        platform::KillProcessGroup(group_, kGroupEndMs);
    }
    group_ = 0;
    // Only an office that ended on request leaves a profile fit to start the next one on.
    RemoveFiles(!(asked_ && endedInTime));
    started_ = asked_ = false;
    return endedInTime;
}

// ------------------------------------------------------------------------------------------------

OfficeAutomation::OfficeAutomation(const OfficePlugin& plugin, const QString& program,
                                   const OfficeBounds& bounds)
    : plugin_(plugin),
      bounds_(bounds),
      office_(plugin, program, NewOfficeProfileFolder(), QStringLiteral("vellumate"), false) {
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
    const QByteArray url = FileUrl(path);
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
    auto state = StartCall(std::move(call));
    if (!WaitForCall(*state, bound)) {
        Stop(*state);
        const QString document =
            document_.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(document_);
        throw Failure(FailureCode::kTimedOut,
                      QStringLiteral("The word processor did not %1%2 within %3 seconds; it "
                                     "was stopped.")
                          .arg(what, document, Seconds(bound)));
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
    if (WaitForCall(call, kAfterKill) && office_.session_) plugin_.release(office_.session_);
    office_.session_ = nullptr;
    office_.ShutDown();
}

}  // namespace vellumate
