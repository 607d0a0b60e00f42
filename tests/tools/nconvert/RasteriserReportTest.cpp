// The rasteriser's reasons as the batch converter reports them: with the real LibreOffice, a
// document whose TIFF does not fit on the output disk fails with the system's reason, in the
// summary and in its report line, and leaves nothing in the output folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>

#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

QString ConverterBin() {
    const QString bin = qEnvironmentVariable("VELLUMATE_BIN");
    return bin.isEmpty() ? QStringLiteral(VELLUMATE_BIN_DIR) : bin;
}

TEST(RasteriserReport, FullOutputDiskIsTheReasonInTheBatchReport) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system to fill needs root";
    if (QStandardPaths::findExecutable("soffice").isEmpty())
        GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    dir.Write("in/letter.rtf",
              "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0\\fs24 A short "
              "letter that becomes a large grey page.\\par}");
    const QString out = dir.MakeDir("out");
    const QByteArray mountPoint = QFile::encodeName(out);
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", dir.MakeDir("tmp"));
    process.setProcessEnvironment(environment);
    // An uncompressed grey page at 300 dpi is about 8 MB.
    process.start(ConverterBin() + "/vellumate-convert",
                  {"-q", "--mode", "gray", "--compress", "none", "--report",
                   dir.Path("report.jsonl"), "-o", out, dir.Path("in")});
    ASSERT_TRUE(process.waitForFinished(600000)) << "vellumate-convert did not end";
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 1) << errors.toStdString();
    const QString reason = "the rasteriser failed: cannot write page 1 to the output: " +
                           QString::fromLocal8Bit(std::strerror(ENOSPC));
    EXPECT_TRUE(errors.contains(reason)) << errors.toStdString();

    QFile report(dir.Path("report.jsonl"));
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = report.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 1);
    const QJsonObject line = QJsonDocument::fromJson(lines[0]).object();
    EXPECT_EQ(line.value("status").toString(), "failed");
    EXPECT_EQ(line.value("reason").toString(), reason);
    EXPECT_TRUE(
        QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

}  // namespace
}  // namespace vellumate::testing
