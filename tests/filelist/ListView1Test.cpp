// The real list and buttons of the real window, driven with real keys, mouse buttons and drops.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "ListTestHelpers.h"
#include "app/Application.h"
#include "diag/Failure.h"
#include "platform/Program.h"
#include "platform/qt/QtDialogs.h"
#include "support/FakeDialogs.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// Each test gets a newly started application built from two temporary folders (program and
// settings), fake dialogs and a fake printer system. The members are declared so that `app` comes
// last. C++ initialises members in declaration order, so the folders and fakes it is given already
// exist when it is constructed.
class ListView1Test : public ::testing::Test {
protected:
    // Input is sent only after the window is exposed, because key and mouse events sent to a
    // hidden widget may not reach the list. The ASSERT ends the test if the window never appears.
    void SetUp() override {
        app.Start();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.window()));
    }

    ListView1& List() { return *app.window().listView1; }
    // List positions start at 1. This collects Text(1) through Text(Count()), so an empty list
    // gives an empty QStringList.
    QStringList Entries() {
        QStringList texts;
        for (int i = 1; i <= List().Count(); ++i) texts << List().Text(i);
        return texts;
    }
    void Fill(const QStringList& texts) {
        for (const QString& text : texts) List().Append(text);
    }
    // Converts a 1-based list position to Qt's 0-based top-level item index. It returns the item's
    // centre in viewport coordinates, which are the coordinates visualItemRect uses.
    QPoint Centre(int position) {
        return List().visualItemRect(List().topLevelItem(position - 1)).center();
    }
    // The click goes to the viewport, not the list widget, because Centre gives viewport-relative
    // points.
    void ClickEntry(int position) {
        QTest::mouseClick(List().viewport(), Qt::LeftButton, Qt::NoModifier, Centre(position));
    }
    // A user's double-click: press and release, then the double-click (QTest sends only that).
    void DoubleClick(QPoint at) {
        QTest::mouseClick(List().viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(List().viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    // The key goes to the list itself. The modifiers let a test show that the Shift and Control
    // state does not matter.
    void PressDelete(Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(&List(), Qt::Key_Delete, modifiers);
    }
    // The tests treat the window's Wait pointer as the busy state. While it is set, the list
    // ignores deletes, double-clicks and the clear button.
    void SetBusy(bool busy) {
        app.window().SetPointer(busy ? PointerShape::Wait : PointerShape::Default);
    }
    // Sends a drag entering the list and then the drop; returns whether the drag was accepted.
    bool DragAndDrop(QMimeData& data) {
        // Both events go straight to the viewport at its centre, without any platform drag loop.
        QWidget* target = List().viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        // In a real drag no drop follows a refused enter, so the drop is not sent and the helper
        // reports false.
        if (!enter.isAccepted()) return false;
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
        return drop.isAccepted();
    }

    TempDir programDir;
    TempDir settingsDir;
    FakeDialogs dialogs;
    FakePrinterSystem printers;
    // The application gets the settings folder, the fake dialogs, the fake printers and the
    // program folder through TestParts. The program folder is where a test can place drag.ico.
    Application app{TestParts(settingsDir.path(), dialogs, printers, programDir.path())};
};

}  // namespace

TEST_F(ListView1Test, OneColumnReportView) {
    EXPECT_EQ(List().columnCount(), 1);
    EXPECT_EQ(List().headerItem()->text(0), "RTF File(s)");
    // The column width is compared with a value built by Twips rather than with a raw pixel count.
    EXPECT_EQ(List().columnWidth(0), Twips(7000));
}

TEST_F(ListView1Test, DeleteKeyRemovesTheSelectedEntryUnlessBusy) {
    // Delete on an empty list must neither fail nor change anything.
    PressDelete();  // empty list
    EXPECT_EQ(List().Count(), 0);

    Fill({"/d/a.rtf", "/d/b.rtf", "/d/c.rtf"});
    ClickEntry(2);
    EXPECT_EQ(List().Selected(), 2);
    SetBusy(true);
    PressDelete();
    // While busy, Delete leaves all three entries in place, even though entry 2 is selected.
    EXPECT_EQ(List().Count(), 3);
    SetBusy(false);
    // With Shift and Control both held, Delete still removes the selected entry 2, leaving a and
    // c.
    PressDelete(Qt::ShiftModifier | Qt::ControlModifier);  // any shift state
    EXPECT_EQ(Entries(), QStringList({"/d/a.rtf", "/d/c.rtf"}));

    // Backspace and a letter key are not treated as delete, so both entries stay.
    QTest::keyClick(&List(), Qt::Key_Backspace);
    QTest::keyClick(&List(), Qt::Key_D);
    EXPECT_EQ(List().Count(), 2);

    ClickEntry(1);
    PressDelete();
    // After entry 1 of two is removed, the remaining entry moves to position 1 and is clicked
    // again.
    ClickEntry(1);
    PressDelete();  // the last entry
    EXPECT_EQ(List().Count(), 0);
    // Delete on the list that has just been emptied must not fail.
    PressDelete();
}

TEST_F(ListView1Test, DoubleClickRemovesTheEntryUnlessBusy) {
    Fill({"/d/a.rtf", "/d/b.rtf", "/d/c.rtf"});
    SetBusy(true);
    DoubleClick(Centre(3));
    EXPECT_EQ(List().Count(), 3);
    SetBusy(false);
    DoubleClick(Centre(3));
    EXPECT_EQ(Entries(), QStringList({"/d/a.rtf", "/d/b.rtf"}));
    // The first double-click removes a. b moves up to position 1, so the second double-click at
    // the same point removes it.
    DoubleClick(Centre(1));
    DoubleClick(Centre(1));
    EXPECT_EQ(List().Count(), 0);
    // A double-click on an empty list hits no item and removes nothing.
    DoubleClick(QPoint(20, 20));
    EXPECT_EQ(List().Count(), 0);
}

TEST_F(ListView1Test, ClearListUnlessBusy) {
    Fill({"/d/a.rtf", "/d/b.rtf"});
    SetBusy(true);
    // pushButton6 is the clear button. It does nothing while the pointer shows busy.
    QTest::mouseClick(app.window().pushButton6, Qt::LeftButton);
    EXPECT_EQ(List().Count(), 2);
    SetBusy(false);
    QTest::mouseClick(app.window().pushButton6, Qt::LeftButton);
    EXPECT_EQ(List().Count(), 0);
    // Clearing removes the entries but keeps the single column.
    EXPECT_EQ(List().columnCount(), 1);
    // Clearing asks for no confirmation; no dialog is shown.
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(ListView1Test, DraggingAnEntryAcrossThreeOthers) {
    Fill({"A", "B", "C", "D", "E"});
    QWidget* viewport = List().viewport();
    // Pressing on A selects it. Each move over a later entry then moves A down one place. Over 2
    // the order is B A C D E, over 3 it is B C A D E, and over 4 it is B C D A E. The selection
    // follows A to position 4.
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, Centre(1));
    EXPECT_EQ(List().Selected(), 1);
    for (int over : {1, 2, 3, 4}) QTest::mouseMove(viewport, Centre(over));
    EXPECT_EQ(Entries(), QStringList({"B", "C", "D", "A", "E"}));
    EXPECT_EQ(List().Selected(), 4);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, Centre(4));
    // Releasing the button ends the drag and restores the arrow pointer.
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
    // After the release, moving changes nothing.
    QTest::mouseMove(viewport, Centre(5));
    EXPECT_EQ(Entries(), QStringList({"B", "C", "D", "A", "E"}));
}

