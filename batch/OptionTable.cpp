/*
 * Defines every command-line option once as a field of OptionTable and registers them with a
 * QCommandLineParser. It also builds the help text and the message for a bad command line. All()
 * is the single list that both AddTo and ParseErrorText read, so an option left out of it is
 * neither parsed nor suggested. HelpText starts from the parser's own text, inserts a wrapped
 * description under the usage line, and appends the profiles and exit statuses. ParseErrorText
 * finds an unknown option as it was typed and asks NearestOption for a long name to suggest.
 */
#include "batch/OptionTable.h"

#include <algorithm>
#include <vector>

#include "batch/Profiles.h"

namespace vellumate::batch {

namespace {

// A value name makes the option take a value, shown in help as e.g. "<DIR>". Descriptions are read
// as UTF-8, names and value names as Latin-1.
QCommandLineOption Option(const QStringList& names, const char* description,
                          const char* valueName = nullptr) {
    return valueName ? QCommandLineOption(names, QString::fromUtf8(description),
                                          QString::fromLatin1(valueName))
                     : QCommandLineOption(names, QString::fromUtf8(description));
}

QCommandLineOption Option(const char* name, const char* description,
                          const char* valueName = nullptr) {
    return Option(QStringList{QString::fromLatin1(name)}, description, valueName);
}

// Breaks text into lines of at most width characters, each starting with indent.
QString Wrapped(const QString& text, int width, const QString& indent) {
    // Greedy filling, where width counts the indent. For width 10 and indent "  ", "aa bb cc dd"
    // gives "  aa bb cc" (10 characters) and then "  dd". A word longer than width gets a line of
    // its own and is not cut, and empty text gives the indent and a newline.
    QString out;
    QString line = indent;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // A line holding only the indent always takes the next word, so no empty lines appear.
        if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
            out += line + QLatin1Char('\n');
            line = indent;
        }
        if (line.size() > indent.size()) line += QLatin1Char(' ');
        line += word;
    }
    return out + line + QLatin1Char('\n');
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours each count one.
int EditDistance(const QString& a, const QString& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
    // column 0 count pure insertions or deletions. "hlep" against "help" comes out 1 through the
    // swap step, where substitutions alone would give 2.
    const qsizetype n = a.size(), m = b.size();
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (qsizetype i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
    for (qsizetype j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// A one-letter name gets one dash ("-v"), any longer one gets two ("--verbose").
QString Dashed(const QString& name) {
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

}  // namespace

// Each field is one option; its description is the text the help shows for it, and the last
// argument, when given, is the value it takes.
OptionTable::OptionTable()
    : help(Option({QStringLiteral("h"), QStringLiteral("help")}, "Shows this help.")),
      version(Option("version", "Shows the version.")),
      output(Option({QStringLiteral("o"), QStringLiteral("output")},
                    "Writes the TIFFs into DIR (made when missing); default: beside each input.",
                    "DIR")),
      name(Option("name",
                  "Output name template: {name} the input's name without extension, {ext} its "
                  "extension, {n} its position in the sorted batch, {dir} (with --keep-tree) its "
                  "folder below the folder it was found in, {page} (with --split-pages) the page "
                  "number padded with zeros to the width of the page count, {page:N} padded to N "
                  "digits. Default: {name}.tiff; with --split-pages {page} goes before the "
                  "extension when the template lacks it: {name}-{page}.tiff.",
                  "TEMPLATE")),
      keepTree(Option("keep-tree",
                      "Writes each output under -o at its input's place below the folder it was "
                      "found in (for listed files: below their common folder), so that equal "
                      "names in different folders stay apart. Needs -o.")),
      fromList(Option("from-list",
                      "Reads input paths from FILE, one a line (\"-\": standard input); blank "
                      "lines and lines starting with # are left out.",
                      "FILE")),
      extensions(Option("extensions",
                        "Extensions taken from folders, comma-separated (default: rtf).", "LIST")),
      overwrite(Option("overwrite", "Replaces existing outputs.")),
      skipExisting(Option("skip-existing",
                          "Leaves documents whose output exists (finishes an interrupted "
                          "batch).")),
      profile(Option("profile",
                     "A usual combination of --mode, --dpi, --compress and --split-pages (see "
                     "Profiles below); those options (and --no-split-pages), given too, override "
                     "it.",
                     "NAME")),
      mode(Option("mode",
                  "auto (grey or colour as each page needs, the default), color, gray or bw.",
                  "MODE")),
      dpi(Option("dpi", "Resolution, 50 to 1200 (default 300).", "N")),
      compress(Option("compress",
                      "Compression: lzw, deflate or none; with --mode bw also g4, g3 (Group 3 "
                      "one-dimensional) or g3-2d (two-dimensional); with --fax g3 or g3-2d.",
                      "KIND")),
      threshold(Option("threshold",
                       "With --mode bw: pixels darker than P percent of white become black, 1 to "
                       "99 (default 50).",
                       "P")),
      dither(Option("dither", "Error diffusion for photographs (with --mode bw).")),
      fax(Option("fax",
                 "Fax pages (TIFF Class F): black and white, 1728 pixels wide, 204 x 98 dpi "
                 "(normal) or 204 x 196 dpi (fine), Group 3 (g3 unless --compress g3-2d), A4 and "
                 "letter pages scaled to the width. Takes no --dpi.",
                 "normal|fine")),
      splitPages(Option("split-pages",
                        "One single-page TIFF a page instead of one multi-page TIFF a document "
                        "(see {page} in --name). A document's page files appear together once "
                        "all are written, or none does.")),
      noSplitPages(Option("no-split-pages",
                          "One multi-page TIFF a document even when the profile splits pages.")),
      pages(Option("pages",
                   "Keeps only these pages, e.g. 1-3,7 (pages from 1, ascending ranges, commas, "
                   "no spaces); a document without one of them fails.",
                   "LIST")),
      jobs(Option({QStringLiteral("j"), QStringLiteral("jobs")},
                  "Office processes working at once (default: the number of processors).", "N")),
      timeout(Option("timeout",
                     "Seconds one document may take in each stage, 1 to 86400 (default 120).",
                     "S")),
      recycle(Option("recycle",
                     "Documents an office process converts before a fresh one replaces it "
                     "(default 50).",
                     "N")),
      shard(Option("shard",
                   "Converts only the documents at sorted positions p with p % N == I; \"auto\" "
                   "takes I and N from a Slurm job array.",
                   "I/N|auto")),
      quiet(Option({QStringLiteral("q"), QStringLiteral("quiet")},
                   "No progress line and no summary.")),
      report(Option("report", "Writes one JSON object per document to FILE.", "FILE")),
      verbose(Option({QStringLiteral("v"), QStringLiteral("verbose")},
                     "Tells on standard error when each document starts and ends (with its time "
                     "and, when it failed, its error code and reason) and when an office is "
                     "started again.")),
      log(Option("log",
                 "Appends the run's start with its options, each document's end, the office's "
                 "starts and the summary to FILE, a line each with its time (ISO 8601, UTC).",
                 "FILE")),
      office(Option("office", "The LibreOffice program to start (default: soffice).", "PROGRAM")),
      watch(Option("watch",
                   "Converts what is in INBOX, then every document that arrives there, until "
                   "stopped (SIGTERM or Ctrl-C). Needs -o.",
                   "INBOX")),
      doneDir(Option("done-dir",
                     "With --watch: moves each converted document into DIR (default: it stays, "
                     "and its output marks it done).",
                     "DIR")),
      failedDir(Option("failed-dir",
                       "With --watch: moves each document that failed into DIR, with "
                       "NAME.reason.txt beside it.",
                       "DIR")),
      settle(Option("settle",
                    "With --watch: seconds an arrived file must stay untouched before it is taken "
                    "(default 2).",
                    "S")),
      checkOptions(Option("check-options",
                          "Reads and checks the other options as a run would, then ends: exit "
                          "status 0 when they are fine, 2 with the reason when not. Converts "
                          "nothing.")),
      dryRun(Option("dry-run",
                    "Lists every input with its output (or why it would not be converted) and "
                    "the totals, and ends with the exit status the run would have. Converts "
                    "nothing, makes nothing, starts no office.")),
      allowLinks(Option("allow-links",
                        "\"local\": renders the files a document links to by a relative path "
                        "below its own folder (linked images of your own documents). Without it "
                        "no linked content is loaded; web addresses are never fetched.",
                        "local")),
      strict(Option("strict",
                    "Fails documents holding characters no installed font can draw (by default "
                    "they convert, with empty boxes, and are reported).")),
      officeMemory(Option("office-memory",
                          "The data memory each office process may use, e.g. 2G (\"none\": no "
                          "bound); a document that needs more fails. Default: a share of the "
                          "physical memory for each of the -j offices, at least 1G.",
                          "SIZE")),
      serve(Option("serve",
                   "Answers conversion requests over HTTP on ADDRESS:PORT (default address "
                   "127.0.0.1) until stopped: POST /convert, GET /health, GET /metrics, an "
                   "upload page at /. Any other address than this machine's own needs "
                   "--token-file.",
                   "ADDRESS:PORT")),
      tokenFile(Option("token-file",
                       "With --serve: requests must carry the token in FILE (Authorization: "
                       "Bearer); the file must not be readable by others.",
                       "FILE")),
      maxBytes(Option("max-bytes",
                      "With --serve: the largest document accepted, e.g. 20M (default 100M).",
                      "SIZE")),
      queue(Option("queue",
                   "With --serve: documents that may wait beyond those being converted "
                   "(default 8); more are answered 503.",
                   "N")),
      production(Option("production",
                        "Makes a numbered production under -o: every page gets the next number "
                        "(PREFIX000001...), stamped on a white band below the page, as one "
                        "black-and-white Group 4 TIFF a page in IMAGES/, each document's text in "
                        "TEXT/, and the load files DATA/VOLUME.opt, .lfp and .dat. A document that "
                        "fails gets a placeholder page. --skip-existing continues a production.",
                        "PREFIX")),
      start(Option("start", "With --production: the first number (default 1).", "N")),
      digits(Option("digits", "With --production: the number's digits (default 6).", "D")),
      volume(Option("volume",
                    "With --production: the load files' volume name (default: the first "
                    "page's number, e.g. ABC000001).",
                    "NAME")),
      perFolder(Option("per-folder",
                       "With --production: images in each IMAGES folder (default 1000).", "N")),
      colourPages(Option("colour-pages",
                         "With --production: \"jpeg\" writes pages in colour as JPEG; \"bw\" "
                         "(default) makes every page black and white.",
                         "jpeg|bw")),
      stampPosition(Option("stamp-position",
                           "With --production: bottom-right (default), bottom-centre or "
                           "bottom-left.",
                           "WHERE")),
      stampSize(Option("stamp-size",
                       "With --production: the stamp's size in points, 4 to 72 (default 10).",
                       "POINTS")),
      stampFont(Option("stamp-font",
                       "With --production: Helvetica (default), Helvetica-Bold, Times-Roman, "
                       "Times-Bold, Courier or Courier-Bold.",
                       "FONT")) {}

// The parser's help lists options in the order they were added, so this order is the order in the
// help text.
QList<QCommandLineOption> OptionTable::All() const {
    return {help,         version,   output,       name,      keepTree,     fromList,
            extensions,   overwrite, skipExisting, profile,   mode,         dpi,
            compress,     threshold, dither,       fax,       splitPages,   noSplitPages,
            pages,        jobs,      timeout,      recycle,   shard,        quiet,
            report,       office,    watch,        doneDir,   failedDir,    settle,
            checkOptions, dryRun,    allowLinks,   strict,    officeMemory, serve,
            tokenFile,    maxBytes,  queue,        verbose,   log,          production,
            start,        digits,    volume,       perFolder, colourPages,  stampPosition,
            stampSize,    stampFont};
}

// Besides the options, any number of INPUT arguments are accepted.
void OptionTable::AddTo(QCommandLineParser& parser) const {
    parser.addOptions(All());
    parser.addPositionalArgument(QStringLiteral("INPUT"),
                                 QStringLiteral("Documents and folders to convert."),
                                 QStringLiteral("INPUT..."));
}

// The description goes in right after the first newline, the end of the usage line. Every name
// from ProfileNames is taken to be found by FindProfile, since its result is dereferenced
// unchecked.
QString HelpText(const QCommandLineParser& parser) {
    constexpr int kWidth = 79;
    QString text = parser.helpText();
    // The parser puts the description (empty here) after the usage line: ours goes there,
    // wrapped, and the profiles and exit status after the options.
    const QString description = Wrapped(
        QStringLiteral("Converts documents (RTF, DOC, DOCX, ODT, TXT, HTML) into multi-page TIFF "
                       "images, without a window and without a printer."),
        kWidth, QString());
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    text.insert(lineEnd + 1, description);
    text += QStringLiteral("\nProfiles (--profile NAME):\n");
    for (const QString& name : ProfileNames()) {
        const Profile profile = *FindProfile(name);
        // A profile with a non-empty fax text is shown as --fax and --compress only. Because +
        // binds tighter than ?:, the " --split-pages" suffix belongs to the non-fax branch alone.
        const QString options =
            *profile.fax ? QStringLiteral("--fax %1 --compress %2")
                               .arg(QLatin1String(profile.fax), QLatin1String(profile.compress))
                         : QStringLiteral("--mode %1 --dpi %2 --compress %3")
                                   .arg(QLatin1String(profile.mode))
                                   .arg(profile.dpi)
                                   .arg(QLatin1String(profile.compress)) +
                               (profile.split ? QStringLiteral(" --split-pages") : QString());
        text += Wrapped(name + QStringLiteral(": ") + QString::fromUtf8(profile.summary) +
                            QStringLiteral(" (") + options + QStringLiteral(")."),
                        kWidth, QStringLiteral("  "));
    }
    text += QStringLiteral("\nExit status:\n");
    text += Wrapped(QStringLiteral("0 all converted (or skipped on request), 1 some failed, 2 "
                                   "usage error, 130 interrupted (143 after SIGTERM)."),
                    kWidth, QStringLiteral("  "));
    return text;
}

// Two tests, in order: the closest name by EditDistance, when it is close enough, and else a name
// that begins with what was typed, when exactly one does. On equal distances the earlier name in
// known is kept, since only a strictly smaller distance replaces best.
QString NearestOption(const QString& given, const QStringList& known) {
    QString best;
    int bestDistance = 0;
    QStringList startingWith;
    for (const QString& name : known) {
        // Prefixes count only from two characters on, and only for longer names. "prod" lies 6
        // edits from "production", too far, but as the only name starting with it, it is still
        // suggested.
        if (given.size() >= 2 && name.size() > given.size() && name.startsWith(given)) {
            startingWith << name;
        }
        const int distance = EditDistance(given, name);
        if (best.isEmpty() || distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    // One slip in a short name, two in a longer one: more would suggest what was not meant.
    const int allowed = given.size() <= 4 ? 1 : 2;
    // The distance must also stay below the name's length, so a suggestion that would replace
    // every character of the name is not made.
    if (!best.isEmpty() && bestDistance <= allowed && bestDistance < best.size()) return best;
    if (startingWith.size() == 1) return startingWith.constFirst();
    return {};
}

// With no unknown option, the parser's own message, e.g. a missing value, is returned as it
// stands. Otherwise only the first unknown name is spoken of.
QString ParseErrorText(const QCommandLineParser& parser, const QStringList& arguments,
                       const OptionTable& table) {
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty()) return parser.errorText();
    const QString name = unknown.constFirst();
    // The option as it was typed: its dashes, without a value given with "=". A word after one
    // dash ("-dry-run") is read as a group of one-letter options, so the parser names only its
    // first unknown letter: the word is what was typed, and what is compared.
    QString given = Dashed(name);
    QString compared = name;
    // The program name is skipped, and "--" ends the search, because what follows it is not
    // options. The value after "=" is dropped, so "--out=x" is compared as "out".
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--")) break;
        const QString bare = argument.section(QLatin1Char('='), 0, 0);
        if (!bare.startsWith(QLatin1Char('-'))) continue;
        const bool twoDashes = bare.startsWith(QLatin1String("--"));
        const QString word = bare.mid(twoDashes ? 2 : 1);
        // A one-dash word holding the unknown letter is taken as its source. "-dry-run" reported
        // as "d" becomes given "-dry-run", compared "dry-run", and ends in "did you mean
        // --dry-run?".
        if (word == name ||
            (!twoDashes && name.size() == 1 && word.size() > 1 && word.contains(name))) {
            given = bare;
            compared = word;
            break;
        }
    }
    // One-letter names (h, o, j, q, v) are never suggested, as a single letter lies one edit from
    // almost anything.
    QStringList known;
    for (const QCommandLineOption& option : table.All()) {
        for (const QString& optionName : option.names()) {
            if (optionName.size() > 1) known << optionName;
        }
    }
    QString text = QStringLiteral("unknown option %1").arg(given);
    if (const QString nearest = NearestOption(compared, known); !nearest.isEmpty()) {
        text += QStringLiteral("; did you mean %1?").arg(Dashed(nearest));
    } else if (compared != name) {
        text += QStringLiteral(" (-%1 is no option)").arg(name);
    }
    return text;
}

}  // namespace vellumate::batch
