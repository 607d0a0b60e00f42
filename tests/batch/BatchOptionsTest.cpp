// The batch converter's command line: what it accepts, what it refuses with a usage error, how
// a shard is found (given or from the scheduler's array variables) and how output names form.
#include <gtest/gtest.h>

#include <limits>

#include "batch/BatchOptions.h"
#include "batch/NameTemplate.h"

namespace vellumate::batch {
namespace {

// Builds an environment from only the given pairs, so a shard case sees no variable from the
// machine that runs the tests.
QProcessEnvironment Environment(const QList<QPair<QString, QString>>& variables) {
    QProcessEnvironment environment;
    for (const auto& [name, value] : variables) environment.insert(name, value);
    return environment;
}

// Hands the parser the list as a process would receive it, program name first. The environment
// defaults to empty, so a case only sees the scheduler variables it sets.
ParsedCommandLine Parse(QStringList arguments, const QProcessEnvironment& environment = {}) {
    arguments.prepend("vellumate-convert");
    return ParseCommandLine(arguments, environment);
}

// Gives each image option and policy once in one call and checks that each lands in its own field
// of BatchOptions.
TEST(BatchCommandLine, AcceptsTheImageOptionsAndPolicies) {
    const ParsedCommandLine parsed = Parse({"-o",
                                            "out",
                                            "--mode",
                                            "bw",
                                            "--compress",
                                            "g4",
                                            "--dpi",
                                            "200",
                                            "--threshold",
                                            "40",
                                            "--dither",
                                            "-j",
                                            "3",
                                            "--timeout",
                                            "30",
                                            "--skip-existing",
                                            "--name",
                                            "{n}-{name}.tif",
                                            "--extensions",
                                            "rtf,.docx",
                                            "--report",
                                            "r.jsonl",
                                            "a.rtf",
                                            "folder"});
    // ASSERT rather than EXPECT because every later line dereferences the options. Streaming the
    // text shows the parser's usage message when parsing fails.
    ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
    const BatchOptions& options = *parsed.options;
    EXPECT_EQ(options.inputs, QStringList({"a.rtf", "folder"}));
    EXPECT_EQ(options.outputDir, "out");
    // Mode and compression stay as the strings typed. The parser checks them against its known
    // values but keeps the spelling.
    EXPECT_EQ(options.image.mode, "bw");
    EXPECT_EQ(options.image.compress, "g4");
    EXPECT_EQ(options.image.dpi, 200);
    EXPECT_EQ(options.image.threshold, 40);
    // --dither is a flag with no value; being present is enough to set it.
    EXPECT_TRUE(options.image.dither);
    EXPECT_EQ(options.jobs, 3);
    EXPECT_EQ(options.timeoutSeconds, 30);
    // --skip-existing maps to ExistingOutput::Skip. Without it the policy is Fail, as the defaults
    // case checks.
    EXPECT_EQ(options.existing, ExistingOutput::Skip);
    EXPECT_EQ(options.nameTemplate, "{n}-{name}.tif");
    // The value is split at commas and a leading dot is dropped, so "rtf,.docx" gives "rtf" and
    // "docx" alike.
    EXPECT_EQ(options.extensions, QStringList({"rtf", "docx"}));
    EXPECT_EQ(options.reportFile, "r.jsonl");
}

// Only an input is given, so this pins every default. Empty mode and compression mean no choice is
// passed on, which leaves the rasteriser's own. The dpi is 300, the template is "{name}.tiff" and
// the timeout is 120 seconds.
TEST(BatchCommandLine, DefaultsLeaveTheRasteriserAsItIs) {
    const ParsedCommandLine parsed = Parse({"a.rtf"});
    ASSERT_TRUE(parsed.options);
    EXPECT_EQ(parsed.options->image.dpi, 300);
    EXPECT_TRUE(parsed.options->image.mode.isEmpty());
    EXPECT_TRUE(parsed.options->image.compress.isEmpty());
    EXPECT_EQ(parsed.options->existing, ExistingOutput::Fail);
    EXPECT_EQ(parsed.options->nameTemplate, "{name}.tiff");
    // Jobs are only bounded below, because the default may follow the machine's processor count.
    EXPECT_GE(parsed.options->jobs, 1);
    EXPECT_EQ(parsed.options->timeoutSeconds, 120);
}

// Links stay blocked unless "--allow-links local" is given. That is the only value that turns them
// on; "all" and "http" are refused in the next test.
TEST(BatchCommandLine, LinksStayBlockedUnlessLocalOnesAreAllowed) {
    const ParsedCommandLine plain = Parse({"a.rtf"});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->allowLocalLinks);
    const ParsedCommandLine local = Parse({"--allow-links", "local", "a.rtf"});
    ASSERT_TRUE(local.options) << local.text.toStdString();
    EXPECT_TRUE(local.options->allowLocalLinks);
}

// Every case must fail with no options, exit code kUsage, the text flagged as an error, and the
// text holding the fragment. Some rules the table pins: the dpi runs from 50 to 1200 (49 and 1201
// are refused). --threshold needs --mode bw and lies strictly between 0 and 100. g4 without bw is
// refused. The timeout is cut at 86400 seconds: 2147484 seconds would be 2147484000 ms, past the
// int maximum of 2147483647.
TEST(BatchCommandLine, RefusesWrongUseWithExitTwo) {
    // Each row pairs an argument list with a piece of text that the refusal must contain.
    const struct {
        QStringList arguments;
        // The fragment a maintainer must keep in the message when rewording it; the test matches
        // it as a plain substring.
        const char* mentions;
    } cases[] = {
        {{}, "no input"},
        {{"--bogus", "a.rtf"}, "bogus"},
        {{"--overwrite", "--skip-existing", "a.rtf"}, "exclude"},
        {{"--compress", "g4", "a.rtf"}, "g4"},
        {{"--mode", "sepia", "a.rtf"}, "--mode"},
        {{"--compress", "jpeg", "a.rtf"}, "--compress"},
        {{"--dpi", "49", "a.rtf"}, "--dpi"},
        {{"--dpi", "1201", "a.rtf"}, "--dpi"},
        {{"--dpi", "abc", "a.rtf"}, "--dpi"},
        {{"--threshold", "50", "a.rtf"}, "--mode bw"},
        {{"--mode", "bw", "--threshold", "100", "a.rtf"}, "--threshold"},
        {{"--mode", "bw", "--threshold", "0", "a.rtf"}, "--threshold"},
        {{"-j", "0", "a.rtf"}, "-j"},
        {{"--timeout", "0", "a.rtf"}, "--timeout"},
        // A day at most: its milliseconds must still fit an int.
        {{"--timeout", "86401", "a.rtf"}, "from 1 to 86400"},
        {{"--timeout", "2147484", "a.rtf"}, "--timeout"},
        {{"--timeout", "99999999999", "a.rtf"}, "--timeout"},
        // Where documents come from and where results go are said once (a second -o would
        // silently win over a job script's own).
        {{"-o", "a", "--output", "b", "a.rtf"}, "--output is given more than once"},
        {{"--report", "a", "--report", "b", "a.rtf"}, "--report is given more than once"},
        {{"--from-list", "a", "--from-list", "b"}, "--from-list is given more than once"},
        {{"--shard", "0/2", "--shard", "1/2", "a.rtf"}, "--shard is given more than once"},
        {{"--check-options", "--dpi", "5000", "a.rtf"}, "--dpi"},
        {{"--name", "{name}/{n}.tiff", "a.rtf"}, "/"},
        {{"--name", "{title}.tiff", "a.rtf"}, "{title}"},
        {{"--name", "", "a.rtf"}, "empty"},
        {{"--shard", "3/3", "a.rtf"}, "--shard"},
        {{"--shard", "x", "a.rtf"}, "--shard"},
        {{"--extensions", "*", "a.rtf"}, "--extensions"},
        {{"--allow-links", "all", "a.rtf"}, "--allow-links"},
        {{"--allow-links", "http", "a.rtf"}, "--allow-links"},
        // A kept tree lives under -o and stays there.
        {{"--keep-tree", "a"}, "--keep-tree needs -o"},
        {{"--keep-tree", "--watch", "in", "-o", "out"}, "--keep-tree goes with a batch"},
        {{"--name", "{dir}-{name}.tiff", "-o", "out", "a"}, "{dir} in the name template goes"},
        {{"--keep-tree", "-o", "o", "--name", "../{name}.tiff", "a"}, "\"..\""},
        {{"--keep-tree", "-o", "o", "--name", "{dir}/../../{name}.tiff", "a"}, "\"..\""},
        {{"--keep-tree", "-o", "o", "--name", "./{name}.tiff", "a"}, "\".\""},
        {{"--keep-tree", "-o", "o", "--name", "/etc/{name}.tiff", "a"}, "cannot start with"},
        {{"--keep-tree", "-o", "o", "--name", "{dir}/", "a"}, "no file name"},
        {{"--profile", "faks", "a.rtf"},
         "--profile takes archive, ediscovery, fax, fax-fine, colour, not \"faks\""},
        // A fax page's resolution, colours and compression are fixed.
        {{"--fax", "superfine", "a.rtf"}, "--fax takes normal or fine"},
        {{"--fax", "fine", "--dpi", "300", "a.rtf"}, "leave out --dpi"},
        {{"--dpi", "300", "--fax", "normal", "a.rtf"}, "leave out --dpi"},
        {{"--fax", "normal", "--mode", "gray", "a.rtf"}, "--fax makes black-and-white pages"},
        {{"--fax", "normal", "--compress", "g4", "a.rtf"}, "fax pages are Group 3"},
        {{"--profile", "fax-fine", "--fax", "normal", "--compress", "lzw", "a.rtf"},
         "fax pages are Group 3"},
        {{"--compress", "g3", "a.rtf"}, "--compress g3 needs --mode bw"},
        {{"--mode", "gray", "--compress", "g3-2d", "a.rtf"}, "--compress g3-2d needs --mode bw"},
        {{"--compress", "g5", "a.rtf"}, "lzw, deflate, none, g4, g3 or g3-2d"},
        {{"--profile", "archive", "--profile", "colour", "a.rtf"}, "--profile is given more"},
        // The profile's black and white does not hold for a colour profile's pages.
        {{"--profile", "colour", "--threshold", "40", "a.rtf"}, "need --mode bw"},
        {{"--dry-run", "--watch", "in", "-o", "out"}, "--dry-run lists a batch"},
    };
    // --check-options does not skip validation: "--check-options --dpi 5000" is refused like any
    // other out-of-range dpi.
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = Parse(c.arguments);
        // The joined arguments label each failure, so a failing row names itself.
        const std::string label = c.arguments.join(' ').toStdString();
        EXPECT_FALSE(parsed.options) << label;
        EXPECT_EQ(parsed.exitCode, ExitCode::kUsage) << label;
        // textIsError separates a refusal from help or version text, which also come back without
        // options.
        EXPECT_TRUE(parsed.textIsError) << label;
        EXPECT_TRUE(parsed.text.contains(c.mentions)) << label << ": " << parsed.text.toStdString();
    }
}

