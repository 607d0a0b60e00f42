// Productions end to end: the real program, the real LibreOffice and our rasteriser on a small
// mixed batch. The load files are parsed back, the images and texts they name are looked at,
// the stamps are read by OCR (tesseract), and a production stopped half-way and continued with
// --skip-existing ends equal to one that ran through.
#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

// An exit code of -1 marks a run that crashed or was not waited out, so it can never match an
// expected code.
struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// This waits up to ten minutes. A failed wait is recorded as a test failure, but the output is
// still collected so that the messages can be shown.
RunResult Finish(QProcess& process) {
    RunResult run;
    EXPECT_TRUE(process.waitForFinished(600000)) << "vellumate-convert did not end";
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The converter is run from the build's binary folder and gets ten seconds to start before the
// full wait in Finish.
RunResult Convert(const QStringList& arguments) {
    QProcess process;
    process.start(ConverterBin() + "/vellumate-convert", arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    return Finish(process);
}

// A missing or unreadable file reads as empty, so checks on it fail as a content mismatch rather
// than stopping the test.
QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A one-page document with a line of red text: a page in colour.
QByteArray RtfInColour() {
    // Colour table entry 1 is red. `\cf1` turns it on for the heading and `\cf0` turns it back off
    // for the black line.
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Sans;}}"
           "{\\colortbl;\\red200\\green0\\blue0;}\\f0\\fs48 \\cf1 Red heading in colour\\par"
           "\\cf0\\fs24 Black text below.\\par}";
}

// Only fields 0 to 3 and 6 of the seven Opticon fields are kept; fields 4 and 5 are not checked.
struct OptLine {
    QString number, volume, path, docBreak, pages;
};

// The bytes are split on LF. Each non-empty piece must end in CR, which is chopped off before the
// fields are split on commas. The empty piece after the final CRLF is skipped, and a line with the
// wrong field count is reported and dropped.
QList<OptLine> ReadOpt(const QByteArray& bytes) {
    QList<OptLine> lines;
    EXPECT_TRUE(bytes.endsWith("\r\n"));
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.isEmpty()) continue;
        EXPECT_TRUE(line.endsWith('\r')) << line.toStdString();
        const QStringList fields = QString::fromUtf8(line.chopped(1)).split(',');
        EXPECT_EQ(fields.size(), 7) << line.toStdString();
        if (fields.size() != 7) continue;
        lines << OptLine{fields[0], fields[1], fields[2], fields[3], fields[6]};
    }
    return lines;
}

// This returns an empty string when tesseract does not finish within two minutes, so the text
// checks that follow fail.
QString Ocr(const QString& image) {
    QProcess tesseract;
    tesseract.start("tesseract", {image, "stdout"});
    if (!tesseract.waitForFinished(120000)) return {};
    return QString::fromUtf8(tesseract.readAllStandardOutput());
}

class ProductionConvert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled())
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
    }
};

