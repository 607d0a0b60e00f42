// The scheduler of a run and its watchdog: office threads export documents, raster threads turn
// the PDFs into TIFFs (DocumentJob does each document's steps), a feed thread exchanges documents
// with a watched folder, and the supervisor (this file's main loop) ends what takes too long and
// reacts to stop signals. The supervisor does no file work of its own, so a slow disk or share
// cannot hold up the times it keeps. RunReporter tells what happened. The threads' loops stay in
// one file, over 450 lines, because they share the run's queues, counts and lock.
#include "batch/BatchRun.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "batch/DocumentJob.h"
#include "batch/ErrorCodes.h"
#include "batch/Leftovers.h"
#include "batch/OfficeExporter.h"
#include "batch/PrintedNames.h"
#include "batch/RunLog.h"
#include "batch/ProductionRun.h"
#include "batch/RunReporter.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/OfficeRegistry.h"
#include "platform/Process.h"

namespace vellumate::batch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 60000;
// A document of this many pages shows its page in the progress line while it renders.
constexpr int kPagesShownFrom = 10;
// After a stop, how long threads may take to come back before the run is left as it is.
constexpr int kStopGraceMs = 20000;
// How often the memory of busy offices is looked at.
constexpr auto kMemoryLookEvery = std::chrono::milliseconds(200);
// How often a feed is asked for what arrived.
constexpr auto kFeedLookEvery = std::chrono::milliseconds(50);

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The document a render worker renders and its pages written, told by its rasteriser.
struct RenderProgress {
    std::atomic<int> done{0};
    std::atomic<int> pages{0};
    QString name;  // empty while the worker is idle; under the run's lock
};

void NotePage(void* user, int done, int pages) {
    auto* progress = static_cast<RenderProgress*>(user);
    progress->pages = pages;
    progress->done = done;
}

struct RasterTask {
    size_t index;
    QString pdf;
    int officePages;
    Clock::time_point started;  // when its office took it
    Clock::time_point queued;   // when its PDF was ready
    double waitedSeconds;       // for room for its PDF, before it was exported
};

// The computing threads of a run: the offices, and the render workers with the threads each
// rasteriser runs on. Together they fill the processors without oversubscribing them; the
// offices come first (rendering hides behind their exports), the render workers share what is
// left, at least one thread.
struct Sizing {
    int renderWorkers;
    int threadsPerWorker;
};

Sizing SizeRendering(int offices, int processors) {
    const int renderThreads = std::max(1, processors - offices);
    const int workers = std::max(1, std::min(renderThreads, (offices + 1) / 2));
    return {workers, std::max(1, renderThreads / workers)};
}

class Run {
public:
    Run(const BatchOptions& options, BatchPlan& plan, const RunTools& tools, FILE* report,
        DocumentFeed* feed)
        : options_(options),
          plan_(plan),
          tools_(tools),
          reporter_(options, report, feed != nullptr),
          feed_(feed) {}

    int Execute();

private:
    Document& At(size_t index);  // mutex_ held
    const Document& DocumentAt(size_t index);
    void ExchangeWithFeed(bool take);
    void FeedWorker();
    void Settle(size_t index, Status status, const QString& code, const QString& reason, int pages,
                double seconds, double queueSeconds = 0);
    bool RoomForPdf();
    void PdfGone();
    void OfficeWorker(OfficeSlot& slot, int number);
    void RasterWorker(int threads, RenderProgress& progress);
    void Rasterise(const RasterTask& task, nc_rasteriser* rasteriser, int threads,
                   RenderProgress& progress);
    std::optional<PageProgress> LongestRender();
    bool NextDocument(size_t* index);
    void WarmUp(OfficeExporter& office, int number);
    void NoteOffice(int number, bool running);
    void LogOfficeStart(int number, const QString& why);
    void NoteMissingGlyphs(size_t index, const MissingGlyphs& missing);
    void PrintSummary();
    int ExitCode() const;
    void NoteBrokenProduction();

    const BatchOptions& options_;
    BatchPlan& plan_;
    const RunTools& tools_;
    RunReporter reporter_;
    QString runFolder_;
    const OfficePlugin* plugin_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<size_t> pending_;
    std::deque<RasterTask> rasterQueue_;
    int officeWorkersLeft_ = 0;
    // Exported PDFs on disk (being exported, waiting or being rendered), at most maxPdfs_: a
    // long batch at a high resolution does not pile them up in the temporary folder.
    int pdfsHeld_ = 0;
    int maxPdfs_ = 2;
    int threadsLeft_ = 0;
    std::atomic<bool> stop_{false};
    Clock::time_point start_ = Clock::now();