// 86400 is accepted and equals kMaxTimeoutSeconds. The check on the next lines keeps that bound
// below INT_MAX / 1000, which is 2147483, so its milliseconds fit an int.
TEST(BatchCommandLine, TimeoutUpToADayAndCheckOnly) {
    ParsedCommandLine parsed = Parse({"--timeout", "86400", "a.rtf"});
    ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
    EXPECT_EQ(parsed.options->timeoutSeconds, kMaxTimeoutSeconds);
    EXPECT_GT(std::numeric_limits<int>::max() / 1000, kMaxTimeoutSeconds);
    EXPECT_FALSE(parsed.checkOnly);
    // With --check-options the options are still fully built and checked, but checkOnly tells the
    // caller not to convert anything.
    parsed = Parse({"--check-options", "--mode", "gray", "-o", "out", "a.rtf"});
    ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
    EXPECT_TRUE(parsed.checkOnly);
    EXPECT_EQ(parsed.options->image.mode, "gray");
}

// Help and version both end with exit code 0 and no options, and their text is not flagged as an
// error.
TEST(BatchCommandLine, HelpAndVersionEndWithoutRunning) {
    for (const char* option : {"--help", "--version"}) {
        const ParsedCommandLine parsed = Parse({option});
        EXPECT_FALSE(parsed.options) << option;
        EXPECT_EQ(parsed.exitCode, 0) << option;
        EXPECT_FALSE(parsed.textIsError) << option;
        // The two texts differ, so either the program name or "--shard" will do; the help text is
        // expected to name --shard.
        EXPECT_TRUE(parsed.text.contains("vellumate-convert") || parsed.text.contains("--shard"))
            << option;
    }
}