// There are four inputs with two jobs. a has two pages and gets ABC000001–2. b is not RTF and gets
// one placeholder, ABC000003. c is in colour and gets ABC000004 as a JPEG. d gets ABC000005. With
// --per-folder 3, numbers 1–3 go to folder 0001 and numbers 4–5 go to 0002.
TEST_F(ProductionConvert, MixedBatchGivesContinuousNumbersLoadFilesAndReadableStamps) {
    TempDir dir;
    const QString a = dir.Write("in/a.rtf", RtfOfPages(2, "Alpha"));
    const QString b = dir.Write("in/b.rtf", "this is no RTF document at all");
    const QString c = dir.Write("in/c.rtf", RtfInColour());
    const QString d = dir.Write("in/d.rtf", RtfOfPages(1, "Delta"));
    const QString out = dir.Path("out");
    const RunResult run = Convert({"-j", "2", "-q", "--production", "ABC", "--colour-pages", "jpeg",
                                   "--per-folder", "3", "-o", out, dir.Path("in")});
    // One document failed: the run says so, and the production still accounts for it.
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();

    // Opticon: one line a page, numbers continuous, breaks and page counts as the documents.
    const QList<OptLine> opt = ReadOpt(Read(out + "/DATA/ABC000001.opt"));
    // That is five pages: 2 + 1 + 1 + 1, with the placeholder counted as one page.
    ASSERT_EQ(opt.size(), 5);
    // The break is Y on each document's first page. The page count appears only on that line, and
    // continuation pages leave both fields empty.
    const QStringList breaks = {"Y", "", "Y", "Y", "Y"};
    const QStringList counts = {"2", "", "1", "1", "1"};
    for (int i = 0; i < opt.size(); ++i) {
        EXPECT_EQ(opt[i].number, QString("ABC%1").arg(i + 1, 6, 10, QChar('0')));
        EXPECT_EQ(opt[i].volume, "ABC000001");
        EXPECT_EQ(opt[i].docBreak, breaks[i]) << i;
        EXPECT_EQ(opt[i].pages, counts[i]) << i;
        // Three images a folder.
        const QString folder = i < 3 ? "0001" : "0002";
        // Only index 3, ABC000004 from the colour document, is a JPEG, because of --colour-pages
        // jpeg. Everything else is a TIFF.
        const QString extension = i == 3 ? "jpg" : "tif";
        EXPECT_EQ(opt[i].path, QString("IMAGES\\%1\\%2.%3").arg(folder, opt[i].number, extension));
        // Load-file paths use backslashes; they are turned into slashes to find the image on disk.
        const QString image = out + "/" + QString(opt[i].path).replace('\\', '/');
        ASSERT_TRUE(QFileInfo::exists(image)) << image.toStdString();
        if (extension == "tif") {
            TIFF* tiff = TIFFOpen(QFile::encodeName(image).constData(), "r");
            ASSERT_NE(tiff, nullptr);
            uint16_t compression = 0, bits = 0;
            TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
            TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
            EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
            EXPECT_EQ(bits, 1);
            // TIFFReadDirectory returns false when there is no further directory, which means the
            // file holds a single page.
            EXPECT_FALSE(TIFFReadDirectory(tiff)) << "one page a file";
            TIFFClose(tiff);
        } else {
            // FF D8 FF is the start of every JPEG stream.
            EXPECT_TRUE(Read(image).startsWith("\xFF\xD8\xFF")) << "a JPEG";
        }
    }
    // IPRO: the same pages, D on a document's first page.
    const QList<QByteArray> lfp = Read(out + "/DATA/ABC000001.lfp").split('\n');
    // There are six pieces because splitting after the last LF leaves an empty one after the five
    // page lines.
    ASSERT_EQ(lfp.size(), 6);
    for (int i = 0; i < 5; ++i) {
        // Sections 0 and 1 give the folder part, such as IMAGES\0001, and section 2 gives the file
        // name.
        const QString folder = QString(opt[i].path).section('\\', 0, 1);
        // The last number is IPRO's image type: 2 for the TIFF pages and 4 for the JPEG at index
        // 3.
        EXPECT_EQ(QString::fromUtf8(lfp[i]),
                  QString("IM,%1,%2,0,@ABC000001;%3;%4;%5,0\r")
                      .arg(opt[i].number, breaks[i].isEmpty() ? "" : "D", folder,
                           opt[i].path.section('\\', 2), i == 3 ? "4" : "2"));
    }

    // Concordance: BOM, header, one record a document with every field.
    const QByteArray dat = Read(out + "/DATA/ABC000001.dat");
    ASSERT_TRUE(dat.startsWith("\xEF\xBB\xBF"));
    // 0x14 separates the fields and 0xFE quotes each of them.
    const QString sep(QChar(0x14)), quote(QChar(0xFE));
    QList<QStringList> records;
    for (const QByteArray& line : dat.mid(3).split('\n')) {
        if (line.isEmpty()) continue;
        ASSERT_TRUE(line.endsWith('\r'));
        const QString text = QString::fromUtf8(line.chopped(1));
        ASSERT_TRUE(text.startsWith(quote) && text.endsWith(quote)) << text.toStdString();
        // The outer quotes are stripped first. Splitting on quote-separator-quote then leaves the
        // bare field values.
        records << text.mid(1, text.size() - 2).split(quote + sep + quote);
    }
    // There are five records: the header plus one for each input, including the failed one.
    ASSERT_EQ(records.size(), 5);
    EXPECT_EQ(records[0], QStringList({"BEGBATES", "ENDBATES", "PGCOUNT", "FILENAME", "FILEPATH",
                                       "TEXTPATH", "MD5HASH"}));
    const QStringList inputs = {a, b, c, d};
    // b failed but still takes one number, so c and d follow straight on from it.
    const QStringList firsts = {"ABC000001", "ABC000003", "ABC000004", "ABC000005"};
    const QStringList lasts = {"ABC000002", "ABC000003", "ABC000004", "ABC000005"};
    for (int i = 0; i < 4; ++i) {
        const QStringList& record = records[i + 1];
        ASSERT_EQ(record.size(), 7);
        EXPECT_EQ(record[0], firsts[i]);
        EXPECT_EQ(record[1], lasts[i]);
        EXPECT_EQ(record[2], i == 0 ? "2" : "1");
        EXPECT_EQ(record[3], QFileInfo(inputs[i]).fileName());
        EXPECT_EQ(record[4], inputs[i]);
        // The text path in the record uses backslashes like the image paths.
        EXPECT_TRUE(QFileInfo::exists(out + "/" + QString(record[5]).replace('\\', '/')))
            << record[5].toStdString();
        // The hash is the lower-case hex MD5 of the input file's bytes.
        EXPECT_EQ(record[6],
                  QCryptographicHash::hash(Read(inputs[i]), QCryptographicHash::Md5).toHex());
    }
    // The office's own text of a document; none for the placeholder.
    EXPECT_TRUE(Read(out + "/TEXT/0001/ABC000001.txt").contains("Alpha page 2"));
    EXPECT_TRUE(Read(out + "/TEXT/0001/ABC000003.txt").isEmpty());
    EXPECT_TRUE(Read(out + "/TEXT/0002/ABC000005.txt").contains("Delta page 1"));
    // Nothing staged is left behind.
    EXPECT_FALSE(QFileInfo::exists(out + "/.production-staging"));

    // The stamps (and the placeholder's reason) read back by OCR.
    if (QStandardPaths::findExecutable("tesseract").isEmpty()) {
        // Any expectation that has already failed still counts. The skip only marks the OCR part
        // as not run.
        GTEST_SKIP() << "tesseract is not installed: the stamps were not read back";
    }
    // ABC000002 is the second page of a, so the stamp is checked on a page that is not a
    // document's first.
    EXPECT_TRUE(Ocr(out + "/IMAGES/0001/ABC000002.tif").contains("ABC000002"));
    const QString placeholder = Ocr(out + "/IMAGES/0001/ABC000003.tif");
    EXPECT_TRUE(placeholder.contains("ABC000003")) << placeholder.toStdString();
    EXPECT_TRUE(placeholder.contains("could not be imaged")) << placeholder.toStdString();
    EXPECT_TRUE(Ocr(out + "/IMAGES/0002/ABC000004.jpg").contains("ABC000004"));
}

