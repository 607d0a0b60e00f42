/*
 * Composes the warning text for a failed guarded statement and shows it in a modal box with one OK
 * button.
 */
#include "diag/ReportError.h"

#include "diag/UserDialogs.h"

namespace vellumate {

QString ComposeErrorReport(const QString& description, const QString& location, int step) {
    return description + QStringLiteral("\r\n") + location + QStringLiteral("at line ") +
           QString::number(step) + QStringLiteral("\r\r") +
           QStringLiteral("Please email screenshot of this message to ") +
           QLatin1String(kSupportAddress);
}

void ReportError(UserDialogs& dialogs, const QString& location, int step, const Failure& failure) {
    dialogs.ShowMessage(ComposeErrorReport(failure.description(), location, step),
                        QLatin1String(kErrorReportCaption), MessageButtons::Ok,
                        MessageIcon::Warning);
}

}  // namespace vellumate