// A profile gives mode, dpi and compression; each image option given overrides its part, before
// or after --profile alike, and a profile's Group 4 gives way to a mode that is not black and
// white.
TEST(BatchCommandLine, ProfilesAndTheOptionsThatOverrideThem) {
    // A profile sets mode, dpi and compression; an explicit option wins whichever side of
    // --profile it stands. A profile's g4 is dropped to "" when the mode is not bw (archive with
    // gray). A fax profile gives g3-2d plus a fax setting. --dpi, --mode or --compress g4 on a fax
    // profile clear the fax setting, giving ordinary pages.
    const struct {
        QStringList arguments;
        const char* mode;
        int dpi;
        const char* compress;
        // Defaults to "" so the non-fax rows can leave it out; four values mean no fax setting is
        // expected.
        const char* fax = "";
    } cases[] = {
        {{"--profile", "archive"}, "bw", 300, "g4"},
        {{"--profile", "fax"}, "bw", 300, "g3-2d", "normal"},
        {{"--profile", "fax-fine"}, "bw", 300, "g3-2d", "fine"},
        {{"--profile", "fax", "--fax", "fine"}, "bw", 300, "g3-2d", "fine"},
        {{"--compress", "g3", "--profile", "fax-fine"}, "bw", 300, "g3", "fine"},
        {{"--profile", "fax", "--threshold", "40", "--mode", "bw"}, "bw", 300, "g3-2d", "normal"},
        // The explicit fax option alone: the rasteriser's own Group 3 (one-dimensional).
        {{"--fax", "normal"}, "bw", 300, "", "normal"},
        {{"--fax", "fine", "--compress", "g3-2d"}, "bw", 300, "g3-2d", "fine"},
        {{"--profile", "archive", "--fax", "normal"}, "bw", 300, "", "normal"},
        // What overrides a fax profile's pages asks for ordinary ones instead.
        {{"--profile", "fax", "--dpi", "200"}, "bw", 200, "g3-2d", ""},
        {{"--profile", "fax", "--mode", "gray"}, "gray", 300, "", ""},
        {{"--profile", "fax-fine", "--compress", "g4"}, "bw", 300, "g4", ""},
        {{"--mode", "bw", "--dpi", "200", "--compress", "g3"}, "bw", 200, "g3", ""},
        {{"--profile", "ediscovery"}, "bw", 300, "g4"},
        {{"--profile", "colour"}, "color", 300, "lzw"},
        {{"--dpi", "200", "--profile", "archive"}, "bw", 200, "g4"},
        {{"--profile", "archive", "--dpi", "200"}, "bw", 200, "g4"},
        {{"--compress", "lzw", "--profile", "archive"}, "bw", 300, "lzw"},
        {{"--profile", "archive", "--mode", "gray"}, "gray", 300, ""},
        {{"--mode", "auto", "--profile", "ediscovery"}, "auto", 300, ""},
        {{"--profile", "colour", "--mode", "bw", "--compress", "g4"}, "bw", 300, "g4"},
        {{"--profile", "archive", "--threshold", "40"}, "bw", 300, "g4"},
    };
    // Each row gets "a.rtf" appended, so the parser always has an input and only the image options
    // differ.
    for (const auto& c : cases) {
        const std::string label = c.arguments.join(' ').toStdString();
        const ParsedCommandLine parsed = Parse(c.arguments + QStringList{"a.rtf"});
        ASSERT_TRUE(parsed.options) << label << ": " << parsed.text.toStdString();
        EXPECT_EQ(parsed.options->image.mode, c.mode) << label;
        EXPECT_EQ(parsed.options->image.dpi, c.dpi) << label;
        EXPECT_EQ(parsed.options->image.compress, c.compress) << label;
        // "--fax normal" alone leaves compression "", the rasteriser's own Group 3. --compress
        // g3-2d or a fax profile asks for the two-dimensional one.
        EXPECT_EQ(parsed.options->image.fax, c.fax) << label;
    }
}

