// Starting programs without a shell: command-line splitting, window styles, exit codes, reaping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QThread>
#include <atomic>

#include "diag/Failure.h"
#include "platform/ProcFs.h"
#include "platform/Process.h"
#include "support/ChildHelpers.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

using platform::Process;
using platform::SplitCommandLine;
using testing::ReadLines;
using testing::TempDir;
using testing::TestChild;
using testing::ZombieChildren;

TEST(SplitCommandLine, FollowsTheClassicQuotingRules) {
    struct Case {
        QString line;
        QStringList parts;
    };
    // Backslashes are literal except before a quote. There, each pair gives one backslash and an
    // odd one escapes the quote, and a doubled quote inside quotes gives one quote. For example,
    // in a\\\"b the pair gives one backslash and the third one escapes the quote, giving a\"b. In
    // a\\"b c" the pair gives one backslash and the quote opens a quoted part, giving a\b c.
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"  prog  a   b  ", {"prog", "a", "b"}},
        {"prog\ta\tb", {"prog", "a", "b"}},
        {R"("/opt/my office/prog" "a b" c)", {"/opt/my office/prog", "a b", "c"}},
        {R"(prog -p "/home/ann/My Letters/a.rtf")", {"prog", "-p", "/home/ann/My Letters/a.rtf"}},
        {R"(prog a"b c"d)", {"prog", "ab cd"}},
        {R"(prog "")", {"prog", ""}},
        {R"(prog "a ""quoted"" word")", {"prog", R"(a "quoted" word)"}},
        {R"(prog a\"b)", {"prog", R"(a"b)"}},
        {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
        {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
        {R"(prog C:\Out\a.tiff)", {"prog", R"(C:\Out\a.tiff)"}},
        {R"(prog "C:\Out\\")", {"prog", R"(C:\Out\)"}},
        {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
        // The program name takes no escapes: a backslash before a quote stays.
        {R"("C:\Program Files\x.exe" -y)", {R"(C:\Program Files\x.exe)", "-y"}},
        {R"(nconvert -xall -dpi 300 -multi -out tiff -o "/tmp/a b.tiff" "/tmp/a b.pdf")",
         {"nconvert", "-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", "/tmp/a b.tiff",
          "/tmp/a b.pdf"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.parts) << c.line.toStdString();
}

TEST(Process, PassesArgumentsWithoutAShell) {
    TempDir dir;
    const QString out = dir.Path("args.txt");
    // Shell syntax must arrive as plain text.
    Process child =
        Process::Start(TestChild() + " args \"" + out + R"(" "a b" $HOME ;echo `x` "*" 'q')");
    ASSERT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(ReadLines(out), (QStringList{"a b", "$HOME", ";echo", "`x`", "*", "'q'"}));
}

TEST(Process, ReportsExitCodesAndSignals) {
    struct Case {
        QString arguments;
        int code;
    };
    // A child ended by a signal reports 128 plus the signal number, the way shells do.
    for (const Case& c : std::vector<Case>{
             {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"signal", 128 + SIGTERM}}) {
        Process child = Process::Start(TestChild() + " " + c.arguments);
        EXPECT_EQ(child.Wait(10000), c.code) << c.arguments.toStdString();
    }
}

TEST(Process, StartFailuresCarryTheirCodes) {
    TempDir dir;
    const QString notExecutable = dir.Write("plain.txt");
    struct Case {
        QString line;
        long code;
    };
    // Empty lines give the generic code, and a missing program gives file-not-found whether it is
    // named by path or looked up on PATH. A file without execute permission gives
    // permission-denied.
    for (const Case& c : std::vector<Case>{
             {"", FailureCode::kGeneric},
             {"   ", FailureCode::kGeneric},
             {"/no/such/program", FailureCode::kFileNotFound},
             {"no-such-program-anywhere-xyz", FailureCode::kFileNotFound},
             {notExecutable, FailureCode::kPermissionDenied},
         }) {
        try {
            Process::Start(c.line);
            ADD_FAILURE() << "started: " << c.line.toStdString();
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), c.code) << c.line.toStdString();
            EXPECT_FALSE(failure.description().isEmpty());
        }
    }
}

TEST(Process, WindowlessStylesGetNoDisplayAndOverridesAreRemoved) {
    TempDir dir;
    qputenv("DISPLAY", ":42");
    qputenv("LPDEST", "somewhere");
    struct Case {
        int style;
        bool display;
    };
    // Styles 0, 2, 6, 7 and the out-of-range -1 must start the child without DISPLAY, while 1, 3,
    // 4 and 5 keep it. LPDEST is removed in every case.
    for (const Case& c : std::vector<Case>{{0, false},
                                           {1, true},
                                           {2, false},
                                           {3, true},
                                           {4, true},
                                           {5, true},
                                           {6, false},
                                           {7, false},
                                           {-1, false}}) {
        const QString out = dir.Path(QStringLiteral("env%1.txt").arg(c.style));
        platform::StartOptions options;
        options.windowStyle = c.style;
        options.removeEnvironment = {QStringLiteral("LPDEST")};
        // The child writes each named variable's value, or that it is unset, into out.
        Process child = Process::Start(TestChild() + " env " + out + " DISPLAY LPDEST", options);
        ASSERT_EQ(child.Wait(10000), 0);
        EXPECT_EQ(ReadLines(out),
                  (QStringList{c.display ? "DISPLAY=:42" : "DISPLAY unset", "LPDEST unset"}))
            << "style " << c.style;
    }
    // The variables were set in this process, so they are removed again before other tests run.
    qunsetenv("DISPLAY");
    qunsetenv("LPDEST");
}

TEST(Process, DetachedChildIsReapedAndItsCleanUpRuns) {
    std::atomic<bool> cleaned{false};
    {
        Process child = Process::Start(TestChild() + " sleep 0.2");
        // The callback must run once the detached child has ended, although the Process object
        // goes out of scope right after.
        child.Detach([&cleaned] { cleaned = true; });
    }
    // Polls at most 100 times at 50 ms each, 5 s in all.
    for (int i = 0; i < 100 && !cleaned; ++i) QThread::msleep(50);
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST(Process, DroppedChildIsReapedToo) {
    { Process child = Process::Start(TestChild() + " sleep 0.1"); }
    QThread::msleep(800);
    EXPECT_EQ(ZombieChildren(), 0);
}

TEST(Process, KillEndsTheWholeGroup) {
    platform::StartOptions options;
    options.newProcessGroup = true;
    // A shell in its own group that starts a grandchild and waits for it.
    Process child =
        Process::Start(QStringList{"/bin/sh", "-c", TestChild() + " sleep 30 & wait"}, options);
    QThread::msleep(300);
    // With newProcessGroup, the group id is the child's pid.
    const pid_t group = child.Pid();
    child.Kill();
    // Gives the killed processes a moment to go before they are counted.
    QThread::msleep(200);
    EXPECT_EQ(testing::LiveGroupMembers(group), 0) << "a member of the group survived";
    EXPECT_EQ(ZombieChildren(), 0);
}

// A memory bound reaches the child before it runs, with everything else a start sets up: its
// own group, the standard error it was given, the signals we block unblocked, and the same
// failures as any other start.
TEST(Process, AMemoryBoundIsTheChildsFromItsStart) {
    TempDir dir;
    const QString errors = dir.Path("errors.txt");
    const int errorFd = ::open(QFile::encodeName(errors).constData(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(errorFd, 0);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // SIGTERM is blocked in the parent while the child starts, so the child's SigBlk line shows
    // whether the start unblocks it. The old mask is restored right after.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    platform::StartOptions options;
    options.windowStyle = platform::WindowStyle::kHidden;
    options.newProcessGroup = true;
    options.standardError = errorFd;
    // 300 << 20 bytes is 300 MiB, which ulimit -d prints as 307200 KiB.
    options.memoryLimitBytes = qint64(300) << 20;
    // ulimit -d is in KiB; the shell's own group; SigBlk shows no blocked SIGTERM (bit 15).
    Process child = Process::Start(
        QStringList{"sh", "-c",
                    "ulimit -d >&2; ps -o pgid= -p $$ >&2; grep SigBlk /proc/self/status >&2"},
        options);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(errorFd);
    ASSERT_EQ(child.Wait(10000), 0);
    const QStringList lines = ReadLines(errors);
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    EXPECT_EQ(lines[0], "307200");
    // The second line is the shell's process group, which must equal the child's own pid.
    EXPECT_EQ(lines[1].trimmed().toLongLong(), child.Pid());
    // SigBlk is hexadecimal and signal n sits at bit n-1, so SIGTERM, signal 15, is tested with 1
    // << 14. The section after the tab skips the field name.
    EXPECT_EQ(lines[2].section(QLatin1Char('\t'), 1).toULongLong(nullptr, 16) & (1u << 14), 0u)
        << lines[2].toStdString();

    try {
        // With the same options, memory bound included, a missing program must still give its own
        // code.
        Process::Start(QStringList{"/nonexistent/program"}, options);
        ADD_FAILURE() << "started";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), FailureCode::kFileNotFound);
    }
    EXPECT_EQ(ZombieChildren(), 0);
}

// What /proc tells about this process, its parent and a process that has ended.
TEST(ProcFs, ReadsCommandLineParentAndWhetherAProcessIsAliveOrAConverter) {
    // A child that exits at once and has been reaped gives a pid of a process that has ended.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    int status;
    ::waitpid(gone, &status, 0);
    const QString self = QString::number(::getpid());

    const QStringList arguments = platform::CommandLineOf(self);
    ASSERT_FALSE(arguments.isEmpty());
    // The test program's file name ends in process_test.
    EXPECT_TRUE(arguments.first().endsWith(QStringLiteral("process_test")))
        << arguments.first().toStdString();
    EXPECT_EQ(platform::CommandLineOf(QString::number(gone)), QStringList());
    EXPECT_EQ(platform::ParentOf(self), ::getppid());
    EXPECT_EQ(platform::ParentOf(QString::number(gone)), 0);
    // The first stat field after the name is the state, and this process is running while it reads
    // its own stat.
    EXPECT_EQ(platform::ProcessStatFields(self).value(0), QByteArray("R"));

    EXPECT_TRUE(platform::PidAlive(::getpid()));
    EXPECT_TRUE(platform::PidAlive(1));  // another account's: alive all the same
    EXPECT_FALSE(platform::PidAlive(gone));
    // 0 and -1 are not process ids and give false.
    EXPECT_FALSE(platform::PidAlive(0));
    EXPECT_FALSE(platform::PidAlive(-1));

    // This process counts as a converter (its own parts are its run's); a program of another
    // name does not, nor does a process that has ended.
    EXPECT_TRUE(platform::IsConverter(::getpid()));
    // The parent runs a program of another name, so it does not count as a converter.
    EXPECT_FALSE(platform::IsConverter(::getppid()));
    EXPECT_FALSE(platform::IsConverter(gone));
}

}  // namespace
}  // namespace vellumate
