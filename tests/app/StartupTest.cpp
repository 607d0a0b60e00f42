/*
 * Tests RunStartup, which fills a window from stored settings or first-start defaults. Through
 * StartupActions it draws a number, records the samples and checks the PDF writer. CountedActions
 * counts those outside steps and lets a test fix the draw or make the last step throw. Each Start
 * builds a fresh StartupContext over the same fixture state, so repeated starts share settings,
 * window and fakes. Bad stored values and thrown Failures show up as one dialog that names the
 * start-up step, and start-up continues afterwards.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/Startup.h"
#include "diag/Guard.h"
#include "platform/Program.h"
#include "platform/SettingsStore.h"
#include "support/FakeDialogs.h"
#include "support/FakeShell.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// Start-up's outside steps, counted; the draw is whatever the test sets.
struct CountedActions : StartupActions {
    explicit CountedActions(SettingsStore& store) : settings(store) {}
    // Returns whatever the test set, 1 by default, so the home-page branch only runs when a test
    // chooses 7.
    int DrawOneToHundred() override { return draw; }
    void RecordSamples() override {
        ++recorded;
        // Writing "Snapshot" here means a later Start in the same test sees samples as already
        // recorded and skips recording.
        settings.Write("Snapshot", "recorded");
    }
    void CheckPdfWriterInstalled() override {
        ++checked;
        // Throws a copy of the stored Failure, so the same failure is thrown again on every Start
        // while it is set.
        if (checkFailure) throw *checkFailure;
    }
    SettingsStore& settings;
    int draw = 1;
    int recorded = 0;
    int checked = 0;
    std::optional<Failure> checkFailure;
};

struct StartupFixture : ::testing::Test {
    TempDir settingsDir, programDir, desktopDir;
    SettingsStore settings{settingsDir.path()};
    FakeWindow window;
    FakeDialogs dialogs;
    FakeShell shell;
    CountedActions actions{settings};
    // These references alias the counters inside actions, so the tests can read and set them
    // directly.
    int& draw = actions.draw;
    int& recorded = actions.recorded;
    int& checked = actions.checked;

    // An existing temporary folder serves as the desktop, so first-start defaults land on a real
    // folder.
    void SetUp() override { shell.desktop = desktopDir.path(); }

    void Start() {
        StartupContext context{window, settings, dialogs, shell, programDir.path(), actions};
        RunStartup(context);
    }
};

}  // namespace

TEST_F(StartupFixture, FirstStartUsesDefaults) {
    Start();
    // On a first start with empty settings, every window property takes its design default, both
    // actions run once and no dialog appears.
    EXPECT_EQ(window.caption, "Vellumate Software");
    EXPECT_TRUE(window.icon);
    EXPECT_EQ(window.outputFolder, desktopDir.path() + "/");
    EXPECT_TRUE(window.option1);
    EXPECT_FALSE(window.option2);
    EXPECT_TRUE(window.frame1);
    EXPECT_EQ(window.columns, QStringList({"RTF File(s)"}));
    EXPECT_EQ(window.columnTwips, 7000);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(window.skin.isEmpty());
    EXPECT_FALSE(window.buttonFace);
    EXPECT_TRUE(window.cursorFile.isEmpty());
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_TRUE(shell.opened.isEmpty());
}

TEST_F(StartupFixture, SecondStartRestoresStoredChoicesExactly) {
    settings.Write("Snapshot", "already");
    settings.Write("Output Folder", "");
    settings.Write("Option1", "False");
    settings.Write("Option2", "True");
    Start();
    EXPECT_EQ(recorded, 0);
    // An empty stored output folder is used as it is, not replaced by the desktop default.
    EXPECT_EQ(window.outputFolder, "");  // stored empty is not the default
    EXPECT_FALSE(window.option1);
    EXPECT_TRUE(window.option2);
    // frame1 follows Option1 in this test and in the next one: it is false whenever Option1 is
    // stored as False.
    EXPECT_FALSE(window.frame1);
}

TEST_F(StartupFixture, BothOptionsStoredFalseLeaveNeitherSelected) {
    settings.Write("Option1", "False");
    settings.Write("Option2", "False");
    Start();
    EXPECT_FALSE(window.option1);
    EXPECT_FALSE(window.option2);
    EXPECT_FALSE(window.frame1);
}

TEST_F(StartupFixture, BadStoredOptionIsReportedAtItsStepAndLeftAsItWas) {
    // A value that is neither "True" nor "False" makes that single step fail. The message names
    // the form-load step, option1 keeps its design value, and the later steps still run.
    settings.Write("Option1", "maybe");
    Start();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_TRUE(dialogs.shown[0].text.contains(Location::kFormLoad + "at line 134"));
    EXPECT_TRUE(window.option1);  // untouched design state
    EXPECT_EQ(checked, 1);        // start-up went on to the end
}

TEST_F(StartupFixture, DefaultFolderIsTheDesktopWhenItExistsElseHome) {
    TempDir home;
    // HOME is pointed at a temporary folder so the fallback can be checked, then restored at the
    // end.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    struct Case {
        const char* what;
        QString desktop, expected;
    } cases[] = {
        {"existing desktop", desktopDir.path(), desktopDir.path() + "/"},
        {"desktop given with its separator", desktopDir.path() + "/", desktopDir.path() + "/"},
        {"desktop folder missing", home.Path("Desktop"), home.path() + "/"},
        {"desktop is a file", home.Write("Desktop", "x"), home.path() + "/"},
        {"desktop unknown", "", home.path() + "/"},
    };
    for (const Case& c : cases) {
        shell.desktop = c.desktop;
        EXPECT_EQ(DefaultOutputFolder(shell), c.expected) << c.what;
    }

    // A full start with no desktop folder must fall back quietly, without a dialog for the
    // output-folder step.
    shell.desktop = home.Path("Desktop");  // a fresh account: no desktop folder
    Start();
    EXPECT_EQ(window.outputFolder, home.path() + "/");
    for (const auto& shown : dialogs.shown) EXPECT_FALSE(shown.text.contains("at line 132"));
    qputenv("HOME", oldHome);
}

// The skin style file and cursor file are looked up by fixed relative names in the program folder.
// When present, the skin also sets buttonFace.
TEST_F(StartupFixture, SkinAndCursorFilesBesideTheProgramAreUsed) {
    programDir.Write("x/o.cjs", "QWidget { color: black; }");
    programDir.Write("HAND-M.CUR", "cursor");
    Start();
    EXPECT_TRUE(window.buttonFace);
    EXPECT_EQ(window.skin, programDir.Path("x/o.cjs"));
    EXPECT_EQ(window.cursorFile, programDir.Path("HAND-M.CUR"));
}

TEST_F(StartupFixture, HomePageOpensOnlyOnDrawSeven) {
    // Draws just below, just above and at both ends of the range are checked before the single
    // draw that opens the page.
    for (int value : {1, 6, 8, 100}) {
        draw = value;
        Start();
    }
    EXPECT_TRUE(shell.opened.isEmpty());
    draw = 7;
    Start();
    EXPECT_EQ(shell.opened, QStringList({kHomePage}));
}

TEST_F(StartupFixture, FailureInTheLastStepCarriesItsNumber) {
    // The Failure's message goes first in the dialog text, up to the first carriage return. The
    // location and step number of the failing step follow, ending with two carriage returns.
    actions.checkFailure = Failure(5, "no printers");
    Start();
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].text.left(dialogs.shown[0].text.indexOf('\r')), "no printers");
    EXPECT_TRUE(dialogs.shown[0].text.contains(Location::kFormLoad + "at line 144\r\r"));
}

// Only the range is checked, over 200 draws; the spread of values is not.
TEST(DrawOneToHundred, StaysInRange) {
    for (int i = 0; i < 200; ++i) {
        const int n = DrawOneToHundredFromClock();
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 100);
    }
}
