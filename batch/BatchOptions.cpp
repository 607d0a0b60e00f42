// Reads and checks the command line of vellumate-convert. The options themselves and the help
// text are in OptionTable.cpp, output name templates in NameTemplate.cpp, profiles in Profiles.cpp.
// It is a little over 450 lines because ParseCommandLine checks every option against the others
// (batch, watch and service each refuse a different set): the rules read best side by side.
#include "batch/BatchOptions.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "batch/OptionTable.h"
#include "batch/ProductionRun.h"
#include "batch/Profiles.h"
#include "platform/FileUtil.h"
#include "platform/Process.h"
#include "tools/nconvert/rasteriser.h"

#ifndef VELLUMATE_VERSION
// Builds that do not define the version still compile, and --version then prints
// "vellumate-convert unknown".
#define VELLUMATE_VERSION "unknown"
#endif

namespace vellumate::batch {

namespace {

const QString kProgram = QStringLiteral("vellumate-convert");
// The accepted values of --mode, --compress and --fax; a value outside its list is refused with a
// usage error.
const QStringList kModes{QStringLiteral("auto"), QStringLiteral("color"), QStringLiteral("gray"),
                         QStringLiteral("bw")};
const QStringList kCompressions{QStringLiteral("lzw"),  QStringLiteral("deflate"),
                                QStringLiteral("none"), QStringLiteral("g4"),
                                QStringLiteral("g3"),   QStringLiteral("g3-2d")};
const QStringList kFaxResolutions{QStringLiteral("normal"), QStringLiteral("fine")};

// The compressions that --compress accepts only with --mode bw, and that a profile's compression
// loses when another mode is given.
bool IsBilevelCompression(const QString& kind) {
    return kind == QLatin1String("g4") || kind == QLatin1String("g3") ||
           kind == QLatin1String("g3-2d");
}
// The two compressions fax pages may use; any other drops or refuses fax pages.
bool IsGroup3(const QString& kind) {
    return kind == QLatin1String("g3") || kind == QLatin1String("g3-2d");
}

// Trims first, so " 12 " gives 12; text that is not a whole number or does not fit in an int gives
// no value. Negative numbers pass, so each caller checks its own range.
std::optional<int> ParseInt(const QString& text) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    return value;
}

// Builds the result every refusal returns: the message as "vellumate-convert: MESSAGE" followed by
// a hint to run --help, flagged as error text, with the usage exit code and no options.
ParsedCommandLine UsageError(const QString& message) {
    ParsedCommandLine result;
    result.text =
        QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(kProgram, message);
    result.textIsError = true;
    result.exitCode = ExitCode::kUsage;
    return result;
}

// An unset or empty variable gives no value and leaves *error alone; a variable that is set but is
// not a number gives no value and writes the message, replacing any earlier one.
std::optional<int> IntegerVariable(const QProcessEnvironment& environment, const char* name,
                                   QString* error) {
    const QString text = environment.value(QString::fromLatin1(name));
    if (text.isEmpty()) return std::nullopt;
    const std::optional<int> value = ParseInt(text);
    if (!value && error) *error = QStringLiteral("%1 is not a number: \"%2\"").arg(name, text);
    return value;
}

// The most pages a --pages list may name, counting repeats.
constexpr qint64 kMostListedPages = 1000000;

// Below this an office does not even start.
constexpr qint64 kLeastOfficeMemory = qint64(256) << 20;

}  // namespace

