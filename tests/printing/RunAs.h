/*
 * Test helpers that start a program under a given account, with output captured. Before exec, the
 * child takes the account's groups, gid and uid and moves to its home. It runs with a fixed small
 * environment, stdin on /dev/null, and stdout and stderr in memory files. The parent polls for the
 * child every 10 ms, kills it after the timeout, and reads both captures back. FindAccount
 * supplies the Account from the password database, and the PrintTo overloads let gtest print Qt
 * strings readably.
 */
#pragma once

// Runs programs as another account (the printer tests run as root and act as ordinary users),
// without a shell.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Readable values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
// Prints each entry quoted and separated by spaces inside braces.
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '{';
    for (const QString& text : list) *out << " \"" << text.toStdString() << '"';
    *out << " }";
}

namespace vellumate::testing {

struct Account {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
};

// Returns nothing for an unknown account; getpwnam's result points at static storage, so the
// fields are copied out at once.
inline std::optional<Account> FindAccount(const QString& name) {
    const struct passwd* entry = getpwnam(name.toLocal8Bit().constData());
    if (entry == nullptr) return std::nullopt;
    return Account{QString::fromLocal8Bit(entry->pw_name), entry->pw_uid, entry->pw_gid,
                   QString::fromLocal8Bit(entry->pw_dir)};
}

// exitCode is only set from WEXITSTATUS after a normal exit; out and err hold everything the child
// wrote.
struct RunResult {
    int exitCode = -1;  // -1: did not start, ran too long or ended by a signal
    QByteArray out;
    QByteArray err;
};

// Rewinds first, because the child's writes share the file offset and leave it at the end. Then
// reads until end of file or an error and closes the descriptor, so each capture can be read only
// once.
inline QByteArray ReadBack(int fd) {
    QByteArray bytes;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    close(fd);
    return bytes;
}

// Runs program (a full path) with arguments as the account (or as this process when none), with
// a clean environment: HOME, USER, LOGNAME, PATH, LANG, the sanitizer options, and `extraEnv`.
inline RunResult RunAs(const std::optional<Account>& account, const QString& program,
                       const QStringList& arguments, const QStringList& extraEnv = {},
                       int timeoutMs = 120000) {
    // argv[0] is the full program path, which execve runs directly without searching PATH.
    std::vector<std::string> args{program.toStdString()};
    for (const QString& a : arguments) args.push_back(a.toStdString());
    // HOME, USER and LOGNAME are added only for an account; without one, the child gets only PATH,
    // LANG, any sanitizer options and extraEnv.
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    if (account) {
        env.push_back("HOME=" + account->home.toStdString());
        env.push_back("USER=" + account->name.toStdString());
        env.push_back("LOGNAME=" + account->name.toStdString());
    }
    // Sanitizer options are passed on, so instrumented children report in the same way as the
    // test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    for (const QString& e : extraEnv) env.push_back(e.toStdString());
    std::vector<char*> argv, envp;
    // The char pointers point into args and env, which must stay alive and unchanged until execve.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    RunResult result;
    // MFD_CLOEXEC keeps these descriptors out of the executed program; the dup2 copies onto 1 and
    // 2 do not carry the flag, so the child still writes into them.
    const int out = memfd_create("out", MFD_CLOEXEC);
    const int err = memfd_create("err", MFD_CLOEXEC);
    const std::string name = account ? account->name.toStdString() : std::string();
    const pid_t child = fork();
    if (child == 0) {
        if (account) {
            // Groups first, then gid, then uid: once the uid is dropped the process can no longer
            // change its groups or gid. Any failure exits with 126 before anything runs.
            if (initgroups(name.c_str(), account->gid) != 0 ||
                setresgid(account->gid, account->gid, account->gid) != 0 ||
                setresuid(account->uid, account->uid, account->uid) != 0 ||
                chdir(account->home.toLocal8Bit().constData()) != 0) {
                _exit(126);
            }
        }
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        // execve only returns on failure, which then exits with 127.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // A failed fork leaves exitCode at -1.
    if (child < 0) return result;
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop checks every 10 ms.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (timer.elapsed() > timeoutMs) {
            // SIGKILL cannot be caught, and the blocking waitpid reaps the killed child; a status
            // of -1 then marks the timeout.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            status = -1;
            break;
        }
        QThread::msleep(10);
    }
    // A signal death or a timeout leaves exitCode at -1.
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = ReadBack(out);
    result.err = ReadBack(err);
    return result;
}

}  // namespace vellumate::testing
