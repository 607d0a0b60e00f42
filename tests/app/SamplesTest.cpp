/*
 * Tests the sample-document feature. It covers a reversible scramble of character codes with a
 * repeating key, and RecordSamples, which stores the scrambled, '|'-joined full paths of the
 * program's Samples folder under kSnapshotKey. It also covers LoadSamples, which adds recorded
 * files that still exist to a file list and asks whether to open the folder. Each fixture test
 * gets an empty program folder, its own settings folder and fake dialogs, list and shell.
 * RecordSamples has to run first in a test, or LoadSamples has nothing to add.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "app/Samples.h"
#include "diag/Guard.h"
#include "platform/Program.h"
#include "platform/SettingsStore.h"
#include "support/FakeDialogs.h"
#include "support/FakeShell.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;

// Every code from 1 to 255 goes through three keys: a long one, a one-character key at the top
// code and a short one. The scrambled text must keep its length, stay within 1..255 and never
// produce the code 0.
TEST(Scramble, EveryCodeRoundTripsAndNoneBecomesZero) {
    QString all;
    for (int c = 1; c <= 255; ++c) all.append(QChar(c));
    // A key of a single character is applied to every position, so the top code 255 is paired with
    // every text code.
    for (const QString& key : {QString("tarnwick"), QString(QChar(255)), QString("a")}) {
        const QString scrambled = ScrambleText(all, key);
        ASSERT_EQ(scrambled.size(), all.size());
        for (QChar ch : scrambled) {
            EXPECT_GE(ch.unicode(), 1);
            EXPECT_LE(ch.unicode(), 255);
        }
        EXPECT_EQ(UnscrambleText(scrambled, key), all);
    }
}

// The expected values show sums are taken modulo 255 within 1..255. 140+115=255 stays 255.
// 141+115=256 wraps to 1. 255+255=510 becomes 255. 1+'t' (116) is 117, with no wrap.
TEST(Scramble, WrapsBy255Not256) {
    struct Case {
        int text, key, scrambled;
    } cases[] = {{140, 115, 255}, {141, 115, 1}, {255, 255, 255}, {1, 't', 1 + 't'}};
    for (const Case& c : cases) {
        EXPECT_EQ(ScrambleText(QString(QChar(c.text)), QString(QChar(c.key))),
                  QString(QChar(c.scrambled)))
            << c.text << "+" << c.key;
    }
    // The key repeats every eight characters.
    EXPECT_EQ(ScrambleText("AAAAAAAAA", "tarnwick").at(8), ScrambleText("A", "tarnwick").at(0));
}

// Non-ASCII paths must survive both the scramble and a write to and fresh read from a
// SettingsStore on disk.
TEST(Scramble, RecordsOfAnyPathComeBackUnchanged) {
    const QString record = QStringLiteral(
        "/opt/Vellumate/Samples/Письмо.rtf|/opt/Vellumate/Samples/Ελληνικά 日本.rtf");
    EXPECT_EQ(UnscrambleRecord(ScrambleRecord(record)), record);
    TempDir dir;
    SettingsStore store(dir.path());
    store.Write(kSnapshotKey, ScrambleRecord(record));
    // A second SettingsStore reads back from the folder, so the value is checked as stored, not as
    // cached by the writer.
    EXPECT_EQ(UnscrambleRecord(SettingsStore(dir.path()).Read(kSnapshotKey, "")), record);
}

namespace {

struct SamplesFixture : ::testing::Test {
    TempDir program, settingsDir;
    SettingsStore settings{settingsDir.path()};
    FakeDialogs dialogs;
    FakeFileList list;
    FakeShell shell;
    // Full path of a file in the program folder's Samples subfolder, the form that records and
    // list entries use.
    QString Sample(const QString& name) { return program.Path("Samples/" + name); }
};

}  // namespace

TEST_F(SamplesFixture, FirstStartRecordsTheFullPathsScrambled) {
    for (const char* name : {"Letter.rtf", "Report.rtf", "Notice.rtf"})
        program.Write(QString("Samples/") + name);
    RecordSamples(settings, program.path());
    const QString stored = settings.Read(kSnapshotKey, "");
    QStringList paths = UnscrambleRecord(stored).split('|');
    // The stored length equals the UTF-8 byte count of the joined record, so the scrambled value
    // has one character per byte.
    EXPECT_EQ(stored.size(),
              (Sample("Letter.rtf") + "|" + Sample("Notice.rtf") + "|" + Sample("Report.rtf"))
                  .toUtf8()
                  .size());
    paths.sort();  // in the order the folder listing gives them
    EXPECT_EQ(paths,
              QStringList({Sample("Letter.rtf"), Sample("Notice.rtf"), Sample("Report.rtf")}));
}

// With no Samples folder, the key is still written, as an empty value; the "<absent>" default
// would show if it were missing.
TEST_F(SamplesFixture, MissingFolderRecordsEmpty) {
    RecordSamples(settings, program.path());
    EXPECT_EQ(settings.Read(kSnapshotKey, "<absent>"), "");
}

TEST_F(SamplesFixture, LoadAddsEachRecordedSampleOnceAndAlwaysAsks) {
    program.Write("Samples/Letter.rtf");
    program.Write("Samples/Report.rtf");
    RecordSamples(settings, program.path());
    program.Write("Samples/Later.rtf");  // never recorded, never offered
    LoadSamples(list, settings, dialogs, shell, program.path());
    // The entries are sorted before comparing because the order they are added in follows the
    // folder listing.
    QStringList added = list.entries;
    added.sort();
    EXPECT_EQ(added, QStringList({Sample("Letter.rtf"), Sample("Report.rtf")}));
    // A second load must not add the recorded samples again, yet it still asks the question, so
    // two dialogs are expected.
    LoadSamples(list, settings, dialogs, shell, program.path());
    EXPECT_EQ(list.entries.size(), 2);
    ASSERT_EQ(dialogs.shown.size(), 2u);
    for (const ShownDialog& d : dialogs.shown) {
        EXPECT_EQ(d.text, kOpenSamplesQuestion);
        EXPECT_EQ(d.caption, "Vellumate");
        EXPECT_EQ(d.buttons, MessageButtons::YesNo);
        EXPECT_EQ(d.icon, MessageIcon::None);
    }
    EXPECT_TRUE(shell.opened.isEmpty());  // answered No
}

TEST_F(SamplesFixture, DeletedSampleIsSkippedAndOtherCaseIsNotEqual) {
    program.Write("Samples/a.rtf");
    program.Write("Samples/b.rtf");
    RecordSamples(settings, program.path());
    // a.rtf is recorded but removed before loading, so it is left out without any message.
    QFile::remove(Sample("a.rtf"));
    // B.RTF differs from b.rtf only in case, so it doesn't block b.rtf. Both end up in the list,
    // the existing entry first.
    list.Append(Sample("B.RTF"));
    // The queued Yes makes the shell open the Samples folder, quoted and with its trailing
    // separator.
    dialogs.answers.push_back(MessageAnswer::Yes);
    LoadSamples(list, settings, dialogs, shell, program.path());
    EXPECT_EQ(list.entries, QStringList({Sample("B.RTF"), Sample("b.rtf")}));
    EXPECT_EQ(dialogs.Messages().size(), 1u);  // no message about the missing one
    EXPECT_EQ(shell.opened, QStringList({"\"" + program.path() + "/Samples/\""}));
}

TEST_F(SamplesFixture, NothingRecordedStillAsks) {
    LoadSamples(list, settings, dialogs, shell,
                program.path());  // "Snapshot" absent reads as "False"
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({kOpenSamplesQuestion}));
}

// ListContains compares whole strings exactly over all entries, so case differences and a trailing
// space both count as different.
TEST(ListContains, ExactComparisonOverAllEntries) {
    FakeFileList list;
    list.entries = {"/a/x.rtf", "/a/X.rtf", "/a/y.rtf"};
    EXPECT_TRUE(ListContains(list, "/a/X.rtf"));
    EXPECT_TRUE(ListContains(list, "/a/y.rtf"));
    EXPECT_FALSE(ListContains(list, "/a/Y.rtf"));
    EXPECT_FALSE(ListContains(list, "/a/x.rtf "));
}
