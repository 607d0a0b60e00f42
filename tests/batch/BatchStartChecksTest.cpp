// What vellumate-convert finds before any office starts: an output folder it cannot write, inputs
// that would share one output (with advice that works), and options checked without a run. The
// office named is a stand-in that leaves a mark if it is ever started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "support/TempDir.h"

using vellumate::testing::TempDir;

namespace {

// Holds what one child process left behind: its exit code, or -1 when it did not end normally,
// plus its standard output and standard error decoded from the local 8-bit encoding.
struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

// Starts the program directly, with no shell, and waits up to 60 seconds. Both streams are read
// only after the process has ended, so each one is collected whole.
RunResult RunProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // A run that times out or never starts gives -1, with Qt's error text in place of standard
    // error. The exit-code checks then fail and print that reason.
    if (!process.waitForFinished(60000)) return {-1, {}, process.errorString()};
    // A crash or kill counts as -1, whatever exit code Qt holds, so an abnormal end can never pass
    // for exit status 0, 1 or 2.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// Built from the VELLUMATE_BIN environment variable on every call; if that variable is unset, the
// path becomes /vellumate-convert.
QString Converter() { return qEnvironmentVariable("VELLUMATE_BIN") + "/vellumate-convert"; }

// A temporary folder others may enter and read, for a run as another account.
struct OpenTempDir : TempDir {
    // Mode 0755 on the top folder lets a lowered account pass through it to the documents and the
    // office script.
    OpenTempDir() { ::chmod(QFile::encodeName(path()).constData(), 0755); }
    // Writes a short valid RTF body at the relative path and returns the full path. The document's
    // folder gets 0755 and the file 0644, so another account can read it.
    QString Document(const QString& relative) const {
        const QString path = Write(relative, "{\\rtf1\\ansi Hello}");
        ::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0755);
        ::chmod(QFile::encodeName(path).constData(), 0644);
        return path;
    }
    // Writes a shell script whose only action is to touch office-ran in the temporary folder. The
    // tests check that this file never appears, which shows no office was launched.
    QString Office() const {
        const QString office =
            Write("office", QString("#!/bin/sh\ntouch '%1'\n").arg(Path("office-ran")).toUtf8());
        ::chmod(QFile::encodeName(office).constData(), 0755);
        return office;
    }
};

}  // namespace

// The tests run as root in CI, which may write anywhere: the converter then runs as the account
// nobody, for whom a root-owned folder is not writable.
TEST(ConverterStartChecks, AnOutputFolderThatCannotBeWrittenEndsTheRunBeforeAnyOffice) {
    OpenTempDir dir;
    const QString input = dir.Document("in/a.rtf");
    const QString office = dir.Office();
    // A plain file given as -o, so the output path exists but is not a folder.
    const QString notAFolder = dir.Write("file.txt");
    // Made while still writable and closed to 0555 only after the root checks below.
    const QString closed = dir.MakeDir("closed");
    QStringList runAs;
    // Permission bits do not stop root from writing, so as root the converter runs through setpriv
    // under another uid and gid, with no supplementary groups.
    if (geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (setpriv.isEmpty())
            GTEST_SKIP() << "running as root and setpriv (util-linux) is missing";
        runAs = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        // A trial --version run under the lowered account shows that it can execute the binary.
        // Otherwise the test is skipped instead of reporting failures that have nothing to do with
        // the output folder.
        if (RunProgram(runAs[0], runAs.mid(1) + QStringList{Converter(), "--version"}).exitCode !=
            0) {
            GTEST_SKIP() << "the account nobody cannot run " << Converter().toStdString();
        }
    }
    ::chmod(QFile::encodeName(closed).constData(), 0555);

    // Each case pairs an unusable -o with the exact error text it must produce. The third case
    // requires the converter to try making a subfolder inside the closed folder.
    const struct {
        const char* name;
        QString output;
        QString says;
    } cases[] = {
        {"a file", notAFolder, "cannot write to " + notAFolder + ": Not a directory"},
        {"a folder without write permission", closed,
         "cannot write to " + closed + ": Permission denied"},
        {"a folder to be made where that is not allowed", closed + "/sub",
         "cannot make the output folder " + closed + "/sub: Permission denied"},
    };
    for (const auto& c : cases) {
        // Every case runs twice, once as a real run and once with --check-options. Both must
        // refuse the folder with exit status 2 and the same message.
        for (const bool check : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (check ? " (--check-options)" : ""));
            QStringList arguments{Converter(),
                                  "--office",
                                  office,
                                  "-o",
                                  c.output,
                                  "--report",
                                  dir.Path("report.jsonl"),
                                  input};
            // Inserted at index 1, right after the converter path. runAs is prepended afterwards,
            // so setpriv and its own arguments still come first.
            if (check) arguments.insert(1, "--check-options");
            const QStringList command = runAs + arguments;
            // command[0] is setpriv when the account is lowered; otherwise it is the converter
            // itself.
            const RunResult result = RunProgram(command[0], command.mid(1));
            EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
            EXPECT_TRUE(result.err.contains(c.says)) << result.err.toStdString();
        }
    }
    // Checked once, after all six runs, so a mark left by any one of them fails the test.
    EXPECT_FALSE(QFile::exists(dir.Path("office-ran"))) << "an office was started";
    EXPECT_FALSE(QFile::exists(dir.Path("report.jsonl")));
    EXPECT_FALSE(QFile::exists(closed + "/sub"));
}

