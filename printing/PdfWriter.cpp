/*
 * Qt-side wrappers over the PDF writer settings file. They turn QStrings into the byte paths and
 * UTF-8 values the plain pdfwriter functions take, point the file at the next PDF, and read its
 * two values back.
 */
#include "printing/PdfWriter.h"

#include <sys/types.h>

#include <QFile>

#include "printing/PdfWriterSettings.h"

namespace vellumate {

QString PdfWriterSettingsFile() {
    return QFile::decodeName(QByteArray::fromStdString(pdfwriter::SettingsPathForCurrentUser()));
}

void ConfigurePdfWriter(const QString& settingsFile, const QString& pdfPath) {
    try {
        // An empty name, given when the account has no home folder, writes nothing.
        if (settingsFile.isEmpty()) return;
        const pdfwriter::Settings values{true, pdfPath.toStdString(), true, std::string(1, '1')};
        pdfwriter::WriteSettingsFile(QFile::encodeName(settingsFile).toStdString(), values,
                                     nullptr);
    } catch (...) {
        // Detects nothing: a missing PDF shows the problem later.
    }
}

bool ReadPdfWriterSettings(const QString& settingsFile, QString* outputFile,
                           QString* bypassSaveAs) {
    if (settingsFile.isEmpty()) return false;
    pdfwriter::Settings values;
    // Passing (uid_t)-1 skips the owner and permission check, so any regular file at the path is
    // accepted.
    if (!pdfwriter::ReadSettingsFile(QFile::encodeName(settingsFile).toStdString(),
                                     static_cast<uid_t>(-1), &values, nullptr)) {
        return false;
    }
    if (outputFile) *outputFile = QString::fromStdString(values.outputFile);
    if (bypassSaveAs) *bypassSaveAs = QString::fromStdString(values.bypassSaveAs);
    return true;
}

}  // namespace vellumate
