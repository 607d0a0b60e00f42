#include "batch/DocumentJob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "batch/BatchRun.h"
#include "batch/DocumentLinks.h"
#include "batch/ErrorCodes.h"
#include "batch/NameTemplate.h"
#include "batch/Rasteriser.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

using Clock = std::chrono::steady_clock;

// A stop reaches the whole terminal's process group on Ctrl-C, and every process of a service
// at once when a service manager stops it: a child may end of it a moment before we hear of it.
// A child that ends of a stop signal we did not send (or an office that ends under a document)
// is held this long for the stop to arrive before its document counts as failed.
constexpr int kStopArrivalMs = 3000;
// An office that ended with its data memory this close to its bound ran out of memory.
constexpr double kNearMemoryBound = 0.85;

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
                             const std::atomic<bool>& stop, const QString& text) {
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
    if (!problem.isEmpty()) outcome.code = errors::kOfficeCopyFailed;
    try {
        if (problem.isEmpty()) outcome.officePages = office.ExportPdf(copy, pdf, text);
    } catch (const Failure& failure) {
        // The office names what it was given: the reason names the document itself.
        problem = failure.description();
        outcome.code = failure.code() == FailureCode::kTypeMismatch ? errors::kWrongKind
                                                                    : errors::kOfficeCannotOpen;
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
        outcome.code = errors::kTimeout;
        problem = QStringLiteral("timed out after %1 s in the office program (it was replaced)")
                      .arg(options.timeoutSeconds);
    } else if (outOfMemory) {
        outcome.code = errors::kOfficeOutOfMemory;
        problem = QStringLiteral(
                      "the office program ran out of memory (limit %1; --office-memory "
                      "sets it); it was replaced")
                      .arg(MemorySizeText(limit));
    } else if (officeEnded) {
        outcome.code = errors::kOfficeCrashed;
        problem = QStringLiteral(
                      "the office program ended while converting it (it was "
                      "replaced): ") +
                  problem;
    } else if (problem.isEmpty() && QFileInfo(pdf).size() <= 0) {
        outcome.code = errors::kOfficeNoPdf;
        problem = QStringLiteral("the office program wrote no PDF");
    }
    if (!problem.isEmpty()) {
        QFile::remove(pdf);
        if (!office.Alive()) office.Shutdown();
    }
    return outcome;
}

namespace {

struct CancelTest {
    const std::atomic<bool>* stop;
    Clock::time_point deadline;
    std::atomic<bool> timedOut{false};
};

int Cancelled(void* user) {
    auto* test = static_cast<CancelTest*>(user);
    if (*test->stop) return 1;
    if (Clock::now() > test->deadline) {
        test->timedOut = true;
        return 1;
    }
    return 0;
}

}  // namespace

