// vellumate-merge-reports: one summary of the JSON reports that the tasks of a cluster batch wrote.
#include <sys/stat.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <cstdio>
#include <optional>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"
#include "batch/PrintedNames.h"
#include "batch/cluster/ReportFiles.h"
#include "batch/cluster/ReportMerge.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"

using namespace vellumate::cluster;

namespace {

constexpr int kComplete = 0;
constexpr int kIncomplete = 1;
constexpr int kUsage = 2;

int Usage(const QString& message) {
    fprintf(
        stderr,
        "vellumate-merge-reports: %s\nTry 'vellumate-merge-reports --help' for more information.\n",
        qPrintable(message));
    return kUsage;
}

// The longest report line read: far above any real one (a path and a reason), low enough that a
// planted file of one endless line cannot eat the memory.
constexpr qsizetype kMaxLine = 1 << 20;

// The output folder the reports speak of when none is given: the job script keeps the reports in
// OUTPUT_DIR/.reports, so reports named there (the folder or files in it) belong to OUTPUT_DIR.
// Empty when they are elsewhere: outputs are then expected beside their inputs, as the converter
// writes them without -o.
QString OutputFolderOfReports(const QStringList& reports) {
    QString folder;
    for (const QString& report : reports) {
        const QFileInfo info(report);
        QString reportsFolder = QDir::cleanPath(info.absoluteFilePath());
        if (!info.isDir()) reportsFolder = QDir::cleanPath(info.absolutePath());
        if (QFileInfo(reportsFolder).fileName() != QLatin1String(".reports")) return {};
        const QString parent = QFileInfo(reportsFolder).absolutePath();
        if (!folder.isEmpty() && folder != parent) return {};
        folder = parent;
    }
    return folder;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vellumate-merge-reports"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELLUMATE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Merges the JSON reports of the tasks of one batch (vellumate-convert --report) into one "
        "summary: converted, skipped, failed with reasons, and missing (listed documents no task "
        "reported done). A document counts as done only when its TIFF is a regular file where the "
        "batch puts it (-o, --name). The converter's own options may follow \"--\", as given to "
        "the job script. Report folders are read for their regular *.jsonl files only; anything "
        "else there is skipped and named. Exit status: 0 every document done, 1 some failed or "
        "missing, 2 usage error or unreadable list or report."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help."));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("Shows the version."));
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("Also write the merged result as JSON Lines to <file>."),
        QStringLiteral("file"));
    parser.addOption(jsonOption);
    const QCommandLineOption extensionsOption(
        QStringLiteral("extensions"),
        QStringLiteral(
            "Extensions taken from folders named in the list, comma-separated, as given to "
            "the converter (default: rtf)."),
        QStringLiteral("list"));
    parser.addOption(extensionsOption);
    const QCommandLineOption outputOption(
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("The folder the batch wrote its TIFFs into, as given to the converter with "
                       "-o (default: the folder holding .reports when the reports are there, else "
                       "beside each input)."),
        QStringLiteral("DIR"));
    parser.addOption(outputOption);
    const QCommandLineOption nameOption(
        QStringLiteral("name"),
        QStringLiteral("The output name template given to the converter (default: {name}.tiff)."),
        QStringLiteral("TEMPLATE"));
    parser.addOption(nameOption);
    parser.addPositionalArgument(
        QStringLiteral("list"),
        QStringLiteral("The input list the batch was given (one path a line)."));
    parser.addPositionalArgument(QStringLiteral("reports"),
                                 QStringLiteral("Report files, or folders of *.jsonl reports."),
                                 QStringLiteral("report..."));
    // The converter's own options after "--" (as the job script gives them): read by the
    // converter's parser, so that outputs are named exactly as the tasks named them.
    QStringList ownArguments = QCoreApplication::arguments();
    const qsizetype separator = ownArguments.indexOf(QStringLiteral("--"));
    std::optional<QStringList> converterOptions;
    if (separator > 0) {
        converterOptions = ownArguments.mid(separator + 1);
        ownArguments = ownArguments.first(separator);
    }
    if (!parser.parse(ownArguments)) return Usage(parser.errorText());
    if (parser.isSet(helpOption)) {
        fputs(qPrintable(parser.helpText()), stdout);
        return kComplete;
    }
    if (parser.isSet(versionOption)) {
        printf("vellumate-merge-reports %s\n", VELLUMATE_VERSION);
        return kComplete;
    }
    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() < 2)
        return Usage(QStringLiteral("needs the input list and at least one report"));

    QString outputDir = parser.value(outputOption);
    QString nameTemplate = QStringLiteral("{name}.tiff");
    if (parser.isSet(outputOption) && outputDir.isEmpty())
        return Usage(QStringLiteral("-o needs a folder"));
    if (parser.isSet(nameOption)) nameTemplate = parser.value(nameOption);
    if (const QString why = vellumate::batch::CheckNameTemplate(nameTemplate); !why.isEmpty())
        return Usage(why);
    QStringList extensions{QStringLiteral("rtf")};
    QStringList converterInputs;  // documents the tasks were given beside the list
    bool keepTree = false;
    if (converterOptions) {
        if (parser.isSet(outputOption) || parser.isSet(nameOption) ||
            parser.isSet(extensionsOption)) {
            return Usage(QStringLiteral(
                "-o, --name and --extensions are taken from the converter's options after "
                "\"--\": give them there only"));
        }
        QStringList converterLine{QStringLiteral("vellumate-convert"),
                                  QStringLiteral("--from-list"), arguments[0]};
        converterLine += *converterOptions;
        const vellumate::batch::ParsedCommandLine converter = vellumate::batch::ParseCommandLine(
            converterLine, QProcessEnvironment::systemEnvironment());
        if (!converter.options) {
            return Usage(QStringLiteral("the converter's options: ") +
                         converter.text.section(QLatin1Char('\n'), 0, 0));
        }
        outputDir = converter.options->outputDir;
        nameTemplate = converter.options->nameTemplate;
        extensions = converter.options->extensions;
        keepTree = converter.options->keepTree;
        converterInputs = converter.options->inputs;
    }
    if (outputDir.isEmpty() && !parser.isSet(outputOption) && !converterOptions)
        outputDir = OutputFolderOfReports(arguments.mid(1));

    // The documents exactly as the tasks took them from the list: folders walked, each path once.
    vellumate::batch::InputSources sources;
    sources.paths = converterInputs;
    sources.listFile = arguments[0];
    sources.extensions = extensions;
    if (parser.isSet(extensionsOption)) {
        sources.extensions.clear();
        for (QString ext :
             parser.value(extensionsOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            ext = ext.trimmed();
            if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
            if (!ext.isEmpty()) sources.extensions << ext;
        }
        if (sources.extensions.isEmpty()) return Usage(QStringLiteral("--extensions is empty"));
    }
    std::vector<vellumate::batch::BatchInput> inputs;
    try {
        inputs = vellumate::batch::CollectBatchInputs(sources, [](const QString& warning) {
            fprintf(stderr, "vellumate-merge-reports: %s\n", qPrintable(warning));
        });
    } catch (const vellumate::Failure& failure) {
        return Usage(failure.description());
    }
    // Documents go by the names the converter's reports give them: bytes that are not UTF-8 are
    // written there as \xHH. An output is looked for under its own bytes.
    QList<ListedDocument> documents;
    QHash<QString, QString> outputPaths;  // as reported -> the file itself
    vellumate::batch::BatchOptions naming;
    naming.outputDir = outputDir;
    naming.nameTemplate = nameTemplate;
    naming.keepTree = keepTree;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const QString output =
            vellumate::batch::PlannedOutputPath(inputs[i], static_cast<int>(i) + 1, naming);
        const QString reported = vellumate::batch::ReportedName(output);
        outputPaths.insert(reported, output);
        documents << ListedDocument{vellumate::batch::ReportedName(inputs[i].path), reported};
    }
    QString error;
    const ReportSet reports = OpenReports(arguments.mid(1), &error);
    if (!error.isEmpty()) return Usage(error);

    ReportMerger merger(documents);
    for (const SkippedReport& skipped : reports.skipped) {
        merger.AddProblem(QStringLiteral("skipped %1: %2").arg(skipped.path, skipped.why));
    }
    for (const OpenReport& report : reports.reports) {
        const bool read = ReadReportLines(
            report, kMaxLine,
            [&](qsizetype number, const QByteArray& line) {
                merger.AddLine(report.path(), number, line);
            },
            [&](qsizetype number) {
                merger.AddProblem(QStringLiteral("%1:%2: line longer than %3 bytes: not read")
                                      .arg(report.path())
                                      .arg(number)
                                      .arg(kMaxLine));
            },
            &error);
        if (!read) return Usage(error);
    }
    // Only the regular file the converter published counts: not a link, not a folder.
    const MergeSummary summary = merger.Finish([&outputPaths](const QString& output) {
        struct stat info;
        return ::lstat(vellumate::NativePath(outputPaths.value(output, output)).constData(),
                       &info) == 0 &&
               S_ISREG(info.st_mode);
    });

    if (parser.isSet(jsonOption)) {
        QSaveFile json(parser.value(jsonOption));
        if (!json.open(QIODevice::WriteOnly) || json.write(SummaryJsonLines(summary)) < 0 ||
            !json.commit()) {
            return Usage(
                QStringLiteral("cannot write %1: %2").arg(json.fileName(), json.errorString()));
        }
    }
    fputs(SummaryText(summary).toLocal8Bit().constData(), stdout);
    return summary.Complete() ? kComplete : kIncomplete;
}
