// What the batch converter does with a finished rasterisation: the rasteriser's command line, the
// check of the TIFF it wrote, the move into place, and the report line.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "batch/BatchRun.h"
#include "batch/Rasteriser.h"
#include "batch/RunReporter.h"
#include "diag/Failure.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;

// A TIFF of `pages` small pages with the given layout.
void WriteTiff(const QString& path, int pages, float dpi, uint16_t bits, uint16_t samples,
               uint16_t compression) {
    // TIFFOpen in "w" mode creates or truncates the file; ASSERT_NE can stop the test here only
    // because this helper returns void.
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
    ASSERT_NE(tiff, nullptr);
    const uint32_t width = 16, height = 8;
    // One row holds width × bits × samples bits, rounded up to whole bytes. For example, 16 × 8 ×
    // 3 = 384 bits gives 48 bytes for RGB, and 16 × 1 × 1 = 16 bits gives 2 bytes for bilevel.
    std::vector<unsigned char> row((width * bits * samples + 7) / 8, 0);
    for (int page = 0; page < pages; ++page) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        // Three samples are tagged RGB; any other count is tagged min-is-white, which serves both
        // the 1-bit and the 8-bit one-sample files below.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                     samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Both resolutions are written as floats with the unit set to inches, so the read-back
        // check sees them as dots per inch.
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, dpi);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, dpi);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        // Every row is the same zero-filled buffer, since only the page layout tags matter to
        // these tests.
        for (uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
        // Each TIFFWriteDirectory closes one page, so the file ends up with `pages` directories,
        // and that is the page count VerifyTiff is expected to report.
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
}

// An empty mode or compress means "not asked for": the command-line test shows neither flag is
// emitted, and the check test shows any mode or compression is accepted.
ImageOptions Image(int dpi, const QString& mode = {}, const QString& compress = {}) {
    ImageOptions image;
    image.dpi = dpi;
    image.mode = mode;
    image.compress = compress;
    return image;
}

TEST(BatchRasteriser, CommandLineKeepsTheFixedFormAndAddsOnlyWhatWasAsked) {
    // The fixed form is the program, then -xall, -dpi N, -multi, -out tiff, then -o with the
    // output and the input last.
    EXPECT_EQ(RasteriserArguments("nconvert", Image(300), "out.tiff", "in.pdf"),
              QStringList({"nconvert", "-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o",
                           "out.tiff", "in.pdf"}));
    // Threshold and dither are set directly on the options, since Image() only takes dpi, mode and
    // compress.
    ImageOptions bw = Image(200, "bw", "g4");
    bw.threshold = 40;
    bw.dither = true;
    // Asked-for options go between the fixed part and -o, in the order mode, threshold, dither,
    // compress. Names starting with "-" stay in their fixed places after -o and at the very end.
    EXPECT_EQ(
        RasteriserArguments("nconvert", bw, "-o.tiff", "-x.pdf"),
        QStringList({"nconvert", "-xall", "-dpi", "200", "-multi", "-out", "tiff", "-mode", "bw",
                     "-threshold", "40", "-dither", "-compress", "g4", "-o", "-o.tiff", "-x.pdf"}));
}

// Each case pairs a written file with the options it is checked against. A non-empty reason must
// appear inside the returned problem text.
TEST(BatchRasteriser, TheTiffIsCheckedAgainstWhatWasAsked) {
    TempDir dir;
    const QString rgb = dir.Path("rgb.tiff");
    const QString bw = dir.Path("bw.tiff");
    const QString grey150 = dir.Path("grey150.tiff");
    // Three layouts are written: 3 RGB pages at 300 dpi with LZW, 2 bilevel pages at 300 dpi with
    // Group 4, and 1 grey page at 150 dpi with deflate.
    WriteTiff(rgb, 3, 300, 8, 3, COMPRESSION_LZW);
    WriteTiff(bw, 2, 300, 1, 1, COMPRESSION_CCITTFAX4);
    WriteTiff(grey150, 1, 150, 8, 1, COMPRESSION_ADOBE_DEFLATE);
    // A text file with a .tiff name, unlike the missing file in the last case, exists but cannot
    // be parsed; both are expected to give the same "cannot be read" reason.
    const QString notTiff = dir.Write("text.tiff", "not a TIFF");
    const struct {
        QString path;
        ImageOptions image;
        int pages;           // when right
        const char* reason;  // empty: right
    } cases[] = {
        {rgb, Image(300), 3, ""},
        {rgb, Image(300, "color", "lzw"), 3, ""},
        {rgb, Image(300, "auto"), 3, ""},
        {rgb, Image(200), 0, "has 300 dpi, not 200"},
        {rgb, Image(300, "gray"), 0, "not in gray mode"},
        {rgb, Image(300, {}, "deflate"), 0, "not deflate-compressed"},
        {bw, Image(300, "bw", "g4"), 2, ""},
        {bw, Image(300, "color"), 0, "not in color mode"},
        {grey150, Image(150, "gray", "deflate"), 1, ""},
        {grey150, Image(300, "gray"), 0, "has 150 dpi"},
        {notTiff, Image(300), 0, "cannot be read"},
        {dir.Path("missing.tiff"), Image(300), 0, "cannot be read"},
    };
    for (const auto& c : cases) {
        // Starting at -1 shows that VerifyTiff always writes the count: 0 when it reports a
        // problem, the page total when it does not.
        int pages = -1;
        const QString problem = VerifyTiff(c.path, c.image, &pages);
        const std::string label = c.path.toStdString() + " " + c.image.mode.toStdString() + " " +
                                  c.image.compress.toStdString() + " " +
                                  std::to_string(c.image.dpi);
        // Dereferencing the reason tests its first character, so the empty literal selects the
        // success branch.
        if (*c.reason) {
            EXPECT_TRUE(problem.contains(c.reason)) << label << ": " << problem.toStdString();
            EXPECT_EQ(pages, 0) << label;
        } else {
            EXPECT_TRUE(problem.isEmpty()) << label << ": " << problem.toStdString();
            EXPECT_EQ(pages, c.pages) << label;
        }
    }
}

