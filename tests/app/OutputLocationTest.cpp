/*
 * Tests how the output location part of the main window stores the save option, the output folder
 * text and the last folder picked. The tests run the real window offscreen through a fixture, with
 * scripted dialogs and a settings store in a temporary folder, and read back what was stored. One
 * test drives OutputLocation directly with a stub window, to check that a failure while browsing
 * is reported with its line.
 */
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/Application.h"
#include "app/OutputLocation.h"
#include "diag/Guard.h"
#include "support/FakeDialogs.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// The real window offscreen, with scripted dialogs and a settings store of its own.
struct WindowFixture : ::testing::Test {
    TempDir settingsDir;
    FakeDialogs dialogs;
    FakePrinterSystem printers;
    std::unique_ptr<Application> app;

    void Open() {
        app = std::make_unique<Application>(TestParts(settingsDir.path(), dialogs, printers));
        app->Start();
    }
    QString Stored(const QString& key) {
        // A fresh store is opened on each read, so what is checked is what reached the settings
        // folder; "<absent>" tells a missing key from an empty value.
        return SettingsStore(settingsDir.path()).Read(key, "<absent>");
    }
    Form1& form() { return app->window(); }
};

}  // namespace

TEST_F(WindowFixture, OptionClicksStoreBothChoicesAndFollowWithFrame1) {
    Open();
    QTest::mouseClick(form().option2, Qt::LeftButton);
    EXPECT_EQ(Stored("Option1"), "False");
    EXPECT_EQ(Stored("Option2"), "True");
    EXPECT_FALSE(form().frame1->isEnabled());
    QTest::mouseClick(form().option1, Qt::LeftButton);
    EXPECT_EQ(Stored("Option1"), "True");
    EXPECT_EQ(Stored("Option2"), "False");
    EXPECT_TRUE(form().frame1->isEnabled());
}

TEST_F(WindowFixture, EveryTextChangeIsStoredAndAClearedBoxComesBackEmpty) {
    Open();
    // Opening the window restores the box, and that restore already stores the text.
    EXPECT_EQ(Stored("Output Folder"), form().text1->text());  // the start-up restore stored it
    form().text1->clear();
    QTest::keyClicks(form().text1, "/srv/o");
    EXPECT_EQ(Stored("Output Folder"), "/srv/o");
    form().text1->clear();
    EXPECT_EQ(Stored("Output Folder"), "");
    // Destroying the application and opening it again checks that the cleared, empty text is what
    // gets restored.
    app.reset();
    Open();
    EXPECT_EQ(form().text1->text(), "");
}

TEST_F(WindowFixture, BrowseDialogCases) {
    Open();
    struct Case {
        QString answer;         // what the dialog returns ("" = cancel)
        QString expectInitial;  // where it opens
        QString text1;          // the box afterwards
        QString lastFolderDot;  // stored afterwards
    } cases[] = {
        {"/srv/out", "", "/srv/out/", "/srv/out"},
        {"/", "/srv/out", "/", "/"},
        {"", "/", "/", "/"},  // cancel changes nothing
        {"/home/u/Отчёты", "/", "/home/u/Отчёты/", "/home/u/Отчёты"},
    };
    for (const Case& c : cases) {
        dialogs.folderAnswers.push_back(c.answer);
        QTest::mouseClick(form().pushButton4, Qt::LeftButton);
        ASSERT_EQ(dialogs.shown.back().kind, ShownDialog::Kind::PickFolder);
        EXPECT_EQ(dialogs.shown.back().text, "Please select folder:");
        // The dialog's caption field is where the scripted dialog records the folder it opened at.
        EXPECT_EQ(dialogs.shown.back().caption, c.expectInitial);
        EXPECT_EQ(form().text1->text(), c.text1);
        // An expected value of "" stands for a key that was never written.
        EXPECT_EQ(Stored("LastFolderDot"), c.lastFolderDot == "" ? "<absent>" : c.lastFolderDot);
        EXPECT_EQ(Stored("Output Folder"), c.text1);
    }
    // Typing elsewhere does not move where the next dialog opens.
    form().text1->setText("/typed/elsewhere/");
    QTest::mouseClick(form().pushButton4, Qt::LeftButton);
    EXPECT_EQ(dialogs.shown.back().caption, "/home/u/Отчёты");
}

TEST(OutputLocation, BrowseFailureIsReportedWithItsLine) {
    TempDir dir;
    SettingsStore settings(dir.path());
    FakeDialogs dialogs;
    class Window : public MainWindowView {
    public:
        PointerShape Pointer() const override { return PointerShape::Default; }
        void SetPointer(PointerShape) override {}
        void UseButtonFaceColours() override {}
        void ApplySkin(const QString&) override {}
        void SetCaption(const QString&) override {}
        void SetProgramIcon() override {}
        void LoadCustomPointer(const QString&) override {}
        void AddListColumn(const QString&) override {}
        void SetListColumnWidthTwips(int) override {}
        // The list and the progress bar are not needed by browsing, so asking for either throws
        // Failure.
        FileListView& Files() override { throw Failure(5, "no list"); }
        ProgressIndicator& Progress() override { throw Failure(5, "no bar"); }
        QString OutputFolderText() const override { return text; }
        void SetOutputFolderText(const QString& t) override {
            // The answer "/bad" becomes "/bad/" once its slash is added, so setting the box text
            // fails with this Failure.
            if (t == "/bad/") throw Failure(70, "Permission denied");
            text = t;
        }
        bool Option1Selected() const override { return true; }
        void SetOption1Selected(bool) override {}
        bool Option2Selected() const override { return false; }
        void SetOption2Selected(bool) override {}
        bool Frame1Enabled() const override { return true; }
        void SetFrame1Enabled(bool) override {}
        QString text;
    } window;
    OutputLocation location(window, settings, dialogs);
    dialogs.folderAnswers.push_back("/bad");
    location.BrowseClicked();
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    // The one message shown names the browse location and the line where setting the text failed.
    EXPECT_TRUE(dialogs.Messages()[0].text.contains(Location::kBrowseOutput + "at line 108"));
    // LastFolderDot is stored before the text box is set, so the picked folder is kept even though
    // setting the text failed.
    EXPECT_EQ(settings.Read("LastFolderDot", ""), "/bad");
}
