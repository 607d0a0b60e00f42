#include "filelist/FolderWalk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <QFile>
#include <algorithm>
#include <set>
#include <utility>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "diag/UserDialogs.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"

namespace vellumate {

namespace {

// Longest path or name the walk accepts, exclusive.
constexpr int kMaxPath = 260;
// Attribute values of folders the walk leaves alone: hidden system folders, also as links.
constexpr int kHiddenSystemFolder = 22;
constexpr int kHiddenSystemLink = 1046;

// Step numbers of the walk in failure reports.
constexpr int kStepExamine = 100;
constexpr int kStepAppend = 102;

[[noreturn]] void ThrowListingFailure(int error, const QString& path) {
    throw Failure(FileSystemFailureCode(error),
                  QStringLiteral("Cannot list the folder %1: %2")
                      .arg(path, QString::fromLocal8Bit(strerror(error))));
}

// Closes a directory stream however the listing ends.
class Directory {
public:
    explicit Directory(const QString& path) : dir_(::opendir(NativePath(path).constData())) {}
    ~Directory() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry's type with links followed; d_type saves a system call for plain entries.
mode_t EntryType(DIR* dir, const struct dirent* entry) {
    switch (entry->d_type) {
        case DT_DIR:
            return S_IFDIR;
        case DT_REG:
            return S_IFREG;
        case DT_LNK:
        case DT_UNKNOWN: {
            struct stat info;
            if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0) return 0;
            return info.st_mode & S_IFMT;
        }
        default:
            return 0;
    }
}

bool IsRootPath(const QString& path) {
    for (QChar c : path) {
        if (c != kSeparator) return false;
    }
    return !path.isEmpty();
}

bool WalkedAttributes(const WalkFileSystem::Folder& folder) {
    return folder.isRoot ||
           (folder.attributes != kHiddenSystemFolder && folder.attributes != kHiddenSystemLink);
}

bool SameLetter(QChar a, QChar b) {
    if (a == b) return true;
    const char16_t x = a.unicode(), y = b.unicode();
    if (x < 128 && y < 128) {
        return (x | 0x20) == (y | 0x20) && (x | 0x20) >= u'a' && (x | 0x20) <= u'z';
    }
    return a.toCaseFolded() == b.toCaseFolded();
}

bool MatchesPlain(QStringView name, QStringView pattern) {
    // Greedy match with one remembered star: linear in practice, never exponential.
    qsizetype n = 0, p = 0, starAt = -1, resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            starAt = p++;
            resumeAt = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == QLatin1Char('?') || SameLetter(pattern[p], name[n]))) {
            ++p;
            ++n;
        } else if (starAt >= 0) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*')) ++p;
    return p == pattern.size();
}

}  // namespace

int FolderQueue::RemoveFirst(const QString& folder) {
    const qsizetype index = entries_.indexOf(folder);
    if (index < 0) return 0;
    entries_.removeAt(index);
    return static_cast<int>(index) + 1;
}

void EventPump::operator()() {
    if (sinceLast_.isValid() && sinceLast_.nsecsElapsed() < intervalNs_) return;
    ProcessPendingEvents();
    sinceLast_.start();
}

std::optional<WalkFileSystem::Folder> WalkFileSystem::GetFolder(const QString& path) {
    // One look at the path gives the folder test, the attributes and the identity.
    const QByteArray native = NativePath(path);
    struct stat info;
    if (path.isEmpty() || ::lstat(native.constData(), &info) != 0) return std::nullopt;
    Folder folder;
    if (S_ISLNK(info.st_mode)) {
        folder.attributes |= Attribute::kReparsePoint;
        if (::stat(native.constData(), &info) != 0) return std::nullopt;
    }
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    folder.attributes |= Attribute::kDirectory;
    if (IsHiddenName(path)) folder.attributes |= Attribute::kHidden;
    folder.isRoot = IsRootPath(path);
    folder.device = static_cast<quint64>(info.st_dev);
    folder.inode = static_cast<quint64>(info.st_ino);
    return folder;
}

void WalkFileSystem::ForEachSubFolder(const QString& path,
                                      const std::function<void(const QString&)>& visit) {
    Directory dir(path);
    if (dir.get() == nullptr) ThrowListingFailure(errno, path);
    QStringList names;
    // A failure part-way still hands over the names found before it, in their order.
    auto visitSorted = [&] {
        std::sort(names.begin(), names.end(), NameOrderLess);
        for (const QString& name : std::as_const(names)) visit(name);
    };
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            const int error = errno;
            visitSorted();
            if (error != 0) ThrowListingFailure(error, path);
            return;
        }
        if (IsDotOrDotDot(entry->d_name)) continue;
        if (EntryType(dir.get(), entry) == S_IFDIR) names << QString::fromUtf8(entry->d_name);
    }
}

WalkFileSystem& RealWalkFileSystem() {
    static WalkFileSystem real;
    return real;
}

