#include "printing/WordProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "tools/lo-automation/LoAutomation.h"

namespace vellumate {

namespace {

constexpr long kAutomationError = 440;
const QString kOfficeProgram = QStringLiteral("soffice");
const QString kOfficeFallbackPath = QStringLiteral("/usr/lib/libreoffice/program/soffice");
constexpr int kQuitTimeoutMs = 5000;
// After SIGKILL an office group is gone within milliseconds; this only bounds the wait.
constexpr int kGroupEndMs = 5000;
// A call whose office was killed returns as soon as its connection breaks.
constexpr std::chrono::milliseconds kAfterKill{5000};
constexpr long kInvalidFileFormat = 321;  // the classic "Invalid file format"

// Print jobs must go to the user's effective default printer: these would override it.
const QStringList kPrinterOverrides = {QStringLiteral("LPDEST"), QStringLiteral("PRINTER")};

// The plug-in, loaded once and kept for the life of the program (the UNO libraries it pulls in
// are not made to be unloaded).
struct Plugin {
    QLibrary* library = nullptr;
    decltype(&vlo_api_version) apiVersion = nullptr;
    decltype(&vlo_connect) connect = nullptr;
    decltype(&vlo_open) open = nullptr;
    decltype(&vlo_print) print = nullptr;
    decltype(&vlo_close) close = nullptr;
    decltype(&vlo_terminate) terminate = nullptr;
    decltype(&vlo_release) release = nullptr;
};

// Loads one plug-in file; nullptr when it is missing, not a library or of another version.
// Each file is tried once per program run.
const Plugin* LoadPlugin(const QString& file) {
    static QMutex mutex;
    // Never destroyed: the libraries stay loaded until the program ends.
    static auto* loaded = new QHash<QString, const Plugin*>;
    QMutexLocker lock(&mutex);
    if (loaded->contains(file)) return loaded->value(file);
    const Plugin* result = nullptr;
    if (QFileInfo(file).isFile()) {
        auto* library = new QLibrary(file);  // kept loaded on purpose
        if (library->load()) {
            auto* plugin = new Plugin;
            plugin->library = library;
            plugin->apiVersion =
                reinterpret_cast<decltype(plugin->apiVersion)>(library->resolve("vlo_api_version"));
            plugin->connect =
                reinterpret_cast<decltype(plugin->connect)>(library->resolve("vlo_connect"));
            plugin->open = reinterpret_cast<decltype(plugin->open)>(library->resolve("vlo_open"));
            plugin->print =
                reinterpret_cast<decltype(plugin->print)>(library->resolve("vlo_print"));
            plugin->close =
                reinterpret_cast<decltype(plugin->close)>(library->resolve("vlo_close"));
            plugin->terminate =
                reinterpret_cast<decltype(plugin->terminate)>(library->resolve("vlo_terminate"));
            plugin->release =
                reinterpret_cast<decltype(plugin->release)>(library->resolve("vlo_release"));
            if (plugin->apiVersion && plugin->apiVersion() == VLO_API_VERSION && plugin->connect &&
                plugin->open && plugin->print && plugin->close && plugin->terminate &&
                plugin->release) {
                result = plugin;
            } else {
                delete plugin;
                library->unload();
                delete library;
            }
        } else {
            delete library;
        }
    }
    loaded->insert(file, result);
    return result;
}

QString UniquePipeName() {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("vellumate-%1-%2-%3")
        .arg(getpid())
        .arg(++counter)
        .arg(QDateTime::currentMSecsSinceEpoch());
}

QString ProfileUrl(const QString& profileFolder) {
    return QUrl::fromLocalFile(profileFolder).toString(QUrl::FullyEncoded);
}

// The office processes this program started and has not seen end yet, so that closing the
// window can end them. Shared with the reaper threads of command-line prints.
struct RunningOffice {
    pid_t group = -1;
    QString profileFolder;
    QString pipeName;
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

// One plug-in call running on a thread of its own, so that the window's thread can keep
// processing events and give up on a call that never returns.
struct PluginCall {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int code = 0;
    VloError error{};
};

std::shared_ptr<PluginCall> StartPluginCall(std::function<int(VloError*)> call) {
    auto state = std::make_shared<PluginCall>();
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

// Waits for the call while the window's events keep flowing. False when the bound passed first.
bool WaitForPluginCall(PluginCall& call, std::chrono::milliseconds bound) {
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
        if (timer.elapsed() >= bound.count()) return false;
        ProcessPendingEvents();
    }
}

QString Seconds(std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return QString::number(seconds > 0 ? seconds : 1);
}

Failure PluginFailure(const VloError& error) {
    return Failure(error.code ? error.code : kAutomationError, QString::fromUtf8(error.message));
}

// One LibreOffice process of our own (private profile, private pipe, private temporary folder),
// driven through the plug-in. Every call into it is bounded; when a bound passes the office's
// whole process group is ended.
class OfficeApplication : public WordApplication {
public:
    OfficeApplication(const Plugin& plugin, const QString& soffice, const OfficeBounds& bounds)
        : plugin_(plugin), bounds_(bounds) {
        profileFolder_ = NewOfficeProfileFolder();
        pipe_ = UniquePipeName();
        platform::StartOptions options;
        options.windowStyle = platform::WindowStyle::kHidden;
        options.removeEnvironment = kPrinterOverrides;
        options.newProcessGroup = true;
        try {
            options.setEnvironment = OfficeEnvironment(profileFolder_);
            process_ = platform::Process::Start(
                QStringList{soffice, QStringLiteral("--headless"), QStringLiteral("--invisible"),
                            QStringLiteral("--nologo"), QStringLiteral("--nodefault"),
                            QStringLiteral("--norestore"), QStringLiteral("--nolockcheck"),
                            QStringLiteral("-env:UserInstallation=") + ProfileUrl(profileFolder_),
                            QStringLiteral("--accept=pipe,name=%1;urp;StarOffice.ComponentContext")
                                .arg(pipe_)},
                options);
        } catch (...) {
            RemoveOfficeFiles(profileFolder_, pipe_);
            throw;
        }
        record_ = RememberOffice({process_.Pid(), profileFolder_, pipe_});
        Connect();
    }

