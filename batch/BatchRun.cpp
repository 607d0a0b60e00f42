#include "batch/BatchRun.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "batch/DocumentLinks.h"
#include "batch/GlyphCheck.h"
#include "batch/Leftovers.h"
#include "batch/OfficeExporter.h"
#include "batch/PrintedNames.h"
#include "batch/Rasteriser.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/OfficeRegistry.h"
#include "platform/Process.h"

namespace vellumate::batch {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_stopSignal{0};

constexpr int kConnectTimeoutMs = 60000;
constexpr int kRasteriserGraceMs = 5000;
// After a stop, how long threads may take to come back before the run is left as it is.
constexpr int kStopGraceMs = 20000;
// A stop reaches the whole terminal's process group on Ctrl-C, and every process of a service
// at once when a service manager stops it: a child may end of it a moment before we hear of it.
// A child that ends of a stop signal we did not send (or an office that ends under a document)
// is held this long for the stop to arrive before its document counts as failed.
constexpr int kStopArrivalMs = 3000;
// How often the memory of busy offices is looked at.
constexpr auto kMemoryLookEvery = std::chrono::milliseconds(200);
// An office that ended with its data memory this close to its bound ran out of memory.
constexpr double kNearMemoryBound = 0.85;

bool IsStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// True once a stop signal has arrived, waiting up to kStopArrivalMs for one.
bool StopArrives() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopArrivalMs);
    while (g_stopSignal == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return g_stopSignal != 0;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

QString Duration(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    if (total >= 3600) {
        return QStringLiteral("%1:%2:%3")
            .arg(total / 3600)
            .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(total % 60, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

const char* StatusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Skipped:
            return "skipped";
        case Status::Failed:
            return "failed";
        case Status::Pending:
            break;
    }
    return "pending";
}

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

struct RasterTask {
    size_t index;
    QString pdf;
    Clock::time_point started;
};

// One office process's share of the run: the thread that feeds it and what the supervisor
// needs to end a document that takes too long.
struct OfficeSlot {
    std::unique_ptr<OfficeExporter> office;
    std::mutex mutex;
    bool busy = false;
    Clock::time_point deadline;
    bool timedOut = false;
    qint64 peakMemory = 0;  // the most the office was seen using on this document
};

class Run {
public:
    Run(const BatchOptions& options, BatchPlan& plan, const RunTools& tools, FILE* report)
        : options_(options), plan_(plan), tools_(tools), report_(report) {}

    int Execute();
    void SetFeed(DocumentFeed* feed) { feed_ = feed; }

private:
    Document& At(size_t index);  // mutex_ held
    const Document& DocumentAt(size_t index);
    void ExchangeWithFeed(bool take);
    void Settle(size_t index, Status status, const QString& reason, int pages, double seconds);
    void OfficeWorker(OfficeSlot& slot, int number);
    void RasterWorker();
    void Rasterise(const RasterTask& task);
    bool NextDocument(size_t* index);
    void NoteMissingGlyphs(size_t index, const MissingGlyphs& missing);
    void PrintMissingGlyphs();
    void ShowProgress(bool final);
    void PrintSummary(double seconds);
    int ExitCode() const;

    const BatchOptions& options_;
    BatchPlan& plan_;
    const RunTools& tools_;
    FILE* report_;
    QString runFolder_;
    const OfficePlugin* plugin_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<size_t> pending_;
    std::deque<RasterTask> rasterQueue_;
    int officeWorkersLeft_ = 0;
    int threadsLeft_ = 0;
    std::atomic<bool> stop_{false};
    int settled_ = 0;
    int failed_ = 0;
    int converted_ = 0;
    int skipped_ = 0;
    Clock::time_point start_ = Clock::now();
    bool progressShown_ = false;
    bool terminal_ = false;
    // Documents with characters no installed font can draw, for the summary.
    int glyphDocuments_ = 0;
    int glyphCharacters_ = 0;
    QMap<QString, int> glyphScripts_;  // script: documents

    // A run fed while it goes: the documents still in hand (settled ones are let go from the
    // front, so memory does not grow with the documents converted); indices keep counting.
    DocumentFeed* feed_ = nullptr;
    std::deque<Document> inHand_;
    size_t firstInHand_ = 0;
    std::vector<Document> finished_;  // settled, not yet handed back to the feed
    std::atomic<bool> feedBroken_{false};
};

Document& Run::At(size_t index) {
    return feed_ ? inHand_[index - firstInHand_] : plan_.documents[index];
}

const Document& Run::DocumentAt(size_t index) {
    // The reference stays valid: a fed document is let go only after it is settled.
    std::lock_guard lock(mutex_);
    return At(index);
}

void Run::Settle(size_t index, Status status, const QString& reason, int pages, double seconds) {
    std::lock_guard lock(mutex_);
    Document& document = At(index);
    document.status = status;
    document.reason = reason;
    document.pages = pages;
    document.seconds = seconds;
    ++settled_;
    if (status == Status::Failed) ++failed_;
    if (status == Status::Ok) ++converted_;
    if (status == Status::Skipped) ++skipped_;
    if (report_) {
        const QByteArray line = ReportLine(document) + '\n';
        fwrite(line.constData(), 1, static_cast<size_t>(line.size()), report_);
        fflush(report_);
    }
    if (feed_) finished_.push_back(document);
}

// Hands settled documents back to the feed and, when `take`, queues what it has ready.
void Run::ExchangeWithFeed(bool take) {
    std::vector<Document> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
        while (!inHand_.empty() && inHand_.front().status != Status::Pending) {
            inHand_.pop_front();
            ++firstInHand_;
        }
    }
    for (const Document& document : done) feed_->Finished(document);
    if (!take || stop_) return;
    std::vector<Document> arrived;
    try {
        arrived = feed_->Take();
    } catch (const Failure& failure) {
        fprintf(stderr, "vellumate-convert: %s\n", qPrintable(TerminalText(failure.description())));
        feedBroken_ = true;
        return;
    }
    for (Document& document : arrived) {
        size_t index;
        const Status status = document.status;
        const QString reason = document.reason;
        {
            std::lock_guard lock(mutex_);
            index = firstInHand_ + inHand_.size();
            if (status != Status::Pending) document.status = Status::Pending;
            inHand_.push_back(std::move(document));
            if (status == Status::Pending) pending_.push_back(index);
        }
        if (status != Status::Pending) Settle(index, status, reason, 0, 0);
    }
    if (!arrived.empty()) wake_.notify_all();
}

bool Run::NextDocument(size_t* index) {
    std::unique_lock lock(mutex_);
    // A fed run waits for the next document until it is stopped.
    if (feed_) wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (stop_ || pending_.empty()) return false;
    *index = pending_.front();
    pending_.pop_front();
    return true;
}

void Run::OfficeWorker(OfficeSlot& slot, int number) {
    const QString pdfFolder = runFolder_ + QStringLiteral("/pdf-%1").arg(number);
    QDir().mkpath(pdfFolder);
    OfficeExporter& office = *slot.office;
    size_t index;
    bool startFailedBefore = false;
    while (NextDocument(&index)) {
        const Document& document = DocumentAt(index);
        Clock::time_point started = Clock::now();
        if (office.Started() && office.Exported() >= options_.recycleAfter) office.Shutdown();
        if (!office.Started() || !office.Alive()) {
            try {
                office.Start(std::max(kConnectTimeoutMs, options_.timeoutSeconds * 1000), stop_);
                startFailedBefore = false;
            } catch (const Failure& failure) {
                // An office ended by a stop signal while it started; a start that fails again
                // and again is not held up each time.
                if (stop_ || (!startFailedBefore && StopArrives())) break;
                startFailedBefore = true;
                Settle(index, Status::Failed,
                       QStringLiteral("the office program could not be started: ") +
                           failure.description(),
                       0, SecondsSince(started));
                continue;
            }
            // A document's time is its own, not the office's start.
            started = Clock::now();
        }
        const QString pdf = pdfFolder + QStringLiteral("/%1.pdf").arg(document.position);
        {
            std::lock_guard lock(slot.mutex);
            slot.busy = true;
            slot.timedOut = false;
            slot.peakMemory = 0;
            slot.deadline = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
        }
        QString problem;
        const QString copyFolder = runFolder_ + QStringLiteral("/document-%1").arg(number);
        QString copy;
        QStringList blocked;
        problem = PrepareOfficeCopy(document.input,
                                    document.source.isEmpty() ? document.input : document.source,
                                    copyFolder, options_.allowLocalLinks, &copy, &blocked);
        {
            std::lock_guard lock(mutex_);
            At(index).linksBlocked = blocked;
        }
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
        if (stop_ || g_stopSignal != 0 || (officeEnded && !outOfMemory && StopArrives())) {
            QFile::remove(pdf);
            break;
        }
        if (timedOut) {
            problem = QStringLiteral("timed out after %1 s in the office program (it was replaced)")
                          .arg(options_.timeoutSeconds);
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
            Settle(index, Status::Failed, problem, 0, SecondsSince(started));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            rasterQueue_.push_back({index, pdf, started});
        }
        wake_.notify_all();
    }
    office.Shutdown();
    {
        std::lock_guard lock(mutex_);
        --officeWorkersLeft_;
    }
    wake_.notify_all();
}

void Run::RasterWorker() {
    for (;;) {
        RasterTask task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock,
                       [&] { return stop_ || !rasterQueue_.empty() || officeWorkersLeft_ == 0; });
            if (stop_ || rasterQueue_.empty()) break;
            task = rasterQueue_.front();
            rasterQueue_.pop_front();
        }
        Rasterise(task);
        QFile::remove(task.pdf);
    }
}