// Every file of a production below its folder, with its content's hash; the state file aside
// (it lists what each run did).
QMap<QString, QByteArray> Contents(const QString& folder) {
    // Files are keyed by path relative to the production folder and valued by a SHA-256 hex hash,
    // so two productions compare equal only if the same files hold the same bytes.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The state file differs between a single run and a stopped-then-continued one, so it is
        // left out of the comparison.
        if (path.endsWith(".state")) continue;
        files.insert(QDir(folder).relativeFilePath(path),
                     QCryptographicHash::hash(Read(path), QCryptographicHash::Sha256).toHex());
    }
    return files;
}

// doc1 to doc5 have 2, 1, 2, 1 and 2 pages, from `i % 2 + 1`, and doc3x fails and takes one
// placeholder page. That makes nine numbers starting at 7 with four digits, so P0007 to P0015.
TEST_F(ProductionConvert, AProductionStoppedHalfWayAndContinuedEqualsOneThatRanThrough) {
    TempDir dir;
    for (int i = 1; i <= 5; ++i) {
        dir.Write(QString("in/doc%1.rtf").arg(i),
                  RtfOfPages(i % 2 + 1, "Doc" + QByteArray::number(i)));
    }
    dir.Write("in/doc3x.rtf", "not an RTF document");
    const QStringList common = {"-q", "--production", "P",     "--digits",    "4", "--start",
                                "7",  "--volume",     "VOL01", dir.Path("in")};
    // The uninterrupted run is the reference. It exits with 1 because doc3x fails.
    const RunResult whole = Convert(QStringList{"-j", "2", "-o", dir.Path("whole")} + common);
    EXPECT_EQ(whole.exitCode, 1) << whole.err.toStdString();

    QProcess process;
    // With one job, documents finish one at a time, which leaves room to stop the run part-way.
    process.start(ConverterBin() + "/vellumate-convert",
                  QStringList{"-j", "1", "-o", dir.Path("parts")} + common);
    ASSERT_TRUE(process.waitForStarted(10000));
    // Stopped once the first documents are in the production.
    const QString state = dir.Path("parts/DATA/VOL01.state");
    // Each finished document adds an "input" key to the state file. The poll ends at two of them
    // or when the process ends, with a limit of five minutes.
    EXPECT_TRUE(WaitFor(
        [&] { return Read(state).count("\"input\"") >= 2 || process.state() != QProcess::Running; },
        300000));
    // If the run had already ended, the stop and the continuation would test nothing.
    ASSERT_EQ(process.state(), QProcess::Running) << "the production ended before it was stopped";
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    const RunResult stopped = Finish(process);
    // Finish maps a crash to -1, so 143 (128 + SIGTERM) means the converter caught the signal and
    // exited normally with that code.
    EXPECT_EQ(stopped.exitCode, 128 + SIGTERM) << stopped.err.toStdString();
    const int doneFirst = static_cast<int>(Read(state).count("\"input\""));
    // Fewer than all six inputs are recorded as done.
    EXPECT_LT(doneFirst, 6);
    // What was stopped is consistent: every load-file line's image is there.
    for (const OptLine& line : ReadOpt(Read(dir.Path("parts/DATA/VOL01.opt")))) {
        // Every line in the stopped run's Opticon file must name an image that exists.
        EXPECT_TRUE(QFileInfo::exists(dir.Path("parts/" + QString(line.path).replace('\\', '/'))));
    }
    EXPECT_FALSE(QFileInfo::exists(dir.Path("parts/.production-staging")));

    // Without --skip-existing the production is not started over.
    const RunResult refused = Convert(QStringList{"-j", "2", "-o", dir.Path("parts")} + common);
    // Exit code 2 is the refusal code, and the message points to --skip-existing.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains("--skip-existing")) << refused.err.toStdString();

    const RunResult rest =
        Convert(QStringList{"-j", "2", "--skip-existing", "-o", dir.Path("parts")} + common);
    // 1 when the failing document was left for this run, 0 when the first had it.
    EXPECT_TRUE(rest.exitCode == 0 || rest.exitCode == 1) << rest.err.toStdString();
    const QMap<QString, QByteArray> expected = Contents(dir.Path("whole"));
    // The continued production must match the reference file for file and byte for byte, leaving
    // the state file aside.
    EXPECT_EQ(Contents(dir.Path("parts")), expected);
    EXPECT_EQ(ReadOpt(Read(dir.Path("parts/DATA/VOL01.opt"))).size(), 9);  // 2+1+2+1+2 and one
    EXPECT_TRUE(expected.contains("IMAGES/0001/P0007.tif"));
    EXPECT_TRUE(expected.contains("IMAGES/0001/P0015.tif"));
}

