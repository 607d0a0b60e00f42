/*
 * Drives FileListActions against fakes: scripted dialog answers, a list whose appends can be made
 * to fail, a window that records pointer shapes, and a real settings store kept in a temporary
 * folder. Each test builds fresh actions over the same fixture objects, so the entries, shown
 * dialogs and stored settings carry over from one action call to the next. A test scripts answers,
 * fires a click, key or mouse event, then checks list entries, dialogs, settings and pointer
 * history. The tests cover the file dialog, the folder load with its two prompts, removal, drag
 * reordering with auto-scroll, drops, and the name order that folders yield.
 */
#include <gtest/gtest.h>

#include <QDir>

#include "ListTestHelpers.h"
#include "diag/Failure.h"
#include "filelist/FileListActions.h"
#include "platform/Program.h"
#include "platform/SettingsStore.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// Compared verbatim with the text the input dialog shows, so the "\r\r" is part of what is
// expected.
const QString kPrompt = QStringLiteral(
    "Enter file extension to load:\r\r(* for all files, txt for all txt files, doc for all doc "
    "files, etc.)");

// A list whose appends fail for one chosen text.
class BrittleList : public FakeFileList {
public:
    // Throws a Failure with code 61 instead of appending when the text ends with failOn, so tests
    // can see how the actions report one failed entry and carry on.
    void Append(const QString& text) override {
        if (text.endsWith(failOn)) throw Failure(61, "Disk full");
        FakeFileList::Append(text);
    }
    // The default suffix is a control character that no test path ends with, so appends succeed
    // until a test sets its own suffix.
    QString failOn = QStringLiteral("\x01");
};

// Files() hands out the brittle list, so the actions reach the same entries whether they use the
// list they were given or ask the window for it.
class BrittleWindow : public FakeWindow {
public:
    FileListView& Files() override { return brittle; }
    BrittleList brittle;
};

class FileListActionsTest : public ::testing::Test {
protected:
    static inline const QString kProgramFolder = QStringLiteral("/opt/vellumate");
    // Builds actions over the fixture's list, window, dialogs and settings. Tests make new actions
    // per click, while the state they act on lives in the fixture.
    FileListActions Actions(PathStyle style = kNativeStyle) {
        return FileListActions(window.brittle, window, dialogs, settings, kProgramFolder, style);
    }
    QStringList Entries() const { return window.brittle.entries; }
    // Goes through BrittleList::Append, so a failOn that is already set applies here too.
    void Fill(const QStringList& texts) {
        for (const QString& text : texts) window.brittle.Append(text);
    }
    // Where the fake list's HitTest finds an entry.
    static QPoint Row(int position) { return QPoint(5, (position - 1) * 10 + 5); }

    // Declared before settings because members initialize in declaration order, and the store is
    // built from this folder's path.
    TempDir settingsDir;
    SettingsStore settings{settingsDir.path()};
    FakeDialogs dialogs;
    BrittleWindow window;
    // The same object the actions receive as their list.
    BrittleList& list = window.brittle;
};

// A folder with files the loads take and files they leave out.
struct SampleTree {
    // Mixes files a load should take (.rtf in either case, in a subfolder and in a non-ASCII
    // folder) with files it should not. The folder-load test shows that "~lock.rtf" and
    // ".hidden.rtf" are not taken for either "rtf" or "*".
    SampleTree() {
        for (const char* file :
             {"Docs/a.rtf", "Docs/B.RTF", "Docs/c.txt", "Docs/~lock.rtf", "Docs/.hidden.rtf",
              "Docs/Sub/d.rtf", "Docs/Sub/e.doc", "Docs/Отчёты/f.rtf"}) {
            dir.Write(file);
        }
    }
    QString Path(const QString& relative) const { return dir.Path(relative); }
    TempDir dir;
};

}  // namespace

