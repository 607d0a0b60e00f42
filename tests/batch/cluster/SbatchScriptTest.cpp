/*
 * Runs vellumate-sbatch.sh as a child process in three roles: as a submitter in --dry-run or
 * --wait mode, as one task of an array under SLURM_* variables, and as a refuser of input that
 * cannot work. Small shell scripts written into a TempDir act as the converter and as sbatch. The
 * recorder writes the arguments it received to a file, so a test can compare what a task passed
 * with an expected list. Dry runs print the sbatch command shell-quoted, and ShellWords turns it
 * back into words through bash before comparing. Each test makes its own TempDir and shares
 * nothing with the others.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "support/TempDir.h"

using vellumate::testing::TempDir;

namespace {

// Outcome of one child process; exitCode is -1 when the child timed out, failed to start or did
// not exit normally.
struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

// Runs the program and waits at most 30 seconds; an empty folder leaves the child in the caller's
// working directory.
RunResult RunCommand(
    const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
    const QString& folder = {}) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    // On a timeout or a failed start, no output is kept and err holds QProcess's description of
    // the error.
    if (!process.waitForFinished(30000)) return {-1, {}, process.errorString()};
    // A crash maps to -1, so it can never pass for the 0, 1 or 2 the tests expect.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// Built from VELLUMATE_BIN; an unset variable yields a path at the root, and every run then fails.
QString Script() { return qEnvironmentVariable("VELLUMATE_BIN") + "/vellumate-sbatch.sh"; }

// An executable that writes its arguments, one a line, to `record`; the job script's check of the
// options (--check-options) it passes without a word.
QString WriteRecorder(const TempDir& dir, const QString& name, const QString& record) {
    // The record path goes between single quotes in the script text, so it must hold no single
    // quote.
    const QString path =
        dir.Write(name, QStringLiteral("#!/bin/sh\n[ \"$1\" = --check-options ] && exit 0\n"
                                       "printf '%s\\n' \"$@\" > '%1'\n")
                            .arg(record)
                            .toUtf8());
    // Write makes a plain file; without the owner execute bit the script would refuse the
    // converter as not executable.
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

// The empty piece after a final newline is dropped; a file that cannot be opened reads as "<not
// written>", so a failed comparison says why instead of showing an empty list.
QStringList Lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {"<not written>"};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The words of a line printed with printf %q, as the shell reads them back.
QStringList ShellWords(const QString& line) {
    const RunResult words =
        RunCommand("bash", {"-c", "eval \"set -- $1\"; printf '%s\\n' \"$@\"", "_", line});
    QStringList list = words.out.split('\n');
    if (!list.isEmpty() && list.last().isEmpty()) list.removeLast();
    return list;
}

}  // namespace

// The dry run's sbatch command and then the task's converter command line, including report and
// node file names across a Slurm restart.
TEST(SbatchScript, SubmitsOneArrayWhoseTasksRunTheConverterOnTheirShare) {
    TempDir dir;
    const QString convert = WriteRecorder(dir, "bin/convert", dir.Path("args"));
    // Spaces in the list's name check that quoting survives into the submitted command.
    const QString list = dir.Write("docs list.txt", "a.rtf\n");
    // A space, single quotes and a $ in the output folder check that nothing is split or expanded
    // on the way.
    const QString out = dir.Path("out 'quoted' $dir");
    // -n 3 with --max-running 2 must give --array=0-2%2, and -c 1 gives --cpus-per-task=1; the
    // words after "--" are the converter's own options.
    const RunResult dry = RunCommand(
        Script(), {"--dry-run", "-n",   "3",  "-c",    "1",      "--max-running", "2",
                   "-p",        "main", "-t", "10:00", "-s",     "--exclusive",   "--convert",
                   convert,     list,   out,  "--",    "--mode", "gray",          "two words"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_TRUE(QFileInfo(out + "/.reports").isDir())
        << "the report folder is made before submitting";
    // The script submits its own canonical path with --task, then the converter, list, output
    // folder and options, so each array task reruns the script in task mode; %A and %a are Slurm's
    // array job id and task index.
    const QStringList expected = {"sbatch",
                                  "--parsable",
                                  "--array=0-2%2",
                                  "--cpus-per-task=1",
                                  "--job-name=vellumate",
                                  "--output=" + out + "/.reports/slurm-%A_%a.out",
                                  "--partition=main",
                                  "--time=10:00",
                                  "--exclusive",
                                  QFileInfo(Script()).canonicalFilePath(),
                                  "--task",
                                  convert,
                                  list,
                                  out,
                                  "--",
                                  "--mode",
                                  "gray",
                                  "two words"};
    // trimmed drops the final newline before the words are parsed.
    EXPECT_EQ(ShellWords(dry.out.trimmed()), expected) << dry.out.toStdString();

    // What one task of that array runs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Job 41 and task 2 name the report task-41_2.jsonl; the 3 CPUs become "-j 3".
    environment.insert("SLURM_ARRAY_JOB_ID", "41");
    environment.insert("SLURM_ARRAY_TASK_ID", "2");
    environment.insert("SLURM_CPUS_PER_TASK", "3");
    const RunResult task = RunCommand(
        Script(), {"--task", convert, list, out, "--", "--mode", "gray", "two words"}, environment);
    ASSERT_EQ(task.exitCode, 0) << task.err.toStdString();
    // The options the script sets come first, then the user's options in their order, with "two
    // words" still one word.
    EXPECT_EQ(Lines(dir.Path("args")),
              (QStringList{"--shard", "auto", "--skip-existing", "--from-list", list, "-o", out,
                           "--report", out + "/.reports/task-41_2.jsonl", "-j", "3", "--mode",
                           "gray", "two words"}));

    // Beside its report, the node it runs on; started again by Slurm (its node failed), a report
    // of its own, so that the first attempt's stays.
    environment.insert("SLURMD_NODENAME", "node7");
    // With SLURMD_NODENAME set, the task writes that name into a .node file beside its report.
    ASSERT_EQ(RunCommand(Script(), {"--task", convert, list, out, "--"}, environment).exitCode, 0);
    EXPECT_EQ(Lines(out + "/.reports/task-41_2.node"), QStringList{"node7"});
    environment.insert("SLURMD_NODENAME", "node8");
    // A restart count of 1 adds ".restart-1" to both file names, so the node8 attempt writes no
    // file of the first attempt.
    environment.insert("SLURM_RESTART_COUNT", "1");
    ASSERT_EQ(RunCommand(Script(), {"--task", convert, list, out, "--"}, environment).exitCode, 0);
    // Word 8 is the one after --report: --shard, auto, --skip-existing, --from-list, list, -o,
    // out, --report sit at 0 to 7.
    EXPECT_EQ(Lines(dir.Path("args")).value(8), out + "/.reports/task-41_2.restart-1.jsonl");
    EXPECT_EQ(Lines(out + "/.reports/task-41_2.restart-1.node"), QStringList{"node8"});
    EXPECT_EQ(Lines(out + "/.reports/task-41_2.node"), QStringList{"node7"});
    // The recorder writes no report, so the two .node files must be all; Hidden also counts dot
    // files a node file's writing could leave.
    EXPECT_EQ(QDir(out + "/.reports").entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "no part of a node file is left";
    // A restart count that is not a number is refused with exit 2 and the variable's name.
    environment.insert("SLURM_RESTART_COUNT", "one");
    const RunResult bad = RunCommand(Script(), {"--task", convert, list, out, "--"}, environment);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains("SLURM_RESTART_COUNT")) << bad.err.toStdString();
}

// With no --convert, the copy must find vellumate-convert in its own folder; the defaults appear
// as 4 tasks (0-3) and 2 CPUs.
TEST(SbatchScript, FindsTheConverterBesideItself) {
    TempDir dir;
    QFile::copy(Script(), dir.Path("vellumate-sbatch.sh"));
    const QString convert = WriteRecorder(dir, "vellumate-convert", dir.Path("args"));
    const QString list = dir.Write("list.txt", "a.rtf\n");
    // Run through bash, so the copied script needs no execute bit.
    const RunResult dry =
        RunCommand("bash", {dir.Path("vellumate-sbatch.sh"), "--dry-run", list, dir.Path("out")});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    const QStringList words = ShellWords(dry.out.trimmed());
    EXPECT_TRUE(words.contains("--array=0-3")) << dry.out.toStdString();
    EXPECT_TRUE(words.contains("--cpus-per-task=2")) << dry.out.toStdString();
    // If --task were absent, indexOf gives -1 and value(0) is "sbatch", so the check fails rather
    // than crashing.
    EXPECT_EQ(words.value(words.indexOf("--task") + 1), convert) << dry.out.toStdString();
}

// Each case must end with its exit code and show its text, and no case may run the converter.
TEST(SbatchScript, RefusesWhatCannotWork) {
    TempDir dir;
    const QString convert = WriteRecorder(dir, "convert", dir.Path("args"));
    const QString notExecutable = dir.Write("plain", "x");
    const QString list = dir.Write("list.txt", "a.rtf\n");
    const QString out = dir.Path("out");
    // An sbatch that turns every job down, first in PATH.
    const QString refusing = dir.Write(
        "refusing/sbatch", "#!/bin/sh\necho 'sbatch: error: invalid partition' >&2\nexit 1\n");
    // Without the execute bit the shell could not run this sbatch.
    QFile::setPermissions(refusing, QFile::permissions(refusing) | QFileDevice::ExeOwner);
    QProcessEnvironment refusingPath = QProcessEnvironment::systemEnvironment();
    // Put ahead of the rest of PATH, so this sbatch is found before any real one.
    refusingPath.insert("PATH", dir.Path("refusing") + ":" + refusingPath.value("PATH"));
    // Removed in case the test itself runs inside a Slurm array job.
    QProcessEnvironment noArray = QProcessEnvironment::systemEnvironment();
    noArray.remove("SLURM_ARRAY_JOB_ID");
    noArray.remove("SLURM_ARRAY_TASK_ID");

    // says must appear in stdout or stderr; the check joins both streams.
    struct Case {
        const char* name;
        QStringList arguments;
        QProcessEnvironment environment;
        int exitCode;
        const char* says;
    };
    const QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
    const Case cases[] = {
        {"help", {"--help"}, plain, 0, "Usage: vellumate-sbatch.sh"},
        {"nothing given", {}, plain, 2, "needs LIST and OUTPUT_DIR"},
        {"no output folder", {"--convert", convert, list}, plain, 2, "needs LIST and OUTPUT_DIR"},
        {"no tasks",
         {"-n", "0", "--convert", convert, list, out},
         plain,
         2,
         "--tasks must be a whole number"},
        {"tasks not a number",
         {"-n", "3x", "--convert", convert, list, out},
         plain,
         2,
         "--tasks must be"},
        {"cpus not a number",
         {"-c", "-1", "--convert", convert, list, out},
         plain,
         2,
         "--cpus-per-task must be"},
        {"unknown option", {"--frobnicate", list, out}, plain, 2, "frobnicate"},
        {"list absent",
         {"--convert", convert, dir.Path("absent.txt"), out},
         plain,
         2,
         "cannot read the list"},
        {"converter not executable",
         {"--convert", notExecutable, list, out},
         plain,
         2,
         "not an executable"},
        {"sbatch refuses", {"--convert", convert, list, out}, refusingPath, 2, "sbatch refused"},
        {"sbatch refuses, waiting",
         {"--wait", "--convert", convert, list, out},
         refusingPath,
         2,
         "sbatch refused"},
        {"a task outside a job array",
         {"--task", convert, list, out, "--"},
         noArray,
         2,
         "not a task of a Slurm job array"},
        {"task words missing",
         {"--task", convert, list},
         plain,
         2,
         "for the job array's tasks only"},
    };
    for (const Case& c : cases) {
        // Names the case in any failure inside this iteration.
        SCOPED_TRACE(c.name);
        const RunResult result = RunCommand(Script(), c.arguments, c.environment);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << result.out.toStdString() << result.err.toStdString();
        EXPECT_TRUE((result.out + result.err).contains(QString::fromUtf8(c.says)))
            << result.out.toStdString() << result.err.toStdString();
    }
    // The recorder's file appears only if some case ran the converter.
    EXPECT_FALSE(QFile::exists(dir.Path("args"))) << "no converter ran";
}

// The converter's own options are checked by the converter, on the command line a task runs,
// before anything is submitted.
TEST(SbatchScript, SubmitsNothingWhenTheConverterRefusesItsOptions) {
    // Uses the real converter and a fake sbatch, so the converter checks the task's command line
    // before any submission.
    TempDir dir;
    // Write returns a.rtf's path, so the list names one real RTF document.
    const QString list = dir.Write("list.txt", dir.Write("a.rtf", "{\\rtf1 a}").toUtf8() + "\n");
    const QString out = dir.Path("out");
    const QString submitted = dir.Path("submitted");
    // The fake sbatch leaves a marker file and prints 7 as the job id; the marker shows whether
    // anything was submitted.
    const QString sbatch = dir.Write(
        "bin/sbatch", QStringLiteral("#!/bin/sh\ntouch '%1'\necho 7\n").arg(submitted).toUtf8());
    QFile::setPermissions(sbatch, QFile::permissions(sbatch) | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", dir.Path("bin") + ":" + environment.value("PATH"));
    const QString convert = qEnvironmentVariable("VELLUMATE_BIN") + "/vellumate-convert";
    const struct {
        const char* name;
        QStringList options;
        const char* says;
    } cases[] = {
        {"against the script's own --skip-existing", {"--overwrite"}, "exclude each other"},
        {"out of range", {"--dpi", "5000"}, "--dpi takes"},
        {"the script's own output folder given again", {"-o", dir.Path("x")}, "more than once"},
        {"unknown", {"--frobnicate"}, "frobnicate"},
        {"a watch", {"--watch", dir.Path("inbox")}, "--watch"},
    };
    for (const auto& c : cases) {
        // Both modes must check the options before printing or submitting.
        for (const char* mode : {"--dry-run", "--wait"}) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            const RunResult result = RunCommand(
                Script(), QStringList{mode, "--convert", convert, list, out, "--"} + c.options,
                environment);
            EXPECT_EQ(result.exitCode, 2) << result.out.toStdString() << result.err.toStdString();
            EXPECT_TRUE(result.err.contains(c.says)) << result.err.toStdString();
            EXPECT_TRUE(result.err.contains("nothing was submitted")) << result.err.toStdString();
            // Not even the sbatch command may be printed.
            EXPECT_FALSE(result.out.contains("sbatch")) << result.out.toStdString();
        }
    }
    // No run of the ten (five cases in two modes) reached sbatch.
    EXPECT_FALSE(QFile::exists(submitted));

    // Valid options must pass the same check and submit once.
    const RunResult fine = RunCommand(
        Script(), {"--convert", convert, list, out, "--", "--mode", "gray"}, environment);
    EXPECT_EQ(fine.exitCode, 0) << fine.err.toStdString();
    EXPECT_TRUE(QFile::exists(submitted));
    // The merge it proposes names outputs as the tasks do.
    EXPECT_TRUE(fine.out.contains("/.reports -- -o " + out + " --mode gray"))
        << fine.out.toStdString();
}

// An output folder "-" is a folder of that name, never cd's previous folder; and --wait, which
// ends with the merge, does not hang on a FIFO planted among the reports.
TEST(SbatchScript, DashIsANameAndWaitNeverHangs) {
    TempDir dir;
    const QString convert = WriteRecorder(dir, "convert", dir.Path("args"));
    const QString list = dir.Write("work/list.txt", "a.rtf\n");
    const QString previous = dir.MakeDir("previous");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // `cd -` would go to this empty folder, so a file appearing there would show that "-" was
    // taken as cd's previous folder.
    environment.insert("OLDPWD", previous);
    // Run from work with a relative list and an output folder named "-".
    const RunResult dry = RunCommand(Script(), {"--dry-run", "--convert", convert, "list.txt", "-"},
                                     environment, dir.Path("work"));
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_TRUE(QFileInfo(dir.Path("work/-/.reports")).isDir());
    EXPECT_TRUE(QDir(previous).isEmpty()) << "wrote into the previous folder";
    const QStringList words = ShellWords(dry.out.trimmed());
    // The submitted command carries the absolute, canonical path of work/-.
    EXPECT_TRUE(words.contains(QFileInfo(dir.Path("work/-")).canonicalFilePath()))
        << dry.out.toStdString();

    // A submit whose sbatch waits and returns; a FIFO waits among the reports.
    const QString sbatch = dir.Write("bin/sbatch", "#!/bin/sh\necho 9\n");
    QFile::setPermissions(sbatch, QFile::permissions(sbatch) | QFileDevice::ExeOwner);
    environment.insert("PATH", dir.Path("bin") + ":" + environment.value("PATH"));
    const QString out = dir.MakeDir("out/.reports");
    // A FIFO under the name of task 0's report for job 9; opening it for reading would block with
    // no writer.
    ASSERT_EQ(::mkfifo(QFile::encodeName(out + "/task-9_0.jsonl").constData(), 0600), 0);
    const RunResult waited =
        RunCommand(Script(), {"--wait", "--convert", convert, list, dir.Path("out")}, environment);
    // Ending at all, with 1 and not -1, shows the run neither hung nor hit the 30-second timeout;
    // the FIFO is named in the output.
    EXPECT_EQ(waited.exitCode, 1) << waited.out.toStdString() << waited.err.toStdString();
    EXPECT_TRUE(waited.out.contains("task-9_0.jsonl: is a FIFO")) << waited.out.toStdString();
}
