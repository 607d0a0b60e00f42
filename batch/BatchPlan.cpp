/*
 * Gathers a batch's input files from named paths, a list file and folder walks, gives each an
 * output path and checks the whole plan before anything converts. CollectBatchInputs expands
 * folders through AddFolder and AddFilesOf, keeps for each file the shortest root it was found
 * under, and returns the files sorted by path. MakePlan numbers those sorted inputs from 1, names
 * their outputs through PlannedOutputPath, and returns at once with only collisions when two
 * documents could write one name. Without collisions it keeps the shard's documents and marks
 * those that cannot run as failed or skipped; a document that passes every check keeps its default
 * status.
 */
#include "batch/BatchPlan.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

#include "batch/DocumentKind.h"
#include "batch/ErrorCodes.h"
#include "batch/NameTemplate.h"
#include "diag/Failure.h"
#include "diag/UserDialogs.h"
#include "filelist/FolderWalk.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// The walk reports its problems as message boxes; here they become warnings on the terminal.
class WarningDialogs : public UserDialogs {
public:
    // Holds only a reference to warn, so these dialogs must not outlive the function given;
    // AddFolder keeps them on its own stack for the walk alone.
    explicit WarningDialogs(const std::function<void(const QString&)>& warn) : warn_(warn) {}
    MessageAnswer ShowMessage(const QString& text, const QString&, MessageButtons buttons,
                              MessageIcon) override {
        // CR and CRLF become spaces and simplified() folds runs of spaces, so each warning stays
        // on one terminal line.
        QString line = text;
        line.replace(QLatin1String("\r\n"), QLatin1String(" "))
            .replace(QLatin1Char('\r'), QLatin1Char(' '));
        if (warn_) warn_(line.simplified());
        // No one answers here: a Yes/No question always gets No, and any other message gets Ok.
        return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
    }
    // Every request for input gets empty text, as there is no one to type it.
    QString AskText(const QString&, const QString&, const QString&) override { return {}; }
    QString OpenFiles(const QString&, const QString&) override { return {}; }
    QString PickFolder(const QString&, const QString&) override { return {}; }

private:
    const std::function<void(const QString&)>& warn_;
};

void AddFolder(const QString& folder, const QStringList& extensions,
               const std::function<void(const QString&)>& warn, QSet<QString>& found);

// The files of one folder with one of the extensions. Names are taken byte for byte (a name that
// is not valid UTF-8 is a document too); a subfolder whose name is not valid UTF-8, which the
// walk does not enter, is walked from here.
void AddFilesOf(const QString& path, const QStringList& extensions,
                const std::function<void(const QString&)>& warn, QSet<QString>& found) {
    // A folder that cannot be opened adds nothing and gives no warning.
    DIR* dir = ::opendir(NativePath(path).constData());
    if (!dir) return;
    QStringList subfolders;
    constexpr int kHiddenArchive = Attribute::kHidden | Attribute::kArchive;
    while (const struct dirent* entry = ::readdir(dir)) {
        const char* raw = entry->d_name;
        // Only the entries "." and ".." are passed over here; a file whose name starts with a dot
        // is still looked at.
        if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
        const QString name = PathFromNative(raw);
        // The type from readdir is used when it is a folder or a regular file; a link or an
        // unknown type is looked up below.
        mode_t type = entry->d_type == DT_DIR ? S_IFDIR : entry->d_type == DT_REG ? S_IFREG : 0;
        bool link = entry->d_type == DT_LNK;
        // For an unknown type an lstat-style look tells whether it is a link; the following
        // fstatat then gives the target's type, so a link to a file counts as that file and a link
        // to a folder as a linked folder.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info;
            if (entry->d_type == DT_UNKNOWN &&
                ::fstatat(::dirfd(dir), raw, &info, AT_SYMLINK_NOFOLLOW) == 0) {
                link = S_ISLNK(info.st_mode);
            }
            if (::fstatat(::dirfd(dir), raw, &info, 0) == 0) type = info.st_mode & S_IFMT;
        }
        if (type == S_IFDIR) {
            // Only real folders: a link could lead back up and round for ever.
            if (!link && HasRawBytes(name) && !name.startsWith(QLatin1Char('.'))) {
                subfolders << name;
            }
            continue;
        }
        // Only regular files (after following links) remain, and names starting with "~" are left
        // out.
        if (type != S_IFREG || name.startsWith(QLatin1Char('~'))) continue;
        // The extension "rtf", for example, becomes the pattern "*.rtf" matched against the name.
        const bool wanted = std::any_of(
            extensions.begin(), extensions.end(),
            [&](const QString& ext) { return MatchesWildcard(name, QStringLiteral("*.") + ext); });
        if (!wanted) continue;
        const QString file = JoinPath(path, name);
        const int attributes = FileAttributes(file);
        // A file is left out when its attributes cannot be read, when it lacks the archive bit, or
        // when its attributes are exactly hidden plus archive.
        if (attributes < 0 || (attributes & Attribute::kArchive) == 0 ||
            attributes == kHiddenArchive) {
            continue;
        }
        // Stored as an absolute path in a set, so a file reached twice is kept once.
        found.insert(AbsolutePath(file));
    }
    ::closedir(dir);
    // Subfolders are walked after closedir, so the directory handle is not held open during the
    // descent.
    for (const QString& subfolder : subfolders) {
        AddFolder(JoinPath(path, subfolder), extensions, warn, found);
    }
}