// Turns --shard into a zero-based part index and a part count, either from "I/N" or, for "auto",
// from the job-array variables of the batch scheduler; on refusal *error, when given, gets the
// reason.
std::optional<Shard> ParseShard(const QString& text, const QProcessEnvironment& environment,
                                QString* error) {
    auto fail = [&](const QString& why) -> std::optional<Shard> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (text == QLatin1String("auto")) {
        QString bad;
        const auto id = IntegerVariable(environment, "SLURM_ARRAY_TASK_ID", &bad);
        const auto min = IntegerVariable(environment, "SLURM_ARRAY_TASK_MIN", &bad);
        const auto max = IntegerVariable(environment, "SLURM_ARRAY_TASK_MAX", &bad);
        const auto step = IntegerVariable(environment, "SLURM_ARRAY_TASK_STEP", &bad);
        const auto count = IntegerVariable(environment, "SLURM_ARRAY_TASK_COUNT", &bad);
        // Any malformed variable refuses, even one whose value would not be needed.
        if (!bad.isEmpty()) return fail(QStringLiteral("--shard auto: ") + bad);
        if (!id) {
            return fail(QStringLiteral(
                "--shard auto needs a job array: SLURM_ARRAY_TASK_ID is not set (run it as a "
                "task of `sbatch --array`, or give the part as --shard I/N)"));
        }
        // Missing MIN and STEP mean an array starting at 0 in steps of 1.
        const int first = min.value_or(0);
        const int stride = step.value_or(1);
        if (stride < 1)
            return fail(QStringLiteral("--shard auto: SLURM_ARRAY_TASK_STEP is below 1"));
        Shard shard;
        if (max) {
            if (*max < first) {
                return fail(QStringLiteral("--shard auto: SLURM_ARRAY_TASK_MAX is below its MIN"));
            }
            // Example: MIN 1, MAX 9, STEP 4 is the array 1, 5, 9, so (9 - 1) / 4 + 1 = 3 parts.
            shard.count = (*max - first) / stride + 1;
            // An array given as a list (1,5,9) has no regular step: its count tells.
            if (count && *count != shard.count) {
                // With MIN 1, MAX 9, no STEP and COUNT 3, the range would count 9 tasks, so the
                // array is refused rather than split into the wrong parts.
                return fail(
                    QStringLiteral("--shard auto: the job array is not a regular range "
                                   "(SLURM_ARRAY_TASK_COUNT "
                                   "%1 against MIN %2, MAX %3); give the part as --shard I/N")
                        .arg(*count)
                        .arg(first)
                        .arg(*max));
            }
        } else if (count) {
            shard.count = *count;
        } else {
            return fail(QStringLiteral(
                "--shard auto: neither SLURM_ARRAY_TASK_MAX nor SLURM_ARRAY_TASK_COUNT is set"));
        }
        // The task must sit on the grid: with MIN 1 and STEP 4, ID 6 gives (6 - 1) % 4 = 1 and is
        // refused, while ID 5 becomes part (5 - 1) / 4 = 1.
        if (*id < first || (*id - first) % stride != 0) {
            return fail(QStringLiteral("--shard auto: SLURM_ARRAY_TASK_ID %1 is not in the array")
                            .arg(*id));
        }
        shard.index = (*id - first) / stride;
        // Catches a COUNT of 0 or less, and an ID beyond the last part when the count came from
        // COUNT alone.
        if (shard.count < 1 || shard.index >= shard.count) {
            return fail(QStringLiteral("--shard auto: SLURM_ARRAY_TASK_ID %1 is outside the array")
                            .arg(*id));
        }
        return shard;
    }
    static const QRegularExpression pattern(QStringLiteral("^\\s*(\\d+)\\s*/\\s*(\\d+)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return fail(
            QStringLiteral("--shard takes I/N (for example 0/4) or auto, not \"%1\"").arg(text));
    }
    const auto index = ParseInt(match.captured(1));
    const auto count = ParseInt(match.captured(2));
    // Digits too long for an int also land here. "3/4" is the last of four parts; "4/4" and "0/0"
    // are refused.
    if (!index || !count || *count < 1 || *index >= *count) {
        return fail(QStringLiteral("--shard %1: I must be at least 0 and below N (N at least 1)")
                        .arg(text));
    }
    return Shard{*index, *count};
}