    // A run fed while it goes: the documents still in hand (settled ones are let go from the
    // front, so memory does not grow with the documents converted); indices keep counting.
    DocumentFeed* feed_ = nullptr;
    std::deque<Document> inHand_;
    size_t firstInHand_ = 0;
    std::vector<Document> finished_;  // settled, not yet handed back to the feed
    std::atomic<bool> feedBroken_{false};
    // Which offices are started and how often each was, for a feed that follows them.
    std::vector<char> officeRunning_;
    std::vector<int> officeStarts_;
    // How often each office was started, for the log (each counted by its own thread only).
    std::vector<int> loggedStarts_;
    // What each render worker renders (a deque: its elements stay where they are).
    std::deque<RenderProgress> renderProgress_;
    // --production: numbering, stamped pages and load files.
    std::unique_ptr<ProductionRun> production_;
};

Document& Run::At(size_t index) {
    return feed_ ? inHand_[index - firstInHand_] : plan_.documents[index];
}

const Document& Run::DocumentAt(size_t index) {
    // The reference stays valid: a fed document is let go only after it is settled.
    std::lock_guard lock(mutex_);
    return At(index);
}

void Run::Settle(size_t index, Status status, const QString& code, const QString& reason, int pages,
                 double seconds, double queueSeconds) {
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    QString input;
    {
        std::lock_guard lock(mutex_);
        input = At(index).input;
    }
    // Read outside the lock: a large input must not hold up the other workers.
    qint64 size;
    QByteArray sha256;
    DigestInput(input, &size, &sha256);
    // A failed document of a production still gets its numbers: placeholder pages.
    if (production_ && status == Status::Failed) {
        pages = production_->Failed(index, DocumentAt(index), reason);
    }
    std::lock_guard lock(mutex_);
    Document& document = At(index);
    document.ended = ended;
    document.started =
        ended.addMSecs(-qRound64((std::max(seconds, 0.0) + std::max(queueSeconds, 0.0)) * 1000));
    document.inputSize = size;
    document.inputSha256 = sha256;
    document.status = status;
    document.code = status == Status::Ok ? QString() : code;
    document.reason = reason;
    document.pages = pages;
    document.seconds = seconds;
    document.queueSeconds = queueSeconds;
    reporter_.Settled(document);
    if (tools_.log) tools_.log->DocumentEnded(document);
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
        const QString code = document.code;
        {
            std::lock_guard lock(mutex_);
            index = firstInHand_ + inHand_.size();
            if (status != Status::Pending) document.status = Status::Pending;
            inHand_.push_back(std::move(document));
            if (status == Status::Pending) pending_.push_back(index);
        }
        if (status != Status::Pending) Settle(index, status, code, reason, 0, 0);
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

// The feed's files are copied, hashed and moved here, on a thread of their own: a hung copy or
// a slow share delays only the documents that arrive, never the watchdog.
void Run::FeedWorker() {
    while (!stop_ && !feedBroken_) {
        ExchangeWithFeed(true);
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, kFeedLookEvery, [&] { return stop_.load(); });
    }
}

void Run::LogOfficeStart(int number, const QString& why) {
    int& starts = loggedStarts_[static_cast<size_t>(number)];
    if (tools_.log) tools_.log->OfficeStarted(number, starts, why);
    ++starts;
}

void Run::NoteOffice(int number, bool running) {
    if (!feed_) return;
    int runningNow = 0;
    int restarts = 0;
    {
        std::lock_guard lock(mutex_);
        const auto slot = static_cast<size_t>(number);
        officeRunning_[slot] = running;
        if (running) ++officeStarts_[slot];
        for (char up : officeRunning_) runningNow += up;
        for (int starts : officeStarts_) restarts += std::max(0, starts - 1);
    }
    feed_->OfficesChanged(runningNow, restarts);
}

