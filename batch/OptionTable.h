#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace vellumate::batch {

// Every option of vellumate-convert with its help text, in the order --help lists them. The
// parsing and the checks of their values are in BatchOptions.cpp.
struct OptionTable {
    OptionTable();
    // Adds every option and the INPUT argument to the parser.
    void AddTo(QCommandLineParser& parser) const;
    QList<QCommandLineOption> All() const;

    QCommandLineOption help, version, output, name, keepTree, fromList, extensions, overwrite,
        skipExisting, profile, mode, dpi, compress, threshold, dither, fax, jobs, timeout, recycle,
        shard, quiet, report, office, watch, doneDir, failedDir, settle, checkOptions, dryRun,
        allowLinks, strict, officeMemory, serve, tokenFile, maxBytes, queue, splitPages,
        noSplitPages, pages;
    QCommandLineOption verbose, log;
    // Productions.
    QCommandLineOption production, start, digits, volume, perFolder, colourPages, stampPosition,
        stampSize, stampFont;
};

// The text --help prints: usage, description, options, profiles and exit status, every line
// within 80 columns.
QString HelpText(const QCommandLineParser& parser);

// The option nearest to what was given (a known option's name without dashes), or empty when none
// is near enough to be what was meant: a typo of one or two letters, or the start of one name.
QString NearestOption(const QString& given, const QStringList& known);

// Why the parser refused the command line, said with the option as given (its dashes kept) and,
// for an unknown option, the nearest known one.
QString ParseErrorText(const QCommandLineParser& parser, const QStringList& arguments,
                       const OptionTable& table);

}  // namespace vellumate::batch
