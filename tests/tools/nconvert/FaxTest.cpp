// Fax pages (TIFF Class F): what the rasteriser writes for -fax normal and -fine, read back with
// libtiff tag by tag and bit by bit, decoded and compared with where the page's marks must land,
// and, where spandsp is there, read page by page as a fax transmitter reads the file it sends.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>
#include <string>
#include <vector>

#include "NconvertProgram.h"
#include "PdfFixtures.h"
#include "support/TempDir.h"
#include "tools/nconvert/rasteriser.h"

#ifdef VELLUMATE_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace vellumate::testing {
namespace {

// Runs nconvert; returns its exit status (-1 when it crashed or did not end) and its errors.
int RunNconvert(const QStringList& args, QString* errors = nullptr) {
    QProcess process;
    process.start(NconvertProgram(), args);
    if (!process.waitForStarted(10000) || !process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished(10000);
        return -1;
    }
    if (errors) *errors = QString::fromLocal8Bit(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void WriteBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// A black box on a page, in points from the page's top left corner.
struct Box {
    double left, top, width, height;
};

// The test pages: letter, A4, A5 (narrower than the fax line: kept at its size, centred) and A4
// turned sideways (wider: scaled down to the line). Each holds two black boxes, one near the top
// left and one near the bottom right, so that both scale and place show.
struct TestPage {
    double width, height;
    std::vector<Box> boxes;
};

std::vector<TestPage> TestPages() {
    return {
        {612, 792, {{72, 72, 144, 72}, {400, 650, 140, 90}}},
        {595.28, 841.89, {{60, 50, 200, 100}, {380, 700, 150, 100}}},
        {420, 595, {{36, 36, 100, 50}, {280, 500, 100, 60}}},
        {841.89, 595.28, {{50, 40, 300, 80}, {600, 450, 200, 100}}},
    };
}

std::string TestPdf() {
    std::vector<PdfPage> pages;
    for (const TestPage& t : TestPages()) {
        PdfPage page;
        page.width = t.width;
        page.height = t.height;
        page.content = "0 g\n";
        for (const Box& b : t.boxes) {
            page.content += std::to_string(b.left) + " " +
                            std::to_string(t.height - b.top - b.height) + " " +
                            std::to_string(b.width) + " " + std::to_string(b.height) + " re f\n";
        }
        pages.push_back(page);
    }
    return MakePdf(pages);
}

// Where a page goes on the fax line, worked out here from the fax's own numbers: pages at least
// 95 % of the 1728 pixels wide at 204 dpi fill the line; narrower ones keep 204 dpi, centred.
struct Placement {
    double across, down;  // pixels a point
    double offset;        // left margin in pixels
    long rows;
};

Placement Place(const TestPage& page, int yres) {
    Placement p;
    const double natural = page.width * 204 / 72;
    if (natural >= 0.95 * 1728) {
        p.across = 1728 / page.width;
        p.offset = 0;
    } else {
        p.across = 204.0 / 72;
        p.offset = std::floor((1728 - std::floor(natural + 0.5)) / 2);
    }
    p.down = p.across * yres / 204;
    p.rows = std::lround(page.height * p.down);
    return p;
}

struct FaxPage {
    uint32_t width = 0, length = 0, rowsPerStrip = 0, strips = 0;
    uint32_t subfileType = 0, group3 = 0;
    uint16_t bits = 0, samples = 0, compression = 0, photometric = 0, fillOrder = 0, unit = 0;
    uint16_t page = 0, pages = 0, hasPageNumber = 0, hasFillOrder = 0;
    float xres = 0, yres = 0;
    std::vector<unsigned char> raw;     // the strip as stored
    std::vector<unsigned char> pixels;  // decoded, 216 bytes a row, 1 is black
    bool black(long x, long y) const {
        return (pixels[size_t(y) * 216 + size_t(x) / 8] >> (7 - x % 8)) & 1;
    }
};

std::vector<FaxPage> ReadFax(const QString& path) {
    std::vector<FaxPage> pages;
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif) {
        ADD_FAILURE() << "libtiff cannot open " << path.toStdString();
        return pages;
    }
    do {
        FaxPage p;
        TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &p.subfileType);
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.length);
        TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &p.bits);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &p.compression);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photometric);
        p.hasFillOrder = TIFFGetField(tif, TIFFTAG_FILLORDER, &p.fillOrder);
        TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &p.unit);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &p.xres);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &p.yres);
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &p.group3);
        p.hasPageNumber = TIFFGetField(tif, TIFFTAG_PAGENUMBER, &p.page, &p.pages);
        p.strips = TIFFNumberOfStrips(tif);
        if (p.strips == 1 && p.width == 1728) {
            uint64_t* counts = nullptr;
            TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
            p.raw.resize(counts ? size_t(counts[0]) : 0);
            EXPECT_EQ(TIFFReadRawStrip(tif, 0, p.raw.data(), tmsize_t(p.raw.size())),
                      tmsize_t(p.raw.size()));
            p.pixels.resize(size_t(216) * p.length);
            EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, p.pixels.data(), tmsize_t(p.pixels.size())),
                      tmsize_t(p.pixels.size()))
                << "page " << pages.size() + 1 << " does not decode";
        }
        pages.push_back(std::move(p));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// The end-of-line codes of a Group 3 strip (eleven or more zero bits, then a one: no run code
