// vellumate-convert: converts whole folders and lists of documents into TIFFs without a window,
// a printer or a pause, for scripts, servers and cluster jobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"
#include "batch/BatchRun.h"
#include "batch/DryRun.h"
#include "batch/ErrorCodes.h"
#include "batch/PrintedNames.h"
#include "batch/Rasteriser.h"
#include "batch/RunLog.h"
#include "batch/Watch.h"
#include "batch/serve/HttpService.h"
#include "diag/Failure.h"
#include "platform/FileUtil.h"
#include "platform/OfficePlugin.h"
#include "platform/Process.h"
#include "printing/WordProcessor.h"

using namespace vellumate;
using namespace vellumate::batch;

namespace {

int UsageFailure(const QString& message) {
    fprintf(stderr, "vellumate-convert: %s\n", qPrintable(TerminalText(message)));
    return ExitCode::kUsage;
}

// Makes the output folder when it is missing and finds out whether this process may write into it,
// so that a wrong -o ends the run before any office starts. Empty when fine, else why not.
// `make` false only checks: a missing folder is then fine when it could be made.
QString PrepareOutputFolder(const QString& folder, bool make) {
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        const QByteArray native = NativePath(path);
        struct stat info;
        if (::stat(native.constData(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return QStringLiteral("cannot write to %1: %2").arg(folder, ErrnoText(ENOTDIR));
            }
            continue;
        }
        if (errno != ENOENT) {
            return QStringLiteral("cannot write to %1: %2").arg(folder, ErrnoText(errno));
        }
        // The nearest folder that exists must let us make the rest.
        const QByteArray parent = NativePath(path.left(path.lastIndexOf(QLatin1Char('/'))));
        if (!make) {
            if (::faccessat(AT_FDCWD, parent.isEmpty() ? "/" : parent.constData(), W_OK | X_OK,
                            AT_EACCESS) != 0) {
                return QStringLiteral("cannot make the output folder %1: %2")
                    .arg(folder, ErrnoText(errno));
            }
            return {};
        }
        if (::mkdir(native.constData(), 0777) != 0 && errno != EEXIST) {
            return QStringLiteral("cannot make the output folder %1: %2")
                .arg(folder, ErrnoText(errno));
        }
    }
    if (::faccessat(AT_FDCWD, NativePath(absolute).constData(), W_OK | X_OK, AT_EACCESS) != 0) {
        return QStringLiteral("cannot write to %1: %2").arg(folder, ErrnoText(errno));
    }
    return {};
}

// Whether naming the inputs this way gives every one its own output (compared without case, so
// that the advice also holds on file systems that fold case).
bool NamesAreDistinct(const std::vector<BatchInput>& inputs, const BatchOptions& given) {
    BatchOptions options = given;
    if (options.splitPages) options.nameTemplate = SplitNameTemplate(options.nameTemplate);
    QSet<QString> seen;
    std::vector<std::pair<QString, QString>> patterns;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const QString output =
            PlannedOutputPath(inputs[i], static_cast<int>(i) + 1, options).toCaseFolded();
        if (seen.contains(output)) return false;
        seen.insert(output);
        patterns.push_back({output, inputs[i].path});
    }
    // Page files of split documents must not share names either.
    return !options.splitPages || PageNameCollisions(patterns).empty();
}

// What would give each of these documents its own output, tried on the whole batch.
QStringList CollisionAdvice(const std::vector<BatchInput>& inputs, const BatchOptions& options) {
    QStringList advice;
    BatchOptions tried = options;
    tried.outputDir.clear();
    tried.keepTree = false;
    // A template that is a path below -o (--keep-tree) has no meaning beside the documents.
    if (!options.outputDir.isEmpty() && !options.nameTemplate.contains(QLatin1Char('/')) &&
        !options.nameTemplate.contains(QLatin1String("{dir}")) && NamesAreDistinct(inputs, tried)) {
        advice << QStringLiteral("leave out -o (each TIFF is then written beside its document)");
    }
    tried = options;
    tried.keepTree = true;
    if (!options.outputDir.isEmpty() && !options.keepTree && NamesAreDistinct(inputs, tried)) {
        advice << QStringLiteral("use --keep-tree (each TIFF at its document's place below -o)");
    }
    const QString withExtension = QStringLiteral("{name}.{ext}.tiff");
    tried = options;
    tried.nameTemplate = withExtension;
    if (options.nameTemplate != withExtension && NamesAreDistinct(inputs, tried)) {
        advice << QStringLiteral("use --name '%1' (the extension tells them apart)")
                      .arg(withExtension);
    }
    const QString withSeparator = QStringLiteral("{name}-{page}.tiff");
    tried = options;
    tried.nameTemplate = withSeparator;
    if (options.splitPages && options.nameTemplate != withSeparator &&
        NamesAreDistinct(inputs, tried)) {
        advice << QStringLiteral("use --name '%1' (the dash keeps names and page numbers apart)")
                      .arg(withSeparator);
    }
    if (advice.isEmpty()) {
        advice << QStringLiteral(
            "use --name '{n}-{name}.tiff' (numbers them by their place in the sorted batch)");
    }
    return advice;
}

