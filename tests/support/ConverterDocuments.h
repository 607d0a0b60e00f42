// What the converter's end-to-end tests share: where the built programs are, whether the office
// is there to test with, and small RTF documents of a chosen length.
#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QString>

namespace vellumate::testing {

inline QString ConverterBin() {
    const QString bin = qEnvironmentVariable("VELLUMATE_BIN");
    return bin.isEmpty() ? QStringLiteral(VELLUMATE_BIN_DIR) : bin;
}

inline bool ConverterOfficeInstalled() {
    return QFileInfo::exists(QStringLiteral("/usr/lib/libreoffice/program/soffice")) &&
           QFileInfo::exists(ConverterBin() + QStringLiteral("/libvellumate-lo-automation.so"));
}

// An RTF document of the given number of pages.
inline QByteArray RtfOfPages(int pages, const QByteArray& title = "Document") {
    QByteArray body;
    for (int i = 1; i <= pages; ++i) {
        if (i > 1) body += "\\page ";
        body += title + " page " + QByteArray::number(i) + "\\par Some text on this page.\\par ";
    }
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs24 " + body + "}";
}

}  // namespace vellumate::testing