// holds that many zeros in a row): where each ends, and for two-dimensional data the tag bit
// after it (1: the row is coded one-dimensionally).
struct EndOfLine {
    size_t byte;
    int bit;  // 0 the high bit
    int tag;
};

std::vector<EndOfLine> EndsOfLine(const std::vector<unsigned char>& raw, bool twoD) {
    std::vector<EndOfLine> found;
    int zeros = 0;
    const size_t bits = raw.size() * 8;
    for (size_t i = 0; i < bits; i++) {
        const int bit = (raw[i / 8] >> (7 - i % 8)) & 1;
        if (!bit) {
            zeros++;
            continue;
        }
        if (zeros >= 11) {
            EndOfLine eol{i / 8, int(i % 8), -1};
            if (twoD && i + 1 < bits) {
                i++;
                eol.tag = (raw[i / 8] >> (7 - i % 8)) & 1;
            }
            found.push_back(eol);
        }
        zeros = 0;
    }
    return found;
}

struct FaxCase {
    const char* fax;
    const char* compress;  // nullptr: the rasteriser's own (one-dimensional)
    int yres;
    bool twoD;
};

const FaxCase kCases[] = {
    {"normal", nullptr, 98, false},
    {"fine", "g3", 196, false},
    {"normal", "g3-2d", 98, true},
    {"fine", "g3-2d", 196, true},
};

