// One file a page and page selections end to end: the real program, the real LibreOffice and our
// rasteriser. The pages written are read back with libtiff and compared, pixel for pixel, with
// the same pages of a whole-document conversion; a document's page files appear together or not
// at all, whatever stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// The converter with a private temporary folder, so each run's leftovers can be seen.
class Converter {
public:
    explicit Converter(const TempDir& dir) : temp_(dir.MakeDir("tmp")) {}

    QProcess& Start(const QStringList& arguments) {
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", temp_);
        process_->setProcessEnvironment(environment);
        process_->start(ConverterBin() + "/vellumate-convert", arguments);
        EXPECT_TRUE(process_->waitForStarted(10000));
        return *process_;
    }

    RunResult Finish() {
        RunResult run;
        EXPECT_TRUE(process_->waitForFinished(600000)) << "vellumate-convert did not end";
        run.exitCode = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
        run.out = QString::fromUtf8(process_->readAllStandardOutput());
        run.err = QString::fromUtf8(process_->readAllStandardError());
        return run;
    }

    RunResult Convert(const QStringList& arguments) {
        Start(arguments);
        return Finish();
    }

private:
    QString temp_;
    std::unique_ptr<QProcess> process_;
};

// Each page of a TIFF as its decoded strips; empty when it cannot be read.
QList<QByteArray> PageImages(const QString& path) {
    QList<QByteArray> pages;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return pages;
    do {
        QByteArray image;
        QByteArray strip(static_cast<qsizetype>(TIFFStripSize(tiff)), '\0');
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
            const tmsize_t got = TIFFReadEncodedStrip(tiff, s, strip.data(), -1);
            if (got < 0) {
                TIFFClose(tiff);
                return {};
            }
            image += strip.left(static_cast<qsizetype>(got));
        }
        pages << image;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

QString Said(const RunResult& run) { return run.out + run.err; }

class SplitPagesConvert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled())
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
    }
};

