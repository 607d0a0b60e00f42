#include "batch/DocumentJob.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <thread>

#include "batch/BatchRun.h"
#include "batch/DocumentLinks.h"
#include "batch/Rasteriser.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Process.h"

namespace vellumate::batch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRasteriserGraceMs = 5000;
// A stop reaches the whole terminal's process group on Ctrl-C, and every process of a service
// at once when a service manager stops it: a child may end of it a moment before we hear of it.
// A child that ends of a stop signal we did not send (or an office that ends under a document)
// is held this long for the stop to arrive before its document counts as failed.
constexpr int kStopArrivalMs = 3000;
// An office that ended with its data memory this close to its bound ran out of memory.
constexpr double kNearMemoryBound = 0.85;

bool IsStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// The office sees a private copy of the document, alone in a folder of its own, so that a path
// the document gives relative to itself finds nothing of its neighbours'. With --allow-links
// local, the files it links to by relative paths below its own folder are copied beside it, in
// their places; every other link to outside content goes to *blocked and, in a text document,
// is taken out of the copy. `content` is the file read for it: the input itself or a copy already
// taken of it (links still count from the input's folder). Empty, or why not.
QString PrepareOfficeCopy(const QString& input, const QString& content, const QString& folder,
                          bool allowLocal, QString* copy, QStringList* blocked) {
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder)) {
        return QStringLiteral("cannot make a folder for the office's copy: ") + folder;
    }
    // The office takes URLs of UTF-8 names only: a name that is not keeps just its extension.
    const QString name = FileNameOf(input);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    *copy = JoinPath(
        folder, !HasRawBytes(name)
                    ? name
                    : QStringLiteral("document") +
                          (dot > 0 && !HasRawBytes(name.mid(dot)) ? name.mid(dot) : QString()));
    if (const int error = CopyFileToNew(content, *copy); error != 0) {
        return QStringLiteral("cannot copy it for the office program: ") + ErrnoText(error);
    }
    const QString documentFolder = QFileInfo(input).absolutePath();
    for (const DocumentLink& link : FindDocumentLinks(*copy)) {
        QString below;
        const QString linked =
            allowLocal ? LinkedFileBelow(link, documentFolder, &below) : QString();
        if (!linked.isEmpty()) {
            const QString target = folder + QLatin1Char('/') + below;
            QDir().mkpath(QFileInfo(target).absolutePath());
            if (QFileInfo::exists(target) || QFile::copy(linked, target)) continue;
        }
        blocked->append(link.target);
    }
    // Where the office's own settings do not hold (HTML, RTF fields), the copy names none of them.
    if (!NeutraliseLinks(*copy, *blocked)) {
        return QStringLiteral("cannot prepare the office's copy: ") + *copy;
    }
    return {};
}

}  // namespace

QString CheckRunTools(const BatchOptions& options, const RunTools& tools,
                      const OfficePlugin** plugin) {
    if (tools.officeProgram.isEmpty())
        return QStringLiteral("LibreOffice (soffice) is not installed");
    QString why;
    if (!(*plugin = LoadExportPlugin(tools.pluginFiles, &why))) return why;
    if (options.allowLocalLinks && !AvailableOfficeIsolation().files) {
        // Following links is safe only while the kernel keeps the office to the documents'
        // copies: without it, a link to any readable file would be followed.
        return QStringLiteral(
            "--allow-links local needs the kernel's file confinement (Landlock), which this "
            "system does not offer");
    }
    if (!QFileInfo(tools.rasteriser).isExecutable()) {
        return QStringLiteral("the rasteriser %1 is missing").arg(tools.rasteriser);
    }
    return {};
}

bool StopArrives() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopArrivalMs);
    while (StopSignal() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return StopSignal() != 0;
}

ExportOutcome ExportDocument(OfficeSlot& slot, const Document& document, const QString& copyFolder,
                             const QString& pdf, const BatchOptions& options,
                             const std::atomic<bool>& stop) {
    OfficeExporter& office = *slot.office;
    {
        std::lock_guard lock(slot.mutex);
        slot.busy = true;
        slot.timedOut = false;
        slot.peakMemory = 0;
        slot.deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    }
    ExportOutcome outcome;
    QString& problem = outcome.problem;
    QString copy;
    problem = PrepareOfficeCopy(document.input,
                                document.source.isEmpty() ? document.input : document.source,
                                copyFolder, options.allowLocalLinks, &copy, &outcome.linksBlocked);
    try {
        if (problem.isEmpty()) office.ExportPdf(copy, pdf);
    } catch (const Failure& failure) {
        // The office names what it was given: the reason names the document itself.
        problem = failure.description();
        if (!copy.isEmpty()) {
            problem.replace(QUrl::fromLocalFile(copy).toString(QUrl::FullyEncoded),
                            QUrl::fromLocalFile(document.input).toString(QUrl::FullyEncoded));
            problem.replace(copy, document.input);
        }
    }
    QDir(copyFolder).removeRecursively();
    bool timedOut;
    qint64 peakMemory;
    {
        std::lock_guard lock(slot.mutex);
        slot.busy = false;
        timedOut = slot.timedOut;
        peakMemory = slot.peakMemory;
    }
    const bool officeEnded = !problem.isEmpty() && !timedOut && !office.Alive();
    const qint64 limit = office.MemoryLimit();
    const bool outOfMemory =
        officeEnded && limit > 0 && peakMemory >= static_cast<qint64>(limit * kNearMemoryBound);
    // An office ended under the document by a stop meant for us all: interrupted, not failed.
    if (stop || StopSignal() != 0 || (officeEnded && !outOfMemory && StopArrives())) {
        QFile::remove(pdf);
        outcome.interrupted = true;
        return outcome;
    }
    if (timedOut) {
        problem = QStringLiteral("timed out after %1 s in the office program (it was replaced)")
                      .arg(options.timeoutSeconds);
    } else if (outOfMemory) {
        problem = QStringLiteral(
                      "the office program ran out of memory (limit %1; --office-memory "
                      "sets it); it was replaced")
                      .arg(MemorySizeText(limit));
    } else if (officeEnded) {
        problem = QStringLiteral(
                      "the office program ended while converting it (it was "
                      "replaced): ") +
                  problem;
    } else if (problem.isEmpty() && QFileInfo(pdf).size() <= 0) {
        problem = QStringLiteral("the office program wrote no PDF");
    }
    if (!problem.isEmpty()) {
        QFile::remove(pdf);
        if (!office.Alive()) office.Shutdown();
    }
    return outcome;
}

