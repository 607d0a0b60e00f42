// tallowmere-pdf: the CUPS backend behind the "Tallowmere PDF Writer" queue.
//
// cupsd runs it as root (it is installed mode 0700) with
//     tallowmere-pdf job-id user title copies options [file]
// and, with printer-op-policy=authenticated, AUTH_USERNAME naming the user cupsd authenticated.
// It opens the job's data while still root, then becomes the job's user for good and does
// everything else with that user's rights only: it reads the user's OutputFile and BypassSaveAs
// and saves the job as a PDF there (PDF data passes through, PostScript is converted by
// Ghostscript in safe mode), through a temporary name in the same folder renamed into place.
// Without BypassSaveAs=1 or without a usable OutputFile the PDF goes to ~/PDF.
//
// Every input (arguments, environment, job data, the settings file) is treated as hostile. Any
// failure prints an "ERROR:" line for the job's status and exits with the "cancel job" code, so the
// queue itself keeps running. Run without arguments it prints its device-discovery line.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "printing/PdfWriterSettings.h"

#ifndef TALLOWMERE_GHOSTSCRIPT
#define TALLOWMERE_GHOSTSCRIPT "/usr/bin/gs"
#endif

namespace {

namespace settings = vellumate::pdfwriter;

// Exit codes cupsd understands (cups/backend.h).
constexpr int kBackendOk = 0;
constexpr int kBackendFailed = 1;
constexpr int kBackendCancel = 5;

constexpr char kDefaultFolder[] = "PDF";
// Bounds on Ghostscript: a PostScript job is a program and may loop for ever.
constexpr int kGhostscriptCpuSeconds = 300;
constexpr int kGhostscriptWallSeconds = 600;
// How much of Ghostscript's own chatter is passed on to the CUPS log.
constexpr size_t kMaxLoggedBytes = 16 * 1024;

// State the termination handler needs to clean up (cupsd sends SIGTERM when a job is cancelled).
volatile sig_atomic_t g_outputFolder = -1;
char g_temporaryName[64];
volatile pid_t g_child = 0;
// Ghostscript's private temporary folder while it converts a job: its path and an open handle.
char g_scratchFolder[64];
volatile sig_atomic_t g_scratch = -1;

// Empties and removes Ghostscript's private folder. Async-signal-safe (the cancel handler calls
// it), so it reads the folder with getdents64 rather than readdir.
void RemoveScratchFolder() {
    const int folder = g_scratch;
    if (folder < 0) return;
    alignas(struct dirent64) char buffer[8192];
    // Each pass removes what it read; a pass that removes nothing ends the loop.
    for (int pass = 0; pass < 1000; ++pass) {
        if (lseek(folder, 0, SEEK_SET) != 0) break;
        const long size = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (size <= 0) break;
        bool removed = false;
        for (long offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            if (unlinkat(folder, name, 0) == 0 || unlinkat(folder, name, AT_REMOVEDIR) == 0) {
                removed = true;
            }
        }
        if (!removed) break;
    }
    close(folder);
    g_scratch = -1;
    rmdir(g_scratchFolder);
    g_scratchFolder[0] = '\0';
}

void OnTerminate(int) {
    if (g_child > 0) {
        kill(g_child, SIGKILL);
        // Gone before its folder is emptied, so that it creates nothing more there.
        while (waitpid(g_child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    RemoveScratchFolder();
    if (g_outputFolder >= 0 && g_temporaryName[0] != '\0') {
        unlinkat(g_outputFolder, g_temporaryName, 0);
    }
    _exit(kBackendCancel);
}

// Text that reaches cupsd must stay on its one line: a control character in a path or title
// could otherwise add lines that cupsd reads as commands ("ATTR:", "STATE:", ...).
std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

void Log(const char* level, const std::string& message) {
    const std::string line = std::string(level) + ": " + Printable(message) + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing left to tell anyone.
    }
}

int Cancel(const std::string& message) {
    Log("ERROR", message);
    return kBackendCancel;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

bool LookUpAccount(const std::string& name, Account* account) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return false;
    account->name = found->pw_name;
    account->uid = found->pw_uid;
    account->gid = found->pw_gid;
    account->home = found->pw_dir;
    return true;
}

// Becomes the account for good. Returns an explanation on failure.
std::string BecomeUser(const Account& account) {
    if (geteuid() != 0) {
        // Started by hand without privileges: only the account itself may run its jobs.
        if (getuid() != account.uid) return "the backend must run as root (install it mode 0700)";
        return {};
    }
    if (initgroups(account.name.c_str(), account.gid) != 0) return Errno("initgroups");
    if (setresgid(account.gid, account.gid, account.gid) != 0) return Errno("setresgid");
    if (setresuid(account.uid, account.uid, account.uid) != 0) return Errno("setresuid");

    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
        ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
        egid != account.gid || sgid != account.gid) {
        return "the user and group ids did not change as asked";
    }
    if (account.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        return "root privileges could be regained after dropping them";
    }
    return {};
}

enum class Format { Pdf, PostScript, Unknown };

Format DetectFormat(int input) {
    char head[8] = {};
    ssize_t n;
    do {
        n = pread(input, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 5 && std::memcmp(head, "%PDF-", 5) == 0) return Format::Pdf;
    if (n >= 2 && std::memcmp(head, "%!", 2) == 0) return Format::PostScript;
    return Format::Unknown;
}

// The job's data as a seekable descriptor. cupsd passes a spool file for a single document and a
// pipe on standard input otherwise; a pipe is copied into an unnamed file first, while still root
// (the spool folder is not the user's).
int OpenInput(int argc, char** argv, std::string* error) {
    if (argc == 7) {
        const int fd = open(argv[6], O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) *error = Errno("Cannot open the job's data");
        return fd;
    }
    if (lseek(STDIN_FILENO, 0, SEEK_SET) == 0) {
        const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) *error = Errno("Cannot use the job's data");
        return fd;
    }
    const char* folder = getenv("TMPDIR");
    if (folder == nullptr || folder[0] != '/') folder = "/tmp";
    int copy = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0) copy = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0) {
        *error = Errno("Cannot create a temporary copy of the job's data");
        return -1;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !WriteAll(copy, buffer, static_cast<size_t>(n)))) {
            *error = Errno("Cannot copy the job's data");
            close(copy);
            return -1;
        }
        if (n == 0) break;
    }
    return copy;
}