TEST_F(ListView1Test, DraggingOverAnEqualTextSwapsNothing) {
    Fill({"/d/a.rtf", "/d/a.rtf", "/d/b.rtf"});
    QWidget* viewport = List().viewport();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, Centre(1));
    // Entry 2 has the same text as the dragged entry, so moving over it swaps nothing and the
    // selection stays at 1.
    QTest::mouseMove(viewport, Centre(2));
    EXPECT_EQ(List().Selected(), 1);
    QTest::mouseMove(viewport, Centre(3));  // the dragged entry is still the first
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, Centre(3));
    // Moving over entry 3 then exchanges the first and third entries, giving b, a, a.
    EXPECT_EQ(Entries(), QStringList({"/d/b.rtf", "/d/a.rtf", "/d/a.rtf"}));
}

TEST_F(ListView1Test, DragPointerFromTheIconFileOrTheArrowWithoutIt) {
    Fill({"A", "B"});
    QWidget* viewport = List().viewport();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, Centre(1));
    // With no drag.ico in the program folder, pressing on an entry keeps the arrow pointer and
    // shows no failure.
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);  // no drag.ico: no failure
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, Centre(1));

    // Writes a red 32 by 32 image as drag.ico in the program folder. It is saved in ICO format if
    // Qt can write it, and otherwise as PNG data under the same name.
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::red);
    ASSERT_TRUE(icon.save(programDir.Path("drag.ico"), "ICO") ||
                icon.save(programDir.Path("drag.ico"), "PNG"));
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, Centre(2));
    // Once the file exists, pressing on an entry shows a bitmap pointer. Releasing restores the
    // arrow.
    EXPECT_EQ(viewport->cursor().shape(), Qt::BitmapCursor);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, Centre(2));
    EXPECT_EQ(viewport->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ListView1Test, DropsOfFilesAndFoldersButNotOfText) {
    TempDir files;
    const QString note = files.Write("note.txt");
    files.Write("Folder/a.rtf");
    files.Write("Folder/Sub/b.doc");
    // The last two files in the folder are written but are not expected among the entries after
    // the drop.
    files.Write("Folder/~$a.rtf");
    files.Write("Folder/.hidden");

    QMimeData text;
    text.setText("/not/a/file.rtf");
    // Plain text, even if it looks like a path, is refused at drag enter.
    EXPECT_FALSE(DragAndDrop(text));
    QMimeData web;
    web.setUrls({QUrl("https://example.org/a.rtf")});
    // A URL that is not a local file is refused as well.
    EXPECT_FALSE(DragAndDrop(web));
    EXPECT_EQ(List().Count(), 0);

    QMimeData dropped;
    dropped.setUrls({QUrl::fromLocalFile(note), QUrl::fromLocalFile(files.Path("Folder"))});
    EXPECT_TRUE(DragAndDrop(dropped));
    const QStringList entries = Entries();
    // The explicitly dropped file is added as it is, although it is not .rtf. The folder's files
    // follow, with the subfolder's file after the folder's own file.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0], note);
    EXPECT_EQ(entries[1], files.Path("Folder/a.rtf"));
    EXPECT_EQ(entries[2], files.Path("Folder/Sub/b.doc"));
}

