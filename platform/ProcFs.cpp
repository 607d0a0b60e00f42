/*
 * Reads process facts from the kernel's /proc files. ProcessStatFields parses a process's stat
 * line, and ProcessGroupAlive and ParentOf read it. TreeDataMemoryBytes walks a process's
 * descendants through the per-thread children lists. FilesHeldOpen scans every visible descriptor
 * folder. A process that ends while it is being read yields nothing rather than an error.
 */
#include "platform/ProcFs.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "platform/FileUtil.h"
#include "platform/OfficeNames.h"

namespace vellumate::platform {

QList<QByteArray> ProcessStatFields(const QString& pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return {};
    // The command name, in parentheses, may hold anything: the fields start after its last ")".
    const QByteArray text = stat.readAll();
    // For a stat text such as "42 (my) x) S 1 42 ...", the cut starts two characters past the last
    // ")", so the fields are "S", "1", "42": state, parent, group.
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

bool ProcessGroupAlive(pid_t group) {
    if (group <= 0) return false;
    // A quick exit: kill with signal 0 fails when no member of the group exists (or none can be
    // signalled), so /proc is scanned only when one may be alive.
    if (::kill(-group, 0) != 0) return false;
    // Members that ended but are not reaped yet still count for kill(); they hold no files.
    const QByteArray wanted = QByteArray::number(group);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (entry.isEmpty() || !entry[0].isDigit()) continue;
        const QList<QByteArray> fields = ProcessStatFields(entry);
        // Field 2 is the process group. States Z (zombie) and X (dead) are ended processes that
        // kill() still counts.
        if (fields.size() > 2 && fields[2] == wanted && fields[0] != "Z" && fields[0] != "X") {
            return true;
        }
    }
    return false;
}

qint64 TreeDataMemoryBytes(pid_t root) {
    qint64 total = 0;
    QList<qint64> pending{root};
    // A breadth-first walk from root. It visits at most 4096 entries, and unreadable ones count
    // too, so a huge or changing tree cannot keep it running.
    for (int seen = 0; !pending.isEmpty() && seen < 4096; ++seen) {
        const QString pid = QString::number(pending.takeFirst());
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("VmData:")) continue;
            // "VmData:    2048 kB" gives 2048 * 1024 = 2097152 bytes. The break stops at the first
            // matching line.
            total += line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
            break;
        }
        // Children are listed per thread of their parent.
        for (const QString& task : QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(QStringLiteral("/proc/%1/task/%2/children").arg(pid, task));
            if (!children.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& child : children.readAll().split(' ')) {
                if (child.trimmed().toLongLong() > 0) pending << child.trimmed().toLongLong();
            }
        }
    }
    return total;
}

qint64 PhysicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, which becomes 0.
    return pages > 0 && pageSize > 0 ? static_cast<qint64>(pages) * pageSize : 0;
}

bool PidAlive(qint64 pid) {
    // EPERM means the process exists but belongs to an account we may not signal.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

QStringList CommandLineOf(const QString& pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList arguments;
    // The arguments are NUL-separated and end with a NUL, so the list ends with an empty entry.
    for (const QByteArray& argument : file.readAll().split('\0')) {
        arguments << QFile::decodeName(argument);
    }
    return arguments;
}

qint64 ParentOf(const QString& pid) {
    const QList<QByteArray> fields = ProcessStatFields(pid);
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

bool IsConverter(qint64 pid) {
    // This process counts whatever its program is called.
    if (pid == ::getpid()) return true;
    if (!PidAlive(pid)) return false;
    const QStringList arguments = CommandLineOf(QString::number(pid));
    return !arguments.isEmpty() && arguments.first().endsWith(QLatin1String(kConverterName));
}

QSet<QPair<quint64, quint64>> FilesHeldOpen() {
    QSet<QPair<quint64, quint64>> held;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Non-numeric entries such as "self" convert to 0 and are skipped.
        if (entry.toLongLong() <= 0) continue;
        const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(entry);
        for (const QString& fd :
             QDir(fdFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat info;
            // stat follows the descriptor's link to the file itself. Sockets and pipes are not
            // regular files and are dropped. Descriptor folders this account cannot read list
            // nothing.
            if (::stat(NativePath(fdFolder + QLatin1Char('/') + fd).constData(), &info) == 0 &&
                S_ISREG(info.st_mode)) {
                held.insert({static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)});
            }
        }
    }
    return held;
}

}  // namespace vellumate::platform