// Fax pages: "-fax" in place of "-dpi", and the read-back check wants the fax's width and
// resolutions.
TEST(BatchRasteriser, FaxPagesAreAskedForAndChecked) {
    // The dpi of 300 is given, but the expected command line below carries no -dpi at all once a
    // fax resolution is set.
    ImageOptions fax = Image(300, "bw", "g3-2d");
    fax.fax = "fine";
    // "-fax fine" takes the place of "-dpi 300". Mode and compression follow it as in the non-fax
    // form.
    EXPECT_EQ(RasteriserArguments("nconvert", fax, "out.tiff", "in.pdf"),
              QStringList({"nconvert", "-xall", "-multi", "-out", "tiff", "-fax", "fine", "-mode",
                           "bw", "-compress", "g3-2d", "-o", "out.tiff", "in.pdf"}));

    TempDir dir;
    // Two pages as a fax gateway takes them (1728 pixels, 204 x 98 dpi, Group 3), and the same
    // pages 1700 pixels wide.
    auto write = [&](const QString& name, uint32_t width) {
        const QString path = dir.Path(name);
        TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "w");
        EXPECT_NE(tiff, nullptr);
        // At one bit per pixel, 1728 pixels fill (1728 + 7) / 8 = 216 bytes and 1700 pixels fill
        // 213 bytes.
        std::vector<unsigned char> row((width + 7) / 8, 0);
        for (int page = 0; page < 2 && tiff; ++page) {
            TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
            TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 8u);
            TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
            // Every page is 204 × 98 dpi. The cases below show that this matches the "normal" fax
            // resolution, while "fine" expects 204 × 196.
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 98.0f);
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            for (uint32_t y = 0; y < 8; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
            TIFFWriteDirectory(tiff);
        }
        if (tiff) TIFFClose(tiff);
        return path;
    };
    const QString normal = write("normal.tiff", 1728);
    const QString narrow = write("narrow.tiff", 1700);
    // The 300 dpi set here is overridden by the fax resolution in every case except the last one,
    // which leaves the fax field empty.
    auto faxImage = [](const char* resolution, const char* compress) {
        ImageOptions image = Image(300, "bw", compress);
        image.fax = resolution;
        return image;
    };
    const struct {
        QString path;
        ImageOptions image;
        const char* reason;  // empty: right
    } cases[] = {
        {normal, faxImage("normal", "g3-2d"), ""},
        {normal, faxImage("normal", "g3"), ""},
        {normal, faxImage("normal", ""), ""},
        {normal, faxImage("fine", "g3"), "has 204 x 98 dpi, not the fax's 204 x 196"},
        {normal, faxImage("normal", "g4"), "not g4-compressed"},
        {narrow, faxImage("normal", "g3"), "1700 pixels wide, not the fax width 1728"},
        // Without the fax, the same file is one of the wrong resolution.
        {normal, Image(300, "bw", "g3"), "has 204 dpi, not 300"},
    };
    for (const auto& c : cases) {
        int pages = -1;
        const QString problem = VerifyTiff(c.path, c.image, &pages);
        const std::string label = c.path.toStdString() + " " + c.image.fax.toStdString() + " " +
                                  c.image.compress.toStdString();
        // Failing cases here check only the reason, not the page count.
        if (*c.reason) {
            EXPECT_TRUE(problem.contains(c.reason)) << label << ": " << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.isEmpty()) << label << ": " << problem.toStdString();
            EXPECT_EQ(pages, 2) << label;
        }
    }
}

