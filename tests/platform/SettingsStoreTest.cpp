/*
 * Checks the settings store, which keeps key/value text in files under a folder, and the helpers
 * that convert stored text to booleans and back. Each test creates a TempDir, points a
 * SettingsStore at it, and works only through the store's public calls. The tests cover these
 * cases: a missing key versus a stored empty value, exact round trips read back by a second
 * instance, keys kept apart by application and section, a thrown Failure when the folder cannot be
 * created, and reads that fall back to defaults on a damaged file.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "diag/Failure.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"

using namespace vellumate;
using vellumate::testing::TempDir;

TEST(SettingsStore, AbsentKeyGivesDefaultPresentEmptyGivesEmpty) {
    TempDir dir;
    SettingsStore store(dir.path());
    // A key that was never written returns the default passed in.
    EXPECT_EQ(store.Read("Output Folder", "/home/u/Desktop/"), "/home/u/Desktop/");
    store.Write("Output Folder", "");
    // Once written, an empty value is present, so the default is no longer used.
    EXPECT_EQ(store.Read("Output Folder", "/home/u/Desktop/"), "");
    // Passes whether the stored empty value comes back null or merely empty, so either form is
    // accepted.
    EXPECT_TRUE(store.Read("Output Folder", "x").isNull() ||
                store.Read("Output Folder", "x").isEmpty());
}

TEST(SettingsStore, ValuesRoundTripExactlyAcrossInstances) {
    TempDir dir;
    // Commas, backslashes, a leading at sign, equals and semicolons, non-ASCII letters,
    // surrounding blanks and a boolean-looking word must all come back character for character,
    // with no trimming or conversion.
    const QString values[] = {"/srv/out, with comma/",           "C:\\Out\\",  "@special", "a=b;c",
                              QStringLiteral("/home/u/Отчёты/"), "  padded  ", "True"};
    SettingsStore writer(dir.path());
    for (const QString& v : values) {
        writer.Write("Output Folder", v);
        SettingsStore reader(dir.path());  // no cache: a fresh store sees the write
        EXPECT_EQ(reader.Read("Output Folder", "default"), v);
    }
}

TEST(SettingsStore, AddressesApplicationAndSectionSeparately) {
    TempDir dir;
    SettingsStore store(dir.path());
    store.WriteSetting("Tallowmere", "Vellumate Software", "Extension", "txt");
    // Only the exact application and section pair finds the value; changing either one gives the
    // default.
    EXPECT_EQ(store.ReadSetting("Tallowmere", "Other", "Extension", "rtf"), "rtf");
    EXPECT_EQ(store.ReadSetting("Other", "Vellumate Software", "Extension", "rtf"), "rtf");
    // The plain Read resolves to the same application and section that WriteSetting named above,
    // so it sees that value.
    EXPECT_EQ(store.Read("Extension", "rtf"), "txt");
}

TEST(SettingsStore, UnwritableStoreFailsTheWrite) {
    TempDir dir;
    // A plain file takes the path, so no folder can ever be made beneath it and the write has to
    // throw.
    QFile blocker(dir.Path("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SettingsStore store(dir.Path("file/sub"));  // a folder that cannot exist
    EXPECT_THROW(store.Write("Extension", "rtf"), Failure);
}

TEST(SettingsStore, CorruptFileDoesNotCrashReads) {
    TempDir dir;
    // The explicit length keeps the embedded zero byte in the data; the read must still return its
    // default.
    dir.Write("Tallowmere.ini", QByteArray("\xff\xfe[[[=\n\0garbage\n", 17));
    SettingsStore store(dir.path());
    EXPECT_EQ(store.Read("Option1", "1"), "1");
}

// True and false match in any letter case, and any integer is accepted: zero is false and every
// other number, including -1 and 2, is true. Anything else throws, including the empty string and
// a prefix of true.
TEST(SettingToBool, ConvertsTrueFalseAndNumbersOnly) {
    struct Case {
        QString text;
        bool value;
    } good[] = {{"True", true}, {"FALSE", false}, {"true", true}, {"1", true},
                {"0", false},   {"-1", true},     {"2", true},    {"False", false}};
    for (const Case& c : good) EXPECT_EQ(SettingToBool(c.text), c.value) << c.text.toStdString();
    for (const QString& bad : {QString("yes"), QString(""), QString("Tru"), QString("on")}) {
        EXPECT_THROW(SettingToBool(bad), Failure) << bad.toStdString();
    }
    // The reverse direction writes a boolean as the word True and a number as its decimal digits.
    EXPECT_EQ(SettingText(true), "True");
    EXPECT_EQ(SettingText(1), "1");
}