// A feed that wants warm offices gets its office started (or replaced: recycled, or ended while
// it waited) before the next document arrives; a start that fails is tried again every few
// seconds until one succeeds or the run stops.
void Run::WarmUp(OfficeExporter& office, int number) {
    if (!feed_ || !feed_->WarmOffices()) return;
    QString why = QStringLiteral("it had ended");
    if (office.Started() && (office.Exported() >= options_.recycleAfter || !office.Alive())) {
        if (office.Alive()) {
            why = QStringLiteral("recycled after %1 documents").arg(office.Exported());
        }
        office.Shutdown();
    }
    if (!office.Started()) NoteOffice(number, false);
    while (!stop_ && !office.Started()) {
        try {
            office.Start(std::max(kConnectTimeoutMs, options_.timeoutSeconds * 1000), stop_);
            NoteOffice(number, true);
            LogOfficeStart(number, why);
        } catch (const Failure& failure) {
            if (stop_) break;
            fprintf(stderr, "vellumate-convert: the office program could not be started: %s\n",
                    qPrintable(TerminalText(failure.description())));
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::seconds(3), [&] { return stop_.load(); });
        }
    }
}

void Run::OfficeWorker(OfficeSlot& slot, int number) {
    const QString pdfFolder = runFolder_ + QStringLiteral("/pdf-%1").arg(number);
    QDir().mkpath(pdfFolder);
    OfficeExporter& office = *slot.office;
    size_t index;
    bool startFailedBefore = false;
    for (;;) {
        WarmUp(office, number);
        // A production's document waits for the page counts of the documents before it: each
        // takes its room for a PDF before it is taken, so none can wait for room behind a later
        // one that waits for it.
        if (production_ && !RoomForPdf()) break;
        if (!NextDocument(&index)) {
            if (production_) PdfGone();
            break;
        }
        const Document& document = DocumentAt(index);
        Clock::time_point started = Clock::now();
        QString why = QStringLiteral("it had ended");
        if (office.Started() && office.Exported() >= options_.recycleAfter) {
            why = QStringLiteral("recycled after %1 documents").arg(office.Exported());
            office.Shutdown();
            NoteOffice(number, false);
        }
        if (!office.Started() || !office.Alive()) {
            try {
                office.Start(std::max(kConnectTimeoutMs, options_.timeoutSeconds * 1000), stop_);
                NoteOffice(number, true);
                LogOfficeStart(number, why);
                startFailedBefore = false;
            } catch (const Failure& failure) {
                // An office ended by a stop signal while it started; a start that fails again
                // and again is not held up each time.
                if (stop_ || (!startFailedBefore && StopArrives())) break;
                startFailedBefore = true;
                if (production_) PdfGone();
                Settle(index, Status::Failed, QLatin1String(errors::kOfficeStartFailed),
                       QStringLiteral("the office program could not be started: ") +
                           failure.description(),
                       0, SecondsSince(started));
                continue;
            }
            // A document's time is its own, not the office's start.
            started = Clock::now();
        }
        if (tools_.log) tools_.log->DocumentStarted(document);
        const QString pdf = pdfFolder + QStringLiteral("/%1.pdf").arg(document.position);
        const Clock::time_point waitFrom = Clock::now();
        if (!production_ && !RoomForPdf()) break;
        const double waited = SecondsSince(waitFrom);
        ExportOutcome outcome = ExportDocument(
            slot, document, runFolder_ + QStringLiteral("/document-%1").arg(number), pdf, options_,
            stop_, production_ ? pdf + QStringLiteral(".txt") : QString());
        if (production_ && outcome.problem.isEmpty() && !outcome.interrupted) {
            outcome.problem = production_->Exported(index, outcome.officePages, pdf);
            if (!outcome.problem.isEmpty()) QFile::remove(pdf);
        }
        {
            std::lock_guard lock(mutex_);
            At(index).linksBlocked = outcome.linksBlocked;
        }
        if (!outcome.problem.isEmpty() || outcome.interrupted) PdfGone();
        if (outcome.interrupted) break;
        if (!outcome.problem.isEmpty()) {
            Settle(index, Status::Failed, QLatin1String(outcome.code), outcome.problem, 0,
                   SecondsSince(started) - waited, waited);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            rasterQueue_.push_back(
                {index, pdf, outcome.officePages, started, Clock::now(), waited});
        }
        wake_.notify_all();
    }
    office.Shutdown();
    NoteOffice(number, false);
    {
        std::lock_guard lock(mutex_);
        --officeWorkersLeft_;
    }
    wake_.notify_all();
}

