/*
 * Prints one document through the word processor, with two routes. The usual route drives an
 * office automation object: open, print, pause, close, quit. The other route, used when no such
 * object can be created, builds a print command line and starts it without waiting.
 * OfficeWordProcessorSystem supplies both routes, and either uses the office found on the system
 * or a given plug-in list and program. It also keeps each started print process until it is seen
 * finished. PrintDocument first refuses a misnamed RTF file, then runs every later call as a
 * numbered guarded step.
 */
#include "printing/WordProcessor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cstring>

#include "diag/Failure.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficePlugin.h"
#include "platform/Program.h"

namespace vellumate {

namespace {

// The code that Failure carries when CheckRtfSignature refuses a file.
constexpr long kInvalidFileFormat = 321;  // the classic "Invalid file format"

// The automation object on our own office.
class OfficeWordApplication : public WordApplication {
public:
    // Takes sole ownership of the office automation object; each override forwards to it one for
    // one.
    explicit OfficeWordApplication(std::unique_ptr<OfficeAutomation> office)
        : office_(std::move(office)) {}
    void Open(const QString& path, bool readOnly) override { office_->Open(path, readOnly); }
    void PrintOut() override { office_->Print(); }
    // Any non-zero saveChanges becomes true, so only 0 closes without saving.
    void CloseActiveDocument(int saveChanges) override { office_->Close(saveChanges != 0); }
    void Quit() override { office_->Quit(); }

private:
    std::unique_ptr<OfficeAutomation> office_;
};

}  // namespace

QString GetWordpadPath() { return FindOfficeProgram(); }

std::unique_ptr<WordApplication> CreateWordApplication() {
    return CreateWordApplicationFrom(OfficePluginFiles(), GetWordpadPath());
}

std::unique_ptr<WordApplication> CreateWordApplicationFrom(const QStringList& pluginFiles,
                                                           const QString& officeProgram,
                                                           const OfficeBounds& bounds) {
    auto office = OfficeAutomation::Create(pluginFiles, officeProgram, bounds);
    // A failed creation gives nullptr rather than throwing, which PrintDocument's test at 174
    // relies on to choose the print command line.
    if (!office) return nullptr;
    return std::make_unique<OfficeWordApplication>(std::move(office));
}

bool IsMisnamedRtf(const QString& path) {
    if (!path.endsWith(QStringLiteral(".rtf"), Qt::CaseInsensitive)) return false;
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // A path that cannot be examined is left for the word processor to report, so it is not
    // refused here.
    if (::stat(name.constData(), &info) != 0) return false;
    // A folder, a pipe or a device is no document; opening a pipe could block for ever.
    if (!S_ISREG(info.st_mode)) return true;
    // O_NOCTTY and O_CLOEXEC keep the descriptor from becoming a controlling terminal or leaking
    // into started programs.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    static constexpr char kSignature[] = "{\\rtf";
    // Five bytes, the signature without its terminating NUL.
    char head[sizeof kSignature - 1] = {};
    ssize_t n;
    do {
        // Reads from offset 0 and retries only when a signal interrupted the read; a real read
        // error counts as unexaminable.
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    // A file shorter than the signature is refused: an empty file gives n = 0, and a three-byte
    // file "{\r" gives n = 3, both below 5.
    return n < static_cast<ssize_t>(sizeof head) || std::memcmp(head, kSignature, sizeof head) != 0;
}

void CheckRtfSignature(const QString& path) {
    if (IsMisnamedRtf(path)) {
        throw Failure(kInvalidFileFormat,
                      QStringLiteral("\"%1\" is not an RTF document.").arg(path));
    }
}

OfficeWordProcessorSystem::OfficeWordProcessorSystem(QStringList pluginFiles, QString officeProgram,
                                                     OfficeBounds bounds)
    : given_(true),
      pluginFiles_(std::move(pluginFiles)),
      officeProgram_(std::move(officeProgram)),
      bounds_(bounds) {}

std::unique_ptr<WordApplication> OfficeWordProcessorSystem::CreateWordApplication() {
    // The default constructor leaves given_ false, so the office and plug-in are looked up again
    // on every call.
    if (!given_) return vellumate::CreateWordApplication();
    return CreateWordApplicationFrom(pluginFiles_, officeProgram_, bounds_);
}

QString OfficeWordProcessorSystem::GetWordpadPath() {
    return given_ ? officeProgram_ : vellumate::GetWordpadPath();
}

QString OfficeWordProcessorSystem::NewProfileFolder() { return NewOfficeProfileFolder(); }

void OfficeWordProcessorSystem::StartPrint(const QString& commandLine,
                                           const QString& profileFolder) {
    prints_.push_back(StartOfficePrint(commandLine, profileFolder));
}

bool OfficeWordProcessorSystem::PrintCommandRunning() {
    // Drops every process that has ended, so the list holds only print commands still running.
    std::erase_if(prints_, [](const auto& print) { return !print->Running(); });
    return !prints_.empty();
}

void OfficeWordProcessorSystem::FinishPrintCommands(std::chrono::milliseconds grace) {
    for (const auto& print : prints_) print->Finish(grace);
    // Each process has had its Finish call before the list is emptied.
    prints_.clear();
}

void OfficeWordProcessorSystem::WaitSeconds(double seconds) { vellumate::WaitSeconds(seconds); }

bool PrintDocument(const QString& inputPath, PointerControl& window, Guard& guard,
                   WordProcessorSystem& wordProcessors) {
    // The office would import such a file as plain text and print its bytes: refused as its
    // opening, before any office starts.
    if (!guard.Step(182, [&] { CheckRtfSignature(inputPath); })) return false;
    std::unique_ptr<WordApplication> app;
    // A throwing creation is reported by the guard and leaves app null, which sends the document
    // down the command-line route.
    guard.Step(172, [&] { app = wordProcessors.CreateWordApplication(); });
    if (guard.Test(174, [&] { return app == nullptr; })) {
        QString commandLine;
        QString profileFolder;
        guard.Step(176, [&] {
            const QString wordpad = wordProcessors.GetWordpadPath();
            profileFolder = wordProcessors.NewProfileFolder();
            commandLine = OfficePrintCommandLine(wordpad, profileFolder, inputPath);
        });
        // The command-line route ends here; its result is whether the start step succeeded.
        return guard.Step(178, [&] { wordProcessors.StartPrint(commandLine, profileFolder); });
    }
    guard.Step(180, [&] { window.SetPointer(PointerShape::Wait); });
    const bool opened = guard.Step(182, [&] { app->Open(inputPath, true); });
    // Without the document open there was nothing of it to print.
    const bool printed = guard.Step(184, [&] { app->PrintOut(); }) && opened;
    guard.Step(186, [&] { wordProcessors.WaitSeconds(2); });
    // The close, quit and release steps run even after a failed print, so the office process is
    // ended either way.
    guard.Step(188, [&] { app->CloseActiveDocument(0); });
    guard.Step(190, [&] { app->Quit(); });
    guard.Step(192, [&] { app.reset(); });
    return printed;
}

}  // namespace vellumate
