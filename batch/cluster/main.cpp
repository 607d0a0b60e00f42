// vellumate-merge-reports: one summary of the JSON reports that the tasks of a cluster batch wrote.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cstdio>

#include "batch/BatchPlan.h"
#include "batch/cluster/ReportMerge.h"
#include "diag/Failure.h"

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

// The report files named: files as they are, folders by their *.jsonl files, oldest first so that
// a later run's word on a document counts over an earlier one's.
QStringList ReportFiles(const QStringList& paths, QString* error) {
    QStringList files;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            QFileInfoList found =
                QDir(path).entryInfoList({QStringLiteral("*.jsonl")}, QDir::Files);
            std::stable_sort(found.begin(), found.end(),
                             [](const QFileInfo& a, const QFileInfo& b) {
                                 if (a.lastModified() != b.lastModified())
                                     return a.lastModified() < b.lastModified();
                                 return a.fileName() < b.fileName();
                             });
            for (const QFileInfo& file : found) files << file.filePath();
        } else if (info.exists()) {
            files << path;
        } else {
            *error = QStringLiteral("no report or report folder %1").arg(path);
            return {};
        }
    }
    return files;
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
        "reported done). Exit status: 0 every document done, 1 some failed or missing, 2 usage "
        "error or unreadable list or report."));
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
    parser.addPositionalArgument(
        QStringLiteral("list"),
        QStringLiteral("The input list the batch was given (one path a line)."));
    parser.addPositionalArgument(QStringLiteral("reports"),
                                 QStringLiteral("Report files, or folders of *.jsonl reports."),
                                 QStringLiteral("report..."));
    if (!parser.parse(QCoreApplication::arguments())) return Usage(parser.errorText());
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

    // The documents exactly as the tasks took them from the list: folders walked, each path once.
    vellumate::batch::InputSources sources;
    sources.listFile = arguments[0];
    sources.extensions = QStringList{QStringLiteral("rtf")};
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
    QStringList inputs;
    try {
        inputs = vellumate::batch::CollectInputs(sources, [](const QString& warning) {
            fprintf(stderr, "vellumate-merge-reports: %s\n", qPrintable(warning));
        });
    } catch (const vellumate::Failure& failure) {
        return Usage(failure.description());
    }
    QString error;
    const QStringList files = ReportFiles(arguments.mid(1), &error);
    if (!error.isEmpty()) return Usage(error);

    ReportMerger merger(inputs);
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return Usage(
                QStringLiteral("cannot read the report %1: %2").arg(path, file.errorString()));
        }
        merger.AddReport(path, file.readAll());
    }
    const MergeSummary summary =
        merger.Finish([](const QString& output) { return QFileInfo(output).isFile(); });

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
