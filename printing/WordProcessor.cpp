#include "printing/WordProcessor.h"

#include <unistd.h>

#include <QCoreApplication>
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

#include "convert/FileUtil.h"
#include "diag/Failure.h"
#include "platform/Process.h"
#include "tools/lo-automation/LoAutomation.h"

namespace vellumate {

namespace {

constexpr long kAutomationError = 440;
const QString kOfficeProgram = QStringLiteral("soffice");
const QString kOfficeFallbackPath = QStringLiteral("/usr/lib/libreoffice/program/soffice");
constexpr int kConnectTimeoutMs = 60000;
constexpr int kQuitTimeoutMs = 5000;

// Print jobs must go to the user's effective default printer: these would override it.
const QStringList kPrinterOverrides = {QStringLiteral("LPDEST"), QStringLiteral("PRINTER")};

void LetEventsRun() {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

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

Failure PluginFailure(const VloError& error) {
    return Failure(error.code ? error.code : kAutomationError, QString::fromUtf8(error.message));
}

// One LibreOffice process of our own (private profile, private pipe), driven through the plug-in.
class OfficeApplication : public WordApplication {
public:
    OfficeApplication(const Plugin& plugin, const QString& soffice) : plugin_(plugin) {
        profileFolder_ = NewOfficeProfileFolder();
        const QString pipe = UniquePipeName();
        platform::StartOptions options;
        options.windowStyle = platform::WindowStyle::kHidden;
        options.removeEnvironment = kPrinterOverrides;
        options.newProcessGroup = true;
        try {
            process_ = platform::Process::Start(
                QStringList{soffice, QStringLiteral("--headless"), QStringLiteral("--invisible"),
                            QStringLiteral("--nologo"), QStringLiteral("--nodefault"),
                            QStringLiteral("--norestore"), QStringLiteral("--nolockcheck"),
                            QStringLiteral("-env:UserInstallation=") +
                                QUrl::fromLocalFile(profileFolder_).toString(QUrl::FullyEncoded),
                            QStringLiteral("--accept=pipe,name=%1;urp;StarOffice.ComponentContext")
                                .arg(pipe)},
                options);
        } catch (...) {
            QDir(profileFolder_).removeRecursively();
            throw;
        }
        Connect(pipe);
    }

    ~OfficeApplication() override { ShutDown(); }

    void Open(const QString& path, bool readOnly) override {
        if (!QFileInfo(path).isFile()) {
            throw Failure(FailureCode::kFileNotFound, QStringLiteral("File not found: ") + path);
        }
        const QByteArray url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())
                                   .toString(QUrl::FullyEncoded)
                                   .toUtf8();
        VloError error{};
        if (plugin_.open(Session(), url.constData(), readOnly ? 1 : 0, &error) != 0) {
            throw PluginFailure(error);
        }
    }

    void PrintOut() override {
        VloError error{};
        if (plugin_.print(Session(), &error) != 0) throw PluginFailure(error);
    }

    void CloseActiveDocument(int saveChanges) override {
        VloError error{};
        if (plugin_.close(Session(), saveChanges, &error) != 0) throw PluginFailure(error);
    }

    void Quit() override {
        VloError error{};
        const int asked = plugin_.terminate(Session(), &error);
        plugin_.release(session_);
        session_ = nullptr;
        const bool endedInTime = ShutDown();
        if (asked != 0) throw PluginFailure(error);
        if (!endedInTime) {
            throw Failure(
                FailureCode::kTimedOut,
                QStringLiteral("The word processor did not end in time; it was stopped."));
        }
    }

private:
    VloSession* Session() {
        if (!session_)
            throw Failure(kAutomationError, QStringLiteral("The word processor has ended."));
        return session_;
    }

    void Connect(const QString& pipe) {
        const QByteArray name = pipe.toUtf8();
        QElapsedTimer timer;
        timer.start();
        VloError error{};
        for (;;) {
            session_ = plugin_.connect(name.constData(), &error);
            if (session_) return;
            if (process_.TryWait() || timer.elapsed() > kConnectTimeoutMs) break;
            LetEventsRun();
            QThread::msleep(100);
        }
        ShutDown();
        throw PluginFailure(error);
    }

    // Ends our office process (asking first when it has not been asked yet), kills it when it
    // does not end in time, and removes the private profile. Returns true when it ended by itself.
    bool ShutDown() {
        if (session_) {
            VloError ignored{};
            plugin_.terminate(session_, &ignored);
            plugin_.release(session_);
            session_ = nullptr;
        }
        bool endedInTime = true;
        if (process_.Running()) {
            QElapsedTimer timer;
            timer.start();
            while (!process_.TryWait() && timer.elapsed() < kQuitTimeoutMs) {
                LetEventsRun();
                QThread::msleep(50);
            }
            if (process_.Running()) {
                endedInTime = false;
                process_.Kill();
            }
        }
        if (process_.KillLeftovers()) endedInTime = false;
        if (!profileFolder_.isEmpty()) {
            QDir(profileFolder_).removeRecursively();
            profileFolder_.clear();
        }
        return endedInTime;
    }

    const Plugin& plugin_;
    QString profileFolder_;
    platform::Process process_;
    VloSession* session_ = nullptr;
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
                                                           const QString& officeProgram) {
    try {
        if (officeProgram.isEmpty()) return nullptr;
        for (const QString& file : pluginFiles) {
            if (const Plugin* plugin = LoadPlugin(file)) {
                return std::make_unique<OfficeApplication>(*plugin, officeProgram);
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

QString WordpadPrintCommandLine(const QString& wordpadPath, const QString& profileFolder,
                                const QString& inputPath) {
    return wordpadPath + QStringLiteral(" --headless -env:UserInstallation=") +
           QUrl::fromLocalFile(profileFolder).toString(QUrl::FullyEncoded) +
           QStringLiteral(" -p ") + platform::QuoteArgument(inputPath);
}

void StartWordpadPrint(const QString& commandLine, const QString& profileFolder) {
    platform::StartOptions options;
    options.windowStyle = platform::WindowStyle::kMinimised;
    options.removeEnvironment = kPrinterOverrides;
    platform::Process process;
    try {
        process = platform::Process::Start(commandLine, options);
    } catch (...) {
        if (!profileFolder.isEmpty()) QDir(profileFolder).removeRecursively();
        throw;
    }
    // Not waited for: the reaper collects it and then removes its profile, which no other
    // office process ever uses.
    process.Detach([profileFolder] {
        if (!profileFolder.isEmpty()) QDir(profileFolder).removeRecursively();
    });
}

void PrintDocument(const QString& inputPath, MainWindowView& window, Guard& guard,
                   const WordProcessorBackend& backend) {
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
