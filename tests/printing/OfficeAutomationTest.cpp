// The word processor's office: the window's automation object with its bounds, the registry that
// ends every office at the close, and the office's print command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <functional>

#include "diag/Failure.h"
#include "platform/OfficeNames.h"
#include "platform/OfficeRegistry.h"
#include "platform/Process.h"
#include "printing/OfficeAutomation.h"
#include "printing/OfficePrint.h"
#include "support/ChildHelpers.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using testing::TempDir;

// The stand-in office program and plug-in (tests/platform/FakeOffice*.cpp).
QString FakeOffice() { return QStringLiteral(VELLUMATE_FAKE_OFFICE); }
QString FakeOfficePlugin() { return QStringLiteral(VELLUMATE_FAKE_OFFICE_PLUGIN); }

// Live processes of the stand-in office whose command line names the folder.
int FakeOfficesUnder(const QString& folder) {
    // The tests set TMPDIR to the folder before starting an office, so an office started
    // afterwards is expected to name the folder in its command line.
    return testing::LiveProcessesUnder(FakeOffice(), folder);
}

// Pipes of the window's offices this test process started that are still in /tmp.
QStringList OurOfficePipes() {
    // The pattern carries this process's pid, so pipes from other runs or programs are not
    // counted. System and Hidden are needed because sockets and dot-names are otherwise left out
    // of the listing.
    return QDir(QStringLiteral("/tmp"))
        .entryList({OfficeSocketName(WindowPipePrefix() + QStringLiteral("-%1-*").arg(getpid()))},
                   QDir::System | QDir::Files | QDir::Hidden);
}

// Lists every entry, including hidden and system ones, so a leftover socket or dot file also
// shows.
QStringList EntriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden |
                                  QDir::System);
}

TEST(OfficeAutomation, GivesNoneWhenItCannotBeCreated) {
    TempDir dir;
    const QString notALibrary = dir.Write("libvellumate-lo-automation.so", "not a library");
    const QString plugin =
        qEnvironmentVariable("VELLUMATE_BIN") + QStringLiteral("/libvellumate-lo-automation.so");
    // Anything a failed attempt creates lands in this folder, which must be empty afterwards.
    qputenv("TMPDIR", dir.MakeDir("tmp").toUtf8());
    struct Case {
        const char* what;
        QStringList plugins;
        QString office;
    };
    // Each case breaks creation at a different step: finding the plug-in, loading it as a library,
    // naming an office, starting the office, and getting an answer from a child that ends without
    // replying.
    for (const Case& c : std::vector<Case>{
             {"no plug-in", {dir.Path("missing.so")}, "/usr/bin/true"},
             {"not a library", {notALibrary}, "/usr/bin/true"},
             {"no office", {plugin}, QString()},
             {"office cannot start", {plugin}, "/no/such/soffice"},
             {"office ends without answering", {plugin}, testing::TestChild()},
         }) {
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(OfficeAutomation::Create(c.plugins, c.office), nullptr) << c.what;
        // Each failure must come back well inside ten seconds, so no attempt waits without a
        // bound.
        EXPECT_LT(timer.elapsed(), 10000) << c.what;
    }
    // Nothing left behind by the failed attempts.
    EXPECT_TRUE(QDir(dir.Path("tmp")).isEmpty());
    // No zombies means every child a failed attempt started was also waited for.
    EXPECT_EQ(testing::ZombieChildren(), 0);
    // This test has no fixture, so TMPDIR is restored by hand.
    qunsetenv("TMPDIR");
}

// The window's automation object on the stand-in office, which can be told to never answer one
// kind of request.
class HangingOffice : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("TMPDIR", tmp_.path().toUtf8());
        document_ = files_.Write("Big Report.rtf", "{\\rtf1 Hello}");
    }
    // Both variables are process-wide, so they are cleared even after a failed case; otherwise the
    // next test would inherit a hanging office.
    void TearDown() override {
        qunsetenv("TMPDIR");
        qunsetenv("FAKE_OFFICE_HANG");
    }
    // Checks the three traces a started office can leave: a live process, entries in the temporary
    // folder, and a pipe in /tmp tied to this pid.
    void ExpectNothingLeft() {
        EXPECT_EQ(FakeOfficesUnder(tmp_.path()), 0) << "an office process is still running";
        EXPECT_EQ(EntriesOf(tmp_.path()), QStringList{});
        EXPECT_EQ(OurOfficePipes(), QStringList{});
    }
    TempDir tmp_, files_;
    QString document_;
};

