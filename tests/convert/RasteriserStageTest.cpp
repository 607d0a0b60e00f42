/*
 * Tests the stage that turns a PDF into a TIFF by running an external rasteriser. A recording
 * ProcessWaiter takes the place of the real run, so each call's arguments can be checked and the
 * TIFF can be written or withheld on demand. StageFixture wires that waiter, a temporary folder
 * and an output folder into each RasteriserStage it builds. It also exposes the waiter's fields by
 * reference, so a test can set the outcome before calling RasterisePdf. The tests cover
 * command-line quoting, installing and removing the program, replacing an earlier result, and the
 * reports given when no TIFF appears or the run fails; the last test runs RunAndWaitWithReason on
 * real processes.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "convert/RasteriserStage.h"
#include "diag/Guard.h"
#include "platform/Process.h"
#include "printing/RunAndWait.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;
using namespace std::chrono_literals;

namespace {

// One recorded RunAndWait call. resultExistedAtStart shows whether an earlier TIFF was still
// present when the rasteriser was started.
struct WaiterCall {
    QString commandLine;
    std::optional<int> style;
    ProgressIndicator* progress;
    QString statusText;
    int startValue, span;
    bool resultExistedAtStart;
};

// Stands in for the rasteriser's run: records each call and writes the result when told to.
struct RecordingWaiter : ProcessWaiter {
    RunOutcome RunAndWait(const QString& line, std::optional<int> style,
                          ProgressIndicator* progress, const QString& status, int start,
                          int span) override {
        // The existence check comes before the write, so it shows the state the stage left behind
        // and not this fake's own output.
        calls.push_back({line, style, progress, status, start, span, QFileInfo::exists(result)});
        if (writeResult) {
            QFile tiff(result);
            if (tiff.open(QIODevice::WriteOnly)) tiff.write("new");
        }
        return outcome;
    }
    std::vector<WaiterCall> calls;
    bool writeResult = true;
    // Exit code 0 and no error line by default, so every run counts as successful unless a test
    // changes this value.
    RunOutcome outcome{0, {}};
    QString result;
};

struct StageFixture : ::testing::Test {
    RecordingWaiter waiter;
    // Aliases of the waiter's fields, bound when the fixture is built, so a test can set
    // writeResult, outcome or result without naming the waiter.
    std::vector<WaiterCall>& calls = waiter.calls;
    bool& writeResult = waiter.writeResult;
    RunOutcome& outcome = waiter.outcome;
    TempDir temp, out;
    FakeWindow window;
    FakeDialogs dialogs;
    QString& result = waiter.result;
    QString pdf;

    // Builds a stage on the fixture's temporary folder. The program contents come from the lambda,
    // a tiny shell script that exits 0, and bound defaults to 2 s.
    RasteriserStage Stage(std::chrono::milliseconds bound = 2s) {
        return RasteriserStage(
            temp.path(), [] { return QByteArray("#!/bin/sh\nexit 0\n"); }, waiter, bound);
    }
    // Each test starts with a fresh PDF in the temporary folder and the TIFF path in the output
    // folder.
    void SetUp() override {
        result = out.Path("Letter.tiff");
        pdf = temp.Write("Letter.pdf", "%PDF-1.4");
    }
};

}  // namespace

// Both paths contain a space, so this shows each one is wrapped in double quotes as a single
// argument. The program path is the stage's folder plus nconvert.exe.
TEST_F(StageFixture, CommandLineQuotesEachPathAndKeepsSpaces) {
    TempDir spaced;
    const QString folder = spaced.MakeDir("my temp");
    RasteriserStage stage(folder, {}, waiter);
    EXPECT_EQ(stage.CommandLine(folder + "/Letter.pdf", "/srv/out dir/Letter.tiff"),
              "\"" + folder +
                  "/nconvert.exe\" -xall -dpi 300 -multi -out tiff -o "
                  "\"/srv/out dir/Letter.tiff\" \"" +
                  folder + "/Letter.pdf\"");
}

TEST_F(StageFixture, NamesWithQuotesStayOneArgumentEach) {
    RasteriserStage stage("/tmp/t", {}, waiter);
    const QString odd = "/out/say \"hi\" \\ there\\.tiff";
    // Splitting the produced line must give back exactly ten arguments. This means quotes and
    // backslashes inside either path are escaped, not only wrapped in quotes.
    const QStringList args = platform::SplitCommandLine(stage.CommandLine("/tmp/t/a\".pdf", odd));
    EXPECT_EQ(args, QStringList({"/tmp/t/nconvert.exe", "-xall", "-dpi", "300", "-multi", "-out",
                                 "tiff", "-o", odd, "/tmp/t/a\".pdf"}));
}

TEST_F(StageFixture, InstallWritesARunnableProgramOnceAndRemoveDeletesIt) {
    RasteriserStage stage = Stage();
    stage.InstallRasteriser();
    const QString installed = temp.Path("nconvert.exe");
    EXPECT_TRUE(QFileInfo(installed).isExecutable());

    QFile::remove(installed);
    temp.Write("nconvert.exe", "existing program");
    // The second install must leave an existing file unchanged rather than overwrite it.
    stage.InstallRasteriser();  // an existing file is used as it is
    QFile existing(installed);
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), "existing program");
    stage.RemoveRasteriser();
    EXPECT_FALSE(QFileInfo::exists(installed));
}

TEST_F(StageFixture, RasteriseReplacesAnEarlierResultAndRemovesThePdf) {
    out.Write("Letter.tiff", "old result");
    window.files.entries = {"a", "b", "c", "d"};
    window.progress.value = 62.5;  // halves go to the even neighbour
    window.progress.text = "Processing: Letter.rtf";
    Guard guard(dialogs, Location::kConvert);
    Stage().RasterisePdf(pdf, result, window, guard);

    ASSERT_EQ(calls.size(), 1u);
    // False even though an old TIFF was written before the call. The stage deletes an earlier
    // result before starting the rasteriser, so a stale file cannot pass for new output.
    EXPECT_FALSE(calls[0].resultExistedAtStart);
    EXPECT_EQ(calls[0].style, 0);
    EXPECT_EQ(calls[0].progress, &window.progress);
    EXPECT_EQ(calls[0].statusText, "Processing: Letter.rtf");
    EXPECT_EQ(calls[0].startValue, 62);
    // The list is given four entries just above, and the stage is expected to pass a span of 4
    // with them.
    EXPECT_EQ(calls[0].span, 4);
    QFile tiff(result);
    ASSERT_TRUE(tiff.open(QIODevice::ReadOnly));
    EXPECT_EQ(tiff.readAll(), "new");
    // The PDF is removed after a successful rasterise, and that run shows no dialog.
    EXPECT_FALSE(QFileInfo::exists(pdf));
    EXPECT_TRUE(dialogs.shown.empty());
}

// With no TIFF written and a 100 ms bound, the stage gives up and reports once. The report names
// the expected TIFF and statement 222 of the convert procedure.
TEST_F(StageFixture, NoResultIsReportedAfterTheBoundAndThePdfIsStillRemoved) {
    writeResult = false;
    Guard guard(dialogs, Location::kConvert);
    Stage(100ms).RasterisePdf(pdf, result, window, guard);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_TRUE(dialogs.shown[0].text.contains(result));
    EXPECT_TRUE(dialogs.shown[0].text.contains(Location::kConvert + "at line 222\r\r"));
    EXPECT_FALSE(QFileInfo::exists(pdf));
}

// Each failing outcome must be reported at once with the process's reason. The 30-second check
// against a 60-second bound shows the stage does not wait for a TIFF after a failed run. When
// there is no error line, the exit code itself is given.
TEST_F(StageFixture, FailedRasteriserIsReportedAtOnceWithItsReason) {
    writeResult = false;
    struct Case {
        RunOutcome outcome;
        QString reason;
    } cases[] = {
        {{1, "nconvert: cannot create \"/out/Letter.tiff\": Permission denied"},
         "was not written: nconvert: cannot create \"/out/Letter.tiff\": Permission denied"},
        {{1, "nconvert: input \"x.pdf\" is not a PDF file"}, "is not a PDF file"},
        {{139, ""}, "was not written: it ended with code 139"},
        {{kStartFailureBase + 53, "Cannot start \"nconvert.exe\": No such file or directory"},
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason.toStdString());
        dialogs.shown.clear();
        outcome = c.outcome;
        // Rewritten on each pass because the previous pass removed it.
        pdf = temp.Write("Letter.pdf", "%PDF-1.4");
        Guard guard(dialogs, Location::kConvert);
        QElapsedTimer took;
        took.start();
        Stage(60s).RasterisePdf(pdf, result, window, guard);
        EXPECT_LT(took.elapsed(), 30000) << "waited for a TIFF that could not come";
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_TRUE(dialogs.shown[0].text.contains(c.reason))
            << dialogs.shown[0].text.toStdString();
        EXPECT_TRUE(dialogs.shown[0].text.contains(Location::kConvert + "at line 222\r\r"));
        EXPECT_FALSE(QFileInfo::exists(pdf));
    }
}

// The reason kept is the last non-empty line of standard error. The script ends with a blank line,
// yet the expected reason is the line before it.
TEST(RunAndWaitWithReason, KeepsTheLastLineOfStandardErrorAndTheExitCode) {
    TempDir dir;
    const QString script = dir.Write("fails.sh",
                                     "#!/bin/sh\necho first >&2\necho 'cannot write: Permission "
                                     "denied' >&2\necho >&2\nexit 3\n");
    // Read and execute for the owner only, so the script can be started through its quoted path.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner);
    struct Case {
        QString line;
        int code;
        QString reason;
    } cases[] = {
        {"\"" + script + "\"", 3, "cannot write: Permission denied"},
        {"/bin/true", 0, ""},
    };
    for (const Case& c : cases) {
        const RunOutcome got = RunAndWaitWithReason(c.line, 0, nullptr, {}, 0, 1);
        EXPECT_EQ(got.exitCode, c.code) << c.line.toStdString();
        EXPECT_EQ(got.errorLine, c.reason) << c.line.toStdString();
    }
    // A program that cannot be started gives a negative exit code and a reason that names the
    // path.
    const RunOutcome missing = RunAndWaitWithReason(dir.Path("absent"), 0, nullptr, {}, 0, 1);
    EXPECT_LT(missing.exitCode, 0);
    EXPECT_TRUE(missing.errorLine.contains("absent"));
}
