/*
 * Builds the three load-file formats that describe a production to review platforms: Opticon and
 * IPRO lines with one line per page, and a Concordance header followed by one record per document.
 * Every line is UTF-8 and ends in CRLF, and image and text paths go through WindowsPath. Record
 * puts each value between quotes and separators only after ConcordanceValue has removed anything
 * that could be mistaken for them. ConcordanceHeader must be written once before any
 * ConcordanceLine, since it carries the file's byte order mark.
 */
#include "batch/production/LoadFiles.h"

namespace vellumate::production {

namespace {

// Only these three characters have meaning in a Concordance line; ConcordanceValue keeps the first
// two out of values and writes line ends as the third.
const QChar kSeparator(0x14);
const QChar kQuote(0xFE);
const QChar kNewline(0xAE);

// The order here must match the order of the values in ConcordanceLine, or fields land under the
// wrong names.
const char* const kFields[] = {"BEGBATES", "ENDBATES", "PGCOUNT", "FILENAME",
                               "FILEPATH", "TEXTPATH", "MD5HASH"};

QString ImagePath(const ProducedPage& page) {
    return WindowsPath(page.folder + QLatin1Char('/') + page.file);
}

bool IsJpeg(const QString& file) {
    return file.endsWith(QLatin1String(".jpg"), Qt::CaseInsensitive) ||
           file.endsWith(QLatin1String(".jpeg"), Qt::CaseInsensitive);
}

// Example: {"A", "B"} gives þAþ, then U+0014, then þBþ, then CRLF; no separator follows the last
// field.
QByteArray Record(const QStringList& values) {
    QString line;
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0) line += kSeparator;
        line += kQuote + ConcordanceValue(values[i]) + kQuote;
    }
    return line.toUtf8() + "\r\n";
}

}  // namespace

QString WindowsPath(const QString& path) {
    QString windows = path;
    windows.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return windows;
}

QByteArray OpticonLines(const QString& volume, const ProducedDocument& document) {
    QByteArray out;
    for (qsizetype i = 0; i < document.pages.size(); ++i) {
        const ProducedPage& page = document.pages[i];
        // Only the first page carries the Y boundary flag and the page count, e.g. a 3-page
        // document gives "ABC000001,VOL,IMAGES\0001\ABC000001.tif,Y,,,3" and then two lines
        // without them.
        const QString line =
            i == 0 ? QStringLiteral("%1,%2,%3,Y,,,%4")
                         .arg(page.number, volume, ImagePath(page))
                         .arg(document.pages.size())
                   : QStringLiteral("%1,%2,%3,,,,").arg(page.number, volume, ImagePath(page));
        out += line.toUtf8() + "\r\n";
    }
    return out;
}

QByteArray IproLines(const QString& volume, const ProducedDocument& document) {
    QByteArray out;
    for (qsizetype i = 0; i < document.pages.size(); ++i) {
        const ProducedPage& page = document.pages[i];
        const QString line =
            QStringLiteral("IM,%1,%2,0,@%3;%4;%5;%6,0")
                .arg(page.number, i == 0 ? QStringLiteral("D") : QString(), volume,
                     WindowsPath(page.folder), page.file,
                     IsJpeg(page.file) ? QStringLiteral("4") : QStringLiteral("2"));
        out += line.toUtf8() + "\r\n";
    }
    return out;
}

// "\r\n", a lone "\r" and a lone "\n" each become one ®, so "a\r\nb" gives "a®b" and not "a®®b".
QString ConcordanceValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == QLatin1Char('\r')) {
            out += kNewline;
            if (i + 1 < value.size() && value[i + 1] == QLatin1Char('\n')) ++i;
        } else if (c == QLatin1Char('\n')) {
            out += kNewline;
        } else if (c == kSeparator || c == kQuote) {
            out += QLatin1Char(' ');
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray ConcordanceHeader() {
    QStringList names;
    for (const char* name : kFields) names << QString::fromLatin1(name);
    return QByteArray("\xEF\xBB\xBF") + Record(names);
}

// pages must hold at least one page: the first and last page numbers become BEGBATES and ENDBATES.
QByteArray ConcordanceLine(const ProducedDocument& document) {
    return Record({document.pages.first().number, document.pages.last().number,
                   QString::number(document.pages.size()), document.fileName, document.filePath,
                   WindowsPath(document.textPath), document.md5});
}

}  // namespace vellumate::production
