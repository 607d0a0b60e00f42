// A confined office of ours: its own settings, its network and what it may read.
#include "platform/OfficeConfinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <thread>

#include "diag/Failure.h"

namespace vellumate {

namespace {

// The private profile's settings for documents from outside: no linked content (the office's
// "untrusted referer" block: a document outside the trusted locations, which none are, loads no
// linked images, stylesheets or other linked content), macros never run.
QList<QPair<QByteArray, QByteArray>> ConfinedSettings(bool followLinks) {
    return {{"BlockUntrustedRefererLinks", followLinks ? "false" : "true"},
            {"MacroSecurityLevel", "3"},
            {"DisableMacrosExecution", "true"}};
}

// The arguments that put a program into a network namespace of its own (only a loopback, which
// is down), through util-linux's unshare, which executes the program in place (same process, same
// group). Empty when this machine does not allow it (tried once).
const QStringList& NetworkNamespaceArguments() {
    static const QStringList arguments = [] {
        const QString unshare = platform::FindProgram(QStringLiteral("unshare"));
        if (unshare.isEmpty()) return QStringList();
        // Root may make a network namespace directly; anyone else needs a user namespace in which
        // they stay who they are (the office names its pipes after its user number).
        QList<QStringList> tries;
        if (::geteuid() == 0) tries << QStringList{unshare, QStringLiteral("--net")};
        tries << QStringList{unshare, QStringLiteral("--user"),
                             QStringLiteral("--map-current-user"), QStringLiteral("--net")};
        for (const QStringList& prefix : tries) {
            try {
                platform::StartOptions options;
                options.windowStyle = platform::WindowStyle::kHidden;
                platform::Process probe =
                    platform::Process::Start(prefix + QStringList{QStringLiteral("true")}, options);
                const std::optional<int> code = probe.Wait(10000);
                if (code && *code == 0) return prefix;
                if (!code) probe.Kill();
            } catch (const Failure&) {
            }
        }
        return QStringList();
    }();
    return arguments;
}

int LandlockAbi() {
    static const int abi = [] {
        const long version =
            ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return version < 0 ? 0 : static_cast<int>(version);
    }();
    return abi;
}

// What a confined office may read: the system's folders, the fonts and font settings of the
// user, its own program's folder and profile, and the caller's folders.
QStringList ReadableFolders(const QString& program, const QString& profileFolder,
                            const QStringList& extra) {
    QStringList folders = {
        QStringLiteral("/usr"), QStringLiteral("/etc"), QStringLiteral("/lib"),
        QStringLiteral("/lib32"), QStringLiteral("/lib64"), QStringLiteral("/libx32"),
        QStringLiteral("/bin"), QStringLiteral("/sbin"), QStringLiteral("/opt"),
        QStringLiteral("/proc"), QStringLiteral("/sys"), QStringLiteral("/dev"),
        QStringLiteral("/var/cache/fontconfig"),
        // Debian's office keeps its shared extensions' cache there.
        QStringLiteral("/var/spool/libreoffice"), QStringLiteral("/var/lib/libreoffice")};
    const QString home = QDir::homePath();
    auto xdg = [&](const char* variable, const QString& fallback) {
        const QString value = qEnvironmentVariable(variable);
        return value.isEmpty() ? home + fallback : value;
    };
    folders << home + QStringLiteral("/.fonts") << home + QStringLiteral("/.fontconfig")
            << xdg("XDG_DATA_HOME", QStringLiteral("/.local/share")) + QStringLiteral("/fonts")
            << xdg("XDG_CONFIG_HOME", QStringLiteral("/.config")) + QStringLiteral("/fontconfig")
            << xdg("XDG_CACHE_HOME", QStringLiteral("/.cache")) + QStringLiteral("/fontconfig");
    // An office program of one's own (a wrapper, an unpacked build) reads its own folder; never
    // the home folder or one holding it, though, whatever folder the program lies in.
    const QFileInfo programFile(program);
    for (const QString& path : {programFile.absoluteFilePath(), programFile.canonicalFilePath()}) {
        if (path.isEmpty()) continue;
        const QString folder = QFileInfo(path).absolutePath();
        if (folder == home || (home + QLatin1Char('/')).startsWith(folder + QLatin1Char('/')) ||
            folder == QLatin1String("/")) {
            continue;
        }
        folders << folder;
    }
    folders << profileFolder << extra;
    return folders;
}

// Confines the calling thread, and what it starts from now on, to reading below the folders
// (Landlock). False when the kernel cannot; the thread is then as it was.
bool RestrictReading(const QStringList& folders) {
    if (LandlockAbi() < 1) return false;
    const __u64 read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = read;
    const int rules =
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (rules < 0) return false;
    for (const QString& folder : folders) {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_PATH | O_CLOEXEC);
        if (fd < 0) continue;  // absent here
        struct stat info {};
        landlock_path_beneath_attr beneath{};
        beneath.parent_fd = fd;
        beneath.allowed_access = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)
                                     ? read
                                     : static_cast<__u64>(LANDLOCK_ACCESS_FS_READ_FILE);
        ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0);
        ::close(fd);
    }
    const bool restricted = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                            ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    ::close(rules);
    return restricted;
}

}  // namespace

// A kept profile keeps what the office stored there itself (a restart stays quick); only these
// settings are put back as they must be.
void WriteConfinedSettings(const QString& profileFolder, bool followLinks) {
    const QString folder = profileFolder + QStringLiteral("/user");
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/registrymodifications.xcu");
    const QByteArray scripting = "/org.openoffice.Office.Common/Security/Scripting";
    QByteArray ours;
    QList<QByteArray> names;
    for (const auto& [name, value] : ConfinedSettings(followLinks)) {
        names << name;
        ours += "<item oor:path=\"" + scripting + "\"><prop oor:name=\"" + name +
                "\" oor:op=\"fuse\"><value>" + value + "</value></prop></item>\n";
    }
    QByteArray text;
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        // The office writes one item a line; the lines of these settings are replaced.
        for (const QByteArray& line : existing.readAll().split('\n')) {
            bool replaced = false;
            for (const QByteArray& name : names) {
                replaced = replaced || (line.contains("oor:path=\"" + scripting + "\"") &&
                                        line.contains("oor:name=\"" + name + "\""));
            }
            if (replaced || line.trimmed() == "</oor:items>" || line.isEmpty()) continue;
            text += line + '\n';
        }
    }
    if (!text.contains("<oor:items")) {
        text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
    }
    text += ours + "</oor:items>\n";
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit()) {
        throw Failure(FailureCode::kPathNotFound,
                      QStringLiteral("cannot write the office's settings in ") + folder + ": " +
                          file.errorString());
    }
}

// From a thread of its own, which restricts itself before it starts the office: the restriction
// passes to the office and ends with the thread for this program.
platform::Process StartConfinedOffice(const QStringList& command,
                                      const platform::StartOptions& options,
                                      const QString& profileFolder, const QStringList& readable) {
    platform::Process started;
    std::exception_ptr failure;
    std::thread([&] {
        try {
            RestrictReading(ReadableFolders(command.first(), profileFolder, readable));
            started = platform::Process::Start(NetworkNamespaceArguments() + command, options);
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return started;
}

OfficeIsolation AvailableOfficeIsolation() {
    OfficeIsolation isolation;
    isolation.network = !NetworkNamespaceArguments().isEmpty();
    isolation.files = LandlockAbi() >= 1;
    return isolation;
}

}  // namespace vellumate
