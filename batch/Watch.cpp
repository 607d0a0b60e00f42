// The inbox feed: what has arrived, what is in flight and what was left in place, and the
// decisions on them (taken, skipped, failed, moved on). One piece because those decisions all
// read and change the same state; the files' own handling (stamps, copies, moves) is InboxFiles.
#include "batch/Watch.h"

#include <errno.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>

#include "batch/BatchPlan.h"
#include "batch/ErrorCodes.h"
#include "batch/Leftovers.h"
#include "batch/PrintedNames.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

using Clock = InboxFeed::Clock;

// A writer that created a file but never closed it (a hard link, a writer that died) is given
// this long before the file is taken anyway.
constexpr auto kUnclosedSilence = std::chrono::seconds(60);
// Changes that bring no event (a network file system's other clients, a full event queue) are
// found by looking at the whole inbox now and then.
constexpr auto kRescanEvery = std::chrono::seconds(30);

}  // namespace

InboxFeed::InboxFeed(const BatchOptions& options,
                     std::function<void(const QString&, bool error)> say)
    : options_(options), say_(std::move(say)) {}

InboxFeed::~InboxFeed() {
    // The private copies go with their folder.
    if (inotify_ >= 0) ::close(inotify_);
}

void InboxFeed::Say(const QString& line, bool error) const {
    if (say_) say_(line, error);
}

void InboxFeed::Open() {
    inbox_ = AbsolutePath(options_.watch.inbox);
    outbox_ = AbsolutePath(options_.outputDir);
    if (const QString why = CheckInbox(inbox_); !why.isEmpty()) {
        throw Failure(FailureCode::kPathNotFound, why);
    }
    for (const QString& folder : {options_.watch.doneDir, options_.watch.failedDir, outbox_}) {
        if (folder.isEmpty()) continue;
        if (AbsolutePath(folder) == inbox_) {
            throw Failure(
                FailureCode::kGeneric,
                QStringLiteral("%1 is the inbox itself: give it a folder of its own").arg(folder));
        }
        if (!QDir().mkpath(folder)) {
            throw Failure(FailureCode::kPathNotFound,
                          QStringLiteral("cannot make the folder %1").arg(folder));
        }
    }
    EndDeadRuns();
    RemoveDeadParts({outbox_, options_.watch.doneDir, options_.watch.failedDir});
    records_.Open(outbox_);
    copies_ = std::make_unique<QTemporaryDir>(InboxCopiesTemplate());
    if (!copies_->isValid()) {
        throw Failure(FailureCode::kGeneric,
                      QStringLiteral("cannot make a temporary folder: ") + copies_->errorString());
    }
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        throw Failure(FileSystemFailureCode(errno),
                      QStringLiteral("cannot watch folders: ") + ErrnoText(errno));
    }
    // Watching starts before the first look, so nothing arriving in between is missed.
    watch_ =
        ::inotify_add_watch(inotify_, NativePath(inbox_).constData(),
                            IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch_ < 0) {
        throw Failure(FileSystemFailureCode(errno),
                      QStringLiteral("cannot watch %1: %2").arg(inbox_, ErrnoText(errno)));
    }
    Scan(true);
}

void InboxFeed::Ignore(const QString& name) {
    // Hidden and "~" names are other programs' temporary files: not worth a line.
    if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('~')) ||
        ignored_.contains(name)) {
        return;
    }
    ignored_.insert(name);
    Say(QStringLiteral("ignored: %1 (it converts only %2)")
            .arg(JoinPath(inbox_, name), options_.extensions.join(QStringLiteral(", "))));
}