// Reads a size in binary multiples, with an optional K, M, G or T, optionally followed by B or iB,
// in any case, or a bare B: "20M" is 20971520 and "1.5G" is 1610612736. The result is truncated to
// whole bytes, so "0.5" gives 0.
std::optional<qint64> ParseMemorySize(const QString& text) {
    static const QRegularExpression size(
        QStringLiteral("^(\\d+(?:\\.\\d+)?)\\s*(?:([KMGT])(?:i?B)?|B)?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = size.match(text.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const double number = match.captured(1).toDouble(&ok);
    const QString unit = match.captured(2).toUpper();
    // K is at index 0 of "KMGT", so K gives power 1 and T gives power 4.
    const int power = unit.isEmpty() ? 0 : QStringLiteral("KMGT").indexOf(unit) + 1;
    const double bytes = number * std::pow(1024.0, power);
    // Keeps the product inside qint64, whose largest value is just above 9.2e18.
    if (!ok || bytes >= 9.0e18) return std::nullopt;
    return static_cast<qint64>(bytes);
}

// Accepts PORT, :PORT, HOST:PORT or [IPV6]:PORT; the host is neither resolved nor checked beyond
// the characters the pattern allows. Needs all three pointers: *error is written on refusal,
// *address and *port on success.
bool ParseServeAddress(const QString& text, QString* address, int* port, QString* error) {
    static const QRegularExpression form(
        QStringLiteral(R"(^(?:(?:\[([0-9A-Fa-f:.]+)\]|([^:\[\]]*)):)?([0-9]{1,5})$)"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    // Up to five digits match, so 65536 to 99999 still reach the range check; a failed match gives
    // -1.
    const int number = match.hasMatch() ? match.captured(3).toInt() : -1;
    if (number < 0 || number > 65535) {
        *error = QStringLiteral(
                     "--serve takes ADDRESS:PORT (e.g. 127.0.0.1:8080), PORT from 0 "
                     "to 65535, not \"%1\"")
                     .arg(text);
        return false;
    }
    *address = !match.captured(1).isEmpty() ? match.captured(1) : match.captured(2);
    // No host, as in "8080" or ":8080", listens on the loopback address only.
    if (address->isEmpty()) *address = QStringLiteral("127.0.0.1");
    *port = number;
    return true;
}

// Splits physical memory between the jobs plus one more share, with at least 1 GiB each: 16 GiB
// and 3 jobs give 4 GiB, while 8 GiB and 15 jobs give 0.5 GiB, raised to 1 GiB. Unknown memory
// gives 2 GiB, and fewer than 1 job counts as 1.
qint64 DefaultOfficeMemory(int jobs, qint64 physicalBytes) {
    constexpr qint64 kGiB = qint64(1) << 30;
    if (physicalBytes <= 0) return 2 * kGiB;
    return std::max(kGiB, physicalBytes / (std::max(jobs, 1) + 1));
}

// Sizes of a GiB and more show with one decimal, as "1.5 GB"; smaller ones as whole MiB,
// truncated, so 536870912 shows as "512 MB".
QString MemorySizeText(qint64 bytes) {
    const double gib = bytes / 1073741824.0;
    if (gib >= 1) return QStringLiteral("%1 GB").arg(gib, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(bytes / 1048576);
}

// Parses and checks the whole command line; the first rule broken ends it with a usage error, and
// options are filled in only when every check passes. Later checks read values settled earlier, so
// the order matters: the mode is settled before compression, and -j before the default office
// memory.
ParsedCommandLine ParseCommandLine(const QStringList& arguments,
                                   const QProcessEnvironment& environment) {
    QCommandLineParser parser;
    const OptionTable o;
    o.AddTo(parser);
    // Unknown options and missing values end here with a usage error.
    if (!parser.parse(arguments)) return UsageError(ParseErrorText(parser, arguments, o));
    ParsedCommandLine result;
    // Help and version answer before any other check, so they print even beside options that would
    // be refused.
    if (parser.isSet(o.help)) {
        result.text = HelpText(parser);
        return result;
    }
    if (parser.isSet(o.version)) {
        result.text = kProgram + QStringLiteral(" " VELLUMATE_VERSION "\n");
        return result;
    }
    // Short local names for the options of the table, used by the checks below.
    const QCommandLineOption &output = o.output, &name = o.name, &fromList = o.fromList,
                             &extensions = o.extensions, &overwrite = o.overwrite,
                             &skipExisting = o.skipExisting, &mode = o.mode, &dpi = o.dpi,
                             &compress = o.compress, &threshold = o.threshold, &dither = o.dither,
                             &jobs = o.jobs, &timeout = o.timeout, &recycle = o.recycle,
                             &shard = o.shard, &quiet = o.quiet, &report = o.report,
                             &office = o.office, &watch = o.watch, &doneDir = o.doneDir,
                             &failedDir = o.failedDir, &settle = o.settle,
                             &allowLinks = o.allowLinks, &strict = o.strict,
                             &officeMemory = o.officeMemory, &serve = o.serve,
                             &tokenFile = o.tokenFile, &maxBytes = o.maxBytes, &queue = o.queue;

    // Where documents come from and where results go: a second value would silently win over
    // the first (a job script's own -o or --report, say), so it is refused.
    for (const QCommandLineOption* once :
         {&output, &fromList, &report, &shard, &watch, &o.profile, &o.log, &o.pages}) {
        // optionNames lists each occurrence as given, and the counts of all of an option's names
        // are added up, so "-o a --output b" counts two.
        const QStringList given = parser.optionNames();
        qsizetype count = 0;
        for (const QString& optionName : once->names()) count += given.count(optionName);
        if (count > 1) {
            // The last of the option's names is the one shown in the message.
            const QString longName = once->names().constLast();
            return UsageError(QStringLiteral("--%1 is given more than once").arg(longName));
        }
    }

    BatchOptions options;
    options.inputs = parser.positionalArguments();
    options.fromList = parser.value(fromList);
    WatchOptions& watching = options.watch;
    watching.inbox = parser.value(watch);
    // Three kinds of run follow: a watched inbox, a request service, or a batch from INPUT and
    // --from-list; the options of one kind are refused with the others.
    if (parser.isSet(watch) && parser.isSet(serve)) {
        return UsageError(QStringLiteral("--watch and --serve exclude each other"));
    }
    // A watch takes documents only from the inbox, writes to -o, and is never split into shards.
    if (parser.isSet(watch)) {
        if (watching.inbox.isEmpty()) return UsageError(QStringLiteral("--watch needs a folder"));
        if (!options.inputs.isEmpty() || parser.isSet(fromList)) {
            return UsageError(
                QStringLiteral("--watch takes its documents from the inbox only: no "
                               "INPUT and no --from-list with it"));
        }
        if (!parser.isSet(output)) {
            return UsageError(QStringLiteral("--watch needs -o: the folder the TIFFs go to"));
        }
        if (parser.isSet(shard)) {
            return UsageError(
                QStringLiteral("--shard splits a fixed batch; it does not go with --watch"));
        }
        watching.doneDir = parser.value(doneDir);
        watching.failedDir = parser.value(failedDir);
        if ((parser.isSet(doneDir) && watching.doneDir.isEmpty()) ||
            (parser.isSet(failedDir) && watching.failedDir.isEmpty())) {
            return UsageError(QStringLiteral("--done-dir and --failed-dir need a folder"));
        }
        if (parser.isSet(settle)) {
            bool ok = false;
            const double seconds = parser.value(settle).trimmed().toDouble(&ok);
            if (!ok || seconds < 0 || seconds > 3600) {
                return UsageError(QStringLiteral("--settle takes seconds from 0 to 3600"));
            }
            // Seconds may be fractional: 2.5 becomes 2500 ms, rounded.
            watching.settleMs = qRound(seconds * 1000);
        }
    } else if (parser.isSet(doneDir) || parser.isSet(failedDir) || parser.isSet(settle)) {
        return UsageError(QStringLiteral("--done-dir, --failed-dir and --settle go with --watch"));
    } else if (parser.isSet(serve)) {
        if (!options.inputs.isEmpty() || parser.isSet(fromList) || parser.isSet(output) ||
            parser.isSet(shard)) {
            return UsageError(
                QStringLiteral("--serve takes its documents from requests: no INPUT, "
                               "--from-list, -o or --shard with it"));
        }
        QString why;
        if (!ParseServeAddress(parser.value(serve), &options.serve.address, &options.serve.port,
                               &why)) {
            return UsageError(why);
        }
        options.serve.tokenFile = parser.value(tokenFile);
        if (parser.isSet(tokenFile) && options.serve.tokenFile.isEmpty()) {
            return UsageError(QStringLiteral("--token-file needs a file"));
        }
        if (parser.isSet(maxBytes)) {
            const std::optional<qint64> bytes = ParseMemorySize(parser.value(maxBytes).trimmed());
            if (!bytes || *bytes < 1) {
                return UsageError(QStringLiteral("--max-bytes takes a size, e.g. 20M"));
            }
            options.serve.maxBytes = *bytes;
        }
        if (parser.isSet(queue)) {
            const auto value = ParseInt(parser.value(queue));
            if (!value || *value < 0 || *value > 10000) {
                return UsageError(QStringLiteral("--queue takes a number from 0 to 10000"));
            }
            options.serve.queue = *value;
        }
    } else if (parser.isSet(tokenFile) || parser.isSet(maxBytes) || parser.isSet(queue)) {
        return UsageError(QStringLiteral("--token-file, --max-bytes and --queue go with --serve"));
    } else if (options.inputs.isEmpty() && !parser.isSet(fromList)) {
        // Only a plain batch must name documents on the command line.
        return UsageError(QStringLiteral("no input given"));
    }
    options.outputDir = parser.value(output);
    // When absent, -o leaves outputDir empty; given with an empty value, it is refused.
    if (parser.isSet(output) && options.outputDir.isEmpty()) {
        return UsageError(QStringLiteral("-o needs a folder"));
    }
    if (parser.isSet(name)) options.nameTemplate = parser.value(name);
    options.keepTree = parser.isSet(o.keepTree);
    if (options.keepTree && parser.isSet(watch)) {
        return UsageError(
            QStringLiteral("--keep-tree goes with a batch: a watched inbox has no "
                           "folders below it"));
    }
    if (options.keepTree && !parser.isSet(output)) {
        return UsageError(QStringLiteral(
            "--keep-tree needs -o: the folder the tree of outputs is written under"));
    }
    // One file a page: asked for, or the profile's, unless --no-split-pages says otherwise. A
    // service answers one TIFF a request, whatever the profile.
    if (parser.isSet(o.splitPages) && parser.isSet(o.noSplitPages)) {
        return UsageError(QStringLiteral("--split-pages and --no-split-pages exclude each other"));
    }
    if (parser.isSet(o.splitPages) && parser.isSet(serve)) {
        return UsageError(
            QStringLiteral("--split-pages does not go with --serve: a response holds one TIFF"));
    }
    // An unknown profile gives no split here and is refused with the profile's own message further
    // down.
    if (parser.isSet(o.splitPages)) {
        options.splitPages = true;
    } else if (parser.isSet(o.profile) && !parser.isSet(o.noSplitPages) && !parser.isSet(serve)) {
        const std::optional<Profile> profile = FindProfile(parser.value(o.profile));
        options.splitPages = profile && profile->split;
    }
    if (options.splitPages) {
        // A name without {page} gets it before its extension: the usual "letter-1.tiff".
        options.nameTemplate = SplitNameTemplate(options.nameTemplate);
    }
    // Checked after the split, so that a {page} added for splitting is judged with the rest of the
    // template.
    if (const QString why =
            CheckNameTemplate(options.nameTemplate, options.keepTree, options.splitPages);
        !why.isEmpty()) {
        return UsageError(why);
    }
    if (parser.isSet(watch) && options.nameTemplate.contains(QLatin1String("{n}"))) {
        // Positions count arrivals, which a restart counts afresh: names would not be stable.
        return UsageError(QStringLiteral("{n} in the name template does not go with --watch"));
    }
    if (parser.isSet(watch) && !options.nameTemplate.contains(QLatin1String("{name}"))) {
        // Every document of the inbox would be written to one output.
        return UsageError(
            QStringLiteral("--watch needs {name} in --name, so that each document "
                           "gets an output of its own"));
    }
    // The default extensions are replaced only when the option is given.
    if (parser.isSet(extensions)) {
        options.extensions.clear();
        // ".RTF, docx" gives "RTF" and "docx"; a piece that is only spaces, or only a dot, ends up
        // empty and is refused.
        for (QString ext : parser.value(extensions).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            ext = ext.trimmed();
            if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
            if (ext.isEmpty() || ext.contains(QLatin1Char('/')) || ext.contains(QLatin1Char('*')) ||
                ext.contains(QLatin1Char('?'))) {
                return UsageError(
                    QStringLiteral("--extensions: \"%1\" is not an extension").arg(ext));
            }
            options.extensions << ext;
        }
        if (options.extensions.isEmpty())
            return UsageError(QStringLiteral("--extensions is empty"));
    }
    // Counts the extensions in force, which are the defaults when --extensions is absent.
    if (parser.isSet(watch) && options.extensions.size() > 1 &&
        !options.nameTemplate.contains(QLatin1String("{ext}"))) {
        // A watch cannot see name clashes coming (letter.rtf now, letter.docx tomorrow): each
        // extension gets its own outputs.
        return UsageError(
            QStringLiteral("--watch with several extensions needs {ext} in --name (e.g. --name "
                           "'{name}.{ext}.tiff'), so that two documents never share one output"));
    }
    if (parser.isSet(overwrite) && parser.isSet(skipExisting)) {
        return UsageError(QStringLiteral("--overwrite and --skip-existing exclude each other"));
    }
    // With neither option given, the default ExistingOutput value stays.
    if (parser.isSet(overwrite)) options.existing = ExistingOutput::Overwrite;
    if (parser.isSet(skipExisting)) options.existing = ExistingOutput::Skip;

    ImageOptions& image = options.image;
    // A profile gives the starting values; the image options given override them.
    bool compressFromProfile = false;
    // Only mode, dpi, compression and fax come from the profile; its split was read above.
    if (parser.isSet(o.profile)) {
        const QString profileName = parser.value(o.profile);
        const std::optional<Profile> profile = FindProfile(profileName);
        if (!profile) {
            return UsageError(QStringLiteral("--profile takes %1, not \"%2\"")
                                  .arg(ProfileNames().join(QStringLiteral(", ")), profileName));
        }
        image.mode = QString::fromLatin1(profile->mode);
        image.dpi = profile->dpi;
        image.compress = QString::fromLatin1(profile->compress);
        image.fax = QString::fromLatin1(profile->fax);
        compressFromProfile = true;
    }
    // A fax profile's pages give way to an explicit resolution, a mode other than black and white
    // or a compression other than Group 3: the pages asked for instead are ordinary ones.
    if (!image.fax.isEmpty() &&
        (parser.isSet(dpi) || (parser.isSet(mode) && parser.value(mode) != QLatin1String("bw")) ||
         (parser.isSet(compress) && !IsGroup3(parser.value(compress))))) {
        // Example: a fax profile with --dpi 300 gives ordinary pages at 300 dpi; the profile's
        // other values stay as starting values.
        image.fax.clear();
    }
    // An explicit --fax comes after that drop, so it brings fax pages back, and then refuses
    // --dpi.
    if (parser.isSet(o.fax)) {
        image.fax = parser.value(o.fax);
        if (!kFaxResolutions.contains(image.fax)) {
            return UsageError(QStringLiteral("--fax takes normal or fine"));
        }
        if (parser.isSet(dpi)) {
            return UsageError(QStringLiteral(
                "--fax fixes the resolution (204 x 98 or 204 x 196 dpi): leave out --dpi"));
        }
        // Fax pages are black and white; a Group 3 compression from the profile is kept, anything
        // else is cleared, and a --compress read later must itself be Group 3.
        image.mode = QStringLiteral("bw");
        // The rasteriser's own Group 3 unless the profile or --compress says which.
        if (!IsGroup3(image.compress)) image.compress.clear();
    }
    if (parser.isSet(dpi)) {
        const auto value = ParseInt(parser.value(dpi));
        if (!value || *value < 50 || *value > 1200) {
            return UsageError(QStringLiteral("--dpi takes a number from 50 to 1200"));
        }
        image.dpi = *value;
    }
    if (parser.isSet(mode)) {
        image.mode = parser.value(mode);
        if (!kModes.contains(image.mode)) {
            return UsageError(QStringLiteral("--mode takes auto, color, gray or bw"));
        }
        if (!image.fax.isEmpty() && image.mode != QLatin1String("bw")) {
            return UsageError(
                QStringLiteral("--fax makes black-and-white pages: --mode bw or none"));
        }
    }
    // Runs after --mode is read: a profile giving g4 together with --mode gray ends with no
    // compression set, while an explicit --compress is checked on its own below.
    if (compressFromProfile && !parser.isSet(compress) && IsBilevelCompression(image.compress) &&
        image.mode != QLatin1String("bw")) {
        // The profile's Group 4 or 3 is for black and white: a --mode given instead keeps the
        // rasteriser's own compression.
        image.compress.clear();
    }
    if (parser.isSet(compress)) {
        image.compress = parser.value(compress);
        if (!kCompressions.contains(image.compress)) {
            return UsageError(
                QStringLiteral("--compress takes lzw, deflate, none, g4, g3 or g3-2d"));
        }
        // Compared with the mode already settled, whether it came from the profile or from --mode.
        if (IsBilevelCompression(image.compress) && image.mode != QLatin1String("bw")) {
            return UsageError(QStringLiteral("--compress %1 needs --mode bw").arg(image.compress));
        }
        if (!image.fax.isEmpty() && !IsGroup3(image.compress)) {
            return UsageError(QStringLiteral("fax pages are Group 3: --compress g3 or g3-2d"));
        }
    }
    if (parser.isSet(threshold)) {
        const auto value = ParseInt(parser.value(threshold));
        if (!value || *value < 1 || *value > 99) {
            return UsageError(QStringLiteral("--threshold takes a percentage from 1 to 99"));
        }
        image.threshold = value;
    }
    image.dither = parser.isSet(dither);
    // Counts the listed pages before the real parse: "1-3,7" counts 3 + 1 = 4. A part that is not
    // a number or not ascending counts nothing and is left for the parser to refuse.
    if (parser.isSet(o.pages)) {
        image.pages = parser.value(o.pages);
        // The list is written out page by page: repeated wide ranges (a request's query, say)
        // must not make it take gigabytes.
        qint64 listed = 0;
        for (const QString& part : image.pages.split(QLatin1Char(','))) {
            const qint64 first = part.section(QLatin1Char('-'), 0, 0).toLongLong();
            const qint64 last = part.contains(QLatin1Char('-'))
                                    ? part.section(QLatin1Char('-'), 1).toLongLong()
                                    : first;
            if (first > 0 && last >= first) listed += last - first + 1;
        }
        if (listed > kMostListedPages) {
            return UsageError(
                QStringLiteral("--pages lists more than %1 pages").arg(kMostListedPages));
        }
        int* selected = nullptr;
        int count = 0;
        const QByteArray text = image.pages.toUtf8();
        // The rasteriser's own parser decides what is valid; its selection is only a check here,
        // so the array is released and the text is kept.
        if (nc_parse_page_selection(text.constData(), &selected, &count) != 0) {
            return UsageError(
                QStringLiteral("--pages takes page numbers from 1 and ascending ranges, separated "
                               "by commas without spaces (e.g. 1-3,7), not \"%1\"")
                    .arg(image.pages));
        }
        free(selected);
    }
    // Checked only after every source of the mode, so a profile's bw counts as well as --mode bw.
    if ((image.threshold || image.dither) && image.mode != QLatin1String("bw")) {
        return UsageError(QStringLiteral("--threshold and --dither need --mode bw"));
    }

    // Defaults to the thread count Qt reports, at least 1.
    options.jobs = qMax(1, QThread::idealThreadCount());
    if (parser.isSet(jobs)) {
        const auto value = ParseInt(parser.value(jobs));
        if (!value || *value < 1 || *value > 256) {
            return UsageError(QStringLiteral("-j takes a number from 1 to 256"));
        }
        options.jobs = *value;
    }
    if (parser.isSet(timeout)) {
        const auto value = ParseInt(parser.value(timeout));
        if (!value || *value < 1 || *value > kMaxTimeoutSeconds) {
            return UsageError(QStringLiteral("--timeout takes seconds from 1 to %1 (a day)")
                                  .arg(kMaxTimeoutSeconds));
        }
        options.timeoutSeconds = *value;
    }
    if (parser.isSet(recycle)) {
        const auto value = ParseInt(parser.value(recycle));
        // --recycle has no upper limit, only a lower one of 1.
        if (!value || *value < 1)
            return UsageError(QStringLiteral("--recycle takes a number, at least 1"));
        options.recycleAfter = *value;
    }
    if (parser.isSet(shard)) {
        QString why;
        // Reads the environment passed in, so "auto" can be checked against any set of job-array
        // variables.
        options.shard = ParseShard(parser.value(shard), environment, &why);
        if (!options.shard) return UsageError(why);
    }
    options.quiet = parser.isSet(quiet);
    options.strict = parser.isSet(strict);
    options.reportFile = parser.value(report);
    if (parser.isSet(report) && options.reportFile.isEmpty()) {
        return UsageError(QStringLiteral("--report needs a file"));
    }
    options.verbose = parser.isSet(o.verbose);
    options.logFile = parser.value(o.log);
    if (parser.isSet(o.log) && options.logFile.isEmpty()) {
        return UsageError(QStringLiteral("--log needs a file"));
    }
    options.officeProgram = parser.value(office);
    // --check-options and --dry-run are flags of the result, not of the options.
    result.checkOnly = parser.isSet(o.checkOptions);
    result.dryRun = parser.isSet(o.dryRun);
    if (result.dryRun && parser.isSet(watch)) {
        return UsageError(QStringLiteral(
            "--dry-run lists a batch; with --watch use --check-options to check the options"));
    }
    if (parser.isSet(allowLinks)) {
        if (parser.value(allowLinks) != QLatin1String("local")) {
            return UsageError(
                QStringLiteral("--allow-links takes \"local\" (web addresses are never fetched)"));
        }
        options.allowLocalLinks = true;
    }
    // Uses the final job count, so -j 7 on 16 GiB gives 2 GiB a job unless --office-memory says
    // otherwise.
    options.officeMemoryBytes = DefaultOfficeMemory(options.jobs, platform::PhysicalMemoryBytes());
    if (parser.isSet(officeMemory)) {
        const QString text = parser.value(officeMemory).trimmed();
        // "none" is stored as 0, which passes the check below; any other size under 256 MiB, such
        // as 100M, is refused.
        const std::optional<qint64> bytes =
            text == QLatin1String("none") ? std::optional<qint64>(0) : ParseMemorySize(text);
        if (!bytes || (*bytes != 0 && *bytes < kLeastOfficeMemory)) {
            return UsageError(
                QStringLiteral("--office-memory takes a size of at least 256M (e.g. 2G), or none"));
        }
        options.officeMemoryBytes = *bytes;
    }
    // The remaining production options are read last and return a message, which is empty when no
    // rule is broken.
    if (const QString why = ParseProductionOptions(parser, o, options); !why.isEmpty()) {
        return UsageError(why);
    }
    // Every early return above leaves the result without options.
    result.options = options;
    return result;
}

}  // namespace vellumate::batch
