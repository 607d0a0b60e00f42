#pragma once

#include <QString>

namespace vellumate::batch {

// How names reach the report and the terminal. A name whose bytes are not valid UTF-8 is held
// without loss (platform/FileUtil.h's PathFromNative); it is written with each such byte as
// "\xHH" (a Latin-1 "café.rtf" as "caf\xE9.rtf"), everything else as it is.
QString ReportedName(const QString& path);

// A line for a terminal or a log: as ReportedName, and with control characters (C0, DEL and C1,
// including ESC) written as "\xHH" or "\uHHHH", so that no name can move the cursor, recolour
// or retitle the terminal. Every line that may hold a name goes through it before it is printed.
QString TerminalText(const QString& line);

}  // namespace vellumate::batch