bool InboxFeed::Wanted(const QString& name) const {
    // As a folder is walked: hidden files and "~" names (editors' and copiers' temporary files)
    // are not documents.
    if (name.startsWith(QLatin1Char('.')) || name.startsWith(QLatin1Char('~'))) return false;
    for (const QString& ext : options_.extensions) {
        if (name.size() > ext.size() + 1 &&
            name.endsWith(QLatin1Char('.') + ext, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

void InboxFeed::Touch(const QString& name, bool closed) {
    Arrival& arrival = arrivals_[name];
    arrival.changed = Clock::now();
    arrival.stamp = StampOf(JoinPath(inbox_, name));
    // A link is complete when it is made; it is taken only to be set aside.
    arrival.closed = closed || IsLink(JoinPath(inbox_, name));
}

void InboxFeed::Arrive(const QString& name) {
    Arrival& arrival = arrivals_[name];
    arrival.changed = Clock::now();
    arrival.closed = true;
    arrival.stamp = StampOf(JoinPath(inbox_, name));
}

void InboxFeed::Scan(bool atStart) {
    lastScan_ = Clock::now();
    QSet<QString> present;
    // Links to nothing and other odd files too, which are failed rather than passed over.
    for (const QString& name : FileNamesIn(inbox_)) {
        present.insert(name);
        if (!Wanted(name)) {
            Ignore(name);
            continue;
        }
        if (arrivals_.contains(name) || inFlight_.contains(name)) continue;
        const FileStamp stamp = StampOf(JoinPath(inbox_, name));
        if (stamp.size < 0) continue;
        const auto left = leftHere_.constFind(name);
        if (left != leftHere_.cend() && *left == stamp) continue;
        // No history for these: one left alone for the settle time is taken at once, a fresh one
        // when it has stayed unchanged that long.
        Arrival arrival;
        arrival.stamp = stamp;
        arrival.closed = true;
        const qint64 ageMs =
            (QDateTime::currentMSecsSinceEpoch() * 1000000 - stamp.mtimeNs) / 1000000;
        arrival.changed = Clock::now();
        if (ageMs >= options_.watch.settleMs) arrival.changed -= std::chrono::milliseconds(ageMs);
        arrivals_.insert(name, arrival);
        if (atStart && records_.Fresh()) beforeRecords_.insert(name);
    }
    for (auto it = ignored_.begin(); it != ignored_.end();) {
        it = present.contains(*it) ? std::next(it) : ignored_.erase(it);
    }
    if (atStart) return;
    // What left without an event being seen.
    for (auto it = leftHere_.begin(); it != leftHere_.end();) {
        it = present.contains(it.key()) ? std::next(it) : leftHere_.erase(it);
    }
    for (auto it = arrivals_.begin(); it != arrivals_.end();) {
        it = present.contains(it.key()) ? std::next(it) : arrivals_.erase(it);
    }
}

void InboxFeed::ReadEvents() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    bool overflow = false;
    for (;;) {
        const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) overflow = true;
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                throw Failure(FailureCode::kPathNotFound,
                              QStringLiteral("the inbox %1 was removed or moved away").arg(inbox_));
            }
            if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
            const QString name = PathFromNative(event->name);
            if (!Wanted(name)) {
                if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    ignored_.remove(name);
                } else if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    Ignore(name);
                }
                continue;
            }
            if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                arrivals_.remove(name);
                leftHere_.remove(name);
            } else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                Touch(name, true);
            } else if (event->mask & (IN_CREATE | IN_MODIFY)) {
                Touch(name, false);
            }
        }
    }
    if (overflow) Scan(false);
}

QString InboxFeed::ClashWith(const QString& name, const QString& outputName) const {
    for (auto it = inFlight_.cbegin(); it != inFlight_.cend(); ++it) {
        if (it.key() != name &&
            (it->outputName.compare(outputName, Qt::CaseInsensitive) == 0 ||
             (options_.splitPages && PageNamesMeet(it->outputName, outputName)))) {
            return it.key();
        }
    }
    const std::optional<DoneRecord> record = records_.Read(outputName);
    if (record && !record->input.isEmpty() && record->input != name &&
        StampOf(JoinPath(inbox_, record->input)).size >= 0) {
        return record->input;
    }
    return {};
}