// Waits for room for one more PDF and takes it; false when the run is stopped first.
bool Run::RoomForPdf() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stop_ || pdfsHeld_ < maxPdfs_; });
    if (stop_) return false;
    ++pdfsHeld_;
    return true;
}

void Run::PdfGone() {
    {
        std::lock_guard lock(mutex_);
        --pdfsHeld_;
    }
    wake_.notify_all();
}

void Run::RasterWorker(int threads, RenderProgress& progress) {
    // Its MuPDF context and page buffers serve one document after the other.
    std::unique_ptr<nc_rasteriser, void (*)(nc_rasteriser*)> rasteriser(nc_rasteriser_new(),
                                                                        nc_rasteriser_free);
    if (rasteriser) nc_rasteriser_set_progress(rasteriser.get(), NotePage, &progress);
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
        if (rasteriser) {
            Rasterise(task, rasteriser.get(), threads, progress);
        } else {
            Settle(task.index, Status::Failed, QLatin1String(errors::kRasteriserFailed),
                   QStringLiteral("the rasteriser could not be made: out of memory"), 0, 0);
        }
        QFile::remove(task.pdf);
        PdfGone();
    }
}

void Run::Rasterise(const RasterTask& task, nc_rasteriser* rasteriser, int threads,
                    RenderProgress& progress) {
    const Document& document = DocumentAt(task.index);
    const double queued = task.waitedSeconds + SecondsSince(task.queued);
    progress.done = 0;
    progress.pages = 0;
    {
        std::lock_guard lock(mutex_);
        progress.name = TerminalText(ReportedName(FileNameOf(document.input)));
    }
    const RasterOutcome outcome =
        production_
            ? production_->Render(task.index, document, task.pdf, rasteriser, threads, stop_)
            : RasteriseDocument(document, task.pdf, task.officePages, options_, rasteriser, threads,
                                stop_);
    {
        std::lock_guard lock(mutex_);
        progress.name.clear();
    }
    if (outcome.glyphs && outcome.glyphs->count > 0 && !stop_) {
        NoteMissingGlyphs(task.index, *outcome.glyphs);
    }
    if (outcome.interrupted) return;  // neither converted nor failed
    if (!outcome.outputs.isEmpty()) {
        std::lock_guard lock(mutex_);
        At(task.index).outputs = outcome.outputs;
    }
    Settle(task.index, outcome.problem.isEmpty() ? Status::Ok : Status::Failed,
           QLatin1String(outcome.code), outcome.problem, outcome.pages,
           SecondsSince(task.started) - queued, queued);
}

// The render with the most pages still to write, when one is long enough to show.
std::optional<PageProgress> Run::LongestRender() {
    std::optional<PageProgress> longest;
    std::lock_guard lock(mutex_);
    for (const RenderProgress& progress : renderProgress_) {
        const int pages = progress.pages;
        const int done = std::min(progress.done.load(), pages);
        if (progress.name.isEmpty() || pages < kPagesShownFrom) continue;
        if (!longest || pages - done > longest->pages - longest->done) {
            longest = PageProgress{progress.name, done, pages};
        }
    }
    return longest;
}

void Run::NoteMissingGlyphs(size_t index, const MissingGlyphs& missing) {
    {
        std::lock_guard lock(mutex_);
        Document& document = At(index);
        document.missingGlyphs = missing.count;
        document.missingScripts = missing.scripts;
    }
    reporter_.NoteMissingGlyphs(missing);
}

// A production whose load files cannot be written cannot go on: the run stops as a broken feed's
// does.
void Run::NoteBrokenProduction() {
    fprintf(stderr, "vellumate-convert: the production cannot go on: %s\n",
            qPrintable(TerminalText(production_->Broken())));
    feedBroken_ = true;
}

int Run::ExitCode() const {
    if (StopSignal()) return 128 + StopSignal();
    if (feedBroken_) return ExitCode::kSomeFailed;
    return reporter_.Failed() > 0 ? ExitCode::kSomeFailed : ExitCode::kAllConverted;
}

