#include "convert/RasteriserStage.h"

#include <QFile>

#include "convert/ConversionRun.h"
#include "convert/RasteriserCommand.h"
#include "convert/RunView.h"
#include "diag/Guard.h"
#include "platform/FileUtil.h"
#include "platform/Process.h"
#include "platform/Program.h"
#include "printing/RunAndWait.h"

namespace vellumate {

RasteriserStage::RasteriserStage(QString temporaryFolder, std::function<QByteArray()> loadProgram,
                                 ProcessWaiter& waiter, std::chrono::milliseconds resultWait)
    : temporaryFolder_(std::move(temporaryFolder)),
      loadProgram_(std::move(loadProgram)),
      waiter_(waiter),
      resultWait_(resultWait) {}

QString RasteriserStage::InstalledPath() const {
    return JoinPath(temporaryFolder_, QStringLiteral("nconvert.exe"));
}

namespace {
QString Quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }
QString CommandLineFrom(const QString& quotedProgram, const QString& pdfPath,
                        const QString& resultPath) {
    // Each path in double quotes; a quote inside a name is escaped so that it cannot split the
    // line into other arguments. The window's image is the rasteriser's default at 300 dpi.
    const QStringList arguments = NconvertArguments(RasteriserImage{}, resultPath, pdfPath);
    QString line = quotedProgram;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const bool path = i >= arguments.size() - 2;
        line += QLatin1Char(' ') + (path ? platform::QuoteArgument(arguments[i]) : arguments[i]);
    }
    return line;
}
}  // namespace

QString RasteriserStage::CommandLine(const QString& pdfPath, const QString& resultPath) const {
    return CommandLineFrom(Quoted(InstalledPath()), pdfPath, resultPath);
}

void RasteriserStage::InstallRasteriser() {
    const QString path = InstalledPath();
    WriteFileIfMissing(loadProgram_(), path);
    // The program must be runnable; an existing file is used as it is otherwise.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ReadOwner);
}

void RasteriserStage::RasterisePdf(const QString& pdfPath, const QString& resultPath,
                                   RunView& window, Guard& guard) {
    guard.Step(214, [&] { DeleteFileQuiet(resultPath); });
    QString quotedProgram;
    QString commandLine;
    guard.Step(216, [&] { quotedProgram = Quoted(InstalledPath()); });
    guard.Step(218, [&] { commandLine = CommandLineFrom(quotedProgram, pdfPath, resultPath); });
    RunOutcome outcome;
    guard.Step(220, [&] {
        ProgressIndicator& bar = window.Progress();
        outcome = waiter_.RunAndWait(commandLine, 0, &bar, bar.Text(), RoundHalfEven(bar.Value()),
                                     window.Files().Count());
    });

    bool written;
    if (outcome.exitCode != 0) {
        // It ended with a failure: no TIFF is coming, so say why at once rather than wait.
        written = guard.Test(222, [&] { return IsExistingFile(resultPath); });
    } else {
        // The converter renames its result into place before it ends, so once it has ended the
        // result either exists or never will: wait a short, bounded time.
        written = WaitForFile(resultPath, resultWait_, guard, 222, 224);
    }
    if (!written) {
        QString reason = outcome.errorLine;
        if (reason.isEmpty()) {
            reason = outcome.exitCode != 0
                         ? QStringLiteral("it ended with code %1").arg(outcome.exitCode)
                         : QStringLiteral("it ended without writing it");
        }
        guard.Report(Failure(outcome.exitCode != 0 ? FailureCode::kGeneric : FailureCode::kTimedOut,
                             QStringLiteral("The rasteriser made no TIFF from \"%1\"; \"%2\" was "
                                            "not written: %3")
                                 .arg(pdfPath, resultPath, reason)));
    }
    guard.Step(226, [&] { ProcessPendingEvents(); });
    guard.Step(228, [&] { DeleteFileQuiet(pdfPath); });
}

void RasteriserStage::RemoveRasteriser() { DeleteFileQuiet(InstalledPath()); }

}  // namespace vellumate
