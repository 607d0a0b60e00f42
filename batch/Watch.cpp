#include "batch/Watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <algorithm>

#include "batch/BatchPlan.h"
#include "batch/Leftovers.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Office.h"
#include "platform/Process.h"

namespace vellumate::batch {

namespace {

using Clock = InboxFeed::Clock;

// A writer that created a file but never closed it (a hard link, a writer that died) is given
// this long before the file is taken anyway.
constexpr auto kUnclosedSilence = std::chrono::seconds(60);
// Changes that bring no event (a network file system's other clients, a full event queue) are
// found by looking at the whole inbox now and then.
constexpr auto kRescanEvery = std::chrono::seconds(30);

QString Absolute(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(strerror(error)); }

int RenameNoReplace(const QString& from, const QString& to) {
    if (::renameat2(AT_FDCWD, NativePath(from).constData(), AT_FDCWD, NativePath(to).constData(),
                    RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the no-replace rename: a hard link fails just as safely.
    if (::link(NativePath(from).constData(), NativePath(to).constData()) != 0) return errno;
    ::unlink(NativePath(from).constData());
    return 0;
}

// "name.ext", then "name.1.ext", "name.2.ext" and so on.
QString NumberedName(const QString& name, int n) {
    if (n == 0) return name;
    const QString stem = StripExtension(name);
    if (stem.size() == name.size() || stem.isEmpty()) return name + QStringLiteral(".%1").arg(n);
    return stem + QStringLiteral(".%1").arg(n) + name.mid(stem.size());
}

}  // namespace

FileStamp StampOf(const QString& path) {
    FileStamp stamp;
    struct stat info;
    if (::stat(NativePath(path).constData(), &info) != 0) return stamp;
    stamp.size = info.st_size;
    stamp.mtimeNs = static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.inode = info.st_ino;
    return stamp;
}

QString MoveIntoFolder(const QString& file, const QString& folder) {
    const QString name = FileNameOf(file);
    QString copy;  // for a folder on another file system: a hidden full copy first
    for (int n = 0; n < 100000; ++n) {
        const QString target = JoinPath(folder, NumberedName(name, n));
        const int error = RenameNoReplace(copy.isEmpty() ? file : copy, target);
        if (error == 0) {
            if (!copy.isEmpty()) QFile::remove(file);
            return target;
        }
        if (error == EEXIST) continue;
        if (error == EXDEV && copy.isEmpty()) {
            copy = JoinPath(folder, QStringLiteral(".vellumate-convert-%1-move").arg(::getpid()));
            QFile::remove(copy);
            if (!QFile::copy(file, copy)) {
                QFile::remove(copy);
                throw Failure(FileSystemFailureCode(EIO),
                              QStringLiteral("cannot copy %1 into %2").arg(file, folder));
            }
            --n;  // the same name again, now from the copy
            continue;
        }
        if (!copy.isEmpty()) QFile::remove(copy);
        throw Failure(
            FileSystemFailureCode(error),
            QStringLiteral("cannot move %1 into %2: %3").arg(file, folder, ErrnoText(error)));
    }
    if (!copy.isEmpty()) QFile::remove(copy);
    throw Failure(FileSystemFailureCode(EEXIST),
                  QStringLiteral("cannot move %1 into %2: every name is taken").arg(file, folder));
}

InboxFeed::InboxFeed(const BatchOptions& options,
                     std::function<void(const QString&, bool error)> say)
    : options_(options), say_(std::move(say)) {}

InboxFeed::~InboxFeed() {
    if (inotify_ >= 0) ::close(inotify_);
}

void InboxFeed::Say(const QString& line, bool error) const {
    if (say_) say_(line, error);
}

void InboxFeed::Open() {
    inbox_ = Absolute(options_.watch.inbox);
    outbox_ = Absolute(options_.outputDir);
    if (!QFileInfo(inbox_).isDir()) {
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("the inbox %1 is not a folder").arg(inbox_));
    }
    for (const QString& folder : {options_.watch.doneDir, options_.watch.failedDir, outbox_}) {
        if (folder.isEmpty()) continue;
        if (Absolute(folder) == inbox_) {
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
    arrival.closed = closed;
    arrival.stamp = StampOf(JoinPath(inbox_, name));
}

void InboxFeed::Scan(bool atStart) {
    lastScan_ = Clock::now();
    QSet<QString> present;
    for (const QString& name : QDir(inbox_).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        if (!Wanted(name)) continue;
        present.insert(name);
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
            const QString name = QFile::decodeName(event->name);
            if (!Wanted(name)) continue;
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

bool InboxFeed::Decide(const QString& name, Document* document) {
    document->position = ++counter_;
    document->input = JoinPath(inbox_, name);
    document->output =
        JoinPath(outbox_, ExpandNameTemplate(options_.nameTemplate, name, document->position));
    const FileStamp input = StampOf(document->input);
    struct stat output;
    if (::lstat(NativePath(document->output).constData(), &output) == 0) {
        const qint64 outputNs =
            static_cast<qint64>(output.st_mtim.tv_sec) * 1000000000 + output.st_mtim.tv_nsec;
        if (outputNs >= input.mtimeNs) {
            // Converted before (a restart, or an interrupted move to the done folder).
            if (options_.watch.doneDir.isEmpty()) {
                leftHere_.insert(name, input);
                return false;
            }
            document->status = Status::Skipped;
            document->reason = QStringLiteral("converted before");
            return true;
        }
        if (options_.existing != ExistingOutput::Overwrite) {
            document->status = Status::Failed;
            document->reason =
                QStringLiteral("its output exists and is older than it (--overwrite replaces it)");
            return true;
        }
    }
    if (const QString why = CheckInput(document->input); !why.isEmpty()) {
        document->status = Status::Failed;
        document->reason = why;
    }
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
        if (!Decide(name, &document)) continue;
        inFlight_.insert(name, true);
        documents.push_back(document);
    }
    return documents;
}

void InboxFeed::Finished(const Document& document) {
    const QString name = FileNameOf(document.input);
    inFlight_.remove(name);
    const QString& doneDir = options_.watch.doneDir;
    const QString& failedDir = options_.watch.failedDir;
    if (document.status == Status::Failed) {
        Say(QStringLiteral("failed: %1: %2").arg(document.input, document.reason), true);
        if (!failedDir.isEmpty() && QFileInfo::exists(document.input)) {
            try {
                const QString moved = MoveIntoFolder(document.input, failedDir);
                QSaveFile reason(moved + QStringLiteral(".reason.txt"));
                if (!reason.open(QIODevice::WriteOnly) ||
                    reason.write((name + QStringLiteral(": ") + document.reason + '\n').toUtf8()) <
                        0 ||
                    !reason.commit()) {
                    Say(QStringLiteral("cannot write %1.reason.txt: %2")
                            .arg(moved, reason.errorString()),
                        true);
                }
                return;
            } catch (const Failure& failure) {
                Say(failure.description(), true);
            }
        }
    } else {
        if (document.status == Status::Ok) {
            Say(QStringLiteral("converted %1 to %2 (%3 %4)")
                    .arg(document.input, document.output)
                    .arg(document.pages)
                    .arg(document.pages == 1 ? QStringLiteral("page") : QStringLiteral("pages")));
        }
        if (!doneDir.isEmpty()) {
            try {
                MoveIntoFolder(document.input, doneDir);
                return;
            } catch (const Failure& failure) {
                Say(failure.description(), true);
            }
        }
    }
    // It stays in the inbox: not taken again while it stays as it is.
    const FileStamp stamp = StampOf(document.input);
    if (stamp.size >= 0) leftHere_.insert(name, stamp);
}

int RunWatch(const BatchOptions& options, const RunTools& tools, FILE* report) {
    InboxFeed feed(options, [&options](const QString& line, bool error) {
        if (!error && options.quiet) return;
        FILE* out = error ? stderr : stdout;
        fprintf(out, "%s%s\n", error ? "vellumate-convert: " : "", qPrintable(line));
        // A service's log reads it line by line.
        fflush(out);
    });
    try {
        feed.Open();
    } catch (const Failure& failure) {
        fprintf(stderr, "vellumate-convert: %s\n", qPrintable(failure.description()));
        return ExitCode::kUsage;
    }
    if (!options.quiet) {
        printf("Watching %s; TIFFs go to %s. Ctrl-C or SIGTERM stops.\n",
               qPrintable(Absolute(options.watch.inbox)), qPrintable(Absolute(options.outputDir)));
        fflush(stdout);
    }
    return RunFeed(options, feed, tools, report);
}

}  // namespace vellumate::batch
