// What --log and --verbose write: timestamped lines, each document's end with its code and
// reason, the summary counted from the documents, and a log that fails mid-run said once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include "batch/RunLog.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

// Standard error of what `body` does, taken from a file put in its place meanwhile.
template <typename Body>
QString StandardErrorOf(const TempDir& dir, Body body) {
    // Flushes output buffered before the redirection, so it does not end up in the capture file.
    fflush(stderr);
    // Keeps the real standard error so it can be put back afterwards.
    const int saved = ::dup(STDERR_FILENO);
    const QString path = dir.Path("stderr.txt");
    // O_TRUNC empties the file left by any earlier capture at the same path.
    const int file =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    body();
    // Flushes again so everything `body` buffered reaches the file before file descriptor 2 is
    // restored.
    fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QFile text(path);
    text.open(QIODevice::ReadOnly);
    return QString::fromUtf8(text.readAll());
}

QStringList LinesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // SkipEmptyParts drops the empty piece after the final newline; a file that cannot be opened
    // gives an empty list.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Every document is given 1.5 seconds, which is why the expected lines read "1.50 s"; the output
// is always the input with ".tiff" appended.
Document Settled(const QString& input, Status status, const QString& code, const QString& reason,
                 int pages = 0) {
    Document document;
    document.input = input;
    document.output = input + ".tiff";
    document.status = status;
    document.code = code;
    document.reason = reason;
    document.pages = pages;
    document.seconds = 1.5;
    return document;
}

TEST(RunLog, LinesCarryAnIsoTimeAndNoControlCharacters) {
    // 89 ms must print as three digits, ".089", and UTC gives the trailing "Z".
    const QDateTime time(QDate(2026, 3, 4), QTime(5, 6, 7, 89), Qt::UTC);
    EXPECT_EQ(RunLog::LogLine(time, "converted: a.rtf"),
              "2026-03-04T05:06:07.089Z converted: a.rtf\n");
    // A name cannot end a line early or steer a terminal that shows the log.
    EXPECT_EQ(RunLog::LogLine(time, "failed: a\nb\x1b[2J.rtf"),
              "2026-03-04T05:06:07.089Z failed: a\\x0Ab\\x1B[2J.rtf\n");
}

TEST(RunLog, TheRunsStartDocumentsOfficesAndSummaryAreAppended) {
    TempDir dir;
    // An existing line from an earlier run, to show that Open appends rather than truncates.
    const QString path = dir.Write("run.log", "2026-01-01T00:00:00.000Z an earlier run\n");
    {
        // The block ends the log's life before the file is read back.
        RunLog log;
        ASSERT_EQ(log.Open(path), "");
        // "out dir" contains a space, so the start line must quote it as 'out dir'.
        log.RunStarted({"-o", "out dir", "--log", path, "in"});
        // Taken with the other calls, the first argument counts offices from zero and the second
        // counts starts: 0 gives "started", and a non-zero value gives "restarted" plus the reason
        // in brackets.
        log.OfficeStarted(0, 0, {});
        log.DocumentStarted(Settled("/in/a.rtf", Status::Pending, {}, {}));
        log.DocumentEnded(Settled("/in/a.rtf", Status::Ok, {}, {}, 3));
        log.DocumentEnded(
            Settled("/in/b.rtf", Status::Failed, "wrong-kind", "is not an RTF document"));
        log.DocumentEnded(Settled("/in/c.rtf", Status::Skipped, "output-exists", "output exists"));
        log.OfficeStarted(0, 1, "recycled after 50 documents");
        // The second and third arguments are the number not converted and the stopping signal;
        // both are zero here, so no "stopped by" suffix appears, and the three counts come from
        // the DocumentEnded calls.
        log.RunEnded(12.25, 0, 0);
    }
    const QStringList lines = LinesOf(path);
    // Eight lines: the earlier run, start, office, three document ends, the restart and the end.
    ASSERT_EQ(lines.size(), 8) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "2026-01-01T00:00:00.000Z an earlier run");  // appended, not replaced
    const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
    QStringList texts;
    for (const QString& line : lines.mid(1)) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
        // Removes the timestamp, which is everything up to the first space.
        texts << line.section(' ', 1);
    }
    EXPECT_TRUE(texts[0].startsWith("start: vellumate-convert ")) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].endsWith(" -o 'out dir' --log " + path + " in")) << texts[0].toStdString();
    EXPECT_EQ(texts[1], "office 1 started");
    // Document starts are for --verbose only; the log keeps the ends.
    EXPECT_EQ(texts[2], "converted: /in/a.rtf -> /in/a.rtf.tiff (3 pages, 1.50 s)");
    EXPECT_EQ(texts[3], "failed: /in/b.rtf [wrong-kind] is not an RTF document (1.50 s)");
    EXPECT_EQ(texts[4], "skipped: /in/c.rtf [output-exists] output exists");
    EXPECT_EQ(texts[5], "office 1 restarted (recycled after 50 documents)");
    EXPECT_EQ(texts[6], "end: 1 converted, 1 failed, 1 skipped, in 12.25 s");
}