bool InboxFeed::Decide(const QString& name, Document* document) {
    document->position = ++counter_;
    document->input = JoinPath(inbox_, name);
    Taken taken;
    taken.outputName = ExpandNameTemplate(options_.nameTemplate, name, document->position);
    document->output = JoinPath(outbox_, taken.outputName);
    document->split = options_.splitPages;
    QString why;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString copy = JoinPath(copies_->path(), QString::number(document->position) +
                                                       (dot > 0 ? name.mid(dot) : QString()));
    const PickUp pickUp = PickUpCopy(JoinPath(inbox_, name), copy, &taken.stamp, &taken.hash, &why);
    if (pickUp == PickUp::kTaken) taken.copy = copy;
    switch (pickUp) {
        case PickUp::kChanged:
            Arrive(name);  // still being written or replaced: taken once it is left alone
            return false;
        case PickUp::kLink:
        case PickUp::kUnreadable:
            document->status = Status::Failed;
            document->code = pickUp == PickUp::kLink ? errors::kLinkRefused : errors::kUnreadable;
            document->reason = why;
            inFlight_.insert(name, taken);
            return true;
        case PickUp::kTaken:
            break;
    }
    document->source = taken.copy;
    auto fail = [&](const char* code, const QString& reason) {
        document->status = Status::Failed;
        document->code = QLatin1String(code);
        document->reason = reason;
        inFlight_.insert(name, taken);
        return true;
    };
    // Two names that differ only in case make one output (and one file on many shares).
    if (const QString other = ClashWith(name, taken.outputName); !other.isEmpty()) {
        if (document->split) {
            return fail(errors::kOutputClash,
                        QStringLiteral("its page files (%1) could share names with those of %2 "
                                       "(names that differ only in case, or a name that is "
                                       "another's followed by digits): rename one of them")
                            .arg(taken.outputName, other));
        }
        return fail(errors::kOutputClash,
                    QStringLiteral("it would be written to %1, the output of %2 too (names that "
                                   "differ only in case share an output): rename one of them")
                        .arg(taken.outputName, other));
    }
    if (document->split && HasPagePlaceholder(name)) {
        return fail(
            errors::kPageInName,
            QStringLiteral(
                "its name holds {page}, which names the page files of --split-pages: rename it"));
    }
    std::optional<DoneRecord> record = records_.Read(taken.outputName);
    struct stat output;
    // A split document's output is its page files: the first one found stands for them all.
    const QString onDisk = OutputOnDisk(document->output, document->split);
    const bool outputThere =
        !onDisk.isEmpty() && ::lstat(NativePath(onDisk).constData(), &output) == 0;
    if (outputThere && !record && beforeRecords_.contains(name) &&
        Nanoseconds(output.st_mtim) >= taken.stamp.mtimeNs) {
        // Made by a watch that kept no records and judged done-ness by the times: taken as
        // done once, at the first start that keeps records.
        DoneRecord adopted;
        adopted.input = name;
        adopted.doneHash = taken.hash;
        try {
            records_.Write(taken.outputName, adopted);
            record = adopted;
        } catch (const Failure& failure) {
            Say(failure.description(), true);
        }
    }
    beforeRecords_.remove(name);
    const bool sameDocument = record && record->input.compare(name, Qt::CaseInsensitive) == 0;
    if (outputThere) {
        if (sameDocument && DoneRecords::Holds(*record, taken.hash, onDisk)) {
            // This version was converted before (a restart, or an interrupted move to the done
            // folder); it stays when its copy is in the done folder already but it could not be
            // removed.
            if (options_.watch.doneDir.isEmpty() ||
                (record->kept && record->doneHash == taken.hash)) {
                ::unlink(NativePath(taken.copy).constData());
                leftHere_.insert(name, taken.stamp);
                return false;
            }
            document->status = Status::Skipped;
            document->code = errors::kConvertedBefore;
            document->reason = QStringLiteral("converted before");
            inFlight_.insert(name, taken);
            return true;
        }
        if (sameDocument) {
            document->replaceOutput = true;  // the output of its earlier version
        } else if (options_.existing != ExistingOutput::Overwrite) {
            return fail(errors::kOutputExists,
                        QStringLiteral("its output exists and was not made from it (--overwrite "
                                       "replaces it)"));
        }
    }
    const char* inputCode = "";
    if (const QString problem = CheckInput(taken.copy, &inputCode); !problem.isEmpty()) {
        return fail(inputCode, problem);
    }
    DoneRecord taking = sameDocument ? *record : DoneRecord();
    taking.input = name;
    taking.takenHash = taken.hash;
    const struct timespec now = FileClockNow();
    taking.takenAtNs = Nanoseconds(now);
    try {
        records_.Write(taken.outputName, taking);
    } catch (const Failure& failure) {
        return fail(errors::kWriteFailed, failure.description());
    }
    inFlight_.insert(name, taken);
    return true;
}

std::vector<Document> InboxFeed::Take() {
    ReadEvents();
    const Clock::time_point now = Clock::now();
    if (now - lastScan_ > kRescanEvery) Scan(false);
    const auto settle = std::chrono::milliseconds(options_.watch.settleMs);
    QStringList ready;
    for (auto it = arrivals_.begin(); it != arrivals_.end();) {
        const QString& name = it.key();
        Arrival& arrival = it.value();
        const auto quiet = now - arrival.changed;
        if (inFlight_.contains(name) || quiet < settle ||
            (!arrival.closed && quiet < std::max<Clock::duration>(settle, kUnclosedSilence))) {
            ++it;
            continue;
        }
        // A writer that gives no sign (another machine on a network share) still changes it.
        const FileStamp current = StampOf(JoinPath(inbox_, name));
        if (current.size < 0) {
            it = arrivals_.erase(it);
            continue;
        }
        if (!(current == arrival.stamp)) {
            arrival.stamp = current;
            arrival.changed = Clock::now();
            ++it;
            continue;
        }
        const auto left = leftHere_.constFind(name);
        if (left == leftHere_.cend() || !(*left == current)) ready << name;
        it = arrivals_.erase(it);
    }
    std::sort(ready.begin(), ready.end());
    std::vector<Document> documents;
    for (const QString& name : ready) {
        Document document;
        if (Decide(name, &document)) documents.push_back(document);
    }
    return documents;
}