// A 3-page and a 5-page document split with {page:4}; the same documents with --pages, the pages
// kept compared with a whole conversion's; a page beyond one document's end fails that document
// alone.
TEST_F(SplitPagesConvert, SplitAndKeptPagesAreTheWholeDocumentsPages) {
    TempDir dir;
    dir.Write("in/three.rtf", RtfOfPages(3, "Three"));
    dir.Write("in/five.rtf", RtfOfPages(5, "Five"));
    const QStringList image{"-j", "1", "--dpi", "100", "--mode", "gray"};
    Converter converter(dir);

    RunResult run = converter.Convert(image + QStringList{"-o", dir.Path("whole"), dir.Path("in")});
    ASSERT_EQ(run.exitCode, 0) << Said(run).toStdString();
    const QList<QByteArray> wholeFive = PageImages(dir.Path("whole/five.tiff"));
    const QList<QByteArray> wholeThree = PageImages(dir.Path("whole/three.tiff"));
    ASSERT_EQ(wholeFive.size(), 5);
    ASSERT_EQ(wholeThree.size(), 3);
    EXPECT_NE(wholeFive[1], wholeFive[3]);  // the pages differ, so the comparisons below tell

    run = converter.Convert(image + QStringList{"--split-pages", "--name", "{name}-{page:4}.tif",
                                                "-o", dir.Path("split"), "--report",
                                                dir.Path("split.jsonl"), dir.Path("in")});
    ASSERT_EQ(run.exitCode, 0) << Said(run).toStdString();
    EXPECT_EQ(Files(dir.Path("split")),
              QStringList({"five-0001.tif", "five-0002.tif", "five-0003.tif", "five-0004.tif",
                           "five-0005.tif", "three-0001.tif", "three-0002.tif", "three-0003.tif"}));
    EXPECT_TRUE(HiddenFiles(dir.Path("split")).isEmpty())
        << HiddenFiles(dir.Path("split")).join(' ').toStdString();
    for (int page = 1; page <= 5; ++page) {
        const QList<QByteArray> one =
            PageImages(dir.Path(QString("split/five-%1.tif").arg(page, 4, 10, QChar('0'))));
        ASSERT_EQ(one.size(), 1) << page;
        EXPECT_EQ(one[0], wholeFive[page - 1]) << page;
    }
    const QMap<QString, QJsonObject> report = ReadReport(dir.Path("split.jsonl"));
    ASSERT_EQ(report.size(), 2);
    const QJsonObject three = report["three.rtf"];
    EXPECT_EQ(three["status"].toString(), "ok");
    EXPECT_EQ(three["pages"].toInt(), 3);
    EXPECT_EQ(three["output"].toString(), dir.Path("split/three-{page:4}.tif"));
    QStringList outputs;
    for (const QJsonValue& value : three["outputs"].toArray()) outputs << value.toString();
    EXPECT_EQ(outputs,
              QStringList({dir.Path("split/three-0001.tif"), dir.Path("split/three-0002.tif"),
                           dir.Path("split/three-0003.tif")}));

    // Kept pages, in one file a document; three.rtf has no page 5.
    run =
        converter.Convert(image + QStringList{"--pages", "2,4-5", "-o", dir.Path("kept"),
                                              "--report", dir.Path("kept.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 1) << Said(run).toStdString();
    const QList<QByteArray> kept = PageImages(dir.Path("kept/five.tiff"));
    ASSERT_EQ(kept.size(), 3);
    EXPECT_EQ(kept[0], wholeFive[1]);
    EXPECT_EQ(kept[1], wholeFive[3]);
    EXPECT_EQ(kept[2], wholeFive[4]);
    EXPECT_FALSE(QFile::exists(dir.Path("kept/three.tiff")));
    EXPECT_TRUE(HiddenFiles(dir.Path("kept")).isEmpty());
    const QMap<QString, QJsonObject> keptReport = ReadReport(dir.Path("kept.jsonl"));
    EXPECT_EQ(keptReport["five.rtf"]["pages"].toInt(), 3);
    EXPECT_EQ(keptReport["three.rtf"]["status"].toString(), "failed");
    EXPECT_TRUE(keptReport["three.rtf"]["reason"].toString().contains(
        "--pages 2,4-5 asks for page 5, but it has 3 pages"))
        << keptReport["three.rtf"]["reason"].toString().toStdString();

    // Kept pages split: the names are padded to the document's page count.
    run = converter.Convert(image + QStringList{"--pages", "3", "--split-pages", "-o",
                                                dir.Path("one"), dir.Path("in/three.rtf")});
    ASSERT_EQ(run.exitCode, 0) << Said(run).toStdString();
    EXPECT_EQ(Files(dir.Path("one")), QStringList({"three-3.tiff"}));
    const QList<QByteArray> third = PageImages(dir.Path("one/three-3.tiff"));
    ASSERT_EQ(third.size(), 1);
    EXPECT_EQ(third[0], wholeThree[2]);
}

// Page files on disk are the document's output: a re-run refuses or skips them, --overwrite
// replaces the whole set (a shorter version leaves none of its predecessor's pages).
TEST_F(SplitPagesConvert, ReRunsTakePageFilesAsTheOutput) {
    TempDir dir;
    dir.Write("in/doc.rtf", RtfOfPages(3, "First"));
    const QStringList common{"-j",
                             "1",
                             "--dpi",
                             "60",
                             "--split-pages",
                             "-o",
                             dir.Path("out"),
                             "--report",
                             dir.Path("report.jsonl")};
    Converter converter(dir);
    RunResult run = converter.Convert(common + QStringList{dir.Path("in/doc.rtf")});
    ASSERT_EQ(run.exitCode, 0) << Said(run).toStdString();
    EXPECT_EQ(Files(dir.Path("out")), QStringList({"doc-1.tiff", "doc-2.tiff", "doc-3.tiff"}));

    run = converter.Convert(common + QStringList{dir.Path("in/doc.rtf")});
    EXPECT_EQ(run.exitCode, 1) << Said(run).toStdString();
    EXPECT_TRUE(ReadReport(dir.Path("report.jsonl"))["doc.rtf"]["reason"].toString().contains(
        "page files exist"));

    run = converter.Convert(common + QStringList{"--skip-existing", dir.Path("in/doc.rtf")});
    EXPECT_EQ(run.exitCode, 0) << Said(run).toStdString();
    const QJsonObject skipped = ReadReport(dir.Path("report.jsonl"))["doc.rtf"];
    EXPECT_EQ(skipped["status"].toString(), "skipped");
    EXPECT_EQ(skipped["outputs"].toArray().size(), 3);

    dir.Write("in/doc.rtf", RtfOfPages(2, "Second"));
    run = converter.Convert(common + QStringList{"--overwrite", dir.Path("in/doc.rtf")});
    ASSERT_EQ(run.exitCode, 0) << Said(run).toStdString();
    EXPECT_EQ(Files(dir.Path("out")), QStringList({"doc-1.tiff", "doc-2.tiff"}));
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty());
}

// A stop while a long document's pages are being written leaves none of them.
TEST_F(SplitPagesConvert, AStopInTheMiddleOfASplitLeavesNoPageFile) {
    TempDir dir;
    dir.Write("in/long.rtf", RtfOfPages(60, "Long"));
    Converter converter(dir);
    QProcess& process =
        converter.Start({"-j", "1", "--dpi", "400", "--mode", "color", "--split-pages", "-o",
                         dir.Path("out"), dir.Path("in/long.rtf")});
    // Two page files in progress or done: the split has begun and is not over.
    const bool midway = WaitFor(
        [&] {
            return HiddenFiles(dir.Path("out"))
                           .filter(QRegularExpression("^\\.nconvert-"))
                           .size() >= 2 ||
                   process.state() == QProcess::NotRunning;
        },
        300000, 20);
    ASSERT_TRUE(midway);
    ASSERT_EQ(process.state(), QProcess::Running)
        << "the document was converted before it could be stopped";
    EXPECT_TRUE(Files(dir.Path("out")).isEmpty()) << Files(dir.Path("out")).join(' ').toStdString();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    const RunResult run = converter.Finish();
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << Said(run).toStdString();
    EXPECT_TRUE(Files(dir.Path("out")).isEmpty()) << Files(dir.Path("out")).join(' ').toStdString();
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
        << HiddenFiles(dir.Path("out")).join(' ').toStdString();
}

}  // namespace
}  // namespace vellumate::testing
