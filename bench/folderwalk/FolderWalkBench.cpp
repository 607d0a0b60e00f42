// Walks a tree of 100,000 files in 5,000 folders and lists every "*.rtf" the way the folder load
// does, and compares that with `find DIR -iname '*.rtf'` on the same tree in the same run.
//
//   build/bin/bench_folderwalk [folder for the tree, default: a new folder under /tmp]
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "diag/UserDialogs.h"
#include "filelist/FolderWalk.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"

using namespace vellumate;

namespace {

// Prints any message to standard error and answers Ok, so the walk never waits on a box.
class SilentDialogs : public UserDialogs {
public:
    MessageAnswer ShowMessage(const QString& text, const QString&, MessageButtons,
                              MessageIcon) override {
        std::fprintf(stderr, "box: %s\n", qPrintable(text));
        return MessageAnswer::Ok;
    }
    QString AskText(const QString&, const QString&, const QString&) override { return {}; }
    QString OpenFiles(const QString&, const QString&) override { return {}; }
    QString PickFolder(const QString&, const QString&) override { return {}; }
};

constexpr int kTopFolders = 50;
constexpr int kFoldersPerTop = 99;  // 50 + 50 * 99 = 5,000 folders below the start
constexpr int kFilesPerFolder = 20;

// Returns the number of files made. There are 50 top folders with 99 subfolders each, giving 5,000
// folders of 20 files, 100,000 files in all.
int BuildTree(const QString& root) {
    int files = 0;
    auto fill = [&](const QString& folder) {
        QDir().mkpath(folder);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            // Half the files match, in both letter cases.
            const char* ext = f % 2 ? "txt" : (f % 4 ? "RTF" : "rtf");
            QFile file(QStringLiteral("%1/document %2.%3").arg(folder).arg(f).arg(ext));
            file.open(QIODevice::WriteOnly);
            ++files;
        }
    };
    for (int t = 0; t < kTopFolders; ++t) {
        const QString top = QStringLiteral("%1/top%2").arg(root).arg(t);
        fill(top);
        for (int s = 0; s < kFoldersPerTop; ++s) fill(QStringLiteral("%1/sub%2").arg(top).arg(s));
    }
    return files;
}

struct Result {
    double ms;
    qsizetype found;
    double walkMs = 0;
    double cpuMs = 0;  // processor time, user and system: steadier on a shared machine
};