RasterOutcome RasteriseDocument(const Document& document, const QString& pdf,
                                const BatchOptions& options, const QString& rasteriser,
                                const std::atomic<bool>& stop) {
    RasterOutcome outcome;
    const QString part = PartName(document.output, document.position);
    const QString errors = pdf + QStringLiteral(".err");
    QFile::remove(part);  // ours by its name: a leftover of an earlier run of this process id
    // Its error output is kept: the last line says why a conversion failed.
    const int errorFd = ::open(QFile::encodeName(errors).constData(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::StartOptions start;
    start.windowStyle = platform::WindowStyle::kHidden;
    start.standardError = errorFd;
    // Out of the terminal's process group: Ctrl-C reaches us, and we end it.
    start.newProcessGroup = true;
    platform::Process process;
    try {
        process = platform::Process::Start(
            RasteriserArguments(rasteriser, options.image, part, pdf), start);
        if (errorFd >= 0) ::close(errorFd);
    } catch (const Failure& failure) {
        if (errorFd >= 0) ::close(errorFd);
        QFile::remove(errors);
        outcome.problem =
            QStringLiteral("the rasteriser could not be started: ") + failure.description();
        return outcome;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    // Looked for while the rasteriser works: characters that come out as empty boxes.
    QString glyphsUnknown;
    outcome.glyphs = FindMissingGlyphsApart(pdf, options.timeoutSeconds, &stop, &glyphsUnknown);
    const std::optional<MissingGlyphs>& glyphs = outcome.glyphs;
    std::optional<int> code;
    bool timedOut = false;
    while (!(code = process.TryWait())) {
        if (stop || Clock::now() > deadline) {
            timedOut = !stop;
            // It removes its own temporary file on SIGTERM; only a rasteriser that does not end
            // is killed.
            ::kill(process.Pid(), SIGTERM);
            if (!process.Wait(kRasteriserGraceMs)) process.Kill();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QString& problem = outcome.problem;
    int& pages = outcome.pages;
    // Ended by a stop signal that we did not send (a service manager signals every process).
    const bool stopSignalled = code && *code > 128 && IsStopSignal(*code - 128) && StopArrives();
    if (stop || stopSignalled) {
        problem = QStringLiteral("stopped");
    } else if (timedOut) {
        problem =
            QStringLiteral("timed out after %1 s in the rasteriser").arg(options.timeoutSeconds);
    } else if (*code != 0) {
        QFile file(errors);
        QString message;
        if (file.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
            message = QString::fromUtf8(lines.last()).trimmed();
            if (message.startsWith(QLatin1String("nconvert: "))) message.remove(0, 10);
        }
        if (*code >= 128) {
            problem = QStringLiteral("the rasteriser crashed (signal %1)").arg(*code - 128);
        } else {
            problem = QStringLiteral("the rasteriser failed: ") +
                      (message.isEmpty() ? QStringLiteral("exit status %1").arg(*code) : message);
        }
    } else {
        problem = VerifyTiff(part, options.image, &pages);
        if (problem.isEmpty()) problem = ComparePageCount(pages, pdf);
        if (problem.isEmpty() && options.strict && !glyphs) {
            problem = QStringLiteral(
                          "its characters could not be checked against the installed "
                          "fonts: ") +
                      glyphsUnknown;
        } else if (problem.isEmpty() && options.strict && glyphs->count > 0) {
            problem = MissingGlyphsReason(*glyphs);
        }
        if (problem.isEmpty()) {
            try {
                PublishOutput(
                    part, document.output,
                    options.existing == ExistingOutput::Overwrite || document.replaceOutput);
            } catch (const Failure& failure) {
                problem = failure.description();
            }
        }
    }
    QFile::remove(errors);
    if (!problem.isEmpty()) {
        QFile::remove(part);
        pages = 0;
        outcome.interrupted = stop || stopSignalled;
    }
    return outcome;
}

}  // namespace vellumate::batch
