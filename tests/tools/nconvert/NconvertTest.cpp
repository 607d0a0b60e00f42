// The rasteriser program: what it writes, what it refuses, and that it never leaves a partial
// or replaced output behind. Fixtures are small PDFs written by the test itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>

#include "NconvertProgram.h"
#include "PdfFixtures.h"
#include "support/TempDir.h"
#include "tools/nconvert/RasteriserResource.h"

extern "C" {
#include "convert.h"
#include "g4.h"
#include "lzw.h"
#include "render.h"
}

namespace vellumate::testing {
namespace {

const QString kUsage =
    "usage: nconvert -xall [-dpi 50..1200] [-mode auto|color|gray|bw] [-threshold 1..99] [-dither] "
    "[-compress lzw|deflate|none|g4|g3|g3-2d] [-fax normal|fine] [-pages LIST] [-split] -multi "
    "-out tiff -o OUT IN\n";

struct RunResult {
    int exitCode = -1;
    QString errors;
};

RunResult RunNconvert(const QStringList& args, int bound_ms = 300000) {
    QProcess process;
    process.start(NconvertProgram(), args);
    EXPECT_TRUE(process.waitForStarted(10000))
        << "cannot start " << NconvertProgram().toStdString();
    if (!process.waitForFinished(bound_ms)) {
        ADD_FAILURE() << "nconvert did not end within " << bound_ms << " ms";
        process.kill();
        process.waitForFinished(10000);
    }
    RunResult run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

QStringList Args(const QString& out, const QString& in) {
    return {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, in};
}

// The program's line with `switches` after "-xall".
QStringList ArgsWith(const QStringList& switches, const QString& out, const QString& in) {
    QStringList args = {"-xall"};
    args << switches << QStringList{"-multi", "-out", "tiff", "-o", out, in};
    return args;
}

void WriteBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

QStringList Entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct TiffPage {
    uint32_t width = 0, height = 0;
    uint16_t samples = 0, bits = 0, photometric = 0, compression = 0, unit = 0;
    uint16_t predictor = PREDICTOR_NONE;  // also when the codec has no such tag
    float xres = 0, yres = 0;
    std::vector<unsigned char> pixels;  // rows as stored (1-bit rows packed, 8 pixels a byte)
};

std::vector<TiffPage> ReadTiff(const QString& path) {
    std::vector<TiffPage> pages;
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return pages;
    }
    do {
        TiffPage page;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &page.samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &page.compression);
        TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &page.unit);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &page.xres);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &page.yres);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &page.predictor);
        page.pixels.resize(size_t(TIFFScanlineSize(tif)) * page.height);
        size_t at = 0;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); s++) {
            const tmsize_t got = TIFFReadEncodedStrip(tif, s, page.pixels.data() + at, -1);
            if (got < 0) {
                ADD_FAILURE() << "strip " << s << " does not decode";
                break;
            }
            at += size_t(got);
        }
        EXPECT_EQ(at, page.pixels.size());
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

// Page contents. Helvetica text, a 0.5 pt rule at a fractional position, grey fills.
const char kGreyPage[] =
    "BT /F1 28 Tf 72 700 Td (Grey page: text and rules) Tj ET\n"
    "0 G 0.5 w 72 650.3 m 540 650.3 l S 300.2 600 m 300.2 400 l S\n"
    "0.6 g 100 300 200 50 re f\n";
const char kColourPage[] =
    "1 0 0 rg 100 100 200 200 re f\n"
    "BT /F1 24 Tf 0 0 0.8 rg 72 700 Td (Colour page) Tj ET\n";

// The document most tests use: Letter grey, Letter colour, A4 turned by 90 degrees.
std::vector<PdfPage> ThreePages() {
    return {{612, 792, kGreyPage, 0},
            {612, 792, kColourPage, 0},
            {595.303937, 841.889764, kGreyPage, 90}};
}

// MuPDF's own rendering of a page at 300 dpi, with the stroke width setting the program uses.
struct Reference {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
    explicit Reference(const QString& pdf) {
        ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
        fz_register_document_handlers(ctx);
        fz_set_graphics_min_line_width(ctx, NC_MIN_LINE_WIDTH_PX);
        doc = fz_open_document(ctx, QFile::encodeName(pdf).constData());
    }
    ~Reference() {
        fz_drop_document(ctx, doc);
        fz_drop_context(ctx);
    }
    fz_pixmap* MuPdfRender(int number) {
        fz_page* page = fz_load_page(ctx, doc, number);
        fz_pixmap* pix = fz_new_pixmap_from_page(ctx, page, fz_scale(300.0f / 72, 300.0f / 72),
                                                 fz_device_rgb(ctx), 0);
        fz_drop_page(ctx, page);
        return pix;
    }
};

void ExpectSameRgb(const TiffPage& page, fz_pixmap* pix) {
    ASSERT_EQ(page.width, uint32_t(pix->w));
    ASSERT_EQ(page.height, uint32_t(pix->h));
    ASSERT_EQ(page.samples, 3);
    ASSERT_EQ(pix->stride, ptrdiff_t(pix->w) * 3);
    EXPECT_EQ(0, std::memcmp(page.pixels.data(), pix->samples, page.pixels.size()));
}

void ExpectSameGrey(const TiffPage& page, fz_pixmap* pix) {
    ASSERT_EQ(page.width, uint32_t(pix->w));
    ASSERT_EQ(page.height, uint32_t(pix->h));
    ASSERT_EQ(page.samples, 1);
    size_t differing = 0;
    for (size_t i = 0; i < page.pixels.size(); i++) {
        const unsigned char* rgb = pix->samples + 3 * i;
        if (rgb[0] != rgb[1] || rgb[1] != rgb[2] || page.pixels[i] != rgb[0]) differing++;
    }
    EXPECT_EQ(differing, 0u);
}

TEST(Nconvert, ThreePagesGiveThreeTiffPagesAt300DpiPixelIdenticalToMuPdf) {
    TempDir dir;
    const QString pdf = dir.Path("three.pdf");
    const QString out = dir.Path("three.tiff");
    WriteBytes(pdf, MakePdf(ThreePages()));

    const RunResult run = RunNconvert(Args(out, pdf));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.isEmpty());
    EXPECT_EQ(Entries(dir.path()), QStringList({"three.pdf", "three.tiff"}));

    const std::vector<TiffPage> pages = ReadTiff(out);
    ASSERT_EQ(pages.size(), 3u);
    const uint32_t sizes[3][2] = {{2550, 3300}, {2550, 3300}, {3508, 2480}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pages[i].width, sizes[i][0]);
        EXPECT_EQ(pages[i].height, sizes[i][1]);
        EXPECT_EQ(pages[i].bits, 8);
        EXPECT_EQ(pages[i].compression, COMPRESSION_LZW);
        EXPECT_EQ(pages[i].unit, RESUNIT_INCH);
        EXPECT_FLOAT_EQ(pages[i].xres, 300);
        EXPECT_FLOAT_EQ(pages[i].yres, 300);
    }
    EXPECT_EQ(pages[0].photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(pages[1].photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(pages[2].photometric, PHOTOMETRIC_MINISBLACK);
    // Differencing helps colour pages only; grey text compresses better without it.
    EXPECT_EQ(pages[0].predictor, PREDICTOR_NONE);
    EXPECT_EQ(pages[1].predictor, PREDICTOR_HORIZONTAL);
    EXPECT_EQ(pages[2].predictor, PREDICTOR_NONE);

    // Letter pages are a whole number of pixels, so MuPDF's own page raster has our size.
    Reference reference(pdf);
    fz_pixmap* grey = reference.MuPdfRender(0);
    ExpectSameGrey(pages[0], grey);
    fz_drop_pixmap(reference.ctx, grey);
    fz_pixmap* colour = reference.MuPdfRender(1);
    ExpectSameRgb(pages[1], colour);
    fz_drop_pixmap(reference.ctx, colour);
    // A4 is not: MuPDF rounds outward to 2481 x 3509, we round to the nearest pixel as other
    // renderers do; compare with the program's render function.
    fz_pixmap* a4 = nc_render_page(reference.ctx, reference.doc, 2, 300, 3508, 2480);
    ExpectSameGrey(pages[2], a4);
    fz_drop_pixmap(reference.ctx, a4);
}

TEST(Nconvert, PageSizesRoundToTheNearestPixel) {
    EXPECT_EQ(nc_pixels(595.303937f, 300), 2480);  // LibreOffice's A4
    EXPECT_EQ(nc_pixels(841.889764f, 300), 3508);
    EXPECT_EQ(nc_pixels(612, 300), 2550);
    EXPECT_EQ(nc_pixels(0.1f, 300), 0);
    EXPECT_EQ(nc_pixels(-5, 300), 0);
}

TEST(Nconvert, HalfPointRulesHaveSolidCore) {
    // MuPDF alone draws a 0.5 pt rule at 300 dpi as one black row between two grey ones; the
    // program widens strokes so that at least two rows are black, like other renderers' output.
    TempDir dir;
    const QString pdf = dir.Path("rules.pdf");
    WriteBytes(pdf, MakePdf({{612, 792, "0 G 0.5 w 72 650.3 m 540 650.3 l S", 0},
                             {612, 792, "0 G 0.5 w 300.2 700 m 300.2 100 l S", 0}}));
    fz_context* ctx = nc_new_context();
    fz_document* doc = nc_open_pdf(ctx, QFile::encodeName(pdf).constData());
    for (int number = 0; number < 2; number++) {
        fz_pixmap* pix = nc_render_page(ctx, doc, number, 300, 2550, 3300);
        int black = 0;
        for (int i = 0; i < 3300; i++) {
            // across the horizontal rule at x = 1000, across the vertical one at y = 1500
            const int x = number == 0 ? 1000 : i, y = number == 0 ? i : 1500;
            if (x < pix->w && pix->samples[(size_t(y) * pix->w + x) * 3] <= 16) black++;
        }
        EXPECT_GE(black, 2) << "page " << number + 1;
        fz_drop_pixmap(ctx, pix);
    }
    fz_drop_document(ctx, doc);
    nc_drop_context(ctx);
}

TEST(Nconvert, ExistingOutputIsLeftUntouched) {
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    const QString out = dir.Path("out.tiff");
    WriteBytes(pdf, MakePdf(ThreePages()));
    WriteBytes(out, "earlier result");

    const RunResult run = RunNconvert(Args(out, pdf));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.startsWith("nconvert: ")) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("already exists"));
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("earlier result"));
    EXPECT_EQ(Entries(dir.path()), QStringList({"in.pdf", "out.tiff"}));
}

