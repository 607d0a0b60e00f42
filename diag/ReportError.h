#pragma once

#include <QString>

#include "diag/Failure.h"

namespace vellumate {

class UserDialogs;

// Caption of the failure report box.
inline constexpr const char* kErrorReportCaption = "Application Error";
// Where users send a screenshot of a report.
inline constexpr const char* kSupportAddress = "support@vellumate.org";

// The report text, byte for byte: description, CRLF, location, "at line ", step, CR CR, request.
QString ComposeErrorReport(const QString& description, const QString& location, int step);

// Shows the warning box for a failure of a guarded procedure and returns when it is closed.
void ReportError(UserDialogs& dialogs, const QString& location, int step, const Failure& failure);

}  // namespace vellumate