// A multi-file selection is a folder followed by names, built by Joined from "|"-separated parts.
// Each entry joins the folder and a name with the style's separator, without doubling one already
// there: "C:\\" with "a.rtf" gives "C:\\a.rtf", and "/home/u/Docs" with "z.rtf" gives
// "/home/u/Docs/z.rtf". The names keep their selection order (z before a). A single path is added
// unchanged.
TEST_F(FileListActionsTest, DialogSelectionShapes) {
    struct Case {
        QString selection;
        PathStyle style;
        QStringList expected;
    } cases[] = {
        {"C:\\Docs\\Letter.rtf", kDriveStyle, {"C:\\Docs\\Letter.rtf"}},
        {"C:\\\\Odd\\\\one.rtf", kDriveStyle, {"C:\\\\Odd\\\\one.rtf"}},  // one file: unchanged
        {Joined("C:\\|a.rtf|b.rtf|c.rtf"), kDriveStyle, {"C:\\a.rtf", "C:\\b.rtf", "C:\\c.rtf"}},
        {Joined("C:/|a.rtf|b.rtf"), PathStyle{QLatin1Char('/'), false}, {"C:/a.rtf", "C:/b.rtf"}},
        {Joined("/|a.rtf|b.rtf"), kNativeStyle, {"/a.rtf", "/b.rtf"}},
        {Joined("/home/u/Docs|z.rtf|a.rtf"),
         kNativeStyle,
         {"/home/u/Docs/z.rtf", "/home/u/Docs/a.rtf"}},
        {"/home/u/x.rtf", kNativeStyle, {"/home/u/x.rtf"}},
    };
    for (const Case& c : cases) {
        list.entries.clear();
        dialogs.openFilesAnswers = {[&] { return c.selection; }};
        Actions(c.style).PushButton1_Click();
        EXPECT_EQ(Entries(), c.expected) << c.selection.toStdString();
    }
    // Only the first shown dialog is checked: its prompt text and the filter passed as its
    // caption.
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown[0].kind, ShownDialog::Kind::OpenFiles);
    EXPECT_EQ(dialogs.shown[0].text, "Add File(s) - Hold Ctrl to select multiple files");
    EXPECT_EQ(dialogs.shown[0].caption, "RTF Documents (*.rtf)");
    EXPECT_TRUE(dialogs.Messages().empty());
}

TEST_F(FileListActionsTest, DialogCancelAddsNothingAndTheSameFileTwiceGivesTwoEntries) {
    Actions().PushButton1_Click();  // no answer scripted: cancelled
    EXPECT_TRUE(Entries().isEmpty());
    // Nothing checks for duplicates, so two clicks with the same answer give two entries.
    dialogs.openFilesAnswers = {[] { return QStringLiteral("/d/a.rtf"); },
                                [] { return QStringLiteral("/d/a.rtf"); }};
    Actions().PushButton1_Click();
    Actions().PushButton1_Click();
    EXPECT_EQ(Entries(), QStringList({"/d/a.rtf", "/d/a.rtf"}));
}

// A Failure with kSelectionTooLarge gets its own box instead of the standard report, and the box's
// text, caption, icon and buttons are all fixed.
TEST_F(FileListActionsTest, TooManyFilesShowsItsOwnBoxOnceAndAddsNothing) {
    dialogs.openFilesAnswers = {[]() -> QString {
        throw Failure(FailureCode::kSelectionTooLarge, "The file name buffer is too small");
    }};
    Actions().PushButton1_Click();
    EXPECT_TRUE(Entries().isEmpty());
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    const ShownDialog box = dialogs.Messages()[0];
    EXPECT_EQ(box.text,
              "You've selected too many files to add.\r\rPlease try adding via the \"Add All\" "
              "button.");
    EXPECT_EQ(box.caption, "Vellumate");
    EXPECT_EQ(box.icon, MessageIcon::None);
    EXPECT_EQ(box.buttons, MessageButtons::Ok);

    // Any other failure gets the standard report, and the click goes on.
    dialogs.shown.clear();
    // Any other failure code goes to the standard report. Its text starts with the failure
    // message, followed by a location line naming the handler and a line number.
    dialogs.openFilesAnswers = {[]() -> QString { throw Failure(5, "Dialog broke"); }};
    Actions().PushButton1_Click();
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_TRUE(dialogs.Messages()[0].text.startsWith(
        "Dialog broke\r\nin Vellumkit2021/08/31.Form1.PushButton1_Click at line 100"));
}

