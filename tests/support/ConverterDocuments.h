// What the converter's end-to-end tests share: where the built programs are, whether the office
// is there to test with, small RTF documents of a chosen length, the report read back, the files
// of a folder and a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>
#include <functional>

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

// An RTF document of the given number of pages, each filled with lines of text: pages that take
// the office and the rasteriser a measurable while, where nearly empty ones are done at once.
inline QByteArray RtfOfFullPages(int pages, const QByteArray& title = "Document") {
    QByteArray lines;
    for (int line = 0; line < 20; ++line) {
        lines +=
            "Some text on this page, long enough to fill the line from margin to margin "
            "once and then a second time over.\\par ";
    }
    QByteArray body;
    for (int i = 1; i <= pages; ++i) {
        if (i > 1) body += "\\page ";
        body += title + " page " + QByteArray::number(i) + "\\par " + lines;
    }
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs24 " + body + "}";
}

// Every line of a report, in order (a document converted again has a line per version).
inline QList<QJsonObject> ReportLines(const QString& path) {
    QList<QJsonObject> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        EXPECT_FALSE(object.isEmpty()) << "not a report line: " << line.toStdString();
        lines << object;
    }
    return lines;
}

enum class ReportKey { kInputPath, kFileName };

// A report's objects by their input's path or file name; a document reported twice fails the
// test.
inline QMap<QString, QJsonObject> ReadReport(const QString& path,
                                             ReportKey key = ReportKey::kFileName) {
    QMap<QString, QJsonObject> entries;
    for (const QJsonObject& object : ReportLines(path)) {
        const QString input = object[QStringLiteral("input")].toString();
        const QString name = key == ReportKey::kFileName ? QFileInfo(input).fileName() : input;
        EXPECT_FALSE(entries.contains(name)) << "reported twice: " << input.toStdString();
        entries.insert(name, object);
    }
    return entries;
}

// The files of a folder by name; with QDir::Hidden | QDir::System, hidden and odd ones too.
inline QStringList Files(const QString& folder, QDir::Filters extra = {}) {
    return QDir(folder).entryList(QDir::Files | extra, QDir::Name);
}

inline QStringList HiddenFiles(const QString& folder) {
    return Files(folder, QDir::Hidden | QDir::System)
        .filter(QRegularExpression(QStringLiteral("^\\.")));
}

// Waits until `done` holds, looking every `pollMs`; false when timeoutMs passed first.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs, int pollMs = 50) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QThread::msleep(static_cast<unsigned long>(pollMs));
    }
    return true;
}

}  // namespace vellumate::testing
