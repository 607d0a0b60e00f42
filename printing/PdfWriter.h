#pragma once

#include <QString>

namespace vellumate {

// This account's PDF writer settings file (see PdfWriterSettings.h); empty when the account has
// no home folder.
QString PdfWriterSettingsFile();

// Points the PDF writer printer at the file its next job is saved to: writes OutputFile =
// pdfPath and BypassSaveAs = "1" to the settings file, atomically, owned by the user and readable
// by nobody else. Detects nothing and never throws: when the file cannot be written, the run
// notices later that no PDF appears.
void ConfigurePdfWriter(const QString& settingsFile, const QString& pdfPath);

// Reads the two values back. Returns false when the file cannot be read; a missing value reads
// as the empty text.
bool ReadPdfWriterSettings(const QString& settingsFile, QString* outputFile, QString* bypassSaveAs);

}  // namespace vellumate
