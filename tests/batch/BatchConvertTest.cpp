// vellumate-convert end to end: the real program, the real LibreOffice and our rasteriser, on
// small batches (the office is heavy on a small machine). A stand-in office program wraps the real
// one and hangs or crashes when a document with a marker in its name is open in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

// VELLUMATE_SOURCE_DIR is set at build time, so the test files are found in the source tree
// wherever the test runs.
QString Source() { return QStringLiteral(VELLUMATE_SOURCE_DIR); }
QString FakeOffice() { return Source() + "/tests/batch/fake-office.py"; }

struct RunResult {
    int exitCode = -1;
    QString out;
    QString err;
    qint64 pid = 0;
};

// The private temporary folder each run gets, so what it leaves behind can be seen.
class Converter {
public:
    // Each Converter gets a "tmp" folder inside the test's TempDir. Every run of that Converter
    // shares it, so leftovers from any run are seen by ExpectNothingLeft.
    explicit Converter(const TempDir& dir) : temp_(dir.MakeDir("tmp")) {}

    QProcess* Start(const QStringList& arguments) {
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // TMPDIR points at the private folder and TEMP is removed, so the program's temporary
        // files can only land where the test checks.
        environment.insert("TMPDIR", temp_);
        environment.remove("TEMP");
        process_->setProcessEnvironment(environment);
        process_->start(ConverterBin() + "/vellumate-convert", arguments);
        // Waits up to 10 s for the process to start. The pid is kept because it names the run's
        // office processes and sockets after the QProcess is gone.
        EXPECT_TRUE(process_->waitForStarted(10000));
        pid_ = process_->processId();
        return process_.get();
    }

    // The default wait is 600000 ms, ten minutes, for slow office starts. A crash is reported as
    // exit code -1 instead of its last code.
    RunResult Finish(int timeoutMs = 600000) {
        RunResult run;
        EXPECT_TRUE(process_->waitForFinished(timeoutMs)) << "vellumate-convert did not end";
        run.exitCode = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
        run.out = QString::fromUtf8(process_->readAllStandardOutput());
        run.err = QString::fromUtf8(process_->readAllStandardError());
        run.pid = pid_;
        return run;
    }

    RunResult Convert(const QStringList& arguments) {
        Start(arguments);
        return Finish();
    }

    // Everything a finished run must not leave: its temporary folder's content, its office
    // processes, the office's sockets.
    void ExpectNothingLeft(qint64 pid) const {
        // Hidden entries are included, because half-written files start with a dot.
        EXPECT_TRUE(
            QDir(temp_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
            << QDir(temp_)
                   .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                   .join(", ")
                   .toStdString();
        // Office processes and sockets of a run carry this marker; for pid 4321 it is
        // "vellumate-convert-4321-".
        const QByteArray ours = "vellumate-convert-" + QByteArray::number(pid) + "-";
        // Killed processes may take a moment to be gone from the table.
        QStringList left;
        QElapsedTimer timer;
        timer.start();
        do {
            left.clear();
            for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
                QFile cmdline("/proc/" + entry + "/cmdline");
                // Entries whose names aren't positive numbers are not processes and are skipped.
                // The command line is searched for the marker.
                if (entry.toInt() > 0 && cmdline.open(QIODevice::ReadOnly) &&
                    cmdline.readAll().contains(ours)) {
                    QFile stat("/proc/" + entry + "/stat");
                    stat.open(QIODevice::ReadOnly);
                    // Zombies, whose stat shows state Z after the closing parenthesis, count as
                    // gone: they have ended but not yet been reaped.
                    if (!stat.readAll().contains(") Z ")) left << entry;
                }
            }
            if (left.isEmpty()) break;
            QThread::msleep(100);
        } while (timer.elapsed() < 5000);
        EXPECT_TRUE(left.isEmpty()) << "office processes left: " << left.join(' ').toStdString();
        // Office pipes in /tmp whose names contain the run's marker mean a socket was left behind.
        QStringList sockets = QDir("/tmp").entryList(
            {"OSL_PIPE_*" + QString::fromLatin1(ours) + "*"}, QDir::System | QDir::AllEntries);
        EXPECT_TRUE(sockets.isEmpty()) << sockets.join(' ').toStdString();
    }

private:
    QString temp_;
    std::unique_ptr<QProcess> process_;
    qint64 pid_ = 0;
};

struct TiffFacts {
    int pages = 0;
    float xres = 0;
    uint16_t bits = 0;
    uint16_t compression = 0;
};

// Resolution, bit depth and compression come from the first page only. Pages are counted by
// walking every directory. A file that cannot be opened gives all zeros, so page checks fail
// instead of crashing.
TiffFacts ReadTiff(const QString& path) {
    TiffFacts facts;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return facts;
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &facts.xres);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &facts.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &facts.compression);
    do {
        ++facts.pages;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return facts;
}