TEST(Nconvert, BadInputFailsWithOneLineAndLeavesNothing) {
    const std::string good = MakePdf(ThreePages());
    struct Case {
        const char* name;
        std::string bytes;  // empty name of bytes: see `kind`
        const char* expected;
        int kind;  // 0 write bytes, 1 no file, 2 a folder, 3 a FIFO, 4 a device
    };
    const std::vector<Case> cases = {
        {"missing", "", "No such file", 1},
        {"folder", "", "not a regular file (a folder)", 2},
        // Opening a FIFO for reading waits for a writer: the refusal must come at once.
        {"fifo", "", "not a regular file (a FIFO)", 3},
        {"device", "", "not a regular file (a device)", 4},
        {"empty", "", "is empty", 0},
        {"text", "just some words, no PDF here\n", "not a PDF", 0},
        {"png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "not a PDF", 0},
        {"truncated", good.substr(0, good.size() / 2), "truncated", 0},
        {"encrypted", MakePdf(ThreePages(), PasswordProtection()), "password", 0},
        {"no pages", MakePdf({}), "no pages", 0},
        {"oversized", MakePdf({{5000, 700, "", 0}}), "too large", 0},
        {"garbage body", "%PDF-1.4\n\x01\x02 garbage ( << [ \n%%EOF\n", "damaged", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString in = dir.Path("input.pdf");
        if (c.kind == 0) WriteBytes(in, c.bytes);
        if (c.kind == 2) dir.MakeDir("input.pdf");
        if (c.kind == 3) {
            ASSERT_EQ(mkfifo(QFile::encodeName(in).constData(), 0600), 0);
        }
        const QStringList before = Entries(dir.path());

        // A generous bound: a blocked open would never end.
        const RunResult run =
            RunNconvert(Args(dir.Path("out.tiff"), c.kind == 4 ? "/dev/zero" : in), 20000);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errors.startsWith("nconvert: ")) << run.errors.toStdString();
        EXPECT_EQ(run.errors.count('\n'), 1) << run.errors.toStdString();
        EXPECT_TRUE(run.errors.contains(c.expected)) << run.errors.toStdString();
        EXPECT_EQ(Entries(dir.path()), before);
    }
}

TEST(Nconvert, PathsWithSpacesAndQuotesSurvive) {
    TempDir dir;
    const QString folder = dir.MakeDir("my docs/it's \"quoted\" here");
    const QString pdf = folder + "/in put's \"x\".pdf";
    const QString out = folder + "/out \"1\" it's.tiff";
    WriteBytes(pdf, MakePdf({{200, 100, kColourPage, 0}}));

    const RunResult run = RunNconvert(Args(out, pdf));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const std::vector<TiffPage> pages = ReadTiff(out);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 833u);
    EXPECT_EQ(pages[0].height, 417u);
}

