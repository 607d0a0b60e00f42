// The office port: the plug-in, our own office process (the converter's warm office) and its
// files. (The window's automation object and the print command: tests/printing.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <thread>

#include "diag/Failure.h"
#include "platform/OfficeFiles.h"
#include "platform/OfficeNames.h"
#include "platform/OfficePlugin.h"
#include "platform/OfficeProcess.h"
#include "platform/ProcFs.h"
#include "platform/Process.h"
#include "support/ChildHelpers.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using testing::TempDir;

// The stand-in office program and plug-ins (tests/platform/FakeOffice*.cpp).
QString FakeOffice() { return QStringLiteral(VELLUMATE_FAKE_OFFICE); }
QString FakeOfficePlugin() { return QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN); }
const OfficePlugin& FakePlugin() {
    const OfficePlugin* plugin = LoadOfficePlugin({FakeOfficePlugin()});
    // LoadOfficePlugin signals failure with null. Throwing here keeps later tests from
    // dereferencing it.
    if (!plugin) throw std::runtime_error("the stand-in plug-in does not load");
    return *plugin;
}

// Live processes of the stand-in office whose command line names the folder.
int FakeOfficesUnder(const QString& folder) {
    // Lets a test tell whether an office outlived its shut-down.
    return testing::LiveProcessesUnder(FakeOffice(), folder);
}

// Pipes of offices this test process started under the prefix that are still in /tmp.
QStringList OurOfficePipes(const QString& prefix) {
    // Matches the office's socket files in /tmp: OSL_PIPE_, our effective uid, then the prefix and
    // this pid, the way pipe names begin (see the PipeName check in the warm office test).
    // QDir::System is what lets socket files be listed at all.
    return QDir(QStringLiteral("/tmp"))
        .entryList({QStringLiteral("OSL_PIPE_%1_%2-%3-*").arg(geteuid()).arg(prefix).arg(getpid())},
                   QDir::System | QDir::Files | QDir::Hidden);
}

TEST(OfficePlugin, OnlyAPlugInOfThisVersionLoadsAndOlderOnesCannotExport) {
    TempDir dir;
    const QString notALibrary = dir.Write("libvellumate-lo-automation.so", "not a library");
    const QString missing = dir.Path("missing.so");
    const QString noExport = QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN_NO_EXPORT);
    const QString otherVersion = QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN_OTHER_VERSION);
    struct Case {
        const char* what;
        QStringList files;
        bool loads;
        bool exports;
        QString why;
    };
    // Candidate files are tried in order and the first usable one wins. For each case the test
    // checks whether a plug-in results, whether it can export PDF, and what text the reason must
    // contain; for a file that is not a library, the reason names that file.
    for (const Case& c : std::vector<Case>{
             {"nothing to try", {}, false, false, "is not installed"},
             {"missing", {missing}, false, false, "is not installed"},
             {"not a library", {notALibrary}, false, false, notALibrary},
             {"another version", {otherVersion}, false, false, "of this program's version"},
             {"the first usable one",
              {missing, notALibrary, otherVersion, FakeOfficePlugin()},
              true,
              true,
              ""},
             {"an older one", {noExport}, true, false, ""},
         }) {
        SCOPED_TRACE(c.what);
        QString why;
        const OfficePlugin* plugin = LoadOfficePlugin(c.files, &why);
        // ASSERT returns from the whole test, so once loading goes wrong the remaining cases are
        // skipped.
        ASSERT_EQ(plugin != nullptr, c.loads) << why.toStdString();
        if (plugin) {
            // A plug-in without the export entry still loads, and CanExportPdf is how callers
            // learn that it cannot export.
            EXPECT_EQ(CanExportPdf(*plugin), c.exports);
            // Loaded once: asking again gives the same plug-in.
            EXPECT_EQ(LoadOfficePlugin(c.files), plugin);
        } else {
            EXPECT_TRUE(why.contains(c.why)) << why.toStdString();
        }
    }
}