TEST(ConverterStartChecks, CheckOptionsReadsAsARunWouldAndMakesNothing) {
    OpenTempDir dir;
    const QString input = dir.Document("in/a.rtf");
    const QString office = dir.Office();
    // The -o folder does not exist yet, so a check that created it would leave "new" behind.
    const QString out = dir.Path("new/out");
    const QString report = dir.Path("report.jsonl");
    // Each case appends its options to one shared command line. Because a case may repeat an
    // option the base command already has, a second -o produces the "more than once" error.
    const struct {
        const char* name;
        QStringList options;
        int exitCode;
        const char* says;
    } cases[] = {
        {"fine", {"--mode", "gray", "--timeout", "86400"}, 0, ""},
        {"a clash with a job script's own option",
         {"--skip-existing", "--overwrite"},
         2,
         "exclude each other"},
        {"out of range", {"--dpi", "5000"}, 2, "--dpi takes"},
        {"a timeout above a day", {"--timeout", "86401"}, 2, "--timeout takes"},
        {"a second output folder",
         {"-o", dir.Path("other")},
         2,
         "--output is given more than once"},
        {"a list that cannot be read", {"--from-list", dir.Path("no-list")}, 2, "no-list"},
        {"every output the same",
         {"--name", "same.tiff", dir.Document("in/b.rtf")},
         2,
         "same output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's options come after the input document, so the converter must accept options
        // that follow a document.
        const RunResult result =
            RunProgram(Converter(), QStringList{"--check-options", "--office", office, "-o", out,
                                                "--report", report, input} +
                                        c.options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(c.says)) << result.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.Path("new"))) << "a check makes no folder";
    EXPECT_FALSE(QFile::exists(report)) << "a check writes no report";
    EXPECT_FALSE(QFile::exists(dir.Path("office-ran"))) << "an office was started";
}

// Two documents that would write one TIFF: the advice names only what gives each its own, and
// following it passes the same check.
TEST(ConverterStartChecks, NameClashAdviceWorks) {
    OpenTempDir dir;
    const QString office = dir.Office();
    const QString out = dir.MakeDir("out");
    // advice must appear in the error and notAdvised must not. following is a full replacement for
    // options and has to pass --check-options.
    const struct {
        const char* name;
        QStringList inputs;
        QStringList options;
        const char* advice;      // said
        QStringList following;   // the options that follow the advice
        const char* notAdvised;  // not said: it would clash the same way
        bool keepTreeAdvised;    // --keep-tree tells them apart
    } cases[] = {
        {"letter.rtf in two folders",
         {dir.Document("a/letter.rtf"), dir.Document("b/letter.rtf")},
         {"-o", out},
         "leave out -o",
         {},
         "{name}.{ext}.tiff",
         true},
        {"letter.rtf and letter.docx in one folder",
         {dir.Document("c/letter.rtf"), dir.Document("c/letter.docx")},
         {"-o", out, "--extensions", "rtf,docx"},
         "--name '{name}.{ext}.tiff'",
         {"-o", out, "--extensions", "rtf,docx", "--name", "{name}.{ext}.tiff"},
         "leave out -o",
         false},
        {"names that differ only in case",
         {dir.Document("d/letter.rtf"), dir.Document("d/letter.RTF")},
         {"-o", out, "--extensions", "rtf,RTF"},
         "--name '{n}-{name}.tiff'",
         {"-o", out, "--extensions", "rtf,RTF", "--name", "{n}-{name}.tiff"},
         "leave out -o",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult clash =
            RunProgram(Converter(), QStringList{"--office", office} + c.options + c.inputs);
        EXPECT_EQ(clash.exitCode, 2) << clash.err.toStdString();
        EXPECT_TRUE(clash.err.contains("would be written to the same output"))
            << clash.err.toStdString();
        EXPECT_TRUE(clash.err.contains(c.advice)) << clash.err.toStdString();
        EXPECT_FALSE(clash.err.contains(c.notAdvised)) << clash.err.toStdString();
        // --keep-tree must be mentioned exactly when the case marks it as helpful, and not
        // otherwise.
        EXPECT_EQ(clash.err.contains("--keep-tree"), c.keepTreeAdvised) << clash.err.toStdString();
        // For folders a and b, --keep-tree keeps the two outputs under separate subfolders, so the
        // same options with it added must pass the check.
        if (c.keepTreeAdvised) {
            const RunResult tree = RunProgram(
                Converter(), QStringList{"--check-options", "--office", office, "--keep-tree"} +
                                 c.options + c.inputs);
            EXPECT_EQ(tree.exitCode, 0) << tree.err.toStdString();
        }
        // following replaces c.options entirely; in the first case it is empty, so only the office
        // and the inputs remain.
        const RunResult followed =
            RunProgram(Converter(),
                       QStringList{"--check-options", "--office", office} + c.following + c.inputs);
        EXPECT_EQ(followed.exitCode, 0) << followed.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.Path("office-ran"))) << "an office was started";
}

