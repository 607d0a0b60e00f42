/*
 * Turns native file names into QStrings and back without loss, answers questions about paths
 * through stat, and rewrites path strings under a PathStyle. Examine is the one stat call behind
 * the existence and type tests, and every system call gets its bytes from NativePath.
 * PathFromNative stores each byte that is not valid UTF-8 as a lone surrogate U+DC80..U+DCFF, and
 * NativePathWithRawBytes turns those back into the same bytes. NormalizePath gives each path
 * exactly one separator between names, and JoinPath and AbsolutePath both build on it.
 */
#include "platform/FileUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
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
        // Skipping the second separator means a run never shrinks below two: "a///b" keeps the
        // first, drops the second and keeps the third, giving "a//b".
        if (text[i] == separator && i + 1 < text.size() && text[i + 1] == separator) ++i;
    }
    return result;
}

// What is at the path, links followed; false when nothing can be examined there.
bool Examine(const QString& path, struct stat* info) {
    // An empty path is refused before any system call is made.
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
    // This returns early only when no run of two separators exists anywhere and the leading
    // separator, if there is one, needs no change.
    if (!path.contains(QStringView(doubled, 2)) &&
        (path.isEmpty() || path.front() != separator || style.leadingSeparatorIsRoot)) {
        return path;  // nothing to collapse: the common case, without a copy
    }
    if (path.isEmpty() || path.front() != separator) return CollapseDoubled(path, separator);
    qsizetype k = 1;
    while (k < path.size() && path[k] == separator) ++k;
    // With native style, "///a//b" has three leading separators and becomes "//a/b", while "/a//b"
    // becomes "/a/b". With drive style, "\a" becomes "\\a".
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
    // Equal stamps count as written since, because the coarse clock can give the moment and the
    // write the same time.
    return written.tv_sec > moment.tv_sec ||
           (written.tv_sec == moment.tv_sec && written.tv_nsec >= moment.tv_nsec);
}

QString JoinPath(const QString& folder, const QString& name, PathStyle style) {
    // Without this case, "/" plus "/" plus "name" would give "//name", which NormalizePath keeps
    // as a network prefix.
    if (style.leadingSeparatorIsRoot && folder == QString(style.separator)) {
        return NormalizePath(folder + name, style);
    }
    return NormalizePath(folder + style.separator + name, style);
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(strerror(error)); }

QString AbsolutePath(const QString& path) {
    // Without QFileInfo, which would lose bytes that are not UTF-8.
    return QDir::cleanPath(path.startsWith(kSeparator) ? path
                                                       : JoinPath(QDir::currentPath(), path));
}

QString FileNameOf(const QString& path, PathStyle style) {
    // When there is no separator, lastIndexOf returns -1, so the result starts at 0 and is the
    // whole path.
    return path.mid(path.lastIndexOf(style.separator) + 1);
}

QString StripExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // ".bashrc" has its dot at 0 and is kept whole. "a.b.c" becomes "a.b", and a name with no dot
    // is unchanged.
    return dot >= 1 ? name.left(dot) : name;
}

QString FolderOf(const QString& path, PathStyle style) {
    const qsizetype last = path.lastIndexOf(style.separator);
    // The separator itself is kept: "a/b" gives "a/", and "/x" gives "/".
    return last >= 0 ? path.left(last + 1) : QString();
}

bool WaitForFile(const QString& path, std::chrono::milliseconds bound, Guard& guard, int testStep,
                 int eventsStep) {
    QElapsedTimer waited;  // monotonic
    waited.start();
    for (;;) {
        // The file is tested before the time is checked, so a file that is already there wins even
        // with a zero bound.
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
        // For a link that points to nothing, info stays the link's own stat, so neither the
        // directory bit nor the archive bit is set.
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
        // E0 needs A0 or above and F0 needs 90 or above, which shuts out overlong forms. F4 is
        // capped at 8F, so nothing above U+10FFFF gets through.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the bytes counts as invalid, so each of its bytes becomes
    // raw.
    if (at + length > bytes.size()) return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < lower || next > upper) return 0;
        // Only the second byte has a narrowed range; the bytes after it take 80..BF.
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
        // U+DC80..U+DCFF minus 0xDC00 gives the byte 0x80..0xFF; for example U+DCFF becomes 0xFF.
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
        // Bytes below 0x80 always decode, so only bytes 0x80..0xFF reach here. Byte 0xFF becomes
        // U+DCFF, which is exactly the range that IsRawByteAt recognises.
        path += QChar(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i])));
        run = ++i;
    }
    // When no byte was invalid, the whole array is decoded in one call.
    if (run == 0) return QString::fromUtf8(bytes);
    path += QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
    return path;
}

}  // namespace vellumate