// Whether the report or the log (`what`) could be written, without making it. Empty when it
// could, else why not.
QString CheckWritableFile(const QString& path, const QString& what) {
    const QByteArray native = NativePath(path);
    if (::access(native.constData(), F_OK) == 0) {
        if (::access(native.constData(), W_OK) != 0) {
            return QStringLiteral("cannot write the %1 %2: %3").arg(what, path, ErrnoText(errno));
        }
        return {};
    }
    const QString folder = FolderOf(QFileInfo(path).absoluteFilePath());
    if (::access(NativePath(folder).constData(), W_OK | X_OK) != 0) {
        return QStringLiteral("cannot write the %1 %2: %3").arg(what, path, ErrnoText(errno));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything starts a thread: every thread inherits the stop signals' block.
    InstallStopSignals();
    QCoreApplication application(argc, argv);
    // Problems with a TIFF are reported per document; libtiff's own messages would only repeat
    // them.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);

    // Paths are taken byte for byte: a name that is not valid UTF-8 still names its file.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << PathFromNative(argv[i]);
    const ParsedCommandLine parsed =
        ParseCommandLine(arguments, QProcessEnvironment::systemEnvironment());
    if (!parsed.options) {
        fputs(qPrintable(parsed.text), parsed.textIsError ? stderr : stdout);
        return parsed.exitCode;
    }
    const BatchOptions& options = *parsed.options;
    const bool watching = !options.watch.inbox.isEmpty();
    const bool serving = !options.serve.address.isEmpty();

    std::vector<BatchInput> inputs;
    BatchPlan plan;
    if (!watching && !serving) {
        try {
            inputs = CollectBatchInputs(
                {options.inputs, options.fromList, options.extensions}, [](const QString& warning) {
                    fprintf(stderr, "vellumate-convert: %s\n", qPrintable(TerminalText(warning)));
                });
        } catch (const Failure& failure) {
            return UsageFailure(failure.description());
        }
    }

    if (!watching && !serving) plan = MakePlan(inputs, options);
    if (!plan.collisions.empty()) {
        fprintf(stderr,
                "vellumate-convert: these documents would be written to the same output; nothing "
                "was converted:\n");
        for (const Collision& collision : plan.collisions) {
            fprintf(stderr, "  %s\n", qPrintable(TerminalText(collision.output)));
            for (const QString& input : collision.inputs)
                fprintf(stderr, "    from %s\n", qPrintable(TerminalText(input)));
        }
        const QStringList advice = CollisionAdvice(inputs, options);
        fprintf(stderr, "To give each its own output, %s%s.\n", advice.size() > 1 ? "either " : "",
                qPrintable(advice.join(QStringLiteral(", or "))));
        return ExitCode::kUsage;
    }
    if (plan.total == 0 && !watching && !serving && !parsed.checkOnly && !parsed.dryRun) {
        if (!options.quiet) fprintf(stderr, "vellumate-convert: no documents to convert\n");
        return ExitCode::kAllConverted;
    }
    if (watching) {
        // Nothing (no outbox, no report) is made for an inbox that is not there.
        if (const QString why = CheckInbox(options.watch.inbox); !why.isEmpty()) {
            return UsageFailure(why);
        }
    }
    const bool runs = !parsed.checkOnly && !parsed.dryRun;
    if (!options.outputDir.isEmpty()) {
        if (const QString why = PrepareOutputFolder(options.outputDir, runs); !why.isEmpty()) {
            return UsageFailure(why);
        }
    }
    if (parsed.dryRun) {
        if (!options.reportFile.isEmpty()) {
            if (const QString why = CheckWritableFile(options.reportFile, QStringLiteral("report"));
                !why.isEmpty()) {
                return UsageFailure(why);
            }
        }
        if (!options.logFile.isEmpty()) {
            if (const QString why = CheckWritableFile(options.logFile, QStringLiteral("log"));
                !why.isEmpty()) {
                return UsageFailure(why);
            }
        }
        fputs(qPrintable(DryRunListing(plan, options)), stdout);
        return DryRunExitCode(plan);
    }
    if (parsed.checkOnly) return ExitCode::kAllConverted;
    if (options.keepTree) {
        // The tree's folders, made now that the run goes ahead; never through a link.
        for (Document& document : plan.documents) {
            if (document.status != Status::Pending) continue;
            if (const QString why = PrepareFoldersBelow(options.outputDir, document.output, true);
                !why.isEmpty()) {
                document.status = Status::Failed;
                document.code = errors::kOutputFolder;
                document.reason = why;
            }
        }
    }

    RunLog log;
    log.SetVerbose(options.verbose);
    if (!options.logFile.isEmpty()) {
        if (const QString why = log.Open(options.logFile); !why.isEmpty()) {
            return UsageFailure(why);
        }
    }
    log.RunStarted(arguments.mid(1));

    FILE* report = nullptr;
    if (!options.reportFile.isEmpty()) {
        // A watch or a service adds to the report of its earlier runs.
        report =
            fopen(NativePath(options.reportFile).constData(), watching || serving ? "ae" : "we");
        if (!report) {
            return UsageFailure(QStringLiteral("cannot write the report %1: %2")
                                    .arg(options.reportFile, ErrnoText(errno)));
        }
    }
    if (StopSignal()) {
        if (report) fclose(report);
        return 128 + StopSignal();
    }

    RunTools tools;
    tools.officeProgram = options.officeProgram.isEmpty()
                              ? GetWordpadPath()
                              : platform::FindProgram(options.officeProgram);
    tools.pluginFiles = OfficePluginFiles();
    if (log.Active()) tools.log = &log;
    const int code = serving    ? RunServe(options, tools, report)
                     : watching ? RunWatch(options, tools, report)
                                : RunBatch(options, plan, tools, report);
    if (report && fclose(report) != 0) {
        fprintf(stderr, "vellumate-convert: cannot finish the report %s\n",
                qPrintable(TerminalText(options.reportFile)));
        return code == ExitCode::kAllConverted ? ExitCode::kSomeFailed : code;
    }
    return code;
}
