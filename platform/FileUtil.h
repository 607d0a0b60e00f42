#pragma once

#include <QByteArray>
#include <QChar>
#include <QFile>
#include <QString>
#include <chrono>
#include <ctime>

namespace vellumate {

class Guard;

// The separator of this platform's paths.
inline constexpr QChar kSeparator = QLatin1Char('/');

// How paths are written. The path rules below are written once over the style: the platform's
// own, and the drive-letter form with "\" (whose lone leading separator means "this drive's
// root" and becomes a network prefix when cleaned up, while here it is the file system's root).
struct PathStyle {
    QChar separator;
    bool leadingSeparatorIsRoot;
};
inline constexpr PathStyle kNativeStyle{kSeparator, true};
inline constexpr PathStyle kDriveStyle{QLatin1Char('\\'), false};

// File attribute bits as the rest of the program knows them.
namespace Attribute {
constexpr int kReadOnly = 1;
constexpr int kHidden = 2;
constexpr int kSystem = 4;
constexpr int kDirectory = 16;
constexpr int kArchive = 32;
constexpr int kReparsePoint = 1024;
}  // namespace Attribute

// True when the character at `at` stands for a byte that is not valid UTF-8 (see PathFromNative):
// a lone low surrogate U+DC80..U+DCFF, not the second half of a pair.
inline bool IsRawByteAt(QStringView path, qsizetype at) {
    const char16_t unit = path[at].unicode();
    return unit >= 0xDC80 && unit <= 0xDCFF && (at == 0 || !path[at - 1].isHighSurrogate());
}

// True when the path holds bytes that are not valid UTF-8 (see PathFromNative).
inline bool HasRawBytes(QStringView path) {
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (IsRawByteAt(path, i)) return true;
    }
    return false;
}

// The path as the system calls take it (the file-name encoding of the locale). Bytes of a name
// that are not valid UTF-8 travel in a QString as lone surrogates U+DC80..U+DCFF, which no
// decoded name holds otherwise (PathFromNative); they become those bytes again here.
QByteArray NativePathWithRawBytes(const QString& path);
inline QByteArray NativePath(const QString& path) {
    return HasRawBytes(path) ? NativePathWithRawBytes(path) : QFile::encodeName(path);
}

// A name or path as the system gives it, decoded without loss: valid UTF-8 as its characters,
// every other byte as a lone surrogate (NativePath turns it back into the same bytes).
QString PathFromNative(const QByteArray& bytes);

// True when the path's modification time can be read (it exists and is reachable).
bool FileExists(const QString& path);

// True when the path's attributes can be read and include the directory bit.
bool IsFolder(const QString& path);

// True when the path is an existing file (not a folder, not missing).
bool IsExistingFile(const QString& path);

// True when the path's last name (trailing separators aside) starts with ".": hidden here.
bool IsHiddenName(QStringView path);

// Collapses doubled separators in one left-to-right scan. A path that starts with two or more
// separators starts with exactly two afterwards (a network prefix); so does one that starts with
// one, unless the style makes that the root.
QString NormalizePath(const QString& path, PathStyle style = kNativeStyle);

// folder, separator and name, normalised: the doubled separator after a drive root collapses,
// and the file system's root "/" gives "/name", not a network prefix.
QString JoinPath(const QString& folder, const QString& name, PathStyle style = kNativeStyle);

// The writing side (FileWrite.cpp): files put into place complete or not at all, never replacing.

// Creates the file with the bytes unless a file exists at the path; an existing file is left as
// it is. The file appears complete or not at all. Throws Failure when it cannot be written.
void WriteFileIfMissing(const QByteArray& bytes, const QString& path);

// Renames a file to `to` unless something is there already (a file, a folder, a link, even a
// link to nothing); links at either name are never followed. Where the file system has no
// no-replace rename, a hard link and an unlink do the same. Returns 0 or the errno (EEXIST: the
// name is taken; EXDEV: another file system).
int RenameNoReplace(const QString& from, const QString& to);

// Moves a file to `to` as RenameNoReplace does, and across file systems too: there the file is
// opened without following links, copied into a private name beside `to` (partPrefix and a
// random ending, created exclusively), synced, renamed into place, and only then removed at
// `from`. A symbolic link or a file with more than one link is never copied (ELOOP, EMLINK).
// Returns 0 or the errno of the move; *removeError gets the errno when the copy is in place but
// the source could not be removed (0 otherwise).
int MoveFileNoReplace(const QString& from, const QString& to, const QString& partPrefix,
                      int* removeError);

// Creates a new file at the path holding the bytes, complete or not at all: written under a
// private name beside it (partPrefix and a random ending, created exclusively, no link
// followed), synced, then renamed into place without replacing anything there. Throws Failure
// (code of EEXIST when the name is taken).
void WriteNewFile(const QByteArray& bytes, const QString& path, const QString& partPrefix);

// Moves a file into a folder under its own name, or, when that name is taken there, under the
// first free "name.N.ext"; nothing there is replaced and no link there is followed. Works across
// file systems as MoveFileNoReplace does (partPrefix names the copy in the making). Returns the
// new path; throws Failure. When the copy is in place but the file could not be removed, *kept
// gets why (without `kept`, that throws too).
QString MoveIntoFolder(const QString& file, const QString& folder, const QString& partPrefix,
                       QString* kept = nullptr);

// The system's text for an errno value ("No space left on device").
QString ErrnoText(int error);

// The path made absolute against the working folder and cleaned up (bytes that are not UTF-8
// kept).
QString AbsolutePath(const QString& path);

// Copies the file at `from` byte for byte to a new file at `to` (created exclusively, no link
// followed); a copy that fails is removed. Returns 0 or the errno.
int CopyFileToNew(const QString& from, const QString& to);

// Deletes the file whatever its own mode bits; a missing file or any failure is ignored.
void DeleteFileQuiet(const QString& path);

// The text after the last separator; the whole path when there is none.
QString FileNameOf(const QString& path, PathStyle style = kNativeStyle);

// The name without its last extension; a name whose only dot is its first character is kept.
QString StripExtension(const QString& name);

// The text up to and including the last separator; empty when there is none.
QString FolderOf(const QString& path, PathStyle style = kNativeStyle);

// Waits for an ordinary file at exactly this path, letting the window process events between
// tests (statements testStep and eventsStep of the guard). False when the bound passed first.
bool WaitForFile(const QString& path, std::chrono::milliseconds bound, Guard& guard, int testStep,
                 int eventsStep);

// A moment on the clock file times are stamped with (the kernel's coarse real-time clock), so
// that a file written after it never carries an earlier time.
struct timespec FileClockNow();

// True when an ordinary file is at exactly this path and was last written at or after the
// moment.
bool IsFileWrittenSince(const QString& path, const struct timespec& moment);

// Attribute bits of a path mapped onto this file system: directory for a folder, hidden for a
// name that starts with ".", archive for a regular file, reparse point for a symbolic link
// (whose target decides directory or archive); system is never set. -1 when the path cannot be
// examined.
int FileAttributes(const QString& path);
// The same for a name inside a folder opened already (a descriptor from open(2)), which spares
// resolving the folder's path again for each of its files.
int FileAttributesAt(int folderDescriptor, const QString& name);

}  // namespace vellumate