TEST(BatchRasteriser, FinishedFilesReplaceOnlyWhenAsked) {
    TempDir dir;
    // A file that cannot be opened reads as "<missing>", so a vanished output fails the equality
    // check instead of matching an empty result.
    auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    };
    // Nothing there yet: moved in, whichever way.
    for (const bool replace : {false, true}) {
        // The flag goes into both names, so each pass uses its own part and output files.
        const QString part = dir.Write(QString(".part-%1").arg(replace), "new");
        const QString out = dir.Path(QString("fresh-%1.tiff").arg(replace));
        PublishOutput(part, out, replace);
        EXPECT_EQ(read(out), "new");
        // The part file is gone after publishing, so it was moved into place and not copied.
        EXPECT_FALSE(QFile::exists(part));
    }
    // Something there: refused and both left as they are, or replaced when asked.
    const QString part = dir.Write(".part", "new");
    const QString out = dir.Write("taken.tiff", "old");
    // Without replace, an existing output makes PublishOutput throw a Failure whose description
    // contains "appeared". Reaching the next line means nothing was thrown.
    try {
        PublishOutput(part, out, false);
        ADD_FAILURE() << "an existing output was replaced";
    } catch (const Failure& failure) {
        EXPECT_TRUE(failure.description().contains("appeared"))
            << failure.description().toStdString();
    }
    // A refusal leaves both the old output and the part file exactly as they were, so the same
    // part can still be published with replace.
    EXPECT_EQ(read(out), "old");
    EXPECT_EQ(read(part), "new");
    PublishOutput(part, out, true);
    EXPECT_EQ(read(out), "new");
    EXPECT_FALSE(QFile::exists(part));
}

// A link planted at the output's name: never written through; replaced itself only when asked.
TEST(BatchRasteriser, APlantedLinkIsNeverWrittenThrough) {
    TempDir dir;
    const QString victim = dir.Write("victim.txt", "precious");
    const QString out = dir.Path("out.tiff");
    // The output name is a symbolic link to an existing file with known contents.
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(out).constData()),
              0);
    const QString part = dir.Write(".part", "new");
    // The link counts as something already at the output name, so without replace the call throws
    // and the link stays.
    EXPECT_THROW(PublishOutput(part, out, false), Failure);
    EXPECT_TRUE(QFileInfo(out).isSymLink());
    // With replace, the link itself is swapped for the new file. The victim keeps its contents, so
    // nothing was written through the link.
    PublishOutput(part, out, true);
    EXPECT_FALSE(QFileInfo(out).isSymLink());
    QFile file(victim), replaced(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly) && replaced.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "precious");
    EXPECT_EQ(replaced.readAll(), "new");
}

// The progress line never reaches a terminal's last column (where it would wrap and print one
// line per update): the least useful parts go first, the counts stay.
TEST(BatchProgress, TheLineFitsEveryWidthAndKeepsTheCounts) {
    // Each case gives the counts, the elapsed seconds, the terminal width, and the exact line
    // expected.
    const struct {
        int settled, total, failed;
        double elapsed;
        int width;
        const char* line;
    } cases[] = {
        {3, 10, 1, 12, 80, "3/10 done, 1 failed, 0:12 elapsed, about 0:28 left"},
        {3, 10, 1, 12, 51, "3/10 done, 1 failed, 0:12 elapsed, about 0:28 left"},
        {3, 10, 1, 12, 50, "3/10 done, 1 failed, 0:12 elapsed"},
        {3, 10, 1, 12, 40, "3/10 done, 1 failed, 0:12 elapsed"},
        {3, 10, 1, 12, 34, "3/10 done, 1 failed, 0:12 elapsed"},
        {3, 10, 1, 12, 33, "3/10 done, 1 failed"},
        {3, 10, 1, 12, 20, "3/10 done, 1 failed"},
        {3, 10, 1, 12, 19, "3/10, 1 failed"},
        {3, 10, 1, 12, 10, "3/10"},
        {3, 10, 1, 12, 5, "3/10"},
        {3, 10, 1, 12, 3, "3/"},
        {3, 10, 1, 12, 0, "3"},
        {0, 10, 0, 2, 80, "0/10 done, 0 failed, 0:02 elapsed"},
        {10, 10, 0, 3725, 80, "10/10 done, 0 failed, 1:02:05 elapsed"},
        {12345, 100000, 17, 3600, 40, "12345/100000 done, 17 failed"},
    };
    for (const auto& c : cases) {
        const QString line = ProgressLine(c.settled, c.total, c.failed, c.elapsed, c.width);
        EXPECT_EQ(line.toStdString(), c.line) << "width " << c.width;
        // The line is always shorter than the width, so it never touches the last column. The
        // floor of 2 allows the single character kept at widths 0 and 1.
        EXPECT_LT(line.size(), std::max(c.width, 2)) << "width " << c.width;
    }
}