RasterOutcome RasteriseDocument(const Document& document, const QString& pdf, int officePages,
                                const BatchOptions& options, nc_rasteriser* rasteriser, int threads,
                                const std::atomic<bool>& stop) {
    RasterOutcome outcome;
    const QString part = PartName(document.output, document.position);
    QFile::remove(part);  // ours by its name: a leftover of an earlier run of this process id
    const ImageOptions& image = document.image ? *document.image : options.image;
    // The options exactly as nconvert reads them from its command line, so that a TIFF is the
    // one nconvert makes.
    const QList<QByteArray> arguments = [&] {
        QList<QByteArray> list;
        for (const QString& argument :
             RasteriserArguments(QStringLiteral("nconvert"), image, part, pdf)) {
            list << QFile::encodeName(argument);
        }
        return list;
    }();
    std::vector<char*> argv;
    for (const QByteArray& argument : arguments) argv.push_back(const_cast<char*>(argument.data()));
    argv.push_back(nullptr);
    nc_options rendering;
    const char* out = nullptr;
    const char* in = nullptr;
    if (nc_parse_command_line(static_cast<int>(arguments.size()), argv.data(), &rendering, &out,
                              &in) != 0) {
        outcome.code = errors::kRasteriserFailed;
        outcome.problem = QStringLiteral("the rasteriser does not take these image options");
        return outcome;
    }
    rendering.threads = threads;
    nc_input input{};
    input.path = in;
    input.expected_pages = std::max(0, officePages);
    CancelTest cancel{&stop, Clock::now() + std::chrono::seconds(options.timeoutSeconds)};
    // Looked for while the rasteriser works: characters that come out as empty boxes.
    QString glyphsUnknown;
    std::optional<MissingGlyphs> glyphs;
    std::thread glyphLook([&] {
        glyphs = FindMissingGlyphsApart(pdf, options.timeoutSeconds, &stop, &glyphsUnknown);
    });
    // --pages: the pages kept, each once, in the document's order; --split-pages: a file each.
    std::vector<int> selected;
    if (!image.pages.isEmpty()) {
        int* list = nullptr;
        int count = 0;
        if (nc_parse_page_selection(image.pages.toUtf8().constData(), &list, &count) != 0) {
            free(list);
            glyphLook.join();
            outcome.problem = QStringLiteral("--pages %1 is not a page list").arg(image.pages);
            return outcome;
        }
        selected.assign(list, list + count);
        free(list);
        std::sort(selected.begin(), selected.end());
        selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    }
    const bool split = document.split;
    struct PartNames {
        const Document* document;
        static int Name(void* user, int page, int, char* name, size_t size) {
            const auto* names = static_cast<PartNames*>(user);
            const QByteArray path =
                NativePath(PagePartName(names->document->output, names->document->position, page));
            if (static_cast<size_t>(path.size()) >= size) return -1;
            memcpy(name, path.constData(), static_cast<size_t>(path.size()) + 1);
            return 0;
        }
    } partNames{&document};
    nc_pages selection{};
    selection.pages = selected.empty() ? nullptr : selected.data();
    selection.count = static_cast<int>(selected.size());
    selection.split = split ? 1 : 0;
    selection.name_page = PartNames::Name;
    selection.name_user = &partNames;
    nc_result result{};
    const nc_status status =
        selected.empty() && !split
            ? nc_rasteriser_convert(rasteriser, &input, out, &rendering, Cancelled, &cancel,
                                    &result)
            : nc_rasteriser_convert_pages(rasteriser, &input, out, &selection, &rendering,
                                          Cancelled, &cancel, &result);
    glyphLook.join();
    outcome.glyphs = glyphs;
    // The pages written, and for a split document the hidden file each went to.
    QList<int> written;
    if (status == NC_OK) {
        if (!selected.empty()) {
            for (const int page : selected) written << page;
        } else {
            for (int page = 1; page <= result.pages; ++page) written << page;
        }
    }
    QStringList parts;
    if (split) {
        for (const int page : std::as_const(written)) {
            parts << PagePartName(document.output, document.position, page);
        }
    }
    QString& problem = outcome.problem;
    const char*& code = outcome.code;
    int& pages = outcome.pages;
    if (stop) {
        code = errors::kStopped;
        problem = QStringLiteral("stopped");
    } else if (status == NC_ERROR_CANCELLED && cancel.timedOut) {
        code = errors::kTimeout;
        problem =
            QStringLiteral("timed out after %1 s in the rasteriser").arg(options.timeoutSeconds);
    } else if (status == NC_ERROR_PAGE_COUNT) {
        code = errors::kPageCountMismatch;
        problem = QStringLiteral("the office laid out %1 pages but its PDF has %2")
                      .arg(officePages)
                      .arg(result.pages > 0 ? result.pages : PdfPageCount(pdf, nullptr));
    } else if (status == NC_ERROR_PAGE_RANGE) {
        code = errors::kPageOutOfRange;
        const int has = result.pages > 0 ? result.pages : PdfPageCount(pdf, nullptr);
        problem = QStringLiteral("--pages %1 asks for page %2, but it has %3 page%4")
                      .arg(image.pages)
                      .arg(selected.empty() ? 0 : selected.back())
                      .arg(has)
                      .arg(has == 1 ? "" : "s");
    } else if (status != NC_OK) {
        code = status == NC_ERROR_OUTPUT && result.system_error == ENOSPC ? errors::kDiskFull
               : status == NC_ERROR_OUTPUT || status == NC_ERROR_OUTPUT_EXISTS
                   ? errors::kWriteFailed
                   : errors::kRasteriserFailed;
        problem = QStringLiteral("the rasteriser failed: ") + QString::fromUtf8(result.message);
    } else {
        if (split) {
            // Each page file holds one page, as asked.
            for (const QString& part : std::as_const(parts)) {
                int one = 0;
                problem = VerifyTiff(part, image, &one);
                if (problem.isEmpty() && one != 1) {
                    problem = QStringLiteral("a page file holds %1 pages").arg(one);
                }
                if (!problem.isEmpty()) break;
            }
            pages = problem.isEmpty() ? static_cast<int>(parts.size()) : 0;
        } else {
            problem = VerifyTiff(part, image, &pages);
        }
        if (!problem.isEmpty()) code = errors::kTiffCheckFailed;
        if (problem.isEmpty() && !selected.empty()) {
            // The whole document had the office's page count (checked before rendering); the
            // TIFF holds the pages kept.
            if (pages != static_cast<int>(selected.size())) {
                code = errors::kPageCountMismatch;
                problem = QStringLiteral("the TIFF has %1 pages but --pages %2 keeps %3")
                              .arg(pages)
                              .arg(image.pages)
                              .arg(selected.size());
            }
        } else if (problem.isEmpty()) {
            if (officePages >= 0 && pages != officePages) {
                code = errors::kPageCountMismatch;
                problem = QStringLiteral("the TIFF has %1 pages but the office laid out %2")
                              .arg(pages)
                              .arg(officePages);
            }
            if (problem.isEmpty()) {
                problem = ComparePageCount(pages, pdf);
                // A PDF that cannot be read back is no count to compare.
                if (!problem.isEmpty()) {
                    code = PdfPageCount(pdf, nullptr) < 0 ? errors::kRasteriserFailed
                                                          : errors::kPageCountMismatch;
                }
            }
        }
        if (problem.isEmpty() && options.strict && !glyphs) {
            code = errors::kGlyphsUnchecked;
            problem = QStringLiteral(
                          "its characters could not be checked against the installed "
                          "fonts: ") +
                      glyphsUnknown;
        } else if (problem.isEmpty() && options.strict && glyphs->count > 0) {
            code = errors::kMissingGlyphs;
            problem = MissingGlyphsReason(*glyphs);
        }
        const bool replace =
            options.existing == ExistingOutput::Overwrite || document.replaceOutput;
        if (problem.isEmpty()) {
            try {
                if (split) {
                    QStringList names;
                    for (const int page : std::as_const(written)) {
                        names << PageFileName(document.output, page, result.pages);
                    }
                    // The page files of the version replaced go, or pages of two versions
                    // would be mixed (a shorter document leaves its predecessor's last pages).
                    const QStringList before =
                        replace ? ExistingPageFiles(document.output) : QStringList();
                    PublishPages(parts, names, replace);
                    for (const QString& old : before) {
                        if (!names.contains(old)) QFile::remove(old);
                    }
                    outcome.outputs = names;
                } else {
                    PublishOutput(part, document.output, replace);
                }
            } catch (const Failure& failure) {
                code = errors::kWriteFailed;
                problem = failure.description();
            }
        }
    }
    if (!problem.isEmpty()) {
        QFile::remove(part);
        for (const QString& pagePart : std::as_const(parts)) QFile::remove(pagePart);
        pages = 0;
        outcome.interrupted = bool(stop);
    }
    return outcome;
}

}  // namespace vellumate::batch