// Files in the folder whose names start with a dot: half-written outputs would.
QStringList HiddenFiles(const QString& folder) {
    // The regular expression keeps only names starting with a dot; hidden and system files are
    // listed so none are missed.
    return QDir(folder)
        .entryList(QDir::Files | QDir::Hidden | QDir::System)
        .filter(QRegularExpression("^\\."));
}

class BatchConvert : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test here needs the installed office, so a machine without it skips them instead
        // of failing.
        if (!ConverterOfficeInstalled())
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
    }
};

TEST_F(BatchConvert, GoodDocumentsOfSeveralKindsBecomeTheirTiffs) {
    TempDir dir;
    const struct {
        QString name;
        int pages;
    } documents[] = {{"letter.rtf", 1},  {"long.rtf", 3},  {"report.docx", 2},
                     {"minutes.odt", 3}, {"notes.txt", 1}, {"page.html", 1}};
    // Documents sit at two depths, so the folder argument must be walked. The outputs still all
    // land flat in out under their base names.
    dir.Write("in/letter.rtf", RtfOfPages(1, "Letter"));
    dir.Write("in/sub/long.rtf", RtfOfPages(3, "Long"));
    QFile::copy(Source() + "/tests/batch/files/report.docx", dir.Path("in/report.docx"));
    QFile::copy(Source() + "/tests/batch/files/minutes.odt", dir.Path("in/sub/minutes.odt"));
    dir.Write("in/notes.txt", "Plain text notes.\nSecond line.\n");
    dir.Write("in/page.html", "<html><body><h1>Page</h1><p>A web page.</p></body></html>");
    // The PDF is not among the --extensions, so it is neither converted nor reported; that is why
    // the count stays at 6 of 6.
    dir.Write("in/skipped.pdf", "%PDF-1.4 not asked for");

    Converter converter(dir);
    const RunResult run =
        converter.Convert({"-j", "2", "--extensions", "rtf,docx,odt,txt,html", "-o",
                           dir.Path("out"), "--report", dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("6 of 6 documents converted")) << run.out.toStdString();
    const QMap<QString, QJsonObject> report =
        ReadReport(dir.Path("report.jsonl"), ReportKey::kInputPath);
    EXPECT_EQ(report.size(), 6);
    for (const auto& document : documents) {
        const QString base = QFileInfo(document.name).completeBaseName();
        const TiffFacts tiff = ReadTiff(dir.Path("out/" + base + ".tiff"));
        EXPECT_EQ(tiff.pages, document.pages) << document.name.toStdString();
        EXPECT_FLOAT_EQ(tiff.xres, 300) << document.name.toStdString();
        // Report keys are full input paths, so each document is found by the path ending in "/"
        // plus its name.
        const auto entry = std::find_if(report.begin(), report.end(), [&](const QJsonObject& o) {
            return o["input"].toString().endsWith("/" + document.name);
        });
        ASSERT_NE(entry, report.end()) << document.name.toStdString();
        EXPECT_EQ((*entry)["status"].toString(), "ok");
        EXPECT_EQ((*entry)["pages"].toInt(), document.pages);
        EXPECT_EQ((*entry)["output"].toString(), dir.Path("out/" + base + ".tiff"));
        EXPECT_GT((*entry)["seconds"].toDouble(), 0);
        // The input as it was read: size and SHA-256; when it started and ended, in UTC.
        QFile input((*entry)["input"].toString());
        ASSERT_TRUE(input.open(QIODevice::ReadOnly));
        const QByteArray bytes = input.readAll();
        EXPECT_EQ((*entry)["size"].toInteger(), bytes.size()) << document.name.toStdString();
        EXPECT_EQ((*entry)["sha256"].toString(),
                  QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        const QDateTime started =
            QDateTime::fromString((*entry)["started"].toString(), Qt::ISODateWithMs);
        const QDateTime ended =
            QDateTime::fromString((*entry)["ended"].toString(), Qt::ISODateWithMs);
        EXPECT_TRUE((*entry)["ended"].toString().endsWith('Z'));
        ASSERT_TRUE(started.isValid() && ended.isValid()) << document.name.toStdString();
        EXPECT_LE(started, ended);
        EXPECT_LE(ended, QDateTime::currentDateTimeUtc());
        // The elapsed time between started and ended must cover the reported seconds. The 1 ms
        // slack allows for rounding, e.g. 1.2345 s rounds to 1235 ms against a span of 1234 ms.
        EXPECT_GE(started.msecsTo(ended), qRound64((*entry)["seconds"].toDouble() * 1000) - 1);
    }
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
        << HiddenFiles(dir.Path("out")).join(' ').toStdString();
    converter.ExpectNothingLeft(run.pid);

    // RunResult again: the outputs exist, so each is refused and none is touched (no office
    // needed).
    const QDateTime before = QFileInfo(dir.Path("out/letter.tiff")).lastModified();
    const RunResult again = converter.Convert(
        {"--extensions", "rtf,docx,odt,txt,html", "-o", dir.Path("out"), dir.Path("in")});
    // Every output already exists, so every document is refused: the exit code is 1 and
    // letter.tiff keeps its modification time.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.contains("letter.rtf: output exists")) << again.err.toStdString();
    EXPECT_EQ(QFileInfo(dir.Path("out/letter.tiff")).lastModified(), before);

    // --overwrite replaces an output, and only through a rename.
    QFile::remove(dir.Path("out/letter.tiff"));
    // The old output is replaced by plain bytes, so a 1-page TIFF afterwards proves it was
    // rewritten. ExpectNothingLeft then shows no temporary copy remained.
    dir.Write("out/letter.tiff", "old bytes");
    const RunResult replaced =
        converter.Convert({"--overwrite", "-o", dir.Path("out"), dir.Path("in/letter.rtf")});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.out.toStdString() << replaced.err.toStdString();
    EXPECT_EQ(ReadTiff(dir.Path("out/letter.tiff")).pages, 1);
    converter.ExpectNothingLeft(replaced.pid);
}

TEST_F(BatchConvert, ImageOptionsReachTheRasteriser) {
    // Only a rasteriser that knows the switches can be asked for them.
    QProcess probe;
    // Nonexistent files are used, so the probe only shows whether the switches are accepted. Exit
    // code 2 is taken to mean they are not, and the test is skipped.
    probe.start(ConverterBin() + "/nconvert",
                {"-xall", "-dpi", "150", "-multi", "-out", "tiff", "-mode", "bw", "-compress", "g4",
                 "-o", "/nonexistent/x.tiff", "/nonexistent/x.pdf"});
    probe.waitForFinished(30000);
    if (probe.exitCode() == 2) GTEST_SKIP() << "this rasteriser has no image switches";

    TempDir dir;
    dir.Write("in/two.rtf", RtfOfPages(2));
    Converter converter(dir);
    const RunResult run = converter.Convert({"--mode", "bw", "--compress", "g4", "--dpi", "150",
                                             "-o", dir.Path("out"), dir.Path("in/two.rtf")});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const TiffFacts tiff = ReadTiff(dir.Path("out/two.tiff"));
    EXPECT_EQ(tiff.pages, 2);
    EXPECT_FLOAT_EQ(tiff.xres, 150);
    // The bw mode with g4 compression must give 1-bit pages with CCITT Group 4 compression at the
    // requested 150 dpi.
    EXPECT_EQ(tiff.bits, 1);
    EXPECT_EQ(tiff.compression, COMPRESSION_CCITTFAX4);
}

// --profile fax: letter and A4 documents become fax files (TIFF Class F) whose pages fill the
// 1728-pixel line, with the text on them.
TEST_F(BatchConvert, TheFaxProfileGivesClassFPagesForLetterAndA4) {
    TempDir dir;
    const QByteArray text = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Liberation Serif;}}\\f0\\fs24 ";
    // The paper sizes are in twips, 1440 to the inch: 12240 by 15840 is 8.5 by 11 inches, and
    // 11906 by 16838 is 8.27 by 11.69 inches.
    dir.Write("in/letter.rtf", text +
                                   "\\paperw12240\\paperh15840 Letter to fax\\par "
                                   "\\page Its second page\\par }");
    dir.Write("in/a4.rtf", text + "\\paperw11906\\paperh16838 A4 to fax\\par }");
    Converter converter(dir);
    const RunResult run = converter.Convert({"--profile", "fax", "-o", dir.Path("out"),
                                             dir.Path("in/letter.rtf"), dir.Path("in/a4.rtf")});
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const struct {
        const char* name;
        int pages;
        uint32_t rows;  // the page's height at 98 lines an inch once its width is 1728 pixels
    } cases[] = {{"letter.tiff", 2, 1074}, {"a4.tiff", 1, 1174}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TIFF* tiff = TIFFOpen(QFile::encodeName(dir.Path("out/") + c.name).constData(), "r");
        ASSERT_NE(tiff, nullptr);
        int pages = 0;
        do {
            ++pages;
            uint32_t width = 0, length = 0, group3 = 0;
            uint16_t compression = 0, photometric = 0, fill = 0, page = 0, count = 0;
            float xres = 0, yres = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
            TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
            TIFFGetField(tiff, TIFFTAG_GROUP3OPTIONS, &group3);
            TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
            TIFFGetField(tiff, TIFFTAG_FILLORDER, &fill);
            TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xres);
            TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yres);
            EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &page, &count));
            EXPECT_EQ(width, 1728u);
            // A tolerance of 2 rows allows for rounding in the rasteriser's scaling.
            EXPECT_NEAR(double(length), double(c.rows), 2);
            EXPECT_EQ(compression, COMPRESSION_CCITTFAX3);
            EXPECT_EQ(group3, uint32_t(GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS));
            EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
            EXPECT_EQ(fill, FILLORDER_MSB2LSB);
            EXPECT_FLOAT_EQ(xres, 204);
            EXPECT_FLOAT_EQ(yres, 98);
            // Page numbers count from zero and the second value is the page total, so page 2 of 2
            // stores 1 and 2.
            EXPECT_EQ(page, pages - 1);
            EXPECT_EQ(count, c.pages);
            EXPECT_EQ(TIFFNumberOfStrips(tiff), 1u);
            // The text is there: some black in the page's top part, and not much of it.
            std::vector<unsigned char> rows(size_t(216) * length);
            ASSERT_EQ(TIFFReadEncodedStrip(tiff, 0, rows.data(), tmsize_t(rows.size())),
                      tmsize_t(rows.size()));
            long top = 0, all = 0;
            for (size_t i = 0; i < rows.size(); i++) {
                const int bits = __builtin_popcount(rows[i]);
                all += bits;
                if (i < rows.size() / 5) top += bits;
            }
            // With white stored as zero, set bits are black. Text means more than 200 black pixels
            // in the top fifth and under a twentieth of the page black overall.
            EXPECT_GT(top, 200);
            EXPECT_LT(all, 1728L * length / 20);
        } while (TIFFReadDirectory(tiff));
        TIFFClose(tiff);
        EXPECT_EQ(pages, c.pages);
    }
    converter.ExpectNothingLeft(run.pid);
}

