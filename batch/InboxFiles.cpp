/*
 * Gives the watch its view of the inbox through raw POSIX calls: stamps from lstat and fstat,
 * folder listings with names taken byte for byte, and the taking of one version of a file.
 * PickUpCopy checks the opened file against the stamp the caller last saw, both before and after
 * copying. A file that is replaced or rewritten meanwhile yields kChanged, and its partial copy is
 * unlinked. Because inode and device are part of the stamp, a new file under an old name also
 * counts as changed.
 */
#include "batch/InboxFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <QCryptographicHash>

#include "batch/Leftovers.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// One stat in, one stamp out, so a stamp from lstat (StampOf) and one from fstat (PickUpCopy)
// compare field by field with the defaulted ==.
FileStamp StampFrom(const struct stat& info) {
    FileStamp stamp;
    stamp.size = info.st_size;
    stamp.mtimeNs = Nanoseconds(info.st_mtim);
    stamp.ctimeNs = Nanoseconds(info.st_ctim);
    stamp.inode = info.st_ino;
    stamp.device = info.st_dev;
    return stamp;
}

}  // namespace

const char kLinkReason[] = "is a link; not converted";

qint64 Nanoseconds(const struct timespec& time) {
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<qint64>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

bool IsLink(const QString& path) {
    struct stat info;
    // A regular file whose link count is above 1 also counts, since another name elsewhere could
    // rewrite it.
    return ::lstat(NativePath(path).constData(), &info) == 0 &&
           (S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink > 1));
}

QStringList FileNamesIn(const QString& folder) {
    QStringList names;
    DIR* dir = ::opendir(NativePath(folder).constData());
    if (!dir) return names;
    while (const struct dirent* entry = ::readdir(dir)) {
        // One test skips ".", ".." and every hidden name.
        if (entry->d_name[0] == '.') continue;
        struct stat info;
        // Flag 0 follows links: a link to a folder is skipped, while a dangling link fails stat
        // and is still listed.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode))
            continue;
        names << PathFromNative(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

FileStamp StampOf(const QString& path) {
    struct stat info;
    // The empty stamp has size -1, so a missing file never equals a real stamp.
    if (::lstat(NativePath(path).constData(), &info) != 0) return {};
    return StampFrom(info);
}

QString CheckInbox(const QString& inbox) {
    struct stat info;
    if (::stat(NativePath(inbox).constData(), &info) != 0) {
        return errno == ENOENT
                   ? QStringLiteral("the inbox %1 does not exist").arg(inbox)
                   : QStringLiteral("cannot use the inbox %1: %2").arg(inbox, ErrnoText(errno));
    }
    if (!S_ISDIR(info.st_mode)) return QStringLiteral("the inbox %1 is not a folder").arg(inbox);
    return {};
}

PickUp PickUpCopy(const QString& path, const QString& copy, FileStamp* stamp, QByteArray* hash,
                  QString* why) {
    *stamp = StampOf(path);
    // What is opened is what is checked: no link is followed, and the checks are made on the
    // open file.
    const int in = ::open(NativePath(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        const int error = errno;
        // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a symbolic
        // link.
        if (error == ELOOP) {
            *why = QLatin1String(kLinkReason);
            return PickUp::kLink;
        }
        // The file went between listing and opening; the caller sees a change, not an error.
        if (error == ENOENT) return PickUp::kChanged;
        *why = QStringLiteral("cannot be read: ") + ErrnoText(error);
        return PickUp::kUnreadable;
    }
    struct stat before;
    if (::fstat(in, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(in);
        *why = QStringLiteral("is not a regular file");
        return PickUp::kUnreadable;
    }
    // A swap between the lstat above and this open shows here as another inode or time.
    if (!(StampFrom(before) == *stamp)) {  // replaced since it was looked at
        ::close(in);
        return PickUp::kChanged;
    }
    if (before.st_nlink > 1) {
        ::close(in);
        *why = QLatin1String(kLinkReason);
        return PickUp::kLink;
    }
    // The office reads a private copy: the version whose content is hashed here, whatever
    // happens to the inbox's file meanwhile.
    const int out = ::open(NativePath(copy).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // If the copy cannot be made, error is already set, so the loop is skipped.
    int error = out < 0 ? errno : 0;
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    char buffer[1 << 16];
    while (error == 0) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        sha256.addData(QByteArrayView(buffer, got));
        // Short writes are continued, and EINTR is retried.
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t written = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (written < 0 && errno != EINTR) error = errno;
            if (written > 0) done += written;
        }
    }
    struct stat after;
    // A second fstat after the last read catches a write made during the copy through its size,
    // mtime or ctime.
    const bool changed = ::fstat(in, &after) != 0 || !(StampFrom(after) == *stamp);
    ::close(in);
    if (out >= 0 && ::close(out) != 0 && error == 0) error = errno;
    if (error != 0 || changed) {
        if (out >= 0) ::unlink(NativePath(copy).constData());
        // A change wins over a read or write error: the caller retries rather than reporting a
        // failure.
        if (changed) return PickUp::kChanged;
        *why = QStringLiteral("cannot be copied for converting: ") + ErrnoText(error);
        return PickUp::kUnreadable;
    }
    *hash = sha256.result().toHex();
    return PickUp::kTaken;
}

}  // namespace vellumate::batch
