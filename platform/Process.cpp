/*
 * Starts child programs and tracks them. SplitCommandLine turns a command text into arguments, and
 * QuoteArgument writes one argument so that the split reads it back unchanged. Start uses
 * posix_spawnp, or fork and exec through ForkWithLimit when a memory bound is asked for. Either
 * way the child gets /dev/null input, default signal handling, only descriptors 0 to 2 and, if
 * asked, its own process group. A Process object owns the child's number: it reaps it through
 * TryWait or Wait, kills it or its group, and on destruction or reassignment hands an unreaped
 * child to a waiting thread.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "diag/Failure.h"
#include "platform/FileUtil.h"

// The process's own environment, which ChildEnvironment copies for the child.
extern char** environ;

namespace vellumate::platform {

QStringList SplitCommandLine(const QString& commandLine) {
    QStringList parts;
    const qsizetype size = commandLine.size();
    qsizetype i = 0;
    auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };

    while (i < size && isBlank(commandLine[i])) ++i;
    // A blank or empty text yields no parts, which Start rejects.
    if (i >= size) return parts;

    // The program name: no escapes; a leading quote groups up to the next quote.
    QString program;
    if (commandLine[i] == QLatin1Char('"')) {
        ++i;
        while (i < size && commandLine[i] != QLatin1Char('"')) program += commandLine[i++];
        // An unclosed quote takes the rest of the text as the name.
        if (i < size) ++i;  // closing quote
        // Whatever follows the closing quote up to a blank still belongs to the name.
        while (i < size && !isBlank(commandLine[i])) program += commandLine[i++];
    } else {
        while (i < size && !isBlank(commandLine[i])) program += commandLine[i++];
    }
    parts << program;

    // The arguments.
    for (;;) {
        while (i < size && isBlank(commandLine[i])) ++i;
        if (i >= size) break;
        QString argument;
        bool quoted = false;
        while (i < size) {
            const QChar c = commandLine[i];
            if (c == QLatin1Char('\\')) {
                qsizetype slashes = 0;
                while (i < size && commandLine[i] == QLatin1Char('\\')) {
                    ++slashes;
                    ++i;
                }
                if (i < size && commandLine[i] == QLatin1Char('"')) {
                    // Backslashes count only before a quote. Two before a quote give one backslash
                    // and leave the quote to toggle grouping; three give one backslash and a
                    // literal quote, so a\\\"b reads as a\"b.
                    argument += QString(slashes / 2, QLatin1Char('\\'));
                    if (slashes % 2 == 1) {
                        argument += QLatin1Char('"');
                        ++i;
                    }
                    // An even count leaves the quote to the next pass, where it groups.
                } else {
                    // With no quote after them, backslashes stay as written: a\\b remains a\\b.
                    argument += QString(slashes, QLatin1Char('\\'));
                }
                continue;
            }
            if (c == QLatin1Char('"')) {
                // A doubled quote inside a group is a literal quote that keeps the group open:
                // "a""b" reads as a"b.
                if (quoted && i + 1 < size && commandLine[i + 1] == QLatin1Char('"')) {
                    argument += QLatin1Char('"');  // "" inside a group
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            // Outside a group a blank ends the argument; inside one, blanks are part of it.
            if (!quoted && isBlank(c)) break;
            argument += c;
            ++i;
        }
        parts << argument;
    }
    return parts;
}

int ExitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by a signal reports 128 plus its number: SIGKILL (9) gives 137. Any other
    // status gives 0.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

// Maps a start error (errno) to a failure code; errors not listed become kGeneric.
long StartFailureCode(int error) {
    switch (error) {
        case ENOENT:
            return FailureCode::kFileNotFound;
        case EACCES:
        case EPERM:
            return FailureCode::kPermissionDenied;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
            return FailureCode::kPathNotFound;
        default:
            return FailureCode::kGeneric;
    }
}

QString FindProgram(const QString& name) {
    if (name.isEmpty()) return {};
    auto usable = [](const QString& path) {
        const QFileInfo info(path);
        return info.isFile() && info.isExecutable();
    };
    // A name with a slash is taken as a path and never searched for.
    if (name.contains(QLatin1Char('/'))) return usable(name) ? name : QString();
    // An unset PATH falls back to /usr/bin:/bin. Empty components are skipped rather than meaning
    // the current folder.
    const QString pathVariable = qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin"));
    for (const QString& folder : pathVariable.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString candidate = JoinPath(folder, name);
        if (usable(candidate)) return candidate;
    }
    return {};
}

namespace {

// The environment of the child: ours, minus the names the caller (and the window style) remove.
std::vector<std::string> ChildEnvironment(QStringList remove, const QStringList& set) {
    // Each name that is set is removed first, so it appears only once, with the caller's value.
    for (const QString& entry : set) remove << entry.section(QLatin1Char('='), 0, 0);
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const QString name = QString::fromLocal8Bit(
            *entry, equals ? static_cast<qsizetype>(equals - *entry) : qsizetype(-1));
        if (remove.contains(name)) continue;
        result.emplace_back(*entry);
    }
    for (const QString& entry : set) result.push_back(entry.toLocal8Bit().toStdString());
    return result;
}

// The signals the child starts with in their default handling (ours are taken on one thread,
// blocked elsewhere; the child gets none of that).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP};

// posix_spawn cannot set a resource limit in the child: a child with a memory bound is forked.
// Between fork and exec the child calls only what is safe in a copy of a threaded program.
pid_t ForkWithLimit(const char* path, char* const* argv, char* const* envp, bool hidden,
                    int standardError, bool newGroup, qint64 memoryLimit, int* error) {
    // The report pipe closes on exec. A successful exec leaves the parent reading end-of-file; a
    // failure writes the errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // setpgid(0, 0) makes the child lead a group numbered by its own pid, which Kill and
        // KillLeftovers reach as -pid.
        if (newGroup) ::setpgid(0, 0);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal : kDefaultSignals) ::sigaction(signal, &byDefault, nullptr);
        const int input = ::open("/dev/null", O_RDONLY);
        // Input always comes from /dev/null.
        if (input >= 0 && input != 0) {
            ::dup2(input, 0);
            ::close(input);
        }
        if (hidden) {
            const int output = ::open("/dev/null", O_WRONLY);
            if (output >= 0 && output != 1) {
                ::dup2(output, 1);
                ::close(output);
            }
            ::dup2(1, 2);
        }
        // A given standardError takes the place of the error output even for a hidden child.
        if (standardError >= 0) ::dup2(standardError, 2);
        // The report pipe closes itself on exec; everything else of ours goes now.
        if (report[1] != 3) ::dup2(report[1], 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        // Closes every descriptor from 4 on. If close_range fails, the loop closes them one by one
        // up to 4095.
        if (::close_range(4, ~0U, 0) != 0) {
            for (int fd = 4; fd < 4096; ++fd) ::close(fd);
        }
        // Both the soft and the hard bound are the limit, so the program cannot raise them again.
        const struct rlimit limit = {static_cast<rlim_t>(memoryLimit),
                                     static_cast<rlim_t>(memoryLimit)};
        // If the bound cannot be set, this is reported as the start failure instead of running the
        // program unbounded.
        int failed = ::setrlimit(RLIMIT_DATA, &limit) != 0 ? errno : 0;
        if (failed == 0) {
            // The child starts with no signal blocked, whatever the forking thread had blocked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(path, argv, envp);
            failed = errno;
        }
        // Sends the errno of setrlimit or execve to the parent, then exits with 127.
        ssize_t ignored = ::write(3, &failed, sizeof failed);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    // A full int arrives only when the child reported a failure. End-of-file (0 bytes) means exec
    // succeeded.
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The failed child is reaped so that it leaves no zombie; its errno becomes the start error.
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        *error = childError;
        return -1;
    }
    return pid;
}

}  // namespace

Process Process::Start(const QString& commandLine, const StartOptions& options) {
    const QStringList arguments = SplitCommandLine(commandLine);
    if (arguments.isEmpty() || arguments.first().isEmpty()) {
        throw Failure(FailureCode::kGeneric,
                      QStringLiteral("Cannot start a program: the command line names none."));
    }
    return Start(arguments, options);
}

Process Process::Start(const QStringList& arguments, const StartOptions& options) {
    if (arguments.isEmpty() || arguments.first().isEmpty()) {
        throw Failure(FailureCode::kGeneric,
                      QStringLiteral("Cannot start a program: the command line names none."));
    }
    int style = options.windowStyle;
    // A style outside 0 to 6 becomes kMinimisedNoFocus.
    if (style < 0 || style > 6) style = WindowStyle::kMinimisedNoFocus;
    const bool hidden = style == WindowStyle::kHidden;
    // Hidden and minimised programs get no window of their own: no display to open one on.
    const bool windowless =
        hidden || style == WindowStyle::kMinimised || style == WindowStyle::kMinimisedNoFocus;

    QStringList remove = options.removeEnvironment;
    // Without a display variable, a windowless child cannot open a window.
    if (windowless) remove << QStringLiteral("DISPLAY") << QStringLiteral("WAYLAND_DISPLAY");

    std::vector<std::string> argStrings;
    for (const QString& argument : arguments) argStrings.push_back(argument.toStdString());
    std::vector<char*> argv;
    // argv points into argStrings and envp into envStrings, so both vectors must outlive the start
    // below.
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings = ChildEnvironment(remove, options.setEnvironment);
    std::vector<char*> envp;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // execve does not search PATH, so the program is found here first. An unknown program keeps
    // error ENOENT and fails as kFileNotFound.
    if (options.memoryLimitBytes > 0) {
        const QString program = argStrings.front().find('/') != std::string::npos
                                    ? arguments.first()
                                    : FindProgram(arguments.first());
        int error = ENOENT;
        const pid_t pid =
            program.isEmpty()
                ? -1
                : ForkWithLimit(program.toLocal8Bit().constData(), argv.data(), envp.data(), hidden,
                                options.standardError, options.newProcessGroup,
                                options.memoryLimitBytes, &error);
        if (pid < 0) {
            throw Failure(
                StartFailureCode(error),
                QStringLiteral("Cannot start \"%1\": %2").arg(arguments.first(), ErrnoText(error)));
        }
        return Process(pid, options.newProcessGroup);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input from /dev/null, as in the forked path.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (hidden) {
        // A hidden program has no console to write to.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (options.standardError >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.standardError, 2);
    }
    // Only descriptors 0 to 2 reach the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    // As in the forked path: no blocked signals, and kDefaultSignals back to their default
    // handling.
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : kDefaultSignals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child lead a new group numbered by its own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    // posix_spawnp searches PATH itself and returns its error number instead of setting errno.
    const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throw Failure(
            StartFailureCode(error),
            QStringLiteral("Cannot start \"%1\": %2").arg(arguments.first(), ErrnoText(error)));
    }
    return Process(pid, options.newProcessGroup);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), group_(other.group_), exitCode_(other.exitCode_) {
    // With pid -1 the moved-from object's destructor does nothing.
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // A child being replaced is detached, so it is reaped on a thread and not killed.
        if (Running()) Detach();
        pid_ = other.pid_;
        group_ = other.group_;
        exitCode_ = other.exitCode_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() {
    // Destruction never kills: a running child is detached and reaped on a thread.
    if (Running()) Detach();
}

std::optional<int> Process::TryWait() {
    // Once an exit code is known, or there is no child, it is returned without asking the kernel
    // again.
    if (exitCode_ || pid_ <= 0) return exitCode_;
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // A result of 0 means the child still runs, and exitCode_ stays empty.
    if (result == pid_) {
        exitCode_ = ExitCodeFromStatus(status);
    } else if (result < 0) {
        // Someone else reaped it (should not happen): treat it as ended with no known code.
        exitCode_ = 0;
    }
    return exitCode_;
}

std::optional<int> Process::Wait(int timeoutMs) {
    if (exitCode_ || pid_ <= 0) return exitCode_;
    // A negative timeout waits without a bound.
    if (timeoutMs < 0) {
        int status = 0;
        pid_t result;
        do {
            result = waitpid(pid_, &status, 0);
        } while (result < 0 && errno == EINTR);
        exitCode_ = result == pid_ ? ExitCodeFromStatus(status) : 0;
        return exitCode_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TryWait()) return exitCode_;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polls every 5 ms, so a 100 ms timeout checks about 20 times before it returns nullopt.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Process::Kill() {
    if (!Running()) return;
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    Wait();
}

bool Process::KillLeftovers() {
    // Acts only on a group whose leader has already been reaped.
    if (!group_ || pid_ <= 0 || Running()) return false;
    // While any member is alive the group keeps its number, so this cannot reach a stranger.
    if (::kill(-pid_, 0) != 0) return false;
    ::kill(-pid_, SIGKILL);
    return true;
}

void Process::Detach(std::function<void()> afterExit) {
    if (pid_ <= 0) return;
    const pid_t pid = pid_;
    // Whether it ended is read before the fields are cleared; afterwards this object owns nothing.
    const bool ended = exitCode_.has_value();
    pid_ = -1;
    exitCode_.reset();
    if (ended) {
        if (afterExit) afterExit();
        return;
    }
    // A child still running is reaped by a detached thread that blocks in waitpid, so it leaves no
    // zombie. afterExit then runs on that thread.
    std::thread([pid, afterExit = std::move(afterExit)] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (afterExit) afterExit();
    }).detach();
}

bool KillProcessGroup(pid_t group, int timeoutMs) {
    // Nothing to end counts as ended.
    if (group <= 0) return true;
    ::kill(-group, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Checks every 10 ms whether the group still has live, unreaped-or-not members. It returns
    // false if members still live when the deadline passes.
    while (ProcessGroupAlive(group)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

QString QuoteArgument(const QString& argument) {
    QString result = QStringLiteral("\"");
    int slashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++slashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            result += QString(slashes * 2 + 1, QLatin1Char('\\'));
        } else {
            result += QString(slashes, QLatin1Char('\\'));
        }
        slashes = 0;
        result += c;
    }
    result += QString(slashes * 2, QLatin1Char('\\'));
    result += QLatin1Char('"');
    return result;
}

}  // namespace vellumate::platform