// The second of three names fails to append. The report appears once and the loop goes on, so
// c.rtf still arrives. The reported line number differs from the one in the dialog-failure report.
TEST_F(FileListActionsTest, AFailingAppendIsReportedAndTheOtherFilesStillCome) {
    list.failOn = "b.rtf";
    dialogs.openFilesAnswers = {[] { return Joined("/d|a.rtf|b.rtf|c.rtf"); }};
    Actions().PushButton1_Click();
    EXPECT_EQ(Entries(), QStringList({"/d/a.rtf", "/d/c.rtf"}));
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_TRUE(
        dialogs.Messages()[0].text.contains("Disk full\r\nin Vellumkit2021/08/31.Form1."
                                            "PushButton1_Click at line 104"));
}

// The first run asks for "rtf", which also matches "B.RTF", so the extension match ignores case.
// The walk descends into Sub and into the non-ASCII folder, while "~lock.rtf", ".hidden.rtf" and
// c.txt stay out.
TEST_F(FileListActionsTest, FolderLoadWithAnExtensionAndWithStar) {
    SampleTree tree;
    dialogs.textAnswers = {"rtf"};
    dialogs.folderAnswers = {tree.Path("Docs")};
    Actions().PushButton3_Click();
    EXPECT_EQ(Sorted(Entries()),
              Sorted({tree.Path("Docs/a.rtf"), tree.Path("Docs/B.RTF"), tree.Path("Docs/Sub/d.rtf"),
                      tree.Path("Docs/Отчёты/f.rtf")}));
    // The folder's own files come before those of its subfolders.
    EXPECT_EQ(Sorted(Entries().mid(0, 2)),
              Sorted({tree.Path("Docs/a.rtf"), tree.Path("Docs/B.RTF")}));
    // The input prompt comes first, then the folder picker. The picker's caption carries its start
    // folder, which is empty while no LastFolder is stored.
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].kind, ShownDialog::Kind::Input);
    EXPECT_EQ(dialogs.shown[0].text, kPrompt);
    EXPECT_EQ(dialogs.shown[0].caption, "Vellumate");
    EXPECT_EQ(dialogs.shown[0].defaultAnswer, "rtf");
    EXPECT_EQ(dialogs.shown[1].kind, ShownDialog::Kind::PickFolder);
    EXPECT_EQ(dialogs.shown[1].text, "Please select folder:");
    EXPECT_EQ(dialogs.shown[1].caption, "");
    // Both answers are stored. "-" is only the fallback Read returns when a key is absent.
    EXPECT_EQ(settings.Read("Extension", "-"), "rtf");
    EXPECT_EQ(settings.Read("LastFolder", "-"), tree.Path("Docs"));
    // The pointer shows Wait for the load and goes back to Default afterwards.
    EXPECT_EQ(window.pointers,
              std::vector<PointerShape>({PointerShape::Wait, PointerShape::Default}));

    list.entries.clear();
    dialogs.shown.clear();
    dialogs.textAnswers = {"*"};
    // The picked folder has a trailing separator, yet LastFolder below is stored without it.
    dialogs.folderAnswers = {tree.Path("Docs") + "/"};
    Actions().PushButton3_Click();
    EXPECT_EQ(Sorted(Entries()),
              Sorted({tree.Path("Docs/a.rtf"), tree.Path("Docs/B.RTF"), tree.Path("Docs/c.txt"),
                      tree.Path("Docs/Sub/d.rtf"), tree.Path("Docs/Sub/e.doc"),
                      tree.Path("Docs/Отчёты/f.rtf")}));
    // The stored answers are the next defaults.
    EXPECT_EQ(dialogs.shown[0].defaultAnswer, "rtf");
    EXPECT_EQ(settings.Read("Extension", "-"), "*");
    // The second picker starts at the folder that the first run stored.
    EXPECT_EQ(dialogs.shown[1].caption, tree.Path("Docs"));
    EXPECT_EQ(settings.Read("LastFolder", "-"), tree.Path("Docs"));
}

