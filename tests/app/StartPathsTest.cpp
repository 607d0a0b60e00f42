// Paths given on the command line (what a file manager passes with "Open with") reach the list as
// a drop of the same paths would, and do nothing else.
#include <gtest/gtest.h>

#include <QDir>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>

#include "app/Application.h"
#include "platform/Program.h"
#include "support/FakeDialogs.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// One started program with its own settings, scripted dialogs, printers held in memory and an
// empty program folder.
struct Program {
    Program() { app.Start(); }
    QStringList Entries() {
        QStringList texts;
        ListView1& list = *app.window().listView1;
        for (int i = 1; i <= list.Count(); ++i) texts << list.Text(i);
        return texts;
    }
    // A real drop of the paths on the list, as a file manager makes it.
    void Drop(const QStringList& paths) {
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        QMimeData data;
        data.setUrls(urls);
        QWidget* target = app.window().listView1->viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
    }

    TempDir programDir;
    TempDir settingsDir;
    FakeDialogs dialogs;
    FakePrinterSystem printers;
    Application app{TestParts(settingsDir.path(), dialogs, printers, programDir.path())};
};

class StartPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousFolder = QDir::currentPath();
        tree.Write("Letter one.rtf", "{\\rtf1 a}");
        tree.Write("Report.rtf", "{\\rtf1 b}");
        tree.Write("Notes/a.rtf");
        tree.Write("Notes/Sub/b.doc");
        tree.Write("Notes/~$a.rtf");
        tree.Write("Notes/.hidden");
        tree.Write("plain.txt");
        // Relative arguments are read against the folder the program was started in.
        QDir::setCurrent(tree.path());
    }
    void TearDown() override { QDir::setCurrent(previousFolder); }

    TempDir tree;
    QString previousFolder;
};

}  // namespace

TEST_F(StartPathsTest, TwoDocumentsAreListedInTheirOrderAndNoRunStarts) {
    Program program;
    program.app.AddStartPaths({tree.Path("Report.rtf"), tree.Path("Letter one.rtf")});
    EXPECT_EQ(program.Entries(),
              QStringList({tree.Path("Report.rtf"), tree.Path("Letter one.rtf")}));
    EXPECT_EQ(program.app.window().Progress().Text(), "Progress Bar");
    EXPECT_EQ(program.app.window().Progress().Value(), 0);
    EXPECT_FALSE(program.app.window().Busy());
    EXPECT_TRUE(program.dialogs.shown.empty());
}

// Each set of arguments gives the entries a drop of the same paths (made absolute) gives.
TEST_F(StartPathsTest, ArgumentsAreAddedExactlyAsADropOfThem) {
    struct Case {
        const char* name;
        QStringList arguments;     // as on the command line
        QStringList droppedPaths;  // the same documents, dropped
        int expectedEntries;
    } cases[] = {
        {"files of any type, a missing one kept",
         {tree.Path("plain.txt"), tree.Path("gone.rtf"), tree.Path("Report.rtf")},
         {tree.Path("plain.txt"), tree.Path("gone.rtf"), tree.Path("Report.rtf")},
         3},
        {"a folder is walked with its subfolders",
         {tree.Path("Notes"), tree.Path("Report.rtf")},
         {tree.Path("Notes"), tree.Path("Report.rtf")},
         3},
        {"relative paths and a folder with its trailing separator",
         {"Report.rtf", "Notes/", "./Letter one.rtf"},
         {tree.Path("Report.rtf"), tree.Path("Notes/"), tree.Path("./Letter one.rtf")},
         4},
        {"names that look like options are documents too",
         {"-dpi", tree.Path("Report.rtf")},
         {tree.Path("-dpi"), tree.Path("Report.rtf")},
         2},
        {"an empty argument names nothing",
         {"", tree.Path("Report.rtf")},
         {tree.Path("Report.rtf")},
         1},
        {"no arguments", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program started;
        started.app.AddStartPaths(c.arguments);
        Program dropped;
        if (!c.droppedPaths.isEmpty()) dropped.Drop(c.droppedPaths);
        EXPECT_EQ(started.Entries(), dropped.Entries());
        EXPECT_EQ(started.Entries().size(), c.expectedEntries)
            << started.Entries().join('\n').toStdString();
        EXPECT_TRUE(started.dialogs.shown.empty());
    }
}