TEST(Nconvert, WrongCommandLinesGetTheUsageLine) {
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    const QString out = dir.Path("out.tiff");
    WriteBytes(pdf, MakePdf(ThreePages()));
    std::vector<QStringList> cases = {
        {},
        {pdf},
        {"-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out},
        {"-xall", "-dpi", "300", "-multi", "-out", "png", "-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-overwrite", "-o", out, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, pdf, pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", "", pdf},
        {"-xall", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, ""},
        {"-XALL", "-dpi", "300", "-multi", "-out", "tiff", "-o", out, pdf},
    };
    // Every switch value out of its range or unknown, repeated switches, bilevel settings
    // without bilevel pages: each inserted before "-multi" of the program's own line.
    const std::vector<QStringList> badSwitches = {
        {"-dpi", "49"},
        {"-dpi", "1201"},
        {"-dpi", "300x"},
        {"-dpi", "-300"},
        {"-dpi", "+300"},
        {"-dpi", ""},
        {"-dpi", "99999999999999999999"},
        {"-dpi", "300", "-dpi", "300"},
        {"-mode", "grey"},
        {"-mode", "BW"},
        {"-mode", ""},
        {"-mode", "bw", "-mode", "bw"},
        {"-mode", "bw", "-threshold", "0"},
        {"-mode", "bw", "-threshold", "100"},
        {"-mode", "bw", "-threshold", "50.5"},
        {"-mode", "bw", "-threshold", "50%"},
        {"-threshold", "50"},
        {"-mode", "gray", "-threshold", "50"},
        {"-dither"},
        {"-mode", "color", "-dither"},
        {"-mode", "bw", "-dither", "-dither"},
        {"-compress", "g4"},
        {"-mode", "auto", "-compress", "g4"},
        {"-mode", "gray", "-compress", "g4"},
        {"-mode", "color", "-compress", "g4"},
        {"-compress", "jpeg"},
        {"-compress", "LZW"},
        {"-compress", "lzw", "-compress", "lzw"},
        {"-mode"},
        {"-compress"},
        {"-fast"},
    };
    for (const QStringList& bad : badSwitches) {
        QStringList args = {"-xall", "-dpi", "300"};
        if (bad.first() == "-dpi") args = {"-xall"};
        args << bad << QStringList{"-multi", "-out", "tiff", "-o", out, pdf};
        cases.push_back(args);
    }
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const RunResult run = RunNconvert(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.errors, kUsage);
        EXPECT_EQ(Entries(dir.path()), QStringList({"in.pdf"}));
    }
}

TEST(Nconvert, TerminationLeavesNoOutputAndNoTemporaryFile) {
    // Enough full-colour pages that the run is still going when the signal arrives.
    TempDir dir;
    const QString pdf = dir.Path("long.pdf");
    std::string shaded;
    for (int i = 0; i < 60; i++)
        shaded += std::to_string(i / 60.0) + " 0.3 " + std::to_string(1 - i / 60.0) + " rg 0 " +
                  std::to_string(i * 13) + " 612 13 re f\n";
    WriteBytes(pdf, MakePdf(std::vector<PdfPage>(400, PdfPage{612, 792, shaded, 0})));
    const QString out = dir.Path("long.tiff");

    for (const QStringList& switches :
         {QStringList{"-dpi", "300"}, QStringList{"-mode", "bw", "-dither", "-compress", "g4"}}) {
        SCOPED_TRACE(switches.join(' ').toStdString());
        QProcess process;
        process.start(NconvertProgram(), ArgsWith(switches, out, pdf));
        ASSERT_TRUE(process.waitForStarted(10000));
        bool sawTemporary = false;
        for (int i = 0; i < 6000 && !sawTemporary && process.state() == QProcess::Running; i++) {
            for (const QString& name : Entries(dir.path()))
                if (name.startsWith(".nconvert-")) sawTemporary = true;
            if (!sawTemporary) QThread::msleep(5);
        }
        ASSERT_TRUE(sawTemporary) << "the run ended before it could be interrupted";
        QThread::msleep(100);
        process.terminate();  // SIGTERM
        ASSERT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(Entries(dir.path()), QStringList({"long.pdf"}));
    }
}

TEST(Nconvert, OutputDoesNotDependOnTheNumberOfThreads) {
    // Pages, grey tests and strips are done in any order by the workers but written in order;
    // dithering starts afresh in each strip.
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    WriteBytes(pdf, MakePdf(ThreePages()));
    // Also a document that ends on a colour page: once a band shows colour, the page's remaining
    // grey tests are skipped and its strips must still be taken up, by a single worker too.
    const QString colourLast = dir.Path("colour-last.pdf");
    WriteBytes(colourLast, MakePdf({{612, 792, kGreyPage, 0}, {612, 792, kColourPage, 0}}));
    nc_options bw = nc_default_options();
    bw.mode = NC_MODE_BW;
    bw.dither = 1;
    bw.compress = NC_COMPRESS_G4;
    nc_options ink = nc_default_options();  // bilevel drawn through the ink device
    ink.mode = NC_MODE_BW;
    ink.compress = NC_COMPRESS_G4;
    nc_options grey = nc_default_options();
    grey.mode = NC_MODE_GRAY;
    grey.compress = NC_COMPRESS_DEFLATE;
    struct Case {
        QString input;
        nc_options options;
    };
    const Case cases[] = {{pdf, nc_default_options()},
                          {colourLast, nc_default_options()},
                          {pdf, bw},
                          {pdf, grey},
                          {pdf, ink}};
    for (size_t k = 0; k < std::size(cases); k++) {
        const nc_options& base = cases[k].options;
        SCOPED_TRACE(k);
        QByteArray results[3];
        const int threads[3] = {1, 2, 5};
        for (int i = 0; i < 3; i++) {
            nc_options options = base;
            options.threads = threads[i];
            const QString out = dir.Path(QString("out%1-%2.tiff").arg(k).arg(i));
            char message[512];
            ASSERT_EQ(
                nc_convert(QFile::encodeName(cases[k].input).constData(),
                           QFile::encodeName(out).constData(), &options, message, sizeof message),
                0)
                << message;
            QFile file(out);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            results[i] = file.readAll();
        }
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(results[0], results[2]);
    }
}

// The automatic mode's grey test looks at pixels in groups and blocks and stops early: one pixel
// with colour in one of its three samples, wherever it lies, makes the page RGB, and a page of
// many greys stays grey. At 72 dpi a 1 pt square is one pixel; a letter page is 612 x 792 pixels.
TEST(Nconvert, OnePixelOfColourAnywhereMakesThePageRgb) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        uint16_t photometric;
    };
    const std::string greys =
        "0.3 g 72 72 200 200 re f 0.7 g 300 300 200 200 re f 0.5 0.5 0.5 rg 100 600 400 100 re f\n";
    const std::vector<Case> cases = {
        {"greys only", greys, PHOTOMETRIC_MINISBLACK},
        {"red sample, first pixel", greys + "0.6 0.5 0.5 rg 0 791 1 1 re f\n", PHOTOMETRIC_RGB},
        {"green sample, last pixel", greys + "0.5 0.52 0.5 rg 611 0 1 1 re f\n", PHOTOMETRIC_RGB},
        // Pixel 4095, the last of the test's first block of pixels.
        {"blue sample, end of a block", greys + "0.5 0.5 0.52 rg 423 785 1 1 re f\n",
         PHOTOMETRIC_RGB},
        // Pixel 4096, the first of the second block; pixel 20 x 612 + 15, the end of a group.
        {"blue sample, start of a block", greys + "0.5 0.5 0.52 rg 424 785 1 1 re f\n",
         PHOTOMETRIC_RGB},
        {"green sample, end of a group", greys + "0 0.02 0 rg 15 771 1 1 re f\n", PHOTOMETRIC_RGB},
        // The middle of the page, in a later band of the test.
        {"red sample, mid page", greys + "1 0.98 0.98 rg 306 396 1 1 re f\n", PHOTOMETRIC_RGB},
    };
    std::vector<PdfPage> pages;
    for (const Case& c : cases) pages.push_back({612, 792, c.content, 0});
    const QString pdf = dir.Path("marks.pdf");
    const QString out = dir.Path("marks.tiff");
    WriteBytes(pdf, MakePdf(pages));
    const RunResult run = RunNconvert(ArgsWith({"-dpi", "72"}, out, pdf));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const std::vector<TiffPage> tiff = ReadTiff(out);
    ASSERT_EQ(tiff.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(tiff[i].photometric, cases[i].photometric);
        EXPECT_EQ(tiff[i].width, 612u);
        EXPECT_EQ(tiff[i].height, 792u);
    }
}

// Automatic mode draws a page of solid black and white only in grey at once, and every other page
// in RGB to test; either way each grey sample must be what the RGB rendering (-mode color) has in
// all three channels. The pages mix what office documents draw: text in RGB and grey black, white
// on black, hairlines and strokes, clipping, outlined and rotated text, curves; and pages just
// beside the black-and-white kind (50 % grey text, a grey picture) which take the RGB way.
TEST(Nconvert, BlackAndWhitePagesDrawnInGreyMatchTheirColourRendering) {
    TempDir dir;
    const std::string text = "BT /F1 28 Tf 72 700 Td (Quick brown fox, 0123 jumps) Tj ET\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"black text in RGB", "0 0 0 rg " + text},
        {"black text in grey", "0 g " + text},
        {"white text on black", "0 g 60 660 480 80 re f 1 1 1 rg " + text},
        {"rules and hairlines",
         "0 0 0 RG 0.5 w 72 500 m 540 500 l S 0 w 72 480 m 540 470 l S 2 w 72 300 m 300 460 l S"},
        {"clipped text", "q 100 690 150 40 re W n 0 g " + text + "Q"},
        {"outlined text", "0 G 1 w BT 1 Tr /F1 60 Tf 72 400 Td (Outline) Tj ET"},
        {"rotated text and curves", "q 0.8 0.6 -0.6 0.8 200 200 cm 0 g " + text +
                                        "Q 0 g 100 100 m 200 300 300 0 400 150 c 350 50 l h f"},
        {"grey text (RGB way)", "0.5 g " + text},
        {"grey picture (RGB way)",
         "0 g " + text +
             "q 200 0 0 200 72 72 cm BI /W 2 /H 2 /BPC 8 /CS /G /F /AHx ID 0080FF40> EI Q"},
    };
    std::vector<PdfPage> pages;
    for (const auto& c : cases) pages.push_back({612, 792, c.second, 0});
    const QString in = dir.Path("plain.pdf");
    WriteBytes(in, MakePdf(pages));
    const QString autoOut = dir.Path("auto.tiff");
    const QString colourOut = dir.Path("colour.tiff");
    RunResult run = RunNconvert(ArgsWith({"-dpi", "150"}, autoOut, in));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    run = RunNconvert(ArgsWith({"-dpi", "150", "-mode", "color"}, colourOut, in));
    ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
    const std::vector<TiffPage> grey = ReadTiff(autoOut);
    const std::vector<TiffPage> colour = ReadTiff(colourOut);
    ASSERT_EQ(grey.size(), cases.size());
    ASSERT_EQ(colour.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].first);
        ASSERT_EQ(grey[i].photometric, PHOTOMETRIC_MINISBLACK);
        ASSERT_EQ(grey[i].pixels.size() * 3, colour[i].pixels.size());
        size_t differing = 0, inked = 0;
        for (size_t p = 0; p < grey[i].pixels.size(); p++) {
            const unsigned char g = grey[i].pixels[p];
            const unsigned char* rgb = &colour[i].pixels[3 * p];
            if (rgb[0] != g || rgb[1] != g || rgb[2] != g) differing++;
            if (g != 0xff) inked++;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(inked, 1000u);  // the page drew something
    }
}

