/*
 * Opens run reports (.jsonl files), named one by one or found in folders, and reads them line by
 * line. OpenReports stats each path: a folder goes to AddFolder, which opens its non-hidden .jsonl
 * entries without following links and orders them oldest first; a file is opened following links.
 * A path that is not a regular file is added to the skipped list with its reason, while a missing
 * or unreadable path, or a folder that cannot be listed, stops the walk with *error. OpenReport
 * owns its descriptor, which moves with it and is closed by whichever object holds it last.
 * ReportNode reads the node name from the .node file beside a report, and ReadReportLines passes
 * each line, or only its number when it is too long, to callbacks.
 */
#include "batch/cluster/ReportFiles.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <utility>

#include "platform/FileUtil.h"

namespace vellumate::cluster {

namespace {

// The reason text for an entry that was opened but is not a regular file.
QString KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return QStringLiteral("is a folder");
    if (S_ISFIFO(mode)) return QStringLiteral("is a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("is a device");
    if (S_ISSOCK(mode)) return QStringLiteral("is a socket");
    if (S_ISLNK(mode)) return QStringLiteral("is a symbolic link");
    return QStringLiteral("is not a regular file");
}

// For example, tv_sec 2 and tv_nsec 5 give 2000000005.
qint64 ModifiedNs(const struct stat& info) {
    return qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Opens `name` (relative to folderFd, or as it stands with AT_FDCWD) for reading without
// blocking on a FIFO; regular files only. Returns the descriptor, or -1 with *why.
int OpenRegular(int folderFd, const QByteArray& name, bool followLink, struct stat* info,
                QString* why) {
    // O_NONBLOCK keeps open from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!followLink) flags |= O_NOFOLLOW;
    const int fd = ::openat(folderFd, name.constData(), flags);
    if (fd < 0) {
        const int error = errno;
        // With O_NOFOLLOW, a link as the last component fails with ELOOP, so that error means the
        // name is a link.
        if (error == ELOOP && !followLink) {
            *why = QStringLiteral("is a symbolic link");
        } else {
            *why = QStringLiteral("cannot be read: ") + ErrnoText(error);
        }
        return -1;
    }
    // fstat on the open descriptor checks the very file that was opened, not a path that may since
    // point elsewhere.
    if (::fstat(fd, info) != 0) {
        *why = QStringLiteral("cannot be read: ") + ErrnoText(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(info->st_mode)) {
        *why = KindOf(info->st_mode);
        ::close(fd);
        return -1;
    }
    return fd;
}

void AddFolder(const QString& folder, ReportSet& set, QString* error) {
    const int folderFd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the DIR owns folderFd and closedir closes it; on failure it is closed here
    // instead.
    DIR* listing = folderFd < 0 ? nullptr : ::fdopendir(folderFd);
    if (!listing) {
        *error =
            QStringLiteral("cannot read the report folder %1: %2").arg(folder, ErrnoText(errno));
        if (folderFd >= 0) ::close(folderFd);
        return;
    }
    std::vector<OpenReport> found;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        // Hidden names are a task's own business (a part still being written, say).
        if (name.startsWith('.') || !name.endsWith(".jsonl")) continue;
        const QString path = folder + QLatin1Char('/') + QFile::decodeName(name);
        struct stat info;
        QString why;
        // Opening relative to the listed folder means the file checked is the entry just listed.
        const int fd = OpenRegular(::dirfd(listing), name, false, &info, &why);
        if (fd < 0) {
            set.skipped << SkippedReport{path, why};
            continue;
        }
        found.emplace_back(path, fd, ModifiedNs(info));
    }
    ::closedir(listing);
    // Oldest first, with ties broken by path, so that reports written at the same time still come
    // in a fixed order.
    std::stable_sort(found.begin(), found.end(), [](const OpenReport& a, const OpenReport& b) {
        if (a.modified() != b.modified()) return a.modified() < b.modified();
        return a.path() < b.path();
    });
    for (OpenReport& report : found) set.reports.push_back(std::move(report));
}

}  // namespace

OpenReport::OpenReport(QString path, int fd, qint64 modified)
    : path_(std::move(path)), fd_(fd), modified_(modified) {}

// The source is left with -1, so only one object ever closes the descriptor.
OpenReport::OpenReport(OpenReport&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      modified_(other.modified_) {}

OpenReport& OpenReport::operator=(OpenReport&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        modified_ = other.modified_;
    }
    return *this;
}

OpenReport::~OpenReport() {
    if (fd_ >= 0) ::close(fd_);
}

ReportSet OpenReports(const QStringList& paths, QString* error) {
    ReportSet set;
    for (const QString& path : paths) {
        const QByteArray native = QFile::encodeName(path);
        struct stat info;
        // stat follows links, so a link to a folder is treated as a folder.
        if (::stat(native.constData(), &info) != 0) {
            const int why = errno;
            if (why == ENOENT) {
                *error = QStringLiteral("no report or report folder %1").arg(path);
            } else {
                *error = QStringLiteral("cannot read the report %1: %2").arg(path, ErrnoText(why));
            }
            // The reports opened so far are returned along with the error.
            return set;
        }
        if (S_ISDIR(info.st_mode)) {
            AddFolder(path, set, error);
            // AddFolder sets *error only when the folder cannot be listed, so *error must be empty
            // on entry.
            if (!error->isEmpty()) return set;
            continue;
        }
        QString why;
        const int fd = OpenRegular(AT_FDCWD, native, true, &info, &why);
        if (fd < 0) {
            set.skipped << SkippedReport{path, why};
            continue;
        }
        set.reports.emplace_back(path, fd, ModifiedNs(info));
    }
    return set;
}

QString ReportNode(const OpenReport& report, QString* problem) {
    problem->clear();
    if (!report.path().endsWith(QLatin1String(".jsonl"))) return {};
    // chopped(6) removes ".jsonl": run/a.jsonl gives run/a.node.
    const QString path = report.path().chopped(6) + QStringLiteral(".node");
    const QByteArray native = QFile::encodeName(path);
    struct stat info;
    // Only ENOENT means there is no node file; other failures fall through to OpenRegular, which
    // reports them.
    if (::fstatat(AT_FDCWD, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        return {};  // a report of the converter run by hand, or of an older job script
    }
    // As planted as a report may be: never followed, never waited on.
    QString why;
    const int fd = OpenRegular(AT_FDCWD, native, false, &info, &why);
    if (fd < 0) {
        *problem = QStringLiteral("%1 %2: its report's node is not known").arg(path, why);
        return {};
    }
    // A node's name is short; more than this is not one.
    char buffer[256];
    ssize_t got;
    // A single read of at most 256 bytes; a name that fills the buffer is rejected below.
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    if (got < 0) {
        *problem = QStringLiteral("%1 cannot be read: %2").arg(path, ErrnoText(readError));
        return {};
    }
    QByteArray text(buffer, got);
    if (text.endsWith('\n')) text.chop(1);
    // Host and node names: letters, digits, '.', '-' and '_'.
    const bool name = !text.isEmpty() && text.size() < qsizetype(sizeof buffer) - 1 &&
                      std::all_of(text.begin(), text.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                      });
    if (!name) {
        *problem = QStringLiteral("%1 does not hold a node's name").arg(path);
        return {};
    }
    return QString::fromLatin1(text);
}

// Reads from the descriptor's current offset, numbering lines from 1; a line longer than maxLine
// goes to tooLong by number only, and its bytes are dropped.
bool ReadReportLines(const OpenReport& report, qsizetype maxLine,
                     const std::function<void(qsizetype, const QByteArray&)>& line,
                     const std::function<void(qsizetype)>& tooLong, QString* error) {
    QByteArray current;
    bool overlong = false;
    qsizetype number = 1;
    char buffer[65536];
    const auto endLine = [&] {
        if (overlong) {
            tooLong(number);
        } else {
            line(number, current);
        }
        current.clear();
        overlong = false;
        ++number;
    };
    for (;;) {
        const ssize_t got = ::read(report.fd(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = QStringLiteral("cannot read the report %1: %2")
                         .arg(report.path(), ErrnoText(errno));
            return false;
        }
        if (got == 0) break;
        const char* start = buffer;
        const char* end = buffer + got;
        while (start < end) {
            const char* newline = static_cast<const char*>(memchr(start, '\n', end - start));
            const char* stop = newline ? newline : end;
            if (!overlong) {
                // The length counts across reads: with maxLine 10, 6 bytes from one read followed
                // by 6 more from the next mark the line as overlong.
                if (current.size() + (stop - start) > maxLine) {
                    overlong = true;
                    current.clear();
                } else {
                    current.append(start, stop - start);
                }
            }
            // Without a newline the line carries on into the next read.
            if (!newline) break;
            endLine();
            start = newline + 1;
        }
    }
    // A last line with no trailing newline is still passed on; a file ending in a newline gives no
    // extra empty line.
    if (overlong || !current.isEmpty()) endLine();
    return true;
}

}  // namespace vellumate::cluster