TEST_F(BatchConvert, BadDocumentsAreReportedWithTheirReasonsAndTheRestConverts) {
    TempDir dir;
    const QString good1 = dir.Write("in/good1.rtf", RtfOfPages(1, "Good"));
    const QString good2 = dir.Write("in/good2.rtf", RtfOfPages(2, "Good"));
    const QString empty = dir.Write("in/empty.rtf", "");
    const QString random =
        dir.Write("in/random.rtf", QByteArray("\x8f\x12\xa0\x07 binary \xff\xfe", 14));
    const QString truncated = dir.Write("in/truncated.rtf", RtfOfPages(3).left(60));
    const QString missing = dir.Path("in/missing.rtf");
    const QString unreadable = dir.Path("in/unreadable.rtf");
    // As root, a chmod of 0 would not block reading. A symbolic link to itself fails to open for
    // every user.
    if (::geteuid() == 0) {
        // Root reads every file: a link to itself cannot be opened by anyone.
        ASSERT_EQ(::symlink("unreadable.rtf", QFile::encodeName(unreadable).constData()), 0);
    } else {
        dir.Write("in/unreadable.rtf", RtfOfPages(1));
        ::chmod(QFile::encodeName(unreadable).constData(), 0);
    }
    // The markers in these names make the office given by --office hang or crash while the
    // document is open.
    const QString hangs = dir.Write("in/hang-me.rtf", RtfOfPages(1, "Hang"));
    const QString crashes = dir.Write("in/crash-me.rtf", RtfOfPages(1, "Crash"));
    const QString list = dir.Write(
        "list.txt",
        (QStringList{good1, empty, random, truncated, missing, unreadable, hangs, crashes, good2}
             .join('\n') +
         '\n')
            .toUtf8());

    Converter converter(dir);
    const RunResult run =
        converter.Convert({"-j", "2", "--recycle", "2", "--timeout", "15", "--office", FakeOffice(),
                           "--from-list", list, "-o", dir.Path("out"), "--report",
                           dir.Path("report.jsonl"), "--log", dir.Path("run.log")});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(ReadTiff(dir.Path("out/good1.tiff")).pages, 1);
    EXPECT_EQ(ReadTiff(dir.Path("out/good2.tiff")).pages, 2);

    const QMap<QString, QJsonObject> report =
        ReadReport(dir.Path("report.jsonl"), ReportKey::kInputPath);
    EXPECT_EQ(report.size(), 9);
    EXPECT_EQ(report[good1]["status"].toString(), "ok");
    EXPECT_EQ(report[good2]["status"].toString(), "ok");
    // The code field is present on successes too, with an empty value, so readers can rely on it.
    EXPECT_EQ(report[good1]["code"].toString(), "");
    EXPECT_TRUE(report[good1].contains("code"));
    const struct {
        QString input;
        const char* reason;
        const char* code;  // stable, whatever the reason's wording
    } bad[] = {
        {empty, "is empty", "empty"},
        {random, "is not an RTF document", "wrong-kind"},
        {truncated, "could not open it", "office-cannot-open"},
        {missing, "does not exist", "not-found"},
        {unreadable, "cannot be read", "unreadable"},
        {hangs, "timed out after 15 s", "timeout"},
        {crashes, "ended while converting it", "office-crashed"},
    };
    // Failures are listed on standard error, the summary on standard output.
    const QString failedSection = run.err.mid(run.err.indexOf("Failed:"));
    EXPECT_FALSE(run.out.contains("Failed:")) << run.out.toStdString();
    for (const auto& b : bad) {
        const QJsonObject entry = report[b.input];
        EXPECT_EQ(entry["status"].toString(), "failed") << b.input.toStdString();
        EXPECT_TRUE(entry["reason"].toString().contains(b.reason))
            << b.input.toStdString() << ": " << entry["reason"].toString().toStdString();
        EXPECT_EQ(entry["code"].toString(), b.code) << b.input.toStdString();
        EXPECT_EQ(entry["pages"].toInt(), 0);
        EXPECT_TRUE(failedSection.contains(b.input + ": ")) << b.input.toStdString();
        EXPECT_FALSE(
            QFileInfo::exists(dir.Path("out/" + QFileInfo(b.input).completeBaseName() + ".tiff")))
            << b.input.toStdString();
    }
    // The summary counts the two good documents and all seven failures. One failure doesn't stop
    // the rest.
    EXPECT_TRUE(run.out.contains("2 of 9 documents converted, 7 failed")) << run.out.toStdString();
    // The log: each document's end with its code, the offices started again after the hang, the
    // crash and every second document, and the summary.
    QFile logFile(dir.Path("run.log"));
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    for (const auto& b : bad) {
        EXPECT_TRUE(log.contains("failed: " + b.input + " [" + b.code + "] "))
            << b.input.toStdString() << "\n"
            << log.toStdString();
    }
    EXPECT_TRUE(log.contains("converted: " + good1 + " -> ")) << log.toStdString();
    // At least one office restart must be logged; the log expectations above give the hang, the
    // crash and recycling as its causes.
    EXPECT_TRUE(log.contains(" restarted (")) << log.toStdString();
    EXPECT_TRUE(log.contains("end: 2 converted, 7 failed, 0 skipped, in ")) << log.toStdString();
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty());
    converter.ExpectNothingLeft(run.pid);
}