// An unknown option is named as typed, dashes and all, with the known one nearest to it when one
// is near enough to be what was meant.
TEST(BatchCommandLine, UnknownOptionsSuggestTheNearestOne) {
    // "--ouput=x" is named without its "=x", so only the option's name is reported. A word behind
    // one dash is named as typed and matched against the long options. "-qx" is taken as a group
    // of letters, and the letter that is no option is named beside it. "--colour" suggests
    // "--colour-pages", so a leading part of an option counts as near.
    const struct {
        const char* given;
        const char* named;
        // Empty means the text must not offer any suggestion.
        const char* suggested;  // "": no suggestion
    } cases[] = {
        {"--outptu", "--outptu", "--output"},
        {"--ouput=x", "--ouput", "--output"},
        {"--dryrun", "--dryrun", "--dry-run"},
        {"--keeptree", "--keeptree", "--keep-tree"},
        {"--profil", "--profil", "--profile"},
        {"--overwite", "--overwite", "--overwrite"},
        {"--skip-exist", "--skip-exist", "--skip-existing"},
        {"--colour", "--colour", "--colour-pages"},
        {"--bogus", "--bogus", ""},
        {"-x", "-x", ""},
        // One dash before a word: the word as typed, and the option it is near.
        {"-dry-run", "-dry-run", "--dry-run"},
        {"-keep-tree", "-keep-tree", "--keep-tree"},
        {"-qx", "-qx (-x is no option)", ""},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = Parse({c.given, "a.rtf"});
        const std::string text = parsed.text.toStdString();
        EXPECT_FALSE(parsed.options) << c.given;
        EXPECT_EQ(parsed.exitCode, ExitCode::kUsage) << c.given;
        // The typed name must follow "unknown option " exactly, so rewording that phrase breaks
        // every row.
        EXPECT_TRUE(parsed.text.contains(QStringLiteral("unknown option %1").arg(c.named)))
            << c.given << ": " << text;
        // A non-empty suggestion is tested through its first character.
        if (*c.suggested) {
            EXPECT_TRUE(parsed.text.contains(QStringLiteral("did you mean %1?").arg(c.suggested)))
                << c.given << ": " << text;
        } else {
            EXPECT_FALSE(parsed.text.contains("did you mean")) << c.given << ": " << text;
        }
    }
}

// The text is split at each newline, so every line, the last one included, must be at most 80
// characters long.
TEST(BatchCommandLine, HelpFitsEightyColumnsAndNamesTheProfiles) {
    const ParsedCommandLine parsed = Parse({"--help"});
    const QStringList lines = parsed.text.split('\n');
    for (const QString& line : lines) {
        EXPECT_LE(line.size(), 80) << line.toStdString();
    }
    // Each profile must appear as "name:", and the fax option and g3-2d must be documented. A
    // later test relies on "ediscovery:" and "fax:" marking where one profile's entry ends.
    for (const char* needed :
         {"--keep-tree", "--profile <NAME>", "--dry-run", "archive:", "ediscovery:", "fax:",
          "fax-fine:", "colour:", "--fax <normal|fine>", "g3-2d", "Exit status:"}) {
        EXPECT_TRUE(parsed.text.contains(needed)) << needed;
    }
}