    ~OfficeApplication() override { ShutDown(); }

    void Open(const QString& path, bool readOnly) override {
        if (stopped_) return;
        if (!QFileInfo(path).isFile()) {
            throw Failure(FailureCode::kFileNotFound, QStringLiteral("File not found: ") + path);
        }
        document_ = path;
        const QByteArray url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())
                                   .toString(QUrl::FullyEncoded)
                                   .toUtf8();
        const Plugin& plugin = plugin_;
        VloSession* session = Session();
        const int flag = readOnly ? 1 : 0;
        try {
            Call(bounds_.open, QStringLiteral("open"), [&plugin, session, url, flag](VloError* e) {
                return plugin.open(session, url.constData(), flag, e);
            });
        } catch (const Failure& failure) {
            // In a batch the report must say which document the office refused.
            if (failure.description().contains(path)) throw;
            throw Failure(failure.code(),
                          QStringLiteral("%1 (\"%2\")").arg(failure.description(), path));
        }
    }

    void PrintOut() override {
        if (stopped_) return;
        const Plugin& plugin = plugin_;
        VloSession* session = Session();
        Call(bounds_.print, QStringLiteral("print"),
             [&plugin, session](VloError* e) { return plugin.print(session, e); });
    }

    void CloseActiveDocument(int saveChanges) override {
        if (stopped_) return;
        const Plugin& plugin = plugin_;
        VloSession* session = Session();
        Call(bounds_.close, QStringLiteral("close"), [&plugin, session, saveChanges](VloError* e) {
            return plugin.close(session, saveChanges, e);
        });
    }