// With no text answer scripted, the input dialog counts as cancelled.
TEST_F(FileListActionsTest, FolderLoadCancelledAtEachPrompt) {
    SampleTree tree;
    settings.Write("LastFolder", "/before");
    // Cancelled at the extension prompt: nothing stored, no folder dialog, no busy pointer.
    Actions().PushButton3_Click();
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(settings.Read("Extension", "absent"), "absent");
    EXPECT_TRUE(window.pointers.empty());

    // Cancelled at the folder dialog: the extension is stored already, the folder is not.
    dialogs.textAnswers = {"doc"};
    Actions().PushButton3_Click();
    EXPECT_EQ(settings.Read("Extension", "absent"), "doc");
    EXPECT_EQ(settings.Read("LastFolder", "-"), "/before");
    // The picker still opens at the folder stored before this test's cancelled runs.
    EXPECT_EQ(dialogs.shown.back().caption, "/before");
    EXPECT_TRUE(window.pointers.empty());
    EXPECT_TRUE(Entries().isEmpty());
}

// "pdf" matches nothing, yet the pointer must still end as Default.
TEST_F(FileListActionsTest, FolderLoadRestoresTheDefaultPointerAfterNothingOrAFailure) {
    SampleTree tree;
    dialogs.textAnswers = {"pdf"};
    dialogs.folderAnswers = {tree.Path("Docs")};
    Actions().PushButton3_Click();
    EXPECT_TRUE(Entries().isEmpty());
    EXPECT_EQ(window.pointer, PointerShape::Default);

    // In the second run a.rtf fails to append. The report names PushButton3_Click, the other three
    // documents still arrive, and the last recorded pointer is Default.
    window.pointers.clear();
    list.failOn = "a.rtf";
    dialogs.textAnswers = {"rtf"};
    dialogs.folderAnswers = {tree.Path("Docs")};
    Actions().PushButton3_Click();
    EXPECT_EQ(Entries().size(), 3);  // all but the one that failed
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    EXPECT_TRUE(dialogs.Messages()[0].text.contains(
        "in Vellumkit2021/08/31.Form1.PushButton3_Click at line "));
    EXPECT_EQ(window.pointers.back(), PointerShape::Default);
}

// Delete and double-click remove the selected entry, and PushButton6 clears the list. None of them
// does anything while the window pointer is Wait, and Custom does not count as busy. With nothing
// selected or an empty list they do nothing, and none of them ever shows a dialog.
TEST_F(FileListActionsTest, RemovalObeysTheBusyPointer) {
    Fill({"a", "b", "c"});
    FileListActions actions = Actions();
    actions.KeyDown(kDeleteKey);  // nothing selected
    EXPECT_EQ(list.Count(), 3);
    // Positions are 1-based: selecting 2 picks "b", which is the entry the later Delete removes.
    list.Select(2);
    actions.KeyDown(45);  // another key
    EXPECT_EQ(list.Count(), 3);
    window.SetPointer(PointerShape::Wait);
    actions.KeyDown(kDeleteKey);
    actions.DoubleClick();
    actions.PushButton6_Click();
    EXPECT_EQ(Entries(), QStringList({"a", "b", "c"}));
    window.SetPointer(PointerShape::Custom);
    actions.KeyDown(kDeleteKey);
    EXPECT_EQ(Entries(), QStringList({"a", "c"}));
    list.Select(2);
    actions.DoubleClick();
    list.Select(1);
    actions.DoubleClick();
    EXPECT_TRUE(Entries().isEmpty());
    actions.DoubleClick();
    actions.KeyDown(kDeleteKey);
    Fill({"x", "y"});
    actions.PushButton6_Click();
    EXPECT_TRUE(Entries().isEmpty());
    EXPECT_TRUE(dialogs.shown.empty());
}

// MouseDown then ItemClick(1) starts dragging entry 1 and sets the list pointer to drag.ico in the
// program folder. Each move over another row swaps the dragged entry with that row: over row 2, A
// and B swap; over row 3, A and C swap. That gives B C A D with A selected at 3.
TEST_F(FileListActionsTest, DragMovesTheEntryAcrossOthers) {
    Fill({"A", "B", "C", "D"});
    FileListActions actions = Actions();
    actions.MouseDown();
    actions.ItemClick(1);
    EXPECT_EQ(list.listPointer, kProgramFolder + "/drag.ico");
    // Row(n) gives y = (n - 1) * 10 + 5, so rows 1, 2 and 3 lie at y 5, 15 and 25. Screen y 340
    // lies between the auto-scroll thresholds, so no scrolling happens.
    actions.MouseMove(Row(1), 340);  // over itself
    actions.MouseMove(Row(2), 340);
    actions.MouseMove(Row(3), 340);
    EXPECT_EQ(Entries(), QStringList({"B", "C", "A", "D"}));
    EXPECT_EQ(list.Selected(), 3);
    actions.MouseUp();
    EXPECT_EQ(list.listPointer, "arrow");
    EXPECT_FALSE(actions.Dragging());
    // Moves without the button pressed change nothing.
    actions.MouseMove(Row(4), 340);
    EXPECT_EQ(Entries(), QStringList({"B", "C", "A", "D"}));
    EXPECT_TRUE(list.scrolledTo.empty());
}

