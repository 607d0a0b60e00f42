// The shell completions of vellumate-convert (bash, zsh, fish) against the program itself: each
// offers every option --help lists, and each shell reads its file without a syntax error.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace vellumate {
namespace {

const QString kSource = QStringLiteral(VELLUMATE_TEST_SOURCE_DIR);
const QString kConverter = QStringLiteral(VELLUMATE_BIN_DIR "/vellumate-convert");

struct Completion {
    const char* shell;
    const char* file;  // below packaging/completion
};
const Completion kCompletions[] = {
    {"bash", "vellumate-convert"},
    {"zsh", "zsh/_vellumate-convert"},
    {"fish", "fish/vellumate-convert.fish"},
};

// Standard output and standard error are merged so the returned text shows a shell's error
// messages next to its output. If the process is still running after 60 seconds it is killed; it
// then counts as a crash, so `*exitCode` becomes -1.
QByteArray RunShell(const QString& program, const QStringList& arguments, int* exitCode) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAll();
}

// If the file cannot be opened, a non-fatal failure naming the file is recorded and the text is
// empty. Every option check for that shell then fails as well.
QString ReadSource(const QString& relative) {
    QFile file(kSource + QStringLiteral("/packaging/completion/") + relative);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relative.toStdString();
    return QString::fromUtf8(file.readAll());
}

// Every option of the help's option list, as "--name" or "-x".
QStringList OptionsInHelp() {
    // `--help` is run on the built converter, and only the text between the first "Options:" and
    // the next "Arguments:" is searched.
    int code = -1;
    const QString help = QString::fromUtf8(RunShell(kConverter, {QStringLiteral("--help")}, &code));
    EXPECT_EQ(code, 0) << help.toStdString();
    QStringList options;
    static const QRegularExpression line(QStringLiteral("^\\s+(-[^ ].*?)(?:\\s{2,}|$)"),
                                         QRegularExpression::MultilineOption);
    static const QRegularExpression name(QStringLiteral("(--?[a-z][a-z-]*)"));
    // Without "Arguments:" the whole rest of the help is used. Without "Options:" the list is
    // empty, and the size assertion of the first test then fails.
    const QString list =
        help.section(QStringLiteral("Options:"), 1).section(QStringLiteral("Arguments:"), 0, 0);
    for (auto it = line.globalMatch(list); it.hasNext();) {
        const QString names = it.next().captured(1);
        for (auto n = name.globalMatch(names); n.hasNext();) options << n.next().captured(1);
    }
    // A name listed on more than one line is checked only once.
    options.removeDuplicates();
    return options;
}

TEST(ShellCompletion, EveryOptionOfTheHelpIsOfferedByEachShell) {
    const QStringList options = OptionsInHelp();
    // A floor on the count keeps a parsing slip that finds almost nothing from passing every
    // per-option check with nothing to check.
    ASSERT_GT(options.size(), 25) << options.join(' ').toStdString();
    ASSERT_TRUE(options.contains("--keep-tree") && options.contains("-o"));
    for (const Completion& completion : kCompletions) {
        const QString text = ReadSource(QString::fromLatin1(completion.file));
        for (const QString& option : options) {
            bool offered;
            // The trailing space keeps "-l out" from being counted as found inside "-l output".
            if (QLatin1String(completion.shell) == QLatin1String("fish")) {
                // fish names them without dashes: -s o, -l output.
                offered = text.contains(
                    (option.startsWith("--") ? QStringLiteral("-l ") : QStringLiteral("-s ")) +
                    option.mid(option.startsWith("--") ? 2 : 1) + ' ');
            } else {
                // For bash and zsh the option must stand as a whole word, with no letter or dash
                // on either side. So "-o" is not found inside "--output", and "--keep" is not
                // found inside "--keep-tree".
                offered = QRegularExpression(QStringLiteral("(^|[^a-z-])") +
                                             QRegularExpression::escape(option) +
                                             QStringLiteral("($|[^a-z-])"))
                              .match(text)
                              .hasMatch();
            }
            EXPECT_TRUE(offered) << completion.file << " lacks " << option.toStdString();
        }
    }
}

TEST(ShellCompletion, EachShellReadsItsFileAndOffersAnOptionFromIt) {
    for (const Completion& completion : kCompletions) {
        SCOPED_TRACE(completion.shell);
        const QString shell = QStandardPaths::findExecutable(QString::fromLatin1(completion.shell));
        // A shell missing from PATH is a failure rather than a skip, so the syntax check cannot
        // silently pass.
        if (shell.isEmpty()) {
            ADD_FAILURE() << completion.shell
                          << " is not installed (scripts/setup.d/50-packaging.packages lists it)";
            continue;
        }
        const QString file =
            kSource + QStringLiteral("/packaging/completion/") + QLatin1String(completion.file);
        int code = -1;
        // With `-n` each of the three shells parses the file without running it; a nonzero exit
        // means a syntax error, whose message is printed.
        const QByteArray parsed = RunShell(shell, {QStringLiteral("-n"), file}, &code);
        EXPECT_EQ(code, 0) << parsed.toStdString();
    }
    // Asked for completions, bash and fish offer the new options.
    int code = -1;
    // Two completion calls, each echoing COMPREPLY on its own line. The first completes the
    // partial word "--prof" at position 1; the second completes an empty word after "--profile" at
    // position 2, which should yield the profile names.
    const QByteArray bash = RunShell(
        QStringLiteral("bash"),
        {QStringLiteral("-c"),
         QStringLiteral("source '%1/packaging/completion/vellumate-convert'; "
                        "COMP_WORDS=(vellumate-convert --prof); COMP_CWORD=1; _vellumate_convert; "
                        "echo \"${COMPREPLY[*]}\"; COMP_WORDS=(vellumate-convert --profile ''); "
                        "COMP_CWORD=2; _vellumate_convert; echo \"${COMPREPLY[*]}\"")
             .arg(kSource)},
        &code);
    // The comparison is exact, so the order of the profile names and any extra candidate both
    // matter.
    EXPECT_EQ(bash, "--profile\narchive ediscovery fax fax-fine colour\n");
    // A missing fish is already reported by the loop above, so this part is skipped quietly.
    if (!QStandardPaths::findExecutable(QStringLiteral("fish")).isEmpty()) {
        // `--no-config` keeps the user's own fish setup out of the result. `complete -C` prints
        // the candidates for the given command line, and the trailing space asks for a new word.
        // Only the presence of the names is checked, because fish may print a description beside
        // each candidate.
        const QByteArray fish = RunShell(
            QStringLiteral("fish"),
            {QStringLiteral("--no-config"), QStringLiteral("-c"),
             QStringLiteral("source '%1/packaging/completion/fish/vellumate-convert.fish'; "
                            "complete -C 'vellumate-convert --profile '")
                 .arg(kSource)},
            &code);
        EXPECT_TRUE(fish.contains("archive") && fish.contains("ediscovery") &&
                    fish.contains("fax-fine") && fish.contains("colour"))
            << fish.toStdString();
    }
}

}  // namespace
}  // namespace vellumate
