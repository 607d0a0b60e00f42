// The batch before anything runs: which inputs are taken, where each output goes, which
// documents are refused or skipped at once, and which collide.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

#include "batch/BatchPlan.h"
#include "batch/BatchRun.h"
#include "batch/PrintedNames.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "support/TempDir.h"

namespace vellumate::batch {

// Readable failure messages for the Qt types compared below.
void PrintTo(const QStringList& list, std::ostream* out) { *out << list.join(" | ").toStdString(); }

namespace {

using testing::TempDir;

// The smallest RTF document used throughout; it starts with the "{\rtf" signature that CheckInput
// looks for.
const QByteArray kRtf = "{\\rtf1\\ansi Hello\\par}";

// An empty output folder places each output beside its input, as the planning tests show.
BatchOptions Options(const QString& outputDir = {}) {
    BatchOptions options;
    options.outputDir = outputDir;
    return options;
}

// The second argument is a per-path callback with one QString; these tests ignore whatever it is
// given.
QStringList Collect(const QStringList& paths, const QStringList& extensions = {"rtf"},
                    const QString& listFile = {}) {
    return CollectInputs({paths, listFile, extensions}, [](const QString&) {});
}

// A walked folder is searched recursively, extensions match without regard to case, and dot-files
// and "~" files are left out.
TEST(BatchInputs, FoldersGiveTheirFilesOfTheChosenExtensionsSortedOnce) {
    TempDir dir;
    const QString b = dir.Write("in/b.rtf", kRtf);
    const QString a = dir.Write("in/sub/a.RTF", kRtf);
    const QString docx = dir.Write("in/sub/deeper/c.docx", "PK");
    dir.Write("in/notes.txt", "text");
    dir.Write("in/.hidden.rtf", kRtf);
    dir.Write("in/~lock.rtf", kRtf);
    const QString single = dir.Write("single.odt", "x");

    // The result is in path order: in/b.rtf sorts before in/sub/a.RTF.
    EXPECT_EQ(Collect({dir.Path("in")}), QStringList({b, a}));
    // in/b.rtf is found by the walk and also given by name, yet appears once. A file given by name
    // is taken even though its .odt extension is not among the chosen ones.
    EXPECT_EQ(Collect({dir.Path("in"), dir.Path("in/b.rtf"), single}, {"rtf", "docx"}),
              QStringList({b, a, docx, single}));
    // A missing path stays in the batch: it is reported as a failed document, not dropped.
    EXPECT_EQ(Collect({dir.Path("gone.rtf")}), QStringList({dir.Path("gone.rtf")}));
}

TEST(BatchInputs, ListFileLinesAreInputs) {
    TempDir dir;
    const QString a = dir.Write("a.rtf", kRtf);
    const QString b = dir.Write("folder/b.rtf", kRtf);
    // The CRLF line ending and the empty line are stripped; the folder line is walked like a
    // folder given on the command line.
    const QString list = dir.Write("list.txt", (a + "\r\n\n" + dir.Path("folder") + "\n").toUtf8());
    EXPECT_EQ(Collect({}, {"rtf"}, list), QStringList({a, b}));
    // Blank lines and comments are left out; a name starting with "#" is listed with its folder.
    const QString hashed = dir.Write("#1.rtf", kRtf);
    // Lines that are blank or whitespace-only are skipped, as are lines whose first non-blank
    // character is "#", even when a real path follows the "#". A "#" file is reached through its
    // folder, as "./#1.rtf".
    const QString commented =
        dir.Write("commented.txt", ("# documents of March\n   \n\t\n" + a + "\n  # " + b + "\n#" +
                                    b + "\n" + dir.Path("./#1.rtf") + "\n")
                                       .toUtf8());
    // "#1.rtf" sorts before "a.rtf", and the "./" form resolves to the same path as the written
    // file.
    EXPECT_EQ(Collect({}, {"rtf"}, commented), QStringList({hashed, a}));
    // A missing list file stops collection with a Failure, unlike a missing input path, which
    // stays in the batch.
    EXPECT_THROW(Collect({}, {"rtf"}, dir.Path("no-list.txt")), Failure);
}

TEST(BatchInputs, CheckNamesWhatIsWrongWithADocument) {
    TempDir dir;
    const QString loop = dir.Path("loop.rtf");
    // A link to itself gives the "Too many levels of symbolic links" error expected in the last
    // case.
    ASSERT_EQ(::symlink(QFile::encodeName(loop).constData(), QFile::encodeName(loop).constData()),
              0);
    const struct {
        QString path;
        const char* reason;  // empty: fine
        // The code is the short machine-readable word that the report carries beside the reason.
        const char* code;    // the report's code beside it
    } cases[] = {
        {dir.Write("good.rtf", kRtf), "", ""},
        {dir.Write("upper.RTF", kRtf), "", ""},
        // Has the signature: the office judges it.
        {dir.Write("truncated.rtf", kRtf.left(9)), "", ""},
        {dir.Write("report.docx", "PK\3\4"), "is not a DOCX document", "wrong-kind"},
        {dir.Write("empty.rtf", ""), "is empty", "empty"},
        {dir.Write("empty.docx", ""), "is empty", "empty"},
        {dir.Write("random.rtf", "\x89\x01\xfe garbage"), "is not an RTF document", "wrong-kind"},
        {dir.Write("text.rtf", "Dear sir, {\\rtf"), "is not an RTF document", "wrong-kind"},
        {dir.Path("missing.rtf"), "does not exist", "not-found"},
        {dir.MakeDir("folder.rtf"), "is a folder", "not-a-file"},
        {loop, "cannot be read: Too many levels of symbolic links", "unreadable"},
    };
    for (const auto& c : cases) {
        // Presetting "unset" shows that CheckInput writes the code even for a fine file, where it
        // sets it to empty.
        const char* code = "unset";
        EXPECT_EQ(CheckInput(c.path, &code).toStdString(), c.reason) << c.path.toStdString();
        EXPECT_STREQ(code, c.code) << c.path.toStdString();
    }
}

// Writes a file under a name given as bytes (which need not be UTF-8).
QString WriteRaw(const TempDir& dir, const QByteArray& relative, const QByteArray& bytes) {
    // The path is built from raw bytes so that the name reaches the file system unconverted. If
    // fopen fails, nothing is written, but the path is still returned.
    const QByteArray path = QFile::encodeName(dir.path()) + '/' + relative;
    FILE* file = fopen(path.constData(), "wb");
    if (file) {
        fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file);
        fclose(file);
    }
    return PathFromNative(path);
}

// Removes what a test made under names Qt cannot name, before its temporary folder goes.
void RemoveTree(const TempDir& dir) {
    ::nftw(
        QFile::encodeName(dir.path()).constData(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

TEST(BatchInputs, NamesThatAreNotUtf8AreTakenByteForByte) {
    TempDir dir;
    dir.MakeDir("in/sub");
    // The folder name is made directly with mkdir, because its byte is not valid UTF-8.
    ASSERT_EQ(::mkdir((QFile::encodeName(dir.Path("in")) + "/Akte-\xc4").constData(), 0700), 0);
    const QString latin1 = WriteRaw(dir, "in/caf\xe9.rtf", kRtf);
    const QString deeper = WriteRaw(dir, "in/Akte-\xc4/M\xfcller.rtf", kRtf);
    const QString other = WriteRaw(dir, "in/sub/caf\xe8.rtf", kRtf);
    const QString listed = WriteRaw(dir, "listed-\xff.rtf", kRtf);
    // A link of such a name back to the top is not followed round and round.
    ASSERT_EQ(::symlink("..", (QFile::encodeName(dir.Path("in")) + "/Akte-\xc4/zur\xfc"
                                                                   "ck")
                                  .constData()),
              0);
    // The list file holds the listed file's native bytes, so it reaches the list reader
    // unconverted.
    const QString list = dir.Write("list.txt", NativePath(listed) + "\n");

    const QStringList inputs = Collect({dir.Path("in")}, {"rtf"}, list);
    EXPECT_EQ(inputs.size(), 4) << inputs.join(" | ").toStdString();
    for (const QString& input : {latin1, deeper, other, listed}) {
        EXPECT_TRUE(inputs.contains(input)) << ReportedName(input).toStdString();
        // The bytes survive the way through the program.
        EXPECT_EQ(::access(NativePath(input).constData(), R_OK), 0);
        EXPECT_EQ(CheckInput(input), QString()) << ReportedName(input).toStdString();
    }
    // The exact bytes are checked once: the directory's encoded path plus the raw name.
    EXPECT_EQ(NativePath(latin1), QFile::encodeName(dir.path()) + "/in/caf\xe9.rtf");

    // Two such names stay two outputs, each under its input's own bytes.
    const BatchPlan plan = MakePlan(inputs, Options(dir.Path("out")));
    EXPECT_TRUE(plan.collisions.empty());
    ASSERT_EQ(plan.documents.size(), 4u);
    QSet<QByteArray> outputs;
    for (const Document& document : plan.documents) outputs.insert(NativePath(document.output));
    EXPECT_TRUE(outputs.contains(QFile::encodeName(dir.Path("out")) + "/caf\xe9.tiff"));
    EXPECT_TRUE(outputs.contains(QFile::encodeName(dir.Path("out")) + "/caf\xe8.tiff"));

    // An output folder of such a name is made under its bytes.
    const QByteArray folder = QFile::encodeName(dir.path()) + "/T\xe9l/sub";
    EXPECT_TRUE(MakeFolders(PathFromNative(folder)));
    struct stat info;
    EXPECT_EQ(::stat(folder.constData(), &info), 0);
    // Folder creation fails when a regular file is in the way of the path.
    EXPECT_FALSE(MakeFolders(dir.Path("list.txt/below")));
    // RemoveTree runs before TempDir is destroyed, because these names cannot be handled through
    // Qt.
    RemoveTree(dir);
}

TEST(BatchInputs, ReportAndTerminalShowOddNamesEscaped) {
    Document document;
    document.input = PathFromNative("/in/caf\xe9 \xc3\xa9.rtf");
    document.output = PathFromNative("/out/caf\xe9 \xc3\xa9.tiff");
    document.status = Status::Failed;
    document.reason = "is not an RTF document";
    const QByteArray line = ReportLine(document);
    // Valid UTF-8 stays as it is; the lone byte is written \xE9 (a JSON string of "\\xE9").
    EXPECT_TRUE(line.contains("\"input\":\"/in/caf\\\\xE9 \xc3\xa9.rtf\"")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"output\":\"/out/caf\\\\xE9 \xc3\xa9.tiff\""))
        << line.toStdString();

    const struct {
        QString text;
        const char* shown;
    } cases[] = {
        {"/in/\x1b]0;owned\x07\x1b[2Jdoc.rtf: failed",
         "/in/\\x1B]0;owned\\x07\\x1B[2Jdoc.rtf: failed"},
        {"line\nbreak\rand\ttab\x7f", "line\\x0Abreak\\x0Dand\\x09tab\\x7F"},
        {QString::fromUtf8("c1 \xc2\x9b control, Grüße"), "c1 \\u009B control, Grüße"},
        {PathFromNative("caf\xe9.rtf"), "caf\\xE9.rtf"},
        {PathFromNative("\xf0\x9f\x93\x84 caf\xe9.rtf"), "\xf0\x9f\x93\x84 caf\\xE9.rtf"},
        {"plain.rtf", "plain.rtf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TerminalText(c.text).toStdString(), std::string(c.shown));
    }
}

TEST(BatchInputs, UnreadableFileIsReportedAsSuch) {
    // A process running as root can still read the file after its permissions are cleared, so the
    // test would not show anything.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const QString locked = dir.Write("locked.rtf", kRtf);
    // With every permission bit cleared, the file exists but cannot be opened.
    QFile::setPermissions(locked, QFileDevice::Permissions());
    EXPECT_TRUE(CheckInput(locked).startsWith("cannot be read"))
        << CheckInput(locked).toStdString();
}

TEST(BatchPlanning, OutputsGoToTheFolderOrBesideEachInput) {
    TempDir dir;
    const QString a = dir.Write("x/a.rtf", kRtf);
    const QString b = dir.Write("y/b.c.rtf", kRtf);
    BatchPlan beside = MakePlan({a, b}, Options());
    ASSERT_EQ(beside.documents.size(), 2u);
    // Beside the input, only the last extension is replaced: b.c.rtf becomes b.c.tiff.
    EXPECT_EQ(beside.documents[0].output, dir.Path("x/a.tiff"));
    EXPECT_EQ(beside.documents[1].output, dir.Path("y/b.c.tiff"));

    BatchOptions numbered = Options(dir.Path("out"));
    // {n} is the document's 1-based position and {name} is the file name without its last
    // extension.
    numbered.nameTemplate = "{n}_{name}.tif";
    BatchPlan intoFolder = MakePlan({a, b}, numbered);
    EXPECT_EQ(intoFolder.documents[0].output, dir.Path("out/1_a.tif"));
    EXPECT_EQ(intoFolder.documents[1].output, dir.Path("out/2_b.c.tif"));
    EXPECT_EQ(intoFolder.documents[1].status, Status::Pending);
}

// --keep-tree: each output at its input's place below the folder it was found in (files given
// by name: below their common folder), so equal names in different folders stay apart.
TEST(BatchPlanning, AKeptTreeGivesEqualNamesTheirOwnOutputs) {
    TempDir dir;
    const QString a = dir.Write("in/2019/letter.rtf", kRtf);
    const QString b = dir.Write("in/2020/march/letter.rtf", kRtf);
    const QString top = dir.Write("in/letter.rtf", kRtf);
    const QString listed1 = dir.Write("listed/x/memo.rtf", kRtf);
    const QString listed2 = dir.Write("listed/y/z/memo.rtf", kRtf);
    const QString out = dir.Path("out");
    const struct {
        const char* name;
        QStringList paths;
        QString nameTemplate;
        QStringList outputs;  // in input order
    } cases[] = {
        {"a walked folder",
         {dir.Path("in")},
         "{name}.tiff",
         {out + "/2019/letter.tiff", out + "/2020/march/letter.tiff", out + "/letter.tiff"}},
        {"{dir} placed by the template",
         {dir.Path("in")},
         "tiff/{dir}/{n}-{name}.tif",
         {out + "/tiff/2019/1-letter.tif", out + "/tiff/2020/march/2-letter.tif",
          out + "/tiff/3-letter.tif"}},
        {"{dir} in the name",
         {dir.Path("in")},
         "{dir}_{name}.tiff",
         {out + "/2019_letter.tiff", out + "/2020/march_letter.tiff", out + "/_letter.tiff"}},
        {"files given by name",
         {listed1, listed2},
         "{name}.tiff",
         {out + "/x/memo.tiff", out + "/y/z/memo.tiff"}},
        {"one file given by name", {listed2}, "{name}.tiff", {out + "/memo.tiff"}},
        {"a file given by name and a folder",
         {a, dir.Path("in/2020")},
         "{name}.tiff",
         {out + "/letter.tiff", out + "/march/letter.tiff"}},
        // Found by the walk and by name: the walk's root keeps more of its tree.
        {"a file also given by name",
         {b, dir.Path("in")},
         "{name}.tiff",
         {out + "/2019/letter.tiff", out + "/2020/march/letter.tiff", out + "/letter.tiff"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BatchOptions options = Options(out);
        options.keepTree = true;
        options.nameTemplate = c.nameTemplate;
        // CollectBatchInputs keeps where each input was found, which MakePlan needs for the kept
        // tree. The earlier tests pass plain path lists instead.
        const std::vector<BatchInput> inputs =
            CollectBatchInputs({c.paths, {}, {"rtf"}}, [](const QString&) {});
        const BatchPlan plan = MakePlan(inputs, options);
        EXPECT_TRUE(plan.collisions.empty());
        QStringList outputs;
        for (const Document& document : plan.documents) {
            outputs << document.output;
            EXPECT_EQ(document.status, Status::Pending) << document.reason.toStdString();
        }
        EXPECT_EQ(outputs, c.outputs);
    }
    // Without --keep-tree the three letters would share one output.
    EXPECT_EQ(MakePlan(Collect({dir.Path("in")}), Options(out)).collisions.size(), 1u);
    (void)top;
}

// A link among the kept tree's folders could lead out of -o: the documents below it are refused
// (listed with the reason), the others go ahead, and the folders are made when the run starts.
TEST(BatchPlanning, AKeptTreeIsNeverWrittenThroughALink) {
    TempDir dir;
    dir.Write("in/safe/a.rtf", kRtf);
    dir.Write("in/linked/b.rtf", kRtf);
    dir.Write("in/file/c.rtf", kRtf);
    const QString outside = dir.MakeDir("outside");
    const QString out = dir.MakeDir("out");
    // out/linked is a link leading out of the output folder; out/file, written next, is a regular
    // file where a folder would be needed.
    ASSERT_EQ(::symlink(NativePath(outside).constData(), NativePath(out + "/linked").constData()),
              0);
    dir.Write("out/file", "not a folder");
    BatchOptions options = Options(out);
    options.keepTree = true;
    const BatchPlan plan = MakePlan(
        CollectBatchInputs({{dir.Path("in")}, {}, {"rtf"}}, [](const QString&) {}), options);
    // Documents come in walked path order: file/c, linked/b, safe/a.
    ASSERT_EQ(plan.documents.size(), 3u);
    EXPECT_EQ(plan.documents[0].output, out + "/file/c.tiff");
    EXPECT_EQ(plan.documents[0].status, Status::Failed);
    EXPECT_TRUE(plan.documents[0].reason.contains("is not a folder"))
        << plan.documents[0].reason.toStdString();
    EXPECT_EQ(plan.documents[1].status, Status::Failed);
    // The reason names the exact link that was found, so the user can see which folder to remove.
    EXPECT_TRUE(plan.documents[1].reason.contains(out + "/linked is a link"))
        << plan.documents[1].reason.toStdString();
    // safe/a is planned normally, even though its folder does not exist yet.
    EXPECT_EQ(plan.documents[2].status, Status::Pending);

    // With false, PrepareFoldersBelow only checks the way down and makes nothing. An empty string
    // means no problem.
    EXPECT_EQ(PrepareFoldersBelow(out, out + "/safe/deeper/a.tiff", false), QString());
    EXPECT_FALSE(QFileInfo::exists(out + "/safe")) << "a look makes nothing";
    EXPECT_EQ(PrepareFoldersBelow(out, out + "/safe/deeper/a.tiff", true), QString());
    EXPECT_TRUE(QFileInfo(out + "/safe/deeper").isDir());
    // Creating through the link is refused, and nothing appears in the link's target.
    EXPECT_TRUE(PrepareFoldersBelow(out, out + "/linked/new/b.tiff", true).contains("is a link"));
    EXPECT_TRUE(QDir(outside).isEmpty()) << "nothing made through the link";
    // An output that is not below the given root is refused.
    EXPECT_FALSE(PrepareFoldersBelow(out, dir.Path("elsewhere/x.tiff"), true).isEmpty());
}

TEST(BatchPlanning, InputsWithOneOutputAreAllNamedAndNothingIsPlanned) {
    TempDir dir;
    const QString docx = dir.Write("in/good.docx", "PK");
    const QString rtf = dir.Write("in/good.rtf", kRtf);
    const QString other = dir.Write("other/good.rtf", kRtf);
    const QString fine = dir.Write("in/unique.rtf", kRtf);
    const BatchPlan plan = MakePlan({docx, rtf, other, fine}, Options(dir.Path("out")));
    // Every input that maps to a shared output is named in the collision, in input order.
    ASSERT_EQ(plan.collisions.size(), 1u);
    EXPECT_EQ(plan.collisions[0].output, dir.Path("out/good.tiff"));
    EXPECT_EQ(plan.collisions[0].inputs, QStringList({docx, rtf, other}));
    // A single collision plans no documents at all, not even the unique one.
    EXPECT_TRUE(plan.documents.empty());

    // Beside their inputs the two folders keep them apart; a template with {ext} does too.
    EXPECT_TRUE(MakePlan({rtf, other}, Options()).collisions.empty());
    BatchOptions withExtension = Options(dir.Path("out"));
    // {ext} keeps the two kinds apart: good.docx.tiff and good.rtf.tiff.
    withExtension.nameTemplate = "{name}.{ext}.tiff";
    EXPECT_TRUE(MakePlan({docx, rtf}, withExtension).collisions.empty());
}

TEST(BatchPlanning, ExistingOutputsFollowThePolicy) {
    TempDir dir;
    const QString good = dir.Write("in/good.rtf", kRtf);
    const QString bad = dir.Write("in/bad.rtf", "not rtf");
    dir.Write("out/good.tiff", "old");
    dir.Write("out/bad.tiff", "old");
    dir.MakeDir("out/folder.tiff");
    const QString folderNamed = dir.Write("in/folder.rtf", kRtf);
    const struct {
        ExistingOutput policy;
        Status good, bad, folder;
    } cases[] = {
        {ExistingOutput::Fail, Status::Failed, Status::Failed, Status::Failed},
        {ExistingOutput::Overwrite, Status::Pending, Status::Failed, Status::Failed},
        {ExistingOutput::Skip, Status::Skipped, Status::Skipped, Status::Skipped},
    };
    // Each outcome's report code: what a script tests instead of the reason's words.
    const auto codeOf = [](Status status, const char* failedCode) -> QString {
        // A pending document has no code, and a skipped one always has "output-exists".
        if (status == Status::Pending) return "";
        return status == Status::Skipped ? "output-exists" : failedCode;
    };
    for (const auto& c : cases) {
        BatchOptions options = Options(dir.Path("out"));
        options.existing = c.policy;
        const BatchPlan plan = MakePlan({bad, folderNamed, good}, options);
        ASSERT_EQ(plan.documents.size(), 3u);
        EXPECT_EQ(plan.documents[0].status, c.bad) << int(c.policy);
        EXPECT_EQ(plan.documents[1].status, c.folder) << int(c.policy);
        EXPECT_EQ(plan.documents[2].status, c.good) << int(c.policy);
        EXPECT_EQ(plan.documents[0].code, codeOf(c.bad, "wrong-kind")) << int(c.policy);
        EXPECT_EQ(plan.documents[1].code,
                  codeOf(c.folder,
                         c.policy == ExistingOutput::Fail ? "output-exists" : "output-is-folder"))
            << int(c.policy);
        EXPECT_EQ(plan.documents[2].code, codeOf(c.good, "output-exists")) << int(c.policy);
    }
    BatchOptions refuse = Options(dir.Path("out"));
    // With the default policy, an existing output is refused, and the reason points to
    // --overwrite.
    const BatchPlan plan = MakePlan({good}, refuse);
    EXPECT_TRUE(plan.documents[0].reason.contains("--overwrite"))
        << plan.documents[0].reason.toStdString();
    // Nothing was touched while planning.
    QFile old(dir.Path("out/good.tiff"));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old");
}

// With --split-pages a document's output is its page files: their names are checked against the
// other documents' before anything runs, and those on disk are its existing output.
TEST(BatchPlanning, SplitPagesAreTheOutputWhenPlanning) {
    TempDir dir;
    const QString a = dir.Write("in/a.rtf", kRtf);
    const QString a1 = dir.Write("in/a1.rtf", kRtf);
    const QString b = dir.Write("in/b.rtf", kRtf);
    const QString odd = dir.Write("in/odd{page}.rtf", kRtf);
    BatchOptions options = Options(dir.Path("out"));
    options.splitPages = true;
    options.nameTemplate = "{name}{page}.tiff";
    // a's page 12 and a1's page 2 would both be a12.tiff.
    BatchPlan plan = MakePlan({a, a1, b}, options);
    ASSERT_EQ(plan.collisions.size(), 1u);
    EXPECT_EQ(plan.collisions[0].inputs, QStringList({a, a1}));
    EXPECT_TRUE(plan.documents.empty());
    // A separator keeps page numbers apart from the name, so there is no collision.
    options.nameTemplate = "{name}-{page}.tiff";
    EXPECT_TRUE(MakePlan({a, a1, b}, options).collisions.empty());

    // Page files on disk are the output, for each policy; other names are not.
    dir.Write("out/a-1.tiff", "old");
    dir.Write("out/a-2.tiff", "old");
    // b-x.tiff does not match b's page pattern because x is not a page number, and a1.tiff lacks
    // the separator, so neither counts as an existing page file.
    dir.Write("out/b-x.tiff", "not a page");
    dir.Write("out/a1.tiff", "not a page of a1");
    const struct {
        ExistingOutput policy;
        Status a;
    } cases[] = {
        {ExistingOutput::Fail, Status::Failed},
        {ExistingOutput::Overwrite, Status::Pending},
        {ExistingOutput::Skip, Status::Skipped},
    };
    for (const auto& c : cases) {
        options.existing = c.policy;
        plan = MakePlan({a, a1, b, odd}, options);
        ASSERT_EQ(plan.documents.size(), 4u);
        EXPECT_EQ(plan.documents[0].status, c.a) << int(c.policy);
        EXPECT_TRUE(plan.documents[0].split);
        // A split document's output is the pattern itself, with {page} left in place.
        EXPECT_EQ(plan.documents[0].output, dir.Path("out/a-{page}.tiff"));
        EXPECT_EQ(plan.documents[1].status, Status::Pending) << int(c.policy);
        EXPECT_EQ(plan.documents[2].status, Status::Pending) << int(c.policy);
        // A name holding {page} would name its pages by its own {page}.
        EXPECT_EQ(plan.documents[3].status, Status::Failed) << int(c.policy);
        EXPECT_TRUE(plan.documents[3].reason.contains("{page}"));
    }
    // The last pass, Skip, leaves the list of page files found on disk in outputs, in page order.
    EXPECT_EQ(plan.documents[0].outputs,
              QStringList({dir.Path("out/a-1.tiff"), dir.Path("out/a-2.tiff")}));
    // The {page:2} form does not match the one-digit files a-1 and a-2.
    EXPECT_EQ(ExistingPageFiles(dir.Path("out/a-{page:2}.tiff")), QStringList());
    options.existing = ExistingOutput::Fail;
    plan = MakePlan({a}, options);
    EXPECT_TRUE(plan.documents[0].reason.contains("page files exist"))
        << plan.documents[0].reason.toStdString();
    // The report names the page files beside the pattern.
    const QJsonObject line = QJsonDocument::fromJson(ReportLine(plan.documents[0])).object();
    EXPECT_EQ(line["output"].toString(), dir.Path("out/a-{page}.tiff"));
    EXPECT_TRUE(line["outputs"].isArray());
}

TEST(BatchPlanning, AnOutputThatWouldReplaceItsInputIsRefused) {
    TempDir dir;
    const QString input = dir.Write("scan.tiff.rtf", kRtf);
    BatchOptions options;
    // {name} keeps "scan.tiff" and {ext} is "rtf", so the output beside the input is the input
    // path itself. It is refused even with Overwrite.
    options.nameTemplate = "{name}.{ext}";
    options.existing = ExistingOutput::Overwrite;
    const BatchPlan plan = MakePlan({input}, options);
    ASSERT_EQ(plan.documents.size(), 1u);
    EXPECT_EQ(plan.documents[0].status, Status::Failed);
    EXPECT_EQ(plan.documents[0].code, "output-is-input");
}

TEST(BatchPlanning, ShardsSplitTheSortedBatchWithoutOverlap) {
    TempDir dir;
    QStringList inputs;
    // Single-digit names keep input order equal to sorted order, so inputs[position - 1] is the
    // document at that position.
    for (int i = 0; i < 10; ++i) inputs << dir.Write(QString("in/%1.rtf").arg(i), kRtf);
    QList<int> seen;
    for (int index = 0; index < 3; ++index) {
        BatchOptions options = Options(dir.Path("out"));
        // Shard{index, 3}: position p, counted from 1 across the whole batch, goes to the shard
        // where (p - 1) % 3 equals index.
        options.shard = Shard{index, 3};
        const BatchPlan plan = MakePlan(inputs, options);
        // total is the size of the whole batch, not of the shard.
        EXPECT_EQ(plan.total, 10);
        for (const Document& document : plan.documents) {
            EXPECT_EQ((document.position - 1) % 3, index);
            // Names numbered by position are the same whichever shard converts the document.
            EXPECT_EQ(document.input, inputs[document.position - 1]);
            seen << document.position;
        }
    }
    // After sorting, the positions from all three shards equal 1 to 10 exactly once each, so the
    // shards leave no gap and have no overlap.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, QList<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace vellumate::batch
