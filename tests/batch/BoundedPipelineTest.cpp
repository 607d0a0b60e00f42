// A long batch at the highest resolution in colour, with the real LibreOffice: the converter's
// memory stays under its bound and the exported PDFs waiting for the rasteriser never exceed
// twice the offices.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QThread>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace {

using vellumate::testing::TempDir;

// Kilobytes of a /proc/PID/status field; -1 once the process is gone.
qint64 StatusKb(qint64 pid, const QByteArray& field) {
    QFile status("/proc/" + QByteArray::number(pid) + "/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ')[0].toLongLong();
    }
    return -1;
}

int PdfsIn(const QString& folder) {
    int count = 0;
    QDirIterator it(folder, {"*.pdf"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

// A document of `pages` small pages (3 x 4 inches: at 1200 dpi in colour a page is 3600 x 4800
// pixels, 52 MB of raster).
QByteArray SmallPagesRtf(int pages, int number) {
    QByteArray body;
    for (int i = 1; i <= pages; ++i) {
        if (i > 1) body += "\\page ";
        body += "{\\cf1 Document " + QByteArray::number(number) + "} page " +
                QByteArray::number(i) + "\\par Some text in colour on a small page.\\par ";
    }
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}{\\colortbl;\\red200\\green30"
           "\\blue30;}\\paperw4320\\paperh5760\\margl360\\margr360\\margt360\\margb360\\f0\\fs24 " +
           body + "}";
}

TEST(BoundedPipeline, A1200DpiColourBatchStaysInItsMemoryAndPdfBounds) {
    if (!vellumate::testing::ConverterOfficeInstalled())
        GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    constexpr int kDocuments = 8;
    constexpr int kPages = 5;
    constexpr int kJobs = 2;
    // The converter without the offices: its own code and libraries, and per render worker the
    // pages in flight with their strips (the offices are processes of their own).
    constexpr qint64 kMemoryBoundKb = 600 * 1024;
    for (int i = 1; i <= kDocuments; ++i) {
        dir.Write(QStringLiteral("in/doc%1.rtf").arg(i), SmallPagesRtf(kPages, i));
    }
    const QString temp = dir.MakeDir("tmp");
    QProcess converter;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temp);
    converter.setProcessEnvironment(environment);
    converter.start(
        vellumate::testing::ConverterBin() + "/vellumate-convert",
        {"-j", QString::number(kJobs), "--dpi", "1200", "--mode", "color", "--compress", "deflate",
         "-o", dir.Path("out"), "--report", dir.Path("report.jsonl"), dir.Path("in")});
    ASSERT_TRUE(converter.waitForStarted(10000));
    const qint64 pid = converter.processId();
    int mostPdfs = 0;
    qint64 peakKb = 0;
    while (!converter.waitForFinished(20)) {
        mostPdfs = std::max(mostPdfs, PdfsIn(temp));
        peakKb = std::max(peakKb, StatusKb(pid, "VmHWM"));
        if (converter.state() == QProcess::NotRunning) break;
    }
    EXPECT_EQ(converter.exitCode(), 0) << converter.readAllStandardError().toStdString();
    const auto report = vellumate::testing::ReadReport(dir.Path("report.jsonl"));
    EXPECT_EQ(report.size(), kDocuments);
    for (const QJsonObject& line : report) {
        EXPECT_EQ(line["status"].toString(), "ok") << line["reason"].toString().toStdString();
        EXPECT_EQ(line["pages"].toInt(), kPages);
        EXPECT_TRUE(line.contains("queue_seconds"));
    }
    EXPECT_GE(mostPdfs, 1);
    EXPECT_LE(mostPdfs, 2 * kJobs);
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, kMemoryBoundKb) << "peak " << peakKb / 1024 << " MB";
    RecordProperty("peak_mb", static_cast<int>(peakKb / 1024));
    RecordProperty("most_pdfs", mostPdfs);
    printf("peak memory %lld MB, at most %d PDFs waiting\n", peakKb / 1024, mostPdfs);
}

}  // namespace
