/*
 * Tests the merge of per-task JSON-lines conversion reports into exactly one outcome per listed
 * document, both through the ReportMerger library and by running the vellumate-merge-reports
 * command. Library tests build a ReportMerger from listed documents, feed it whole reports
 * (AddReport) or single lines with a node (AddLine), then call Finish with a predicate telling
 * which outputs exist, and check the MergeSummary, SummaryText and SummaryJsonLines. Command tests
 * lay out inputs, outputs and reports in a TempDir, run the binary through QProcess, and check the
 * exit status (0 complete, 1 incomplete, 2 bad arguments or unreadable input) and the printed
 * text. Cases cover reruns, failures, vanished outputs, malformed or overlong lines, path
 * spellings, non-UTF-8 names, links, FIFOs, devices, output naming and node credit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>

#include "batch/cluster/ReportMerge.h"
#include "support/TempDir.h"

using namespace vellumate::cluster;
using vellumate::testing::TempDir;

namespace {

// Builds one report line as a JSON object ending in a newline; the fields are spliced in raw, so a
// caller must escape quotes or backslashes itself. Example: Line("/d/a.rtf", "ok") gives
// {"input":"/d/a.rtf","output":"/d/a.rtf.tiff","pages":1,"status":"ok","reason":"","seconds":0.5}
// plus a newline. A null output means INPUT.tiff, the place Listed gives each document; "" writes
// an empty output field; the "code" field appears only when code is given.
QByteArray Line(const char* input, const char* status, const char* reason = "",
                const char* output = nullptr, const char* code = nullptr) {
    const QByteArray out = output ? QByteArray(output) : QByteArray(input) + ".tiff";
    return QByteArray("{\"input\":\"") + input + "\",\"output\":\"" + out +
           "\",\"pages\":1,\"status\":\"" + status + "\",\"reason\":\"" + reason + "\"" +
           (code ? QByteArray(",\"code\":\"") + code + "\"" : QByteArray()) + ",\"seconds\":0.5}\n";
}

// The documents of a list whose outputs the batch puts at INPUT.tiff.
QList<ListedDocument> Listed(const QStringList& inputs) {
    QList<ListedDocument> documents;
    for (const QString& input : inputs) documents << ListedDocument{input, input + ".tiff"};
    return documents;
}

// One row expected in MergeSummary::documents, compared field by field in the loop of the first
// test.
struct Expected {
    const char* input;
    Outcome outcome;
    // Matched as a substring of the summary's reason, so only the telling part need be written; ""
    // requires the reason to be empty.
    const char* reason;  // a part of the reason, or "" for none
    // How many successes the merge counted for the document, not how many lines mentioned it.
    int conversions;
};

// One table row of the first test: a list, the reports of its tasks, the outputs that exist, and
// the summary expected.
struct MergeCase {
    const char* name;
    // Each path goes through AbsoluteInput before the merger sees it, so "/d/./a.rtf" is expected
    // back as "/d/a.rtf".
    QStringList list;
    // Each element is added as its own report named task-I.jsonl, in this order, so a later
    // element counts over an earlier one.
    QList<QByteArray> reports;  // oldest first
    // The only outputs the Finish predicate answers true for; every other path counts as absent.
    QStringList outputsThere;
    QList<Expected> expected;
    bool complete;
    // The number of entries in summary.problems, that is, report lines or files the merge could
    // not use.
    int problems;
};

}  // namespace

// Runs each MergeCase through a fresh merger. Worth noting: a success whose output is not the
// document's own leaves it missing and adds one problem each (4 in the foreign-output case), while
// a failure may name any output and just counts as failed. A line cut off mid-object, a JSON
// array, an object without an input and an unknown status "done" are problems, but the blank lines
// in that case are not, since it expects three problems. Any success with its output present
// outweighs failures before or after it.
TEST(ReportMerge, EachDocumentGetsOneOutcomeFromAllTaskReports) {
    const MergeCase cases[] = {
        {"three tasks, each its share",
         {"/d/a.rtf", "/d/b.rtf", "/d/c.rtf"},
         {Line("/d/a.rtf", "ok"), Line("/d/b.rtf", "ok"), Line("/d/c.rtf", "ok")},
         {"/d/a.rtf.tiff", "/d/b.rtf.tiff", "/d/c.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1},
          {"/d/b.rtf", Outcome::kConverted, "", 1},
          {"/d/c.rtf", Outcome::kConverted, "", 1}},
         true,
         0},
        {"a task never reported one document",
         {"/d/a.rtf", "/d/b.rtf"},
         {Line("/d/a.rtf", "ok")},
         {"/d/a.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1},
          {"/d/b.rtf", Outcome::kMissing, "no task reported it", 0}},
         false,
         0},
        {"re-run skipped what the first run made",
         {"/d/a.rtf", "/d/b.rtf"},
         {Line("/d/a.rtf", "ok"), Line("/d/a.rtf", "skipped", "exists") + Line("/d/b.rtf", "ok")},
         {"/d/a.rtf.tiff", "/d/b.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1}, {"/d/b.rtf", Outcome::kConverted, "", 1}},
         true,
         0},
        {"only skipped: made before any of these reports",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "skipped")},
         {"/d/a.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kSkipped, "", 0}},
         true,
         0},
        {"failed, then converted by a later run",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "failed", "timed out"), Line("/d/a.rtf", "ok")},
         {"/d/a.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1}},
         true,
         0},
        {"converted, then a later attempt failed: the output is still there",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "ok"), Line("/d/a.rtf", "failed", "timed out")},
         {"/d/a.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1}},
         true,
         0},
        {"failed twice: the last reason is shown",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "failed", "timed out"),
          Line("/d/a.rtf", "failed", "is not an RTF document")},
         {},
         {{"/d/a.rtf", Outcome::kFailed, "is not an RTF document", 0}},
         false,
         0},
        {"failed without a reason",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "failed")},
         {},
         {{"/d/a.rtf", Outcome::kFailed, "no reason given", 0}},
         false,
         0},
        {"reported converted, but the output is gone",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "ok")},
         {},
         {{"/d/a.rtf", Outcome::kMissing, "/d/a.rtf.tiff is not there", 1}},
         false,
         0},
        {"a success naming an output that is not the document's counts nothing",
         {"/d/a.rtf", "/d/b.rtf", "/d/c.rtf", "/d/e.rtf"},
         {Line("/d/a.rtf", "ok", "", "/etc/passwd") +
          Line("/d/b.rtf", "ok", "", "/node-local/b.rtf.tiff") +
          Line("/d/c.rtf", "skipped", "", "/d/../etc/c.rtf.tiff") + Line("/d/e.rtf", "ok", "", "")},
         {"/etc/passwd", "/node-local/b.rtf.tiff", "/etc/c.rtf.tiff", "/d/e.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kMissing, "not at its output /d/a.rtf.tiff", 0},
          {"/d/b.rtf", Outcome::kMissing, "not at its output /d/b.rtf.tiff", 0},
          {"/d/c.rtf", Outcome::kMissing, "not at its output /d/c.rtf.tiff", 0},
          {"/d/e.rtf", Outcome::kMissing, "not at its output /d/e.rtf.tiff", 0}},
         false,
         4},
        {"a foreign output does not hide the document's own",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "ok") + Line("/d/a.rtf", "ok", "", "/etc/passwd")},
         {"/d/a.rtf.tiff", "/etc/passwd"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1}},
         true,
         1},
        {"a failure may name any output: it counts as failed only",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "failed", "timed out", "/elsewhere/a.tiff")},
         {"/elsewhere/a.tiff"},
         {{"/d/a.rtf", Outcome::kFailed, "timed out", 0}},
         false,
         0},
        {"converted twice is counted",
         {"/d/a.rtf"},
         {Line("/d/a.rtf", "ok"), Line("/d/a.rtf", "ok")},
         {"/d/a.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 2}},
         true,
         0},
        {"a task killed while writing its last line",
         {"/d/a.rtf", "/d/b.rtf"},
         {Line("/d/a.rtf", "ok") + Line("/d/b.rtf", "ok").left(30)},
         {"/d/a.rtf.tiff", "/d/b.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1},
          {"/d/b.rtf", Outcome::kMissing, "no task reported it", 0}},
         false,
         1},
        {"lines that are not report objects",
         {"/d/a.rtf"},
         {QByteArray("[1,2]\n{\"status\":\"ok\"}\n") + Line("/d/a.rtf", "done") + "\n\n" +
          Line("/d/a.rtf", "ok")},
         {"/d/a.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1}},
         true,
         3},
        {"paths written differently name the same document",
         {"/d/./a.rtf", "/d//b.rtf", "/d/x/../c.rtf"},
         {Line("/d/a.rtf", "ok") + Line("/d/b.rtf", "ok") + Line("/d/c.rtf", "ok")},
         {"/d/a.rtf.tiff", "/d/b.rtf.tiff", "/d/c.rtf.tiff"},
         {{"/d/a.rtf", Outcome::kConverted, "", 1},
          {"/d/b.rtf", Outcome::kConverted, "", 1},
          {"/d/c.rtf", Outcome::kConverted, "", 1}},
         true,
         0},
        {"an empty list is complete", {}, {Line("/d/a.rtf", "ok")}, {"/d/a.rtf.tiff"}, {}, true, 0},
    };
    // Each case starts from a new ReportMerger so no counts leak between rows.
    for (const MergeCase& c : cases) {
        // Labels every failure message with the case name, since all rows share these assertions.
        SCOPED_TRACE(c.name);
        QStringList inputs;
        for (const QString& path : c.list) inputs << AbsoluteInput(path);
        // Listed gives each normalised input the output INPUT.tiff, which is where Line places
        // outputs by default.
        ReportMerger merger(Listed(inputs));
        // The index becomes part of the report name, which is how problems can point to the report
        // they came from.
        for (qsizetype i = 0; i < c.reports.size(); ++i) {
            merger.AddReport(QStringLiteral("task-%1.jsonl").arg(i), c.reports[i]);
        }
        // Copied into a set so the predicate answers by lookup and shares nothing with other
        // cases.
        const QSet<QString> there(c.outputsThere.begin(), c.outputsThere.end());
        const MergeSummary summary =
            merger.Finish([&](const QString& output) { return there.contains(output); });
        // An ASSERT returns from the whole test body, so a wrong row count ends the remaining
        // cases too; the indexed loop below needs the sizes to match.
        ASSERT_EQ(summary.documents.size(), c.expected.size());
        for (qsizetype i = 0; i < c.expected.size(); ++i) {
            const Expected& want = c.expected[i];
            const DocumentSummary& got = summary.documents[i];
            EXPECT_EQ(got.input, QString::fromUtf8(want.input));
            // OutcomeName turns the enum into words so a failure shows the outcome read, not a
            // bare number.
            EXPECT_EQ(got.outcome, want.outcome) << OutcomeName(got.outcome);
            // A first character other than the terminator means a part of the reason was given; an
            // empty string means the reason must be empty.
            if (*want.reason) {
                EXPECT_TRUE(got.reason.contains(QString::fromUtf8(want.reason)))
                    << got.reason.toStdString();
            } else {
                EXPECT_TRUE(got.reason.isEmpty()) << got.reason.toStdString();
            }
            EXPECT_EQ(got.conversions, want.conversions);
        }
        EXPECT_EQ(summary.Complete(), c.complete);
        // On a wrong count the problems are printed one per line so the stray message can be seen.
        EXPECT_EQ(summary.problems.size(), c.problems) << summary.problems.join('\n').toStdString();
    }
}

// Checks the wording of SummaryText and the JSON lines for one document in each outcome. The first
// report converts a twice, fails b with a code, names a document not in the list and ends in an
// unfinished object on its fifth line; c is never reported; d is only skipped. Finish answers true
// for every output, so only the reports decide.
TEST(ReportMerge, SummaryNamesEveryFailedMissingAndDoubleDocument) {
    ReportMerger merger(Listed({"/d/a.rtf", "/d/b.rtf", "/d/c.rtf", "/d/d.rtf"}));
    merger.AddReport("t0.jsonl", Line("/d/a.rtf", "ok") + Line("/d/a.rtf", "ok") +
                                     Line("/d/b.rtf", "failed", "is empty", nullptr, "empty") +
                                     Line("/e/other.rtf", "ok") + "{\"input\":");
    merger.AddReport("t1.jsonl", Line("/d/d.rtf", "skipped"));
    // Every output counts as present here, so a's two successes both count and make it "converted
    // more than once".
    const MergeSummary summary = merger.Finish([](const QString&) { return true; });
    // Inputs outside the list are gathered apart instead of being dropped or failing the merge.
    EXPECT_EQ(summary.unlisted, QStringList{"/e/other.rtf"});
    const QString text = SummaryText(summary);
    // The first line counts the four outcomes in a fixed order; each listed document falls in
    // exactly one of them.
    EXPECT_TRUE(text.startsWith(
        "4 documents: 1 converted, 1 skipped (already there), 1 failed, 1 missing\n"))
        << text.toStdString();
    for (const char* part :
         {"Failed:\n  /d/b.rtf: is empty\n", "Missing:\n  /d/c.rtf: no task reported it\n",
          "converted more than once:\n  /d/a.rtf: 2 times\n",
          "1 reported documents are not in the list, e.g. /e/other.rtf",
          "t0.jsonl:5: not a report line"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << "\nin:\n"
                                                            << text.toStdString();
    }
    // The text ends with a newline, so splitting yields four objects, one per listed document in
    // list order, plus an empty last element.
    const QList<QByteArray> lines = SummaryJsonLines(summary).split('\n');
    ASSERT_EQ(lines.size(), 5);  // four objects and the final line end
    // Keys come out in sorted order; the failed line keeps the code and output of its report line.
    EXPECT_EQ(
        lines[1],
        R"({"code":"empty","conversions":0,"input":"/d/b.rtf","output":"/d/b.rtf.tiff","reason":"is empty","status":"failed"})");
    // A document no task reported gets code "missing", an empty output and no node key.
    EXPECT_EQ(
        lines[2],
        R"({"code":"missing","conversions":0,"input":"/d/c.rtf","output":"","reason":"no task reported it","status":"missing"})");
}

// The command itself: exit status, folders of reports, the JSON file.
namespace {

// The outcome of one run of the command; exitCode is -1 when it timed out or did not exit
// normally.
struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

// Runs the merge binary from the folder named by VELLUMATE_BIN. A non-empty folder makes relative
// paths in the arguments and the list resolve against it.
RunResult RunMerge(const QStringList& arguments, const QString& folder = {}) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(qEnvironmentVariable("VELLUMATE_BIN") + "/vellumate-merge-reports", arguments);
    // After 30 seconds the run counts as hung: exit code -1 with the QProcess error in err, which
    // is how the never-hang tests would fail.
    if (!process.waitForFinished(30000)) return {-1, {}, process.errorString()};
    // A crash yields -1 instead of an exit code, so it can never pass for one of the expected
    // statuses.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

}  // namespace

// Runs the command over several report folders and argument forms. "complete" reports both
// documents converted into out and also holds a file not ending in .jsonl; "failed" fails b;
// "missing" never reports b; "empty" holds nothing. Status 0 means every document converted, 1 an
// incomplete batch, 2 arguments or files the merge cannot use.
TEST(MergeReportsCommand, ExitStatusSaysWhetherTheBatchIsComplete) {
    TempDir dir;
    const QString a = dir.Write("in/a.rtf", "{\\rtf1}");
    const QString b = dir.Write("in/b.rtf", "{\\rtf1}");
    dir.Write("out/a.tiff");
    dir.Write("out/b.tiff");
    const QString list = dir.Write("list.txt", (a + "\n" + b + "\n").toUtf8());
    const auto line = [&](const QString& input, const char* status, const char* output,
                          const char* reason = "") {
        return Line(input.toUtf8().constData(), status, reason,
                    dir.Path(output).toUtf8().constData());
    };
    dir.Write("complete/task-7_0.jsonl", line(a, "ok", "out/a.tiff"));
    dir.Write("complete/task-7_1.jsonl", line(b, "ok", "out/b.tiff"));
    dir.Write("complete/slurm-7_0.out", "not a report");
    dir.Write("failed/task-8_0.jsonl",
              line(a, "ok", "out/a.tiff") + line(b, "failed", "out/b.tiff", "timed out"));
    dir.Write("missing/task-9_0.jsonl", line(a, "ok", "out/a.tiff"));
    dir.MakeDir("empty");
    dir.Write("unreadable.jsonl", "");
    // Removes every permission so reading the report fails; used only at the end, outside the
    // table.
    QFile(dir.Path("unreadable.jsonl")).setPermissions(QFileDevice::Permissions());

    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        QByteArray says;
    };
    // With -o out, a document's output is out/NAME.tiff, the place the reports name.
    const QString out = dir.Path("out");
    // Options after "--" are read as the converter's, so "-o" given there also sets the output
    // folder, and a bad converter option such as "--dpi 5000" stops the merge with status 2.
    // Without any -o the outputs are expected beside the inputs, so the reports' out/a.tiff no
    // longer counts and the batch is incomplete. The third field must appear in stdout or stderr.
    const Case cases[] = {
        {"every document converted",
         {"-o", out, list, dir.Path("complete")},
         0,
         "2 documents: 2 converted"},
        {"report files named one by one",
         {"-o", out, list, dir.Path("complete/task-7_0.jsonl"),
          dir.Path("complete/task-7_1.jsonl")},
         0,
         "2 converted"},
        {"the output folder from the converter's options",
         {list, dir.Path("complete"), "--", "-o", out, "--mode", "gray"},
         0,
         "2 converted"},
        {"outputs expected beside the inputs without -o",
         {list, dir.Path("complete")},
         1,
         "not at its output " + dir.Path("in/a.tiff").toUtf8()},
        {"bad converter options", {list, dir.Path("complete"), "--", "--dpi", "5000"}, 2, "--dpi"},
        {"-o both here and in the converter's options",
         {"-o", out, list, dir.Path("complete"), "--", "-o", out},
         2,
         "give them there only"},
        {"one failed", {"-o", out, list, dir.Path("failed")}, 1, "timed out"},
        {"one missing", {"-o", out, list, dir.Path("missing")}, 1, "no task reported it"},
        {"no task wrote anything", {"-o", out, list, dir.Path("empty")}, 1, "2 missing"},
        {"help", {"--help"}, 0, "Usage:"},
        {"version", {"--version"}, 0, "vellumate-merge-reports 1."},
        {"no arguments", {}, 2, "needs the input list"},
        {"no report named", {list}, 2, "needs the input list"},
        {"list unreadable", {dir.Path("nolist.txt"), dir.Path("complete")}, 2, "nolist.txt"},
        {"report folder absent", {list, dir.Path("nowhere")}, 2, "nowhere"},
        {"unknown option", {"--frobnicate", list, dir.Path("complete")}, 2, "frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No working folder is given, so every path in these arguments is absolute.
        const RunResult result = RunMerge(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << result.out.toStdString() << result.err.toStdString();
        EXPECT_TRUE((result.out + result.err).contains(QString::fromUtf8(c.says)))
            << result.out.toStdString() << result.err.toStdString();
    }
    // The superuser can read a file without permissions, which would make the run succeed, so the
    // check runs only for other users.
    if (geteuid() != 0) {
        const RunResult result = RunMerge({list, dir.Path("unreadable.jsonl")});
        EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
    }
}

// In a report folder, the reports' modification times decide which one is later, not their names:
// task-1_0 sorts first by name but is made the newer one, so its "second reason" must be the
// reason shown and written.
TEST(MergeReportsCommand, LaterReportsInAFolderCountOverEarlierOnes) {
    TempDir dir;
    const QString a = dir.Write("a.rtf", "{\\rtf1}");
    const QString list = dir.Write("list.txt", a.toUtf8());
    const QByteArray input = a.toUtf8();
    // Names sort the other way round from their times: the times decide.
    const QString newer =
        dir.Write("r/task-1_0.jsonl", Line(input.constData(), "failed", "second reason"));
    const QString older =
        dir.Write("r/task-2_0.jsonl", Line(input.constData(), "failed", "first reason"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The older report is set one minute back and the newer to now, so the order is fixed whatever
    // order the writes above happened in.
    for (const auto& [path, time] : {std::pair{older, now.addSecs(-60)}, std::pair{newer, now}}) {
        QFile file(path);
        // The file is opened before setFileTime, which needs an open file.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
    }
    const QString json = dir.Path("merged.jsonl");
    // --json names the file that receives the merged JSON lines beside the printed text.
    const RunResult result = RunMerge({"--json", json, list, dir.Path("r")});
    // Status 1 because the only document failed in both reports.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.out.contains(a + ": second reason")) << result.out.toStdString();
    QFile merged(json);
    ASSERT_TRUE(merged.open(QIODevice::ReadOnly));
    // Reason and status are adjacent in the sorted key order, so this checks the merged line holds
    // the later reason.
    EXPECT_TRUE(merged.readAll().contains("\"reason\":\"second reason\",\"status\":\"failed\""));
}

// Checks that the merge expands the list as the converter does. The list names the folder docs, a
// relative ./single.rtf, CRLF line ends, an empty line and single.rtf twice. The folder yields
// x.rtf and sub/w.rtf but not z.docx, and the duplicate counts once: 3 documents. With
// --extensions, z.docx joins the batch, and since no report names it the run ends with status 1.
TEST(MergeReportsCommand, ListIsReadAsTheConverterReadsIt) {
    TempDir dir;
    const QString x = dir.Write("docs/x.rtf", "{\\rtf1}");
    const QString w = dir.Write("docs/sub/w.rtf", "{\\rtf1}");
    const QString z = dir.Write("docs/z.docx", "PK");
    const QString single = dir.Write("single.rtf", "{\\rtf1}");
    // A folder, a relative path (from the current folder), Windows line ends, an empty line and
    // the same document twice.
    const QString list =
        dir.Write("list.txt", ("docs\r\n\n./single.rtf\n" + single + "\n").toUtf8());
    QByteArray report;
    for (const QString& input : {x, w, single}) {
        // Each output is out/BASENAME.tiff, the name the merge derives for a document under -o
        // out.
        const QString tiff = dir.Write("out/" + QFileInfo(input).completeBaseName() + ".tiff");
        report += Line(input.toUtf8().constData(), "ok", "", tiff.toUtf8().constData());
    }
    dir.Write("reports/task-1_0.jsonl", report);

    // Run from dir, so both the relative -o "out" and the list's relative entries resolve inside
    // the temporary folder.
    RunResult result = RunMerge({"-o", "out", list, dir.Path("reports")}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith("3 documents: 3 converted")) << result.out.toStdString();

    result =
        RunMerge({"-o", "out", "--extensions", "rtf,.docx", list, dir.Path("reports")}, dir.path());
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.contains("Missing:\n  " + z + ": no task reported it"))
        << result.out.toStdString();
}

// A name that is not UTF-8 (a Latin-1 "café.rtf") is reported with its odd bytes as \xHH; the
// merge finds the document in the list and its TIFF under the name's own bytes.
TEST(MergeReportsCommand, NamesThatAreNotUtf8AreMatchedAsTheConverterReportsThem) {
    // Checks that a document whose file name is not valid UTF-8 is matched in the list and its
    // output found, using the escaped name the report carries.
    TempDir dir;
    dir.MakeDir("docs");
    dir.MakeDir("out");
    // The folder as raw bytes, so the odd byte can be appended directly and no QString conversion
    // reshapes it.
    const QByteArray folder = QFile::encodeName(dir.path());
    for (const QByteArray& file : {folder + "/docs/caf\xe9.rtf", folder + "/out/caf\xe9.tiff"}) {
        // POSIX open with the raw bytes creates the files under exactly that name; O_EXCL makes
        // the test stop if one is already there.
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << file.constData();
        ASSERT_EQ(::write(fd, "{\\rtf1}", 7), 7);
        ::close(fd);
    }
    const QString list = dir.Write("list.txt", "docs\n");
    // The C++ literal holds two backslashes, which JSON reads as one, so the report names the file
    // with a literal \xE9 escape in place of the odd byte.
    dir.Write("reports/task-1_0.jsonl",
              Line((folder + "/docs/caf\\\\xE9.rtf").constData(), "ok", "",
                   (folder + "/out/caf\\\\xE9.tiff").constData()));  // JSON: a backslash doubled

    // Status 0 requires both the document from the list and its TIFF to be matched to the escaped
    // names in the report.
    RunResult result = RunMerge({"-o", "out", list, dir.Path("reports")}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith("1 documents: 1 converted")) << result.out.toStdString();

    // Its TIFF gone, it is missing again.
    ASSERT_EQ(::unlink((folder + "/out/caf\xe9.tiff").constData()), 0);
    result = RunMerge({"-o", "out", list, dir.Path("reports")}, dir.path());
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains("1 missing")) << result.out.toStdString();
}

// Anyone who can write into the report folder can plant lines and files there: a success counts
// only at the document's own output, and only regular files are read, so that a FIFO or a link
// to an endless device neither hangs the merge nor eats the memory (RunMerge gives up after 30 s).
TEST(MergeReportsCommand, HostileReportsCountNothingAndNeverHang) {
    // Four documents, each with a differently planted report line: a's names a system file, b's a
    // file outside out, c's own output place is a symbolic link, and d's is honest but follows a
    // line of 3 << 20 = 3,145,728 bytes. Only d may count, so the expected result is 1 converted
    // and 3 missing.
    TempDir dir;
    const QString a = dir.Write("in/a.rtf", "{\\rtf1}");
    const QString b = dir.Write("in/b.rtf", "{\\rtf1}");
    const QString c = dir.Write("in/c.rtf", "{\\rtf1}");
    const QString d = dir.Write("in/d.rtf", "{\\rtf1}");
    const QString list =
        dir.Write("list.txt", (a + "\n" + b + "\n" + c + "\n" + d + "\n").toUtf8());
    const QString out = dir.MakeDir("out");
    const QString elsewhere = dir.Write("elsewhere/b.tiff");
    // c's output place holds a link to a file of the converting account.
    ASSERT_EQ(::symlink("/etc/passwd", QFile::encodeName(out + "/c.tiff").constData()), 0);
    dir.Write("out/d.tiff");
    const auto line = [](const QString& input, const QString& output) {
        return Line(input.toUtf8().constData(), "ok", "", output.toUtf8().constData());
    };
    // One honest line after an endless one: the reading goes on past the long line.
    dir.Write("out/.reports/task-1_0.jsonl",
              line(a, "/etc/passwd") + line(b, elsewhere) + line(c, out + "/c.tiff") +
                  QByteArray(3 << 20, 'x') + "\n" + line(d, out + "/d.tiff"));
    // The report folder lies inside the output folder, so it is the folder the test plants files
    // into.
    const QString reports = out + "/.reports";
    // A valid report the planter controls, reached through a link: not followed in a folder.
    const QString planted =
        dir.Write("planted.jsonl", line(a, out + "/a.tiff") + line(b, out + "/b.tiff"));
    dir.Write("out/a.tiff");
    ASSERT_EQ(::symlink(QFile::encodeName(planted).constData(),
                        QFile::encodeName(reports + "/link.jsonl").constData()),
              0);
    // A link to a device that never ends; reading it would never finish, so it must be skipped
    // before it is read.
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(reports + "/zero.jsonl").constData()), 0);
    // Opening a FIFO for reading blocks until a writer comes, so this entry must be skipped
    // unopened, or RunMerge's 30-second limit ends the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(reports + "/fifo.jsonl").constData(), 0600), 0);
    // A folder whose name ends in .jsonl must be reported as a folder, not read as a report.
    dir.MakeDir("out/.reports/folder.jsonl");

    const QString json = dir.Path("merged.jsonl");
    const RunResult result = RunMerge({"--json", json, list, reports});
    // Status 1 since three documents are missing, and ASSERT stops here because the text checks
    // below assume the run finished.
    ASSERT_EQ(result.exitCode, 1) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(
        result.out.startsWith("4 documents: 1 converted, 0 skipped (already there), 0 "
                              "failed, 3 missing\n"))
        << result.out.toStdString();
    for (const QString& part : QStringList{
             a + ": reported done, but not at its output " + out + "/a.tiff",
             b + ": reported done, but not at its output " + out + "/b.tiff",
             c + ": reported done, but " + out + "/c.tiff is not there",
             "which is not its output",
             "skipped " + reports + "/fifo.jsonl: is a FIFO",
             "skipped " + reports + "/zero.jsonl: is a symbolic link",
             "skipped " + reports + "/link.jsonl: is a symbolic link",
             "skipped " + reports + "/folder.jsonl: is a folder",
             reports + "/task-1_0.jsonl:4: line longer than",
         }) {
        EXPECT_TRUE(result.out.contains(part)) << part.toStdString() << "\nin:\n"
                                               << result.out.toStdString();
    }
    QFile merged(json);
    ASSERT_TRUE(merged.open(QIODevice::ReadOnly));
    const QByteArray lines = merged.readAll();
    // Exactly one document reached status ok in the JSON: d.
    EXPECT_EQ(lines.count("\"status\":\"ok\""), 1) << lines.toStdString();
    // No merged line may carry the foreign output a's report named.
    EXPECT_FALSE(lines.contains("/etc/passwd")) << lines.toStdString();

    // Named one by one: a FIFO and a link to a device are skipped too (a link the user names is
    // followed, to what it is).
    const RunResult named = RunMerge({"-o", out, list, reports + "/fifo.jsonl",
                                      reports + "/zero.jsonl", reports + "/task-1_0.jsonl"});
    ASSERT_EQ(named.exitCode, 1) << named.out.toStdString() << named.err.toStdString();
    EXPECT_TRUE(named.out.contains("fifo.jsonl: is a FIFO")) << named.out.toStdString();
    EXPECT_TRUE(named.out.contains("zero.jsonl: is a device")) << named.out.toStdString();
    EXPECT_TRUE(named.out.contains("1 converted")) << named.out.toStdString();
}

// Given the converter's options after "--", the merge names outputs exactly as the tasks did:
// numbered names count the whole sorted batch, documents named beside the list included.
TEST(MergeReportsCommand, ConverterOptionsNameTheOutputsAsTheTasksDid) {
    // Checks that converter options given after "--" name the outputs as the tasks named them.
    // With --name "{n}-{name}.tiff" the numbers run over the whole sorted batch, here a, b, c,
    // including a, which is named after "--" instead of in the list, so outputs are 1-a, 2-b, 3-c
    // and all three documents count.
    TempDir dir;
    const QString a = dir.Write("in/a.rtf", "{\\rtf1}");
    const QString b = dir.Write("in/b.rtf", "{\\rtf1}");
    const QString c = dir.Write("in/c.rtf", "{\\rtf1}");
    const QString list = dir.Write("list.txt", (b + "\n" + c + "\n").toUtf8());
    const QString out = dir.MakeDir("out");
    QByteArray report;
    int n = 0;
    // The outputs are written with the numbers 1, 2, 3 in the sorted order a, b, c, as the
    // converter numbers them.
    for (const QString& input : {a, b, c}) {
        const QString tiff =
            dir.Write(QString("out/%1-%2.tiff").arg(++n).arg(QFileInfo(input).completeBaseName()));
        report += Line(input.toUtf8().constData(), "ok", "", tiff.toUtf8().constData());
    }
    dir.Write("reports/task-1_0.jsonl", report);

    RunResult result =
        RunMerge({list, dir.Path("reports"), "--", "-o", out, "--name", "{n}-{name}.tiff", a});
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.out.startsWith("3 documents: 3 converted")) << result.out.toStdString();

    // With --keep-tree, two letter.rtf of the list are found at their places below the list's
    // common folder.
    const QString x = dir.Write("tree/x/letter.rtf", "{\\rtf1}");
    // Two documents with the same file name in different folders; only --keep-tree keeps their
    // outputs apart.
    const QString y = dir.Write("tree/y/z/letter.rtf", "{\\rtf1}");
    // The "#" line is skipped as a comment, so the list holds two documents.
    const QString treeList =
        dir.Write("tree-list.txt", (x + "\n# a comment\n" + y + "\n").toUtf8());
    const QString treeOut = dir.MakeDir("tree-out");
    // The outputs mirror each input's place below tree, the common folder of the list.
    dir.Write("tree-reports/task-1_0.jsonl",
              Line(x.toUtf8().constData(), "ok", "",
                   dir.Write("tree-out/x/letter.tiff").toUtf8().constData()) +
                  Line(y.toUtf8().constData(), "ok", "",
                       dir.Write("tree-out/y/z/letter.tiff").toUtf8().constData()));
    const RunResult tree =
        RunMerge({treeList, dir.Path("tree-reports"), "--", "-o", treeOut, "--keep-tree"});
    EXPECT_EQ(tree.exitCode, 0) << tree.out.toStdString() << tree.err.toStdString();
    EXPECT_TRUE(tree.out.startsWith("2 documents: 2 converted")) << tree.out.toStdString();

    // Without the document named beside the list, b and c would be 1- and 2-: not where the
    // reports say, so they count nothing.
    result = RunMerge({"-o", out, "--name", "{n}-{name}.tiff", list, dir.Path("reports")});
    EXPECT_EQ(result.exitCode, 1) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(
        result.out.contains(b + ": reported done, but not at its output " + out + "/1-b.tiff"))
        << result.out.toStdString();
}

// Which node converted what: the node of the report whose success counts, the node of the last
// failure, none for what an earlier run had made or no task reported.
TEST(ReportMerge, EachDocumentIsCreditedToTheNodeThatConvertedIt) {
    // Checks which node is credited: the node of the report whose success counts, the node of the
    // last failure, and none for a document only skipped. b and c are converted on node2 and then
    // skipped on node3, d fails on node3, e is only skipped.
    ReportMerger merger(Listed({"/d/a.rtf", "/d/b.rtf", "/d/c.rtf", "/d/d.rtf", "/d/e.rtf"}));
    // The first attempt of task 1 died on node2 after converting b and c; Slurm started it again
    // on node3, which found them there.
    for (const auto& [number, line] :
         {std::pair{1, Line("/d/b.rtf", "ok")}, std::pair{2, Line("/d/c.rtf", "ok")}}) {
        // AddLine takes the report's name, the line's number within it, the line and the node that
        // wrote the report.
        merger.AddLine("task-1_1.jsonl", number, line, "node2");
    }
    // Added after task-1_1's lines, which shows that credit does not follow the order lines are
    // added.
    merger.AddLine("task-1_0.jsonl", 1, Line("/d/a.rtf", "ok"), "node1");
    const QByteArray restart = Line("/d/b.rtf", "skipped") + Line("/d/c.rtf", "skipped") +
                               Line("/d/d.rtf", "failed", "timed out");
    // Splitting leaves an empty element after the last newline, so the loop below takes only the
    // first three lines and numbers them from 1.
    const QList<QByteArray> lines = restart.split('\n');
    for (int i = 0; i < 3; ++i)
        merger.AddLine("task-1_1.restart-1.jsonl", i + 1, lines[i], "node3");
    merger.AddLine("task-2_0.jsonl", 1, Line("/d/e.rtf", "skipped"), "node1");

    const MergeSummary summary = merger.Finish([](const QString&) { return true; });
    // Expected nodes in list order; e is "" because skipping alone credits no node.
    const QStringList nodes = {"node1", "node2", "node2", "node3", ""};
    const Outcome outcomes[] = {Outcome::kConverted, Outcome::kConverted, Outcome::kConverted,
                                Outcome::kFailed, Outcome::kSkipped};
    ASSERT_EQ(summary.documents.size(), nodes.size());
    for (int i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(summary.documents[i].input.toStdString());
        EXPECT_EQ(summary.documents[i].node, nodes[i]);
        EXPECT_EQ(summary.documents[i].outcome, outcomes[i]);
    }
    // Skips on node3 are not conversions, so b and c are each converted once and no duplicate is
    // reported.
    EXPECT_TRUE(summary.ConvertedMoreThanOnce().isEmpty());
    const QString text = SummaryText(summary);
    // The per-node line counts conversions only, so node3's failure does not appear in it.
    EXPECT_TRUE(text.contains("\nConverted per node: node1 1, node2 2\n")) << text.toStdString();
    const QByteArray json = SummaryJsonLines(summary);
    EXPECT_TRUE(json.contains(R"("input":"/d/b.rtf","node":"node2")")) << json.toStdString();
    EXPECT_TRUE(json.contains(R"("input":"/d/d.rtf","node":"node3")")) << json.toStdString();
    // Element 4 is e's object, which must carry no node key at all.
    EXPECT_FALSE(json.split('\n')[4].contains("node")) << json.toStdString();

    // Reports that name no node say nothing of nodes; converted ones without among named ones
    // are counted apart.
    ReportMerger unnamed(Listed({"/d/a.rtf", "/d/b.rtf"}));
    unnamed.AddReport("t.jsonl", Line("/d/a.rtf", "ok"));
    EXPECT_FALSE(SummaryText(unnamed.Finish([](const QString&) { return true; })).contains("node"));
    // A line added after Finish; the second Finish is expected to count a and b together.
    unnamed.AddLine("u.jsonl", 1, Line("/d/b.rtf", "ok"), "node1");
    EXPECT_TRUE(SummaryText(unnamed.Finish([](const QString&) {
                    return true;
                })).contains("Converted per node: node1 1, no node named 1\n"));
}

// The node file beside each task's report, as the job script writes it; one that is planted or
// not a node's name is named as a problem and credits nothing.
TEST(MergeReportsCommand, TaskReportsNameTheirNodes) {
    // Each report may have a .node file of the same stem holding the name of the node that ran it;
    // a restart has its own. task-5_0 credits node1; task-5_1 has none, which is no problem; the
    // restart credits node3; task-5_2's node file is a symbolic link and task-5_3's holds more
    // than one line and control bytes, so both are named as problems and credit nothing.
    TempDir dir;
    QStringList inputs;
    for (const char* name : {"a", "b", "c", "d", "e"})
        inputs << dir.Write(QStringLiteral("in/%1.rtf").arg(name), "{\\rtf1}");
    const QString list = dir.Write("list.txt", (inputs.join('\n') + '\n').toUtf8());
    const QString out = dir.MakeDir("out");
    const QString reports = dir.MakeDir("out/.reports");
    // Writes document i's output under out and returns its success line, so every document is
    // converted and the run ends with status 0.
    const auto ok = [&](int i) {
        const QString output = out + "/" + QFileInfo(inputs[i]).completeBaseName() + ".tiff";
        dir.Write("out/" + QFileInfo(output).fileName());
        return Line(inputs[i].toUtf8().constData(), "ok", "", output.toUtf8().constData());
    };
    dir.Write("out/.reports/task-5_0.jsonl", ok(0));
    dir.Write("out/.reports/task-5_0.node", "node1\n");
    dir.Write("out/.reports/task-5_1.jsonl", ok(1));
    dir.Write("out/.reports/task-5_1.restart-1.jsonl", ok(2));
    dir.Write("out/.reports/task-5_1.restart-1.node", "node3\n");
    dir.Write("out/.reports/task-5_2.jsonl", ok(3));
    ASSERT_EQ(::symlink("/etc/hostname", QFile::encodeName(reports + "/task-5_2.node").constData()),
              0);
    dir.Write("out/.reports/task-5_3.jsonl", ok(4));
    // Holds more than just a name, so it is expected to be rejected whole instead of its first
    // line being used.
    dir.Write("out/.reports/task-5_3.node", "node1\n\x1b[2Jnode9\n");

    const QString json = dir.Path("merged.jsonl");
    const RunResult result = RunMerge({"--json", json, list, reports});
    // Problems with node files do not make the batch incomplete; the status only follows the
    // outcomes.
    ASSERT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    for (const QString& part : QStringList{
             "Converted per node: node1 1, node3 1, no node named 3\n",
             reports + "/task-5_2.node is a symbolic link",
             reports + "/task-5_3.node does not hold a node's name",
         }) {
        EXPECT_TRUE(result.out.contains(part)) << part.toStdString() << "\nin:\n"
                                               << result.out.toStdString();
    }
    // task-5_1 has no node file at all, and that alone must not be named as a problem.
    EXPECT_FALSE(result.out.contains("task-5_1.node")) << "no node file is no problem";
    QFile merged(json);
    ASSERT_TRUE(merged.open(QIODevice::ReadOnly));
    // The merged lines follow the list order a to e, so index i is document i.
    const QList<QByteArray> lines = merged.readAll().split('\n');
    ASSERT_GE(lines.size(), 5);
    EXPECT_TRUE(lines[0].contains("\"node\":\"node1\"")) << lines[0].toStdString();
    EXPECT_TRUE(lines[2].contains("\"node\":\"node3\"")) << lines[2].toStdString();
    // b, d and e have no credited node, so their lines leave the node key out instead of writing
    // it empty.
    for (int i : {1, 3, 4}) EXPECT_FALSE(lines[i].contains("\"node\"")) << lines[i].toStdString();
}