    void Quit() override {
        if (stopped_) return;
        const Plugin& plugin = plugin_;
        VloSession* session = Session();
        std::exception_ptr failure;
        try {
            Call(bounds_.quit, QStringLiteral("end after"),
                 [&plugin, session](VloError* e) { return plugin.terminate(session, e); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (!stopped_) {
            plugin_.release(session_);
            session_ = nullptr;
            const bool endedInTime = ShutDown();
            if (!failure && !endedInTime) {
                throw Failure(
                    FailureCode::kTimedOut,
                    QStringLiteral("The word processor did not end in time; it was stopped."));
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    VloSession* Session() {
        if (!session_)
            throw Failure(kAutomationError, QStringLiteral("The word processor has ended."));
        return session_;
    }

    // Runs one plug-in call within its bound. A call that fails throws its failure; a call that
    // does not return in time ends our office and throws a time-out naming the document.
    void Call(std::chrono::milliseconds bound, const QString& what,
              std::function<int(VloError*)> call) {
        auto state = StartPluginCall(std::move(call));
        if (!WaitForPluginCall(*state, bound)) {
            Stop(*state);
            const QString document =
                document_.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(document_);
            throw Failure(FailureCode::kTimedOut,
                          QStringLiteral("The word processor did not %1%2 within %3 seconds; it "
                                         "was stopped.")
                              .arg(what, document, Seconds(bound)));
        }
        if (state->code != 0) throw PluginFailure(state->error);
    }

    // The bound of a call passed: ends the office's process group, which breaks the call's
    // connection so that it returns. A call that still does not return keeps its session (it
    // may be using it); nothing else here uses the office again.
    void Stop(PluginCall& call) {
        stopped_ = true;
        EndOffice();
        if (WaitForPluginCall(call, kAfterKill)) {
            if (session_) plugin_.release(session_);
        }
        session_ = nullptr;
        RemoveFiles();
    }

    void Connect() {
        const QByteArray name = pipe_.toUtf8();
        QElapsedTimer timer;
        timer.start();
        VloError error{};
        std::snprintf(error.message, sizeof error.message, "%s",
                      "Cannot connect to the word processor: it did not answer in time");
        const Plugin& plugin = plugin_;
        for (;;) {
            auto result = std::make_shared<VloSession*>(nullptr);
            auto state = StartPluginCall([&plugin, name, result](VloError* e) {
                *result = plugin.connect(name.constData(), e);
                return *result ? 0 : -1;
            });
            const auto left = bounds_.connect - std::chrono::milliseconds(timer.elapsed());
            if (!WaitForPluginCall(*state, std::max(left, std::chrono::milliseconds(0)))) {
                // A connection that never completes: the office is ended, which ends the call.
                EndOffice();
                if (WaitForPluginCall(*state, kAfterKill) && *result) plugin_.release(*result);
                break;
            }
            if (*result) {
                session_ = *result;
                return;
            }
            error = state->error;
            if (process_.TryWait() || timer.elapsed() > bounds_.connect.count()) break;
            ProcessPendingEvents();
            QThread::msleep(100);
        }
        ShutDown();
        throw PluginFailure(error);
    }

    // Kills our office's whole process group and waits until none of it is alive.
    void EndOffice() {
        const pid_t group = process_.Pid();
        if (process_.Running()) process_.Kill();
        platform::KillProcessGroup(group, kGroupEndMs);
    }

    void RemoveFiles() {
        if (record_) {
            ForgetOffice(record_);
            record_ = 0;
        }
        if (!profileFolder_.isEmpty()) {
            RemoveOfficeFiles(profileFolder_, pipe_);
            profileFolder_.clear();
        }
    }

    // Ends our office process (asking first when it has not been asked yet), kills it when it
    // does not end in time, and removes the private profile and pipes. Returns true when it
    // ended by itself.
    bool ShutDown() {
        if (session_ && !stopped_) {
            const Plugin& plugin = plugin_;
            VloSession* session = session_;
            auto state = StartPluginCall(
                [&plugin, session](VloError* e) { return plugin.terminate(session, e); });
            if (WaitForPluginCall(*state, bounds_.quit)) {
                plugin_.release(session_);
            } else {
                stopped_ = true;
                EndOffice();
                if (WaitForPluginCall(*state, kAfterKill)) plugin_.release(session_);
            }
            session_ = nullptr;
        }
        bool endedInTime = true;
        if (process_.Running()) {
            QElapsedTimer timer;
            timer.start();
            while (!process_.TryWait() && timer.elapsed() < kQuitTimeoutMs) {
                ProcessPendingEvents();
                QThread::msleep(50);
            }
            if (process_.Running()) {
                endedInTime = false;
                process_.Kill();
            }
        }
        // Whatever of the group is still alive (an office whose starter ended first) goes too,
        // before its files are removed.
        if (process_.Pid() > 0 && platform::ProcessGroupAlive(process_.Pid())) {
            endedInTime = false;
            platform::KillProcessGroup(process_.Pid(), kGroupEndMs);
        }
        RemoveFiles();
        return endedInTime;
    }

    const Plugin& plugin_;
    OfficeBounds bounds_;
    QString profileFolder_;
    QString pipe_;
    QString document_;
    platform::Process process_;
    VloSession* session_ = nullptr;
    quint64 record_ = 0;
    bool stopped_ = false;
};

}  // namespace

QString GetWordpadPath() {
    const QString found = platform::FindProgram(kOfficeProgram);
    if (!found.isEmpty()) return found;
    return platform::FindProgram(kOfficeFallbackPath);
}

QStringList WordPluginFiles() {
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

std::unique_ptr<WordApplication> CreateWordApplication() {
    return CreateWordApplicationFrom(WordPluginFiles(), GetWordpadPath());
}

std::unique_ptr<WordApplication> CreateWordApplicationFrom(const QStringList& pluginFiles,
                                                           const QString& officeProgram,
                                                           const OfficeBounds& bounds) {
    try {
        if (officeProgram.isEmpty()) return nullptr;
        for (const QString& file : pluginFiles) {
            if (const Plugin* plugin = LoadPlugin(file)) {
                return std::make_unique<OfficeApplication>(*plugin, officeProgram, bounds);
            }
        }
    } catch (...) {
        // Creation that fails for any reason gives none.
    }
    return nullptr;
}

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
    const QString temporary = profileFolder + QStringLiteral("/tmp");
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
    // The office names its single-instance pipe after the MD5 of its profile's URL, taken over
    // the URL's UTF-16 (little-endian) code units and written as hex bytes without their
    // leading zeros.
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
    const QString prefix = QStringLiteral("OSL_PIPE_%1_").arg(::geteuid());
    QStringList names{prefix + QStringLiteral("SingleOfficeIPC_") + hash};
    if (!pipeName.isEmpty()) names << prefix + pipeName;
    QStringList files;
    for (const QString& folder : {QStringLiteral("/tmp"), QStringLiteral("/var/tmp")}) {
        for (const QString& name : names) files << folder + QLatin1Char('/') + name;
    }
    return files;
}

void RemoveOfficeFiles(const QString& profileFolder, const QString& pipeName) {
    if (profileFolder.isEmpty()) return;
    for (const QString& file : OfficePipeFiles(profileFolder, pipeName)) {
        const QByteArray name = QFile::encodeName(file);
        struct stat info {};
        // Only a socket of ours: the shared folder may hold anything under that name.
        if (::lstat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            ::unlink(name.constData());
        }
    }
    QDir(profileFolder).removeRecursively();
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
        RemoveOfficeFiles(office.profileFolder, office.pipeName);
    }
}

bool IsMisnamedRtf(const QString& path) {
    if (!path.endsWith(QStringLiteral(".rtf"), Qt::CaseInsensitive)) return false;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) return false;
    // A folder, a pipe or a device is no document; opening a pipe could block for ever.
    if (!S_ISREG(info.st_mode)) return true;
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    static constexpr char kSignature[] = "{\\rtf";
    char head[sizeof kSignature - 1] = {};
    ssize_t n;
    do {
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    return n < static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSignature, sizeof head) != 0;
}

void CheckRtfSignature(const QString& path) {
    if (IsMisnamedRtf(path)) {
        throw Failure(kInvalidFileFormat,
                      QStringLiteral("\"%1\" is not an RTF document.").arg(path));
    }
}

QString WordpadPrintCommandLine(const QString& wordpadPath, const QString& profileFolder,
                                const QString& inputPath) {
    return wordpadPath + QStringLiteral(" --headless -env:UserInstallation=") +
           ProfileUrl(profileFolder) + QStringLiteral(" -p ") + platform::QuoteArgument(inputPath);
}

void StartWordpadPrint(const QString& commandLine, const QString& profileFolder) {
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
    const quint64 record = RememberOffice({group, profileFolder, QString()});
    // Not waited for: the reaper collects it, ends what is left of its group and removes its
    // profile and pipe, which no other office process ever uses.
    process.Detach([record, group, profileFolder] {
        if (!ForgetOffice(record)) return;  // the program's close path took it over
        if (platform::ProcessGroupAlive(group)) platform::KillProcessGroup(group, kGroupEndMs);
        RemoveOfficeFiles(profileFolder);
    });
}

void PrintDocument(const QString& inputPath, PointerControl& window, Guard& guard,
                   const WordProcessorBackend& backend) {
    // The office would import such a file as plain text and print its bytes: refused as its
    // opening, before any office starts.
    if (!guard.Step(182, [&] { CheckRtfSignature(inputPath); })) return;
    std::unique_ptr<WordApplication> app;
    guard.Step(172, [&] { app = backend.createApplication(); });
    if (guard.Test(174, [&] { return app == nullptr; })) {
        QString commandLine;
        QString profileFolder;
        guard.Step(176, [&] {
            const QString wordpad = backend.wordpadPath();
            profileFolder = backend.newProfileFolder();
            commandLine = WordpadPrintCommandLine(wordpad, profileFolder, inputPath);
        });
        guard.Step(178, [&] { backend.startDetached(commandLine, profileFolder); });
        return;
    }
    guard.Step(180, [&] { window.SetPointer(PointerShape::Wait); });
    guard.Step(182, [&] { app->Open(inputPath, true); });
    guard.Step(184, [&] { app->PrintOut(); });
    guard.Step(186, [&] {
        if (backend.waitSeconds) {
            backend.waitSeconds(2);
        } else {
            WaitSeconds(2);
        }
    });
    guard.Step(188, [&] { app->CloseActiveDocument(0); });
    guard.Step(190, [&] { app->Quit(); });
    guard.Step(192, [&] { app.reset(); });
}

}  // namespace vellumate
