#pragma once

#include <QString>

namespace vellumate {

// Points the PDF writer printer at the file its next job is saved to: writes OutputFile =
// pdfPath and BypassSaveAs = "1" to the user's PDF writer settings file (see
// PdfWriterSettings.h), atomically, owned by the user and readable by nobody else. Detects
// nothing and never throws: when the file cannot be written, the run notices later that no PDF
// appears.
void ConfigurePdfWriter(const QString& pdfPath);

// The settings file used: the account's own unless a test named another one.
QString PdfWriterSettingsFile();
void SetPdfWriterSettingsFileForTesting(const QString& path);

// Reads the two values back. Returns false when the file cannot be read; a missing value reads
// as the empty text.
bool ReadPdfWriterSettings(QString* outputFile, QString* bypassSaveAs);

}  // namespace vellumate
