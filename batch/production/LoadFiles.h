#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vellumate::production {

// One produced page: its number and its image's place below the production's folder.
struct ProducedPage {
    QString number;  // "ABC000001"
    QString folder;  // the image's folder below the production, "/"-separated: "IMAGES/0001"
    QString file;    // the image's name: "ABC000001.tif" or ".jpg"
};

// One produced document as the load files describe it.
struct ProducedDocument {
    QList<ProducedPage> pages;  // at least one
    QString fileName;           // the input's name
    QString filePath;           // the input's path as given
    QString textPath;           // the text's place below the production, "/"-separated
    QString md5;                // the input's MD5, lower-case hex
};

// The review platforms run on Windows: paths with backslashes.
QString WindowsPath(const QString& path);

// Opticon image load file lines (.opt), CRLF-ended: one a page,
// "KEY,VOLUME,PATH,Y,,,PAGES" on a document's first page and "KEY,VOLUME,PATH,,,," on the others.
QByteArray OpticonLines(const QString& volume, const ProducedDocument& document);

// IPRO image lines (.lfp), CRLF-ended: "IM,KEY,D,0,@VOLUME;FOLDER;FILE;TYPE,0", the boundary
// flag D on a document's first page and empty on the others, type 2 for a Group 4 TIFF and 4 for
// a JPEG.
QByteArray IproLines(const QString& volume, const ProducedDocument& document);

// Concordance delimited text (.dat): fields separated by U+0014, each between þ (U+00FE)
// quotes, a line end inside a field written as ® (U+00AE), UTF-8, CRLF-ended lines. The header
// (with the file's byte order mark) comes once at the file's start.
QByteArray ConcordanceHeader();
QByteArray ConcordanceLine(const ProducedDocument& document);
// One field's value as it may stand between the quotes: line ends become ®, and the field
// separator and quote characters (which no reader could tell from the delimiters) become spaces.
QString ConcordanceValue(const QString& value);

}  // namespace vellumate::production