TEST(NconvertFax, EveryPageFollowsTheClassFRules) {
    TempDir dir;
    const QString pdf = dir.path() + "/pages.pdf";
    WriteBytes(pdf, TestPdf());
    const std::vector<TestPage> expected = TestPages();
    for (const FaxCase& c : kCases) {
        const QString label =
            QString("-fax %1 -compress %2").arg(c.fax, c.compress ? c.compress : "(default)");
        SCOPED_TRACE(label.toStdString());
        const QString out = dir.path() + QString("/%1-%2.tif").arg(c.fax, c.compress);
        QStringList args = {"-xall", "-fax", c.fax};
        if (c.compress) args << "-compress" << c.compress;
        args << QStringList{"-multi", "-out", "tiff", "-o", out, pdf};
        QString errors;
        ASSERT_EQ(RunNconvert(args, &errors), 0) << errors.toStdString();
        const std::vector<FaxPage> pages = ReadFax(out);
        ASSERT_EQ(pages.size(), expected.size());
        for (size_t i = 0; i < pages.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            const FaxPage& p = pages[i];
            const Placement place = Place(expected[i], c.yres);
            EXPECT_EQ(p.subfileType, uint32_t(FILETYPE_PAGE));
            EXPECT_EQ(p.width, 1728u);
            EXPECT_EQ(long(p.length), place.rows);
            EXPECT_EQ(p.bits, 1);
            EXPECT_EQ(p.samples, 1);
            EXPECT_EQ(p.compression, COMPRESSION_CCITTFAX3);
            EXPECT_EQ(p.photometric, PHOTOMETRIC_MINISWHITE);
            EXPECT_TRUE(p.hasFillOrder);
            EXPECT_EQ(p.fillOrder, FILLORDER_MSB2LSB);
            EXPECT_EQ(p.unit, RESUNIT_INCH);
            EXPECT_FLOAT_EQ(p.xres, 204);
            EXPECT_FLOAT_EQ(p.yres, float(c.yres));
            EXPECT_EQ(p.group3, uint32_t(GROUP3OPT_FILLBITS | (c.twoD ? GROUP3OPT_2DENCODING : 0)));
            EXPECT_TRUE(p.hasPageNumber);
            EXPECT_EQ(p.page, i);
            EXPECT_EQ(p.pages, expected.size());
            // The whole page in one strip.
            EXPECT_EQ(p.strips, 1u);
            EXPECT_EQ(p.rowsPerStrip, p.length);
            if (p.raw.empty() || p.pixels.empty()) continue;

            // Every row starts with an end-of-line code that ends on a byte boundary; a
            // two-dimensional page codes every K-th row one-dimensionally, K being 2 at normal
            // and 4 at fine resolution. What follows the last row may be the six codes of the
            // return to control, which need no alignment.
            const std::vector<EndOfLine> eols = EndsOfLine(p.raw, c.twoD);
            ASSERT_TRUE(eols.size() == p.length || eols.size() == p.length + 6)
                << eols.size() << " end-of-line codes for " << p.length << " rows";
            const uint32_t k = c.yres > 150 ? 4 : 2;
            int misaligned = 0, wrongTag = 0;
            for (uint32_t row = 0; row < p.length; row++) {
                misaligned += eols[row].bit != 7;
                if (c.twoD) wrongTag += eols[row].tag != (row % k == 0 ? 1 : 0);
            }
            EXPECT_EQ(misaligned, 0);
            EXPECT_EQ(wrongTag, 0);

            // The boxes are where the page's scale and place put them: solid inside, white just
            // outside, and nothing else on the page is black.
            long black = 0, boxArea = 0;
            for (uint32_t y = 0; y < p.length; y++)
                for (uint32_t x = 0; x < 1728; x++) black += p.black(x, y);
            for (const Box& b : expected[i].boxes) {
                const double x0 = place.offset + b.left * place.across;
                const double x1 = place.offset + (b.left + b.width) * place.across;
                const double y0 = b.top * place.down, y1 = (b.top + b.height) * place.down;
                boxArea += std::lround((x1 - x0) * (y1 - y0));
                int holes = 0, spill = 0;
                for (long y = long(y0) + 2; y < long(y1) - 2; y++)
                    for (long x = long(x0) + 2; x < long(x1) - 2; x++) holes += !p.black(x, y);
                for (long x = long(x0) + 2; x < long(x1) - 2; x++) {
                    spill += p.black(x, long(y0) - 3) + p.black(x, long(y1) + 3);
                }
                for (long y = long(y0) + 2; y < long(y1) - 2; y++) {
                    spill += p.black(long(x0) - 3, y) + p.black(long(x1) + 3, y);
                }
                EXPECT_EQ(holes, 0) << "box at " << b.left << "," << b.top;
                EXPECT_EQ(spill, 0) << "box at " << b.left << "," << b.top;
            }
            EXPECT_NEAR(double(black), double(boxArea), 0.02 * double(boxArea));
        }
    }
}

// Body text stays readable on a fax page at both resolutions: read by OCR from the decoded page
// (normal pages with each row doubled, so that pixels are about square as a fax prints them).
const char* const kFaxLines[] = {
    "Invoice number 4711 due on the first of March",
    "Please call the accounts office about payment",
    "Shipment left the warehouse on Tuesday morning",
};

