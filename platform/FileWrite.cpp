// FileUtil's writing side: every file we put into place appears complete or not at all, and
// nothing already at its name is replaced.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRandomGenerator>

#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"

namespace vellumate {

namespace {

[[noreturn]] void ThrowFor(int error, const QString& what, const QString& path) {
    throw Failure(FileSystemFailureCode(error),
                  QStringLiteral("%1 %2: %3").arg(what, path, ErrnoText(error)));
}

void WriteAll(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            ThrowFor(errno, QStringLiteral("Cannot write"), path);
        }
        data += written;
        left -= written;
    }
}

// "name.ext", then "name.1.ext", "name.2.ext" and so on.
QString NumberedName(const QString& name, int n) {
    if (n == 0) return name;
    const QString stem = StripExtension(name);
    if (stem.size() == name.size() || stem.isEmpty()) return name + QStringLiteral(".%1").arg(n);
    return stem + QStringLiteral(".%1").arg(n) + name.mid(stem.size());
}

}  // namespace

void WriteFileIfMissing(const QByteArray& bytes, const QString& path) {
    ProcessPendingEvents();
    if (FileExists(path)) return;

    // Written under a private name beside the target and linked into place, so nobody ever runs
    // or reads half a file, and a file that appeared meanwhile is not overwritten.
    int fd = -1;
    QByteArray partial;
    for (int attempt = 0; fd < 0; ++attempt) {
        partial = NativePath(path) + ".part-" +
                  QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 10)) {
            ThrowFor(errno, QStringLiteral("Cannot create"), path);
        }
    }
    try {
        WriteAll(fd, bytes, path);
        if (::fsync(fd) != 0) ThrowFor(errno, QStringLiteral("Cannot write"), path);
        if (::close(fd) != 0) {
            fd = -1;
            ThrowFor(errno, QStringLiteral("Cannot write"), path);
        }
        fd = -1;
        const QByteArray target = NativePath(path);
        if (::link(partial.constData(), target.constData()) != 0) {
            const int error = errno;
            if (error == EEXIST) {
                // A file that appeared meanwhile is left as it is; a name taken by something
                // that does not open (a link to nothing) cannot be written.
                if (!FileExists(path)) ThrowFor(EEXIST, QStringLiteral("Cannot create"), path);
            } else if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP) {
                // File systems without hard links: a rename still lands the file whole.
                if (::rename(partial.constData(), target.constData()) != 0) {
                    ThrowFor(errno, QStringLiteral("Cannot create"), path);
                }
            } else {
                ThrowFor(error, QStringLiteral("Cannot create"), path);
            }
        }
        ::unlink(partial.constData());
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(partial.constData());
        throw;
    }
}

int RenameNoReplace(const QString& from, const QString& to) {
    const QByteArray source = NativePath(from);
    const QByteArray target = NativePath(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the no-replace rename: a hard link fails just as safely.
    if (::link(source.constData(), target.constData()) != 0) return errno;
    ::unlink(source.constData());
    return 0;
}

namespace {

// A new file of our own beside `near`: partPrefix and a random ending, created exclusively and
// without following links. Returns the descriptor (or -1 with errno) and its path in *part.
int CreatePart(const QString& near, const QString& partPrefix, QByteArray* part) {
    for (int attempt = 0;; ++attempt) {
        *part = NativePath(JoinPath(FolderOf(near), partPrefix)) +
                QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd =
            ::open(part->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt > 10) return fd;
    }
}

// Makes a rename in the folder of `path` survive a crash.
void SyncFolderOf(const QString& path) {
    const int fd = ::open(
        NativePath(FolderOf(path).isEmpty() ? QStringLiteral(".") : FolderOf(path)).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Copies everything readable from `in` to `out`; 0 or the errno.
int CopyAll(int in, int out) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) return 0;
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (written < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += written;
        }
    }
}

}  // namespace

int MoveFileNoReplace(const QString& from, const QString& to, const QString& partPrefix,
                      int* removeError) {
    *removeError = 0;
    const int renamed = RenameNoReplace(from, to);
    if (renamed != EXDEV) return renamed;
    // Another file system: what is copied is what was opened, and only an ordinary file with
    // one name (a copy of a link's target would hand on a file the link's maker cannot read).
    const int in =
        ::open(NativePath(from).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat info;
    const int checked = ::fstat(in, &info) != 0  ? errno
                        : !S_ISREG(info.st_mode) ? EINVAL
                        : info.st_nlink != 1     ? EMLINK
                                                 : 0;
    if (checked != 0) {
        ::close(in);
        return checked;
    }
    QByteArray part;
    const int out = CreatePart(to, partPrefix, &part);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = CopyAll(in, out);
    ::close(in);
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error == 0) error = RenameNoReplace(PathFromNative(part), to);
    if (error != 0) {
        ::unlink(part.constData());
        return error;
    }
    SyncFolderOf(to);
    if (::unlink(NativePath(from).constData()) != 0) *removeError = errno;
    return 0;
}

void WriteNewFile(const QByteArray& bytes, const QString& path, const QString& partPrefix) {
    QByteArray part;
    const int fd = CreatePart(path, partPrefix, &part);
    if (fd < 0) ThrowFor(errno, QStringLiteral("Cannot create"), path);
    try {
        WriteAll(fd, bytes, path);
        if (::fsync(fd) != 0) ThrowFor(errno, QStringLiteral("Cannot write"), path);
    } catch (...) {
        ::close(fd);
        ::unlink(part.constData());
        throw;
    }
    const int closed = ::close(fd) == 0 ? 0 : errno;
    const int error = closed ? closed : RenameNoReplace(PathFromNative(part), path);
    if (error != 0) {
        ::unlink(part.constData());
        ThrowFor(error, QStringLiteral("Cannot create"), path);
    }
}

int CopyFileToNew(const QString& from, const QString& to) {
    const int in = ::open(NativePath(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const int out = ::open(NativePath(to).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = CopyAll(in, out);
    ::close(in);
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(NativePath(to).constData());
    return error;
}

void DeleteFileQuiet(const QString& path) {
    ProcessPendingEvents();
    if (path.isEmpty()) return;
    // Removing a name needs only the right to write the folder, so a read-only file goes too;
    // there is no stronger way to try.
    ::unlink(NativePath(path).constData());
}

QString MoveIntoFolder(const QString& file, const QString& folder, const QString& partPrefix,
                       QString* kept) {
    const QString name = FileNameOf(file);
    for (int n = 0; n < 100000; ++n) {
        const QString target = JoinPath(folder, NumberedName(name, n));
        int removeError = 0;
        const int error = MoveFileNoReplace(file, target, partPrefix, &removeError);
        if (error == EEXIST) continue;
        if (error == 0 && removeError == 0) return target;
        if (error == 0) {
            const QString why = QStringLiteral(
                                    "copied %1 to %2 but cannot remove it: %3; it is "
                                    "left where it is")
                                    .arg(file, target, ErrnoText(removeError));
            if (!kept) throw Failure(FileSystemFailureCode(removeError), why);
            *kept = why;
            return target;
        }
        throw Failure(FileSystemFailureCode(error),
                      QStringLiteral("cannot move %1 into %2: %3")
                          .arg(file, folder,
                               error == ELOOP || error == EMLINK
                                   ? QStringLiteral("a link is not copied to another file system")
                                   : ErrnoText(error)));
    }
    throw Failure(FileSystemFailureCode(EEXIST),
                  QStringLiteral("cannot move %1 into %2: every name is taken").arg(file, folder));
}

}  // namespace vellumate
