// What the kernel's /proc tells about processes: their state, parent and group, command line,
// memory, the files they hold open, and whether one is alive or is a converter of ours.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

namespace vellumate::platform {

// The fields of /proc/<pid>/stat after the command name (state, parent, group, ...); none when
// the process cannot be read.
QList<QByteArray> ProcessStatFields(const QString& pid);

// True while a process of the group is alive (not counting ended, unreaped ones).
bool ProcessGroupAlive(pid_t group);

// The data memory (VmData) of a process and of everything it started that still runs, in bytes.
qint64 TreeDataMemoryBytes(pid_t root);

// The machine's physical memory in bytes (0 when unknown).
qint64 PhysicalMemoryBytes();

// True while a process of that number exists (ours or another account's).
bool PidAlive(qint64 pid);

// The arguments a process was started with, its program first; none when it cannot be read.
QStringList CommandLineOf(const QString& pid);

// The parent of a process; 0 when it cannot be read.
qint64 ParentOf(const QString& pid);

// True when the process is this one or a running converter (vellumate-convert).
bool IsConverter(qint64 pid);

// Every regular file the processes this account can see hold open, as (device, inode).
QSet<QPair<quint64, quint64>> FilesHeldOpen();

}  // namespace vellumate::platform