// A file name for ~/PDF made from the job's title: no separators, no control characters, no
// leading dots, at most 100 bytes, ".pdf" at the end.
std::string NameFromTitle(const std::string& title, const std::string& jobId) {
    std::string name;
    for (unsigned char c : title) {
        if (c == '/' || c < 0x20 || c == 0x7f) {
            name += '_';
        } else {
            name += static_cast<char>(c);
        }
    }
    while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
    if (name.size() > 100) {
        size_t cut = 100;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".pdf") == 0) {
        name.resize(name.size() - 4);
    }
    if (name.empty()) name = "job-" + jobId;
    return name;
}

bool UsableOutputFile(const std::string& path) {
    if (path.size() < 2 || path.size() >= PATH_MAX || path[0] != '/' || path.back() == '/') {
        return false;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    return name != "." && name != ".." && name.size() <= NAME_MAX;
}

struct Target {
    std::string folder;
    std::string name;
    bool replace = true;  // false: pick a free name in the default folder
};

// Where this job goes, from the user's settings (read with the user's rights).
Target ChooseTarget(const Account& account, const std::string& title, const std::string& jobId) {
    settings::Settings values;
    std::string problem;
    const std::string file = settings::SettingsPathForHome(account.home);
    struct stat info {};
    const bool present = lstat(file.c_str(), &info) == 0;
    if (!settings::ReadSettingsFile(file, account.uid, &values, &problem)) {
        if (present) Log("WARNING", "Ignoring the PDF writer settings: " + problem);
        values = {};
    }
    if (values.hasBypassSaveAs && values.bypassSaveAs == "1" && values.hasOutputFile &&
        UsableOutputFile(values.outputFile)) {
        const size_t slash = values.outputFile.rfind('/');
        return {slash == 0 ? std::string("/") : values.outputFile.substr(0, slash),
                values.outputFile.substr(slash + 1), true};
    }
    if (values.hasBypassSaveAs && values.bypassSaveAs == "1") {
        Log("WARNING",
            "OutputFile is not a usable full path; saving in ~/" + std::string(kDefaultFolder));
    }
    std::string home = account.home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return {(home == "/" ? std::string() : home) + "/" + kDefaultFolder,
            NameFromTitle(title, jobId), false};
}

// Holds SIGTERM back while the temporary name is being changed, so the handler never sees half
// a name.
class HoldTermination {
public:
    HoldTermination() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &saved_);
    }
    ~HoldTermination() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