// --keep-tree needs -o, and a template that uses {dir} then builds subfolders under it. --dry-run
// sets dryRun on the result, not checkOnly.
TEST(BatchCommandLine, KeepTreeAndDryRunAreRead) {
    ParsedCommandLine parsed =
        Parse({"--keep-tree", "-o", "out", "--name", "tiff/{dir}/{name}.tiff", "--dry-run", "a"});
    ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
    EXPECT_TRUE(parsed.options->keepTree);
    EXPECT_TRUE(parsed.dryRun);
    EXPECT_FALSE(parsed.checkOnly);
    // Without either flag both stay false.
    parsed = Parse({"-o", "out", "a"});
    ASSERT_TRUE(parsed.options);
    EXPECT_FALSE(parsed.options->keepTree);
    EXPECT_FALSE(parsed.dryRun);
}

// An explicit "I/N" needs 0 <= I < N; spaces around the numbers and the slash are allowed. "auto"
// reads the array variables, and the position counts in steps from the first task. With ID 4 and
// MIN 1 that is 4 - 1 = 3, and the count is MAX - MIN + 1 = 4. With ID 5, MIN 0 and STEP 5 it is 1
// of 3.
TEST(BatchShard, GivenOrFromTheJobArray) {
    const struct {
        QString text;
        QList<QPair<QString, QString>> variables;
        // With -1 the count is not checked; the case only needs a refusal with a message.
        int index;  // -1: refused
        int count;
    } cases[] = {
        {"0/1", {}, 0, 1},
        {"2/3", {}, 2, 3},
        {" 1 / 4 ", {}, 1, 4},
        {"4/4", {}, -1, 0},
        {"1/0", {}, -1, 0},
        {"-1/3", {}, -1, 0},
        // sbatch --array=0-2
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_MAX", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         1,
         3},
        // --array=1-4: positions count from the array's first task
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "4"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "4"}},
         3,
         4},
        // --array=0-10:5 has the tasks 0, 5 and 10
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "5"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_MAX", "10"},
          {"SLURM_ARRAY_TASK_STEP", "5"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         1,
         3},
        // only the count
        {"auto", {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "5"}}, 2, 5},
        // --array=1,5,9: no regular step, so no position can be derived
        {"auto",
         {{"SLURM_ARRAY_TASK_ID", "5"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "9"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         -1,
         0},
        {"auto", {}, -1, 0},
        {"auto", {{"SLURM_ARRAY_TASK_ID", "1"}}, -1, 0},
        {"auto", {{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_COUNT", "2"}}, -1, 0},
        {"auto", {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "3"}}, -1, 0},
    };
    // Each refusal must leave a non-empty error, so a caller always has something to print.
    for (const auto& c : cases) {
        QString error;
        const std::optional<Shard> shard = ParseShard(c.text, Environment(c.variables), &error);
        QStringList label{c.text};
        for (const auto& [name, value] : c.variables) label << name + "=" + value;
        // Only COUNT with an ID takes the ID as the position, 2 of 5. The 1, 5, 9 case must be
        // refused. Its ID must lie below the count, so ID 3 of 3 fails. A missing count or an ID
        // that is not a number fails too.
        if (c.index < 0) {
            EXPECT_FALSE(shard) << label.join(' ').toStdString();
            EXPECT_FALSE(error.isEmpty()) << label.join(' ').toStdString();
        } else {
            ASSERT_TRUE(shard) << label.join(' ').toStdString() << ": " << error.toStdString();
            EXPECT_EQ(shard->index, c.index) << label.join(' ').toStdString();
            EXPECT_EQ(shard->count, c.count) << label.join(' ').toStdString();
        }
    }
}

// With no variables the message must name the ID variable that is missing and point to the
// explicit form instead.
TEST(BatchShard, AutoWithoutAnArraySaysWhatIsMissing) {
    QString error;
    EXPECT_FALSE(ParseShard("auto", {}, &error));
    EXPECT_TRUE(error.contains("SLURM_ARRAY_TASK_ID")) << error.toStdString();
    EXPECT_TRUE(error.contains("--shard I/N")) << error.toStdString();
}

// ExpandNameTemplate takes the template, the input file name, the number and the folder. {name}
// drops only the last extension, so "a.b.rtf" gives "a.b". A name without a dot, or with only a
// leading dot like ".profile", stays whole. {ext} has no dot. The substitution makes one pass over
// the template, so "{n}" inside the input name stays as it is.
TEST(BatchNames, TemplateExpansion) {
    const struct {
        QString nameTemplate;
        QString input;
        int n;
        QString expected;
    } cases[] = {
        {"{name}.tiff", "Letter.rtf", 1, "Letter.tiff"},
        {"{name}.tiff", "a.b.rtf", 1, "a.b.tiff"},
        {"{name}.tiff", "README", 1, "README.tiff"},
        {"{name}.tiff", ".profile", 1, ".profile.tiff"},
        {"{name}-{ext}.tif", "report.docx", 7, "report-docx.tif"},
        {"{n}.tiff", "x.rtf", 12, "12.tiff"},
        {"{name}{n}", "odd {n}.rtf", 3, "odd {n}3"},  // a name holding a placeholder stays
        {"scan.tiff", "x.rtf", 1, "scan.tiff"},
        {"{dir}/{name}.tiff", "x.rtf", 1, "a/b/x.tiff"},
        {"{dir}_{name}.tiff", "x.rtf", 1, "a/b_x.tiff"},
    };
    // The same folder "a/b" goes in each case. {dir} puts it in as given, slashes and all, even
    // when a "_" follows it rather than a "/".
    for (const auto& c : cases) {
        EXPECT_EQ(ExpandNameTemplate(c.nameTemplate, c.input, c.n, "a/b"), c.expected)
            << c.nameTemplate.toStdString() << " " << c.input.toStdString();
    }
}

}  // namespace
}  // namespace vellumate::batch

