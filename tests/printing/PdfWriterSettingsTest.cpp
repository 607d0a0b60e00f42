/*
 * Tests the PDF writer's settings file. Its path is fixed under the account's home folder. It
 * holds one section with the last output path and the save-as bypass flag, it is owned by the user
 * with mode 0600, and a value cannot smuggle extra lines into it. Each fixture test gets a fresh
 * temporary home, and SetUp computes the settings path for that home. The reader side is checked
 * to refuse files that are writable by others, that have another owner, that are a FIFO, or that
 * are larger than the size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "printing/PdfWriter.h"
#include "printing/PdfWriterSettings.h"
#include "support/TempDir.h"

using namespace vellumate;
using namespace vellumate::testing;
namespace settings = vellumate::pdfwriter;

namespace {

// Gives each test its own temporary home; file is the settings path that the writer and the reader
// use for that home.
struct PdfWriterFixture : ::testing::Test {
    TempDir home;
    QString file;

    void SetUp() override {
        // SettingsPathForHome works on std::string, so the home path goes through std::string
        // before it becomes the QString that the writer and reader take.
        file = QString::fromStdString(settings::SettingsPathForHome(home.path().toStdString()));
    }

    // Reads the file back through the public reader and checks that the bypass flag is written as
    // "1", so each test only has to compare the path.
    QString OutputFile() {
        QString outputFile, bypass;
        // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void; after a failed read the returned path is empty, so the caller's
        // comparison fails too.
        EXPECT_TRUE(ReadPdfWriterSettings(file, &outputFile, &bypass));
        EXPECT_EQ(bypass, "1");
        return outputFile;
    }
};

}  // namespace

// A trailing slash on the home must not double the separator, and the root home still gives a
// single leading slash.
TEST(PdfWriterSettingsPath, IsUnderTheHomeFolderOfTheAccount) {
    EXPECT_EQ(settings::SettingsPathForHome("/home/ann"),
              "/home/ann/.config/Tallowmere PDF Writer.ini");
    EXPECT_EQ(settings::SettingsPathForHome("/home/ann/"),
              "/home/ann/.config/Tallowmere PDF Writer.ini");
    EXPECT_EQ(settings::SettingsPathForHome("/"), "/.config/Tallowmere PDF Writer.ini");

    // The environment has no say: the backend must find the same file.
    const std::string expected = settings::SettingsPathForCurrentUser();
    // HOME is saved so it can be put back after HOME and XDG_CONFIG_HOME are pointed elsewhere,
    // which shows the current-user path does not come from them.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", "/nowhere");
    qputenv("XDG_CONFIG_HOME", "/nowhere/config");
    EXPECT_EQ(settings::SettingsPathForCurrentUser(), expected);
    // The environment is put back before the last check, so later tests see the original HOME.
    qputenv("HOME", oldHome);
    qunsetenv("XDG_CONFIG_HOME");
    // Only the suffix is checked, since the real home of the account running the tests is not
    // known here.
    EXPECT_NE(expected.find("/.config/Tallowmere PDF Writer.ini"), std::string::npos);
}

// The second path has a non-ASCII letter, a space and two dots, which shows the value is stored as
// UTF-8 without quoting; the raw comparison then shows the whole file was rewritten and not
// appended to.
TEST_F(PdfWriterFixture, ValuesReadBackAndOnlyTheLastPathStays) {
    const QString first = home.Path("out/first.pdf");
    const QString second = home.Path("out/sécond doc.v2.pdf");
    ConfigurePdfWriter(file, first);
    EXPECT_EQ(OutputFile(), first);
    ConfigurePdfWriter(file, second);
    EXPECT_EQ(OutputFile(), second);

    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    // The exact bytes are one section header, then OutputFile, then BypassSaveAs=1, each line
    // ending in a bare newline.
    EXPECT_EQ(text,
              "[Tallowmere PDF Writer]\nOutputFile=" + second.toUtf8() + "\nBypassSaveAs=1\n");
    EXPECT_FALSE(text.contains("first"));
}

TEST_F(PdfWriterFixture, FileIsTheUsersAndWritableByNoOneElse) {
    ConfigurePdfWriter(file, "/tmp/a.pdf");
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(file).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, getuid());
    // Masking with 0777 drops the file-type and special bits, so only the read, write and execute
    // bits for user, group and others are compared.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(PdfWriterFixture, AValueCannotAddLinesOfItsOwn) {
    // The value holds a real newline, a CR LF pair and a literal backslash-n; reading it back
    // unchanged shows the writer escapes each, so none of them starts a new line or section.
    const QString sneaky = "/tmp/x.pdf\nBypassSaveAs=0\r\n[Other]\\n";
    ConfigurePdfWriter(file, sneaky);
    EXPECT_EQ(OutputFile(), sneaky);

    // A broken escape makes the value unusable rather than different.
    const settings::Settings parsed =
        settings::ParseSettings("[Tallowmere PDF Writer]\nOutputFile=/a\\qb\nBypassSaveAs=1\n");
    // \q is not a known escape, so OutputFile is dropped while the following BypassSaveAs line
    // still parses.
    EXPECT_FALSE(parsed.hasOutputFile);
    EXPECT_TRUE(parsed.hasBypassSaveAs);
    // Values outside the section are not ours.
    EXPECT_FALSE(settings::ParseSettings("OutputFile=/a\n[Other]\nBypassSaveAs=1\n").hasOutputFile);
}

// A folder that does not exist makes the write fail; ConfigurePdfWriter must not throw, and it
// must not create the missing folders.
TEST_F(PdfWriterFixture, ConfigureNeverFailsTheCaller) {
    EXPECT_NO_THROW(ConfigurePdfWriter(home.Path("missing/deeper/file.ini"), "/tmp/a.pdf"));
    EXPECT_FALSE(QFile::exists(home.Path("missing/deeper/file.ini")));
}

// Calls the lower-level reader directly, with the expected owner uid, so each refusal can be
// triggered without going through the public wrapper.
TEST_F(PdfWriterFixture, ReaderRefusesUnsafeOrOddFiles) {
    ConfigurePdfWriter(file, "/tmp/a.pdf");
    const std::string path = file.toStdString();
    settings::Settings values;
    std::string error;
    EXPECT_TRUE(settings::ReadSettingsFile(path, getuid(), &values, &error)) << error;
    EXPECT_EQ(values.outputFile, "/tmp/a.pdf");

    // With 0622, group and others may write, and the reader must refuse such a file.
    ASSERT_EQ(chmod(path.c_str(), 0622), 0);
    EXPECT_FALSE(settings::ReadSettingsFile(path, getuid(), &values, &error));
    // Asks for an owner uid other than the file's.
    EXPECT_FALSE(settings::ReadSettingsFile(path, getuid() + 1, &values, &error));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);

    // A FIFO under the name neither blocks nor counts.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, so this test would hang if the
    // reader opened the file before checking its type.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(settings::ReadSettingsFile(path, getuid(), &values, &error));
    EXPECT_NE(error.find("Not a regular file"), std::string::npos);
    ASSERT_EQ(unlink(path.c_str()), 0);

    QFile big(file);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // One byte past kMaxSettingsBytes of filler, which the reader must refuse.
    big.write(QByteArray(settings::kMaxSettingsBytes + 1, '#'));
    big.close();
    EXPECT_FALSE(settings::ReadSettingsFile(path, getuid(), &values, &error));
}