// The dialog answers in three forms. A single path is taken unchanged. A NUL-joined answer is a
// folder followed by names in the order given, and a "/" folder gives "/a.rtf" with no doubled
// slash. An empty answer adds nothing.
TEST_F(ListView1Test, AddFilesDialogShapes) {
    struct Case {
        QString selection;
        QStringList expected;
    } cases[] = {
        {"/home/u/Letter.rtf", {"/home/u/Letter.rtf"}},
        {Joined("/|a.rtf|b.rtf|c.rtf"), {"/a.rtf", "/b.rtf", "/c.rtf"}},
        {Joined("/home/u/Docs|b.rtf|a.rtf"), {"/home/u/Docs/b.rtf", "/home/u/Docs/a.rtf"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        List().Clear();
        // The fake dialog takes one queued answer per call. The lambda reads the current case by
        // reference.
        dialogs.openFilesAnswers = {[&] { return c.selection; }};
        QTest::mouseClick(app.window().pushButton1, Qt::LeftButton);
        EXPECT_EQ(Entries(), c.expected) << c.selection.toStdString();
    }
    EXPECT_TRUE(dialogs.Messages().empty());

    // When the dialog throws the selection-too-large failure, nothing is added and exactly one
    // message is shown, with its lines separated by "\r\r".
    dialogs.openFilesAnswers = {[]() -> QString {
        throw Failure(FailureCode::kSelectionTooLarge, "The file name buffer is too small");
    }};
    QTest::mouseClick(app.window().pushButton1, Qt::LeftButton);
    EXPECT_EQ(List().Count(), 0);
    EXPECT_EQ(dialogs.MessageTexts(),
              QStringList({"You've selected too many files to add.\r\rPlease try adding via the "
                           "\"Add All\" button."}));
}

TEST_F(ListView1Test, FolderLoadThroughTheButton) {
    TempDir tree;
    tree.Write("Docs/a.rtf");
    tree.Write("Docs/b.txt");
    tree.Write("Docs/Deep/c.RTF");
    QPushButton* button = app.window().pushButton3;

    // Cancel at the prompt, then at the folder dialog.
    QTest::mouseClick(button, Qt::LeftButton);
    dialogs.textAnswers = {"rtf"};
    // The extension is answered but the folder dialog is cancelled. The extension is still saved
    // under "Extension", while "LastFolder" stays unset, so the default "-" is read back.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(List().Count(), 0);
    EXPECT_EQ(app.settings().Read("Extension", "-"), "rtf");
    EXPECT_EQ(app.settings().Read("LastFolder", "-"), "-");

    PointerShape during = PointerShape::Default;
    dialogs.textAnswers = {"rtf"};
    dialogs.folderAnswers = {tree.Path("Docs")};
    // A zero-delay timer only fires when events are processed. It runs during the click only if
    // the folder walk pumps events, and it records the pointer shown at that moment.
    QTimer::singleShot(0, [&] { during = app.window().Pointer(); });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(during, PointerShape::Wait);  // events ran during the walk, with the busy pointer
    // Extension matching ignores case (c.RTF is taken and b.txt is not) and descends into
    // subfolders. The pointer returns to Default afterwards.
    EXPECT_EQ(Entries(), QStringList({tree.Path("Docs/a.rtf"), tree.Path("Docs/Deep/c.RTF")}));
    EXPECT_EQ(app.window().Pointer(), PointerShape::Default);

    List().Clear();
    // "*" takes every file. The walk order is not asserted here, so both lists are compared
    // sorted.
    dialogs.textAnswers = {"*"};
    dialogs.folderAnswers = {tree.Path("Docs")};
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(Sorted(Entries()), Sorted({tree.Path("Docs/a.rtf"), tree.Path("Docs/b.txt"),
                                         tree.Path("Docs/Deep/c.RTF")}));
    // LastFolder is recorded once a folder has actually been loaded.
    EXPECT_EQ(app.settings().Read("LastFolder", "-"), tree.Path("Docs"));
    EXPECT_TRUE(dialogs.Messages().empty());
}

TEST(OpenDialogBuffer, JoinsFolderAndNamesAndRefusesWhatDoesNotFit) {
    // No paths give an empty string; a single path is returned as it is.
    EXPECT_EQ(JoinSelection({}, kOpenFilesCapacity), "");
    EXPECT_EQ(JoinSelection({"/home/u/a.rtf"}, kOpenFilesCapacity), "/home/u/a.rtf");
    // Several paths in one folder give the folder first and then the bare names, all
    // NUL-separated.
    EXPECT_EQ(JoinSelection({"/home/u/a.rtf", "/home/u/b.rtf"}, kOpenFilesCapacity),
              Joined("/home/u|a.rtf|b.rtf"));
    // For files in the root, the folder part is "/" itself.
    EXPECT_EQ(JoinSelection({"/a.rtf", "/b.rtf"}, kOpenFilesCapacity), Joined("/|a.rtf|b.rtf"));

    // The buffer holds the text and its closing pair of NUL characters.
    const QString exact = "/" + QString(kOpenFilesCapacity - 3, 'x');
    // The path is 1 + (capacity - 3) = capacity - 2 characters. With the two closing NULs it fills
    // the buffer exactly, so it is accepted.
    EXPECT_EQ(JoinSelection({exact}, kOpenFilesCapacity), exact);
    try {
        // One more character overflows the buffer, and the selection must be refused by throwing a
        // Failure.
        JoinSelection({exact + "y"}, kOpenFilesCapacity);
        FAIL() << "expected the selection to be refused";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), 20476);
    }
}

// 3000 long names overflow the buffer, so JoinSelection throws inside the first answer. The click
// then adds nothing and shows one message. The second answer, 100 names, fits.
TEST_F(ListView1Test, ASelectionTooLargeForTheBufferAddsNothing) {
    QStringList many;
    for (int i = 0; i < 3000; ++i) many << QStringLiteral("/home/u/Docs/document %1.rtf").arg(i);
    dialogs.openFilesAnswers = {
        [&] { return JoinSelection(many, kOpenFilesCapacity); },
        [&] { return JoinSelection(many.mid(0, 100), kOpenFilesCapacity); }};
    QTest::mouseClick(app.window().pushButton1, Qt::LeftButton);
    EXPECT_EQ(List().Count(), 0);
    EXPECT_EQ(dialogs.Messages().size(), 1u);
    QTest::mouseClick(app.window().pushButton1, Qt::LeftButton);
    EXPECT_EQ(List().Count(), 100);
    // All 100 entries are added in the order selected, so the last one is number 99.
    EXPECT_EQ(List().Text(100), "/home/u/Docs/document 99.rtf");
}
