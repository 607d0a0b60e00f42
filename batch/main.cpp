// vellumate-convert: converts whole folders and lists of documents into TIFFs without a window,
// a printer or a pause, for scripts, servers and cluster jobs.
#include <tiffio.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "batch/BatchOptions.h"
#include "batch/BatchPlan.h"
#include "batch/BatchRun.h"
#include "batch/Rasteriser.h"
#include "batch/Watch.h"
#include "diag/Failure.h"
#include "platform/Office.h"
#include "platform/Process.h"
#include "printing/WordProcessor.h"

using namespace vellumate;
using namespace vellumate::batch;

namespace {

int UsageFailure(const QString& message) {
    fprintf(stderr, "vellumate-convert: %s\n", qPrintable(message));
    return ExitCode::kUsage;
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

    const ParsedCommandLine parsed =
        ParseCommandLine(application.arguments(), QProcessEnvironment::systemEnvironment());
    if (!parsed.options) {
        fputs(qPrintable(parsed.text), parsed.textIsError ? stderr : stdout);
        return parsed.exitCode;
    }
    const BatchOptions& options = *parsed.options;
    const bool watching = !options.watch.inbox.isEmpty();

    QStringList inputs;
    BatchPlan plan;
    if (!watching) {
        try {
            inputs = CollectInputs(
                {options.inputs, options.fromList, options.extensions}, [](const QString& warning) {
                    fprintf(stderr, "vellumate-convert: %s\n", qPrintable(warning));
                });
        } catch (const Failure& failure) {
            return UsageFailure(failure.description());
        }
    }

    if (!watching) plan = MakePlan(inputs, options);
    if (!plan.collisions.empty()) {
        fprintf(stderr,
                "vellumate-convert: these documents would be written to the same output; nothing "
                "was converted (give each its own name, e.g. --name '{name}.{ext}.tiff'):\n");
        for (const Collision& collision : plan.collisions) {
            fprintf(stderr, "  %s\n", qPrintable(collision.output));
            for (const QString& input : collision.inputs)
                fprintf(stderr, "    from %s\n", qPrintable(input));
        }
        return ExitCode::kUsage;
    }
    if (plan.total == 0 && !watching) {
        if (!options.quiet) fprintf(stderr, "vellumate-convert: no documents to convert\n");
        return ExitCode::kAllConverted;
    }
    if (!options.outputDir.isEmpty() && !QDir().mkpath(options.outputDir)) {
        return UsageFailure(QStringLiteral("cannot make the output folder ") + options.outputDir);
    }

    FILE* report = nullptr;
    if (!options.reportFile.isEmpty()) {
        // A watch adds to the report of its earlier runs.
        report = fopen(QFile::encodeName(options.reportFile).constData(), watching ? "ae" : "we");
        if (!report) {
            return UsageFailure(
                QStringLiteral("cannot write the report %1: %2")
                    .arg(options.reportFile, QString::fromLocal8Bit(strerror(errno))));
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
    tools.rasteriser = RasteriserProgram();
    const int code =
        watching ? RunWatch(options, tools, report) : RunBatch(options, plan, tools, report);
    if (report && fclose(report) != 0) {
        fprintf(stderr, "vellumate-convert: cannot finish the report %s\n",
                qPrintable(options.reportFile));
        return code == ExitCode::kAllConverted ? ExitCode::kSomeFailed : code;
    }
    return code;
}