// Creates the temporary output file in the folder. Returns its descriptor.
int CreateTemporary(int folder, const std::string& jobId) {
    HoldTermination hold;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned int random = 0;
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            random = static_cast<unsigned int>(time(nullptr)) ^ static_cast<unsigned>(attempt);
        }
        std::snprintf(g_temporaryName, sizeof g_temporaryName, ".tallowmere-pdf-%s-%08x.part",
                      jobId.c_str(), random);
        const int fd = openat(folder, g_temporaryName,
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) g_temporaryName[0] = '\0';
            return fd;
        }
    }
    g_temporaryName[0] = '\0';
    errno = EEXIST;
    return -1;
}

std::string CopyPdf(int input, int output) {
    if (lseek(input, 0, SEEK_SET) != 0) return Errno("Cannot read the job's data");
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(input, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errno("Cannot read the job's data");
        if (n == 0) return {};
        if (!WriteAll(output, buffer, static_cast<size_t>(n))) return Errno("Cannot write the PDF");
    }
}

// Converts the PostScript job with Ghostscript in safe mode, as the current (dropped) user, with
// no shell and a clean environment. Ghostscript's messages go to the CUPS log as debug lines only.
// Creates Ghostscript's private temporary folder (mode 0700, the user's) in /tmp, so that the
// files it keeps there never stay in the shared folder. Returns an explanation on failure.
std::string CreateScratchFolder() {
    HoldTermination hold;
    std::snprintf(g_scratchFolder, sizeof g_scratchFolder, "/tmp/tallowmere-gs-XXXXXX");
    if (mkdtemp(g_scratchFolder) == nullptr) {
        g_scratchFolder[0] = '\0';
        return Errno("Cannot create a temporary folder for Ghostscript");
    }
    const int folder = open(g_scratchFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        const std::string problem = Errno("Cannot open Ghostscript's temporary folder");
        rmdir(g_scratchFolder);
        g_scratchFolder[0] = '\0';
        return problem;
    }
    g_scratch = folder;
    return {};
}

void DropScratchFolder() {
    HoldTermination hold;
    RemoveScratchFolder();
}