// A swap between equal texts is skipped, so the order, the selection and the scroll position stay
// as they were.
TEST_F(FileListActionsTest, EqualTextsSwapNothingAndRemovedEntriesStopMoving) {
    Fill({"same", "same", "other"});
    FileListActions actions = Actions();
    actions.MouseDown();
    actions.ItemClick(1);
    actions.MouseMove(Row(2), 100);
    EXPECT_EQ(Entries(), QStringList({"same", "same", "other"}));
    EXPECT_EQ(list.Selected(), 1);
    EXPECT_TRUE(list.scrolledTo.empty());

    // The dragged entry is removed in the middle of the drag: later moves leave the list alone.
    actions.DoubleClick();
    EXPECT_EQ(actions.DraggedEntry(), 0);
    actions.MouseMove(Row(2), 340);
    EXPECT_EQ(Entries(), QStringList({"same", "other"}));

    // An entry before the dragged one goes: the drag follows its entry.
    list.entries = {"p", "q", "r"};
    actions.MouseDown();
    actions.ItemClick(3);
    list.Select(1);
    actions.KeyDown(kDeleteKey);
    EXPECT_EQ(actions.DraggedEntry(), 2);
    actions.MouseMove(Row(1), 340);
    EXPECT_EQ(Entries(), QStringList({"r", "q"}));

    // A press away from the entries drags nothing.
    actions.MouseUp();
    // MouseDown without an ItemClick sets no dragged entry, so the move changes nothing.
    actions.MouseDown();
    actions.MouseMove(Row(2), 340);
    EXPECT_EQ(Entries(), QStringList({"r", "q"}));
}

// Scrolling depends on screen y and the hovered row. Below 305, the list scrolls to the row above
// the hovered one; from 365 on, it scrolls to the row below. Between the two, or when that row
// would be 0 or past the count, nothing scrolls. So over row 3 it scrolls to 2 at y 304 and to 4
// at 365, while over row 5 of 5 at 365 it scrolls nowhere.
TEST_F(FileListActionsTest, AutoScrollThresholdsInScreenPixels) {
    struct Case {
        int from, over, screenY, count;
        std::vector<int> scrolled;
    } cases[] = {
        {2, 3, 304, 5, {2}}, {2, 3, 305, 5, {}}, {2, 3, 364, 5, {}},  {2, 3, 365, 5, {4}},
        {4, 5, 365, 5, {}},  {2, 1, 304, 5, {}}, {2, 1, 365, 5, {2}}, {4, 5, 200, 5, {4}},
    };
    for (const Case& c : cases) {
        list.entries.clear();
        list.scrolledTo.clear();
        for (int i = 1; i <= c.count; ++i) list.Append(QString::number(i));
        FileListActions actions = Actions();
        actions.MouseDown();
        actions.ItemClick(c.from);
        actions.MouseMove(Row(c.over), c.screenY);
        EXPECT_EQ(list.scrolledTo, c.scrolled) << c.over << " at " << c.screenY;
    }
}

// A move resets a non-Wait window pointer to Default even when no drag is under way.
TEST_F(FileListActionsTest, PointerMovesSetTheDefaultPointerUnlessBusy) {
    FileListActions actions = Actions();
    window.SetPointer(PointerShape::Custom);
    actions.MouseMove(Row(1), 0);
    EXPECT_EQ(window.pointer, PointerShape::Default);
    window.SetPointer(PointerShape::Wait);
    actions.MouseMove(Row(1), 0);
    EXPECT_EQ(window.pointer, PointerShape::Wait);
}