TEST(OfficeProfile, IsFreshPrivateAndUnique) {
    const QString a = NewOfficeProfileFolder();
    const QString b = NewOfficeProfileFolder();
    EXPECT_NE(a, b);
    EXPECT_TRUE(QFileInfo(a).isDir());
    // Neither group nor others may have any permission on the fresh profile.
    EXPECT_EQ(QFileInfo(a).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_TRUE(QDir(a).isEmpty());
    // The office's own temporary folder lies inside its profile, private as well.
    EXPECT_EQ(OfficeEnvironment(a), QStringList{"TMPDIR=" + a + "/tmp"});
    EXPECT_TRUE(QFileInfo(a + "/tmp").isDir());
    EXPECT_EQ(QFileInfo(a + "/tmp").permissions() & (QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    // The folders are not in a TempDir, so the test removes them itself.
    QDir(a).removeRecursively();
    QDir(b).removeRecursively();
}

TEST(FindOfficeProgram, FindsTheOfficeProgramOnThePath) {
    TempDir dir;
    const QString fake = dir.Write("bin/soffice", "#!/bin/sh\n");
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // PATH is narrowed to one folder holding an executable soffice, so the program found can only
    // be that one. The old PATH is put back afterwards.
    qputenv("PATH", dir.Path("bin").toUtf8());
    EXPECT_EQ(FindOfficeProgram(), fake);
    qputenv("PATH", path);
}

TEST(RemoveOfficeSockets, RemovesOnlySocketsOfOurs) {
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    // The pid in the name keeps test processes running at the same time from sharing a socket.
    const QString pipe = QStringLiteral("vellumate-test-%1-sockets").arg(getpid());
    const QStringList files = OfficePipeFiles(profile, pipe);
    ASSERT_EQ(files.size(), 4);  // single-instance and accepting pipe, in /tmp and /var/tmp
    // The first file is the single-instance socket and the second is the accepting pipe's socket,
    // both in /tmp.
    EXPECT_TRUE(
        files[0].startsWith(QStringLiteral("/tmp/OSL_PIPE_%1_SingleOfficeIPC_").arg(geteuid())));
    EXPECT_EQ(files[1], QStringLiteral("/tmp/OSL_PIPE_%1_%2").arg(geteuid()).arg(pipe));
    // A socket under the accepting pipe's name, a plain file under the single-instance one.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is longer than sun_path instead of writing past it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", qPrintable(files[1]));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    {
        // The inner scope closes the file before RemoveOfficeSockets runs.
        QFile plain(files[0]);
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    RemoveOfficeSockets(profile, pipe);
    EXPECT_FALSE(QFileInfo::exists(files[1]));
    EXPECT_TRUE(QFileInfo::exists(files[0])) << "removed a file that is not an office's socket";
    EXPECT_TRUE(QFileInfo(profile).isDir()) << "only the sockets go";
    // The plain file is meant to stay, so the test removes it itself.
    QFile::remove(files[0]);
}

// The converter's way: a warm office on a kept profile, driven from a worker thread and killed
// from another one when a document takes too long.
class WarmOffice : public ::testing::Test {
protected:
    // Clears the variables the tests set, so the fake office's hang mode and the printer overrides
    // do not carry into later tests, even when an assertion ends a test early.
    void TearDown() override {
        qunsetenv("FAKE_OFFICE_HANG");
        qunsetenv("LPDEST");
        qunsetenv("PRINTER");
    }
    // The profile lies under dir_, so the process check in ExpectNothingLeft can look for any
    // office naming dir_.
    QString Profile() const { return dir_.Path("office-0/profile"); }
    // Nothing but the kept profile (without its temporary folder) is left.
    void ExpectOnlyTheProfileLeft(const QString& pipe) { ExpectNothingLeft(pipe, true); }
    // An office that was killed, died or never answered leaves not even its profile: it may be
    // half written, and the next start makes a fresh one.
    void ExpectNothingLeft(const QString& pipe, bool profileKept = false) {
        EXPECT_EQ(FakeOfficesUnder(dir_.path()), 0) << "an office process is still running";
        // No socket of this process's offices may remain in /tmp.
        EXPECT_EQ(OurOfficePipes(kPrefix), QStringList{});
        for (const QString& file : OfficePipeFiles(Profile(), pipe)) {
            EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
        }
        EXPECT_EQ(QFileInfo(Profile()).isDir(), profileKept);
        // Even a kept profile must lose its tmp folder.
        EXPECT_FALSE(QFileInfo::exists(Profile() + "/tmp"));
    }
    // Pipe-name prefix for the offices these tests start; OurOfficePipes finds their sockets by
    // it.
    const QString kPrefix = QStringLiteral("vellumate-test");
    // Inputs and PDFs go to files_, away from the profile folder that the leftover checks inspect.
    TempDir dir_, files_;
};

TEST_F(WarmOffice, ExportsRestartsOnItsKeptProfileAndLeavesNothingElse) {
    // The printer overrides are set in this process. The check below expects the office's single
    // scratch file to hold no lines.
    qputenv("LPDEST", "elsewhere");
    qputenv("PRINTER", "elsewhere");
    OfficeProcess office(FakePlugin(), FakeOffice(), Profile(), kPrefix, true);
    // Two rounds: the second start runs on the profile that the first shut-down kept.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        office.Start(std::chrono::seconds(10));
        ASSERT_TRUE(office.Connected());
        EXPECT_TRUE(office.Alive());
        // Pipe names start with the prefix and then this process's pid.
        EXPECT_TRUE(office.PipeName().startsWith(kPrefix + QStringLiteral("-%1-").arg(getpid())));
        // The command line tells whose office it is and where its profile lies.
        const OfficeCommandLine read =
            ReadOfficeCommandLine(platform::CommandLineOf(QString::number(office.Pid())));
        EXPECT_EQ(read.pipeName, office.PipeName());
        EXPECT_EQ(read.profileFolder, Profile());
        // Its temporary files are inside the profile, and no printer override reached it.
        const QStringList scratch = QDir(Profile() + "/tmp").entryList(QDir::Files);
        ASSERT_EQ(scratch.size(), 1);
        EXPECT_EQ(testing::ReadLines(Profile() + "/tmp/" + scratch[0]), QStringList{});

        // A space in the output name checks that paths with spaces pass through the export.
        const QString pdf = files_.Path(QStringLiteral("out %1.pdf").arg(start));
        office.ExportPdf(files_.Write("in.rtf", "{\\rtf1 x}"), pdf);
        EXPECT_TRUE(QFileInfo(pdf).size() > 0);
        const QString pipe = office.PipeName();
        // True means the office ended by itself after being asked, without having to be killed.
        EXPECT_TRUE(office.ShutDown()) << "it was asked and ended by itself";
        EXPECT_FALSE(office.Connected());
        ExpectOnlyTheProfileLeft(pipe);
    }
}

TEST_F(WarmOffice, KillFromAnotherThreadEndsAnExportThatHangs) {
    qputenv("FAKE_OFFICE_HANG", "export");
    OfficeProcess office(FakePlugin(), FakeOffice(), Profile(), kPrefix, true);
    office.Start(std::chrono::seconds(10));
    const QString pipe = office.PipeName();
    // Kill comes from another thread while ExportPdf blocks on this one. The export must then
    // throw Failure instead of waiting on the hung office.
    std::thread supervisor([&] {
        QThread::msleep(300);
        office.Kill();
    });
    QElapsedTimer clock;
    clock.start();
    EXPECT_THROW(office.ExportPdf(files_.Write("in.rtf", "{\\rtf1 x}"), files_.Path("out.pdf")),
                 Failure);
    supervisor.join();
    // Under 5 s shows that the export ended soon after the kill at 300 ms.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_FALSE(office.Alive()) << "killed: it only awaits its shut-down";
    // ShutDown is still called after the kill, and only after it must nothing be left.
    office.ShutDown();
    ExpectNothingLeft(pipe);
}

TEST_F(WarmOffice, AnOfficeThatDiesUnderAnExportIsNotAliveEvenWhileItsStarterLingers) {
    qputenv("FAKE_OFFICE_STARTER_LINGERS", "1");
    OfficeProcess office(FakePlugin(), FakeOffice(), Profile(), kPrefix, true);
    office.Start(std::chrono::seconds(10));
    // The variable is only needed while the office starts, so it is unset right after Start.
    qunsetenv("FAKE_OFFICE_STARTER_LINGERS");
    const QString pipe = office.PipeName();
    // The office proper: the member of its group that is not the starter.
    const pid_t starter = office.Pid();
    pid_t proper = 0;
    // Scans /proc for a process, other than the starter, whose group id is the starter's pid.
    // Entries that are not numbers convert to 0 and are skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const pid_t pid = static_cast<pid_t>(entry.toLongLong());
        if (pid > 0 && pid != starter && ::getpgid(pid) == starter) proper = pid;
    }
    ASSERT_GT(proper, 0);
    ::kill(proper, SIGKILL);
    const QString input = files_.Write("in.rtf", "{\\rtf1 x}");
    EXPECT_THROW(office.ExportPdf(input, files_.Path("out.pdf")), Failure);
    // Signal 0 only checks that the starter still exists.
    EXPECT_EQ(::kill(starter, 0), 0) << "the starter should still be there";
    EXPECT_FALSE(office.Alive()) << "every following document would fail on the dead office";
    QElapsedTimer clock;
    clock.start();
    // False because the starter had to be killed; the 3 s bound shows ShutDown did not wait long
    // on it.
    EXPECT_FALSE(office.ShutDown()) << "the starter had to be killed";
    EXPECT_LT(clock.elapsed(), 3000);
    ExpectNothingLeft(pipe);
}

TEST_F(WarmOffice, AStartThatFailsSaysWhyAndLeavesNothingElse) {
    struct Case {
        const char* what;
        QString program;
        const char* hang;
        bool stop;
        QString why;
    };
    // Each case starts with a 1.5 s limit. The test child program ends on its own while starting,
    // and the stop flag is set before Start in the last case so that Start gives up.
    for (const Case& c : std::vector<Case>{
             {"never answers", FakeOffice(), "hello", false,
              "the office program did not answer within 1 s"},
             {"ends while starting", testing::TestChild(), "", false,
              "the office program ended while starting"},
             {"stopped", FakeOffice(), "hello", true, "stopped"},
         }) {
        SCOPED_TRACE(c.what);
        qputenv("FAKE_OFFICE_HANG", c.hang);
        std::atomic<bool> stop{c.stop};
        OfficeProcess office(FakePlugin(), c.program, Profile(), kPrefix, true);
        QElapsedTimer clock;
        clock.start();
        try {
            // Start must throw; getting to the next line means it returned.
            office.Start(std::chrono::milliseconds(1500), &stop);
            ADD_FAILURE() << "started";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.description(), c.why);
        }
        // Each case, even one that waits out its time limit, must end within 10 s.
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_FALSE(office.Connected());
        // The pipe name is still readable after a failed start, so its sockets can be checked for.
        ExpectNothingLeft(office.PipeName());
    }
    // No child of this process may be left unreaped after all the failed starts.
    EXPECT_EQ(testing::ZombieChildren(), 0);
}

}  // namespace
}  // namespace vellumate