TEST(RunLog, VerboseTellsEachDocumentOnStandardErrorWithoutALogFile) {
    TempDir dir;
    RunLog log;
    // Verbose alone makes the log active, while a default RunLog is not.
    log.SetVerbose(true);
    ASSERT_TRUE(log.Active());
    const QString said = StandardErrorOf(dir, [&] {
        log.RunStarted({"in"});
        log.DocumentStarted(Settled("/in/a.rtf", Status::Pending, {}, {}));
        log.DocumentEnded(Settled("/in/a.rtf", Status::Failed, "timeout", "timed out after 5 s"));
        log.OfficeStarted(1, 2, "it had ended");
        log.RunEnded(3, 2, 15);
    });
    const QStringList lines = said.split('\n', Qt::SkipEmptyParts);
    // RunStarted adds nothing to standard error; the four lines are the document start, its end,
    // the restart and the summary.
    ASSERT_EQ(lines.size(), 4) << said.toStdString();
    // Standard error carries only the clock time, not the full ISO stamp that the log file uses.
    const QRegularExpression clock("^\\d\\d:\\d\\d:\\d\\d ");
    for (const QString& line : lines)
        EXPECT_TRUE(clock.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(lines[0].endsWith("document started: /in/a.rtf"));
    EXPECT_TRUE(lines[1].endsWith("failed: /in/a.rtf [timeout] timed out after 5 s (1.50 s)"));
    EXPECT_TRUE(lines[2].endsWith("office 2 restarted (it had ended)"));
    EXPECT_TRUE(
        lines[3].endsWith("end: 0 converted, 1 failed, 0 skipped, in 3.00 s; stopped by "
                          "signal 15, 2 not converted"))
        << lines[3].toStdString();
    EXPECT_FALSE(RunLog().Active());
}

TEST(RunLog, ALogThatCannotBeOpenedSaysWhy) {
    TempDir dir;
    RunLog log;
    const QString folder = dir.MakeDir("folder");
    // The reason is the system's error text: a folder gives "Is a directory", and a missing parent
    // folder gives "No such file or directory".
    EXPECT_EQ(log.Open(folder), "cannot write the log " + folder + ": Is a directory");
    const QString missing = dir.Path("missing/run.log");
    EXPECT_EQ(log.Open(missing), "cannot write the log " + missing + ": No such file or directory");
}

// /dev/full takes the file's opening and fails every write with "no space left".
TEST(RunLog, ALogThatFailsMidRunIsSaidOnceAndTheRunGoesOn) {
    if (!QFile::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    RunLog log;
    ASSERT_EQ(log.Open("/dev/full"), "");
    const QString said = StandardErrorOf(dir, [&] {
        log.RunStarted({"in"});
        // Three document ends plus the start and end lines are five failing writes, yet the
        // complaint must appear exactly once.
        for (int i = 0; i < 3; ++i) {
            log.DocumentEnded(Settled("/in/a.rtf", Status::Ok, {}, {}, 1));
        }
        log.RunEnded(1, 0, 0);
    });
    EXPECT_EQ(said.count("vellumate-convert: the log /dev/full cannot be written"), 1)
        << said.toStdString();
    EXPECT_TRUE(said.contains("No space left on device")) << said.toStdString();
}

}  // namespace
}  // namespace vellumate::batch