void GetSubDirectories2016(FolderQueue& queue, bool recursive, UserDialogs& dialogs,
                           WalkFileSystem& fs) {
    Guard guard(dialogs, Location::kFolderWalk);
    EventPump letWindowProcessEvents;
    std::set<std::pair<quint64, quint64>> walked;

    // The folders of one level are examined in order; each listed folder's subfolders form the
    // next level. A level's accepted folders join the queue after the whole previous level, which
    // gives the queue its breadth-first order.
    QStringList level;

    // Examines the folder; lists its subfolders into next when listing is wanted. Returns whether
    // the folder belongs in the queue.
    auto examine = [&](const QString& folder, bool list, QStringList& next, bool& unlistable) {
        unlistable = false;
        bool accepted = false;
        guard.Step(kStepExamine, [&] {
            const std::optional<WalkFileSystem::Folder> found = fs.GetFolder(folder);
            if (!found) return;
            const WalkFileSystem::Folder& info = *found;
            letWindowProcessEvents();
            if (!WalkedAttributes(info)) return;
            accepted = true;
            if (folder.size() >= kMaxPath || !list) return;
            if (!walked.insert({info.device, info.inode}).second) {
                // Reached again through a link: walked already, its files listed already.
                accepted = false;
                return;
            }
            try {
                fs.ForEachSubFolder(folder, [&](const QString& name) {
                    letWindowProcessEvents();
                    if (name.size() < kMaxPath && !HasUnsafeChars(name) &&
                        name != QLatin1String(".") && name != QLatin1String("..")) {
                        next.append(folder + name + kSeparator);
                    }
                });
            } catch (const Failure& failure) {
                if (failure.code() == FailureCode::kPermissionDenied ||
                    failure.code() == FailureCode::kPathNotFound) {
                    unlistable = true;
                    accepted = false;
                }
            }
        });
        return accepted;
    };

    // The queue's own folders: they stay, except those that cannot be listed at all.
    for (int position = 1; position <= queue.Count(); ++position) {
        const QString folder = queue.Item(position);
        bool unlistable = false;
        examine(folder, true, level, unlistable);
        if (unlistable) {
            const int removed = queue.RemoveFirst(folder);
            if (removed > 0 && removed <= position) --position;
        }
    }

    // Deeper levels: accepted folders join the queue level by level.
    while (!level.isEmpty()) {
        QStringList next;
        for (const QString& folder : std::as_const(level)) {
            bool unlistable = false;
            if (!examine(folder, recursive, next, unlistable)) continue;
            guard.Step(kStepAppend, [&] {
                letWindowProcessEvents();
                queue.Append(folder);
            });
        }
        level = std::move(next);
    }
}

FileNameArray ListFiles(const QString& folder, const QString& pattern) {
    FileNameArray result;
    std::vector<QString>& items = result.items_;
    items.resize(1 + 100);
    int count = 0;

    const QString base = folder.endsWith(kSeparator) ? folder : folder + kSeparator;
    Directory dir(base);
    if (dir.get() != nullptr) {
        while (const struct dirent* entry = ::readdir(dir.get())) {
            if (IsDotOrDotDot(entry->d_name)) continue;
            const QString name = QString::fromUtf8(entry->d_name);
            if (!MatchesWildcard(name, pattern)) continue;
            if (EntryType(dir.get(), entry) != S_IFREG) continue;  // folders and the like
            ++count;
            if (count > static_cast<int>(items.size()) - 1) items.resize(items.size() + 50);
            items[static_cast<size_t>(count)] = name;
        }
    }
    items.resize(static_cast<size_t>(count) + 1);
    std::sort(items.begin() + 1, items.end(), NameOrderLess);
    return result;
}

bool NameOrderLess(const QString& a, const QString& b) {
    const qsizetype common = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < common; ++i) {
        const char32_t x = QChar::toUpper(a[i].unicode());
        const char32_t y = QChar::toUpper(b[i].unicode());
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

bool MatchesWildcard(const QString& name, const QString& pattern) {
    if (pattern.endsWith(QLatin1String(".*"))) {
        // "name.*" also finds "name" itself; "*.*" therefore finds every name.
        const QStringView stem = QStringView(pattern).chopped(2);
        if (MatchesPlain(name, stem)) return true;
    }
    return MatchesPlain(name, pattern);
}

bool HasUnsafeChars(const QString& name) {
    for (QChar c : name) {
        const char16_t code = c.unicode();
        if (code < 32 || (code >= 127 && code <= 159) || code == u'?') return true;
    }
    return false;
}

QString BrowseForFolder(UserDialogs& dialogs, const QString& title, const QString& initialFolder) {
    QString chosen = dialogs.PickFolder(title, initialFolder);
    while (chosen.size() > 1 && chosen.endsWith(kSeparator)) chosen.chop(1);
    return chosen;
}

}  // namespace vellumate