void Run::Rasterise(const RasterTask& task) {
    const Document& document = DocumentAt(task.index);
    const QString part = PartName(document.output, document.position);
    const QString errors = task.pdf + QStringLiteral(".err");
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
            RasteriserArguments(tools_.rasteriser, options_.image, part, task.pdf), start);
        if (errorFd >= 0) ::close(errorFd);
    } catch (const Failure& failure) {
        if (errorFd >= 0) ::close(errorFd);
        QFile::remove(errors);
        Settle(task.index, Status::Failed,
               QStringLiteral("the rasteriser could not be started: ") + failure.description(), 0,
               SecondsSince(task.started));
        return;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options_.timeoutSeconds);
    // Looked for while the rasteriser works: characters that come out as empty boxes.
    QString glyphsUnknown;
    const std::optional<MissingGlyphs> glyphs =
        FindMissingGlyphsApart(task.pdf, options_.timeoutSeconds, &stop_, &glyphsUnknown);
    std::optional<int> code;
    bool timedOut = false;
    while (!(code = process.TryWait())) {
        if (stop_ || Clock::now() > deadline) {
            timedOut = !stop_;
            // It removes its own temporary file on SIGTERM; only a rasteriser that does not end
            // is killed.
            ::kill(process.Pid(), SIGTERM);
            if (!process.Wait(kRasteriserGraceMs)) process.Kill();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QString problem;
    int pages = 0;
    // Ended by a stop signal that we did not send (a service manager signals every process).
    const bool stopSignalled = code && *code > 128 && IsStopSignal(*code - 128) && StopArrives();
    if (stop_ || stopSignalled) {
        problem = QStringLiteral("stopped");
    } else if (timedOut) {
        problem =
            QStringLiteral("timed out after %1 s in the rasteriser").arg(options_.timeoutSeconds);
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
        problem = VerifyTiff(part, options_.image, &pages);
        if (problem.isEmpty()) problem = ComparePageCount(pages, task.pdf);
        if (problem.isEmpty() && options_.strict && !glyphs) {
            problem = QStringLiteral(
                          "its characters could not be checked against the installed "
                          "fonts: ") +
                      glyphsUnknown;
        } else if (problem.isEmpty() && options_.strict && glyphs->count > 0) {
            problem = MissingGlyphsReason(*glyphs);
        }
        if (problem.isEmpty()) {
            try {
                PublishOutput(
                    part, document.output,
                    options_.existing == ExistingOutput::Overwrite || document.replaceOutput);
            } catch (const Failure& failure) {
                problem = failure.description();
            }
        }
    }
    QFile::remove(errors);
    if (glyphs && glyphs->count > 0 && !stop_) NoteMissingGlyphs(task.index, *glyphs);
    if (!problem.isEmpty()) {
        QFile::remove(part);
        if (stop_ || stopSignalled) return;  // interrupted: neither converted nor failed
        Settle(task.index, Status::Failed, problem, 0, SecondsSince(task.started));
        return;
    }
    Settle(task.index, Status::Ok, QString(), pages, SecondsSince(task.started));
}

void Run::NoteMissingGlyphs(size_t index, const MissingGlyphs& missing) {
    std::lock_guard lock(mutex_);
    Document& document = At(index);
    document.missingGlyphs = missing.count;
    document.missingScripts = missing.scripts;
    ++glyphDocuments_;
    glyphCharacters_ += missing.count;
    for (const QString& script : missing.scripts) ++glyphScripts_[script];
}

void Run::PrintMissingGlyphs() {
    if (glyphDocuments_ == 0) return;
    printf(
        "Characters no installed font can draw (empty boxes in the TIFF): %d in %d document%s.\n",
        glyphCharacters_, glyphDocuments_, glyphDocuments_ == 1 ? "" : "s");
    for (auto it = glyphScripts_.cbegin(); it != glyphScripts_.cend(); ++it) {
        printf("  %s (%d document%s): %s\n", qPrintable(it.key()), it.value(),
               it.value() == 1 ? "" : "s", qPrintable(FontAdvice({it.key()})));
    }
    // A fed run's documents are let go as they settle; its report lines name them.
    if (feed_) return;
    for (const Document& document : plan_.documents) {
        if (document.missingGlyphs == 0) continue;
        printf("  %s: %d (%s)\n", qPrintable(document.input), document.missingGlyphs,
               qPrintable(document.missingScripts.join(QStringLiteral(", "))));
    }
}

void Run::ShowProgress(bool final) {
    // A fed run has no total to count down to; its feed tells of each document instead.
    if (!terminal_ || options_.quiet || feed_) return;
    int settled, failed;
    {
        std::lock_guard lock(mutex_);
        settled = settled_;
        failed = failed_;
    }
    const int total = static_cast<int>(plan_.documents.size());
    const double elapsed = SecondsSince(start_);
    QString line = QStringLiteral("%1/%2 done, %3 failed, %4 elapsed")
                       .arg(settled)
                       .arg(total)
                       .arg(failed)
                       .arg(Duration(elapsed));
    if (settled > 0 && settled < total) {
        line +=
            QStringLiteral(", about %1 left").arg(Duration(elapsed / settled * (total - settled)));
    }
    const QByteArray text = "\r\033[K" + (final ? QByteArray() : line.toLocal8Bit());
    fputs(text.constData(), stderr);
    fflush(stderr);
    progressShown_ = !final;
}

int Run::ExitCode() const {
    if (StopSignal()) return 128 + StopSignal();
    if (feedBroken_) return ExitCode::kSomeFailed;
    return failed_ > 0 ? ExitCode::kSomeFailed : ExitCode::kAllConverted;
}

void Run::PrintSummary(double seconds) {
    const int total = static_cast<int>(plan_.documents.size());
    const int notDone = total - settled_;
    // A fed run told of each failure as it happened.
    if (failed_ > 0 && !feed_) {
        FILE* out = options_.quiet ? stderr : stdout;
        fprintf(out, "Failed:\n");
        for (const Document& document : plan_.documents) {
            if (document.status != Status::Failed) continue;
            fprintf(
                out, "  %s\n",
                qPrintable(TerminalText(document.input + QStringLiteral(": ") + document.reason)));
        }
    }
    if (options_.quiet) return;
    if (feed_) {
        // Documents taken but not settled were interrupted: they stay for the next start.
        long interrupted;
        {
            std::lock_guard lock(mutex_);
            interrupted = std::count_if(
                inHand_.begin(), inHand_.end(),
                [](const Document& document) { return document.status == Status::Pending; });
        }
        printf("Stopped after %s: %d converted, %d failed, %d skipped",
               qPrintable(Duration(seconds)), converted_, failed_, skipped_);
        if (interrupted > 0) printf(", %ld interrupted (converted at the next start)", interrupted);
        printf(".\n");
    } else if (StopSignal()) {
        printf(
            "Interrupted after %s: %d converted, %d failed, %d skipped, %d not converted (run "
            "again with --skip-existing to finish).\n",
            qPrintable(Duration(seconds)), converted_, failed_, skipped_, notDone);
    } else {
        printf("%d of %d documents converted, %d failed, %d skipped, in %s.\n", converted_, total,
               failed_, skipped_, qPrintable(Duration(seconds)));
    }
    PrintMissingGlyphs();
    fflush(stdout);
}

int Run::Execute() {
    terminal_ = ::isatty(STDERR_FILENO);
    std::vector<size_t> settledFirst;
    for (size_t i = 0; i < plan_.documents.size(); ++i) {
        Document& document = plan_.documents[i];
        if (document.status == Status::Pending) {
            pending_.push_back(i);
        } else {
            settledFirst.push_back(i);
        }
    }
    for (size_t i : settledFirst) {
        const Document& document = plan_.documents[i];
        Settle(i, document.status, document.reason, 0, 0);
    }

    // What killed runs left goes first, before this run adds its own (a watch has done so
    // before it looked at its inbox).
    if (!feed_) {
        EndDeadRuns();
        QStringList outputFolders;
        for (const Document& document : plan_.documents) {
            outputFolders << FolderOf(document.output);
        }
        outputFolders.removeDuplicates();
        RemoveDeadParts(outputFolders);
    }

    std::unique_ptr<QTemporaryDir> folder;
    std::vector<std::unique_ptr<OfficeSlot>> officeSlots;
    std::vector<std::thread> threads;
    if (feed_ || !pending_.empty()) {
        QString why;
        if (tools_.officeProgram.isEmpty()) {
            why = QStringLiteral("LibreOffice (soffice) is not installed");
        } else if (!(plugin_ = LoadExportPlugin(tools_.pluginFiles, &why))) {
            // why says it
        } else if (options_.allowLocalLinks && !AvailableOfficeIsolation().files) {
            // Following links is safe only while the kernel keeps the office to the documents'
            // copies: without it, a link to any readable file would be followed.
            why = QStringLiteral(
                "--allow-links local needs the kernel's file confinement (Landlock), which this "
                "system does not offer");
        } else if (!QFileInfo(tools_.rasteriser).isExecutable()) {
            why = QStringLiteral("the rasteriser %1 is missing").arg(tools_.rasteriser);
        } else {
            folder = std::make_unique<QTemporaryDir>(RunFolderTemplate());
            if (!folder->isValid()) {
                why = QStringLiteral("cannot make a temporary folder: ") + folder->errorString();
            }
        }
        if (!why.isEmpty()) {
            fprintf(stderr, "vellumate-convert: %s\n", qPrintable(TerminalText(why)));
            // Nothing could be converted: a watch does not start rather than fail every document.
            if (feed_) return ExitCode::kSomeFailed;
            while (!pending_.empty()) {
                const size_t i = pending_.front();
                pending_.pop_front();
                Settle(i, Status::Failed, why, 0, 0);
            }
        } else {
            runFolder_ = folder->path();
            const int offices =
                feed_ ? options_.jobs
                      : std::min<int>(options_.jobs, static_cast<int>(pending_.size()));
            const int rasterisers = std::max(1, (offices + 1) / 2);
            officeWorkersLeft_ = offices;
            threadsLeft_ = offices + rasterisers;
            // Documents from outside reach nothing beyond themselves but what the user allows:
            // the office reads only its profile and the run's folder (the documents' copies).
            OfficeConfinement confinement;
            confinement.enabled = true;
            confinement.followLinks = options_.allowLocalLinks;
            confinement.readable = {runFolder_};
            for (int i = 0; i < offices; ++i) {
                auto slot = std::make_unique<OfficeSlot>();
                const QString slotFolder = RunOfficeFolder(runFolder_, i);
                QDir().mkpath(slotFolder);
                slot->office =
                    std::make_unique<OfficeExporter>(*plugin_, tools_.officeProgram, slotFolder);
                slot->office->Confine(confinement);
                slot->office->SetMemoryLimit(options_.officeMemoryBytes);
                officeSlots.push_back(std::move(slot));
            }
            for (int i = 0; i < offices; ++i) {
                threads.emplace_back([this, &officeSlots, i] {
                    OfficeWorker(*officeSlots[static_cast<size_t>(i)], i);
                    std::lock_guard lock(mutex_);
                    --threadsLeft_;
                });
            }
            for (int i = 0; i < rasterisers; ++i) {
                threads.emplace_back([this] {
                    RasterWorker();
                    std::lock_guard lock(mutex_);
                    --threadsLeft_;
                });
            }
        }
    }

    // The supervisor: stop requests, documents past their time, the progress line.
    Clock::time_point stoppedAt{};
    bool abandoned = false;
    auto lastProgress = Clock::now() - std::chrono::seconds(1);
    auto lastMemoryLook = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (threadsLeft_ == 0) break;
        }
        if (feed_) ExchangeWithFeed(true);
        if ((StopSignal() || feedBroken_) && !stop_) {
            {
                // Under the lock, so that no thread misses the wake-up between test and wait.
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            stoppedAt = Clock::now();
            wake_.notify_all();
            for (auto& slot : officeSlots) slot->office->Kill();
        }
        if (stop_ && SecondsSince(stoppedAt) * 1000 > kStopGraceMs) {
            abandoned = true;
            break;
        }
        const bool lookAtMemory =
            options_.officeMemoryBytes > 0 && Clock::now() - lastMemoryLook > kMemoryLookEvery;
        if (lookAtMemory) lastMemoryLook = Clock::now();
        for (auto& slot : officeSlots) {
            std::lock_guard lock(slot->mutex);
            if (slot->busy && !slot->timedOut && Clock::now() > slot->deadline) {
                slot->timedOut = true;
                slot->office->Kill();
            }
            if (slot->busy && lookAtMemory) {
                slot->peakMemory = std::max(slot->peakMemory, slot->office->MemoryInUse());
            }
        }
        if (Clock::now() - lastProgress > std::chrono::milliseconds(250)) {
            ShowProgress(false);
            lastProgress = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (abandoned) {
        // A thread stuck beyond every bound: leave nothing behind and end here (the offices'
        // sockets too, which only the ended offices' own records name).
        for (auto& slot : officeSlots) slot->office->Kill();
        EndOfficeProcesses();
        folder.reset();
        ShowProgress(true);
        PrintSummary(SecondsSince(start_));
        fflush(nullptr);
        _exit(ExitCode());
    }
    for (std::thread& thread : threads) thread.join();
    if (feed_) ExchangeWithFeed(false);
    officeSlots.clear();
    folder.reset();
    ShowProgress(true);
    PrintSummary(SecondsSince(start_));
    return ExitCode();
}

}  // namespace

void InstallStopSignals() {
    // Taken on one thread of their own: blocked here, before any other thread starts, so that
    // every thread (the office connection's among them) inherits the block. Children start
    // with them unblocked.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([stops] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stops, &signal) != 0) continue;
            int none = 0;
            g_stopSignal.compare_exchange_strong(none, signal);
        }
    }).detach();
}