TEST_F(HangingOffice, ACallThatNeverReturnsIsBoundedReportedAndItsOfficeEnded) {
    OfficeBounds bounds;
    // One bound for every call, so each expected text below says 2 seconds.
    bounds.open = bounds.print = bounds.close = bounds.quit = std::chrono::milliseconds(2000);
    struct Case {
        QString hang;
        QString text;  // the one failure; the calls after it do nothing
    };
    for (const Case& c : std::vector<Case>{
             {"open", "did not open \"" + document_ + "\" within 2 seconds; it was stopped"},
             {"print", "did not print \"" + document_ + "\" within 2 seconds; it was stopped"},
             {"close", "did not close \"" + document_ + "\" within 2 seconds; it was stopped"},
             {"terminate",
              "did not end after \"" + document_ + "\" within 2 seconds; it was stopped"},
             {"nothing", ""},
         }) {
        SCOPED_TRACE(c.hang.toStdString());
        qputenv("FAKE_OFFICE_HANG", c.hang.toUtf8());
        auto office = OfficeAutomation::Create({FakeOfficePlugin()}, FakeOffice(), bounds);
        ASSERT_NE(office, nullptr);
        // The window keeps answering while a call waits.
        int ticks = 0;
        QTimer timer;
        // A 20 ms timer counts event-loop turns. At least 30 ticks during a wait of at least 2 s
        // shows the waiting call kept processing events rather than blocking.
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(20);
        QElapsedTimer clock;
        clock.start();
        QStringList failures;
        // The calls run in their real order. After the first timeout the office is stopped, so the
        // later calls must do nothing and throw nothing; hence exactly one failure is expected.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { office->Open(document_, true); }, [&] { office->Print(); },
                 [&] { office->Close(false); }, [&] { office->Quit(); }}) {
            try {
                call();
            } catch (const Failure& failure) {
                failures << failure.description();
                EXPECT_EQ(failure.code(), FailureCode::kTimedOut);
            }
        }
        const qint64 elapsed = clock.elapsed();
        timer.stop();

        if (c.text.isEmpty()) {
            EXPECT_EQ(failures, QStringList{});
        } else {
            ASSERT_EQ(failures.size(), 1) << failures.join(" | ").toStdString();
            EXPECT_TRUE(failures[0].contains(c.text)) << failures[0].toStdString();
            EXPECT_GE(elapsed, 2000);
            EXPECT_GE(ticks, 30) << "events did not flow during the call";
        }
        // Even the hanging case ends far below ten seconds: one bounded wait plus the stop.
        EXPECT_LT(elapsed, 10000);
        // Destroying the object is the point where its office, folder and pipe must all be gone.
        office.reset();
        ExpectNothingLeft();
    }
}

TEST_F(HangingOffice, AnOfficeThatNeverAnswersTheConnectionGivesNone) {
    // Hanging on the first exchange exercises the connect bound, not the per-call bounds.
    qputenv("FAKE_OFFICE_HANG", "hello");
    OfficeBounds bounds;
    bounds.connect = std::chrono::milliseconds(1500);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(OfficeAutomation::Create({FakeOfficePlugin()}, FakeOffice(), bounds), nullptr);
    EXPECT_LT(clock.elapsed(), 10000);
    ExpectNothingLeft();
}