// Random bytes and a package without its main part under every kind's name, against real
// documents of several makers: LibreOffice wrote letter.doc, report.docx and minutes.odt; the
// others are hand-made in the shapes Word and Google Docs write (files/make-shapes.py).
TEST_F(BatchConvert, GarbageOfEveryKindFailsWithItsKindAndRealDocumentsOfSeveralMakersConvert) {
    TempDir dir;
    QByteArray random(3000, '\0');
    // The bytes come from a formula, so every run writes the same content.
    for (int i = 0; i < random.size(); ++i) random[i] = char((i * 7919 + 13) * 31 % 251);
    const QByteArray readmeZip = [&] {
        QProcess zip;
        dir.Write("zip/readme.md", "# Read me\n");
        zip.setWorkingDirectory(dir.Path("zip"));
        // Python's zipfile builds a valid archive holding only a Markdown file: a package without
        // a document's main part.
        zip.start("python3", {"-c",
                              "import zipfile; z = zipfile.ZipFile('readme.zip', 'w'); "
                              "z.write('readme.md'); z.close()"});
        zip.waitForFinished(30000);
        QFile file(dir.Path("zip/readme.zip"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    ASSERT_FALSE(readmeZip.isEmpty());
    const struct {
        QString name;
        QByteArray bytes;
        const char* reason;
    } garbage[] = {
        {"random.docx", random, "is not a DOCX document"},
        {"random.odt", random.left(2500), "is not an ODT document"},
        {"random.doc", random.left(4000), "is not a DOC document"},
        {"random.txt", random.left(2048), "is not a TXT document"},
        {"readme.docx", readmeZip, "is not a DOCX document"},
    };
    for (const auto& g : garbage) dir.Write("in/" + g.name, g.bytes);
    const struct {
        const char* name;
        int pages;
    } real[] = {{"letter.doc", 2},       {"report.docx", 2}, {"word-shape.docx", 2},
                {"gdocs-shape.docx", 1}, {"minutes.odt", 3}, {"gdocs-shape.odt", 1}};
    for (const auto& r : real) {
        ASSERT_TRUE(QFile::copy(Source() + "/tests/batch/files/" + r.name,
                                dir.Path(QString("in/") + r.name)));
    }

    Converter converter(dir);
    const RunResult run = converter.Convert({"-j", "2", "--extensions", "doc,docx,odt,txt",
                                             "--name", "{name}.{ext}.tiff", "-o", dir.Path("out"),
                                             "--report", dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    const QMap<QString, QJsonObject> report =
        ReadReport(dir.Path("report.jsonl"), ReportKey::kInputPath);
    // Eleven entries: five garbage files and six real documents. Every garbage file must fail with
    // the fixed code wrong-kind.
    EXPECT_EQ(report.size(), 11);
    for (const auto& g : garbage) {
        const QJsonObject entry = report[dir.Path("in/" + g.name)];
        EXPECT_EQ(entry["status"].toString(), "failed") << g.name.toStdString();
        EXPECT_EQ(entry["reason"].toString(), g.reason) << g.name.toStdString();
        EXPECT_EQ(entry["code"].toString(), "wrong-kind") << g.name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir.Path("out/" + g.name + ".tiff")));
    }
    for (const auto& r : real) {
        const QJsonObject entry = report[dir.Path(QString("in/") + r.name)];
        EXPECT_EQ(entry["status"].toString(), "ok")
            << r.name << ": " << entry["reason"].toString().toStdString();
        EXPECT_EQ(ReadTiff(dir.Path(QString("out/") + r.name + ".tiff")).pages, r.pages) << r.name;
    }
    converter.ExpectNothingLeft(run.pid);
}

// Ten documents, one with a Latin-1 name and one whose name holds terminal escape sequences:
// ten report lines, the Latin-1 one converted under its own bytes, and no escape reaches the
// terminal raw.
TEST_F(BatchConvert, NamesThatAreNotUtf8ConvertAndNamesAreEscapedOnTheTerminal) {
    TempDir dir;
    // Eight plain documents plus the two odd names make the ten report lines.
    for (int i = 1; i <= 8; ++i) dir.Write(QString("in/doc%1.rtf").arg(i), RtfOfPages(1));
    const QByteArray folder = QFile::encodeName(dir.Path("in"));
    const QByteArray latin1 = folder + "/caf\xe9.rtf";
    const QByteArray escape = folder + "/\x1b]0;owned\x07\x1b[2Jred.rtf";
    for (const QByteArray& path : {latin1, escape}) {
        // stdio with raw byte paths is used because the Latin-1 name is not valid UTF-8, so a path
        // through QString would not name it.
        FILE* file = fopen(path.constData(), "wb");
        ASSERT_NE(file, nullptr);
        // The escaped one is no RTF document: it fails, and its name is printed.
        const QByteArray bytes = path == latin1 ? RtfOfPages(2) : QByteArray("not RTF at all");
        fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
        fclose(file);
    }

    Converter converter(dir);
    const RunResult run = converter.Convert(
        {"-j", "2", "-o", dir.Path("out"), "--report", dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    QFile file(dir.Path("report.jsonl"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    EXPECT_EQ(lines.size(), 10);
    const QMap<QString, QJsonObject> report =
        ReadReport(dir.Path("report.jsonl"), ReportKey::kInputPath);
    // The report writes the byte that is not valid UTF-8 as a backslash-x escape, in both the
    // input and the output path.
    const QJsonObject odd = report[dir.Path("in") + "/caf\\xE9.rtf"];
    EXPECT_EQ(odd["status"].toString(), "ok") << odd["reason"].toString().toStdString();
    EXPECT_EQ(odd["output"].toString(), dir.Path("out") + "/caf\\xE9.tiff");
    // Qt cannot name it: it is read by its bytes.
    TIFF* tiff = TIFFOpen((QFile::encodeName(dir.Path("out")) + "/caf\xe9.tiff").constData(), "r");
    ASSERT_NE(tiff, nullptr) << "no output under the input's own bytes";
    EXPECT_EQ(TIFFNumberOfDirectories(tiff), 2);
    TIFFClose(tiff);
    // The escaped name is valid UTF-8, so its report key keeps the escape characters raw, while
    // the terminal output must not.
    const QJsonObject escaped = report[dir.Path("in") + "/\x1b]0;owned\x07\x1b[2Jred.rtf"];
    EXPECT_EQ(escaped["status"].toString(), "failed");
    EXPECT_EQ(escaped["reason"].toString(), "is not an RTF document");
    EXPECT_FALSE(run.out.contains('\x1b')) << run.out.toStdString();
    EXPECT_FALSE(run.err.contains('\x1b')) << run.err.toStdString();
    // On standard error, the control bytes appear as backslash-x escapes followed by the reason.
    EXPECT_TRUE(run.err.contains("\\x1B]0;owned\\x07\\x1B[2Jred.rtf: is not an RTF document"))
        << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("9 of 10 documents converted")) << run.out.toStdString();
    ::unlink((QFile::encodeName(dir.Path("out")) + "/caf\xe9.tiff").constData());
    ::unlink(latin1.constData());
    converter.ExpectNothingLeft(run.pid);
}

TEST_F(BatchConvert, InterruptedBatchLeavesNoPartialOutputAndARerunCompletesIt) {
    TempDir dir;
    QStringList inputs;
    for (int i = 1; i <= 6; ++i) inputs << dir.Write(QString("in/doc%1.rtf").arg(i), RtfOfPages(3));
    Converter converter(dir);
    QProcess* process = converter.Start(
        {"-j", "2", "-o", dir.Path("out"), "--report", dir.Path("first.jsonl"), dir.Path("in")});
    // Stop it once the first document is through (or after a while, whatever it did by then).
    QElapsedTimer timer;
    timer.start();
    // Polls every 20 ms until the first report line appears, the process ends, or 120 s pass.
    while (timer.elapsed() < 120000 && QFileInfo(dir.Path("first.jsonl")).size() == 0 &&
           process->state() == QProcess::Running) {
        QThread::msleep(20);
    }
    // The batch must still be running when the signal is sent. Otherwise the run shows nothing
    // about being interrupted.
    ASSERT_EQ(process->state(), QProcess::Running) << "the batch ended before it could be stopped";
    ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
    QElapsedTimer stopping;
    stopping.start();
    const RunResult first = converter.Finish(60000);
    EXPECT_LT(stopping.elapsed(), 15000) << "stopping took too long";
    // An interrupted run exits with 128 + SIGTERM, i.e. 143, prints "Interrupted", and leaves no
    // hidden partial output or office processes.
    EXPECT_EQ(first.exitCode, 128 + SIGTERM) << first.out.toStdString() << first.err.toStdString();
    EXPECT_TRUE(first.out.contains("Interrupted")) << first.out.toStdString();
    EXPECT_TRUE(HiddenFiles(dir.Path("out")).isEmpty())
        << HiddenFiles(dir.Path("out")).join(' ').toStdString();
    converter.ExpectNothingLeft(first.pid);

    // Whatever is in the output folder is complete, and it is exactly what the report lists.
    const QMap<QString, QJsonObject> firstReport =
        ReadReport(dir.Path("first.jsonl"), ReportKey::kInputPath);
    QMap<QString, QDateTime> converted;
    for (const QString& name : QDir(dir.Path("out")).entryList(QDir::Files)) {
        EXPECT_EQ(ReadTiff(dir.Path("out/" + name)).pages, 3) << name.toStdString();
        converted.insert(name, QFileInfo(dir.Path("out/" + name)).lastModified());
    }
    // Every TIFF in out has all three pages and matches a report entry one for one. With fewer
    // than six, the interrupt came before the end.
    EXPECT_EQ(converted.size(), firstReport.size());
    EXPECT_LT(converted.size(), 6);

    const RunResult second =
        converter.Convert({"-j", "2", "--skip-existing", "-o", dir.Path("out"), "--report",
                           dir.Path("second.jsonl"), dir.Path("in")});
    EXPECT_EQ(second.exitCode, 0) << second.out.toStdString() << second.err.toStdString();
    const QMap<QString, QJsonObject> secondReport =
        ReadReport(dir.Path("second.jsonl"), ReportKey::kInputPath);
    ASSERT_EQ(secondReport.size(), 6);
    for (const QString& input : inputs) {
        const QString name = QFileInfo(input).completeBaseName() + ".tiff";
        EXPECT_EQ(ReadTiff(dir.Path("out/" + name)).pages, 3) << name.toStdString();
        // Converted once: what the first run finished was left alone.
        const bool before = converted.contains(name);
        // With --skip-existing, outputs from the first run are reported as skipped and keep their
        // modification times; only the rest are converted.
        EXPECT_EQ(secondReport[input]["status"].toString(), before ? "skipped" : "ok")
            << name.toStdString();
        if (before) {
            EXPECT_EQ(QFileInfo(dir.Path("out/" + name)).lastModified(), converted[name]);
        }
    }
    converter.ExpectNothingLeft(second.pid);
}

TEST_F(BatchConvert, InputsWithOneOutputNameAreRefusedBeforeAnythingRuns) {
    TempDir dir;
    const QString rtf = dir.Write("in/good.rtf", RtfOfPages(1));
    QFile::copy(Source() + "/tests/batch/files/report.docx", dir.Path("in/good.docx"));
    dir.Write("in/other.rtf", RtfOfPages(1));
    Converter converter(dir);
    const RunResult run =
        converter.Convert({"--extensions", "rtf,docx", "-o", dir.Path("out"), dir.Path("in")});
    // good.rtf and good.docx both map to out/good.tiff. The clash is found before any conversion:
    // exit code 2, with both inputs and the output named.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(rtf)) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(dir.Path("in/good.docx"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(dir.Path("out/good.tiff"))) << run.err.toStdString();
    // Not even other.rtf, which has no clash, is written, and neither is any hidden partial file.
    EXPECT_TRUE(QDir(dir.Path("out")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A folder tree whose documents share names, converted with --keep-tree and a profile: each
// output at its document's place under -o, in the profile's image; a folder of the tree that is a
// link in -o is refused for its documents and nothing is written through it.
TEST_F(BatchConvert, AKeptTreeGivesDocumentsWithOneNameTheirOwnOutputs) {
    TempDir dir;
    const QString inA = dir.Write("in/2019/letter.rtf", RtfOfPages(1, "Letter 2019"));
    const QString inB = dir.Write("in/2020/march/letter.rtf", RtfOfPages(2, "Letter 2020"));
    const QString inTop = dir.Write("in/letter.rtf", RtfOfPages(1, "Letter"));
    const QString inLinked = dir.Write("in/linked/letter.rtf", RtfOfPages(1, "Linked"));
    const QString outside = dir.MakeDir("outside");
    const QString out = dir.MakeDir("out");
    // out/linked points outside. With --keep-tree, in/linked/letter.rtf would be written through
    // it, so that document must be refused.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(out + "/linked").constData()),
              0);

    Converter converter(dir);
    const RunResult run =
        converter.Convert({"--profile", "archive", "--keep-tree", "-j", "1", "-o", out, "--report",
                           dir.Path("report.jsonl"), dir.Path("in")});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(out + "/linked is a link")) << run.err.toStdString();
    EXPECT_TRUE(QDir(outside).isEmpty()) << "written through the link";

    const QMap<QString, QJsonObject> report =
        ReadReport(dir.Path("report.jsonl"), ReportKey::kInputPath);
    const struct {
        QString input;
        QString output;
        int pages;
    } expected[] = {{inA, out + "/2019/letter.tiff", 1},
                    {inB, out + "/2020/march/letter.tiff", 2},
                    {inTop, out + "/letter.tiff", 1}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.output.toStdString());
        EXPECT_EQ(report[e.input]["status"].toString(), "ok");
        EXPECT_EQ(report[e.input]["output"].toString(), e.output);
        const TiffFacts tiff = ReadTiff(e.output);
        EXPECT_EQ(tiff.pages, e.pages);
        EXPECT_FLOAT_EQ(tiff.xres, 300);
        EXPECT_EQ(tiff.bits, 1);
        EXPECT_EQ(tiff.compression, COMPRESSION_CCITTFAX4);
    }
    EXPECT_EQ(report[inLinked]["status"].toString(), "failed");
    for (const QString& folder : {out, out + "/2019", out + "/2020/march"}) {
        EXPECT_TRUE(HiddenFiles(folder).isEmpty()) << HiddenFiles(folder).join(' ').toStdString();
    }
    converter.ExpectNothingLeft(run.pid);
}

TEST_F(BatchConvert, QuietRunOfSkippedDocumentsPrintsNothingAndStartsNoOffice) {
    TempDir dir;
    const QString input = dir.Write("in/done.rtf", RtfOfPages(1));
    // The existing output holds plain text. Unchanged bytes afterwards prove skipping never
    // touched it.
    dir.Write("out/done.tiff", "kept");
    Converter converter(dir);
    // An office that cannot start would fail the document: skipping must not need one.
    const RunResult run =
        converter.Convert({"-q", "--skip-existing", "--office", "/nonexistent/soffice", "-o",
                           dir.Path("out"), "--report", dir.Path("r.jsonl"), input});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    EXPECT_EQ(ReadReport(dir.Path("r.jsonl"), ReportKey::kInputPath)[input]["status"].toString(),
              "skipped");
    QFile kept(dir.Path("out/done.tiff"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "kept");
}

// Failures are listed on standard error whatever the options; the summary (none with -q) on
// standard output. An empty document fails before any office is needed.
TEST_F(BatchConvert, FailuresGoToStandardErrorWithAndWithoutQuiet) {
    // Each pass uses a fresh TempDir and Converter, so the quiet pass sees nothing from the first
    // one.
    for (const bool quiet : {false, true}) {
        TempDir dir;
        const QString input = dir.Write("in/empty.rtf", "");
        Converter converter(dir);
        // The document is empty, so it fails before an office is needed, and the nonexistent
        // office path is never used.
        QStringList arguments{"--office", "/nonexistent/soffice", "-o", dir.Path("out"), input};
        if (quiet) arguments.prepend("-q");
        const RunResult run = converter.Convert(arguments);
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains("Failed:\n  " + input + ": ")) << run.err.toStdString();
        EXPECT_FALSE(run.out.contains("Failed:")) << run.out.toStdString();
        EXPECT_FALSE(run.out.contains(input)) << run.out.toStdString();
        // The summary line appears only without -q. The failure listing goes to standard error
        // either way.
        EXPECT_EQ(run.out.contains("0 of 1 documents converted, 1 failed"), !quiet)
            << run.out.toStdString();
    }
}

}  // namespace
}  // namespace vellumate::testing