void Run::PrintSummary() {
    long interrupted = 0;
    if (feed_) {
        std::lock_guard lock(mutex_);
        interrupted = std::count_if(inHand_.begin(), inHand_.end(), [](const Document& document) {
            return document.status == Status::Pending;
        });
    }
    reporter_.ShowProgress(true, static_cast<int>(plan_.documents.size()));
    if (tools_.log) {
        long notConverted = interrupted;
        if (!feed_) {
            notConverted = std::count_if(
                plan_.documents.begin(), plan_.documents.end(),
                [](const Document& document) { return document.status == Status::Pending; });
        }
        tools_.log->RunEnded(SecondsSince(start_), static_cast<int>(notConverted), StopSignal());
    }
    reporter_.PrintSummary(SecondsSince(start_), plan_.documents, interrupted, StopSignal() != 0);
}

int Run::Execute() {
    if (options_.production && !feed_) {
        try {
            production_ = std::make_unique<ProductionRun>(options_, plan_);
        } catch (const Failure& failure) {
            fprintf(stderr, "vellumate-convert: %s\n",
                    qPrintable(TerminalText(failure.description())));
            return ExitCode::kUsage;
        }
    }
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
        Settle(i, document.status, document.code, document.reason, 0, 0);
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
        QString why = CheckRunTools(options_, tools_, &plugin_);
        const char* whyCode = errors::kToolsUnavailable;
        if (why.isEmpty()) {
            folder = std::make_unique<QTemporaryDir>(RunFolderTemplate());
            if (!folder->isValid()) {
                whyCode = errors::kNoTempFolder;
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
                Settle(i, Status::Failed, QLatin1String(whyCode), why, 0, 0);
            }
        } else {
            runFolder_ = folder->path();
            const int offices =
                feed_ ? options_.jobs
                      : std::min<int>(options_.jobs, static_cast<int>(pending_.size()));
            const Sizing sizing = SizeRendering(offices, QThread::idealThreadCount());
            const int rasterisers = sizing.renderWorkers;
            maxPdfs_ = 2 * options_.jobs;
            officeWorkersLeft_ = offices;
            threadsLeft_ = offices + rasterisers + (feed_ ? 1 : 0);
            officeRunning_.assign(static_cast<size_t>(offices), 0);
            officeStarts_.assign(static_cast<size_t>(offices), 0);
            loggedStarts_.assign(static_cast<size_t>(offices), 0);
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
            renderProgress_.resize(static_cast<size_t>(rasterisers));
            for (int i = 0; i < rasterisers; ++i) {
                threads.emplace_back([this, sizing, i] {
                    RasterWorker(sizing.threadsPerWorker, renderProgress_[static_cast<size_t>(i)]);
                    std::lock_guard lock(mutex_);
                    --threadsLeft_;
                });
            }
            if (feed_) {
                threads.emplace_back([this] {
                    FeedWorker();
                    std::lock_guard lock(mutex_);
                    --threadsLeft_;
                });
            }
        }
    }

    // The supervisor: stop requests, documents past their time, the progress line. Nothing here
    // waits on files.
    Clock::time_point stoppedAt{};
    bool abandoned = false;
    auto lastProgress = Clock::now() - std::chrono::seconds(1);
    auto lastMemoryLook = Clock::now();
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (threadsLeft_ == 0) break;
        }
        if (production_ && !feedBroken_ && !production_->Broken().isEmpty()) NoteBrokenProduction();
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
            const std::optional<PageProgress> pages = LongestRender();
            reporter_.ShowProgress(false, static_cast<int>(plan_.documents.size()),
                                   pages ? &*pages : nullptr);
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
        PrintSummary();
        fflush(nullptr);
        _exit(ExitCode());
    }
    for (std::thread& thread : threads) thread.join();
    if (feed_) ExchangeWithFeed(false);
    if (production_) {
        // Broken while the last documents were settled, after the supervisor's last look.
        if (!feedBroken_ && !production_->Broken().isEmpty()) NoteBrokenProduction();
        production_->End();
    }
    officeSlots.clear();
    folder.reset();
    PrintSummary();
    return ExitCode();
}

}  // namespace

int RunBatch(const BatchOptions& options, BatchPlan& plan, const RunTools& tools, FILE* report) {
    Run run(options, plan, tools, report, nullptr);
    return run.Execute();
}

int RunFeed(const BatchOptions& options, DocumentFeed& feed, const RunTools& tools, FILE* report) {
    BatchPlan none;
    Run run(options, none, tools, report, &feed);
    return run.Execute();
}

}  // namespace vellumate::batch
