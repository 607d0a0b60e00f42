/*
 * Makes and removes the files of one office process: a private profile folder in the system's
 * temporary folder, a temporary folder inside it that the office's environment points to, and the
 * sockets the office leaves in the shared socket folders. OfficeEnvironment is called before a
 * start so that folder exists. The removers are called only after the office has ended.
 */
#include "platform/OfficeFiles.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/OfficeNames.h"

namespace vellumate {

QStringList OfficePrinterOverrides() {
    return {QStringLiteral("LPDEST"), QStringLiteral("PRINTER")};
}

QString NewOfficeProfileFolder() {
    // QTemporaryDir replaces the trailing XXXXXX with random characters and creates the folder;
    // auto-remove is turned off so the folder outlives this object, and removing it falls to
    // RemoveOfficeFiles.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/vellumate-office-XXXXXX"));
    if (!folder.isValid()) {
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("Cannot create a profile folder for the word processor: ") +
                          folder.errorString());
    }
    folder.setAutoRemove(false);
    return folder.path();
}

QStringList OfficeEnvironment(const QString& profileFolder) {
    const QString temporary = OfficeTemporaryFolder(profileFolder);
    const QByteArray name = QFile::encodeName(temporary);
    // An existing folder is accepted, so an office can start again on a kept profile; errno is
    // saved at once because building the message may change it.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        throw Failure(FileSystemFailureCode(error),
                      QStringLiteral("Cannot create a temporary folder for the word processor: ") +
                          ErrnoText(error));
    }
    return {QStringLiteral("TMPDIR=") + temporary};
}

void RemoveOfficeSockets(const QString& profileFolder, const QString& pipeName) {
    for (const QString& file : OfficePipeFiles(profileFolder, pipeName)) {
        // Only a socket of ours: the shared folder may hold anything under that name.
        const QByteArray name = QFile::encodeName(file);
        struct stat info {};
        if (::lstat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_uid == ::geteuid()) {
            ::unlink(name.constData());
        }
    }
}

void RemoveOfficeFiles(const QString& profileFolder, const QString& pipeName) {
    // An empty path is left alone, since QDir on an empty path would name the current folder.
    if (profileFolder.isEmpty()) return;
    RemoveOfficeSockets(profileFolder, pipeName);
    QDir(profileFolder).removeRecursively();
}

void RemoveEndedOfficeFiles(const QString& profileFolder, const QString& pipeName,
                            bool keepProfile) {
    if (keepProfile) {
        RemoveOfficeSockets(profileFolder, pipeName);
        // A kept profile still loses its temporary folder, so the next office on it starts with
        // none of the last one's leftovers.
        QDir(OfficeTemporaryFolder(profileFolder)).removeRecursively();
    } else {
        RemoveOfficeFiles(profileFolder, pipeName);
    }
}

}  // namespace vellumate