TEST(NconvertFax, BodyTextStaysReadableAtBothResolutions) {
    if (QStandardPaths::findExecutable("tesseract").isEmpty())
        GTEST_SKIP() << "tesseract is not installed (tesseract-ocr and tesseract-ocr-eng come with "
                        "the set-up)";
    TempDir dir;
    PdfPage page;  // letter
    for (size_t i = 0; i < std::size(kFaxLines); i++) {
        page.content += "BT /F1 11 Tf 72 " + std::to_string(700 - 20 * int(i)) + " Td (" +
                        kFaxLines[i] + ") Tj ET\n";
    }
    const QString pdf = dir.path() + "/text.pdf";
    WriteBytes(pdf, MakePdf({page}));
    for (const char* fax : {"normal", "fine"}) {
        SCOPED_TRACE(fax);
        const QString out = dir.path() + QString("/%1.tif").arg(fax);
        ASSERT_EQ(RunNconvert({"-xall", "-fax", fax, "-multi", "-out", "tiff", "-o", out, pdf}), 0);
        const std::vector<FaxPage> pages = ReadFax(out);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_FALSE(pages[0].pixels.empty());
        const int repeat = QLatin1String(fax) == QLatin1String("normal") ? 2 : 1;
        const QString square = dir.path() + QString("/%1-square.tif").arg(fax);
        TIFF* tif = TIFFOpen(QFile::encodeName(square).constData(), "w");
        ASSERT_NE(tif, nullptr);
        const uint32_t rows = pages[0].length * uint32_t(repeat);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728u);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        for (uint32_t y = 0; y < rows; y++) {
            TIFFWriteScanline(tif,
                              const_cast<unsigned char*>(pages[0].pixels.data()) +
                                  size_t(y / uint32_t(repeat)) * 216,
                              y, 0);
        }
        TIFFClose(tif);
        QProcess ocr;
        ocr.start("tesseract", {square, "stdout"});
        ASSERT_TRUE(ocr.waitForFinished(120000));
        const QString text = QString::fromUtf8(ocr.readAllStandardOutput()).simplified();
        for (const char* line : kFaxLines) {
            EXPECT_TRUE(text.contains(QLatin1String(line), Qt::CaseInsensitive))
                << line << " not in: " << text.toStdString();
        }
    }
}

TEST(NconvertFax, AFaxTransmitterSendsEveryPage) {
#ifndef VELLUMATE_HAVE_SPANDSP
    GTEST_SKIP() << "spandsp was not found when this test was built (libspandsp-dev): the file "
                    "is not read through a fax transmitter";
#else
    TempDir dir;
    const QString pdf = dir.path() + "/pages.pdf";
    WriteBytes(pdf, TestPdf());
    const std::vector<TestPage> expected = TestPages();
    for (const FaxCase& c : kCases) {
        SCOPED_TRACE(std::string(c.fax) + " " + (c.compress ? c.compress : "g3"));
        const QString out = dir.path() + QString("/%1-%2.tif").arg(c.fax, c.compress);
        QStringList args = {"-xall", "-fax", c.fax};
        if (c.compress) args << "-compress" << c.compress;
        args << QStringList{"-multi", "-out", "tiff", "-o", out, pdf};
        ASSERT_EQ(RunNconvert(args), 0);
        t4_tx_state_t* tx = t4_tx_init(nullptr, QFile::encodeName(out).constData(), -1, -1);
        ASSERT_NE(tx, nullptr) << "the transmitter does not take the file";
        EXPECT_EQ(t4_tx_get_pages_in_file(tx), int(expected.size()));
        t4_tx_set_tx_encoding(tx, c.twoD ? T4_COMPRESSION_ITU_T4_2D : T4_COMPRESSION_ITU_T4_1D);
        t4_tx_set_min_bits_per_row(tx, 0);
        for (size_t page = 0; page < expected.size(); page++) {
            SCOPED_TRACE("page " + std::to_string(page + 1));
            ASSERT_EQ(t4_tx_start_page(tx), 0);
            EXPECT_EQ(t4_tx_get_image_width(tx), 1728);
            EXPECT_EQ(t4_tx_get_y_resolution(tx),
                      c.yres > 150 ? T4_Y_RESOLUTION_FINE : T4_Y_RESOLUTION_STANDARD);
            EXPECT_EQ(t4_tx_get_x_resolution(tx), T4_X_RESOLUTION_R8);
            // The page as it goes down the line, to its end.
            uint8_t chunk[4096];
            size_t sent = 0;
            int got;
            while ((got = t4_tx_get_chunk(tx, chunk, sizeof chunk)) == int(sizeof chunk)) {
                sent += size_t(got);
                ASSERT_LT(sent, size_t(64) << 20) << "the page does not end";
            }
            sent += size_t(got);
            EXPECT_GT(sent, 1000u);
            t4_stats_t stats;
            t4_tx_get_transfer_statistics(tx, &stats);
            EXPECT_EQ(stats.width, 1728);
            EXPECT_EQ(long(stats.length), Place(expected[page], c.yres).rows);
            EXPECT_EQ(stats.bad_rows, 0);
            // Asked before the page ends, as a sender does to announce what follows.
            if (page + 1 < expected.size())
                EXPECT_NE(t4_tx_next_page_has_different_format(tx), -1);
            else
                EXPECT_EQ(t4_tx_next_page_has_different_format(tx), -1);
            EXPECT_EQ(t4_tx_end_page(tx), 0);
        }
        t4_tx_free(tx);
    }
#endif
}