// --dry-run lists what a run would do with each document and ends with the run's exit status,
// converting nothing, making nothing and starting no office.
TEST(ConverterStartChecks, DryRunListsEachDocumentAndExitsAsTheRunWould) {
    OpenTempDir dir;
    const QString office = dir.Office();
    const QString a = dir.Document("in/a/letter.rtf");
    const QString b = dir.Document("in/b/letter.rtf");
    // Its contents are not RTF, so the converter refuses this document, and the run the dry run
    // mimics ends with status 1.
    const QString junk = dir.Write("in/junk.rtf", "not rtf");
    const QString out = dir.Path("out");
    const QString report = dir.Path("report.jsonl");
    // The verb columns are padded to one width ("convert  ", "skip     ", "refuse   "), so the
    // expected strings carry that spacing.
    const struct {
        const char* name;
        QStringList arguments;
        int exitCode;
        QStringList says;  // on standard output, or on standard error for exit status 2
    } cases[] = {
        {"documents given by name keep their tree",
         {"--report", report, "--keep-tree", "-o", out, a, b},
         0,
         {"convert  " + a + " -> " + out + "/a/letter.tiff",
          "convert  " + b + " -> " + out + "/b/letter.tiff",
          "2 documents: 2 to convert, 0 to skip, 0 refused; nothing converted (dry run)"}},
        // Each folder given is the top of its own tree: two side by side meet at the top of -o.
        {"two folders side by side",
         {"--keep-tree", "-o", out, dir.Path("in/a"), dir.Path("in/b")},
         2,
         {"would be written to the same output", out + "/letter.tiff"}},
        {"names that would clash",
         {"-o", out, a, b},
         2,
         {"would be written to the same output", "--keep-tree"}},
        {"a refused document and a kept tree",
         {"--keep-tree", "-o", out, dir.Path("in")},
         1,
         {"convert  " + a + " -> " + out + "/a/letter.tiff",
          "convert  " + b + " -> " + out + "/b/letter.tiff",
          "refuse   " + junk + ": is not an RTF document",
          "3 documents: 2 to convert, 0 to skip, 1 refused"}},
        {"an existing output left", {"--skip-existing", a}, 0, {"skip     " + a}},
        {"a missing document", {dir.Path("in/gone.rtf")}, 1, {"does not exist"}},
        {"one part of a batch",
         {"--shard", "1/2", "-o", out, "--keep-tree", dir.Path("in")},
         0,
         {"1 document: 1 to convert", "part 1/2 of a batch of 3"}},
        {"a report that cannot be written",
         {"--report", dir.Path("no/such/folder/r.jsonl"), a},
         2,
         {"cannot write the report"}},
        {"a log that cannot be written",
         {"--log", dir.Path("no/such/folder/run.log"), a},
         2,
         {"cannot write the log"}},
    };
    // Written after the cases are built but before any run, so the --skip-existing case finds an
    // earlier output beside a.
    dir.Write("in/a/letter.tiff", "an earlier output");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            RunProgram(Converter(), QStringList{"--dry-run", "--office", office} + c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << result.out.toStdString() << result.err.toStdString();
        for (const QString& said : c.says) {
            // Exit status 2 means the expected text is on standard error; every other status means
            // it is on standard output.
            EXPECT_TRUE((c.exitCode == 2 ? result.err : result.out).contains(said))
                << said.toStdString() << "\n"
                << result.out.toStdString() << result.err.toStdString();
        }
    }
    // Several cases name out with --keep-tree, and none may create it.
    EXPECT_FALSE(QFile::exists(out)) << "a dry run makes no folder";
    EXPECT_FALSE(QFile::exists(report)) << "a dry run writes no report";
    EXPECT_FALSE(QFile::exists(dir.Path("office-ran"))) << "an office was started";
}