// Writes `data` as one LZW strip of a width x height image through our encoder and reads it back
// with libtiff's decoder.
std::vector<unsigned char> RoundTrip(nc_lzw* lzw, const std::vector<unsigned char>& data,
                                     uint32_t width, uint32_t height, uint16_t samples,
                                     bool predictor, const QString& path) {
    std::vector<unsigned char> work = data;
    if (predictor) nc_horizontal_diff(work.data(), width, height, samples);
    std::vector<unsigned char> encoded(nc_lzw_bound(work.size()));
    encoded.resize(nc_lzw_encode(lzw, work.data(), work.size(), encoded.data()));
    EXPECT_LE(encoded.size(), nc_lzw_bound(work.size()));

    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    if (predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFWriteRawStrip(tif, 0, encoded.data(), tmsize_t(encoded.size()));
    TIFFClose(tif);

    std::vector<unsigned char> decoded(data.size());
    tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    const tmsize_t got = TIFFReadEncodedStrip(tif, 0, decoded.data(), tmsize_t(decoded.size()));
    TIFFClose(tif);
    EXPECT_EQ(got, tmsize_t(data.size()));
    return decoded;
}

TEST(Nconvert, LzwStripsDecodeWithLibtiff) {
    TempDir dir;
    std::mt19937 rng(7);
    // One encoder for every case, as a worker thread uses it: each strip must start afresh.
    nc_lzw* lzw = nc_lzw_new();
    struct Case {
        const char* name;
        uint32_t width, height;
        uint16_t samples;
        // 0 random bytes, 1 one value, 2 few values (long matches), 3 gradient, 4 runs of random
        // lengths and values (the encoder's shortcut along runs, also across table resets)
        int kind;
    };
    const Case cases[] = {
        {"one byte", 1, 1, 1, 0},
        {"white strip", 2480, 26, 1, 1},
        {"random grey", 3001, 37, 1, 0},  // many table resets, codes of every width
        {"random colour", 1000, 50, 3, 0},
        {"few values", 4096, 64, 1, 2},  // long strings, deep dictionary
        {"gradient colour", 777, 33, 3, 3},
        {"runs", 2480, 400, 1, 4},
        {"short runs", 1001, 97, 3, 5},
    };
    for (const Case& c : cases) {
        for (bool predictor : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (predictor ? " with predictor" : ""));
            std::vector<unsigned char> data(size_t(c.width) * c.height * c.samples);
            size_t run_left = 0;
            unsigned char run_value = 0;
            for (size_t i = 0; i < data.size(); i++) {
                if (c.kind >= 4 && run_left == 0) {
                    run_left = 1 + rng() % (c.kind == 4 ? 6000 : 12);
                    run_value = rng() % 3 == 0 ? 0xff : static_cast<unsigned char>(rng());
                }
                switch (c.kind) {
                    case 0:
                        data[i] = static_cast<unsigned char>(rng());
                        break;
                    case 1:
                        data[i] = 0xff;
                        break;
                    case 2:
                        data[i] = (rng() % 50 == 0) ? 0 : 0xff;
                        break;
                    case 3:
                        data[i] = static_cast<unsigned char>((i / c.samples) % c.width);
                        break;
                    default:
                        data[i] = run_value;
                        run_left--;
                        break;
                }
            }
            EXPECT_EQ(
                RoundTrip(lzw, data, c.width, c.height, c.samples, predictor, dir.Path("s.tif")),
                data);
        }
    }
    nc_lzw_free(lzw);
}

// The textbook TIFF LZW coder with a plain map for its table: what our coder's faster table and
// its shortcut along runs must write code for code.
std::vector<unsigned char> TextbookLzw(const std::vector<unsigned char>& in) {
    std::vector<unsigned char> out;
    uint64_t acc = 0;
    int bits = 0, width = 9;
    auto put = [&](unsigned code) {
        acc = acc << width | code;
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
        acc &= (uint64_t(1) << bits) - 1;
    };
    std::unordered_map<uint32_t, unsigned> table;
    unsigned next = 258;
    put(256);
    if (!in.empty()) {
        unsigned prefix = in[0];
        for (size_t i = 1; i < in.size(); i++) {
            const auto found = table.find(prefix << 8 | in[i]);
            if (found != table.end()) {
                prefix = found->second;
                continue;
            }
            put(prefix);
            table[prefix << 8 | in[i]] = next++;
            if (next == 4094) {
                put(256);
                table.clear();
                next = 258;
                width = 9;
            } else if (next > (1u << width) - 1) {
                width++;
            }
            prefix = in[i];
        }
        put(prefix);
        if (next + 1 == 4094) {
            put(256);
            width = 9;
        } else if (next + 1 > (1u << width) - 1) {
            width++;
        }
    }
    put(257);
    if (bits > 0) out.push_back(static_cast<unsigned char>(acc << (8 - bits)));
    return out;
}

// The predictor into a separate buffer gives the differences the in-place one gives, and leaves
// its input alone: odd widths (the vectorised loop's tail), one pixel a row, grey and RGB.
TEST(Nconvert, PredictorIntoABufferMatchesThePredictorInPlace) {
    std::mt19937 rng(5);
    for (const size_t samples : {size_t{1}, size_t{3}}) {
        for (const size_t width : {size_t{1}, size_t{2}, size_t{31}, size_t{33}, size_t{2480}}) {
            SCOPED_TRACE(std::to_string(samples) + " samples, " + std::to_string(width) + " wide");
            const size_t height = 5;
            std::vector<unsigned char> rows(width * samples * height);
            for (auto& b : rows) b = static_cast<unsigned char>(rng());
            const std::vector<unsigned char> original = rows;
            std::vector<unsigned char> copied(rows.size());
            nc_horizontal_diff_into(rows.data(), copied.data(), width, height, samples);
            EXPECT_TRUE(rows == original);
            nc_horizontal_diff(rows.data(), width, height, samples);
            EXPECT_TRUE(copied == rows);
        }
    }
}

TEST(Nconvert, LzwCodesAreTheTextbookAlgorithmsCodes) {
    std::mt19937 rng(11);
    // Runs of random length from a small set of values, so runs of one value grow in the table,
    // break off, stop one byte short of or past what the table holds, and straddle table resets.
    auto runs = [&](size_t n, unsigned longest, std::vector<unsigned char> values) {
        std::vector<unsigned char> data;
        while (data.size() < n) {
            const unsigned char v = values[rng() % values.size()];
            data.insert(data.end(), std::min<size_t>(1 + rng() % longest, n - data.size()), v);
        }
        return data;
    };
    auto random = [&](size_t n) {
        std::vector<unsigned char> data(n);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        return data;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {42}},
        {"two equal bytes", {7, 7}},
        {"random", random(300000)},
        {"short runs of three values", runs(400000, 12, {0, 128, 255})},
        {"runs around the skip length", runs(400000, 24, {255, 0})},
        {"long white runs and grey marks", runs(600000, 3000, {255, 255, 255, 0, 90, 200})},
        // More white than the table's longest run of white can cover: the run itself fills the
        // table and resets it.
        {"a white page", std::vector<unsigned char>(2480 * 3508, 255)},
    };
    // A text-like strip: white rows, and rows with glyph cross-sections of anti-aliased edges.
    std::vector<unsigned char> text(2480 * 105, 255);
    for (size_t y = 20; y < 80; y++)
        for (size_t x = 100; x + 40 < 2480; x += 17 + rng() % 30)
            for (size_t k = 0; k < 3 + rng() % 5; k++)
                text[y * 2480 + x + k] = static_cast<unsigned char>(k == 0 ? 180 + rng() % 60 : 0);
    cases.push_back({"text strip", text});
    // Runs that end with the input, each length of the last run from 1 to 40 bytes after a long
    // white stretch has grown the table's run: the run's end is then looked for in the last
    // bytes before the input's end, fewer or more than one comparison covers.
    for (unsigned k = 1; k <= 40; k++) {
        std::vector<unsigned char> data(5000, 255);
        data.push_back(0);
        data.insert(data.end(), k, 255);
        cases.push_back({"white to the end", data});
    }

    nc_lzw* lzw = nc_lzw_new();
    for (int pass = 0; pass < 2; pass++) {  // the second pass finds the table as a strip left it
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<unsigned char> ours(nc_lzw_bound(c.data.size()));
            ours.resize(nc_lzw_encode(lzw, c.data.data(), c.data.size(), ours.data()));
            const std::vector<unsigned char> textbook = TextbookLzw(c.data);
            ASSERT_EQ(ours.size(), textbook.size());
            EXPECT_TRUE(ours == textbook);
        }
    }
    nc_lzw_free(lzw);
}

