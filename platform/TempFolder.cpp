/*
 * Chooses the run's temporary folder. A TEMP that is a full path to an existing folder, owned by
 * this user and not writable by group or others, is used as it is. Otherwise a per-user subfolder
 * named vellumate- plus the effective user id is made or reused under TEMP, TMPDIR or /tmp. Each
 * refusal throws Failure.
 */
#include "platform/TempFolder.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "diag/Failure.h"
#include "platform/FileUtil.h"

namespace vellumate {

namespace {

QString Environment(const char* name) { return QFile::decodeName(qgetenv(name)); }

QString WithoutTrailingSeparators(QString folder) {
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    return folder;
}

// A folder of this user's that nobody else may write into.
bool IsPrivate(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

[[noreturn]] void Refuse(const QString& folder, const QString& why) {
    throw Failure(FailureCode::kPermissionDenied,
                  QStringLiteral("Cannot use the temporary folder %1: %2").arg(folder, why));
}

QString PrivateFolderIn(const QString& base) {
    const QString folder =
        JoinPath(base, QStringLiteral("vellumate-") + QString::number(::geteuid()));
    const QByteArray native = QFile::encodeName(folder);
    // EEXIST is accepted so that a later run reuses the folder; its type, ownership and mode are
    // checked next either way.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        Refuse(folder, ErrnoText(errno));
    }
    struct stat info;
    // lstat: a symbolic link planted under that name by someone else is refused, not followed.
    if (::lstat(native.constData(), &info) != 0) {
        Refuse(folder, ErrnoText(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        Refuse(folder, QStringLiteral("it is not a folder owned by this user"));
    }
    // A reused folder with looser bits, say 0755, is set back to 0700; if chmod fails, the folder
    // is refused.
    if ((info.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) {
        Refuse(folder, ErrnoText(errno));
    }
    return folder;
}

}  // namespace

QString TempFolder() {
    const QString temp = WithoutTrailingSeparators(Environment("TEMP"));
    if (!temp.isEmpty()) {
        // A relative folder would move with the program's working folder.
        if (!temp.startsWith(QLatin1Char('/'))) {
            throw Failure(FailureCode::kPathNotFound,
                          QStringLiteral("The temporary folder %1 is not a full path").arg(temp));
        }
        struct stat info;
        // stat follows links, so a TEMP that names a link to a folder passes; only the folder it
        // points to is checked.
        if (::stat(QFile::encodeName(temp).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw Failure(FailureCode::kPathNotFound,
                          QStringLiteral("The temporary folder %1 does not exist").arg(temp));
        }
        if (IsPrivate(info)) return temp;
        return PrivateFolderIn(temp);
    }
    const QString tmpdir = Environment("TMPDIR");
    // A TMPDIR that is empty or relative falls back to /tmp.
    return PrivateFolderIn(tmpdir.startsWith(QLatin1Char('/')) ? tmpdir : QStringLiteral("/tmp"));
}

}  // namespace vellumate