// The command lines of fax pages: what they set, and the ones refused because a fax page's
// resolution, pixels and compression are fixed.
TEST(NconvertFax, CommandLines) {
    const struct {
        std::vector<const char*> switches;
        int accepted;
        nc_fax fax;
        nc_compress compress;
    } cases[] = {
        {{"-fax", "normal"}, 1, NC_FAX_NORMAL, NC_COMPRESS_G3},
        {{"-fax", "fine"}, 1, NC_FAX_FINE, NC_COMPRESS_G3},
        {{"-compress", "g3-2d", "-fax", "fine"}, 1, NC_FAX_FINE, NC_COMPRESS_G3_2D},
        {{"-fax", "normal", "-mode", "bw", "-threshold", "40"}, 1, NC_FAX_NORMAL, NC_COMPRESS_G3},
        {{"-fax", "normal", "-dither"}, 1, NC_FAX_NORMAL, NC_COMPRESS_G3},
        // Group 3 at a resolution of one's own, without the fax page.
        {{"-mode", "bw", "-dpi", "200", "-compress", "g3"}, 1, NC_FAX_NONE, NC_COMPRESS_G3},
        {{"-fax", "normal", "-dpi", "204"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-fax", "normal", "-mode", "gray"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-fax", "normal", "-compress", "g4"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-fax", "normal", "-compress", "lzw"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-fax", "superfine"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-fax", "normal", "-fax", "fine"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-fax"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-compress", "g3"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
        {{"-mode", "gray", "-compress", "g3-2d"}, 0, NC_FAX_NONE, NC_COMPRESS_LZW},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("nconvert"), const_cast<char*>("-xall")};
        for (const char* a : c.switches) argv.push_back(const_cast<char*>(a));
        for (const char* a : {"-multi", "-out", "tiff", "-o", "out.tif", "in.pdf"})
            argv.push_back(const_cast<char*>(a));
        std::string line;
        for (char* a : argv) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        nc_options o = nc_default_options();
        const char *out = nullptr, *in = nullptr;
        const int rc = nc_parse_command_line(int(argv.size()), argv.data(), &o, &out, &in);
        ASSERT_EQ(rc == 0, bool(c.accepted));
        if (!c.accepted) continue;
        EXPECT_EQ(o.fax, c.fax);
        EXPECT_EQ(o.compress, c.compress);
        EXPECT_EQ(o.mode, NC_MODE_BW);
    }
}

// Options that reach the library without the command line are checked there too.
TEST(NconvertFax, ContradictoryOptionsAreRefusedByTheLibrary) {
    TempDir dir;
    const QString pdf = dir.path() + "/pages.pdf";
    WriteBytes(pdf, TestPdf());
    nc_options o = nc_default_options();
    o.fax = NC_FAX_NORMAL;  // with automatic pages and LZW
    char message[256] = "";
    EXPECT_NE(nc_convert(QFile::encodeName(pdf).constData(),
                         QFile::encodeName(dir.path() + "/out.tif").constData(), &o, message,
                         sizeof message),
              0);
    EXPECT_NE(std::string(message).find("fax"), std::string::npos) << message;
    o.mode = NC_MODE_BW;
    o.compress = NC_COMPRESS_G4;
    EXPECT_NE(nc_convert(QFile::encodeName(pdf).constData(),
                         QFile::encodeName(dir.path() + "/out.tif").constData(), &o, message,
                         sizeof message),
              0);
    EXPECT_FALSE(QFile::exists(dir.path() + "/out.tif"));
    o.compress = NC_COMPRESS_G3_2D;
    EXPECT_EQ(nc_convert(QFile::encodeName(pdf).constData(),
                         QFile::encodeName(dir.path() + "/out.tif").constData(), &o, message,
                         sizeof message),
              0)
        << message;
}

}  // namespace
}  // namespace vellumate::testing
