// The converter's warm office: which plug-in it takes, and its office on the stand-in office
// program (tests/platform/FakeOffice*.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "batch/OfficeExporter.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

const QString kPlugin = QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN);
const QString kOlderPlugin = QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN_NO_EXPORT);

// Candidates are tried in list order. The reason text is checked only when nothing loads. The
// third case shows that an unusable plug-in early in the list is skipped and does not end the
// search.
TEST(LoadExportPlugin, TakesTheFirstPlugInThatCanExportAndSaysWhyWhenNoneCan) {
    struct Case {
        const char* what;
        QStringList files;
        bool loads;
        QString why;
    };
    for (const Case& c : std::vector<Case>{
             {"none installed",
              {"/no/such/libvellumate-lo-automation.so"},
              false,
              "the office plug-in libvellumate-lo-automation.so is not installed"},
             {"an older one only",
              {kOlderPlugin},
              false,
              kOlderPlugin + " cannot export PDFs (an older plug-in)"},
             {"an older one first", {kOlderPlugin, kPlugin}, true, ""},
         }) {
        SCOPED_TRACE(c.what);
        QString why;
        // When a plug-in is returned, only its export ability is checked and `why` is not looked
        // at.
        const OfficePlugin* plugin = LoadExportPlugin(c.files, &why);
        EXPECT_EQ(plugin != nullptr, c.loads);
        if (plugin) {
            EXPECT_TRUE(CanExportPdf(*plugin));
        } else {
            EXPECT_EQ(why, c.why);
        }
    }
}

// The same exporter is started, used and shut down twice. This shows that it can be restarted
// after Shutdown, that its export count begins at zero on each Start, and that each shutdown
// leaves nothing in the slot but its profile.
TEST(OfficeExporter, CountsItsExportsPerStartAndKeepsOnlyItsProfile) {
    TempDir dir, files;
    // A null reason pointer is used because the plug-in is expected to load. The ASSERT ends the
    // test if it does not.
    const OfficePlugin* plugin = LoadExportPlugin({kPlugin}, nullptr);
    ASSERT_NE(plugin, nullptr);
    // The slot is the exporter's own working folder, and the checks below inspect its contents
    // after each shutdown.
    const QString slot = dir.MakeDir("office-0");
    OfficeExporter office(*plugin, QStringLiteral(VELLUMATE_FAKE_OFFICE), slot);
    EXPECT_FALSE(office.Started());
    // The stop flag is handed to Start but is never set in this test.
    const std::atomic<bool> stop{false};
    const QString input = files.Write("in.rtf", "{\\rtf1 x}");
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        office.Start(10000, stop);
        EXPECT_TRUE(office.Started());
        EXPECT_EQ(office.Exported(), 0);
        office.ExportPdf(input, files.Path(QStringLiteral("a%1.pdf").arg(start)));
        office.ExportPdf(input, files.Path(QStringLiteral("b%1.pdf").arg(start)));
        EXPECT_EQ(office.Exported(), 2);
        // Its pipe names this run, so a later run can tell a leftover office of it.
        const QStringList pipes = QDir("/tmp").entryList(
            {QStringLiteral("OSL_PIPE_*_vellumate-convert-%1-*").arg(getpid())}, QDir::System);
        // While the office runs, exactly one pipe carries this process id.
        EXPECT_EQ(pipes.size(), 1);
        office.Shutdown();
        EXPECT_FALSE(office.Started());
        EXPECT_FALSE(office.Alive());
        // After Shutdown no pipe with this process id remains in /tmp.
        EXPECT_EQ(
            QDir("/tmp").entryList(
                {QStringLiteral("OSL_PIPE_*_vellumate-convert-%1-*").arg(getpid())}, QDir::System),
            QStringList{});
        EXPECT_EQ(QDir(slot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{"profile"});
        // The profile stays, but its tmp folder is removed at shutdown.
        EXPECT_FALSE(QFileInfo::exists(slot + "/profile/tmp"));
    }
    // After the loop the office is shut down, so ExportPdf must throw a Failure with this message
    // instead of exporting.
    try {
        office.ExportPdf(input, files.Path("c.pdf"));
        ADD_FAILURE() << "exported without an office";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.description(), "the office program is not running");
    }
}

TEST(OfficeExporter, RefusesWhatTheOfficeReadAsAnotherKindAndTakesNamesThatAreNotUtf8) {
    TempDir dir, files;
    const OfficePlugin* plugin = LoadExportPlugin({kPlugin}, nullptr);
    ASSERT_NE(plugin, nullptr);
    const QString slot = dir.MakeDir("office-0");
    OfficeExporter office(*plugin, QStringLiteral(VELLUMATE_FAKE_OFFICE), slot);
    const std::atomic<bool> stop{false};
    // One Start serves all three exports below, and the Shutdown at the end closes it.
    office.Start(10000, stop);

    // The stand-in reads a document with this marker as plain text, as an office does with a
    // file it does not recognise.
    const QString text = files.Write("loaded-as-text.docx", "PK");
    try {
        office.ExportPdf(text, files.Path("text.pdf"));
        ADD_FAILURE() << "a DOCX read as text was taken";
    } catch (const Failure& failure) {
        // The check uses startsWith because more text may follow the kind named.
        EXPECT_TRUE(failure.description().startsWith("is not a DOCX document"))
            << failure.description().toStdString();
    }
    const QString word = files.Write("fine.docx", "PK");
    EXPECT_NO_THROW(office.ExportPdf(word, files.Path("fine.pdf")));
    EXPECT_TRUE(QFileInfo::exists(files.Path("fine.pdf")));

    // A Latin-1 name: the office gets a private name of ours, gone again afterwards.
    const QByteArray raw = QFile::encodeName(files.path()) + "/caf\xe9.docx";
    FILE* file = fopen(raw.constData(), "w");
    ASSERT_NE(file, nullptr);
    fputs("PK", file);
    fclose(file);
    // PathFromNative turns the raw bytes into the QString the exporter takes. The slot check
    // afterwards shows that the private copy handed to the office was removed.
    EXPECT_NO_THROW(office.ExportPdf(PathFromNative(raw), files.Path("latin1.pdf")));
    EXPECT_TRUE(QFileInfo::exists(files.Path("latin1.pdf")));
    EXPECT_EQ(QDir(slot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"profile"});
    office.Shutdown();
}

}  // namespace
}  // namespace vellumate::batch