// Only a non-empty set of local-file URLs is offered the drop. Folders count as local, and one
// remote URL rejects the whole set.
TEST_F(FileListActionsTest, OnlyLocalFilesAreOfferedADrop) {
    EXPECT_TRUE(FileListActions::OffersDrop({QUrl::fromLocalFile("/a.txt")}));
    EXPECT_TRUE(FileListActions::OffersDrop(
        {QUrl::fromLocalFile("/a.txt"), QUrl::fromLocalFile("/folder")}));
    EXPECT_FALSE(FileListActions::OffersDrop({}));
    EXPECT_FALSE(FileListActions::OffersDrop({QUrl("https://example.org/a.rtf")}));
    EXPECT_FALSE(FileListActions::OffersDrop(
        {QUrl::fromLocalFile("/a.txt"), QUrl("https://example.org/a.rtf")}));
}

// Dropped paths are handled in the given order. A file path is appended as it is, with no
// existence or name check, so "gone.rtf" and "~lock.rtf" are kept. A folder expands to all its
// documents as a "*" load would, which includes the .pdf in Other.
TEST_F(FileListActionsTest, DropAddsFilesAsTheyAreAndWalksFolders) {
    SampleTree tree;
    tree.dir.Write("Other/x.pdf");
    Actions().Drop({tree.Path("Docs/c.txt"), tree.Path("gone.rtf"), tree.Path("Docs"),
                    tree.Path("Other"), tree.Path("Docs/~lock.rtf")});
    const QStringList entries = Entries();
    // Two dropped files come first, then 6 documents from Docs, then 1 from Other, then the last
    // dropped file.
    ASSERT_EQ(entries.size(), 2 + 6 + 1 + 1);
    EXPECT_EQ(entries[0], tree.Path("Docs/c.txt"));
    EXPECT_EQ(entries[1], tree.Path("gone.rtf"));  // a dropped file is taken as it is
    EXPECT_EQ(Sorted(entries.mid(2, 6)),
              Sorted({tree.Path("Docs/a.rtf"), tree.Path("Docs/B.RTF"), tree.Path("Docs/c.txt"),
                      tree.Path("Docs/Sub/d.rtf"), tree.Path("Docs/Sub/e.doc"),
                      tree.Path("Docs/Отчёты/f.rtf")}));
    EXPECT_EQ(entries[8], tree.Path("Other/x.pdf"));
    EXPECT_EQ(entries[9], tree.Path("Docs/~lock.rtf"));
    EXPECT_TRUE(dialogs.shown.empty());
}

// Every way a folder reaches the list gives its documents in the original platform's order (by
// name, letter case aside, "_" after the letters; a folder's own files before its subfolders',
// subfolders by name too), whatever order the files were made in.
TEST_F(FileListActionsTest, FolderDocumentsComeInNameOrder) {
    // The files are created in scrambled order, so the directory's own order cannot happen to
    // match the expected one.
    TempDir dir;
    for (const char* file : {"Docs/b.rtf", "Docs/zeta/y.rtf", "Docs/_z.rtf", "Docs/a2.rtf",
                             "Docs/C.rtf", "Docs/Alpha/x.rtf", "Docs/a10.rtf", "Docs/A.rtf",
                             "Docs/a.rtf", "Docs/zeta/X.rtf", "Docs/Ä.rtf"}) {
        dir.Write(file);
    }
    QStringList expected;
    for (const char* file :
         {"Docs/A.rtf", "Docs/a.rtf", "Docs/a10.rtf", "Docs/a2.rtf", "Docs/b.rtf", "Docs/C.rtf",
          "Docs/_z.rtf", "Docs/Ä.rtf", "Docs/Alpha/x.rtf", "Docs/zeta/X.rtf", "Docs/zeta/y.rtf"}) {
        expected << dir.Path(QString::fromUtf8(file));
    }

    dialogs.textAnswers = {"rtf"};
    dialogs.folderAnswers = {dir.Path("Docs")};
    Actions().PushButton3_Click();
    // The folder load and a folder drop must give the same list in the same order. In that order
    // "a10" comes before "a2", "_z" comes after the letters, and "Ä" comes after "_z".
    EXPECT_EQ(Entries(), expected) << "Add All RTF File(s) In Folder";

    list.entries.clear();
    Actions().Drop({dir.Path("Docs")});
    EXPECT_EQ(Entries(), expected) << "a dropped folder (and a folder on the command line)";
}
