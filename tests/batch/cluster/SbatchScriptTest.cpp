#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include "support/TempDir.h"

using vellumate::testing::TempDir;

namespace {

struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

RunResult RunCommand(
    const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) return {-1, {}, process.errorString()};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

QString Script() { return qEnvironmentVariable("VELLUMATE_BIN") + "/vellumate-sbatch.sh"; }

// An executable that writes its arguments, one a line, to `record`.
QString WriteRecorder(const TempDir& dir, const QString& name, const QString& record) {
    const QString path = dir.Write(
        name, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record).toUtf8());
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    return path;
}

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

TEST(SbatchScript, SubmitsOneArrayWhoseTasksRunTheConverterOnTheirShare) {
    TempDir dir;
    const QString convert = WriteRecorder(dir, "bin/convert", dir.Path("args"));
    const QString list = dir.Write("docs list.txt", "a.rtf\n");
    const QString out = dir.Path("out 'quoted' $dir");
    const RunResult dry = RunCommand(
        Script(), {"--dry-run", "-n",   "3",  "-c",    "1",      "--max-running", "2",
                   "-p",        "main", "-t", "10:00", "-s",     "--exclusive",   "--convert",
                   convert,     list,   out,  "--",    "--mode", "gray",          "two words"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_TRUE(QFileInfo(out + "/.reports").isDir())
        << "the report folder is made before submitting";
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
    EXPECT_EQ(ShellWords(dry.out.trimmed()), expected) << dry.out.toStdString();

    // What one task of that array runs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("SLURM_ARRAY_JOB_ID", "41");
    environment.insert("SLURM_ARRAY_TASK_ID", "2");
    environment.insert("SLURM_CPUS_PER_TASK", "3");
    const RunResult task = RunCommand(
        Script(), {"--task", convert, list, out, "--", "--mode", "gray", "two words"}, environment);
    ASSERT_EQ(task.exitCode, 0) << task.err.toStdString();
    EXPECT_EQ(Lines(dir.Path("args")),
              (QStringList{"--shard", "auto", "--skip-existing", "--from-list", list, "-o", out,
                           "--report", out + "/.reports/task-41_2.jsonl", "-j", "3", "--mode",
                           "gray", "two words"}));
}

TEST(SbatchScript, FindsTheConverterBesideItself) {
    TempDir dir;
    QFile::copy(Script(), dir.Path("vellumate-sbatch.sh"));
    const QString convert = WriteRecorder(dir, "vellumate-convert", dir.Path("args"));
    const QString list = dir.Write("list.txt", "a.rtf\n");
    const RunResult dry =
        RunCommand("bash", {dir.Path("vellumate-sbatch.sh"), "--dry-run", list, dir.Path("out")});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    const QStringList words = ShellWords(dry.out.trimmed());
    EXPECT_TRUE(words.contains("--array=0-3")) << dry.out.toStdString();
    EXPECT_TRUE(words.contains("--cpus-per-task=2")) << dry.out.toStdString();
    EXPECT_EQ(words.value(words.indexOf("--task") + 1), convert) << dry.out.toStdString();
}

TEST(SbatchScript, RefusesWhatCannotWork) {
    TempDir dir;
    const QString convert = WriteRecorder(dir, "convert", dir.Path("args"));
    const QString notExecutable = dir.Write("plain", "x");
    const QString list = dir.Write("list.txt", "a.rtf\n");
    const QString out = dir.Path("out");
    // An sbatch that turns every job down, first in PATH.
    const QString refusing = dir.Write(
        "refusing/sbatch", "#!/bin/sh\necho 'sbatch: error: invalid partition' >&2\nexit 1\n");
    QFile::setPermissions(refusing, QFile::permissions(refusing) | QFileDevice::ExeOwner);
    QProcessEnvironment refusingPath = QProcessEnvironment::systemEnvironment();
    refusingPath.insert("PATH", dir.Path("refusing") + ":" + refusingPath.value("PATH"));
    QProcessEnvironment noArray = QProcessEnvironment::systemEnvironment();
    noArray.remove("SLURM_ARRAY_JOB_ID");
    noArray.remove("SLURM_ARRAY_TASK_ID");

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
        SCOPED_TRACE(c.name);
        const RunResult result = RunCommand(Script(), c.arguments, c.environment);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << result.out.toStdString() << result.err.toStdString();
        EXPECT_TRUE((result.out + result.err).contains(QString::fromUtf8(c.says)))
            << result.out.toStdString() << result.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.Path("args"))) << "no converter ran";
}
