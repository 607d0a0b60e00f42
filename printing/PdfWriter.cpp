#include "printing/PdfWriter.h"

#include <sys/types.h>

#include <QFile>

#include "printing/PdfWriterSettings.h"

namespace vellumate {

namespace {
QString& SettingsFileOverride() {
    static QString path;
    return path;
}
}  // namespace

QString PdfWriterSettingsFile() {
    if (!SettingsFileOverride().isEmpty()) return SettingsFileOverride();
    return QFile::decodeName(QByteArray::fromStdString(pdfwriter::SettingsPathForCurrentUser()));
}

void SetPdfWriterSettingsFileForTesting(const QString& path) { SettingsFileOverride() = path; }

void ConfigurePdfWriter(const QString& pdfPath) {
    try {
        const QString file = PdfWriterSettingsFile();
        if (file.isEmpty()) return;
        const pdfwriter::Settings values{true, pdfPath.toStdString(), true, std::string(1, '1')};
        pdfwriter::WriteSettingsFile(QFile::encodeName(file).toStdString(), values, nullptr);
    } catch (...) {
        // Detects nothing: a missing PDF shows the problem later.
    }
}

bool ReadPdfWriterSettings(QString* outputFile, QString* bypassSaveAs) {
    const QString file = PdfWriterSettingsFile();
    if (file.isEmpty()) return false;
    pdfwriter::Settings values;
    if (!pdfwriter::ReadSettingsFile(QFile::encodeName(file).toStdString(), static_cast<uid_t>(-1),
                                     &values, nullptr)) {
        return false;
    }
    if (outputFile) *outputFile = QString::fromStdString(values.outputFile);
    if (bypassSaveAs) *bypassSaveAs = QString::fromStdString(values.bypassSaveAs);
    return true;
}

}  // namespace vellumate
