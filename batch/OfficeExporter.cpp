#include "batch/OfficeExporter.h"

#include <signal.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QUrl>
#include <chrono>
#include <thread>

#include "diag/Failure.h"
#include "tools/lo-automation/LoAutomation.h"

namespace vellumate::batch {

struct ExportPlugin {
    decltype(&vlo_connect) connect = nullptr;
    decltype(&vlo_export_pdf) exportPdf = nullptr;
    decltype(&vlo_terminate) terminate = nullptr;
    decltype(&vlo_release) release = nullptr;
};

namespace {

constexpr long kOfficeError = 440;
constexpr int kQuitTimeoutMs = 5000;

QString UniquePipeName() {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("vellumate-convert-%1-%2-%3")
        .arg(getpid())
        .arg(++counter)
        .arg(std::chrono::steady_clock::now().time_since_epoch().count());
}

QByteArray FileUrl(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath())
        .toString(QUrl::FullyEncoded)
        .toUtf8();
}

// The socket the office listens on for later starts with the same profile: /tmp/OSL_PIPE_<uid>_
// SingleOfficeIPC_ and the MD5 of the profile's URL (its UTF-16 code units), each byte in hex
// without leading zero. A killed office leaves it behind, so it is removed by name.
QString SingleInstanceSocket(const QString& profileUrl) {
    QByteArray units;
    for (const QChar c : profileUrl) {
        units.append(static_cast<char>(c.unicode() & 0xff));
        units.append(static_cast<char>(c.unicode() >> 8));
    }
    QString hash;
    for (const char byte : QCryptographicHash::hash(units, QCryptographicHash::Md5)) {
        hash += QString::number(static_cast<unsigned char>(byte), 16);
    }
    return QStringLiteral("/tmp/OSL_PIPE_%1_SingleOfficeIPC_%2").arg(::getuid()).arg(hash);
}

}  // namespace

const ExportPlugin* LoadExportPlugin(const QStringList& files, QString* why) {
    for (const QString& file : files) {
        if (!QFileInfo(file).isFile()) continue;
        auto* library = new QLibrary(file);  // kept loaded: UNO's libraries are not made to unload
        if (!library->load()) {
            if (why) *why = library->errorString();
            delete library;
            continue;
        }
        auto* plugin = new ExportPlugin;
        plugin->connect =
            reinterpret_cast<decltype(plugin->connect)>(library->resolve("vlo_connect"));
        plugin->exportPdf =
            reinterpret_cast<decltype(plugin->exportPdf)>(library->resolve("vlo_export_pdf"));
        plugin->terminate =
            reinterpret_cast<decltype(plugin->terminate)>(library->resolve("vlo_terminate"));
        plugin->release =
            reinterpret_cast<decltype(plugin->release)>(library->resolve("vlo_release"));
        if (plugin->connect && plugin->exportPdf && plugin->terminate && plugin->release)
            return plugin;
        if (why) *why = QStringLiteral("%1 cannot export PDFs (an older plug-in)").arg(file);
        delete plugin;
    }
    if (why && why->isEmpty()) {
        *why = QStringLiteral("the office plug-in lib" VLO_PLUGIN_BASENAME ".so is not installed");
    }
    return nullptr;
}

OfficeExporter::OfficeExporter(const ExportPlugin& plugin, QString program, QString folder)
    : plugin_(plugin), program_(std::move(program)), folder_(std::move(folder)) {}

OfficeExporter::~OfficeExporter() { Shutdown(); }

void OfficeExporter::Start(int timeoutMs, const std::atomic<bool>& stop) {
    Shutdown();
    const QString profile = folder_ + QStringLiteral("/profile");
    const QString temp = folder_ + QStringLiteral("/tmp");
    QDir().mkpath(profile);
    QDir().mkpath(temp);
    const QString pipe = UniquePipeName();
    const QString profileUrl = QUrl::fromLocalFile(profile).toString(QUrl::FullyEncoded);
    platform::StartOptions options;
    options.windowStyle = platform::WindowStyle::kHidden;
    options.newProcessGroup = true;
    options.setEnvironment << QStringLiteral("TMPDIR=") + temp;
    // The profile is kept across restarts of this slot: a fresh one costs seconds to create.
    platform::Process started = platform::Process::Start(
        QStringList{
            program_, QStringLiteral("--headless"), QStringLiteral("--invisible"),
            QStringLiteral("--nologo"), QStringLiteral("--nodefault"),
            QStringLiteral("--norestore"), QStringLiteral("--nolockcheck"),
            QStringLiteral("-env:UserInstallation=") +
                QUrl::fromLocalFile(profile).toString(QUrl::FullyEncoded),
            QStringLiteral("--accept=pipe,name=%1;urp;StarOffice.ComponentContext").arg(pipe)},
        options);
    {
        std::lock_guard lock(pidMutex_);
        process_ = std::move(started);
        pid_ = process_.Pid();
    }
    sockets_ = {QStringLiteral("/tmp/OSL_PIPE_%1_%2").arg(::getuid()).arg(pipe),
                SingleInstanceSocket(profileUrl)};

    const QByteArray name = pipe.toUtf8();
    QElapsedTimer timer;
    timer.start();
    VloError error{};
    for (;;) {
        session_ = plugin_.connect(name.constData(), &error);
        if (session_) break;
        if (stop || !Alive() || timer.elapsed() > timeoutMs) {
            const bool ended = !Alive();
            Shutdown();
            if (stop) throw Failure(FailureCode::kGeneric, QStringLiteral("stopped"));
            throw Failure(FailureCode::kGeneric,
                          ended ? QStringLiteral("the office program ended while starting")
                                : QStringLiteral("the office program did not answer within %1 s")
                                      .arg(timeoutMs / 1000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    exported_ = 0;
}

bool OfficeExporter::Alive() {
    std::lock_guard lock(pidMutex_);
    if (pid_ <= 0) return false;
    if (process_.TryWait()) {
        // Ended: whatever it started goes too, and nothing may signal its number again.
        process_.KillLeftovers();
        pid_ = 0;
        return false;
    }
    return true;
}

void OfficeExporter::ExportPdf(const QString& input, const QString& pdf) {
    if (!session_) throw Failure(kOfficeError, QStringLiteral("the office program is not running"));
    VloError error{};
    if (plugin_.exportPdf(session_, FileUrl(input).constData(), FileUrl(pdf).constData(), &error) !=
        0) {
        throw Failure(error.code ? error.code : kOfficeError, QString::fromUtf8(error.message));
    }
    ++exported_;
}

void OfficeExporter::Kill() {
    std::lock_guard lock(pidMutex_);
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void OfficeExporter::Reap() {
    std::lock_guard lock(pidMutex_);
    if (process_.Running()) process_.Kill();
    process_.KillLeftovers();
    pid_ = 0;
}

void OfficeExporter::Shutdown() {
    if (session_) {
        VloError ignored{};
        if (Alive()) plugin_.terminate(session_, &ignored);
        plugin_.release(session_);
        session_ = nullptr;
        QElapsedTimer timer;
        timer.start();
        while (Alive() && timer.elapsed() < kQuitTimeoutMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Reap();
    for (const QString& socket : sockets_) QFile::remove(socket);
    sockets_.clear();
    QDir(folder_ + QStringLiteral("/tmp")).removeRecursively();
}

}  // namespace vellumate::batch
