#include "batch/Watch.h"

#include <dirent.h>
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
#include "batch/PrintedNames.h"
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

// What QDir lists as its files (everything but folders and hidden names), with names taken byte
// for byte: a name that is not valid UTF-8 names its document like any other.
QStringList FileNamesIn(const QString& folder) {
    QStringList names;
    DIR* dir = ::opendir(NativePath(folder).constData());
    if (!dir) return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat info;
        if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode))
            continue;
        names << PathFromNative(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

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

bool PidAlive(qint64 pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Outputs in the making of a run that is gone (killed before it could clean up): hidden, named
// by its process id, never seen by anyone but that run.
void RemoveStaleParts(const QString& folder) {
    static const QRegularExpression part(
        QStringLiteral("^\\.vellumate-convert-(\\d+)-\\d+\\.tiff$"));
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        const QRegularExpressionMatch match = part.match(name);
        if (match.hasMatch() && !PidAlive(match.captured(1).toLongLong()) &&
            match.captured(1).toLongLong() != ::getpid()) {
            QFile::remove(JoinPath(folder, name));
        }
    }
}

QStringList CommandLineOf(const QString& pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0')) {
        arguments << QFile::decodeName(argument);
    }
    return arguments;
}

// The parent of a process; 0 when it cannot be read.
qint64 ParentOf(const QString& pid) {
    const QList<QByteArray> fields = platform::ProcessStatFields(pid);
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

bool IsConverter(qint64 pid) {
    if (!PidAlive(pid)) return false;
    const QStringList arguments = CommandLineOf(QString::number(pid));
    return !arguments.isEmpty() && arguments.first().endsWith(QLatin1String("vellumate-convert"));
}

// The office processes of a run that was killed outright (a service manager would have ended
// them with it) keep waiting on their pipe for good. Their pipe names that run's process id; each
// is the leader of its own process group. They are ended, and their run's temporary folder and
// their sockets go with them.
void EndOrphanedOffices() {
    static const QRegularExpression runPipe(QStringLiteral("^vellumate-convert-(\\d+)-"));
    static const QRegularExpression runProfile(
        QStringLiteral("^(.*/vellumate-convert-[^/]+)/office-\\d+/profile$"));
    QStringList folders;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t pid = static_cast<pid_t>(entry.toLongLong());
        struct stat info;
        if (pid <= 0 ||
            ::stat(NativePath(QStringLiteral("/proc/") + entry).constData(), &info) != 0 ||
            info.st_uid != ::getuid() || ::getpgid(pid) != pid) {
            continue;
        }
        const OfficeCommandLine office = ReadOfficeCommandLine(CommandLineOf(entry));
        const QRegularExpressionMatch run = runPipe.match(office.pipeName);
        if (!run.hasMatch()) continue;
        const qint64 owner = run.captured(1).toLongLong();
        // Still the child of the run that started it, or of a run still going: not left over.
        if (owner == ::getpid() || ParentOf(entry) == owner || IsConverter(owner)) continue;
        platform::KillProcessGroup(pid, 5000);
        RemoveOfficeSockets(office.profileFolder, office.pipeName);
        const QRegularExpressionMatch folder = runProfile.match(office.profileFolder);
        if (folder.hasMatch() && !folders.contains(folder.captured(1))) {
            folders << folder.captured(1);
        }
    }
    for (const QString& folder : folders) QDir(folder).removeRecursively();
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
    EndOrphanedOffices();
    RemoveStaleParts(outbox_);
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
    for (const QString& name : FileNamesIn(inbox_)) {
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
            const QString name = PathFromNative(event->name);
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
        printf("%s\n", qPrintable(TerminalText(
                           QStringLiteral("Watching %1; TIFFs go to %2. Ctrl-C or SIGTERM stops.")
                               .arg(Absolute(options.watch.inbox), Absolute(options.outputDir)))));
        fflush(stdout);
    }
    return RunFeed(options, feed, tools, report);
}

}  // namespace vellumate::batch