TEST(Nconvert, MainProgramCarriesTheBuiltRasteriserRunnableFromAnyFolder) {
    QFile program(NconvertProgram());
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    const QByteArray built = program.readAll();
    const QByteArray bytes = LoadRasteriserResource();
    ASSERT_EQ(bytes.size(), built.size()) << "embedded copy differs from bin/nconvert";
    // The same program but for its library search path, which names this program's folder (where
    // the library is, as beside the window program).
    const QByteArray folder = QFile::encodeName(QCoreApplication::applicationDirPath());
    const QByteArray end(1, '\0');
    const qsizetype at = bytes.indexOf(end + folder + end) + 1;
    ASSERT_GT(at, 0) << "the search path is not " << folder.toStdString();
    // What was linked there: "$ORIGIN" and 512 "/." pairs.
    const qsizetype linked = 7 + 2 * 512;
    EXPECT_EQ(built.mid(at, linked + 1), "$ORIGIN" + QByteArray("/.").repeated(512) + end);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != built[i]) {
            ASSERT_TRUE(i >= at && i < at + linked) << "byte " << i << " differs outside the path";
        }
    }

    // Written into a folder of its own and run from there, as the window does, it writes what
    // bin/nconvert writes.
    TempDir dir;
    const QString extracted = dir.path() + "/run/nconvert.exe";
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/run"));
    WriteBytes(extracted, bytes.toStdString());
    ASSERT_TRUE(QFile::setPermissions(extracted, QFile::ReadOwner | QFile::ExeOwner));
    const QString pdf = dir.path() + "/in.pdf";
    WriteBytes(pdf, MakePdf(ThreePages()));
    QProcess process;
    process.start(extracted, Args(dir.path() + "/embedded.tiff", pdf));
    ASSERT_TRUE(process.waitForFinished(120000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(RunNconvert(Args(dir.path() + "/built.tiff", pdf)).exitCode, 0);
    QFile a(dir.path() + "/embedded.tiff"), b(dir.path() + "/built.tiff");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    EXPECT_TRUE(a.readAll() == b.readAll());
}

// ---- Output modes, compressions and resolutions ----

// An 8-bit raster, grey (1 channel) or RGB (3).
struct Raster {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;
    unsigned char At(int x, int y, int c) const {
        return pixels[(size_t(y) * width + x) * channels + c];
    }
};

// Poppler's rendering of one page (1-based), as an independent reference.
Raster Pdftoppm(const QString& pdf, int page, int dpi, bool grey, const QString& prefix) {
    QProcess process;
    QStringList args = {"-r", QString::number(dpi),  "-f",         QString::number(page),
                        "-l", QString::number(page), "-singlefile"};
    if (grey) args << "-gray";
    process.start("pdftoppm", args << pdf << prefix);
    Raster raster;
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        ADD_FAILURE() << "pdftoppm failed (poppler-utils is part of the set-up): "
                      << process.readAllStandardError().toStdString();
        return raster;
    }
    QFile file(prefix + (grey ? ".pgm" : ".ppm"));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "no pdftoppm output";
        return raster;
    }
    const QByteArray bytes = file.readAll();
    // "P5|P6 <w> <h> 255\n" then the samples.
    const QList<QByteArray> head = bytes.left(64).simplified().split(' ');
    raster.width = head.value(1).toInt();
    raster.height = head.value(2).toInt();
    raster.channels = grey ? 1 : 3;
    const size_t size = size_t(raster.width) * raster.height * raster.channels;
    raster.pixels.assign(bytes.constEnd() - qsizetype(size), bytes.constEnd());
    return raster;
}

// A TIFF page as an 8-bit raster; bilevel pages become 0 (black) and 255 (white).
Raster ToRaster(const TiffPage& page) {
    Raster raster;
    raster.width = int(page.width);
    raster.height = int(page.height);
    raster.channels = page.samples;
    if (page.bits == 8) {
        raster.pixels = page.pixels;
        return raster;
    }
    const size_t row = (page.width + 7) / 8;
    raster.pixels.resize(size_t(page.width) * page.height);
    for (uint32_t y = 0; y < page.height; y++)
        for (uint32_t x = 0; x < page.width; x++) {
            const bool set = page.pixels[y * row + x / 8] & (0x80 >> (x % 8));
            const bool black = page.photometric == PHOTOMETRIC_MINISWHITE ? set : !set;
            raster.pixels[size_t(y) * page.width + x] = black ? 0 : 255;
        }
    return raster;
}

Raster Threshold(const Raster& grey, int level) {
    Raster out = grey;
    for (unsigned char& v : out.pixels) v = v < level ? 0 : 255;
    return out;
}

// `a` against `b` moved right and down by `shift` pixels, over the area both cover.
double Psnr(const Raster& a, const Raster& b, int shift = 0) {
    const int w = std::min(a.width, b.width) - shift, h = std::min(a.height, b.height) - shift;
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < a.channels; c++) {
                const double d = double(a.At(x + shift, y + shift, c)) - b.At(x, y, c);
                sum += d * d;
            }
    const double mse = sum / (double(w) * h * a.channels);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

double DifferingShare(const Raster& a, const Raster& b, int shift = 0) {
    const int w = std::min(a.width, b.width) - shift, h = std::min(a.height, b.height) - shift;
    size_t differing = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (a.At(x + shift, y + shift, 0) != b.At(x, y, 0)) differing++;
    return double(differing) / (double(w) * h);
}

// Text in three sizes, solid and grey fills, a curve and 1.5 pt rules (wide enough that the
// renderer's minimum stroke width does not change them); a colour page of the same with coloured
// fills and text; a plain A4 page.
const char kTextAndShapes[] =
    "BT /F1 12 Tf 72 720 Td (The quarterly report lists every shipment that left the) Tj ET\n"
    "BT /F1 12 Tf 72 705 Td (warehouse between the first of the month and its last day.) Tj ET\n"
    "BT /F1 24 Tf 72 660 Td (Shipments and returns 2026) Tj ET\n"
    "BT /F1 48 Tf 72 580 Td (Heading) Tj ET\n"
    "0 G 1.5 w 72 560 m 540 560 l S 72 300 m 72 540 l S 540 300 m 540 540 l S\n"
    "0.4 g 100 320 150 100 re f 0.8 g 300 320 150 100 re f\n"
    "0 g 300 200 m 350 250 400 150 450 200 c 450 100 l 300 100 l f\n";
const char kColourShapes[] =
    "0.8 0.1 0.1 rg 72 500 200 150 re f 0.1 0.6 0.2 rg 300 500 200 150 re f\n"
    "0.1 0.2 0.9 rg 72 300 430 120 re f\n"
    "BT /F1 30 Tf 0.9 0.5 0 rg 72 700 Td (Colour heading) Tj ET\n"
    "BT /F1 12 Tf 0 0 0 rg 72 250 Td (Black body text under the coloured blocks.) Tj ET\n";

std::vector<PdfPage> FidelityPages() {
    return {{612, 792, kTextAndShapes, 0},
            {612, 792, kColourShapes, 0},
            {595.28, 841.89, kTextAndShapes, 0}};
}

// How close a page must come to poppler's rendering of it. Two antialiasing renderers differ by a
// shade along every glyph and shape edge: measured on these pages, 23-44 dB between 50 and
// 300 dpi, and a blank page scores 9-13 dB. The floor of 20 dB therefore passes every honest
// rendering and fails a blank or largely cut page. A page moved by a pixel or two can still score
// above a fixed floor (most of a page is white), so each page must also beat the reference
// compared with itself moved by one pixel: being nearer than that means no shift at all.
constexpr double kPsnrFloor = 20.0;
// Bilevel: thresholded antialiased edges differ in 0.04-0.25 % of the pixels (measured); a blank
// or cut text page differs in several percent; the one-pixel self-comparison guards shifts.
constexpr double kBilevelShareBound = 0.01;

