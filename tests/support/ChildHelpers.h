#pragma once

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace vellumate::testing {

#ifdef VELLUMATE_TEST_CHILD
// The tiny program the process tests start (built with the tests).
inline QString TestChild() { return QStringLiteral(VELLUMATE_TEST_CHILD); }
#endif

// Live (not zombie) processes started from the program whose command line names the folder.
inline int LiveProcessesUnder(const QString& program, const QString& folder) {
    int count = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = stat.readAll();
        if (s.mid(s.lastIndexOf(')') + 2, 1) == "Z") continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = cmdline.readAll();
        if (text.startsWith(program.toUtf8()) && text.contains(folder.toUtf8())) ++count;
    }
    return count;
}

inline QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<missing %1>").arg(path)};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The fields after the name of every process's /proc/<pid>/stat: state, ppid, pgrp, ...
// (the name may hold blanks, so they are read after the last ')').
inline QList<QStringList> ProcessStatFields() {
    QList<QStringList> all;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromLatin1(stat.readAll());
        all << text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    }
    return all;
}

// Children of this process that have ended but were never reaped.
inline int ZombieChildren() {
    int count = 0;
    const QString self = QString::number(getpid());
    for (const QStringList& fields : ProcessStatFields()) {
        if (fields.size() > 1 && fields[0] == QLatin1String("Z") && fields[1] == self) ++count;
    }
    return count;
}

// Processes of the process group that are still alive (not ended, not zombies).
inline int LiveGroupMembers(pid_t group) {
    int count = 0;
    for (const QStringList& fields : ProcessStatFields()) {
        if (fields.size() > 2 && fields[0] != QLatin1String("Z") &&
            fields[2] == QString::number(group)) {
            ++count;
        }
    }
    return count;
}

}  // namespace vellumate::testing