namespace vellumate::batch {
namespace {

// Each office's memory bound: a size as people write it, "none", or a default from the machine.
TEST(BatchOfficeMemory, SizesAreReadAndTooSmallOrMalformedOnesRefused) {
    // 2^20 bytes. Sizes are binary whatever the suffix: "M", "MB" and "MiB" are all MiB.
    constexpr qint64 kMiB = qint64(1) << 20;
    const struct {
        const char* text;
        // 0 stands for "none", meaning no bound. "255M" and a bare "100" (bytes) fall below the
        // floor. "99999999999T" is refused because 99999999999 * 2^40 is about 1.1e23 bytes, past
        // the qint64 limit of about 9.2e18.
        qint64 bytes;  // -1: refused with a usage error
    } cases[] = {
        {"2G", 2048 * kMiB},
        {"1.5g", 1536 * kMiB},
        {"512M", 512 * kMiB},
        {"512MiB", 512 * kMiB},
        {"300mb", 300 * kMiB},
        {"1T", 1024 * 1024 * kMiB},
        {"4294967296", 4096 * kMiB},
        {"none", 0},
        {"255M", -1},
        {"100", -1},
        {"2X", -1},
        {"", -1},
        {"-1G", -1},
        {"G", -1},
        {"99999999999T", -1},
    };
    // SCOPED_TRACE puts the size text on every failure inside this pass of the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedCommandLine parsed = Parse({"--office-memory", c.text, "a.rtf"});
        if (c.bytes < 0) {
            EXPECT_FALSE(parsed.options);
            EXPECT_EQ(parsed.exitCode, ExitCode::kUsage);
            // Every refusal must name the option, so a user of several size options knows which
            // one failed.
            EXPECT_TRUE(parsed.text.contains("--office-memory")) << parsed.text.toStdString();
        } else {
            ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
            EXPECT_EQ(parsed.options->officeMemoryBytes, c.bytes);
        }
    }
}

// DefaultOfficeMemory takes the office count and the physical memory. The cases fit the memory
// divided by one more than the count: 24 GiB over 3 gives 8 GiB, and 8 GiB over 2 gives 4 GiB. 8
// GiB over 17 is less than 1 GiB, so the 1 GiB floor holds.
TEST(BatchOfficeMemory, TheDefaultSharesThePhysicalMemoryAmongTheOfficesAndHasAFloor) {
    constexpr qint64 kGiB = qint64(1) << 30;
    EXPECT_EQ(DefaultOfficeMemory(2, 24 * kGiB), 8 * kGiB);
    EXPECT_EQ(DefaultOfficeMemory(1, 8 * kGiB), 4 * kGiB);
    EXPECT_EQ(DefaultOfficeMemory(16, 8 * kGiB), kGiB);
    // A physical size of 0 means it could not be found; the default is then a fixed 2 GiB.
    EXPECT_EQ(DefaultOfficeMemory(2, 0), 2 * kGiB);  // unknown machine
    // This one runs against the real machine, so only the floor can be checked.
    const ParsedCommandLine parsed = Parse({"-j", "3", "a.rtf"});
    ASSERT_TRUE(parsed.options);
    EXPECT_GE(parsed.options->officeMemoryBytes, kGiB);
    // GB are shown with one decimal and MB as a whole number; 300 << 20 is 300 MiB.
    EXPECT_EQ(MemorySizeText(2 * kGiB), "2.0 GB");
    EXPECT_EQ(MemorySizeText(300 << 20), "300 MB");
}

}  // namespace
}  // namespace vellumate::batch