TEST(NconvertModes, EveryModeAndCompressionMatchesAnIndependentRenderer) {
    TempDir dir;
    const QString pdf = dir.Path("pages.pdf");
    WriteBytes(pdf, MakePdf(FidelityPages()));
    enum Ref { kRgb, kGrey, kBilevel };
    struct PageTags {
        uint16_t bits, samples, photometric, predictor;
        Ref ref;
    };
    const PageTags autoGrey{8, 1, PHOTOMETRIC_MINISBLACK, PREDICTOR_NONE, kGrey};
    const PageTags rgb{8, 3, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, kRgb};
    const PageTags rgbRaw{8, 3, PHOTOMETRIC_RGB, PREDICTOR_NONE, kRgb};
    const PageTags grey{8, 1, PHOTOMETRIC_MINISBLACK, PREDICTOR_NONE, kGrey};
    const PageTags bw{1, 1, PHOTOMETRIC_MINISWHITE, PREDICTOR_NONE, kBilevel};
    struct Case {
        QStringList switches;
        int dpi;
        uint16_t compression;
        PageTags page[3];
    };
    const std::vector<Case> cases = {
        {{}, 300, COMPRESSION_LZW, {autoGrey, rgb, autoGrey}},
        {{"-dpi", "150", "-mode", "auto", "-compress", "deflate"},
         150,
         COMPRESSION_ADOBE_DEFLATE,
         {autoGrey, rgb, autoGrey}},
        {{"-mode", "color", "-dpi", "100"}, 100, COMPRESSION_LZW, {rgb, rgb, rgb}},
        {{"-mode", "color", "-compress", "none", "-dpi", "72"},
         72,
         COMPRESSION_NONE,
         {rgbRaw, rgbRaw, rgbRaw}},
        {{"-mode", "gray", "-dpi", "200"}, 200, COMPRESSION_LZW, {grey, grey, grey}},
        {{"-compress", "deflate", "-mode", "gray", "-dpi", "50"},
         50,
         COMPRESSION_ADOBE_DEFLATE,
         {grey, grey, grey}},
        // The plain threshold (the default bilevel drawing recolours the page, see NconvertInk).
        {{"-dpi", "200", "-mode", "bw", "-compress", "g4", "-threshold", "50"},
         200,
         COMPRESSION_CCITTFAX4,
         {bw, bw, bw}},
        {{"-mode", "bw", "-threshold", "50", "-dpi", "300"}, 300, COMPRESSION_LZW, {bw, bw, bw}},
        {{"-mode", "bw", "-compress", "none", "-threshold", "50", "-dpi", "120"},
         120,
         COMPRESSION_NONE,
         {bw, bw, bw}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.switches.join(' ').toStdString());
        const QString out = dir.Path(QString("out%1.tiff").arg(i));
        const RunResult run = RunNconvert(ArgsWith(c.switches, out, pdf));
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        const std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 3u);
        for (int p = 0; p < 3; p++) {
            SCOPED_TRACE(p + 1);
            const TiffPage& page = pages[p];
            const PageTags& want = c.page[p];
            const double wpt = p == 2 ? 595.28 : 612, hpt = p == 2 ? 841.89 : 792;
            EXPECT_EQ(page.width, uint32_t(std::lround(wpt * c.dpi / 72)));
            EXPECT_EQ(page.height, uint32_t(std::lround(hpt * c.dpi / 72)));
            EXPECT_EQ(page.bits, want.bits);
            EXPECT_EQ(page.samples, want.samples);
            EXPECT_EQ(page.photometric, want.photometric);
            EXPECT_EQ(page.compression, c.compression);
            EXPECT_EQ(page.predictor, want.predictor);
            EXPECT_EQ(page.unit, RESUNIT_INCH);
            EXPECT_FLOAT_EQ(page.xres, float(c.dpi));
            EXPECT_FLOAT_EQ(page.yres, float(c.dpi));

            const Raster ours = ToRaster(page);
            const Raster reference = Pdftoppm(pdf, p + 1, c.dpi, want.ref != kRgb, dir.Path("ref"));
            ASSERT_LE(std::abs(reference.width - ours.width), 1);
            ASSERT_LE(std::abs(reference.height - ours.height), 1);
            if (want.ref == kBilevel) {
                const Raster expected = Threshold(reference, 128);
                const double share = DifferingShare(ours, expected);
                EXPECT_LT(share, kBilevelShareBound);
                EXPECT_LT(share, DifferingShare(expected, expected, 1));
            } else {
                const double psnr = Psnr(ours, reference);
                EXPECT_GT(psnr, kPsnrFloor);
                EXPECT_GT(psnr, Psnr(reference, reference, 1));
            }
        }
    }
}

TEST(NconvertModes, PageSizesFollowTheResolution) {
    struct Case {
        double width, height;
        const char* dpi;
        uint32_t w, h;
    };
    const Case cases[] = {
        {595.28, 841.89, "300", 2480, 3508},  // A4
        {595.28, 841.89, "200", 1654, 2339}, {595.28, 841.89, "50", 413, 585},
        {72, 36, "1200", 1200, 600},         {612, 792, "1200", 10200, 13200},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " + c.dpi);
        const QString pdf = dir.Path("in.pdf");
        const QString out = dir.Path("out.tiff");
        QFile::remove(out);
        WriteBytes(pdf, MakePdf({{c.width, c.height, "0 g 10 10 20 10 re f", 0}}));
        const RunResult run =
            RunNconvert(ArgsWith({"-dpi", c.dpi, "-mode", "bw", "-compress", "g4"}, out, pdf));
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        const std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].width, c.w);
        EXPECT_EQ(pages[0].height, c.h);
        EXPECT_FLOAT_EQ(pages[0].xres, std::stof(c.dpi));
    }
}

// Share of black pixels in the middle of bar `bar` (of four 50 pt bars of greys 0.1, 0.3, 0.7
// and 0.9 on a 200 x 100 pt page rendered at 100 dpi).
double BlackShare(const Raster& page, int bar) {
    const int x0 = int((bar * 50 + 10) * 100 / 72.0), x1 = int((bar * 50 + 40) * 100 / 72.0);
    const int y0 = 30, y1 = 110;
    size_t black = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) black += page.At(x, y, 0) == 0;
    return double(black) / ((x1 - x0) * (y1 - y0));
}

TEST(NconvertModes, ThresholdAndDitherDecideBlackPixels) {
    TempDir dir;
    const QString pdf = dir.Path("bars.pdf");
    WriteBytes(pdf, MakePdf({{200, 100,
                              "0.1 g 0 0 50 100 re f 0.3 g 50 0 50 100 re f "
                              "0.7 g 100 0 50 100 re f 0.9 g 150 0 50 100 re f",
                              0}}));
    struct Case {
        QStringList switches;
        double black[4];  // expected share of black in each bar
        double tolerance;
    };
    const std::vector<Case> cases = {
        // By default the bars are areas: near-black stays solid, mid-tones become white inside
        // their outline, pale ones white.
        {{}, {1, 0, 0, 0}, 0},
        {{"-threshold", "50"}, {1, 1, 0, 0}, 0},
        {{"-threshold", "80"}, {1, 1, 1, 0}, 0},
        {{"-threshold", "20"}, {1, 0, 0, 0}, 0},
        // Error diffusion keeps each bar's mean grey: black share about 1 - grey.
        {{"-dither"}, {0.9, 0.7, 0.3, 0.1}, 0.03},
        {{"-dither", "-threshold", "50", "-compress", "g4"}, {0.9, 0.7, 0.3, 0.1}, 0.03},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.switches.join(' ').toStdString());
        const QString out = dir.Path(QString("bars%1.tiff").arg(i));
        const RunResult run = RunNconvert(
            ArgsWith(QStringList{"-dpi", "100", "-mode", "bw"} << c.switches, out, pdf));
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        const std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        const Raster page = ToRaster(pages[0]);
        for (int bar = 0; bar < 4; bar++)
            EXPECT_NEAR(BlackShare(page, bar), c.black[bar], c.tolerance) << "bar " << bar;
    }
}