TEST_F(ProductionConvert, OptionsThatContradictAProductionAreRefused) {
    // Each list must be refused with exit code 2 and a message on stderr. These include options
    // that fix the image format or naming, a missing -o, a prefix with a slash, PNG colour pages,
    // and --start without a production.
    const QStringList refused[] = {
        {"--production", "A", "-o", "/tmp/x", "--mode", "color", "in.rtf"},
        {"--production", "A", "-o", "/tmp/x", "--compress", "lzw", "in.rtf"},
        {"--production", "A", "-o", "/tmp/x", "--profile", "fax", "in.rtf"},
        {"--production", "A", "-o", "/tmp/x", "--name", "{n}.tiff", "in.rtf"},
        {"--production", "A", "-o", "/tmp/x", "--overwrite", "in.rtf"},
        {"--production", "A", "in.rtf"},
        {"--production", "A/B", "-o", "/tmp/x", "in.rtf"},
        {"--production", "A", "-o", "/tmp/x", "--colour-pages", "png", "in.rtf"},
        {"--start", "5", "-o", "/tmp/x", "in.rtf"},
    };
    for (const QStringList& arguments : refused) {
        const RunResult run = Convert(QStringList{"--check-options"} + arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString();
        EXPECT_FALSE(run.err.isEmpty()) << arguments.join(' ').toStdString();
    }
    // The same check passes with --mode bw and JPEG colour pages, so it is PNG and the colour
    // --mode that are refused, not --colour-pages as such.
    EXPECT_EQ(Convert({"--check-options", "--production", "A", "-o", "/tmp/x", "--mode", "bw",
                       "--colour-pages", "jpeg", "in.rtf"})
                  .exitCode,
              0);
}

}  // namespace
}  // namespace vellumate::testing
