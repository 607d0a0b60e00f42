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
#include "platform/Office.h"
#include "platform/Process.h"

namespace vellumate::batch {

namespace {

// On storage other machines write to as well, a part left untouched this long is no one's.
constexpr qint64 kSharedPartAgeMs = 15 * 60 * 1000;

const QString kRunPrefix = QStringLiteral("vellumate-convert-");

bool PidAlive(qint64 pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

QStringList CommandLineOf(const QString& pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList arguments;
    for (const QByteArray& argument : file.readAll().split('\0')) {
        arguments << QFile::decodeName(argument);
    }
    return arguments;
}

// The parent of a process; 0 when it cannot be read.
qint64 ParentOf(const QString& pid) {
    const QList<QByteArray> fields = platform::ProcessStatFields(pid);
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

bool IsConverter(qint64 pid) {
    if (pid == ::getpid()) return true;
    if (!PidAlive(pid)) return false;
    const QStringList arguments = CommandLineOf(QString::number(pid));
    return !arguments.isEmpty() && arguments.first().endsWith(QLatin1String("vellumate-convert"));
}

// The office processes of a run that was killed outright keep waiting on their pipe for good.
// Their pipe names that run's process id; each is the leader of its own process group. They are
// ended, and their run's folder and their sockets go with them. Returns the run folders.
QStringList EndOrphanedOffices() {
    static const QRegularExpression runPipe(QStringLiteral("^vellumate-convert-(\\d+)-"));
    static const QRegularExpression runProfile(
        QStringLiteral("^(.*/vellumate-convert-[^/]+)/office-\\d+/profile$"));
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
        const QRegularExpressionMatch run = runPipe.match(office.pipeName);
        if (!run.hasMatch()) continue;
        const qint64 owner = run.captured(1).toLongLong();
        // Still the child of the run that started it, or of a run still going: not left over.
        if (ParentOf(entry) == owner || IsConverter(owner)) continue;
        platform::KillProcessGroup(pid, 5000);
        RemoveOfficeSockets(office.profileFolder, office.pipeName);
        const QRegularExpressionMatch folder = runProfile.match(office.profileFolder);
        if (folder.hasMatch() && !folders.contains(folder.captured(1))) {
            folders << folder.captured(1);
        }
    }
    return folders;
}

// The run folders in the temporary folder whose run is gone.
QStringList DeadRunFolders() {
    static const QRegularExpression name(QStringLiteral("^vellumate-convert-(\\d+)-"));
    const QDir temporary(QDir::tempPath());
    QStringList folders;
    for (const QString& entry :
         temporary.entryList({kRunPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoSymLinks)) {
        const QRegularExpressionMatch match = name.match(entry);
        const QString path = temporary.absoluteFilePath(entry);
        struct stat info;
        if (!match.hasMatch() || PidAlive(match.captured(1).toLongLong()) ||
            ::lstat(NativePath(path).constData(), &info) != 0 || info.st_uid != ::getuid()) {
            continue;
        }
        folders << path;
    }
    return folders;
}

// The named pipes ("OSL_PIPE_<uid>_vellumate-convert-<pid>-...") of offices whose run is gone.
void RemoveDeadRunSockets() {
    static const QRegularExpression name(
        QStringLiteral("^OSL_PIPE_%1_vellumate-convert-(\\d+)-").arg(::geteuid()));
    for (const QString& folder : {QStringLiteral("/tmp"), QStringLiteral("/var/tmp")}) {
        const QDir dir(folder);
        for (const QString& entry :
             dir.entryList({QStringLiteral("OSL_PIPE_*")}, QDir::System | QDir::Files)) {
            const QRegularExpressionMatch match = name.match(entry);
            if (!match.hasMatch() || PidAlive(match.captured(1).toLongLong())) continue;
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

// Every file the processes of this user hold open, as (device, inode).
QSet<QPair<quint64, quint64>> FilesHeldOpen() {
    QSet<QPair<quint64, quint64>> held;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (entry.toLongLong() <= 0) continue;
        const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(entry);
        for (const QString& fd :
             QDir(fdFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat info;
            if (::stat(NativePath(fdFolder + QLatin1Char('/') + fd).constData(), &info) == 0 &&
                S_ISREG(info.st_mode)) {
                held.insert({static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)});
            }
        }
    }
    return held;
}

}  // namespace

QString RunFolderTemplate() {
    return QDir::tempPath() + QLatin1Char('/') + kRunPrefix + QString::number(::getpid()) +
           QStringLiteral("-XXXXXX");
}

QString PartPrefix() {
    return QLatin1Char('.') + kRunPrefix + QString::number(::getpid()) + QLatin1Char('-');
}

void EndDeadRuns() {
    QStringList folders = EndOrphanedOffices();
    for (const QString& folder : DeadRunFolders()) {
        if (!folders.contains(folder)) folders << folder;
    }
    for (const QString& folder : std::as_const(folders)) {
        // The single-instance sockets are named after the profiles; the pipes after the run.
        for (const QString& office :
             QDir(folder).entryList({QStringLiteral("office-*")}, QDir::Dirs)) {
            RemoveOfficeSockets(folder + QLatin1Char('/') + office + QStringLiteral("/profile"));
        }
        QDir(folder).removeRecursively();
    }
    RemoveDeadRunSockets();
}

void RemoveDeadParts(const QStringList& folders) {
    // Outputs in the making (".vellumate-convert-<pid>-<n>.tiff") and the private names files are
    // written or moved under before they take their own (".vellumate-convert-<pid>-<random>").
    static const QRegularExpression ours(
        QStringLiteral("^\\.vellumate-convert-(\\d+)-(\\d+\\.tiff|[0-9a-z-]+)$"));
    static const QRegularExpression rasteriser(QStringLiteral("^\\.nconvert-[A-Za-z0-9]{6}$"));
    std::optional<QSet<QPair<quint64, quint64>>> held;  // read once, when first needed
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSet<QString> seen;
    for (const QString& folder : folders) {
        if (folder.isEmpty() || seen.contains(folder)) continue;
        seen.insert(folder);
        const QDir dir(folder);
        const QStringList names =
            dir.entryList({QStringLiteral(".vellumate-convert-*"), QStringLiteral(".nconvert-*")},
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
            const QRegularExpressionMatch match = ours.match(name);
            if (match.hasMatch()) {
                if (IsConverter(match.captured(1).toLongLong())) continue;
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