// --log without an office: documents settled before anything runs (one skipped, one missing) go
// to the log and the report with their codes; a log that cannot be opened is a start error; one
// that fails mid-run is said once and the run ends as it would have.
TEST(ConverterStartChecks, TheLogTellsTheRunAndOnlyALogThatCannotBeOpenedStopsIt) {
    OpenTempDir dir;
    const QString office = dir.Office();
    const QString input = dir.Document("in/a.rtf");
    const QString missing = dir.Path("in/missing.rtf");
    // The existing out/a.tiff makes --skip-existing skip a, and missing.rtf is never written, so
    // neither document needs an office.
    dir.Write("out/a.tiff", "earlier");
    // The log starts with one stamped line, which the run must keep and append after.
    const QString log = dir.Write("run.log", "2026-01-01T00:00:00.000Z an earlier run\n");
    const QString report = dir.Path("report.jsonl");
    // Shared by every run below; joined with spaces, it must match the end of the start line word
    // for word.
    const QStringList common{"--office", office,          "--skip-existing",
                             "-o",       dir.Path("out"), "--report",
                             report,     input,           missing};

    // The log's folder does not exist, so the run ends at start with status 2 and writes no
    // report.
    RunResult result =
        RunProgram(Converter(), QStringList{"--log", dir.Path("no-folder/run.log")} + common);
    EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains("cannot write the log " + dir.Path("no-folder/run.log")))
        << result.err.toStdString();
    EXPECT_FALSE(QFile::exists(report));

    result = RunProgram(Converter(), QStringList{"--log", log} + common);
    // Status 1 because one document failed as not found, even though no office ran.
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    QFile logFile(log);
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(logFile.readAll()).split('\n', Qt::SkipEmptyParts);
    // Five lines: the earlier one, the start line, one line for each of the two documents, and the
    // end line.
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "2026-01-01T00:00:00.000Z an earlier run");
    // Every line, the earlier one included, starts with a UTC timestamp with milliseconds,
    // followed by a space.
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
    for (const QString& line : lines)
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines[1].contains(" start: vellumate-convert ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith("--log " + log + " " + common.join(' ')))
        << lines[1].toStdString();
    const QString ends = lines.mid(2, 2).join('\n');
    EXPECT_TRUE(ends.contains("skipped: " + input + " [output-exists] output exists"))
        << ends.toStdString();
    EXPECT_TRUE(ends.contains("failed: " + missing + " [not-found] does not exist"))
        << ends.toStdString();
    // The end totals match the two settled documents: 0 converted, 1 failed, 1 skipped.
    EXPECT_TRUE(lines[4].contains(" end: 0 converted, 1 failed, 1 skipped, in "))
        << lines[4].toStdString();
    QFile reportFile(report);
    ASSERT_TRUE(reportFile.open(QIODevice::ReadOnly));
    const QByteArray reported = reportFile.readAll();
    EXPECT_TRUE(reported.contains("\"code\":\"output-exists\"")) << reported.toStdString();
    EXPECT_TRUE(reported.contains("\"code\":\"not-found\"")) << reported.toStdString();

    if (QFile::exists("/dev/full")) {
        // Every write to /dev/full fails with "no space left on device".
        result = RunProgram(Converter(), QStringList{"--log", "/dev/full", "--verbose"} + common);
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        // The failing log is reported exactly once, although many lines are written to it, and the
        // exit status stays 1, as with a writable log.
        EXPECT_EQ(result.err.count("the log /dev/full cannot be written"), 1)
            << result.err.toStdString();
        // --verbose still tells each document.
        EXPECT_TRUE(result.err.contains("failed: " + missing + " [not-found]"))
            << result.err.toStdString();
    }
    // Across all three runs, including the one whose log could not be written, the office script
    // never ran.
    EXPECT_FALSE(QFile::exists(dir.Path("office-ran"))) << "an office was started";
}
