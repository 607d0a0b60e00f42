#include "batch/Leftovers.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <optional>
#include <utility>

#include "platform/FileUtil.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficeNames.h"
#include "platform/Process.h"

namespace vellumate::batch {

namespace {

using platform::CommandLineOf;
using platform::FilesHeldOpen;
using platform::IsConverter;
using platform::ParentOf;
using platform::PidAlive;

// On storage other machines write to as well, a part left untouched this long is no one's.
constexpr qint64 kSharedPartAgeMs = 15 * 60 * 1000;

// The office processes of a run that was killed outright keep waiting on their pipe for good.
// Their pipe names that run's process id; each is the leader of its own process group. They are
// ended, and their run's folder and their sockets go with them. Returns the run folders.
QStringList EndOrphanedOffices() {
    QStringList folders;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t pid = static_cast<pid_t>(entry.toLongLong());
        struct stat info;
        if (pid <= 0 ||
            ::stat(NativePath(QStringLiteral("/proc/") + entry).constData(), &info) != 0 ||
            info.st_uid != ::getuid() || ::getpgid(pid) != pid) {
            continue;
        }
        const OfficeCommandLine office = ReadOfficeCommandLine(CommandLineOf(entry));
        const qint64 owner = RunOfPipe(office.pipeName);
        if (owner == 0) continue;
        // Still the child of the run that started it, or of a run still going: not left over.
        if (ParentOf(entry) == owner || IsConverter(owner)) continue;
        platform::KillProcessGroup(pid, 5000);
        RemoveOfficeSockets(office.profileFolder, office.pipeName);
        const QString folder = RunFolderOfProfile(office.profileFolder);
        if (!folder.isEmpty() && !folders.contains(folder)) folders << folder;
    }
    return folders;
}

// The run folders in the temporary folder whose run is gone.
QStringList DeadRunFolders() {
    const QDir temporary(QDir::tempPath());
    QStringList folders;
    for (const QString& entry :
         temporary.entryList({QLatin1String(kConverterName) + QStringLiteral("-*")},
                             QDir::Dirs | QDir::NoSymLinks)) {
        const qint64 run = RunOfFolderName(entry);
        const QString path = temporary.absoluteFilePath(entry);
        struct stat info;
        if (run == 0 || PidAlive(run) || ::lstat(NativePath(path).constData(), &info) != 0 ||
            info.st_uid != ::getuid()) {
            continue;
        }
        folders << path;
    }
    return folders;
}

// The named pipes ("OSL_PIPE_<uid>_vellumate-convert-<pid>-...") of offices whose run is gone.
void RemoveDeadRunSockets() {
    for (const QString& folder : OfficeSocketFolders()) {
        const QDir dir(folder);
        for (const QString& entry :
             dir.entryList({QStringLiteral("OSL_PIPE_*")}, QDir::System | QDir::Files)) {
            const qint64 run = RunOfSocketName(entry);
            if (run == 0 || PidAlive(run)) continue;
            const QByteArray path = NativePath(dir.absoluteFilePath(entry));
            struct stat info;
            if (::lstat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                info.st_uid == ::geteuid()) {
                ::unlink(path.constData());
            }
        }
    }
}

bool OnSharedFileSystem(const QString& folder) {
    struct statfs info;
    if (::statfs(NativePath(folder).constData(), &info) != 0) return true;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs and the like)
        case 0x00C36400:  // Ceph
        case 0x0BD00BD0:  // Lustre
        case 0x47504653:  // GPFS
        case 0x5346414F:  // AFS
        case 0x01021997:  // 9P
            return true;
        default:
            return false;
    }
}

}  // namespace

void EndDeadRuns() {
    QStringList folders = EndOrphanedOffices();
    for (const QString& folder : DeadRunFolders()) {
        if (!folders.contains(folder)) folders << folder;
    }
    for (const QString& folder : std::as_const(folders)) {
        // The single-instance sockets are named after the profiles; the pipes after the run.
        for (const QString& profile : RunOfficeProfiles(folder)) RemoveOfficeSockets(profile);
        QDir(folder).removeRecursively();
    }
    RemoveDeadRunSockets();
}

void RemoveDeadParts(const QStringList& folders) {
    // Outputs in the making (".vellumate-convert-<pid>-<n>.tiff") and the private names files are
    // written or moved under before they take their own (".vellumate-convert-<pid>-<random>").
    static const QRegularExpression rasteriser(QStringLiteral("^\\.nconvert-[A-Za-z0-9]{6}$"));
    std::optional<QSet<QPair<quint64, quint64>>> held;  // read once, when first needed
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSet<QString> seen;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || seen.contains(folder)) continue;
        seen.insert(folder);
        const QDir dir(folder);
        const QStringList names =
            dir.entryList({QStringLiteral(".%1-*").arg(QLatin1String(kConverterName)),
                           QStringLiteral(".nconvert-*")},
                          QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        if (names.isEmpty()) continue;
        const bool shared = OnSharedFileSystem(folder);
        for (const QString& name : names) {
            const QString path = dir.absoluteFilePath(name);
            struct stat info;
            if (::lstat(NativePath(path).constData(), &info) != 0 || !S_ISREG(info.st_mode) ||
                info.st_uid != ::geteuid()) {
                continue;
            }
            if (const qint64 run = RunOfPart(name)) {
                if (IsConverter(run)) continue;
            } else if (rasteriser.match(name).hasMatch()) {
                if (!held) held = FilesHeldOpen();
                if (held->contains(
                        {static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)})) {
                    continue;
                }
            } else {
                continue;
            }
            const qint64 age = now - (static_cast<qint64>(info.st_mtim.tv_sec) * 1000 +
                                      info.st_mtim.tv_nsec / 1000000);
            if (shared && age < kSharedPartAgeMs) continue;
            ::unlink(NativePath(path).constData());
        }
    }
}

}  // namespace vellumate::batch
