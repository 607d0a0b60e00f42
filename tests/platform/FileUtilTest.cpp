/*
 * Tests the platform file helpers. The path-text cases cover normalizing, splitting into name,
 * folder and stem, joining and making absolute, each in the drive-letter style and in the native
 * "/" style. They also check that names that are not UTF-8 pass through a QString and back byte
 * for byte. The disk cases cover existence and attribute queries, whole-file writes that never
 * overwrite, quiet deletion, event-pumping waits and choosing a private temp folder. The NoReplace
 * cases check that renames, moves and writes leave anything already at the target untouched and
 * leave no private ".part-" names behind, using /dev/shm as a second file system when it is one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/Program.h"
#include "platform/TempFolder.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// Cases written with "\"; each also runs with "/" in its place.
struct PathCase {
    // The path as written with backslashes; WithSeparator produces the "/" form.
    const char* input;
    const char* expected;
};

// Only backslashes are replaced, so every backslash in a case becomes the chosen separator. For
// example, R"(\\server)" with '/' becomes "//server".
QString WithSeparator(const char* text, QChar separator) {
    QString s = QString::fromUtf8(text);
    s.replace(QLatin1Char('\\'), separator);
    return s;
}

// The drive-letter form, written with "\\" and with "/".
const PathStyle kDriveStyles[] = {kDriveStyle, PathStyle{QLatin1Char('/'), false}};

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Drive style, following the table: "C:\\Out\\a.tiff" becomes "C:\Out\a.tiff", a lone leading "\x"
// becomes the two-separator "\\x", three leading separators become two, and "" stays "". Every
// case runs once with "\" and once with "/" as the separator.
TEST(PathRules, NormalizePathWithEitherSeparator) {
    const PathCase cases[] = {
        {R"(\\server\share\\a.tiff)", R"(\\server\share\a.tiff)"},
        {R"(\x)", R"(\\x)"},
        {R"(\\\x)", R"(\\x)"},
        {R"(C:\\Out\\a.tiff)", R"(C:\Out\a.tiff)"},
        {R"(C:\Out\\\a.tiff)", R"(C:\Out\\a.tiff)"},
        {R"(C:\Out\\\\a.tiff)", R"(C:\Out\\a.tiff)"},
        {R"(\\)", R"(\\)"},
        {R"(\)", R"(\\)"},
        {"", ""},
        {R"(C:\Out\\Letter.tiff)", R"(C:\Out\Letter.tiff)"},
        {R"(\\server\share\Docs\\Letter.tiff)", R"(\\server\share\Docs\Letter.tiff)"},
        {R"(C:\\a.rtf)", R"(C:\a.rtf)"},
    };
    for (PathStyle style : kDriveStyles) {
        for (const PathCase& c : cases) {
            EXPECT_EQ(NormalizePath(WithSeparator(c.input, style.separator), style),
                      WithSeparator(c.expected, style.separator))
                << c.input << " with " << QString(style.separator).toStdString();
        }
    }
    // The other separator is an ordinary character.
    EXPECT_EQ(NormalizePath(QStringLiteral("C:\\\\a"), kNativeStyle), "C:\\\\a");
}

// Native style keeps a single leading "/" as the root: "/x" stays "/x", whereas in drive style
// "\x" became "\\x". A "//" prefix is kept, and "///x" shortens to "//x".
TEST(PathRules, NormalizePathKeepsThisFileSystemsRoot) {
    const PathCase cases[] = {
        {"/home/u//a.tiff", "/home/u/a.tiff"},
        {"/x", "/x"},
        {"/", "/"},
        {"//server/share//a.tiff", "//server/share/a.tiff"},
        {"///x", "//x"},
        {"//", "//"},
        {"", ""},
        {"out//a", "out/a"},
        {"/a///b", "/a//b"},
    };
    for (const PathCase& c : cases) EXPECT_EQ(NormalizePath(c.input), c.expected) << c.input;
}

// FileNameOf gives the part after the last separator, which is empty for a bare root such as C:\.
// FolderOf keeps everything up to and including that separator.
TEST(PathRules, NamesFoldersAndExtensionsWithEitherSeparator) {
    struct Case {
        const char* path;
        const char* name;
        const char* folder;
    } cases[] = {
        {R"(D:\Docs\Letter.rtf)", "Letter.rtf", R"(D:\Docs\)"},
        {"Letter.rtf", "Letter.rtf", ""},
        {"", "", ""},
        {R"(C:\)", "", R"(C:\)"},
        {R"(\\server\share\a.b.rtf)", "a.b.rtf", R"(\\server\share\)"},
    };
    for (PathStyle style : {kDriveStyle, kNativeStyle}) {
        const QChar sep = style.separator;
        for (const Case& c : cases) {
            const QString path = WithSeparator(c.path, sep);
            EXPECT_EQ(FileNameOf(path, style), WithSeparator(c.name, sep)) << c.path;
            EXPECT_EQ(FolderOf(path, style), WithSeparator(c.folder, sep)) << c.path;
        }
    }
    // StripExtension drops the last dot and what follows it, but not when the dot is the name's
    // first character. So ".rtf" stays, "a." becomes "a" and "..x" becomes ".".
    const PathCase stems[] = {{"a.b.rtf", "a.b"}, {"Letter", "Letter"}, {".rtf", ".rtf"},
                              {"", ""},           {"a.", "a"},          {"..x", "."}};
    for (const PathCase& c : stems) EXPECT_EQ(StripExtension(c.input), c.expected) << c.input;
}

// AbsolutePath resolves "." and "..", merges doubled separators, drops a trailing separator and
// puts the current folder in front of a relative path. For example, "./rel//x/" becomes
// "<cwd>/rel/x". A name made from bytes that are not UTF-8 goes through unchanged.
TEST(PathRules, AbsolutePathIsCleanAndKeepsBytesThatAreNotUtf8) {
    const QString here = QDir::currentPath();
    const QString raw = PathFromNative(QByteArray("caf\xe9"));
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {"/a//b/./c/../d", "/a/b/d"}, {"/", "/"},
        {"rel/x", here + "/rel/x"},   {"./rel//x/", here + "/rel/x"},
        {raw, here + "/" + raw},      {"/in/" + raw + "/..//" + raw, "/in/" + raw},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AbsolutePath(c.input), c.expected) << c.input.toStdString();
    }
    // The native bytes of the result are the encoded current folder followed by exactly the
    // original bytes.
    EXPECT_EQ(NativePath(AbsolutePath(raw)), QFile::encodeName(here) + "/caf\xe9");
}

// Exactly one separator is added, including after a root that already ends in one. So "C:\" plus
// "a.rtf" gives "C:\a.rtf", not "C:\\a.rtf", which would read as a network prefix.
TEST(PathRules, JoinPathAddsOneSeparatorAlsoAfterARoot) {
    for (PathStyle style : {kDriveStyle, kNativeStyle}) {
        const QChar sep = style.separator;
        EXPECT_EQ(JoinPath(WithSeparator(R"(C:\)", sep), "a.rtf", style),
                  WithSeparator(R"(C:\a.rtf)", sep));
        EXPECT_EQ(JoinPath(WithSeparator(R"(C:\Docs)", sep), "a.rtf", style),
                  WithSeparator(R"(C:\Docs\a.rtf)", sep));
        EXPECT_EQ(JoinPath(WithSeparator(R"(\\srv\share\)", sep), "a.rtf", style),
                  WithSeparator(R"(\\srv\share\a.rtf)", sep));
    }
    // The file system's root is one separator: no network prefix arises from it.
    EXPECT_EQ(JoinPath("/", "a.rtf"), "/a.rtf");
    EXPECT_EQ(JoinPath("/home/u", "a.rtf"), "/home/u/a.rtf");
}

// Each byte string goes into a QString through PathFromNative and back out through NativePath, and
// must come back unchanged. HasRawBytes must be true exactly for the cases marked as not UTF-8.
// Valid UTF-8 must also match QString::fromUtf8.
TEST(PathRules, NamesThatAreNotUtf8GoThroughAQStringAndBackByteForByte) {
    const struct {
        QByteArray bytes;
        bool utf8;
    } cases[] = {
        {"/plain/ascii.rtf", true},
        {"/gr\xc3\xbc\xc3\x9f"
         "e/\xe2\x82\xac\xf0\x9f\x93\x84.rtf",
         true},
        {"/latin1/caf\xe9.rtf", false},
        {"/overlong/\xc0\x80.rtf", false},
        {"/surrogate/\xed\xa0\x80.rtf", false},
        {"/cut/\xe2\x82", false},
        {"/beyond/\xf5\x80\x80\x80", false},
        {"/lone/\x80\xbf", false},
        {"/mixed/\xc3\xa9\xe9\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        const QString path = PathFromNative(c.bytes);
        EXPECT_EQ(NativePath(path), c.bytes) << c.bytes.toStdString();
        EXPECT_EQ(HasRawBytes(path), !c.utf8) << c.bytes.toStdString();
        if (c.utf8) {
            EXPECT_EQ(path, QString::fromUtf8(c.bytes));
        }
    }
    // A system call takes the bytes back: the file is found under its own name.
    TempDir dir;
    // The file is created with the raw bytes through fopen, without going through Qt's encoding,
    // and is then looked up through PathFromNative. It is also removed by those bytes.
    const QByteArray raw = QFile::encodeName(dir.path()) + "/caf\xe9.txt";
    FILE* file = fopen(raw.constData(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_TRUE(IsExistingFile(PathFromNative(raw)));
    ::unlink(raw.constData());
}

// Expected attribute flags: a plain file gives kArchive, a dot-name adds kHidden, and a folder
// gives kDirectory with or without a trailing separator. A symlink to a folder adds kReparsePoint,
// and a missing path gives -1.
TEST(FileTests, ExistsFolderAndAttributes) {
    TempDir dir;
    const QString file = dir.Write("Letter.rtf");
    const QString hidden = dir.Write(".hidden");
    const QString folder = dir.MakeDir("Docs");
    const QString missing = dir.Path("missing.rtf");
    // The link's target "Docs" is relative, so it resolves inside the temp folder.
    ASSERT_EQ(::symlink("Docs", QFile::encodeName(dir.Path("link")).constData()), 0);

    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(FileExists(folder));
    EXPECT_FALSE(FileExists(missing));
    EXPECT_FALSE(FileExists(""));
    EXPECT_FALSE(IsFolder(file));
    EXPECT_TRUE(IsFolder(folder));
    EXPECT_FALSE(IsFolder(missing));

    EXPECT_EQ(FileAttributes(file), Attribute::kArchive);
    EXPECT_EQ(FileAttributes(hidden), Attribute::kArchive | Attribute::kHidden);
    EXPECT_EQ(FileAttributes(folder), Attribute::kDirectory);
    EXPECT_EQ(FileAttributes(folder + "/"), Attribute::kDirectory);
    EXPECT_EQ(FileAttributes(dir.Path("link")), Attribute::kDirectory | Attribute::kReparsePoint);
    EXPECT_EQ(FileAttributes(missing), -1);
}

TEST(FileTests, WriteFileIfMissingCreatesWholeFilesAndLeavesExistingOnes) {
    TempDir dir;
    const QString existing = dir.Write("nconvert.exe", "older and longer content");
    // The content comes first and the path second. The existing file must keep its longer content,
    // which shows it was neither overwritten nor truncated.
    WriteFileIfMissing("new", existing);
    EXPECT_EQ(ReadAll(existing), "older and longer content");

    const QString fresh = dir.Path("fresh.bin");
    const QByteArray bytes(300000, '\x7f');
    WriteFileIfMissing(bytes, fresh);
    EXPECT_EQ(ReadAll(fresh), bytes);
    WriteFileIfMissing(QByteArray(), dir.Path("empty.bin"));
    EXPECT_TRUE(FileExists(dir.Path("empty.bin")));
    // No leftovers of the private names used while writing.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 3);

    // A link to nothing in the way is reported, not silently taken for the file.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(dir.Path("dangling")).constData()), 0);
    // The dangling link is reported as a Failure, and its target "nowhere" must not be created
    // through it.
    EXPECT_THROW(WriteFileIfMissing("x", dir.Path("dangling")), Failure);
    EXPECT_FALSE(FileExists(dir.Path("nowhere")));

    // When parent folders are missing, the Failure has code kPathNotFound and its description
    // contains the path.
    try {
        WriteFileIfMissing("x", dir.Path("no/such/folder/file"));
        FAIL() << "expected a failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::kPathNotFound);
        EXPECT_TRUE(failure.description().contains("no/such/folder/file"));
    }
}

// A 0444 file is still removed. A missing path, an empty path and a folder raise nothing, and the
// folder stays.
TEST(FileTests, DeleteFileQuietDeletesReadOnlyFilesAndNeverComplains) {
    TempDir dir;
    const QString readOnly = dir.Write("locked.pdf");
    ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);
    DeleteFileQuiet(readOnly);
    EXPECT_FALSE(FileExists(readOnly));

    DeleteFileQuiet(dir.Path("missing.pdf"));
    DeleteFileQuiet("");
    const QString folder = dir.MakeDir("folder");
    DeleteFileQuiet(folder);
    EXPECT_TRUE(IsFolder(folder));
}

// Zero and negative waits return at once, in under 50 ms. A 0.3 s wait with a 20 ms timer must see
// at least 5 ticks, which shows the event loop ran during the wait.
TEST(FileTests, WaitSecondsKeepsTheWindowAnswering) {
    QElapsedTimer clock;
    clock.start();
    WaitSeconds(0);
    WaitSeconds(-1);
    EXPECT_LT(clock.elapsed(), 50);

    int delivered = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++delivered; });
    ticker.start(20);
    clock.restart();
    WaitSeconds(0.3);
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_GE(delivered, 5);  // events ran while waiting
}

TEST(TempFolderTest, UsesAPrivateTempOrMakesAPrivateFolder) {
    TempDir dir;
    const QByteArray oldTemp = qgetenv("TEMP"), oldTmpdir = qgetenv("TMPDIR");
    const bool hadTemp = qEnvironmentVariableIsSet("TEMP");
    const bool hadTmpdir = qEnvironmentVariableIsSet("TMPDIR");

    // A TEMP of this user's that only this user may write is used as it is.
    const QString own = dir.MakeDir("own");
    ::chmod(QFile::encodeName(own).constData(), 0700);
    // A TEMP owned by this user with mode 0700 is used as it is, and the trailing "/" is dropped
    // from the result.
    qputenv("TEMP", QFile::encodeName(own + "/"));
    EXPECT_EQ(TempFolder(), own);

    // A TEMP that others may write gets a private folder inside it.
    const QString shared = dir.MakeDir("shared");
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    // Mode 01777 lets others write, so TempFolder makes "<TEMP>/vellumate-<euid>" with mode 0700
    // and returns the same path again on the next call.
    qputenv("TEMP", QFile::encodeName(shared));
    const QString inside = TempFolder();
    EXPECT_EQ(inside, shared + "/vellumate-" + QString::number(::geteuid()));
    struct stat info;
    ASSERT_EQ(::stat(QFile::encodeName(inside).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(TempFolder(), inside);  // the second call finds it

    // Without TEMP: a private folder under TMPDIR; a link planted in its place is refused.
    qunsetenv("TEMP");
    const QString tmpdir = dir.MakeDir("tmpdir");
    qputenv("TMPDIR", QFile::encodeName(tmpdir));
    const QString planted = tmpdir + "/vellumate-" + QString::number(::geteuid());
    // With TEMP unset, the private folder's name under TMPDIR is already taken by a symlink to
    // "own", which must raise a Failure. Once the link is removed, the folder is created at that
    // same path.
    ASSERT_EQ(::symlink(QFile::encodeName(own).constData(), QFile::encodeName(planted).constData()),
              0);
    EXPECT_THROW(TempFolder(), Failure);
    ::unlink(QFile::encodeName(planted).constData());
    EXPECT_EQ(TempFolder(), planted);

    // A TEMP that does not exist raises a Failure even though TMPDIR is still set, so TempFolder
    // does not fall back to TMPDIR in this case.
    qputenv("TEMP", QFile::encodeName(dir.Path("missing")));
    EXPECT_THROW(TempFolder(), Failure);

    // Puts back TEMP and TMPDIR, or unsets them, as they were before this test.
    if (hadTemp)
        qputenv("TEMP", oldTemp);
    else
        qunsetenv("TEMP");
    if (hadTmpdir)
        qputenv("TMPDIR", oldTmpdir);
    else
        qunsetenv("TMPDIR");
}

// What a file put into a shared folder meets: a file, a link to someone's file, a link to
// nothing, a folder. None is replaced or written through, and nothing of ours is left beside it.
TEST(NoReplace, NothingAtTheTargetIsReplacedOrWrittenThrough) {
    TempDir dir;
    const QString victim = dir.Write("victim.txt", "precious");
    // A TempDir on /dev/shm is used for the cross-file-system moves. twoFileSystems compares
    // device numbers, and when they match those cases are skipped.
    TempDir other(QStringLiteral("/dev/shm"));
    struct stat here, there;
    const bool twoFileSystems = ::stat(QFile::encodeName(dir.path()).constData(), &here) == 0 &&
                                ::stat("/dev/shm", &there) == 0 && here.st_dev != there.st_dev;
    const struct {
        const char* name;
        std::function<void(const QString&)> plant;
    } planted[] = {
        {"a file",
         [](const QString& at) {
             QFile f(at);
             f.open(QIODevice::WriteOnly);
             f.write("theirs");
         }},
        {"a link to a file",
         [&](const QString& at) {
             ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                                 QFile::encodeName(at).constData()),
                       0);
         }},
        {"a link to nothing",
         [](const QString& at) {
             ASSERT_EQ(::symlink("/nonexistent/x", QFile::encodeName(at).constData()), 0);
         }},
        {"a folder", [](const QString& at) { ASSERT_TRUE(QDir().mkdir(at)); }},
    };
    // Each of the four planted things is met by each of the four ways, and each pair gets its own
    // folder, f1 to f16.
    const char* ways[] = {"rename", "move", "move to another file system", "write"};
    int n = 0;
    for (const auto& p : planted) {
        for (const char* way : ways) {
            SCOPED_TRACE(std::string(p.name) + ", " + way);
            const bool across = QByteArray(way).contains("another");
            if (across && !twoFileSystems) continue;
            const QString folder = (across ? other : dir).MakeDir(QStringLiteral("f%1").arg(++n));
            const QString target = folder + "/out.tiff";
            p.plant(target);
            const QString source = dir.Write(QStringLiteral("src%1").arg(n), "ours");
            if (QByteArray(way) == "write") {
                try {
                    // WriteNewFile takes the content, the target and the prefix for its private
                    // temporary names. It must throw a Failure whose description names out.tiff.
                    WriteNewFile("ours", target, ".part-");
                    ADD_FAILURE() << "written";
                } catch (const Failure& failure) {
                    EXPECT_TRUE(failure.description().contains("out.tiff"));
                }
            } else if (QByteArray(way) == "rename") {
                // RenameNoReplace reports the existing target as EEXIST and does not throw.
                EXPECT_EQ(RenameNoReplace(source, target), EEXIST);
            } else {
                int removeError = -1;
                // MoveFileNoReplace also returns EEXIST here, and it sets removeError to 0.
                EXPECT_EQ(MoveFileNoReplace(source, target, ".part-", &removeError), EEXIST);
                EXPECT_EQ(removeError, 0);
            }
            EXPECT_EQ(ReadAll(source), "ours");
            EXPECT_EQ(ReadAll(victim), "precious");
            if (QByteArray(p.name) == "a file") {
                EXPECT_EQ(ReadAll(target), "theirs");
            }
            // Only out.tiff may be in the folder, whatever was planted there. The Hidden and
            // System filters make a ".part-" leftover or a dangling link show up in the listing.
            EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                             QDir::NoDotAndDotDot),
                      QStringList{"out.tiff"});
        }
    }
}

// Skipped when /dev/shm shares a device with the temp folder, because the copy-then-remove path is
// then never taken.
TEST(NoReplace, AMoveToAnotherFileSystemCopiesOnlyAPlainFileAndRemovesItAfterwards) {
    TempDir dir;
    TempDir other(QStringLiteral("/dev/shm"));
    struct stat here, there;
    if (::stat(QFile::encodeName(dir.path()).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm is not another file system here";
    }
    const QByteArray content(300 * 1024, 'd');
    const QString plain = dir.Write("plain.rtf", content);
    int removeError = -1;
    // A 300 KiB plain file is moved across file systems. The call returns 0 and removeError is 0,
    // the source is gone and the content arrives intact.
    ASSERT_EQ(MoveFileNoReplace(plain, other.Path("plain.rtf"), ".part-", &removeError), 0);
    EXPECT_EQ(removeError, 0);
    EXPECT_FALSE(QFileInfo::exists(plain));
    EXPECT_EQ(ReadAll(other.Path("plain.rtf")), content);

    // A link, or a second name of a file, would hand on the content of a file that is not the
    // link's maker's: neither is copied.
    const QString secret = dir.Write("secret.txt", "secret");
    const QString symbolic = dir.Path("symbolic.rtf");
    ASSERT_EQ(
        ::symlink(QFile::encodeName(secret).constData(), QFile::encodeName(symbolic).constData()),
        0);
    const QString hard = dir.Path("hard.rtf");
    ASSERT_EQ(::link(QFile::encodeName(secret).constData(), QFile::encodeName(hard).constData()),
              0);
    // A symlink is refused with ELOOP and a hard-linked file (link count 2) with EMLINK. Neither
    // is copied nor removed, so only plain.rtf appears on the other side.
    EXPECT_EQ(MoveFileNoReplace(symbolic, other.Path("symbolic.rtf"), ".part-", &removeError),
              ELOOP);
    EXPECT_EQ(MoveFileNoReplace(hard, other.Path("hard.rtf"), ".part-", &removeError), EMLINK);
    EXPECT_TRUE(QFileInfo(symbolic).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(hard));
    EXPECT_EQ(QDir(other.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"plain.rtf"});

    // A source that cannot be removed: the copy is in place, and the caller is told.
    const QString kept = dir.Write("kept/doc.rtf", "kept");
    // Root ignores permission bits, so an append-only folder set with chattr +a keeps the file
    // from being removed. Other users get a 0555 folder instead.
    if (::getuid() == 0) {
        if (std::system(("chattr +a " + QFile::encodeName(dir.Path("kept")) + " 2>/dev/null")
                            .constData()) != 0) {
            GTEST_SKIP()
                << "chattr +a does not work here (needed to make an undeletable file as root)";
        }
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(dir.Path("kept")).constData(), 0555), 0);
    }
    // When the source cannot be removed, the move still returns 0 and removeError is non-zero.
    // Both copies then hold "kept".
    EXPECT_EQ(MoveFileNoReplace(kept, other.Path("doc.rtf"), ".part-", &removeError), 0);
    EXPECT_NE(removeError, 0);
    EXPECT_EQ(ReadAll(other.Path("doc.rtf")), "kept");
    EXPECT_EQ(ReadAll(kept), "kept");
    // Undoes the attribute or mode so that TempDir can remove the folder.
    if (::getuid() == 0) {
        std::system(("chattr -a " + QFile::encodeName(dir.Path("kept"))).constData());
    } else {
        ::chmod(QFile::encodeName(dir.Path("kept")).constData(), 0755);
    }
}

// After WriteNewFile, the folder holds only the final name, with no ".part-" file left.
TEST(NoReplace, WriteNewFileLandsWhole) {
    TempDir dir;
    WriteNewFile("reason\n", dir.Path("doc.rtf.reason.txt"), ".part-");
    EXPECT_EQ(ReadAll(dir.Path("doc.rtf.reason.txt")), "reason\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"doc.rtf.reason.txt"});
}

// A taken name gets a number before its extension. With letter.rtf and letter.1.rtf present, the
// move goes to letter.2.rtf, and a name without an extension gets ".1" added, so README becomes
// README.1. The returned path is the one actually used.
TEST(NoReplace, MoveIntoFolderNumbersATakenNameAndReplacesNothing) {
    TempDir dir;
    dir.Write("done/letter.rtf", "first");
    dir.Write("done/letter.1.rtf", "second");
    dir.Write("done/README", "x");
    const struct {
        QString name;
        QString expected;
    } cases[] = {{"letter.rtf", "letter.2.rtf"}, {"new.rtf", "new.rtf"}, {"README", "README.1"}};
    for (const auto& c : cases) {
        const QString source = dir.Write("in/" + c.name, "moved " + c.name.toUtf8());
        EXPECT_EQ(MoveIntoFolder(source, dir.Path("done"), ".part-"),
                  dir.Path("done/" + c.expected));
        EXPECT_FALSE(QFileInfo::exists(source));
        QFile moved(dir.Path("done/" + c.expected));
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
        EXPECT_EQ(moved.readAll(), "moved " + c.name.toUtf8());
    }
    // Nothing of the moves is left under the private prefix.
    EXPECT_EQ(QDir(dir.Path("done")).entryList({".part-*"}, QDir::Files | QDir::Hidden),
              QStringList());
    QFile first(dir.Path("done/letter.rtf"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), "first");
    // A missing source raises a Failure.
    EXPECT_THROW(MoveIntoFolder(dir.Path("in/missing.rtf"), dir.Path("done"), ".part-"), Failure);
}