std::string ConvertPostScript(int input, int output, const Account& account) {
    if (lseek(input, 0, SEEK_SET) != 0) return Errno("Cannot read the job's data");
    if (std::string problem = CreateScratchFolder(); !problem.empty()) return problem;
    struct ScratchGuard {
        ~ScratchGuard() { DropScratchFolder(); }
    } scratchGuard;
    int messages[2];
    if (pipe2(messages, O_CLOEXEC) != 0) return Errno("Cannot start Ghostscript");

    const std::string home = "HOME=" + account.home;
    const std::string tmpdir = std::string("TMPDIR=") + g_scratchFolder;
    const std::string temp = std::string("TEMP=") + g_scratchFolder;
    const char* const arguments[] = {"gs",
                                     "-q",
                                     "-dSAFER",
                                     "-dBATCH",
                                     "-dNOPAUSE",
                                     "-dNOPROMPT",
                                     "-sDEVICE=pdfwrite",
                                     "-sstdout=%stderr",
                                     "-sOutputFile=-",
                                     "-",
                                     nullptr};
    const char* const environment[] = {"PATH=/usr/bin:/bin", home.c_str(), "LANG=C",
                                       tmpdir.c_str(),       temp.c_str(), nullptr};

    const pid_t child = fork();
    if (child < 0) {
        close(messages[0]);
        close(messages[1]);
        return Errno("Cannot start Ghostscript");
    }
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
            dup2(messages[1], STDERR_FILENO) < 0) {
            _exit(127);
        }
        closefrom(3);
        const struct rlimit cpu = {kGhostscriptCpuSeconds, kGhostscriptCpuSeconds};
        const struct rlimit core = {0, 0};
        setrlimit(RLIMIT_CPU, &cpu);
        setrlimit(RLIMIT_CORE, &core);
        execve(TALLOWMERE_GHOSTSCRIPT, const_cast<char* const*>(arguments),
               const_cast<char* const*>(environment));
        _exit(127);
    }
    g_child = child;
    close(messages[1]);

    // Pass Ghostscript's lines on as debug output, until it closes its end or the time is up.
    const time_t deadline = time(nullptr) + kGhostscriptWallSeconds;
    std::string pending;
    size_t logged = 0;
    bool timedOut = false;
    for (;;) {
        const time_t now = time(nullptr);
        if (now >= deadline) {
            timedOut = true;
            break;
        }
        struct pollfd wait = {messages[0], POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>((deadline - now) * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(messages[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            if (logged < kMaxLoggedBytes) Log("DEBUG", "gs: " + pending.substr(0, end));
            logged += end + 1;
            pending.erase(0, end + 1);
        }
        if (pending.size() > 4096) pending.clear();
    }
    close(messages[0]);
    if (timedOut) kill(child, SIGKILL);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    {
        HoldTermination hold;
        g_child = 0;
    }
    if (timedOut) return "Ghostscript took longer than the time allowed for a job";
    if (WIFSIGNALED(status)) {
        return "Ghostscript stopped with signal " + std::to_string(WTERMSIG(status)) +
               (WTERMSIG(status) == SIGXCPU ? " (CPU time limit)" : "");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return WEXITSTATUS(status) == 127
                   ? std::string("Cannot run Ghostscript (") + TALLOWMERE_GHOSTSCRIPT + ")"
                   : "Ghostscript could not convert the PostScript job (exit code " +
                         std::to_string(WEXITSTATUS(status)) + ")";
    }
    return {};
}

bool StartsWithPdf(int fd) {
    char head[5] = {};
    return pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, "%PDF-", 5) == 0;
}

int RunJob(int argc, char** argv) {
    std::string jobId;
    for (const char* p = argv[1]; *p != '\0' && jobId.size() < 12; ++p) {
        if (*p >= '0' && *p <= '9') jobId += *p;
    }
    if (jobId.empty()) jobId = "0";
    const std::string jobUser = argv[2];
    const std::string title = argv[3];

    // 1. The job's data, opened while still root.
    std::string problem;
    const int input = OpenInput(argc, argv, &problem);
    if (input < 0) return Cancel(problem);

    // 2. Whose job it is. With printer-op-policy=authenticated cupsd names the authenticated user;
    //    the user name on the command line alone can be chosen freely by the submitter.
    const char* authenticated = getenv("AUTH_USERNAME");
    if (authenticated == nullptr || authenticated[0] == '\0') {
        return Cancel("Refusing job " + jobId +
                      ": cupsd named no authenticated user "
                      "(the queue needs printer-op-policy=authenticated)");
    }
    if (jobUser != authenticated) {
        return Cancel("Refusing job " + jobId + ": it claims to be from \"" + jobUser +
                      "\" but was sent by \"" + authenticated + "\"");
    }
    Account account;
    if (jobUser.empty() || !LookUpAccount(jobUser, &account) || account.name != jobUser) {
        return Cancel("Refusing job " + jobId + ": no account named \"" + jobUser + "\"");
    }
    if (const char* uid = getenv("AUTH_UID");
        uid != nullptr && uid[0] != '\0' && std::to_string(account.uid) != uid) {
        return Cancel("Refusing job " + jobId + ": the authenticated user id does not match \"" +
                      jobUser + "\"");
    }
    if (account.home.empty() || account.home[0] != '/') {
        return Cancel("Refusing job " + jobId + ": \"" + jobUser + "\" has no home folder");
    }

    // 3. Become that user for good, before any user path is touched.
    if (const std::string failure = BecomeUser(account); !failure.empty()) {
        return Cancel("Cannot act as \"" + jobUser + "\": " + failure);
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (chdir("/") != 0) return Cancel(Errno("Cannot change to the root folder"));
    umask(077);

    const Format format = DetectFormat(input);
    if (format == Format::Unknown) {
        return Cancel("Job " + jobId + " is neither PDF nor PostScript; nothing was saved");
    }

    // 4. Where it goes.
    const Target target = ChooseTarget(account, title, jobId);
    if (!target.replace) {
        if (mkdir(target.folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return Cancel(Errno("Cannot create the folder " + target.folder));
        }
    }
    const int folder = open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Cancel(Errno("Cannot open the folder " + target.folder));
    g_outputFolder = folder;

    struct stat existing {};
    if (target.replace &&
        fstatat(folder, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(existing.st_mode)) {
        return Cancel("Not saving job " + jobId + ": " + target.folder + "/" + target.name +
                      (S_ISLNK(existing.st_mode) ? " is a symbolic link" : " is not a plain file"));
    }

    // 5. Write it under a temporary name beside the final one.
    const int output = CreateTemporary(folder, jobId);
    if (output < 0) return Cancel(Errno("Cannot create a file in " + target.folder));
    problem =
        format == Format::Pdf ? CopyPdf(input, output) : ConvertPostScript(input, output, account);
    if (problem.empty() && !StartsWithPdf(output)) problem = "The converted job is not a PDF";
    if (problem.empty() && fsync(output) != 0) problem = Errno("Cannot write the PDF");
    if (close(output) != 0 && problem.empty()) problem = Errno("Cannot write the PDF");
    if (!problem.empty()) {
        unlinkat(folder, g_temporaryName, 0);
        return Cancel(problem + "; nothing was saved");
    }

    // 6. Rename into place: the final name appears only when the file is complete.
    std::string finalName = target.name;
    if (target.replace) {
        if (renameat(folder, g_temporaryName, folder, finalName.c_str()) != 0) {
            problem = Errno("Cannot save " + target.folder + "/" + finalName);
        }
    } else {
        const std::string stem = target.name;
        for (int n = 1;; ++n) {
            finalName = n == 1 ? stem + ".pdf" : stem + "-" + std::to_string(n) + ".pdf";
            if (renameat2(folder, g_temporaryName, folder, finalName.c_str(), RENAME_NOREPLACE) ==
                0) {
                break;
            }
            if (errno != EEXIST || n == 1000) {
                problem = Errno("Cannot save " + target.folder + "/" + finalName);
                break;
            }
        }
    }
    if (!problem.empty()) {
        unlinkat(folder, g_temporaryName, 0);
        return Cancel(problem + "; nothing was saved");
    }
    {
        HoldTermination hold;
        g_temporaryName[0] = '\0';
    }
    fsync(folder);
    Log("INFO", "Saved " + target.folder + "/" + finalName);
    return kBackendOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        std::printf("file tallowmere-pdf:/ \"%s\" \"%s\"\n", settings::kPrinterName,
                    settings::kPrinterName);
        return kBackendOk;
    }
    if (argc != 6 && argc != 7) {
        std::fputs("Usage: tallowmere-pdf job-id user title copies options [file]\n", stderr);
        return kBackendFailed;
    }
    struct sigaction terminate {};
    terminate.sa_handler = OnTerminate;
    sigemptyset(&terminate.sa_mask);
    sigaction(SIGTERM, &terminate, nullptr);
    signal(SIGPIPE, SIG_IGN);
    umask(077);
    return RunJob(argc, argv);
}
