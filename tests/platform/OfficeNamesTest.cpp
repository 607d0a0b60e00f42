// The names of our offices and of the converter's runs: what is written is read back as this
// run's, and names that are not ours (the window's offices, other programs, other accounts,
// look-alikes) are not taken for a run's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QString>

#include "platform/OfficeNames.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using testing::TempDir;

// A template's name as QTemporaryDir makes it (its Xs replaced).
QString NameOf(QString folderTemplate) {
    // Puts fixed letters where QTemporaryDir would put random ones, so the name checks run without
    // creating a folder.
    folderTemplate.replace(QStringLiteral("XXXXXX"), QStringLiteral("a1B2c3"));
    // Keeps only the last path component. Without a slash, lastIndexOf gives -1 and mid(0) returns
    // the whole name.
    return folderTemplate.mid(folderTemplate.lastIndexOf(QLatin1Char('/')) + 1);
}

TEST(OfficeNames, WhatARunWritesIsReadBackAsItsAndNothingElseIs) {
    // Names made in this process carry its pid, so each reader must return this pid for them.
    const qint64 self = ::getpid();
    const QString converterPipe = UniquePipeName(ConverterPipePrefix());
    // The socket prefix of the effective user id plus one, which is an account other than ours.
    const QString otherUid = QStringLiteral("OSL_PIPE_%1_").arg(::geteuid() + 1);
    // Selects which reader a case goes through: pipe, folder, socket, part file name, or part name
    // judged only by its prefix.
    enum Reader { kPipe, kFolder, kSocket, kPart, kPartPrefix };
    // Each case pairs a name with the run pid its reader must return. The hand-written names with
    // 4711 show that the pid is parsed from the name rather than taken from this process. Names
    // that go wrong in their prefix, number, dash, ending, letter case or leading dot must give 0.
    const struct {
        const char* what;
        Reader reader;
        QString name;
        qint64 run;  // 0: not a run's
    } cases[] = {
        {"converter's pipe", kPipe, converterPipe, self},
        {"second pipe of the run", kPipe, UniquePipeName(ConverterPipePrefix()), self},
        {"window's pipe", kPipe, UniquePipeName(WindowPipePrefix()), 0},
        {"pipe named by hand", kPipe, "vellumate-convert-4711-1-99", 4711},
        {"pipe without a number", kPipe, "vellumate-convert-abc-1", 0},
        {"pipe without a dash after the number", kPipe, "vellumate-convert-4711", 0},
        {"look-alike pipe", kPipe, "vellumate-converter-4711-1", 0},
        {"pipe with a prefix before", kPipe, "x-vellumate-convert-4711-1", 0},
        {"number beyond any process", kPipe, "vellumate-convert-99999999999999999999-1", 0},
        {"run folder", kFolder, NameOf(RunFolderTemplate()), self},
        {"watch's copies folder", kFolder, NameOf(InboxCopiesTemplate()), self},
        {"office profile folder", kFolder, "vellumate-office-a1B2c3", 0},
        {"socket of the converter's pipe", kSocket, OfficeSocketName(converterPipe), self},
        {"socket of the window's pipe", kSocket,
         OfficeSocketName(UniquePipeName(WindowPipePrefix())), 0},
        {"socket of another account", kSocket, otherUid + converterPipe, 0},
        {"single-instance socket", kSocket, OfficeSocketName(SingleInstancePipe("/tmp/p")), 0},
        {"output in the making", kPart, PartPrefix() + "3.tiff", self},
        {"private name of a move", kPart, PartPrefix() + "move-3kq9z1", self},
        {"private name", kPart, PartPrefix() + "1x7ab0c", self},
        {"part of another run", kPart, ".vellumate-convert-4711-7.tiff", 4711},
        {"not a part's ending", kPart, PartPrefix() + "3.tif", 0},
        {"capitals are not ours", kPart, PartPrefix() + "Move", 0},
        {"nothing after the prefix", kPart, PartPrefix(), 0},
        {"a user's own file", kPart, ".vellumate-convert-notes.txt", 0},
        {"record part, by its prefix", kPartPrefix, PartPrefix() + "record-ab.json", self},
        {"not hidden", kPartPrefix, PartPrefix().mid(1) + "x", 0},
    };
    for (const auto& c : cases) {
        // All cases share one loop, so each failure is labelled with its case's description and
        // name.
        SCOPED_TRACE(std::string(c.what) + ": " + c.name.toStdString());
        switch (c.reader) {
            case kPipe:
                EXPECT_EQ(RunOfPipe(c.name), c.run);
                break;
            case kFolder:
                EXPECT_EQ(RunOfFolderName(c.name), c.run);
                break;
            case kSocket:
                EXPECT_EQ(RunOfSocketName(c.name), c.run);
                break;
            case kPart:
                EXPECT_EQ(RunOfPart(c.name), c.run);
                break;
            case kPartPrefix:
                EXPECT_EQ(RunOfPartPrefix(c.name), c.run);
                break;
        }
    }
}

