#pragma once

#include <sys/stat.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vellumate::batch {

// The inbox's files as the watch sees them: what identifies one version of a file, what is
// listed, how a version is taken (copied and hashed) and how a file is moved on.

// What identifies one version of a file: a rewritten or replaced file has another stamp.
// (A change of status, a rename or a copy over it with the old time kept, changes ctime.)
struct FileStamp {
    qint64 size = -1;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what is at path, a link not followed (size -1 when there is nothing).
FileStamp StampOf(const QString& path);

// Why a watch of this inbox cannot start (empty when it can), checked before anything is made.
QString CheckInbox(const QString& inbox);

// What QDir lists as its files (everything but folders and hidden names), with names taken byte
// for byte: a name that is not valid UTF-8 names its document like any other.
QStringList FileNamesIn(const QString& folder);

// A symbolic link, or a regular file with another name elsewhere (a hard link).
bool IsLink(const QString& path);

// A file time in nanoseconds.
qint64 Nanoseconds(const struct timespec& time);

// Why a file taken from the inbox is not converted as a link.
extern const char kLinkReason[];

enum class PickUp { kTaken, kChanged, kLink, kUnreadable };

// Takes the version of the file at path that *stamp names (as last seen; updated to what is
// there now): copies it to `copy`, a new file, and hashes what it copied (SHA-256, hex, to
// *hash). No link is followed. kChanged when the file went or changed before or while it was
// copied (no copy is left); kLink and kUnreadable say why in *why.
PickUp PickUpCopy(const QString& path, const QString& copy, FileStamp* stamp, QByteArray* hash,
                  QString* why);

}  // namespace vellumate::batch