TEST(NconvertModes, CommandLinesThatAreAccepted) {
    struct Case {
        std::vector<const char*> args;
        int dpi;
        nc_mode mode;
        nc_compress compress;
        int threshold, dither;
        int ink = 1;  // cleared by an explicit threshold or dither
    };
    const Case cases[] = {
        // The main program's own line: today's output.
        {{"-xall", "-dpi", "300", "-multi", "-out", "tiff"},
         300,
         NC_MODE_AUTO,
         NC_COMPRESS_LZW,
         50,
         0},
        {{"-xall", "-multi", "-out", "tiff"}, 300, NC_MODE_AUTO, NC_COMPRESS_LZW, 50, 0},
        {{"-multi", "-dpi", "50", "-out", "tiff", "-xall"},
         50,
         NC_MODE_AUTO,
         NC_COMPRESS_LZW,
         50,
         0},
        {{"-xall", "-dpi", "1200", "-mode", "gray", "-compress", "none", "-multi", "-out", "tiff"},
         1200,
         NC_MODE_GRAY,
         NC_COMPRESS_NONE,
         50,
         0},
        {{"-xall", "-dpi", "200", "-mode", "bw", "-compress", "g4", "-multi", "-out", "tiff"},
         200,
         NC_MODE_BW,
         NC_COMPRESS_G4,
         50,
         0},
        {{"-xall", "-mode", "bw", "-threshold", "1", "-dither", "-multi", "-out", "tiff"},
         300,
         NC_MODE_BW,
         NC_COMPRESS_LZW,
         1,
         1,
         0},
        {{"-xall", "-mode", "bw", "-dither", "-compress", "g4", "-multi", "-out", "tiff"},
         300,
         NC_MODE_BW,
         NC_COMPRESS_G4,
         50,
         1,
         0},
        {{"-xall", "-threshold", "99", "-mode", "bw", "-compress", "deflate", "-multi", "-out",
          "tiff"},
         300,
         NC_MODE_BW,
         NC_COMPRESS_DEFLATE,
         99,
         0,
         0},
        {{"-xall", "-mode", "color", "-dpi", "0300", "-multi", "-out", "tiff"},
         300,
         NC_MODE_COLOR,
         NC_COMPRESS_LZW,
         50,
         0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("nconvert")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        for (const char* a : {"-o", "out.tiff", "in.pdf"}) argv.push_back(const_cast<char*>(a));
        std::string line;
        for (char* a : argv) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        nc_options o{};
        const char *out = nullptr, *in = nullptr;
        ASSERT_EQ(nc_parse_command_line(int(argv.size()), argv.data(), &o, &out, &in), 0);
        EXPECT_EQ(o.dpi, c.dpi);
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.compress, c.compress);
        EXPECT_EQ(o.threshold, c.threshold);
        EXPECT_EQ(o.dither, c.dither);
        EXPECT_EQ(o.ink, c.ink);
        EXPECT_EQ(o.predictor, 1);
        EXPECT_STREQ(out, "out.tiff");
        EXPECT_STREQ(in, "in.pdf");
    }
}

// ---- Black-and-white pages keep every mark a reader sees ----

struct ColouredWords {
    const char* colour;  // PDF fill colour operands and operator
    const char* words;
};

// Lines that a plain 50 % threshold turns white (yellow, orange, light blue, 25 % grey) beside
// darker ones; cells shaded green (darker than the threshold: a black block), lemon and pewter
// holding black words; white words on a mid-green and on a navy banner.
const ColouredWords kInkLines[] = {
    {"0 0 0 rg", "Black line of ordinary body text here"},
    {"1 1 0 rg", "Yellow line about the harvest season"},
    {"1 0.65 0 rg", "Orange line about the market prices"},
    {"0.68 0.85 0.9 rg", "Light blue line about the river water"},
    {"0.75 g", "Grey line about the winter evenings"},
    {"1 0 0 rg", "Red line about the station platform"},
    {"0 0.5 0 rg", "Green line about the garden hedges"},
    {"0 0 1 rg", "Blue line about the harbour boats"},
    {"0.5 0 0.5 rg", "Purple line about the evening concert"},
};
const ColouredWords kInkCells[] = {
    {"0 0.5 0 rg", "Meadow cell"}, {"1 1 0.6 rg", "Lemon cell"}, {"0.5 g", "Pewter cell"}};
const ColouredWords kInkBanners[] = {{"0 0.5 0 rg", "White words on a green banner"},
                                     {"0 0 0.4 rg", "White words on a navy banner"}};

std::string InkPage() {
    std::string content;
    int y = 720;
    for (const ColouredWords& line : kInkLines) {
        content += "BT /F1 12 Tf " + std::string(line.colour) + " 72 " + std::to_string(y) +
                   " Td (" + line.words + ") Tj ET\n";
        y -= 24;
    }
    int x = 72;
    for (const ColouredWords& cell : kInkCells) {
        const std::string box = std::to_string(x) + " " + std::to_string(y - 10) + " 150 30 re";
        content += std::string(cell.colour) + " " + box + " f 0 G 0.5 w " + box + " S\n";
        content += "BT /F1 12 Tf 0 g " + std::to_string(x + 8) + " " + std::to_string(y) + " Td (" +
                   cell.words + ") Tj ET\n";
        x += 150;
    }
    for (const ColouredWords& banner : kInkBanners) {
        y -= 45;
        content += std::string(banner.colour) + " 72 " + std::to_string(y - 8) + " 300 24 re f\n";
        content +=
            "BT /F1 12 Tf 1 g 80 " + std::to_string(y) + " Td (" + banner.words + ") Tj ET\n";
    }
    return content;
}

// Tesseract's reading of a TIFF, whitespace collapsed and table rules ('|') dropped.
QString Ocr(const QString& tiff) {
    QProcess process;
    process.start("tesseract", {tiff, "stdout"});
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        ADD_FAILURE() << "tesseract failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).replace('|', ' ').simplified();
}

TEST(NconvertInk, OcrFindsTextOfEveryColourAndTheWordsInShadedCells) {
    if (QStandardPaths::findExecutable("tesseract").isEmpty())
        GTEST_SKIP() << "tesseract is not installed (tesseract-ocr and tesseract-ocr-eng come with "
                        "the set-up)";
    TempDir dir;
    const QString pdf = dir.Path("colours.pdf");
    WriteBytes(pdf, MakePdf({{612, 792, InkPage(), 0}}));
    QStringList expected;
    for (const ColouredWords& line : kInkLines) expected << line.words;
    for (const ColouredWords& cell : kInkCells) expected << cell.words;
    for (const ColouredWords& banner : kInkBanners) expected << banner.words;

    struct Case {
        QStringList switches;
        bool everything;  // every line and cell must be read
    };
    const Case cases[] = {
        {{"-dpi", "300", "-compress", "g4"}, true},
        {{"-dpi", "200", "-compress", "g4"}, true},
        {{"-dpi", "300"}, true},
        // The plain threshold loses the pale lines and the green cell: the page shows the fault.
        {{"-dpi", "300", "-compress", "g4", "-threshold", "50"}, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.switches.join(' ').toStdString());
        const QString out = dir.Path(QString("bw%1.tiff").arg(i));
        const RunResult run =
            RunNconvert(ArgsWith(QStringList{"-mode", "bw"} << c.switches, out, pdf));
        ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
        const QString text = Ocr(out);
        QStringList missing;
        for (const QString& words : expected)
            if (!text.contains(words)) missing << words;
        if (c.everything)
            EXPECT_TRUE(missing.isEmpty()) << "not read: " << missing.join(" / ").toStdString()
                                           << "\nread: " << text.toStdString();
        else
            EXPECT_GE(missing.size(), 5) << "read: " << text.toStdString();
    }
}

TEST(NconvertInk, BlackMarksComeOutExactlyAsWithThePlainThreshold) {
    // Black text in three sizes, rules, a hairline and a large black shape on white: recolouring
    // must leave every pixel as the plain threshold draws it.
    TempDir dir;
    const QString pdf = dir.Path("black.pdf");
    WriteBytes(pdf, MakePdf({{612, 792,
                              "BT /F1 12 Tf 72 720 Td (The quarterly report lists every shipment) "
                              "Tj ET\nBT /F1 24 Tf 72 660 Td (Shipments and returns 2026) Tj ET\n"
                              "BT /F1 48 Tf 72 580 Td (Heading) Tj ET\n"
                              "0 G 1.5 w 72 560 m 540 560 l S 0.2 w 72 540 m 540 541 l S\n"
                              "0 g 300 200 m 350 250 400 150 450 200 c 450 100 l 300 100 l f\n",
                              0}}));
    for (const char* dpi : {"300", "200", "100"}) {
        SCOPED_TRACE(dpi);
        const QString ink = dir.Path(QString("ink%1.tiff").arg(dpi));
        const QString plain = dir.Path(QString("plain%1.tiff").arg(dpi));
        ASSERT_EQ(RunNconvert(ArgsWith({"-dpi", dpi, "-mode", "bw"}, ink, pdf)).exitCode, 0);
        ASSERT_EQ(
            RunNconvert(ArgsWith({"-dpi", dpi, "-mode", "bw", "-threshold", "50"}, plain, pdf))
                .exitCode,
            0);
        const std::vector<TiffPage> a = ReadTiff(ink), b = ReadTiff(plain);
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_TRUE(a[0].pixels == b[0].pixels);
    }
}