TEST(OfficeNames, AnOfficesProfileLeadsBackToItsRunFolder) {
    TempDir dir;
    // A run folder named the way the run template makes it, placed under a real temporary folder
    // so the profiles can be created.
    const QString run = dir.path() + QLatin1Char('/') + NameOf(RunFolderTemplate());
    const QStringList profiles = {OfficeProfileIn(RunOfficeFolder(run, 0)),
                                  OfficeProfileIn(RunOfficeFolder(run, 11))};
    for (const QString& profile : profiles) {
        // The mapping back to the run folder is checked before the profile exists on disk; mkpath
        // then creates the profile so it can be listed.
        EXPECT_EQ(RunFolderOfProfile(profile), run) << profile.toStdString();
        ASSERT_TRUE(QDir().mkpath(profile));
    }
    // Only profiles present on disk can be listed. Their order is not relied on, so the result is
    // sorted; office-0 sorts before office-11, which matches the order of profiles.
    QStringList listed = RunOfficeProfiles(run);
    listed.sort();
    EXPECT_EQ(listed, profiles);
    // Paths that are not run profiles: a non-run folder, a non-numeric office index, something
    // below profile, nothing after the run prefix, and a relative path. Each must give an empty
    // string.
    for (const QString& notOurs :
         {QStringLiteral("/tmp/vellumate-office-a1B2c3"),
          QStringLiteral("/tmp/other/office-1/profile"),
          QStringLiteral("/tmp/vellumate-convert-5-x/office-a/profile"),
          QStringLiteral("/tmp/vellumate-convert-5-x/office-1/profile/sub"),
          QStringLiteral("/tmp/vellumate-convert-/office-1/profile"),
          QStringLiteral("vellumate-convert-5-x/office-1/profile")}) {
        EXPECT_EQ(RunFolderOfProfile(notOurs), QString()) << notOurs.toStdString();
    }
}

TEST(OfficeNames, TheOfficesCommandLineIsReadBackAsWritten) {
    for (const QString& profile : {QStringLiteral("/tmp/vellumate-convert-5-x/office-1/profile"),
                                   QStringLiteral("/home/ann/My Profile ü/%20#x")}) {
        const QString pipe = UniquePipeName(ConverterPipePrefix());
        const OfficeCommandLine read = ReadOfficeCommandLine(
            {QStringLiteral("/usr/lib/libreoffice/program/soffice.bin"),
             QStringLiteral("--headless"), ProfileArgument(profile), PipeArgument(pipe)});
        EXPECT_EQ(read.pipeName, pipe);
        EXPECT_EQ(read.profileFolder, profile);
    }
    // An office somebody else started names neither.
    const OfficeCommandLine other = ReadOfficeCommandLine(
        {QStringLiteral("soffice"), QStringLiteral("--writer"), QStringLiteral("letter.odt")});
    EXPECT_EQ(other.pipeName, QString());
    EXPECT_EQ(other.profileFolder, QString());
    // The sockets the office makes of them lie in the shared folders, named after both.
    const QStringList files = OfficePipeFiles(QStringLiteral("/tmp/p"), QStringLiteral("pipe-1"));
    // Each socket folder holds two files: one for the single-instance pipe derived from the
    // profile and one for the named pipe.
    EXPECT_EQ(files.size(), 2 * OfficeSocketFolders().size());
    // Only the /tmp members are checked; the other folders are whatever OfficeSocketFolders lists.
    EXPECT_TRUE(files.contains(QStringLiteral("/tmp/") + OfficeSocketName("pipe-1")));
    EXPECT_TRUE(
        files.contains(QStringLiteral("/tmp/") + OfficeSocketName(SingleInstancePipe("/tmp/p"))));
}

}  // namespace
}  // namespace vellumate