// Every file with one of the extensions in the folder and below it, as the window's folder load
// finds them: subfolders breadth-first, names starting with "~" and hidden files left out.
void AddFolder(const QString& folder, const QStringList& extensions,
               const std::function<void(const QString&)>& warn, QSet<QString>& found) {
    WarningDialogs dialogs(warn);
    // The queue is given the folder with a trailing "/", and its entries come back with one; it is
    // chopped off below except for the root "/" itself.
    FolderQueue queue(
        QStringList{folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')});
    GetSubDirectories2016(queue, true, dialogs);
    // Each folder the walk queued is scanned for files, and AddFilesOf also descends into the
    // subfolders the walk skipped.
    for (const QString& entry : queue.Entries()) {
        AddFilesOf(entry.size() > 1 ? entry.chopped(1) : entry, extensions, warn, found);
    }
}

// "-" reads the list from standard input; a list that cannot be opened throws a Failure with
// kFileNotFound and the open error.
QStringList ReadListFile(const QString& listFile) {
    QFile file;
    bool opened;
    if (listFile == QLatin1String("-")) {
        opened = file.open(stdin, QIODevice::ReadOnly);
    } else {
        file.setFileName(listFile);
        opened = file.open(QIODevice::ReadOnly);
    }
    if (!opened) {
        throw Failure(
            FailureCode::kFileNotFound,
            QStringLiteral("cannot read the list %1: %2").arg(listFile, file.errorString()));
    }
    QStringList lines;
    while (!file.atEnd()) {
        // readLine keeps the line end, so the CR and LF of either line-end style are cut off
        // before use.
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        // Blank lines and comments; a file whose name starts with "#" is listed as ./#name.
        const QByteArray text = line.trimmed();
        // The trimmed copy only decides whether to skip; the untrimmed line is taken as the path,
        // so spaces around a name stay part of it.
        if (text.isEmpty() || text.startsWith('#')) continue;
        lines << PathFromNative(line);
    }
    return lines;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool Exists(const QString& path) {
    struct stat info;
    return ::lstat(NativePath(path).constData(), &info) == 0;
}

}  // namespace

std::vector<BatchInput> CollectBatchInputs(const InputSources& sources,
                                           const std::function<void(const QString&)>& warn) {
    QStringList given = sources.paths;
    if (!sources.listFile.isEmpty()) given += ReadListFile(sources.listFile);
    QHash<QString, QString> rootOf;
    QStringList files;
    // A file reached from several given paths keeps the shortest root: found under /in and under
    // /in/a, its root is /in.
    auto take = [&rootOf](const QString& path, const QString& root) {
        const auto it = rootOf.find(path);
        if (it == rootOf.end()) {
            rootOf.insert(path, root);
        } else if (root.size() < it->size()) {
            *it = root;
        }
    };
    for (const QString& path : given) {
        const QString absolute = AbsolutePath(path);
        struct stat info;
        // stat follows links, so a link to a folder is walked; anything else, even a path that
        // does not exist, is taken as a file and judged later by CheckInput.
        if (::stat(NativePath(absolute).constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
            QSet<QString> found;
            AddFolder(absolute, sources.extensions, warn, found);
            for (const QString& file : std::as_const(found)) take(file, absolute);
        } else {
            files << absolute;
        }
    }
    // Files given by name keep their places below the folder they all share.
    QString common = files.isEmpty() ? QString() : FolderOf(files.constFirst()).chopped(1);
    for (const QString& file : std::as_const(files)) {
        const QString folder = FolderOf(file).chopped(1);
        // E.g. /x/a/1.rtf and /x/b/2.rtf: "/x/a" is cut to "/x"; files with no shared folder end
        // at the empty text, which FolderBelow reads as the root.
        while (!common.isEmpty() && folder != common &&
               !folder.startsWith(common + QLatin1Char('/'))) {
            common = common.left(common.lastIndexOf(QLatin1Char('/')));
        }
    }
    // Named files go through take too, so a file both named and found in a folder keeps the
    // shorter of the two roots.
    for (const QString& file : std::as_const(files)) take(file, common);

    // The sorted order sets each document's position in MakePlan and so its number and shard.
    QStringList sorted = rootOf.keys();
    std::sort(sorted.begin(), sorted.end());
    std::vector<BatchInput> inputs;
    inputs.reserve(static_cast<size_t>(sorted.size()));
    for (const QString& path : std::as_const(sorted)) inputs.push_back({path, rootOf.value(path)});
    return inputs;
}

QStringList CollectInputs(const InputSources& sources,
                          const std::function<void(const QString&)>& warn) {
    QStringList paths;
    // The same inputs without the roots they were found under.
    for (const BatchInput& input : CollectBatchInputs(sources, warn)) paths << input.path;
    return paths;
}

// E.g. input /in/a/b/x.rtf with root /in gives "a/b"; a file directly in the root, or outside it,
// gives the empty text.
QString FolderBelow(const QString& input, const QString& root) {
    // The root "/" is the empty text here, as every path starts with its separator.
    const QString base = root == QLatin1String("/") ? QString() : root;
    if (!input.startsWith(base + QLatin1Char('/'))) return {};
    const QString below = input.mid(base.size() + 1);
    const qsizetype slash = below.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : below.left(slash);
}

QString PrepareFoldersBelow(const QString& givenOutputDir, const QString& output, bool make) {
    const QString outputDir = AbsolutePath(givenOutputDir);
    const QString base = outputDir.endsWith(QLatin1Char('/')) ? outputDir : outputDir + '/';
    // The trailing "/" on base means /out2/x.tiff is not taken as lying inside /out.
    if (!output.startsWith(base)) return QStringLiteral("its output would be outside -o");
    QStringList folders = output.mid(base.size()).split(QLatin1Char('/'));
    // The last part is the file name; only the folders between -o and it are checked.
    folders.removeLast();
    if (folders.isEmpty()) return {};
    // Each folder is opened relative to its parent's descriptor with O_NOFOLLOW, so a link at any
    // step stops the descent instead of being followed.
    int fd = ::open(NativePath(outputDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Not made yet (a check only): nothing below it can be a link.
        if (!make && errno == ENOENT) return {};
        return QStringLiteral("cannot open %1: %2").arg(outputDir, ErrnoText(errno));
    }
    QString reached = base.chopped(1);
    QString why;
    for (const QString& folder : std::as_const(folders)) {
        reached += QLatin1Char('/') + folder;
        const QByteArray name = NativePath(folder);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, name.constData(), kFlags);
        if (next < 0 && errno == ENOENT) {
            // A check only: a missing folder ends the walk, since nothing below it exists yet.
            if (!make) break;
            // EEXIST is accepted when the folder appears between the open and the mkdir; the
            // second openat still checks what is there.
            if (::mkdirat(fd, name.constData(), 0777) != 0 && errno != EEXIST) {
                why =
                    QStringLiteral("cannot make the folder %1: %2").arg(reached, ErrnoText(errno));
                break;
            }
            next = ::openat(fd, name.constData(), kFlags);
        }
        if (next < 0) {
            struct stat info;
            // errno is saved before fstatat can overwrite it.
            const int error = errno;
            if (::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                why = QStringLiteral(
                          "its output folder %1 is a link: outputs are not written through links, "
                          "which could lead out of -o")
                          .arg(reached);
            } else if (error == ENOTDIR || error == ELOOP) {
                why = QStringLiteral("its output folder %1 is not a folder").arg(reached);
            } else {
                why =
                    QStringLiteral("cannot open the folder %1: %2").arg(reached, ErrnoText(error));
            }
            break;
        }
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    return why;
}

// Returns the empty text for a readable, non-empty regular file of the kind its name claims;
// otherwise a reason, with its code in *code when code is given.
QString CheckInput(const QString& path, const char** code) {
    const char* ignored;
    const char*& whyCode = code ? *code : ignored;
    whyCode = "";
    const QByteArray native = NativePath(path);
    struct stat info;
    if (::stat(native.constData(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            whyCode = errors::kNotFound;
            return QStringLiteral("does not exist");
        }
        whyCode = errors::kUnreadable;
        return QStringLiteral("cannot be read: ") + ErrnoText(error);
    }
    if (!S_ISREG(info.st_mode)) {
        whyCode = errors::kNotAFile;
        return S_ISDIR(info.st_mode) ? QStringLiteral("is a folder")
                                     : QStringLiteral("is not a regular file");
    }
    // O_NONBLOCK keeps the open from waiting should the path no longer be a regular file after the
    // stat.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        whyCode = errors::kUnreadable;
        return QStringLiteral("cannot be read: ") + ErrnoText(error);
    }
    char byte;
    ssize_t got;
    do {
        // One byte at offset 0 tells an empty file from an unreadable one, retrying when a signal
        // interrupts the read.
        got = ::pread(fd, &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    // Only meaningful when got is negative; it is kept before close or CheckKind can change errno.
    const int readError = errno;
    QString why;
    if (got < 0) {
        whyCode = errors::kUnreadable;
        why = QStringLiteral("cannot be read: ") + ErrnoText(readError);
    } else if (got == 0) {
        whyCode = errors::kEmpty;
        why = QStringLiteral("is empty");
    } else {
        // Checked before an office sees it: an office reads what it cannot recognise as text.
        why = CheckKind(fd, info.st_size, KindOfName(path));
        if (!why.isEmpty()) whyCode = errors::kWrongKind;
    }
    ::close(fd);
    return why;
}

// Makes each folder of the path in turn, like mkdir -p: /a/b makes /a, then /a/b, accepting those
// that already exist.
bool MakeFolders(const QString& path) {
    const QByteArray native = NativePath(AbsolutePath(path));
    for (qsizetype at = native.indexOf('/', 1);; at = native.indexOf('/', at + 1)) {
        const QByteArray folder = at < 0 ? native : native.left(at);
        if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST) return false;
        if (at < 0) break;
    }
    struct stat info;
    // EEXIST is also returned when a file holds the name, so the final stat confirms that the path
    // ends in a folder.
    return ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<Collision> PageNameCollisions(
    const std::vector<std::pair<QString, QString>>& patternsAndInputs) {
    // Two patterns can give one name only when what comes before {page} in one starts the
    // other's: sorted by that head, the heads that start with one follow it.
    struct Pattern {
        QString head;
        QString pattern;
        QString input;
    };
    std::vector<Pattern> patterns;
    for (const auto& [pattern, input] : patternsAndInputs) {
        // The head is everything before "{page"; a pattern with no placeholder is all head.
        const qsizetype at = pattern.indexOf(QLatin1String("{page"));
        patterns.push_back({at < 0 ? pattern : pattern.left(at), pattern, input});
    }
    std::sort(patterns.begin(), patterns.end(), [](const Pattern& x, const Pattern& y) {
        return x.head != y.head ? x.head < y.head : x.pattern < y.pattern;
    });
    std::vector<Collision> collisions;
    for (size_t i = 0; i < patterns.size(); ++i) {
        for (size_t j = i + 1; j < patterns.size(); ++j) {
            // Sorted by head, every head that extends patterns[i].head comes right after it, so
            // the first one that does not ends the search; e.g. "x-" is compared with "x-1-" but
            // not with "y-".
            if (!patterns[j].head.startsWith(patterns[i].head)) break;
            if (PageNamesMeet(patterns[i].pattern, patterns[j].pattern)) {
                QStringList inputs{patterns[i].input, patterns[j].input};
                // The two inputs are sorted so each collision reads the same whatever order the
                // patterns had.
                inputs.sort();
                collisions.push_back({patterns[i].pattern + QStringLiteral(" and ") +
                                          patterns[j].pattern +
                                          QStringLiteral(" (their page files could share names)"),
                                      inputs});
            }
        }
    }
    return collisions;
}

QStringList ExistingPageFiles(const QString& pattern) {
    const QString folder = FolderOf(pattern);
    const QString name = FileNameOf(pattern);
    QStringList found;
    // A pattern with no folder part is looked for in "/"; a folder that cannot be opened gives no
    // page files.
    DIR* dir = ::opendir(NativePath(folder.isEmpty() ? QStringLiteral("/") : folder).constData());
    if (!dir) return found;
    while (const struct dirent* entry = ::readdir(dir)) {
        const QString entryName = PathFromNative(entry->d_name);
        if (IsPageFileOf(name, entryName)) found << JoinPath(folder, entryName);
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

// Returns what is already on disk for an output: the first of its page files when split, or the
// output itself (a dangling link included); the empty text when nothing is there.
QString OutputOnDisk(const QString& output, bool splitPages) {
    if (splitPages) {
        const QStringList pages = ExistingPageFiles(output);
        return pages.isEmpty() ? QString() : pages.constFirst();
    }
    return Exists(output) ? output : QString();
}

QString OutputPath(const QString& input, int n, const QString& outputDir,
                   const QString& nameTemplate) {
    // Without -o the output goes beside its input; an input directly in "/" has the empty folder,
    // which becomes "/".
    const QString folder =
        outputDir.isEmpty() ? FolderOf(input).chopped(1) : AbsolutePath(outputDir);
    return JoinPath(folder.isEmpty() ? QStringLiteral("/") : folder,
                    ExpandNameTemplate(nameTemplate, FileNameOf(input), n));
}

QString TreeOutputPath(const BatchInput& input, int n, const QString& outputDir,
                       const QString& nameTemplate) {
    // {dir} is put in front unless the template already places it, so root /in, input /in/a/x.rtf
    // and -o /out give an output under /out/a.
    const QString placed = nameTemplate.contains(QLatin1String("{dir}"))
                               ? nameTemplate
                               : QStringLiteral("{dir}/") + nameTemplate;
    const QString below =
        ExpandNameTemplate(placed, FileNameOf(input.path), n, FolderBelow(input.path, input.root));
    // SkipEmptyParts drops empty components, as when {dir} is empty and the leading "/" has
    // nothing before it.
    QStringList parts = below.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : std::as_const(parts)) {
        // Any "." or ".." part could lead out of -o, so the output is given up; MakePlan fails an
        // empty output as leaving -o.
        if (part == QLatin1String(".") || part == QLatin1String("..")) return {};
    }
    if (parts.isEmpty() || below.endsWith(QLatin1Char('/'))) return {};
    return JoinPath(AbsolutePath(outputDir), parts.join(QLatin1Char('/')));
}

QString PlannedOutputPath(const BatchInput& input, int n, const BatchOptions& options) {
    // A kept tree needs -o; without it the output stays beside its input.
    if (options.keepTree && !options.outputDir.isEmpty()) {
        return TreeOutputPath(input, n, options.outputDir, options.nameTemplate);
    }
    return OutputPath(input.path, n, options.outputDir, options.nameTemplate);
}

BatchPlan MakePlan(const QStringList& sortedInputs, const BatchOptions& options) {
    std::vector<BatchInput> inputs;
    // Each path's root is its own folder, so FolderBelow gives the empty text for each of them.
    for (const QString& path : sortedInputs) inputs.push_back({path, FolderOf(path).chopped(1)});
    return MakePlan(inputs, options);
}

BatchPlan MakePlan(const std::vector<BatchInput>& sortedInputs, const BatchOptions& options) {
    BatchPlan plan;
    plan.total = static_cast<int>(sortedInputs.size());
    const QString outputDir =
        options.outputDir.isEmpty() ? QString() : AbsolutePath(options.outputDir);
    const bool tree = options.keepTree && !outputDir.isEmpty();

    std::vector<Document> all;
    QHash<QString, QStringList> byOutput;
    for (size_t i = 0; i < sortedInputs.size(); ++i) {
        Document document;
        // Positions count from 1 over the whole sorted batch, before sharding, so a document keeps
        // its number in every shard.
        document.position = static_cast<int>(i) + 1;
        document.input = sortedInputs[i].path;
        document.output = PlannedOutputPath(sortedInputs[i], document.position, options);
        document.split = options.splitPages;
        // Outputs that could not be named are not counted in collisions; they fail below.
        if (!document.output.isEmpty()) byOutput[document.output] << document.input;
        all.push_back(document);
    }
    for (auto it = byOutput.cbegin(); it != byOutput.cend(); ++it) {
        if (it.value().size() > 1) plan.collisions.push_back({it.key(), it.value()});
    }
    if (options.splitPages) {
        std::vector<std::pair<QString, QString>> patterns;
        for (auto it = byOutput.cbegin(); it != byOutput.cend(); ++it) {
            // Only outputs named once are compared for page names, as shared names are already
            // reported above.
            if (it.value().size() == 1) patterns.push_back({it.key(), it.value().constFirst()});
        }
        for (Collision& collision : PageNameCollisions(patterns)) {
            plan.collisions.push_back(std::move(collision));
        }
    }
    std::sort(plan.collisions.begin(), plan.collisions.end(),
              [](const Collision& a, const Collision& b) { return a.output < b.output; });
    // With any collision the plan holds no documents, so nothing runs.
    if (!plan.collisions.empty()) return plan;

    QHash<QString, QString> folderProblems;
    for (Document& document : all) {
        // With a shard of count 3 and index 0, positions 1, 4 and 7 are kept.
        if (options.shard &&
            (document.position - 1) % options.shard->count != options.shard->index) {
            continue;
        }
        // What a kept tree's folders would do to the output: looked at once per folder.
        QString treeProblem;
        if (tree && !document.output.isEmpty()) {
            const QString folder = FolderOf(document.output);
            const auto known = folderProblems.constFind(folder);
            treeProblem = known != folderProblems.cend()
                              ? *known
                              : *folderProblems.insert(
                                    folder, PrepareFoldersBelow(outputDir, document.output, false));
        }
        // Looked up once and used by the Skip, Fail and folder cases below.
        const bool exists = !document.output.isEmpty() &&
                            !OutputOnDisk(document.output, options.splitPages).isEmpty();
        const char* inputCode = "";
        // The first check that applies decides; Skip comes before CheckInput, so a skipped
        // document's input is never read.
        if (document.output.isEmpty()) {
            document.status = Status::Failed;
            document.code = errors::kOutputOutside;
            document.reason = QStringLiteral("its output name would leave -o");
        } else if (options.splitPages && HasPagePlaceholder(FileNameOf(document.input))) {
            // Its page files would be named by the {page} in its own name.
            document.status = Status::Failed;
            document.code = errors::kPageInName;
            document.reason = QStringLiteral(
                "its name holds {page}, which names the page files of --split-pages: rename it");
        } else if (!treeProblem.isEmpty()) {
            document.status = Status::Failed;
            document.code = errors::kOutputFolder;
            document.reason = treeProblem;
        } else if (document.output == document.input) {
            document.status = Status::Failed;
            document.code = errors::kOutputIsInput;
            document.reason = QStringLiteral("its output would replace the document itself");
        } else if (exists && options.existing == ExistingOutput::Skip) {
            document.status = Status::Skipped;
            document.code = errors::kOutputExists;
            document.reason = QStringLiteral("output exists");
            if (document.split) document.outputs = ExistingPageFiles(document.output);
        } else if (const QString why = CheckInput(document.input, &inputCode); !why.isEmpty()) {
            document.status = Status::Failed;
            document.code = inputCode;
            document.reason = why;
        } else if (exists && options.existing == ExistingOutput::Fail) {
            document.status = Status::Failed;
            document.code = errors::kOutputExists;
            document.reason =
                options.splitPages
                    ? QStringLiteral(
                          "its page files exist (--overwrite replaces them, --skip-existing "
                          "leaves them)")
                    : QStringLiteral(
                          "output exists (--overwrite replaces it, --skip-existing leaves it)");
        } else if (exists && !options.splitPages && QFileInfo(document.output).isDir()) {
            document.status = Status::Failed;
            document.code = errors::kOutputIsFolder;
            document.reason = QStringLiteral("output is a folder");
        }
        // Every document of the shard is kept, whether failed, skipped or still to run.
        plan.documents.push_back(document);
    }
    return plan;
}

}  // namespace vellumate::batch