TEST(NconvertInk, LargeAreasBecomeGroundWithTheirEdgesKept) {
    // One 100 x 50 pt box on a 200 x 100 pt page at 100 dpi; the column through its middle.
    struct Case {
        const char* fill;
        bool solid;  // the inside is black (else white)
        bool edge;   // the top and bottom edges are marked
    };
    const Case cases[] = {
        {"0 g", true, true},         {"0.1 0 0.3 rg", true, true}, {"0.5 g", false, true},
        {"1 0.5 0 rg", false, true}, {"0 0.5 0 rg", false, true},  {"0.9 g", false, false},
        {"1 1 0 rg", false, false},
    };
    TempDir dir;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.fill);
        const QString pdf = dir.Path(QString("box%1.pdf").arg(i));
        const QString out = dir.Path(QString("box%1.tiff").arg(i));
        WriteBytes(pdf, MakePdf({{200, 100, std::string(c.fill) + " 50 25 100 50 re f", 0}}));
        ASSERT_EQ(RunNconvert(ArgsWith({"-dpi", "100", "-mode", "bw"}, out, pdf)).exitCode, 0);
        const std::vector<TiffPage> pages = ReadTiff(out);
        ASSERT_EQ(pages.size(), 1u);
        const Raster page = ToRaster(pages[0]);
        const int x = 139;  // 100 pt
        auto blackRows = [&](int from, int to) {
            int black = 0;
            for (int y = from; y < to; y++) black += page.At(x, y, 0) == 0;
            return black;
        };
        // The box covers rows 35..104 (25..75 pt from the top).
        EXPECT_EQ(blackRows(0, 30), 0);
        EXPECT_EQ(blackRows(110, page.height), 0);
        EXPECT_EQ(blackRows(45, 95), c.solid ? 50 : 0);
        EXPECT_EQ(blackRows(32, 38) > 0, c.edge);
        EXPECT_EQ(blackRows(102, 108) > 0, c.edge);
    }
}

// ---- Writing fails ----

// Runs the program with its output file size limited to `bytes`.
RunResult RunNconvertWithSizeLimit(const QStringList& args, rlim_t bytes) {
    QProcess process;
    process.setChildProcessModifier([bytes] {
        const struct rlimit limit = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    process.start(NconvertProgram(), args);
    RunResult run;
    if (!process.waitForStarted(10000) || !process.waitForFinished(120000)) {
        ADD_FAILURE() << "nconvert did not run to its end";
        process.kill();
        process.waitForFinished(10000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// A small tmpfs mounted on a folder for the life of the object (root only).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const QString& folder) : folder_(QFile::encodeName(folder)) {
        mounted_ =
            ::mount("tmpfs", folder_.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(folder_.constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string error() const { return error_; }

private:
    QByteArray folder_;
    bool mounted_ = false;
    std::string error_;
};

// A grey page at 100 dpi without compression is about 1 MB, more than either limit allows.
const QStringList kLargeOutput = {"-dpi", "100", "-mode", "gray", "-compress", "none"};

TEST(NconvertWriteErrors, FileSizeLimitIsReportedWithTheSystemsReasonAndLeavesNothing) {
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    WriteBytes(pdf, MakePdf(ThreePages()));
    const QString folder = dir.MakeDir("out");
    const RunResult run =
        RunNconvertWithSizeLimit(ArgsWith(kLargeOutput, folder + "/out.tiff", pdf), 64 * 1024);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.errors.startsWith("nconvert: cannot write page 1 to the output: "))
        << run.errors.toStdString();
    EXPECT_TRUE(run.errors.trimmed().endsWith(QString::fromLocal8Bit(std::strerror(EFBIG))))
        << run.errors.toStdString();
    EXPECT_EQ(run.errors.count('\n'), 1);
    EXPECT_TRUE(Entries(folder).isEmpty()) << Entries(folder).join(' ').toStdString();
}

TEST(NconvertWriteErrors, FullDiskIsReportedAsSuchAndLeavesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system to fill needs root";
    TempDir dir;
    const QString pdf = dir.Path("in.pdf");
    WriteBytes(pdf, MakePdf(ThreePages()));
    const QString folder = dir.MakeDir("full");
    SmallFileSystem fs(folder);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
    for (const QStringList& switches :
         {kLargeOutput, QStringList{"-dpi", "600", "-mode", "bw", "-compress", "none"}}) {
        SCOPED_TRACE(switches.join(' ').toStdString());
        const RunResult run = RunNconvert(ArgsWith(switches, folder + "/out.tiff", pdf));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.errors.startsWith("nconvert: cannot write page 1 to the output: "))
            << run.errors.toStdString();
        EXPECT_TRUE(run.errors.trimmed().endsWith(QString::fromLocal8Bit(std::strerror(ENOSPC))))
            << run.errors.toStdString();
        EXPECT_TRUE(Entries(folder).isEmpty()) << Entries(folder).join(' ').toStdString();
    }
}

// ---- The Group 4 coder ----

// libtiff's Group 4 coding of packed min-is-white rows, as one strip of a TIFF file.
std::vector<unsigned char> LibtiffG4(const QString& path, const std::vector<unsigned char>& bits,
                                     uint32_t width, uint32_t rows) {
    std::vector<unsigned char> raw;
    TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!tif) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return raw;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    EXPECT_GE(TIFFWriteEncodedStrip(tif, 0, const_cast<unsigned char*>(bits.data()),
                                    tmsize_t(bits.size())),
              0);
    TIFFClose(tif);
    tif = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tif) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return raw;
    }
    raw.resize(size_t(TIFFRawStripSize(tif, 0)));
    EXPECT_EQ(TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
    TIFFClose(tif);
    return raw;
}

TEST(NconvertG4, OurCoderWritesLibtiffsBytes) {
    // Widths around byte, word and make-up code boundaries; rows of noise, sparse dots, runs
    // longer than the largest make-up code, solid black, white, and rows repeating the one above.
    std::mt19937 random(7);
    TempDir dir;
    for (uint32_t width :
         {1u, 7u, 8u, 63u, 64u, 65u, 200u, 2559u, 2560u, 2623u, 2624u, 2625u, 5185u, 10200u}) {
        SCOPED_TRACE(width);
        const size_t rowBytes = (width + 7) / 8;
        std::vector<std::vector<unsigned char>> rows;
        auto row = [&](auto pixelIsBlack) {
            std::vector<unsigned char> r(rowBytes, 0);
            for (uint32_t x = 0; x < width; x++)
                if (pixelIsBlack(x)) r[x / 8] |= 0x80 >> (x % 8);
            rows.push_back(r);
        };
        auto noise = [&](int percent) {
            return [&random, percent](uint32_t) { return int(random() % 100) < percent; };
        };
        row([](uint32_t) { return false; });
        row(noise(50));
        row(noise(50));
        row(noise(3));
        row(noise(97));
        rows.push_back(rows.back());
        row([](uint32_t) { return true; });
        row([](uint32_t x) { return x >= 2600 && x < 7900; });
        row([](uint32_t x) { return x < 2624 || (x > 5300 && x < 5310); });
        row([](uint32_t) { return false; });
        row([](uint32_t) { return false; });
        row([](uint32_t x) { return x % 9 < 4; });
        row([](uint32_t x) { return (x + 2) % 9 < 4; });  // moved by two: vertical codes
        row([](uint32_t x) { return (x + 6) % 9 < 4; });
        row([](uint32_t x) { return x % 3000 > 1000; });
        std::vector<unsigned char> bits;
        for (const auto& r : rows) bits.insert(bits.end(), r.begin(), r.end());

        unsigned char* ours = nullptr;
        size_t length = 0;
        ASSERT_EQ(nc_g4_encode(bits.data(), width, rows.size(), &ours, &length), 0);
        const std::vector<unsigned char> mine(ours, ours + length);
        free(ours);
        EXPECT_TRUE(mine == LibtiffG4(dir.Path("g4.tiff"), bits, width, uint32_t(rows.size())));
    }
}

}  // namespace
}  // namespace vellumate::testing
