#include "platform/FileUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "platform/Program.h"

namespace vellumate {

namespace {

// Replaces every doubled separator by one, scanning once from left to right without looking
// again at what it produced: three in a row become two, four become two.
QString CollapseDoubled(QStringView text, QChar separator) {
    const QChar doubled[] = {separator, separator};
    if (!text.contains(QStringView(doubled, 2))) return text.toString();
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == separator && i + 1 < text.size() && text[i + 1] == separator) ++i;
    }
    return result;
}

[[noreturn]] void ThrowFor(int error, const QString& what, const QString& path) {
    throw Failure(
        FileSystemFailureCode(error),
        QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(error))));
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

// What is at the path, links followed; false when nothing can be examined there.
bool Examine(const QString& path, struct stat* info) {
    return !path.isEmpty() && ::stat(NativePath(path).constData(), info) == 0;
}

}  // namespace

bool FileExists(const QString& path) {
    struct stat info;
    return Examine(path, &info);
}

bool IsFolder(const QString& path) {
    struct stat info;
    return Examine(path, &info) && S_ISDIR(info.st_mode);
}

bool IsExistingFile(const QString& path) {
    struct stat info;
    return Examine(path, &info) && S_ISREG(info.st_mode);
}

bool IsHiddenName(QStringView path) {
    while (path.size() > 1 && path.endsWith(kSeparator)) path.chop(1);
    return path.mid(path.lastIndexOf(kSeparator) + 1).startsWith(QLatin1Char('.'));
}

QString NormalizePath(const QString& path, PathStyle style) {
    const QChar separator = style.separator;
    const QChar doubled[] = {separator, separator};
    if (!path.contains(QStringView(doubled, 2)) &&
        (path.isEmpty() || path.front() != separator || style.leadingSeparatorIsRoot)) {
        return path;  // nothing to collapse: the common case, without a copy
    }
    if (path.isEmpty() || path.front() != separator) return CollapseDoubled(path, separator);
    qsizetype k = 1;
    while (k < path.size() && path[k] == separator) ++k;
    const qsizetype leading = (k == 1 && style.leadingSeparatorIsRoot) ? 1 : 2;
    return QString(leading, separator) + CollapseDoubled(QStringView(path).mid(k), separator);
}

struct timespec FileClockNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool IsFileWrittenSince(const QString& path, const struct timespec& moment) {
    struct stat info;
    if (!Examine(path, &info) || !S_ISREG(info.st_mode)) return false;
    const struct timespec& written = info.st_mtim;
    return written.tv_sec > moment.tv_sec ||
           (written.tv_sec == moment.tv_sec && written.tv_nsec >= moment.tv_nsec);
}

QString JoinPath(const QString& folder, const QString& name, PathStyle style) {
    if (style.leadingSeparatorIsRoot && folder == QString(style.separator)) {
        return NormalizePath(folder + name, style);
    }
    return NormalizePath(folder + style.separator + name, style);
}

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

QString ErrnoText(int error) { return QString::fromLocal8Bit(strerror(error)); }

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

QString FileNameOf(const QString& path, PathStyle style) {
    return path.mid(path.lastIndexOf(style.separator) + 1);
}

QString StripExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot >= 1 ? name.left(dot) : name;
}

QString FolderOf(const QString& path, PathStyle style) {
    const qsizetype last = path.lastIndexOf(style.separator);
    return last >= 0 ? path.left(last + 1) : QString();
}

bool WaitForFile(const QString& path, std::chrono::milliseconds bound, Guard& guard, int testStep,
                 int eventsStep) {
    QElapsedTimer waited;  // monotonic
    waited.start();
    for (;;) {
        if (guard.Test(testStep, [&] { return IsExistingFile(path); })) return true;
        if (std::chrono::milliseconds(waited.elapsed()) >= bound) return false;
        guard.Step(eventsStep, [&] { ProcessPendingEvents(); });
    }
}

int FileAttributes(const QString& path) { return FileAttributesAt(AT_FDCWD, path); }

int FileAttributesAt(int folderDescriptor, const QString& name) {
    const QByteArray native = NativePath(name);
    struct stat info;
    if (name.isEmpty() ||
        ::fstatat(folderDescriptor, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    int attributes = 0;
    if (S_ISLNK(info.st_mode)) {
        attributes |= Attribute::kReparsePoint;
        struct stat target;
        if (::fstatat(folderDescriptor, native.constData(), &target, 0) == 0) info = target;
    }
    if (S_ISDIR(info.st_mode)) attributes |= Attribute::kDirectory;
    if (S_ISREG(info.st_mode)) attributes |= Attribute::kArchive;
    if (IsHiddenName(name)) attributes |= Attribute::kHidden;
    return attributes;
}

namespace {

// The length of the valid UTF-8 sequence starting at `at`, or 0 when none does.
int Utf8SequenceLength(const QByteArray& bytes, qsizetype at) {
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    int length;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < lower || next > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
    }
    return length;
}

}  // namespace

QByteArray NativePathWithRawBytes(const QString& path) {
    QByteArray bytes;
    bytes.reserve(path.size() * 3);
    qsizetype run = 0;  // start of the ordinary characters not yet encoded
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!IsRawByteAt(path, i)) continue;
        bytes += QFile::encodeName(path.mid(run, i - run));
        bytes += static_cast<char>(path[i].unicode() - 0xDC00);
        run = i + 1;
    }
    bytes += QFile::encodeName(path.mid(run));
    return bytes;
}

QString PathFromNative(const QByteArray& bytes) {
    QString path;
    qsizetype run = 0;
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = Utf8SequenceLength(bytes, i);
        if (length > 0) {
            i += length;
            continue;
        }
        path += QString::fromUtf8(bytes.constData() + run, i - run);
        path += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
        run = ++i;
    }
    if (run == 0) return QString::fromUtf8(bytes);
    path += QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
    return path;
}

}  // namespace vellumate