// A long document being rendered shows its page, so that one 870-page document does not sit at
// "0/1 done": the page stays before the times, and narrower lines drop the name's start, then the
// name, before they drop the page.
TEST(BatchProgress, ALongDocumentShowsItsPageAtEveryWidth) {
    // The document is letter.rtf at page 412 of 870, as the expected lines spell out.
    const PageProgress letter{"letter.rtf", 412, 870};
    const struct {
        int settled, total, failed;
        double elapsed;
        int width;
        const char* line;
    } cases[] = {
        {3, 10, 1, 12, 80,
         "3/10 done, 1 failed, 0:12 elapsed, about 0:28 left \u00b7 letter.rtf page 412/870"},
        {3, 10, 1, 12, 76, "3/10 done, 1 failed, 0:12 elapsed \u00b7 letter.rtf page 412/870"},
        {3, 10, 1, 12, 60, "3/10 done, 1 failed, 0:12 elapsed \u00b7 letter.rtf page 412/870"},
        {3, 10, 1, 12, 59, "3/10 done, 1 failed \u00b7 letter.rtf page 412/870"},
        {3, 10, 1, 12, 45, "3/10 done \u00b7 letter.rtf page 412/870"},
        {3, 10, 1, 12, 35, "3/10 done \u00b7 \u2026tter.rtf page 412/870"},
        {3, 10, 1, 12, 32, "3/10 done \u00b7 page 412/870"},
        {3, 10, 1, 12, 24, "3/10 \u00b7 page 412/870"},
        {3, 10, 1, 12, 19, "3/10, 1 failed"},
        {0, 1, 0, 30, 80, "0/1 done, 0 failed, 0:30 elapsed \u00b7 letter.rtf page 412/870"},
    };
    for (const auto& c : cases) {
        const QString line =
            ProgressLine(c.settled, c.total, c.failed, c.elapsed, c.width, &letter);
        // The comparison is done as QString because the line holds a middle dot and an ellipsis.
        // The width limit on the next line counts QString units.
        EXPECT_EQ(line, QString::fromUtf8(c.line))
            << "width " << c.width << ": " << line.toStdString();
        EXPECT_LT(line.size(), std::max(c.width, 2)) << "width " << c.width;
    }
}

TEST(BatchProgress, TheWidthComesFromTheTerminalOrColumns) {
    // Not a terminal: COLUMNS, else 80.
    const QByteArray saved = qgetenv("COLUMNS");
    const bool had = qEnvironmentVariableIsSet("COLUMNS");
    int pipeEnds[2];
    // The read end of a pipe is not a terminal, so the width has to come from COLUMNS.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    qputenv("COLUMNS", "40");
    EXPECT_EQ(TerminalWidth(pipeEnds[0]), 40);
    // A COLUMNS value that is not a number falls back to 80, the same as an unset one.
    qputenv("COLUMNS", "junk");
    EXPECT_EQ(TerminalWidth(pipeEnds[0]), 80);
    qunsetenv("COLUMNS");
    EXPECT_EQ(TerminalWidth(pipeEnds[0]), 80);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // If COLUMNS was not set before, it stays unset after the qunsetenv above.
    if (had) qputenv("COLUMNS", saved);
}

TEST(BatchReport, OneJsonObjectPerDocumentWhateverItsPath) {
    Document document;
    // The input name holds a quote and a newline, which the JSON escaping must keep inside one
    // line.
    document.input = "/in/odd \"name\"\nwith line.rtf";
    document.output = "/out/odd.tiff";
    document.status = Status::Failed;
    document.reason = "is not an RTF document";
    document.seconds = 1.23456;
    const QByteArray line = ReportLine(document);
    EXPECT_FALSE(line.contains('\n'));
    // The report line is parsed as a single JSON object, with one field checked per document
    // property.
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(object["input"].toString(), document.input);
    EXPECT_EQ(object["output"].toString(), document.output);
    EXPECT_EQ(object["status"].toString(), "failed");
    EXPECT_EQ(object["reason"].toString(), document.reason);
    // toInt(-1) returns -1 for a missing or non-integer field, so reading 0 shows that "pages" is
    // written even for a failed document.
    EXPECT_EQ(object["pages"].toInt(-1), 0);
    // Seconds are rounded to three decimals: 1.23456 becomes 1.235.
    EXPECT_DOUBLE_EQ(object["seconds"].toDouble(), 1.235);
    // The status is written as a lowercase word, "failed" or "skipped".
    document.status = Status::Skipped;
    EXPECT_EQ(QJsonDocument::fromJson(ReportLine(document)).object()["status"].toString(),
              "skipped");
}

}  // namespace
}  // namespace vellumate::batch
