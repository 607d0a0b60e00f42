/*
 * Renders a plan as the text a dry run prints and picks the exit status that run would give,
 * converting nothing. The listing walks the plan's documents once and counts each into convert,
 * skip or refused by its status. It ends with one totals line, which names the shard when the
 * options give one.
 */
#include "batch/DryRun.h"

#include "batch/PrintedNames.h"

namespace vellumate::batch {

QString DryRunListing(const BatchPlan& plan, const BatchOptions& options) {
    QString text;
    int convert = 0, skip = 0, refused = 0;
    for (const Document& document : plan.documents) {
        // A production's pages are numbered as the run goes: the listing names its folder.
        const QString output = options.production
                                   ? QStringLiteral("%1 (production, volume %2)")
                                         .arg(options.outputDir, options.production->Volume())
                                   : document.output;
        QString line;
        switch (document.status) {
            case Status::Skipped:
                ++skip;
                line = QStringLiteral("skip     %1 -> %2 (%3)")
                           .arg(document.input, output, document.reason);
                break;
            case Status::Failed:
                ++refused;
                line = QStringLiteral("refuse   %1: %2").arg(document.input, document.reason);
                // In a production a refused document still takes a page, so its line says so.
                if (options.production) line += QStringLiteral(" (a placeholder page)");
                break;
            // Any status other than Skipped and Failed is listed and counted as to convert.
            default:
                ++convert;
                line = QStringLiteral("convert  %1 -> %2").arg(document.input, output);
                // A split document's output is the pattern of its page files.
                if (document.split) line += QStringLiteral(" (one file a page)");
                break;
        }
        text += TerminalText(line) + QLatin1Char('\n');
    }
    const int listed = static_cast<int>(plan.documents.size());
    // Example: three documents, two to convert and one refused, give "3 documents: 2 to convert, 0
    // to skip, 1 refused".
    text += QStringLiteral("%1 document%2: %3 to convert, %4 to skip, %5 refused")
                .arg(listed)
                .arg(listed == 1 ? "" : "s")
                .arg(convert)
                .arg(skip)
                .arg(refused);
    if (options.shard) {
        // plan.total is the count of the whole batch, while listed counts only this shard's
        // documents.
        text += QStringLiteral(" (part %1/%2 of a batch of %3)")
                    .arg(options.shard->index)
                    .arg(options.shard->count)
                    .arg(plan.total);
    }
    return text + QStringLiteral("; nothing converted (dry run)\n");
}

int DryRunExitCode(const BatchPlan& plan) {
    // One refused document is enough for kSomeFailed. An empty plan gives kAllConverted.
    for (const Document& document : plan.documents) {
        if (document.status == Status::Failed) return ExitCode::kSomeFailed;
    }
    return ExitCode::kAllConverted;
}

}  // namespace vellumate::batch