// Counts processor time used by this thread alone, so the find child and any other threads are
// left out.
double ThreadCpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Sums user and system time of every waited-for child so far. The total only grows, so callers
// take the difference around one child.
double ChildrenCpuMs() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& v) { return v.tv_sec * 1e3 + v.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Times the walk and the listing. With checkLikeTheLoad, each listed name is also tested for its
// attributes through an open descriptor of its folder.
Result WalkAndList(const QString& root, bool checkLikeTheLoad) {
    SilentDialogs dialogs;
    const double cpuStart = ThreadCpuMs();
    QElapsedTimer clock;
    clock.start();
    // Queue entries end with the separator, which chopped(1) removes again below.
    FolderQueue queue(QStringList{root + kSeparator});
    GetSubDirectories2016(queue, true, dialogs);
    // walkMs covers only the walk; the total returned includes it.
    const double walkMs = clock.nsecsElapsed() / 1e6;
    QStringList found;
    for (const QString& entry : queue.Entries()) {
        const QString folder = entry.chopped(1);
        const FileNameArray names = ListFiles(folder, QStringLiteral("*.rtf"));
        // As the folder load does: each file examined by name inside its open folder.
        const int fd = checkLikeTheLoad
                           ? ::open(QFile::encodeName(entry).constData(), O_RDONLY | O_DIRECTORY)
                           : -1;
        // Names are indexed from 1 up to UpperBound.
        for (int i = 1; i <= names.UpperBound(); ++i) {
            if (names[i].startsWith(QLatin1Char('~'))) continue;
            const QString path = JoinPath(folder, names[i]);
            if (checkLikeTheLoad) {
                const int attributes = FileAttributesAt(fd, names[i]);
                // A name is dropped when its attributes cannot be read, when it lacks the archive
                // attribute, or when it has exactly hidden plus archive.
                if (attributes < 0 || !(attributes & Attribute::kArchive) ||
                    attributes == Attribute::kHidden + Attribute::kArchive) {
                    continue;
                }
            }
            found << path;
        }
        // The descriptor is closed once the folder's names are done; without the tests it stays
        // -1.
        if (fd >= 0) ::close(fd);
    }
    return {clock.nsecsElapsed() / 1e6, found.size(), walkMs, ThreadCpuMs() - cpuStart};
}

Result Find(const QString& root) {
    const double cpuStart = ChildrenCpuMs();
    QElapsedTimer clock;
    clock.start();
    QProcess find;
    find.start(QStringLiteral("find"), {root, QStringLiteral("-iname"), QStringLiteral("*.rtf")});
    find.waitForFinished(-1);
    const QByteArray out = find.readAllStandardOutput();
    // find prints one path per line, so the newline count is the number of files found.
    return {clock.nsecsElapsed() / 1e6, out.count('\n'), 0, ChildrenCpuMs() - cpuStart};
}

// Takes the middle of the sorted values, which for the 7 runs here is the fourth.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path() + "/tree";
    std::printf("building the tree in %s ...\n", qPrintable(root));
    const int files = BuildTree(root);
    std::printf("%d files in %d folders\n", files, kTopFolders * (1 + kFoldersPerTop));

    // Warm the caches once, then alternate the contenders.
    Find(root);
    WalkAndList(root, false);
    std::vector<double> ours, load, finds, walks, oursCpu, loadCpu, findsCpu;
    qsizetype oursFound = 0, loadFound = 0, findFound = 0;
    // Runs seven rounds, each running find, the plain walk and the walk with tests once. The found
    // counts kept are the ones from the last round.
    for (int run = 0; run < 7; ++run) {
        const Result f = Find(root);
        const Result o = WalkAndList(root, false);
        const Result l = WalkAndList(root, true);
        finds.push_back(f.ms);
        ours.push_back(o.ms);
        walks.push_back(o.walkMs);
        findsCpu.push_back(f.cpuMs);
        oursCpu.push_back(o.cpuMs);
        loadCpu.push_back(l.cpuMs);
        load.push_back(l.ms);
        findFound = f.found;
        oursFound = o.found;
        loadFound = l.found;
    }

    // What one pass of the event loop costs, to show why the walk spaces them out.
    QElapsedTimer clock;
    clock.start();
    constexpr int kPasses = 20000;
    for (int i = 0; i < kPasses; ++i) ProcessPendingEvents();
    // Gives the average microseconds per pass over 20,000 calls.
    const double passUs = clock.nsecsElapsed() / 1e3 / kPasses;

    std::printf("find -iname '*.rtf'              : %8.1f ms median, %lld found\n", Median(finds),
                static_cast<long long>(findFound));
    std::printf("walk + ListFiles *.rtf           : %8.1f ms median, %lld found, ratio %.2f\n",
                Median(ours), static_cast<long long>(oursFound), Median(ours) / Median(finds));
    std::printf("  of which the walk alone        : %8.1f ms median\n", Median(walks));
    std::printf("walk + ListFiles + per-file tests: %8.1f ms median, %lld found, ratio %.2f\n",
                Median(load), static_cast<long long>(loadFound), Median(load) / Median(finds));
    std::printf(
        "processor time (median)          : find %.1f ms, walk + ListFiles %.1f ms "
        "(ratio %.2f), with per-file tests %.1f ms (ratio %.2f)\n",
        Median(findsCpu), Median(oursCpu), Median(oursCpu) / Median(findsCpu), Median(loadCpu),
        Median(loadCpu) / Median(findsCpu));
    // Three walk points per folder across 5,000 folders gives 15,000 points, so a 2 µs pass would
    // add 30 ms.
    std::printf(
        "one event-loop pass              : %8.2f us (x %d walk points = %.1f ms if "
        "every point ran one)\n",
        passUs, 3 * kTopFolders * (1 + kFoldersPerTop),
        passUs * 3 * kTopFolders * (1 + kFoldersPerTop) / 1e3);
    // Succeeds only when both listings found as many files as find did; on a freshly built tree
    // that is 50,000.
    return oursFound == findFound && loadFound == findFound ? 0 : 1;
}