int StopSignal() { return g_stopSignal; }

QByteArray ReportLine(const Document& document) {
    QJsonObject object;
    object.insert(QStringLiteral("input"), ReportedName(document.input));
    object.insert(QStringLiteral("output"), ReportedName(document.output));
    object.insert(QStringLiteral("pages"), document.pages);
    object.insert(QStringLiteral("status"), QString::fromLatin1(StatusName(document.status)));
    object.insert(QStringLiteral("reason"), document.reason);
    object.insert(QStringLiteral("seconds"), qRound(document.seconds * 1000) / 1000.0);
    if (document.missingGlyphs > 0) {
        object.insert(QStringLiteral("missing_glyphs"), document.missingGlyphs);
        object.insert(QStringLiteral("scripts"),
                      QJsonArray::fromStringList(document.missingScripts));
    }
    if (!document.linksBlocked.isEmpty()) {
        // The first few name them; the count tells how many there were.
        constexpr int kNamed = 20;
        object.insert(QStringLiteral("links_blocked"),
                      QJsonArray::fromStringList(document.linksBlocked.mid(0, kNamed)));
        object.insert(QStringLiteral("links_blocked_count"), document.linksBlocked.size());
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

int RunBatch(const BatchOptions& options, BatchPlan& plan, const RunTools& tools, FILE* report) {
    Run run(options, plan, tools, report);
    return run.Execute();
}

int RunFeed(const BatchOptions& options, DocumentFeed& feed, const RunTools& tools, FILE* report) {
    BatchPlan none;
    Run run(options, none, tools, report);
    run.SetFeed(&feed);
    return run.Execute();
}

}  // namespace vellumate::batch
