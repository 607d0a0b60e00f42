/*
 * File and path helpers built on POSIX calls: paths go to the local 8-bit encoding through Native,
 * and errno values become Failure codes thrown with the strerror text. Joining and normalising
 * collapse doubled separators, keeping a leading pair unless a single leading separator is a root.
 * WriteFileIfMissing writes under a random sibling name, flushes it and hard-links it into place,
 * falling back to rename. WriteFileIfMissing and DeleteFileQuiet process pending events first, and
 * WaitSeconds keeps processing them while it waits.
 */
#include "convert/FileUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include "app/AppInfo.h"
#include "diag/Failure.h"

namespace vellumate {

namespace {

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

// Replaces every doubled separator by one, scanning once from left to right without looking
// again at what it produced: three in a row become two, four become two.
QString CollapseDoubled(QStringView text, QChar separator) {
    const QChar doubled[] = {separator, separator};
    // Without any doubled separator the text is returned as a plain copy, with no
    // character-by-character scan.
    if (!text.contains(QStringView(doubled, 2))) return text.toString();
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == separator && i + 1 < text.size() && text[i + 1] == separator) ++i;
    }
    return result;
}

long CodeFor(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return FailureCode::kPermissionDenied;
        case ENOENT:
        case ENOTDIR:
            return FailureCode::kPathNotFound;
        default:
            return FailureCode::kGeneric;
    }
}

[[noreturn]] void ThrowFor(int error, const QString& what, const QString& path) {
    throw Failure(
        CodeFor(error),
        QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(strerror(error))));
}

// write may store fewer bytes than asked, so the loop advances by what was written; a call
// interrupted by a signal is simply retried.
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

}  // namespace

bool FileExists(const QString& path) {
    struct stat info;
    return !path.isEmpty() && ::stat(Native(path).constData(), &info) == 0;
}

bool IsFolder(const QString& path) {
    struct stat info;
    return !path.isEmpty() && ::stat(Native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A path that starts with separators keeps exactly two of them, or one when leadingSeparatorIsRoot
// holds and there was only one. So a single leading separator is not returned unchanged unless it
// is a root.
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
    // With root style, "/a//b" has k=1 and becomes "/a/b", while "///a//b" has k=3 and becomes
    // "//a/b". Without root style, "/a" becomes "//a".
    const qsizetype leading = (k == 1 && style.leadingSeparatorIsRoot) ? 1 : 2;
    return QString(leading, separator) + CollapseDoubled(QStringView(path).mid(k), separator);
}

QString JoinPath(const QString& folder, const QString& name, PathStyle style) {
    // Joining the root "/" with "x" gives "/x". The general case would give "//x", whose leading
    // pair would be kept.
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
    // On a name clash the loop draws a new random name; any other error, or a clash after eleven
    // retries, throws.
    for (int attempt = 0; fd < 0; ++attempt) {
        partial = Native(path) + ".part-" +
                  QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::open(partial.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 10)) {
            ThrowFor(errno, QStringLiteral("Cannot create"), path);
        }
    }
    try {
        WriteAll(fd, bytes, path);
        // The bytes are flushed to disk before the target name is made to point at them.
        if (::fsync(fd) != 0) ThrowFor(errno, QStringLiteral("Cannot write"), path);
        if (::close(fd) != 0) {
            // fd is cleared before throwing so the handler does not close the descriptor a second
            // time.
            fd = -1;
            ThrowFor(errno, QStringLiteral("Cannot write"), path);
        }
        fd = -1;
        // EEXIST means a file appeared at the target meanwhile; it is left alone and only the
        // private name is removed.
        if (::link(partial.constData(), Native(path).constData()) != 0 && errno != EEXIST) {
            // File systems without hard links: a rename still lands the file whole.
            if (errno != EPERM && errno != ENOTSUP) {
                ThrowFor(errno, QStringLiteral("Cannot create"), path);
            }
            if (::rename(partial.constData(), Native(path).constData()) != 0) {
                ThrowFor(errno, QStringLiteral("Cannot create"), path);
            }
        }
        ::unlink(partial.constData());
    } catch (...) {
        // On any failure the descriptor is closed if still open, the private file is removed, and
        // the failure is passed on.
        if (fd >= 0) ::close(fd);
        ::unlink(partial.constData());
        throw;
    }
}

void DeleteFileQuiet(const QString& path) {
    ProcessPendingEvents();
    // An empty path is ignored, and any unlink error is dropped.
    if (path.isEmpty()) return;
    // Removing a name needs only the right to write the folder, so a read-only file goes too:
    // the forced delete of the original is what unlink always does here.
    ::unlink(Native(path).constData());
}

QString FileNameOf(const QString& path, PathStyle style) {
    // Without a separator lastIndexOf gives -1, so the whole path is returned.
    return path.mid(path.lastIndexOf(style.separator) + 1);
}

QString StripExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Requiring the dot past position 0 keeps names such as ".profile" whole; "a.b.c" becomes
    // "a.b".
    return dot >= 1 ? name.left(dot) : name;
}

QString FolderOf(const QString& path, PathStyle style) {
    const qsizetype last = path.lastIndexOf(style.separator);
    // The result keeps its trailing separator, so "/tmp/x" gives "/tmp/"; a bare name gives an
    // empty string.
    return last >= 0 ? path.left(last + 1) : QString();
}

void WaitSeconds(double seconds) {
    // Zero, negative and NaN durations return at once, since !(x > 0) holds for each of them.
    if (!(seconds > 0)) return;
    QElapsedTimer clock;  // monotonic: never runs backwards, also not across midnight
    clock.start();
    const qint64 waitNs = static_cast<qint64>(seconds * 1e9);
    while (clock.nsecsElapsed() < waitNs) ProcessPendingEvents();
}

int FileAttributes(const QString& path) {
    const QByteArray native = Native(path);
    struct stat info;
    if (path.isEmpty() || ::lstat(native.constData(), &info) != 0) return -1;
    int attributes = 0;
    // A link is marked as such and then described by its target when that can be reached. A
    // dangling link gets neither the directory nor the archive bit.
    if (S_ISLNK(info.st_mode)) {
        attributes |= Attribute::kReparsePoint;
        struct stat target;
        if (::stat(native.constData(), &target) == 0) info = target;
    }
    if (S_ISDIR(info.st_mode)) attributes |= Attribute::kDirectory;
    if (S_ISREG(info.st_mode)) attributes |= Attribute::kArchive;
    QString name = path;
    while (name.size() > 1 && name.endsWith(kSeparator)) name.chop(1);
    if (FileNameOf(name).startsWith(QLatin1Char('.'))) attributes |= Attribute::kHidden;
    return attributes;
}

}  // namespace vellumate
