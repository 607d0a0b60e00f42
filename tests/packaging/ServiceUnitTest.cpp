// The watch's systemd units and the script they start: both units pass systemd's own check, and
// the script hands the settings file's options to the converter as words, a folder with spaces
// as one, running nothing it reads.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "support/TempDir.h"

using vellumate::testing::TempDir;

namespace {

// Outcome of one child process, filled only by RunProgram: the exit code, or -1 when the run timed
// out or did not end normally, and its two output streams decoded with the local 8-bit codec.
struct RunResult {
    int exitCode;
    QString out;
    QString err;
};

// Starts the program and waits up to 60 seconds. A timeout returns -1 with Qt's error string as
// err and no output. A crash also gives -1, so a signal's leftover exit code is never taken for
// success.
RunResult RunProgram(
    const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) return {-1, {}, process.errorString()};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// Joins a path relative to the source tree onto the VELLUMATE_TEST_SOURCE_DIR macro by
// string-literal concatenation. For example, "packaging/systemd/x" becomes "<source
// dir>/packaging/systemd/x".
QString Source(const QString& relative) {
    return QStringLiteral(VELLUMATE_TEST_SOURCE_DIR "/") + relative;
}

// Returns the file's bytes, or an empty array when it cannot be opened. A missing unit file then
// fails the contains() checks that follow instead of stopping the run.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Adds execute for owner, group and others to the file's current permissions. Both the copied
// script and the written stub converter must be started as programs, so both need this.
void MakeExecutable(const QString& path) {
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner |
                                    QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

}  // namespace

TEST(ServiceUnits, BothPassSystemdsOwnCheck) {
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian's systemd)";
    TempDir dir;
    // The units start the script from where the package installs it; here it is taken from the
    // source tree instead, and that path is the only change to the units checked.
    const QString script = dir.Path("lib/vellumate-watch-service");
    // QFile::copy does not make missing folders, so "lib" has to exist before the copy.
    dir.MakeDir("lib");
    ASSERT_TRUE(QFile::copy(Source("packaging/systemd/vellumate-watch-service"), script));
    MakeExecutable(script);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The user manager's check wants a runtime folder of its own.
    environment.insert("XDG_RUNTIME_DIR", dir.MakeDir("runtime"));
    QFile::setPermissions(dir.Path("runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Each unit is paired with the scope arguments given to systemd-analyze: "--user" for the
    // per-user unit and none for the system unit. An empty scope also selects the "system" folder
    // name further down.
    const struct {
        const char* unit;
        QStringList scope;
    } units[] = {
        {"packaging/systemd/vellumate-watch@.service", {"--user"}},
        {"packaging/systemd/system/vellumate-watch@.service", {}},
    };
    for (const auto& unit : units) {
        SCOPED_TRACE(unit.unit);
        QByteArray text = ReadAll(Source(unit.unit));
        // This is an ASSERT rather than an EXPECT because the replace below depends on this exact
        // prefix. If the prefix were missing, nothing would be replaced and verify would check the
        // installed path instead of the copied script.
        ASSERT_TRUE(text.contains("ExecStart=/usr/lib/vellumate/vellumate-watch-service "));
        // Newlines on both sides make the setting match a whole line, so a commented-out
        // "#KillMode=mixed" or a longer value such as "=20" does not count.
        EXPECT_TRUE(text.contains("\nRestartPreventExitStatus=2\n"));
        EXPECT_TRUE(text.contains("\nKillMode=mixed\n"));
        text.replace("/usr/lib/vellumate/vellumate-watch-service", script.toUtf8());
        // An instance: the inbox /srv/my inbox.
        const QString instance =
            dir.Write(QString("units%1/vellumate-watch@-srv-my\\x20inbox.service")
                          .arg(unit.scope.isEmpty() ? "system" : "user"),
                      text);
        // For the user unit, this runs "systemd-analyze --user verify --man=no <instance file>".
        // The system unit gets the same command without "--user".
        const RunResult result = RunProgram(
            analyze, unit.scope + QStringList{"verify", "--man=no", instance}, environment);
        EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
        // The exit status alone is not enough, because stderr must also be empty. This way any
        // warning printed by verify fails the case too.
        EXPECT_TRUE(result.err.trimmed().isEmpty()) << result.err.toStdString();
    }
    // These hardening lines are required only in the system unit and are read from the unchanged
    // source. "\nUser=" only checks that some user is named, not which one.
    const QByteArray system = ReadAll(Source("packaging/systemd/system/vellumate-watch@.service"));
    for (const char* line : {"\nUser=", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
                             "\nReadWritePaths=-%I\n", "\nPrivateTmp=yes\n"}) {
        EXPECT_TRUE(system.contains(line)) << line;
    }
}

TEST(ServiceUnits, TheHttpServicePassesSystemdsOwnCheckHardened) {
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian's systemd)";
    TempDir dir;
    QByteArray text = ReadAll(Source("packaging/systemd/system/vellumate-serve.service"));
    // ${ADDRESS} is left exactly as written; only the converter's path is swapped.
    ASSERT_TRUE(
        text.contains("ExecStart=/usr/lib/vellumate/vellumate-convert --serve ${ADDRESS} "));
    // Checked against a converter that exists here.
    const QString convert = dir.Write("lib/vellumate-convert", "#!/bin/sh\n");
    MakeExecutable(convert);
    text.replace("/usr/lib/vellumate/vellumate-convert", convert.toUtf8());
    const QString unit = dir.Write("units/vellumate-serve.service", text);
    const RunResult result =
        RunProgram(analyze, {"verify", "--man=no", unit}, QProcessEnvironment::systemEnvironment());
    EXPECT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_TRUE(result.err.trimmed().isEmpty()) << result.err.toStdString();
    for (const char* line :
         {"\nDynamicUser=yes\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
          "\nProtectHome=yes\n", "\nPrivateTmp=yes\n", "\nRestartPreventExitStatus=2\n",
          "\nKillMode=mixed\n", "\nSuccessExitStatus=143\n"}) {
        EXPECT_TRUE(text.contains(line)) << line;
    }
}

// The real script is run with three arguments: the config folder, the escaped instance name and
// the inbox. A stub converter next to it records the arguments it is given, so each case compares
// that record, the exit code and stderr.
TEST(ServiceScript, ReadsTheSettingsAsWordsAndRunsNothingOfThem) {
    TempDir dir;
    const QString script = dir.Path("lib/vellumate-watch-service");
    dir.MakeDir("lib");
    ASSERT_TRUE(QFile::copy(Source("packaging/systemd/vellumate-watch-service"), script));
    MakeExecutable(script);
    // The converter beside it writes its arguments, one a line.
    const QString record = dir.Path("args");
    // The stub runs printf '%s\n' "$@", which writes each argument on its own line. An argument
    // with spaces, such as "/srv/my done", therefore arrives as one line.
    MakeExecutable(
        dir.Write("lib/vellumate-convert",
                  QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\n").arg(record).toUtf8()));
    const QString marker = dir.Path("ran");
    const QString inbox = "/srv/my inbox";

    // Each case gives the contents of the two settings files (an empty one is not written) and the
    // expected results. For example, "no settings" expects "-o /srv/my inbox/tiff". In the third
    // case the instance file's OPTIONS replaces "--mode gray", while OUTBOX from the CRLF common
    // file still gives "-o /srv/common".
    const struct {
        const char* name;
        QByteArray common;    // watch.conf
        QByteArray instance;  // watch-INSTANCE.conf
        int exitCode;
        QStringList words;  // the converter's arguments after --watch INBOX
        // This is a fragment that stderr must contain. It is checked only for cases that exit
        // non-zero.
        const char* says;
    } cases[] = {
        {"no settings", {}, {}, 0, {"-o", inbox + "/tiff"}, ""},
        {"folders with spaces",
         "# the outbox\nOUTBOX=/srv/out box\n\n  OPTIONS=--done-dir '/srv/my done' --failed-dir "
         "\"/srv/my failed\" --mode bw\n",
         {},
         0,
         {"-o", "/srv/out box", "--done-dir", "/srv/my done", "--failed-dir", "/srv/my failed",
          "--mode", "bw"},
         ""},
        {"the instance's file replaces the common one's settings",
         "OUTBOX=/srv/common\r\nOPTIONS=--mode gray\r\n",
         "OPTIONS=--mode bw --name '{name} scan.tiff'\n",
         0,
         {"-o", "/srv/common", "--mode", "bw", "--name", "{name} scan.tiff"},
         ""},
        {"a quoted outbox", "OUTBOX=\"/srv/quoted out\"\n", {}, 0, {"-o", "/srv/quoted out"}, ""},
        {"shell syntax stays words",
         QByteArray("OPTIONS=--name $(touch ") + marker.toUtf8() + ")`touch " + marker.toUtf8() +
             "`;touch " + marker.toUtf8() + " $HOME\n",
         {},
         0,
         {"-o", inbox + "/tiff", "--name", "$(touch", marker + ")`touch", marker + "`;touch",
          marker, "$HOME"},
         ""},
        {"unmatched quote", "OPTIONS=--done-dir '/srv/my done\n", {}, 2, {}, "unmatched quote"},
        {"unknown setting", "OUTPUT=/srv/out\n", {}, 2, {}, "unknown setting OUTPUT"},
        {"not a setting", "--mode bw\n", {}, 2, {}, "not a setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the record before each case lets a failing case show that the converter never
        // started, rather than finding the file left by the previous case.
        QFile::remove(record);
        // "&c - cases" is the case's index, giving config-0, config-1 and so on, so no case reads
        // another case's settings.
        const QString config = dir.MakeDir(QString("config-%1").arg(&c - cases));
        if (!c.common.isEmpty())
            dir.Write(config.mid(dir.path().size() + 1) + "/watch.conf", c.common);
        if (!c.instance.isEmpty()) {
            // The instance file's name uses the escaped instance name, exactly the same text that
            // is passed as the script's second argument.
            dir.Write(config.mid(dir.path().size() + 1) + "/watch-srv-my\\x20inbox.conf",
                      c.instance);
        }
        const RunResult result = RunProgram(script, {config, "srv-my\\x20inbox", inbox});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        if (c.exitCode == 0) {
            // The final newline from printf leaves one empty trailing element after the split, and
            // it is dropped before comparing.
            QStringList args = QString::fromUtf8(ReadAll(record)).split('\n');
            if (!args.isEmpty() && args.last().isEmpty()) args.removeLast();
            EXPECT_EQ(args, QStringList({"--watch", inbox}) + c.words);
        } else {
            EXPECT_FALSE(QFile::exists(record)) << "the converter must not start";
            EXPECT_TRUE(result.err.contains(c.says)) << result.err.toStdString();
        }
    }
    // This is checked once, after all cases. If any $( ), backtick or ; from the shell-syntax case
    // had been run, touch would have created the marker.
    EXPECT_FALSE(QFile::exists(marker)) << "something read from the settings was run";
}