void InboxFeed::RecordDone(const QString& name, const Taken& taken, bool converted) {
    if (!converted || taken.hash.isEmpty()) return;
    DoneRecord record = records_.Read(taken.outputName).value_or(DoneRecord());
    record.input = name;
    record.doneHash = taken.hash;
    try {
        records_.Write(taken.outputName, record);
    } catch (const Failure& failure) {
        Say(failure.description(), true);
    }
}

void InboxFeed::SettleFailed(const Document& document) {
    const QString name = FileNameOf(document.input);
    Say(QStringLiteral("failed: %1: %2").arg(document.input, document.reason), true);
    const QString& failedDir = options_.watch.failedDir;
    if (!failedDir.isEmpty() && StampOf(document.input).size >= 0) {
        QString moved;
        try {
            moved =
                MoveIntoFolder(document.input, failedDir, PartPrefix() + QStringLiteral("move-"));
        } catch (const Failure& failure) {
            Say(failure.description(), true);
        }
        if (!moved.isEmpty()) {
            try {
                WriteNewFile((name + QStringLiteral(": ") + document.reason + '\n').toUtf8(),
                             moved + QStringLiteral(".reason.txt"), PartPrefix());
            } catch (const Failure& failure) {
                Say(QStringLiteral("cannot write the reason of %1: %2")
                        .arg(moved, failure.description()),
                    true);
            }
            return;
        }
    }
    // It stays in the inbox: not taken again while it stays as it is.
    const FileStamp stamp = StampOf(document.input);
    if (stamp.size >= 0) leftHere_.insert(name, stamp);
}

void InboxFeed::Finished(const Document& document) {
    const QString name = FileNameOf(document.input);
    const Taken taken = inFlight_.take(name);
    if (!taken.copy.isEmpty()) ::unlink(NativePath(taken.copy).constData());
    // Skipped: converted before, which the record may not have said yet.
    RecordDone(name, taken, document.status == Status::Ok || document.status == Status::Skipped);
    if (document.status == Status::Ok) {
        Say(QStringLiteral("converted %1 to %2 (%3 %4)")
                .arg(document.input, document.output)
                .arg(document.pages)
                .arg(document.pages == 1 ? QStringLiteral("page") : QStringLiteral("pages")));
    }
    // Saved again or replaced while it was converted: what was converted is not this file,
    // which is taken again (and neither moved nor marked done).
    const FileStamp now = StampOf(document.input);
    if (now.size >= 0 && taken.stamp.size >= 0 && !(now == taken.stamp)) {
        Say(QStringLiteral("%1 changed while it was converted; it is taken again")
                .arg(document.input));
        Arrive(name);
        return;
    }
    if (document.status == Status::Failed) {
        SettleFailed(document);
        return;
    }
    if (!options_.watch.doneDir.isEmpty() && now.size >= 0) {
        try {
            QString kept;
            MoveIntoFolder(document.input, options_.watch.doneDir,
                           PartPrefix() + QStringLiteral("move-"), &kept);
            if (kept.isEmpty()) return;
            // Said once: the record keeps a later start from copying it again.
            Say(kept, true);
            if (std::optional<DoneRecord> record = records_.Read(taken.outputName);
                record && record->doneHash == taken.hash) {
                record->kept = true;
                records_.Write(taken.outputName, *record);
            }
        } catch (const Failure& failure) {
            Say(failure.description(), true);
        }
    }
    // It stays in the inbox: not taken again while it stays as it is.
    if (now.size >= 0) leftHere_.insert(name, now);
}

int RunWatch(const BatchOptions& options, const RunTools& tools, FILE* report) {
    InboxFeed feed(options, [&options](const QString& line, bool error) {
        if (!error && options.quiet) return;
        FILE* out = error ? stderr : stdout;
        fprintf(out, "%s%s\n", error ? "vellumate-convert: " : "", qPrintable(TerminalText(line)));
        // A service's log reads it line by line.
        fflush(out);
    });
    try {
        feed.Open();
    } catch (const Failure& failure) {
        fprintf(stderr, "vellumate-convert: %s\n", qPrintable(TerminalText(failure.description())));
        return ExitCode::kUsage;
    }
    if (!options.quiet) {
        printf("%s\n",
               qPrintable(TerminalText(
                   QStringLiteral("Watching %1; TIFFs go to %2. Ctrl-C or SIGTERM stops.")
                       .arg(AbsolutePath(options.watch.inbox), AbsolutePath(options.outputDir)))));
        fflush(stdout);
    }
    return RunFeed(options, feed, tools, report);
}

}  // namespace vellumate::batch
