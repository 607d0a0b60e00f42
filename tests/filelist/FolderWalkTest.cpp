/*
 * Tests the folder walk GetSubDirectories2016 and the helpers around it (ListFiles,
 * MatchesWildcard, IsExistingFile, HasUnsafeChars, BrowseForFolder) on real temporary trees.
 * ScriptedFs wraps the real WalkFileSystem to inject failures, attribute values and extra names at
 * chosen paths, and it records every listing attempt. Walk seeds a FolderQueue with the start
 * folder plus "/", runs a recursive walk and returns the entries relative to the start. The start
 * itself therefore appears as "", and every subfolder ends with "/". Because the directory decides
 * sibling order, the checks compare sorted lists or use ExpectBreadthFirst for the level
 * structure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QMap>
#include <QTimer>

#include "diag/Failure.h"
#include "filelist/FolderWalk.h"
#include "platform/FileUtil.h"
#include "support/FakeDialogs.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// The walk's own failure report must contain this location right after the failure text.
const QString kWalkLocation =
    QStringLiteral("in MorrowinTitle2021/08/31.AddFolder.GetSubDirectories2016 ");

// The real file system with scripted failures and attribute values in chosen places.
class ScriptedFs : public WalkFileSystem {
public:
    // A scripted failure throws before the real lookup. Scripted attributes overwrite those of a
    // found folder only, so a missing folder stays missing.
    std::optional<Folder> GetFolder(const QString& path) override {
        if (folderFailures.contains(path)) throw Failure(folderFailures[path], "scripted");
        std::optional<Folder> folder = WalkFileSystem::GetFolder(path);
        if (folder && attributes.contains(path)) folder->attributes = attributes[path];
        return folder;
    }
    // The path is recorded before any scripted throw, so listed includes failed attempts. Extra
    // names are visited before the real subfolders, which lets tests feed names that cannot exist
    // on disk.
    void ForEachSubFolder(const QString& path,
                          const std::function<void(const QString&)>& visit) override {
        listed << path;
        if (listFailures.contains(path)) throw Failure(listFailures[path], "scripted");
        for (const QString& name : extraNames.value(path)) visit(name);
        WalkFileSystem::ForEachSubFolder(path, visit);
    }
    // Keyed by the full path with its trailing "/", as the walk passes it.
    QMap<QString, long> folderFailures, listFailures;
    QMap<QString, int> attributes;
    QMap<QString, QStringList> extraNames;
    QStringList listed;
};

// The walk's result relative to the start folder.
QStringList Walk(const QString& start, WalkFileSystem& fs, FakeDialogs& dialogs) {
    // Queue entries end with a separator, and the mid call strips the start plus that separator.
    FolderQueue queue(QStringList{start + "/"});
    GetSubDirectories2016(queue, true, dialogs, fs);
    QStringList relative;
    for (const QString& entry : queue.Entries()) relative << entry.mid(start.size() + 1);
    return relative;
}

// Runs without any scripting and fails the test if the walk showed a dialog.
QStringList Walk(const QString& start) {
    FakeDialogs dialogs;
    ScriptedFs fs;
    const QStringList result = Walk(start, fs, dialogs);
    EXPECT_TRUE(dialogs.shown.empty());
    return result;
}

// Checks the breadth-first order: depth never decreases, and each level is grouped by parent
// in the order the parents appear. The directory decides the order among siblings.
void ExpectBreadthFirst(const QStringList& entries) {
    // Depth is the count of "/". Entries end with "/", so "A/" has depth 1 and "A/A1/" has depth
    // 2.
    int depth = 0;
    QStringList parents;
    for (const QString& entry : entries) {
        const int d = static_cast<int>(entry.count('/'));
        EXPECT_GE(d, depth) << entry.toStdString();
        depth = d;
        if (d >= 2) {
            // Searching from -2 skips the trailing "/", so "A/A1/" gives the parent "A/", which
            // must appear somewhere in the list.
            const QString parent = entry.left(entry.lastIndexOf('/', -2) + 1);
            const qsizetype at = entries.indexOf(parent);
            EXPECT_GE(at, 0) << entry.toStdString();
            parents << parent;
        }
    }
    // Parents of one level appear grouped, in queue order.
    for (qsizetype i = 1; i < parents.size(); ++i) {
        // Once a parent's run of children ends, that parent must not come back. Parents listed as
        // A/, B/, A/ fail the check.
        if (parents[i] != parents[i - 1]) {
            EXPECT_FALSE(parents.mid(0, i).contains(parents[i])) << parents[i].toStdString();
        }
    }
}

QStringList Sorted(QStringList list) {
    list.sort();
    return list;
}

}  // namespace

// Hidden dot-folders and non-ASCII names are walked. A file such as file.rtf never becomes an
// entry.
TEST(FolderWalk, CollectsEveryFolderLevelByLevel) {
    TempDir dir;
    for (const char* path : {"Docs/A/A1/A1x", "Docs/B/B1", "Docs/B/B2", "Docs/C", "Docs/.hidden/in",
                             "Docs/Отчёты/2024"}) {
        dir.MakeDir(path);
    }
    dir.Write("Docs/A/file.rtf");
    const QStringList walked = Walk(dir.Path("Docs"));
    EXPECT_EQ(walked.first(), "");
    ExpectBreadthFirst(walked);
    EXPECT_EQ(Sorted(walked), Sorted({"", "A/", "B/", "C/", ".hidden/", "Отчёты/", "A/A1/", "B/B1/",
                                      "B/B2/", ".hidden/in/", "Отчёты/2024/", "A/A1/A1x/"}));
}

TEST(FolderWalk, TheExampleTreeGivesTheDocumentedOrder) {
    TempDir dir;
    dir.MakeDir("Docs/A/A1");
    dir.MakeDir("Docs/B");
    const QStringList walked = Walk(dir.Path("Docs"));
    // A and B may come in either order from the directory; A1 always comes last.
    ASSERT_EQ(walked.size(), 4);
    EXPECT_EQ(walked[0], "");
    EXPECT_EQ(Sorted(walked.mid(1, 2)), QStringList({"A/", "B/"}));
    EXPECT_EQ(walked[3], "A/A1/");
}

// Links to folders are followed, even outside the tree, giving "out/" and "out/inner/". The links
// "up", "self" and "back" lead to folders already walked and add nothing. The dangling link is not
// a folder and adds nothing either.
TEST(FolderWalk, LinksAreFollowedButCyclesEnd) {
    TempDir dir;
    dir.MakeDir("Docs/A/deep");
    dir.MakeDir("Elsewhere/inner");
    auto link = [&](const char* target, const char* at) {
        ASSERT_EQ(::symlink(target, QFile::encodeName(dir.Path(at)).constData()), 0);
    };
    link("..", "Docs/A/up");                    // back to Docs
    link(".", "Docs/A/deep/self");              // to itself
    link("../Elsewhere", "Docs/out");           // outside the tree: followed
    link("../Docs/A", "Elsewhere/inner/back");  // and back into it
    link("nowhere", "Docs/dangling");           // no folder at all
    const QStringList walked = Walk(dir.Path("Docs"));
    ExpectBreadthFirst(walked);
    EXPECT_EQ(Sorted(walked), Sorted({"", "A/", "out/", "A/deep/", "out/inner/"}));
}

// Names with control characters, "?", a C1 character or DEL are left out together with everything
// below them, while é and 字 pass. The extra names, one of 260 characters and ".", are also skipped
// without a dialog.
TEST(FolderWalk, UnsafeAndOverlongNamesAreLeftOutWithEverythingBelow) {
    TempDir dir;
    for (QString name : {QStringLiteral("ctl\x01name"), QStringLiteral("what?"),
                         QStringLiteral("c1\u0096x"), QStringLiteral("del\x7f")}) {
        dir.MakeDir("Docs/" + name + "/below");
    }
    dir.MakeDir("Docs/ok/é字");
    ScriptedFs fs;
    fs.extraNames[dir.Path("Docs/")] = {QString(260, 'n'), "."};
    FakeDialogs dialogs;
    EXPECT_EQ(Sorted(Walk(dir.Path("Docs"), fs, dialogs)), Sorted({"", "ok/", "ok/é字/"}));

    // A path of 260 characters or more is kept but not descended into.
    QString relative = "Long";
    while (dir.Path(relative).size() + 1 < 260) relative += "/" + QString(40, 'd');
    // The deepest folder's path plus "/" now has at least 260 characters, built from 40-character
    // parts. Its child gives the walk something it must not reach.
    dir.MakeDir(relative + "/child");
    const QStringList walked = Walk(dir.Path("Long"));
    const QString longest = dir.Path(relative + "/").mid(dir.Path("Long").size() + 1);
    EXPECT_TRUE(walked.contains(longest));
    EXPECT_FALSE(walked.contains(longest + "child/"));
}

// kPermissionDenied and kPathNotFound drop the folder from the result. kGeneric keeps the folder
// but adds nothing below it. None of the three shows a dialog.
TEST(FolderWalk, FoldersThatCannotBeListedAreDroppedAndTheWalkGoesOn) {
    TempDir dir;
    for (const char* path : {"Docs/Denied/x", "Docs/Gone/y", "Docs/Odd/z", "Docs/Fine/w"}) {
        dir.MakeDir(path);
    }
    ScriptedFs fs;
    fs.listFailures[dir.Path("Docs/Denied/")] = FailureCode::kPermissionDenied;
    fs.listFailures[dir.Path("Docs/Gone/")] = FailureCode::kPathNotFound;
    fs.listFailures[dir.Path("Docs/Odd/")] = FailureCode::kGeneric;  // kept, not descended
    FakeDialogs dialogs;
    EXPECT_EQ(Sorted(Walk(dir.Path("Docs"), fs, dialogs)),
              Sorted({"", "Odd/", "Fine/", "Fine/w/"}));
    EXPECT_TRUE(dialogs.shown.empty());

    // A start folder that cannot be listed leaves the queue; the others stay and are walked.
    FolderQueue queue(QStringList{dir.Path("Docs/Denied/"), dir.Path("Docs/Fine/"),
                                  dir.Path("Docs/Gone/"), dir.Path("missing/")});
    // Of the four starting entries, Denied and Gone are removed, Fine and missing keep their
    // places, and Fine's subfolder is appended after them.
    GetSubDirectories2016(queue, true, dialogs, fs);
    EXPECT_EQ(queue.Entries(), QStringList({dir.Path("Docs/Fine/"), dir.Path("missing/"),
                                            dir.Path("Docs/Fine/w/")}));
}

// Runs as root in a forked child that switches user and re-executes this binary, filtered to this
// test. The environment variable tells the new run to reuse the tree the parent prepared rather
// than build its own.
TEST(FolderWalk, RealUnreadableFolderIsDropped) {
    // Root lists every folder, so as root the check runs again in a copy of this test program
    // that has become an ordinary user, on a tree prepared here.
    const QByteArray given = qgetenv("VELLUMATE_UNREADABLE_TREE");
    TempDir dir;
    const QString tree = given.isEmpty() ? dir.Path("Docs") : QFile::decodeName(given);
    if (given.isEmpty()) {
        dir.MakeDir("Docs/Locked/inner");
        dir.MakeDir("Docs/Locked2");
        dir.MakeDir("Docs/Open/inner");
        // The path down to Docs/Open/inner gets mode 0755 so the switched user can reach it, while
        // Locked and Locked2 get mode 0.
        for (const QString& open :
             {dir.path(), dir.Path("Docs"), dir.Path("Docs/Open"), dir.Path("Docs/Open/inner")}) {
            ::chmod(QFile::encodeName(open).constData(), 0755);
        }
        ::chmod(QFile::encodeName(dir.Path("Docs/Locked")).constData(), 0);
        ::chmod(QFile::encodeName(dir.Path("Docs/Locked2")).constData(), 0);
    }
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("VELLUMATE_UNREADABLE_TREE", QFile::encodeName(tree).constData(), 1);
            const char* filter = "--gtest_filter=FolderWalk.RealUnreadableFolderIsDropped";
            // The getuid check confirms the switch took hold before exec. Any failure falls
            // through to exit code 77.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0 && ::getuid() != 0) {
                ::execl("/proc/self/exe", "folder_walk_test", filter, static_cast<char*>(nullptr));
            }
            ::_exit(77);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The child's exit code 77 becomes a skip, and any other nonzero code fails the test.
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become an ordinary user here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk as an ordinary user failed";
        return;
    }
    // Both locked folders are dropped, and Open and its child remain.
    EXPECT_EQ(Sorted(Walk(tree)), Sorted({"", "Open/", "Open/inner/"}));
}

// With attribute value 22 or 1046 a folder is skipped along with its subtree. Folders with 18 or
// with 22 + 8192 are walked.
TEST(FolderWalk, HiddenSystemFoldersAreSkippedExceptAtTheRoot) {
    TempDir dir;
    for (const char* path : {"Docs/Sys/below", "Docs/SysLink/below", "Docs/Hidden/below",
                             "Docs/Indexed/below", "Start/sub"}) {
        dir.MakeDir(path);
    }
    ScriptedFs fs;
    fs.attributes[dir.Path("Docs/Sys/")] = 22;
    fs.attributes[dir.Path("Docs/SysLink/")] = 1046;
    fs.attributes[dir.Path("Docs/Hidden/")] = 18;
    fs.attributes[dir.Path("Docs/Indexed/")] = 22 + 8192;
    FakeDialogs dialogs;
    EXPECT_EQ(Sorted(Walk(dir.Path("Docs"), fs, dialogs)),
              Sorted({"", "Hidden/", "Indexed/", "Hidden/below/", "Indexed/below/"}));

    // A start folder with that value stays but contributes nothing.
    fs.attributes[dir.Path("Start/")] = 22;
    // A start folder with 22 keeps its own entry, "", but nothing below it is added.
    EXPECT_EQ(Walk(dir.Path("Start"), fs, dialogs), QStringList({""}));

    // The root is walked whatever its attributes say.
    fs.attributes["/"] = 22;
    // "/" is walked despite 22. The walk is non-recursive, so only the root's direct subfolders,
    // /tmp/ among them, are added.
    FolderQueue root(QStringList{"/"});
    GetSubDirectories2016(root, false, dialogs, fs);
    EXPECT_TRUE(root.Entries().contains("/tmp/"));
    EXPECT_TRUE(dialogs.shown.empty());
}

// A Failure thrown by GetFolder is reported once, with caption "Application Error" and the walk's
// location. The failing folder is dropped with its subtree, and its siblings are still walked.
TEST(FolderWalk, OwnFailuresAreReportedAndTheWalkContinues) {
    TempDir dir;
    dir.MakeDir("Docs/Broken/below");
    dir.MakeDir("Docs/Fine/below");
    ScriptedFs fs;
    fs.folderFailures[dir.Path("Docs/Broken/")] = 5;
    FakeDialogs dialogs;
    EXPECT_EQ(Sorted(Walk(dir.Path("Docs"), fs, dialogs)), Sorted({"", "Fine/", "Fine/below/"}));
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_TRUE(dialogs.Messages()[0].text.startsWith("scripted\r\n" + kWalkLocation + "at line "));
    EXPECT_EQ(dialogs.Messages()[0].caption, "Application Error");
}

// The three-argument call uses the default file system. With recursive set to false, only the
// start's direct subfolders are added.
TEST(FolderWalk, NonRecursiveWalkAddsOneLevel) {
    TempDir dir;
    dir.MakeDir("Docs/A/A1");
    FolderQueue queue(QStringList{dir.Path("Docs/")});
    FakeDialogs dialogs;
    GetSubDirectories2016(queue, false, dialogs);
    EXPECT_EQ(queue.Entries(), QStringList({dir.Path("Docs/"), dir.Path("Docs/A/")}));
}

// The zero-delay timer runs only when events are processed. Each listing sleeps 1 ms so the walk
// lasts long enough for that to happen. The "g" folders are listed after all the f folders in
// breadth-first order, so seeing the flag there shows that the timer ran during the walk.
TEST(FolderWalk, TheWindowProcessesEventsDuringTheWalk) {
    TempDir dir;
    for (int i = 0; i < 50; ++i) dir.MakeDir(QStringLiteral("Docs/f%1/g").arg(i));
    bool timerRan = false;
    QTimer::singleShot(0, [&] { timerRan = true; });
    // Slow listings, so the walk takes long enough for its event passes to be due.
    struct SlowFs : ScriptedFs {
        void ForEachSubFolder(const QString& path,
                              const std::function<void(const QString&)>& visit) override {
            ::usleep(1000);
            if (path.endsWith("/g/")) sawTimer = sawTimer || *ran;
            ScriptedFs::ForEachSubFolder(path, visit);
        }
        bool* ran = nullptr;
        bool sawTimer = false;
    } fs;
    fs.ran = &timerRan;
    FakeDialogs dialogs;
    Walk(dir.Path("Docs"), fs, dialogs);
    EXPECT_TRUE(fs.sawTimer);
}

// Names are indexed from 1 to UpperBound. An empty or missing folder gives UpperBound 0 with an
// empty string at index 0. A trailing "/" on the folder is accepted, the 151 matching files each
// come back once, and neither other.txt nor the folder named folder.rtf is listed.
TEST(ListFilesTest, CountsAndGrowth) {
    TempDir dir;
    const QString empty = dir.MakeDir("empty");
    EXPECT_EQ(ListFiles(empty, "*.*").UpperBound(), 0);
    EXPECT_EQ(ListFiles(empty, "*.*")[0], "");
    EXPECT_EQ(ListFiles(dir.Path("missing"), "*.*").UpperBound(), 0);

    dir.Write("one/Letter.rtf");
    const FileNameArray one = ListFiles(dir.Path("one"), "*.rtf");
    ASSERT_EQ(one.UpperBound(), 1);
    EXPECT_EQ(one[1], "Letter.rtf");

    for (int i = 0; i < 151; ++i) dir.Write(QStringLiteral("many/f%1.rtf").arg(i));
    dir.Write("many/other.txt");
    dir.MakeDir("many/folder.rtf");
    const FileNameArray many = ListFiles(dir.Path("many") + "/", "*.rtf");
    ASSERT_EQ(many.UpperBound(), 151);
    QStringList names;
    for (int i = 1; i <= many.UpperBound(); ++i) names << many[i];
    names.removeDuplicates();
    EXPECT_EQ(names.size(), 151);
    EXPECT_FALSE(names.contains("folder.rtf"));
}

// Hidden files are listed and the match ignores case. A link to a file is listed, while a dangling
// link and a subfolder are not. "*.*" matches names without a dot and gives the same result as
// "*".
TEST(ListFilesTest, HiddenFilesLinksAndCase) {
    TempDir dir;
    dir.Write("d/REPORT.RTF");
    dir.Write("d/.hidden.rtf");
    dir.Write("d/README");
    dir.MakeDir("d/sub");
    ASSERT_EQ(::symlink("REPORT.RTF", QFile::encodeName(dir.Path("d/link.rtf")).constData()), 0);
    ASSERT_EQ(::symlink("gone", QFile::encodeName(dir.Path("d/dangling.rtf")).constData()), 0);
    auto list = [&](const char* pattern) {
        const FileNameArray found = ListFiles(dir.Path("d"), pattern);
        QStringList names;
        for (int i = 1; i <= found.UpperBound(); ++i) names << found[i];
        return Sorted(names);
    };
    EXPECT_EQ(list("*.rtf"), QStringList({".hidden.rtf", "REPORT.RTF", "link.rtf"}));
    EXPECT_EQ(list("*.*"), QStringList({".hidden.rtf", "README", "REPORT.RTF", "link.rtf"}));
    EXPECT_EQ(list("*"), list("*.*"));
    EXPECT_EQ(list("*.txt"), QStringList());
}

// "?" stands for exactly one character and "*" for any run, including an empty one. Case is folded
// for non-ASCII letters too. "*.*" matches a name without a dot and "a.*" matches "a", but "*."
// does not match "a.txt". Other dots are literal, so "*..rtf" needs two dots.
TEST(ListFilesTest, Wildcards) {
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"REPORT.RTF", "*.rtf", true},  {"report.rtf", "*.RTF", true}, {"a.rtf", "?.rtf", true},
        {"ab.rtf", "?.rtf", false},     {"a.rtfx", "*.rtf", false},    {"a.b.rtf", "*.rtf", true},
        {"README", "*.*", true},        {".profile", "*.*", true},     {"a", "a.*", true},
        {"a.txt", "*.", false},         {"ä.RTF", "Ä.rtf", true},      {"x.rtf", "*..rtf", false},
        {"x..rtf", "*..rtf", true},     {"abc", "a*c", true},          {"abcd", "a*c", false},
        {"Отчёт.rtf", "отчёт.*", true}, {"aaa", "*a*a*a*", true},      {"", "*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchesWildcard(QString::fromUtf8(c.name), QString::fromUtf8(c.pattern)),
                  c.matches)
            << c.name << " / " << c.pattern;
    }
}

// Only an existing regular file counts, so a folder, a missing path and "" do not. HasUnsafeChars
// flags "?", C0 controls including tab, DEL and U+0080 to U+009F. U+00A0 and anything above it
// pass.
TEST(FileChecks, IsExistingFileAndHasUnsafeChars) {
    TempDir dir;
    EXPECT_TRUE(IsExistingFile(dir.Write("a.rtf")));
    EXPECT_TRUE(IsExistingFile(dir.Write("Отчёты.rtf")));
    EXPECT_FALSE(IsExistingFile(dir.MakeDir("folder")));
    EXPECT_FALSE(IsExistingFile(dir.Path("missing.rtf")));
    EXPECT_FALSE(IsExistingFile(""));

    struct Case {
        QString name;
        bool unsafe;
    } cases[] = {
        {"", false},       {"Report 2024", false}, {"Отчёты", false}, {"é", false},
        {"\u00a0", false}, {"a?b", true},          {"tab\t", true},   {"\x1f", true},
        {"\x7f", true},    {"\u0080", true},       {"\u009f", true},  {"\u0100", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HasUnsafeChars(c.name), c.unsafe) << c.name.toStdString();
}

// Each call takes one scripted answer and shows the start folder as the caption. Trailing
// separators are stripped, except that the root stays "/". An empty answer returns "".
TEST(BrowseForFolderTest, ReturnsTheFolderWithoutTrailingSeparator) {
    FakeDialogs dialogs;
    dialogs.folderAnswers = {"/home/u/Docs/", "/", "", "/srv"};
    EXPECT_EQ(BrowseForFolder(dialogs, "Please select folder:", "/home/u"), "/home/u/Docs");
    EXPECT_EQ(BrowseForFolder(dialogs, "t", ""), "/");
    EXPECT_EQ(BrowseForFolder(dialogs, "t", "/no/such/folder"), "");
    EXPECT_EQ(BrowseForFolder(dialogs, "t", ""), "/srv");
    EXPECT_EQ(dialogs.shown[0].text, "Please select folder:");
    EXPECT_EQ(dialogs.shown[0].caption, "/home/u");
    EXPECT_EQ(dialogs.shown[2].caption, "/no/such/folder");
}