namespace vellumate::batch {
namespace {

// One file a page and page selections: what the command line makes of --split-pages, --pages,
// {page} and the profile that splits, and what it refuses.
TEST(BatchSplitPages, OptionsAndNamesAsRead) {
    // When --split-pages is on and the template has no {page}, "-{page}" goes before the last
    // extension. So "{name}.{ext}.tif" becomes "{name}.{ext}-{page}.tif". A template without an
    // extension, or with only a leading dot like ".{name}", gets it at the end. A {page} already
    // in the template, padded or not, is left alone.
    const struct {
        QStringList arguments;
        bool split;
        const char* nameTemplate;
        const char* pages;
    } cases[] = {
        {{"a.rtf"}, false, "{name}.tiff", ""},
        // Without {page} it goes before the extension, or at the end of a name without one.
        {{"--split-pages", "a.rtf"}, true, "{name}-{page}.tiff", ""},
        {{"--split-pages", "--name", "{name}.{ext}.tif", "a.rtf"},
         true,
         "{name}.{ext}-{page}.tif",
         ""},
        {{"--split-pages", "--name", "{name}", "a.rtf"}, true, "{name}-{page}", ""},
        {{"--split-pages", "--name", ".{name}", "a.rtf"}, true, ".{name}-{page}", ""},
        {{"--split-pages", "--name", "{name}_{page:4}.tif", "a.rtf"},
         true,
         "{name}_{page:4}.tif",
         ""},
        {{"--split-pages", "-o", "o", "--keep-tree", "--name", "{dir}/{name}/{page}.tif", "a"},
         true,
         "{dir}/{name}/{page}.tif",
         ""},
        {{"--pages", "1-3,7", "a.rtf"}, false, "{name}.tiff", "1-3,7"},
        {{"--pages", "2", "--split-pages", "a.rtf"}, true, "{name}-{page}.tiff", "2"},
        // The e-discovery profile splits; --no-split-pages and a service keep one file.
        {{"--profile", "ediscovery", "a.rtf"}, true, "{name}-{page}.tiff", ""},
        {{"--profile", "ediscovery", "--no-split-pages", "a.rtf"}, false, "{name}.tiff", ""},
        {{"--profile", "archive", "a.rtf"}, false, "{name}.tiff", ""},
        {{"--serve", "8080", "--profile", "ediscovery"}, false, "{name}.tiff", ""},
        {{"--serve", "8080", "--pages", "1"}, false, "{name}.tiff", "1"},
        // The watch takes the same options.
        {{"--watch", "in", "-o", "out", "--split-pages", "--pages", "1"},
         true,
         "{name}-{page}.tiff",
         "1"},
    };
    // Each row must parse, so these lines check only what was read, not what a conversion would
    // do.
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = Parse(c.arguments);
        const std::string label = c.arguments.join(' ').toStdString();
        ASSERT_TRUE(parsed.options) << label << ": " << parsed.text.toStdString();
        EXPECT_EQ(parsed.options->splitPages, c.split) << label;
        EXPECT_EQ(parsed.options->nameTemplate, c.nameTemplate) << label;
        // The --pages list is kept as the text typed; its syntax is checked in the next test.
        EXPECT_EQ(parsed.options->image.pages, c.pages) << label;
    }
    // The profile's other values stay.
    const ParsedCommandLine ediscovery = Parse({"--profile", "ediscovery", "a.rtf"});
    ASSERT_TRUE(ediscovery.options);
    EXPECT_EQ(ediscovery.options->image.mode, "bw");
    EXPECT_EQ(ediscovery.options->image.compress, "g4");
}

// A {page} in the template needs splitting to be on, even after the profile's splitting is
// switched off. It may appear once, and a width N runs from 1 to 9. It may not name a folder.
// --pages refuses an empty list, page 0, a falling range, an empty item and spaces.
// "1-600000,1-600000" is 1200000 pages, past the 1000000 limit.
TEST(BatchSplitPages, WrongUseIsRefusedWithExitTwo) {
    const struct {
        QStringList arguments;
        const char* mentions;
    } cases[] = {
        {{"--name", "{name}-{page}.tiff", "a.rtf"},
         "{page} in the name template goes with --split-pages"},
        {{"--profile", "ediscovery", "--no-split-pages", "--name", "{page}.tif", "a.rtf"},
         "goes with --split-pages"},
        {{"--split-pages", "--name", "{page}-{page}.tif", "a.rtf"}, "one {page}"},
        {{"--split-pages", "--name", "{page}-{page:3}.tif", "a.rtf"}, "one {page}"},
        {{"--split-pages", "--name", "{page:0}.tif", "a.rtf"}, "N from 1 to 9"},
        {{"--split-pages", "--name", "{page:10}.tif", "a.rtf"}, "N from 1 to 9"},
        {{"--split-pages", "--name", "{page:x}.tif", "a.rtf"}, "N from 1 to 9"},
        {{"--split-pages", "-o", "o", "--keep-tree", "--name", "{page}/{name}.tif", "a"},
         "not a folder"},
        {{"--split-pages", "--no-split-pages", "a.rtf"}, "exclude each other"},
        {{"--serve", "8080", "--split-pages"}, "--split-pages does not go with --serve"},
        {{"--pages", "", "a.rtf"}, "--pages takes"},
        {{"--pages", "0", "a.rtf"}, "--pages takes"},
        {{"--pages", "3-1", "a.rtf"}, "--pages takes"},
        {{"--pages", "1,,2", "a.rtf"}, "--pages takes"},
        {{"--pages", "1, 2", "a.rtf"}, "--pages takes"},
        {{"--pages", "a", "a.rtf"}, "not \"a\""},
        {{"--pages", "1", "--pages", "2", "a.rtf"}, "--pages is given more than once"},
        // Repeated wide ranges would be written out page by page.
        {{"--pages", "1-600000,1-600000", "a.rtf"}, "more than 1000000 pages"},
    };
    for (const auto& c : cases) {
        // A service refuses an explicit --split-pages but quietly ignores the e-discovery
        // profile's split, as the previous test shows.
        const ParsedCommandLine parsed = Parse(c.arguments);
        const std::string label = c.arguments.join(' ').toStdString();
        EXPECT_FALSE(parsed.options) << label;
        EXPECT_EQ(parsed.exitCode, ExitCode::kUsage) << label;
        EXPECT_TRUE(parsed.text.contains(c.mentions)) << label << ": " << parsed.text.toStdString();
    }
}

// The help must name the split options and {page:N}, and the e-discovery entry must say that it
// splits.
TEST(BatchSplitPages, HelpNamesTheOptionsAndTheSplittingProfile) {
    const QString help = Parse({"--help"}).text;
    for (const char* needed : {"--split-pages", "--no-split-pages", "--pages <LIST>", "{page:N}"}) {
        EXPECT_TRUE(help.contains(needed)) << needed;
    }
    // The entry runs from "ediscovery:" up to the next "fax:", which is the entry after it.
    // simplified() folds the line breaks and indentation of a wrapped entry into single spaces.
    const qsizetype ediscovery = help.indexOf("ediscovery:");
    ASSERT_GE(ediscovery, 0);
    EXPECT_TRUE(help.mid(ediscovery, help.indexOf("fax:", ediscovery) - ediscovery)
                    .simplified()
                    .contains("--split-pages"))
        << help.toStdString();
}

// Page file names: padded to the page count's width or to N, and recognised again; and whether
// two documents' patterns can give one name.
TEST(BatchSplitPages, PageNamesArePaddedAndRecognised) {
    // PageFileName pads {page} to the digits of the page count: page 3 of 12 gives "03" and 12 of
    // 120 gives "012". {page:N} pads to N digits but never cuts, so 123 with N 2 stays "123".
    // IsPageFileOf must recognise every name made this way.
    const struct {
        const char* pattern;
        int page, count;
        const char* name;
    } names[] = {
        {"a-{page}.tiff", 3, 3, "a-3.tiff"},         {"a-{page}.tiff", 3, 12, "a-03.tiff"},
        {"a-{page}.tiff", 12, 120, "a-012.tiff"},    {"a-{page:4}.tiff", 3, 3, "a-0003.tiff"},
        {"a-{page:2}.tiff", 123, 200, "a-123.tiff"}, {"{page}", 1, 1, "1"},
    };
    for (const auto& c : names) {
        EXPECT_EQ(PageFileName(c.pattern, c.page, c.count), c.name) << c.pattern;
        EXPECT_TRUE(IsPageFileOf(c.pattern, c.name)) << c.pattern << " " << c.name;
    }
    // A match needs at least one digit and the whole name, and the case must agree. So an empty
    // page, letters, a ".tmp" tail, another prefix or "TIFF" are all refused.
    for (const char* other : {"a-.tiff", "a-x.tiff", "a-1.tiff.tmp", "b-1.tiff", "a-1.TIFF"}) {
        EXPECT_FALSE(IsPageFileOf("a-{page}.tiff", other)) << other;
    }
    // A width of 3 asks for at least three digits, so a two-digit page is no match.
    EXPECT_FALSE(IsPageFileOf("a-{page:3}.tiff", "a-01.tiff"));
    // Regular expression characters in a name are plain characters.
    EXPECT_TRUE(IsPageFileOf("a+(1)-{page}.tiff", "a+(1)-2.tiff"));
    EXPECT_FALSE(IsPageFileOf("a+(1)-{page}.tiff", "aa(1)-2.tiff"));

    // PageNamesMeet asks whether some file name could come from both patterns, as two documents
    // writing into one folder. A pattern without {page} counts as that one fixed name.
    const struct {
        const char* a;
        const char* b;
        bool meet;
    } pairs[] = {
        {"a{page}.tiff", "a1{page}.tiff", true},      // a12.tiff
        {"a-{page}.tiff", "a-1-{page}.tiff", false},  // "-" is no digit
        {"a-{page}.tiff", "a-{page:3}.tiff", true},   // a-001.tiff
        {"a-{page}.tiff", "b-{page}.tiff", false},
        {"{page}.tiff", "1{page}.tiff", true},
        {"a{page}.tiff", "a{page}1.tiff", true},  // a11.tiff
        {"x{page}.tif", "x{page}.tiff", false},
        {"a-{page}.tiff", "a-7.tiff", true},  // a plain name among the pages
    };
    // Both orders are checked, so the answer must not depend on which pattern comes first.
    for (const auto& c : pairs) {
        EXPECT_EQ(PageNamesMeet(c.a, c.b), c.meet) << c.a << " " << c.b;
        EXPECT_EQ(PageNamesMeet(c.b, c.a), c.meet) << c.b << " " << c.a;
    }
}

}  // namespace
}  // namespace vellumate::batch