TEST_F(HangingOffice, EndOfficeProcessesEndsARunningOfficeAndRemovesItsFiles) {
    qputenv("FAKE_OFFICE_HANG", "nothing");
    auto office = OfficeAutomation::Create({FakeOfficePlugin()}, FakeOffice());
    ASSERT_NE(office, nullptr);
    office->Open(document_, true);
    EXPECT_EQ(FakeOfficesUnder(tmp_.path()), 2);
    EXPECT_EQ(OurOfficePipes().size(), 1);
    // Works through the registry, not the object, and ends the office while its object still
    // exists.
    EndOfficeProcesses();
    ExpectNothingLeft();
    office.reset();  // the object finds its office gone and has nothing more to do
    ExpectNothingLeft();
}

// OfficePrintCommand returns the argument list. OfficePrintCommandLine returns one string, which
// SplitCommandLine must turn back into that same list. The profile becomes a file URL, with blanks
// percent-encoded, as in p%20q.
TEST(OfficePrintCommand, IsOneListAndItsLineKeepsAnyInputPathOneArgument) {
    EXPECT_EQ(OfficePrintCommandLine("/usr/bin/soffice", "/tmp/profile-1",
                                     "/home/ann/My Letters/a b.rtf"),
              "/usr/bin/soffice --headless -env:UserInstallation=file:///tmp/profile-1 -p "
              "\"/home/ann/My Letters/a b.rtf\"");
    // A program location is used as read: a quoted one stays quoted, none is added.
    EXPECT_EQ(OfficePrintCommandLine("\"/opt/my office/soffice\"", "/tmp/profile-1", "/a.rtf"),
              "\"/opt/my office/soffice\" --headless "
              "-env:UserInstallation=file:///tmp/profile-1 -p \"/a.rtf\"");
    // Quotes, backslashes and blanks in a file name must not split it or add options.
    for (const QString& path :
         {QStringLiteral("/docs/plain.rtf"), QStringLiteral("/docs/with blank.rtf"),
          QStringLiteral("/docs/quote\" --convert-to pdf \".rtf"),
          QStringLiteral("/docs/back\\slash\\\".rtf"), QStringLiteral("/docs/ends\\"),
          QStringLiteral("/docs/ümlaut €.rtf")}) {
        // The document path is always its own list item, passed unchanged whatever it contains.
        const QStringList command = OfficePrintCommand("/usr/bin/soffice", "/tmp/p q", path);
        EXPECT_EQ(command, (QStringList{"/usr/bin/soffice", "--headless",
                                        "-env:UserInstallation=file:///tmp/p%20q", "-p", path}));
        const QString line = OfficePrintCommandLine("/usr/bin/soffice", "/tmp/p q", path);
        // Whatever quoting the line adds must undo exactly on splitting, so an embedded quote
        // never ends the argument or adds an option.
        EXPECT_EQ(platform::SplitCommandLine(line), command) << line.toStdString();
    }
}

TEST(StartOfficePrint, ProgramThatCannotStartFailsAndLeavesNoProfile) {
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    // With no program found, the line starts with the first option and cannot be started.
    const QString line = OfficePrintCommandLine(QString(), profile, "/a.rtf");
    // An empty program leaves nothing before the first option, so there is no program to start.
    EXPECT_TRUE(line.startsWith(" --headless"));
    try {
        StartOfficePrint(line, profile);
        ADD_FAILURE() << "started";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::kFileNotFound);
    }
    // The profile is removed even though the start failed.
    EXPECT_FALSE(QFileInfo::exists(profile));
}

TEST(StartOfficePrint, ProfileIsRemovedWhenTheProgramEnds) {
    TempDir dir;
    const QString profile = dir.MakeDir("profile");
    dir.Write("profile/user/registrymodifications.xcu");
    // The child sleeps briefly, so the profile must outlive the start and then vanish without the
    // test acting.
    StartOfficePrint(testing::TestChild() + " sleep 0.3", profile);
    EXPECT_TRUE(QFileInfo::exists(profile)) << "removed while the program may still use it";
    QElapsedTimer timer;
    timer.start();
    while (QFileInfo::exists(profile) && timer.elapsed() < 10000) QThread::msleep(50);
    EXPECT_FALSE(QFileInfo::exists(profile));
    // The ended child was also reaped.
    EXPECT_EQ(testing::ZombieChildren(), 0);
}

}  // namespace
}  // namespace vellumate
